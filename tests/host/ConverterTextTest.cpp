// A text whose auto text comes from the Ethernet-serial converter, marked by
// the real talvexmarker on a desk root against a loopback stand-in of the
// converter: one line per piece, and on a time-out the session goes on
// without that piece's text and the client lets the converter go. The marked
// glyphs are those of the same text reading the same lines from a file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HostClient.h"
#include "HostProtocol.h"
#include "KvfWriter.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "TextRecords.h"

namespace {

const int kConverterPort = 7963;

// Builds a 20-byte FILE header: magic, subtype, four 16-bit words and two 32-bit words, followed
// by the name if there is one.
Bytes FileRequest(uint16_t subtype, const std::string& name = "")
{
    Bytes m;
    AppendU16(&m, FILE_MAGIC_NUM);
    AppendU16(&m, subtype);
    // The fourth word holds the data length with the closing NUL counted: "/conv.mrk" has 9
    // characters and gives 10. Without a name it stays 0 and no data follows.
    for (int i = 0; i < 4; ++i)
        AppendU16(&m, i == 3 && !name.empty() ? static_cast<uint32_t>(name.size() + 1) : 0);
    AppendU32(&m, 0);
    AppendU32(&m, 0);
    m.insert(m.end(), name.begin(), name.end());
    if (!name.empty())
        m.push_back(0);
    return m;
}

Bytes AutoTextDrawing(const Pairs& autoText, int markCount)
{
    Pairs p = {{"MarkObject", "1"}, {"Power", "50"},        {"StrokeFont", "Digits"}, {"FontType", "1"},
               {"TextHeight", "0.25"}, {"TextWidth", "0.2"}, {"FixedToPosition", "0"}, {"TextCaption", "x"}};
    // The auto-text pairs are added to a fixed set, so the two drawings of the test share font,
    // size and position and differ only in text source and mark count.
    p.insert(p.end(), autoText.begin(), autoText.end());
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", std::to_string(markCount)}});
    parts.entities = EntityList({TextRecord(p)});
    return Drawing(parts);
}

// The converter: takes the one client on port 7963 of an address of its own
// and sends it the lines.
class CConverter {
public:
    explicit CConverter(const std::string& address)
    {
        m_hListen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed while an earlier connection on this port is still in its closing
        // wait.
        setsockopt(m_hListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kConverterPort);
        a.sin_addr.s_addr = inet_addr(address.c_str());
        // A constructor returns nothing, so a failed bind or listen is kept in this flag for the
        // test to assert.
        m_bListening = bind(m_hListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_hListen, 1) == 0;
    }
    ~CConverter()
    {
        // The peer stays -1 until Accept() succeeds.
        if (m_hPeer >= 0)
            close(m_hPeer);
        close(m_hListen);
    }
    bool Accept(int timeoutMs)
    {
        // Polling first bounds the wait; accept() alone would block for good if the marker never
        // connected.
        pollfd p = {m_hListen, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        m_hPeer = accept(m_hListen, nullptr, nullptr);
        return m_hPeer >= 0;
    }
    // A short write counts as a failure, because the client would then see only part of a line.
    bool Send(const std::string& text) { return write(m_hPeer, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
    // The client closed its end within the time.
    bool Closed(int timeoutMs)
    {
        pollfd p = {m_hPeer, POLLIN, 0};
        char c;
        // An orderly close makes the socket readable with recv() returning 0. A byte from the
        // client instead gives false, and so does the time running out.
        return poll(&p, 1, timeoutMs) > 0 && recv(m_hPeer, &c, 1, 0) == 0;
    }

    bool m_bListening = false;

private:
    int m_hListen = -1;
    int m_hPeer = -1;
};

class ConverterTextTest : public CTempRootTest {
protected:
    void StartMarker()
    {
        // The process id picks the address, so test processes running side by side seldom meet: id
        // 4321 gives 4321 % 200 + 20 = 141, hence 127.0.141.11. The third number stays within 20
        // to 219.
        m_strConverter = "127.0." + std::to_string(getpid() % 200 + 20) + ".11";
        m_Root.WriteFile("/home/talvex.config",
                         ConfigFileText("\tStandaloneMode=1\n\tEthernetSerialClient=" + m_strConverter + "\n"));
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        // The configuration and the font must be on the temporary root before the marker starts.
        DigitStrokeFont().WriteTo(m_Root, "/home/fonts/Digits.kvf");
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        // The first urgent frame after connecting is taken off the channel and not looked at.
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
    void TearDown() override
    {
        // Null when a test ended before StartMarker() created the process.
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }
    // The next FILE reply of the subtype; log lines on the way are kept.
    bool Next(uint32_t subtype, Bytes* pMessage, int timeoutMs)
    {
        // The time limit holds for each receive, not for the whole loop. Replies of other kinds
        // are dropped, so a caller must ask for them in the order they arrive.
        while (m_Host.ReceiveMain(pMessage, timeoutMs)) {
            if (ReadU16(*pMessage, 0) != FILE_MAGIC_NUM)
                continue;
            if (ReadU16(*pMessage, 2) == FILE_SUBTYPE_MARKLOG_LINE) {
                // The last byte, the closing NUL, is left out of the kept line.
                m_LogLines.push_back(std::string(pMessage->begin() + FILE_HEADER_SIZE, pMessage->end() - 1));
                continue;
            }
            if (ReadU16(*pMessage, 2) == subtype)
                return true;
        }
        return false;
    }
    // The laser-on vector points the servo took from packet `from` on.
    std::vector<std::pair<int, int>> LaserOnSince(size_t from) const
    {
        std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        std::vector<std::pair<int, int>> points;
        // The laser value has 12 bits: byte 0 holds the upper eight and the high half of byte 3
        // the lower four. Bytes 0x7F and 0xF0 give 16 * 127 + 15 = 2047; 0 means the laser is off
        // and the point is skipped.
        for (size_t i = from; i < packets.size(); ++i)
            if (packets[i].IsVector() && 16 * packets[i].abBytes[0] + (packets[i].abBytes[3] >> 4) != 0)
                points.emplace_back(packets[i].X(), packets[i].Y());
        return points;
    }
    void Open(const std::string& name)
    {
        Bytes m;
        ASSERT_TRUE(m_Host.SendMain(FileRequest(FILE_SUBTYPE_OPEN, name)));
        ASSERT_TRUE(Next(FILE_SUBTYPE_OPEN, &m, kWaitMs));
        // The 32-bit word at offset 12 of the reply is 1 when the file was opened.
        EXPECT_EQ(1u, ReadU32(m, 12)) << name;
    }
    bool Logged(const std::string& text) const
    {
        // Sees only what Next() has collected so far; a line still in the connection is found
        // after another call of Next().
        for (const std::string& l : m_LogLines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
    std::string m_strConverter;
    std::vector<std::string> m_LogLines;
};

TEST_F(ConverterTextTest, ALinePerPieceAndATimeoutLetsTheConverterGo)
{
    StartMarker();
    const auto write = [&](const std::string& name, const Bytes& b) {
        m_Root.WriteFile(name, std::string(b.begin(), b.end()));
    };
    m_Root.WriteFile("/filestore/lines.txt", "11\r\n22\r\n");
    // Two pieces for the two lines of the file: this run is the reference for the glyph points.
    write("/filestore/file.mrk", AutoTextDrawing({{"AutoTextType", "3"}, {"TextSourceFilename", "lines.txt"}}, 2));
    // Three pieces but only two lines will be sent, so the third piece runs into the 300 ms
    // time-out.
    write("/filestore/conv.mrk", AutoTextDrawing({{"AutoTextType", "4"}, {"ComPortTimeout", "300"}}, 3));
    Open("/file.mrk");
    // Counted after the open and just before the mark, so that LaserOnSince() returns the points
    // of this mark alone.
    size_t before = ReadServoPackets(m_Root.Path()).size();
    Bytes m;
    ASSERT_TRUE(m_Host.SendMain(FileRequest(FILE_SUBTYPE_MARK)));
    ASSERT_TRUE(Next(FILE_SUBTYPE_MARK_DONE, &m, kWaitMs));
    const std::vector<std::pair<int, int>> fromFile = LaserOnSince(before);
    // Two empty lists would also compare equal below.
    ASSERT_FALSE(fromFile.empty());

    // The converter must be listening before the mark is requested, since the marker connects
    // during the mark.
    CConverter converter(m_strConverter);
    ASSERT_TRUE(converter.m_bListening) << m_strConverter;
    Open("/conv.mrk");
    // The lines wait in the socket for the client the first piece connects.
    before = ReadServoPackets(m_Root.Path()).size();
    ASSERT_TRUE(m_Host.SendMain(FileRequest(FILE_SUBTYPE_MARK)));
    ASSERT_TRUE(converter.Accept(kWaitMs));
    // A single CR ends a line here, while the text file ends its lines with CR LF; the marked text
    // must come out the same.
    ASSERT_TRUE(converter.Send("11\r22\r"));
    ASSERT_TRUE(Next(FILE_SUBTYPE_MARK_DONE, &m, kWaitMs));
    const std::vector<std::pair<int, int>> fromConverter = LaserOnSince(before);
    EXPECT_EQ(fromFile, fromConverter) << "the two lines, and nothing for the piece that timed out";
    EXPECT_TRUE(converter.Closed(kWaitMs)) << "the client disconnects after the time-out";
    // The time-out line can arrive after the mark-done reply, so each turn reads on for 20 ms to
    // collect more log lines before looking again.
    EXPECT_TRUE(WaitUntil([&] {
        Next(FILE_SUBTYPE_MARK_DONE, &m, 20);
        return Logged("Ethernet-Serial Timeout");
    })) << ::testing::PrintToString(m_LogLines);
}

}  // namespace
