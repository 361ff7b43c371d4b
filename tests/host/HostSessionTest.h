// A session of our own host with the real talvexmarker on the target path
// over loopback: the program on a temporary root, both channels, and the
// helpers that build stream and file messages and read the servo stand-in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

using Clock = std::chrono::steady_clock;

constexpr char kField[] = "\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n";

inline int Power(const SServoPacket& p) { return 16 * p.abBytes[0] + (p.abBytes[3] >> 4); }

// The lit packets the servo took on the root so far.
inline size_t PoweredPacketsOn(const CTempRoot& root)
{
    size_t n = 0;
    for (const SServoPacket& p : ReadServoPackets(root.Path()))
        n += p.IsVector() && Power(p) != 0 ? 1 : 0;
    return n;
}

// An open two-segment line; MarkCount 0 marks until an abort.
inline Bytes LineDrawing(int markCount)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Line"}, {"MarkCount", std::to_string(markCount)}});
    parts.entities = EntityList(
        {PolylineRecord({{0, 0}, {0.5f, 0}, {0.5f, 0.5f}}, {{"MarkObject", "1"}, {"Power", "50"}})});
    return Drawing(parts);
}

// The pairs of an entity marked at Power 50, named, with more after them.
inline Pairs MarkedPairs(const std::string& name, const Pairs& more = {})
{
    Pairs p = {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", name}};
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// A drawing named Job, marked once a session, with more drawing properties.
inline Bytes JobDrawing(const std::vector<Bytes>& entities, const Pairs& properties = {})
{
    SDrawingParts parts;
    Pairs p = {{"ObjectName", "Job"}, {"MarkCount", "1"}};
    p.insert(p.end(), properties.begin(), properties.end());
    parts.properties = DrawingProperties(p);
    parts.entities = EntityList(entities);
    return Drawing(parts);
}

inline std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes StreamBlock(uint16_t mode, uint16_t power, uint16_t resolution, uint16_t spot)
{
    unsigned char block[ENTITY_PARAMS_SIZE];
    EncodeEntityParams(block, SEntityParams{20000, 20000, 0, 0, 450, 250, 350, resolution, mode, power, spot, 20000, 0});
    return Bytes(block, block + ENTITY_PARAMS_SIZE);
}

// A stream primitive with its own block: type, DataSize, block, payload.
inline Bytes BlockEntity(uint16_t type, const Bytes& block, const Bytes& payload)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    AppendU32(&m, static_cast<uint32_t>(payload.size()));
    m.insert(m.end(), block.begin(), block.end());
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline Bytes LineEntity(const Bytes& block, float x0, float y0, float x1, float y1)
{
    Bytes payload;
    for (float v : {x0, y0, x1, y1})
        AppendF32(&payload, v);
    return BlockEntity(ENTITY_LINE, block, payload);
}

inline Bytes StreamMarker(uint16_t type)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    AppendU32(&m, 0);
    return m;
}

inline Bytes TimeZoneSet(const std::string& zone)
{
    Bytes m;
    AppendU16(&m, TIME_MAGIC_NUM);
    AppendU16(&m, TIME_CODE_ZONE | TIME_CODE_SET);
    AppendU32(&m, 0);
    m.insert(m.end(), zone.begin(), zone.end());
    m.resize(TIME_ZONE_SIZE, 0);
    return m;
}

inline Bytes TimeGet()
{
    Bytes m;
    AppendU16(&m, TIME_MAGIC_NUM);
    AppendU16(&m, 0);
    m.resize(TIME_HEADER_SIZE, 0);
    return m;
}


// The bridge's side of its pipes, as korvanecommserver speaks on them:
// requests into /home/com_out or /home/com_out_urg (scrambled), and the
// head's messages out of /home/com_in (unscrambled), framed one by one.
class CBridgePeer {
public:
    explicit CBridgePeer(const CTempRoot& root) : m_Root(root) {}
    ~CBridgePeer()
    {
        if (m_iComIn >= 0)
            close(m_iComIn);
    }
    bool Open()
    {
        m_iComIn = open(m_Root.HostPath("/home/com_in").c_str(), O_RDONLY | O_NONBLOCK);
        return m_iComIn >= 0;
    }
    bool Send(const char* pszPipe, const Bytes& message) const
    {
        const int fd = open(m_Root.HostPath(pszPipe).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return false;
        const Bytes s = CHostClient::Scrambled(message);
        const bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
        close(fd);
        return ok;
    }
    // The next message of /home/com_in for which want() holds; the others
    // are kept in Seen().
    bool Receive(const std::function<bool(const Bytes&)>& want, Bytes* pMessage, int timeoutMs)
    {
        return WaitUntil(
            [&] {
                unsigned char buf[512];
                const ssize_t n = read(m_iComIn, buf, sizeof(buf));
                if (n > 0)
                    m_Pending.insert(m_Pending.end(), buf, buf + n);
                for (;;) {
                    const size_t length = CHostClient::HeadMessageLength(m_Pending);
                    if (length == 0 || length > m_Pending.size())
                        return false;
                    const Bytes m(m_Pending.begin(), m_Pending.begin() + static_cast<long>(length));
                    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<long>(length));
                    if (want(m)) {
                        *pMessage = m;
                        return true;
                    }
                    m_Seen.push_back(m);
                }
            },
            std::chrono::milliseconds(timeoutMs));
    }
    const std::vector<Bytes>& Seen() const { return m_Seen; }

private:
    const CTempRoot& m_Root;
    int m_iComIn = -1;
    Bytes m_Pending;
    std::vector<Bytes> m_Seen;
};

class CHostSessionTest : public CTempRootTest {
protected:
    void StartMarker(const std::string& config, bool bTarget = true)
    {
        m_Root.WriteFile("/home/talvex.config", ConfigFileText(config));
        Launch(bTarget);
    }
    // Starts the program on the root as it stands, with no configuration
    // written, and waits until it serves the host.
    void Launch(bool bTarget = true)
    {
        m_pMarker.reset(new CMarkerProcess(m_Root, bTarget));
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
    void StopMarker()
    {
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
            m_pMarker.reset();
        }
        m_Host.Close();
    }
    void TearDown() override { StopMarker(); }

    // The next main-channel message that is no mark-log line; those are kept.
    bool NextMain(Bytes* pMessage, int timeoutMs = kWaitMs)
    {
        while (m_Host.ReceiveMain(pMessage, timeoutMs)) {
            if (ReadU16(*pMessage, 0) == FILE_MAGIC_NUM && ReadU16(*pMessage, 2) == FILE_SUBTYPE_MARKLOG_LINE) {
                m_LogLines.push_back(std::string(pMessage->begin() + FILE_HEADER_SIZE, pMessage->end() - 1));
                continue;
            }
            return true;
        }
        return false;
    }
    // Starts a mark of the loaded drawing and waits for its end.
    bool MarkToTheEnd()
    {
        if (!m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)))
            return false;
        Bytes m;
        while (NextMain(&m))
            if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE)
                return true;
        return false;
    }
    Bytes AskMain(const Bytes& message)
    {
        EXPECT_TRUE(m_Host.SendMain(message));
        Bytes reply;
        EXPECT_TRUE(NextMain(&reply)) << "subtype " << ReadU16(message, 2);
        return reply;
    }
    // The next urgent message of the code that is no status frame.
    bool UrgentReplyOf(uint16_t code, Bytes* pReply, int timeoutMs = kWaitMs)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || !m_Host.ReceiveUrgentReply(pReply, static_cast<int>(left)))
                return false;
            if (ReadU16(*pReply, 2) == code)
                return true;
        }
    }
    bool TimeReply(Bytes* pReply)
    {
        const Clock::time_point end = Clock::now() + kWaitDeadline;
        while (Clock::now() < end) {
            if (!m_Host.ReceiveUrgentReply(pReply, kWaitMs))
                return false;
            if (ReadU16(*pReply, 0) == TIME_MAGIC_NUM)
                return true;
        }
        return false;
    }
    // GET_SYSTEM_PARAM on the urgent channel: whether it was answered, and
    // the value text it carried.
    bool AskSystemParam(const std::string& name, std::string* pValue = nullptr)
    {
        Bytes request = DataMessage(DATA_CODE_GET_SYSTEM_PARAM, 0, static_cast<uint32_t>(name.size() + 1));
        const Bytes text = Text(name);
        request.insert(request.end(), text.begin(), text.end());
        Bytes reply;
        if (!m_Host.SendUrgent(request) || !m_Host.ReceiveUrgentReply(&reply, kWaitMs) ||
            ReadU16(reply, 2) != DATA_CODE_GET_SYSTEM_PARAM)
            return false;
        if (pValue)
            *pValue = reply.size() > 12 ? std::string(reinterpret_cast<const char*>(&reply[12])) : std::string();
        return true;
    }
    void ExpectServing(const char* after)
    {
        ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_GET_HEAD_STATUS, 0, 0)));
        EXPECT_TRUE(HeadStatusAnswered()) << after;
    }
    // The answer to GET_HEAD_STATUS carries the program id; the unasked
    // status frames carry 0.
    bool HeadStatusAnswered()
    {
        const Clock::time_point end = Clock::now() + kWaitDeadline;
        Bytes m;
        while (Clock::now() < end && m_Host.ReceiveUrgent(&m, kWaitMs))
            if (ReadU16(m, 2) == DATA_CODE_HEAD_STATUS && ReadU32(m, 8) != 0)
                return true;
        return false;
    }
    // One whole download in a single chunk: the reply to the opening.
    Bytes OpenDownload(uint16_t subtype, const std::string& name, size_t size)
    {
        return AskMain(FileMessage(subtype, 0, 0, static_cast<uint32_t>(size), 0, Text(name)));
    }
    Bytes Download(uint16_t subtype, const std::string& name, const Bytes& bytes)
    {
        OpenDownload(subtype, name, bytes.size());
        return AskMain(FileMessage(subtype, 1, 1, 0, 0, bytes));
    }
    // The current drawing's MarkCount; empty without a drawing, "refused"
    // while a standalone run holds the channel.
    std::string MarkCount()
    {
        const Bytes reply = AskMain(FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0, [] {
            Bytes t = Text("Drawing");
            const Bytes p = Text("MarkCount");
            t.insert(t.end(), p.begin(), p.end());
            return t;
        }()));
        if (reply.size() < FILE_HEADER_SIZE || ReadU32(reply, 12) == 0)
            return "refused";
        return std::string(reply.begin() + FILE_HEADER_SIZE, reply.end() - (reply.size() > FILE_HEADER_SIZE ? 1 : 0));
    }
    size_t PoweredPackets() const { return PoweredPacketsOn(m_Root); }
    void SendLens()
    {
        Bytes lens(LENS_SIZE);
        EncodeLens(lens.data(), SLens{0, 0, 0, 0, 0, 100, 100, 0, 300});
        ASSERT_TRUE(m_Host.SendMain(lens));
    }
    // Ends the piece and the mark; the scaling read answers after every
    // reply of the mark.
    void EndHostMark()
    {
        ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
        ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_MARK)));
        ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_READ_SCALE)));
        Bytes reply;
        ASSERT_TRUE(UrgentReplyOf(DATA_CODE_SCALE_READ, &reply));
    }
    bool Logged(const std::string& text)
    {
        Bytes m;
        while (m_Host.ReceiveMain(&m, 200))
            if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARKLOG_LINE)
                m_LogLines.push_back(std::string(m.begin() + FILE_HEADER_SIZE, m.end() - 1));
        for (const std::string& line : m_LogLines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
    std::vector<std::string> m_LogLines;
};
