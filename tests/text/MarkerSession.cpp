/*
 * Drives a marker process as its host would and reads back what it drew. Start has to succeed
 * before the requests are of use, as it creates the process and connects the client. Replies on
 * the main channel all pass through Next, which takes mark-log lines out of the stream and keeps
 * them in m_LogLines, so Ask, Download and Mark see only other messages. The strokes come by
 * another way, from the servo packets recorded under the root, so a caller notes PacketCount
 * before Mark and hands it to StrokesSince.
 */
#include "MarkerSession.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "FileMessages.h"
#include "HostProtocol.h"
#include "ServoPackets.h"
#include "WaitUntil.h"

const char kSquareFieldConfig[] = "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n";

namespace {

const double kCountsPerInch = 65535.0 / 5.0;

// Servo y grows upwards and drawing y downwards, hence the minus: counts (13107, 13107) become (1,
// -1) inches.
SPointF Inches(int x, int y)
{
    return SPointF{static_cast<float>(x / kCountsPerInch), static_cast<float>(-y / kCountsPerInch)};
}

}  // namespace

CMarkerSession::~CMarkerSession()
{
    if (m_pMarker)
        m_pMarker->Stop(SIGINT, kWaitMs);
}

bool CMarkerSession::Start(bool bFonts, const std::string& configLines)
{
    if (!configLines.empty())
        m_Root.WriteFile("/home/talvex.config", ConfigFileText(configLines));
    // The fonts are unlinked between constructing the process object and starting it, so the
    // program finds neither file when it starts.
    m_pMarker.reset(new CMarkerProcess(m_Root, true));
    if (!bFonts)
        for (const char* font : {"/home/fonts/Simplex.kvf", "/home/fonts/Simple.kvf"})
            unlink(m_Root.HostPath(font).c_str());
    Bytes frame;
    return m_pMarker->Start() && m_Host.Connect(m_pMarker->Address(), kWaitMs) && m_Host.ReceiveUrgent(&frame, kWaitMs);
}

// The timeout starts afresh after each log line, so a steady run of them can hold the call longer
// than timeoutMs.
bool CMarkerSession::Next(Bytes* pMessage, int timeoutMs)
{
    while (m_Host.ReceiveMain(pMessage, timeoutMs)) {
        if (ReadU16(*pMessage, 0) == FILE_MAGIC_NUM && ReadU16(*pMessage, 2) == FILE_SUBTYPE_MARKLOG_LINE &&
            pMessage->size() > FILE_HEADER_SIZE) {
            // The line is the payload after the header, less the last byte of the message.
            m_LogLines.push_back(std::string(pMessage->begin() + FILE_HEADER_SIZE, pMessage->end() - 1));
            continue;
        }
        return true;
    }
    return false;
}

// The first message that is no log line is taken as the reply, whatever its subtype. The size
// check comes before callers read the result at offset 12.
bool CMarkerSession::Ask(const Bytes& message, Bytes* pReply)
{
    return m_Host.SendMain(message) && Next(pReply, kWaitMs) && pReply->size() >= FILE_HEADER_SIZE;
}

uint32_t CMarkerSession::Download(const std::string& name, const Bytes& bytes)
{
    Bytes reply;
    if (!Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, static_cast<uint32_t>(bytes.size()), 0, Text(name)), &reply) ||
        ReadU32(reply, 12) != 1)
        return 0;
    // Rounds up: one byte over a full chunk gives two chunks. Chunk numbers sent start at 1, as 0
    // goes with the opening request.
    const size_t count = (bytes.size() + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK;
    for (size_t i = 0; i < count; ++i) {
        const size_t end = std::min(bytes.size(), (i + 1) * FILE_UPLOAD_CHUNK);
        const Bytes chunk(bytes.begin() + static_cast<long>(i * FILE_UPLOAD_CHUNK), bytes.begin() + static_cast<long>(end));
        if (!m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(count),
                                         0, 0, chunk)))
            return 0;
    }
    // A full buffer written out is reported on the way with result -1.
    while (Next(&reply, kWaitMs) && reply.size() >= FILE_HEADER_SIZE)
        if (ReadU32(reply, 12) != 0xFFFFFFFFu)
            return ReadU32(reply, 12);
    return 0;
}

bool CMarkerSession::Open(const std::string& name)
{
    Bytes reply;
    return Ask(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text(name)), &reply) && ReadU32(reply, 12) == 1;
}

// True means the round ended, not that it went well: a round stopped by an error sends the same
// message.
bool CMarkerSession::Mark()
{
    if (!m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)))
        return false;
    Bytes m;
    while (Next(&m, kWaitMs))
        if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE)
            return true;
    return false;
}

std::vector<std::string> CMarkerSession::LinesWith(const std::string& text) const
{
    std::vector<std::string> lines;
    for (const std::string& l : m_LogLines)
        if (l.find(text) != std::string::npos)
            lines.push_back(l);
    return lines;
}

size_t CMarkerSession::PacketCount() const { return ReadServoPackets(m_Root.Path()).size(); }

std::vector<Chain> CMarkerSession::StrokesSince(size_t from) const
{
    const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
    std::vector<Chain> strokes;
    int x = 0, y = 0;
    bool open = false;
    for (size_t i = from; i < packets.size(); ++i) {
        const SServoPacket& p = packets[i];
        if (!p.IsVector())
            continue;
        // Power is 12 bits, byte 0 above the high half of byte 3: 0x01 and 0x20 give 16 + 2 = 18.
        const bool powered = 16 * p.abBytes[0] + (p.abBytes[3] >> 4) != 0;
        const bool moved = p.X() != x || p.Y() != y;
        if (powered && moved) {
            if (!open)
                strokes.push_back(Chain{Inches(x, y)});
            strokes.back().push_back(Inches(p.X(), p.Y()));
        }
        // A powered packet that stays in place keeps an open stroke open but starts none; an
        // unpowered vector ends it.
        open = powered && (moved || open);
        x = p.X();
        y = p.Y();
    }
    return strokes;
}

std::vector<Chain> StrokesIn(const std::vector<Chain>& strokes, float x0, float y0, float x1, float y1)
{
    std::vector<Chain> inside;
    for (const Chain& c : strokes) {
        bool in = true;
        for (const SPointF& p : c)
            in = in && p.fX >= x0 && p.fX <= x1 && p.fY >= y0 && p.fY <= y1;
        if (in)
            inside.push_back(c);
    }
    return inside;
}
