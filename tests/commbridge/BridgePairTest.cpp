// The marking program and the bridge together, as on a head: the real
// talvexmarker (standalone, on the target path unless a case takes the desk
// path) launches the real korvanecommserver
// placed at /home/korvanecommserver, and a terminal or a Modbus master of the
// test's own talks to the bridge over loopback. The test makes the three
// FIFOs as the head's system does and opens none of their ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "BridgeProcess.h"
#include "CommandRunner.h"
#include "FileMessages.h"
#include "FullDisk.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ModbusPeer.h"
#include "RunCapture.h"
#include "ServoPackets.h"
#include "SyscallCut.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#ifndef KORVANECOMMSERVER_PATH
#define KORVANECOMMSERVER_PATH "korvanecommserver"
#endif

namespace {

const char STX = 0x02, ETX = 0x03, NAK = 0x15, EOT = 0x04;
const unsigned short kTerminalPort = 35938;
const unsigned short kModbusPort = 502;

std::string Frame(const std::string& text) { return STX + text + ETX; }

// A closed square of side 0.5 inch, marked markCount times a session.
Bytes SquareDrawing(int markCount)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Square"}, {"MarkCount", std::to_string(markCount)}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 0.5f}},
                                                {{"MarkObject", "1"}, {"Power", "50"}, {"PlineClosed", "1"}})});
    return Drawing(parts);
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The terminal's end of the text protocol: whole frames, in order.
class CTerminal {
public:
    explicit CTerminal(int sock) : m_Sock(sock) {}
    ~CTerminal()
    {
        if (m_Sock >= 0)
            close(m_Sock);
    }
    bool Send(const std::string& bytes)
    {
        return send(m_Sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads frames until one starts with each of the texts, in their order;
    // false when the frames run out first. Other frames on the way are kept.
    bool WaitForFrames(const std::vector<std::string>& texts)
    {
        size_t next = 0;
        while (next < texts.size()) {
            std::string frame;
            if (!NextFrame(&frame))
                return false;
            m_Seen.push_back(frame);
            if (frame.compare(0, texts[next].size(), texts[next]) == 0)
                ++next;
        }
        return true;
    }
    std::string Seen() const
    {
        std::string all;
        for (const std::string& f : m_Seen)
            all += "[" + f + "]";
        return all;
    }

private:
    bool NextFrame(std::string* pFrame)
    {
        for (;;) {
            const size_t start = m_Held.find(STX);
            const size_t end = start == std::string::npos ? start : m_Held.find(ETX, start);
            if (end != std::string::npos) {
                *pFrame = m_Held.substr(start + 1, end - start - 1);
                m_Held.erase(0, end + 1);
                return true;
            }
            pollfd p = {m_Sock, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = recv(m_Sock, buf, sizeof(buf), 0);
            if (n <= 0)
                return false;
            m_Held.append(buf, static_cast<size_t>(n));
        }
    }

    int m_Sock;
    std::string m_Held;
    std::vector<std::string> m_Seen;
};

class BridgePairTest : public CTempRootTest {
protected:
    void TearDown() override
    {
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
        EndBridge();
    }
    // The head's marking program in standalone mode with the bridge of that
    // type, on the target or the desk path; the bridge's port answers once
    // the test returns.
    void StartPair(int iCommType, unsigned short uPort, const std::string& extraConfig = "", bool bTarget = true)
    {
        m_Root.WriteFile("/home/talvex.config",
                         ConfigFileText("\tStandaloneMode=1\n\tExternalCommType=" + std::to_string(iCommType) +
                                        "\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n" +
                                        extraConfig));
        m_Root.WriteFile("/home/korvanecommserver", ReadHostFile(KORVANECOMMSERVER_PATH));
        ASSERT_EQ(0, chmod(m_Root.HostPath("/home/korvanecommserver").c_str(), 0755));
        m_pMarker.reset(new CMarkerProcess(m_Root, bTarget));
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(WaitUntil([&] {
            const int probe = ConnectTo(m_pMarker->Address(), uPort, nullptr, 0);
            if (probe >= 0)
                close(probe);
            return probe >= 0;
        })) << "the bridge listens\n"
            << m_pMarker->Stdout();
    }
    // The bridge ends with the marking program (its pipe closes); one that
    // is still there when the test is over is stopped by its pid file.
    void EndBridge()
    {
        const pid_t pid = static_cast<pid_t>(atoi(m_Root.ReadFile("/var/run/korvanecommserver.pid").c_str()));
        if (pid <= 0)
            return;
        const auto running = [pid] {
            return ReadHostFile("/proc/" + std::to_string(pid) + "/comm").compare(0, 15, "korvanecommserv") == 0;
        };
        EXPECT_TRUE(WaitUntil([&] { return !running(); })) << "the bridge ends with the marking program";
        if (running())
            kill(pid, SIGKILL);
    }
    std::vector<SServoPacket> PoweredVectors() const
    {
        std::vector<SServoPacket> powered;
        for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
            if (p.IsVector() && 16 * p.abBytes[0] + (p.abBytes[3] >> 4) != 0)
                powered.push_back(p);
        return powered;
    }
    // Sends the request; the reply's bytes after the MBAP header.
    static Bytes Ask(CModbusPeer& peer, const Bytes& request, int iMillis = kWaitMs)
    {
        EXPECT_TRUE(peer.Send(request));
        const Bytes reply = peer.Receive(iMillis);
        EXPECT_GE(reply.size(), 8u) << "no reply to " << ToHex(request);
        return reply.size() < 8 ? Bytes() : Bytes(reply.begin() + 6, reply.end());
    }

    std::unique_ptr<CMarkerProcess> m_pMarker;
};

uint32_t BE32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 | b[at + 2] << 8 | b[at + 3];
}

// The end-of-mark payload of a user reply (after function, sub-command,
// status and parameter): status, servo, piece, ticks, count, minimum, maximum.
struct SEndOfMark {
    uint32_t status, servo, piece, ticks, count, min, max;
};

SEndOfMark PayloadRecord(const Bytes& reply)
{
    const size_t at = 6;
    return SEndOfMark{BE32(reply, at) >> 16,  BE32(reply, at + 4),  BE32(reply, at + 8), BE32(reply, at + 12),
                      BE32(reply, at + 16), BE32(reply, at + 20), BE32(reply, at + 24)};
}

// The image bytes 4-29 of an FC 3 reply (the image is addressed by byte):
// status (16 bits), then count, piece, ticks, minimum, maximum and servo
// (32 bits each), most significant byte first.
SEndOfMark RegisterRecord(const Bytes& reply)
{
    const size_t at = 3;
    return SEndOfMark{static_cast<uint32_t>(reply[at] << 8 | reply[at + 1]), BE32(reply, at + 22), BE32(reply, at + 6),
                      BE32(reply, at + 10), BE32(reply, at + 2), BE32(reply, at + 14), BE32(reply, at + 18)};
}

void ExpectSame(const SEndOfMark& a, const SEndOfMark& b)
{
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.servo, b.servo);
    EXPECT_EQ(a.piece, b.piece);
    EXPECT_EQ(a.ticks, b.ticks);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.min, b.min);
    EXPECT_EQ(a.max, b.max);
}

TEST_F(BridgePairTest, ATerminalDownloadsLoadsAndMarksAFile)
{
    StartPair(3, kTerminalPort);
    CTerminal terminal(ConnectTo(m_pMarker->Address(), kTerminalPort));
    const std::string file = Text(SquareDrawing(1));

    ASSERT_TRUE(terminal.Send(Frame("-2")));
    ASSERT_TRUE(terminal.WaitForFrames({"ACK"})) << terminal.Seen();
    ASSERT_TRUE(terminal.Send(Frame("job.mkh")));
    ASSERT_TRUE(terminal.WaitForFrames({"ACK"})) << terminal.Seen();
    ASSERT_TRUE(terminal.Send(Frame(std::to_string(file.size()))));
    ASSERT_TRUE(terminal.WaitForFrames({"ACK", "NAK"})) << terminal.Seen();
    ASSERT_TRUE(terminal.Send(std::string(1, NAK)));
    for (size_t block = 0; 256 * block < file.size(); ++block) {
        std::string data = file.substr(256 * block, 256);
        data.resize(256, 0x1A);
        const char number = static_cast<char>(block + 1);
        ASSERT_TRUE(terminal.Send(std::string(1, ETX) + number + static_cast<char>(~number) + data + "\x55"));
        ASSERT_TRUE(terminal.WaitForFrames({"ACK"})) << "block " << block << terminal.Seen();
    }
    ASSERT_TRUE(terminal.Send(std::string(1, EOT)));
    ASSERT_TRUE(terminal.WaitForFrames({"ACK"})) << terminal.Seen();
    EXPECT_TRUE(WaitUntil([&] { return m_Root.ReadFile("/filestore/job.mkh") == file; }));

    ASSERT_TRUE(terminal.Send(Frame("-12") + Frame("/job.mkh")));
    EXPECT_TRUE(terminal.WaitForFrames({"LOK", "F/job.mkh"})) << terminal.Seen();
    ASSERT_TRUE(terminal.Send(Frame("2")));
    EXPECT_TRUE(terminal.WaitForFrames({"P0\x1e" "1", "P1\x1e" "1", "LMarking time Total "})) << terminal.Seen();
    EXPECT_FALSE(PoweredVectors().empty());
}

TEST_F(BridgePairTest, AModbusMasterLoadsMarksAndReadsTheEndOfMark)
{
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.mkh", Text(SquareDrawing(2)));
    StartPair(1, kModbusPort);
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());

    const std::string name("/job.mkh\0", 9);
    EXPECT_EQ(Hex("01 43 0001 00 00"), Ask(peer, UserRequest(1, 67, 1, 0, Bytes(name.begin(), name.end()))));
    const Bytes done = Ask(peer, UserRequest(2, 67, 32, 1, {}));
    ASSERT_EQ(6u + 28u, done.size()) << ToHex(done);
    EXPECT_EQ(Hex("01 43 0020 00 01"), Bytes(done.begin(), done.begin() + 6));
    const SEndOfMark record = PayloadRecord(done);
    EXPECT_EQ(0u, record.status);
    EXPECT_EQ(2u, record.count);
    EXPECT_EQ(2u, record.piece);
    EXPECT_FALSE(PoweredVectors().empty());

    const Bytes kept = Ask(peer, UserRequest(3, 67, 37, 0, {}));
    ASSERT_EQ(6u + 28u, kept.size()) << ToHex(kept);
    ExpectSame(record, PayloadRecord(kept));
    const Bytes registers = Ask(peer, Request(4, 3, {0, 4, 0, 14}));
    ASSERT_EQ(3u + 28u, registers.size()) << ToHex(registers);
    ExpectSame(record, RegisterRecord(registers));
}

// The shortest piece time after a few-piece mark on the desk path, where a
// piece takes under a millisecond: never the start value, never above the
// longest, and 0 when no piece was timed. The terminal's "LMarking time"
// line, and EOM.TickMin (byte 18) a PLC reads after the same mark.
TEST_F(BridgePairTest, TheShortestPieceTimeIsNeverAboveTheLongest)
{
    struct SRow {
        const char* name;
        int commType;
        unsigned short port;
        std::function<std::pair<long long, long long>()> minMax;  // ms
    };
    const std::string name("/job.mkh\0", 9);
    const std::vector<SRow> rows = {
        {"terminal", 3, kTerminalPort,
         [&] {
             CTerminal terminal(ConnectTo(m_pMarker->Address(), kTerminalPort));
             EXPECT_TRUE(terminal.Send(Frame("-12") + Frame("/job.mkh")));
             EXPECT_TRUE(terminal.WaitForFrames({"LOK"})) << terminal.Seen();
             EXPECT_TRUE(terminal.Send(Frame("2")));
             EXPECT_TRUE(terminal.WaitForFrames({"LMarking time Total "})) << terminal.Seen();
             const std::string seen = terminal.Seen();
             long long total = -1, min = -1, max = -1;
             const size_t at = seen.rfind("[LMarking time");
             EXPECT_NE(std::string::npos, at) << seen;
             if (at != std::string::npos) {
                 EXPECT_EQ(3, sscanf(seen.c_str() + at, "[LMarking time Total %lld ms Min %lld ms Max %lld ms", &total,
                                     &min, &max))
                     << seen;
             }
             return std::make_pair(min, max);
         }},
        {"PLC", 1, kModbusPort,
         [&] {
             CModbusPeer peer(m_pMarker->Address(), kModbusPort);
             Bytes loaded;
             WaitUntil([&] {
                 loaded = Ask(peer, UserRequest(1, 67, 1, 0, Bytes(name.begin(), name.end())));
                 return loaded != Hex("01 C3 0B");
             });
             EXPECT_EQ(Hex("01 43 0001 00 00"), loaded);
             EXPECT_EQ(6u + 28u, Ask(peer, UserRequest(2, 67, 32, 1, {})).size()) << "the end of the mark";
             const Bytes registers = Ask(peer, Request(3, 3, {0, 4, 0, 14}));
             EXPECT_EQ(3u + 28u, registers.size()) << ToHex(registers);
             if (registers.size() < 3u + 28u)
                 return std::make_pair(-1LL, -1LL);
             const SEndOfMark record = RegisterRecord(registers);
             EXPECT_EQ(3u, record.piece);
             return std::make_pair(10LL * record.min, 10LL * record.max);
         }},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        m_Root.MakeDir("/filestore");
        m_Root.WriteFile("/filestore/job.mkh", Text(SquareDrawing(3)));
        StartPair(row.commType, row.port, "", false);
        const std::pair<long long, long long> minMax = row.minMax();
        EXPECT_GE(minMax.first, 0);
        EXPECT_LE(minMax.first, minMax.second) << "Min not above Max";
        if (minMax.second == 0) {
            EXPECT_EQ(0, minMax.first) << "no piece was timed";
        }
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
        EndBridge();
    }
}

// A PLC sets TalPowerAdjust through the bridge (the bridge sends it as a
// single setting); the drawing loaded after it marks at the new factor.
TEST_F(BridgePairTest, APowerFactorSetByAModbusMasterScalesTheNextMark)
{
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.mkh", Text(SquareDrawing(1)));
    StartPair(1, kModbusPort);
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());

    // Exception 11 (no answer from the marking program within 5 s) is
    // retried, as a PLC does: the first answers wait for the program's settings.
    const std::string setting("TalPowerAdjust\0" "0.5\0", 19);
    Bytes answer;
    WaitUntil([&] {
        answer = Ask(peer, UserRequest(1, 67, 49, 0, Bytes(setting.begin(), setting.end())));
        return answer != Hex("01 C3 0B");
    });
    EXPECT_EQ(Hex("01 43 0031 00 00"), answer);
    const std::string name("/job.mkh\0", 9);
    EXPECT_EQ(Hex("01 43 0001 00 00"), Ask(peer, UserRequest(2, 67, 1, 0, Bytes(name.begin(), name.end()))));
    const Bytes done = Ask(peer, UserRequest(3, 67, 32, 1, {}));
    ASSERT_EQ(6u + 28u, done.size()) << ToHex(done);
    const std::vector<SServoPacket> powered = PoweredVectors();
    ASSERT_FALSE(powered.empty());
    for (const SServoPacket& p : powered)
        ASSERT_EQ(1024, 16 * p.abBytes[0] + (p.abBytes[3] >> 4));  // Power 50 at 0.5
}

// A host and a PLC ask for configuration values at the same time: each
// reads its own, as every answer goes to the one that asked.
TEST_F(BridgePairTest, AHostAndAPlcEachReadTheirOwnValue)
{
    StartPair(1, kModbusPort, "\tModbusUserFunction=68\n");
    CHostClient host;
    ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs));
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());
    // The bridge has the program's settings once function 68 is its user
    // function (sub-command 37 is answered from its own record).
    uint16_t transaction = 100;
    ASSERT_TRUE(WaitUntil([&] {
        const Bytes reply = Ask(peer, UserRequest(transaction++, 68, 37, 0, {}));
        return reply.size() >= 2 && reply[1] == 68;
    }));
    // The PLC names its value at byte 768 (function 16), then reads it at 856.
    std::string name("ModbusUserFunction");
    name.resize(20, '\0');
    Bytes write(5 + name.size());
    write[0] = 0x03;
    write[3] = static_cast<unsigned char>(name.size() / 2);
    write[4] = static_cast<unsigned char>(name.size());
    std::copy(name.begin(), name.end(), write.begin() + 5);
    ASSERT_EQ(Hex("01 10 0300 000a"), Ask(peer, Request(1, 16, write)));
    const int kRounds = 40;
    std::atomic<int> hostWrong(0);
    std::thread hostSide([&] {
        const std::string key = "ExternalCommType";
        Bytes request;
        for (uint32_t v : {uint32_t(DATA_MAGIC_NUM) | uint32_t(DATA_CODE_GET_SYSTEM_PARAM) << 16, 0u,
                           static_cast<uint32_t>(key.size() + 1)})
            AppendU32(&request, v);
        request.insert(request.end(), key.begin(), key.end());
        request.push_back(0);
        for (int i = 0; i < kRounds; ++i) {
            Bytes reply;
            if (!host.SendUrgent(request) || !host.ReceiveUrgentReply(&reply, kWaitMs) ||
                ReadU16(reply, 2) != DATA_CODE_GET_SYSTEM_PARAM || reply.size() < 14 ||
                std::string(reinterpret_cast<const char*>(&reply[12])) != "1")
                ++hostWrong;
        }
    });
    int plcWrong = 0;
    for (int i = 0; i < kRounds; ++i) {
        const Bytes reply = Ask(peer, Request(static_cast<uint16_t>(2 + i), 3, {0x03, 0x58, 0, 4}));
        if (reply.size() < 3 + 8 || std::string(reinterpret_cast<const char*>(&reply[3]), 2) != "68" || reply[5] != 0)
            ++plcWrong;
    }
    hostSide.join();
    EXPECT_EQ(0, hostWrong.load()) << "the host read ExternalCommType 1";
    EXPECT_EQ(0, plcWrong) << "the PLC read ModbusUserFunction 68";
}

TEST_F(BridgePairTest, RequestsSentTogetherAreEachAnsweredOnceInOrder)
{
    StartPair(1, kModbusPort);
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());
    // Until the program has its settings, an answer may not come: exception
    // 11, retried as a PLC does. A bridge that is never answered again (an
    // answer lost at its start) fails here.
    ASSERT_TRUE(WaitUntil([&] {
        peer.Send(Request(99, 3, {0, 32, 0, 2}));
        const Bytes reply = peer.Receive();
        return reply.size() >= 8 && reply[7] == 3;
    })) << "the marking program answered no request of the bridge";
    std::vector<Bytes> requests = {Request(1, 3, {0, 32, 0, 2}), Request(2, 3, {0, 36, 0, 4}),
                                   UserRequest(3, 67, 81, 0, {}), Request(4, 3, {0, 0, 0, 1}),
                                   Request(5, 6, {0, 2, 0, 0})};
    for (uint16_t tid = 6; tid < 26; ++tid)
        requests.push_back(Request(tid, 3, {0, 32, 0, 2}));
    Bytes segment;
    for (const Bytes& r : requests)
        segment.insert(segment.end(), r.begin(), r.end());
    ASSERT_TRUE(peer.Send(segment));
    for (const Bytes& r : requests) {
        const Bytes reply = peer.Receive();
        ASSERT_GE(reply.size(), 9u) << "no reply to " << ToHex(r);
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), Bytes(reply.begin(), reply.begin() + 4));
        EXPECT_EQ(r[7], reply[7]) << "no exception: " << ToHex(reply);
    }
    EXPECT_TRUE(peer.Silent(500)) << "one reply each";
}

// A drawing of one line named L, at the default speed of 40 in/s.
Bytes NamedLineDrawing()
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}, {"ObjectName", "L"}})});
    return Drawing(parts);
}

// The texts as the image holds them: each NUL-padded to its field's size.
Bytes Fields(const std::vector<std::pair<std::string, size_t>>& texts)
{
    Bytes b;
    for (const auto& t : texts) {
        Bytes field(t.first.begin(), t.first.end());
        field.resize(t.second, 0);
        b.insert(b.end(), field.begin(), field.end());
    }
    return b;
}

// FC 16 at the byte address with the bytes (an even count).
Bytes WriteAt(uint16_t transaction, uint16_t address, const Bytes& bytes)
{
    Bytes data = {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address & 0xFF), 0,
                  static_cast<unsigned char>(bytes.size() / 2), static_cast<unsigned char>(bytes.size())};
    data.insert(data.end(), bytes.begin(), bytes.end());
    return Request(transaction, 16, data);
}

// A terminal's property set that is no number is refused as an unknown
// property is, and the value stays; a number is set.
TEST_F(BridgePairTest, ATerminalSetThatIsNoNumberIsAnInvalidProperty)
{
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.mkh", Text(NamedLineDrawing()));
    StartPair(3, kTerminalPort);
    CTerminal terminal(ConnectTo(m_pMarker->Address(), kTerminalPort));
    ASSERT_TRUE(terminal.Send(Frame("-12") + Frame("/job.mkh")));
    ASSERT_TRUE(terminal.WaitForFrames({"LOK", "F/job.mkh"})) << terminal.Seen();
    for (const char* text : {"abc", "4O", "1,5"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(terminal.Send(Frame("-10") + Frame(std::string("L\x1eVelocity\x1e") + text)));
        EXPECT_TRUE(terminal.WaitForFrames({"LInvalid File Property"})) << terminal.Seen();
        ASSERT_TRUE(terminal.Send(Frame("-9") + Frame("L\x1eVelocity")));
        EXPECT_TRUE(terminal.WaitForFrames({"L40.000000"})) << terminal.Seen();
    }
    ASSERT_TRUE(terminal.Send(Frame("-10") + Frame("L\x1eVelocity\x1e" "20")));
    EXPECT_TRUE(terminal.WaitForFrames({"LSetting L.Velocity to 20"})) << terminal.Seen();
}

// A PLC's property or setting text that is no number: the property block
// and the parameter block give exception 3 with KorError 35 and 39, the
// user function's sub-commands 6 and 49 reply 35 and 39, and the values
// read back as they were.
TEST_F(BridgePairTest, APlcTextThatIsNoNumberIsRefusedAndTheValueKept)
{
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.mkh", Text(NamedLineDrawing()));
    StartPair(1, kModbusPort, "\tTalPowerAdjust=1.0\n");
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());
    const std::string name("/job.mkh\0", 9);
    Bytes loaded;
    WaitUntil([&] {
        loaded = Ask(peer, UserRequest(1, 67, 1, 0, Bytes(name.begin(), name.end())));
        return loaded != Hex("01 C3 0B");
    });
    ASSERT_EQ(Hex("01 43 0001 00 00"), loaded);
    const Bytes korError = Request(2, 3, {0, 102, 0, 1});

    EXPECT_EQ(Hex("01 90 03"), Ask(peer, WriteAt(3, 504, Fields({{"L", 40}, {"Velocity", 48}, {"abc", 4}}))));
    EXPECT_EQ(Hex("01 03 02 0023"), Ask(peer, korError));
    const std::string edit("L\0Velocity\0" "4O\0", 14);
    EXPECT_EQ(Hex("01 43 0006 23 00"), Ask(peer, UserRequest(4, 67, 6, 0, Bytes(edit.begin(), edit.end()))));
    EXPECT_EQ(Hex("01 10 01f8 002c"), Ask(peer, WriteAt(5, 504, Fields({{"L", 40}, {"Velocity", 48}}))));
    const Bytes velocity = Ask(peer, Request(6, 3, {0x02, 0x50, 0, 5}));
    ASSERT_EQ(3u + 10u, velocity.size()) << ToHex(velocity);
    EXPECT_EQ("40.000000", std::string(reinterpret_cast<const char*>(&velocity[3]), 9));

    EXPECT_EQ(Hex("01 90 03"), Ask(peer, WriteAt(7, 768, Fields({{"TalPowerAdjust", 88}, {"abc", 4}}))));
    EXPECT_EQ(Hex("01 03 02 0027"), Ask(peer, korError));
    const std::string setting("TalPowerAdjust\0" "1,5\0", 19);
    EXPECT_EQ(Hex("01 43 0031 27 00"), Ask(peer, UserRequest(8, 67, 49, 0, Bytes(setting.begin(), setting.end()))));
    EXPECT_EQ(Hex("01 10 0300 002c"), Ask(peer, WriteAt(9, 768, Fields({{"TalPowerAdjust", 88}}))));
    const Bytes factor = Ask(peer, Request(10, 3, {0x03, 0x58, 0, 4}));
    ASSERT_EQ(3u + 8u, factor.size()) << ToHex(factor);
    EXPECT_EQ("1.0000", std::string(reinterpret_cast<const char*>(&factor[3]), 6));
}

// A PLC's address setting that does not resolve is refused as a text that
// is no number: exception 3 with KorError 39 at the parameter block, 39
// from sub-command 49, and the address before is kept; a dotted address is
// taken, 0.0.0.0 among them. (An empty value the bridge refuses itself.)
TEST_F(BridgePairTest, APlcAddressThatDoesNotResolveIsRefusedAndTheValueKept)
{
    const char* const keys[] = {"TalIpAddress", "TalIpGateway", "TalIpMask",
                                "TalIpBroadcast", "TalIpDns1", "TalIpDns2"};
    std::string config;
    for (const char* key : keys)
        config += std::string("\t") + key + "=10.1.2.3\n";
    StartPair(1, kModbusPort, config);
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());
    uint16_t transaction = 1;
    // The value at 856 of the key named at 768; empty when not answered.
    const auto valueOf = [&](const std::string& key) {
        if (Ask(peer, WriteAt(transaction++, 768, Fields({{key, 88}}))) != Hex("01 10 0300 002c"))
            return std::string();
        const Bytes v = Ask(peer, Request(transaction++, 3, {0x03, 0x58, 0, 8}));
        if (v.size() != 3 + 16)
            return std::string();
        const char* text = reinterpret_cast<const char*>(&v[3]);
        return std::string(text, strnlen(text, 16));
    };
    // Exception 11 until the bridge has the program's settings.
    ASSERT_TRUE(WaitUntil([&] { return valueOf(keys[0]) == "10.1.2.3"; }));
    const Bytes korError = Request(2, 3, {0, 102, 0, 1});
    for (const char* key : keys) {
        for (const char* text : {"1.2.3.4.5", "10.0.0.300"}) {
            SCOPED_TRACE(std::string(key) + " " + text);
            EXPECT_EQ(Hex("01 90 03"), Ask(peer, WriteAt(transaction++, 768, Fields({{key, 88}, {text, 12}}))));
            EXPECT_EQ(Hex("01 03 02 0027"), Ask(peer, korError));
            const std::string setting = std::string(key) + '\0' + text + '\0';
            EXPECT_EQ(Hex("01 43 0031 27 00"),
                      Ask(peer, UserRequest(transaction++, 67, 49, 0, Bytes(setting.begin(), setting.end()))));
            EXPECT_EQ("10.1.2.3", valueOf(key));
        }
        SCOPED_TRACE(key);
        EXPECT_EQ(Hex("01 10 0300 0032"),
                  Ask(peer, WriteAt(transaction++, 768, Fields({{key, 88}, {"10.9.8.7", 12}}))));
        EXPECT_EQ("10.9.8.7", valueOf(key));
        const std::string zero = std::string(key) + '\0' + "0.0.0.0" + '\0';
        EXPECT_EQ(Hex("01 43 0031 00 00"),
                  Ask(peer, UserRequest(transaction++, 67, 49, 0, Bytes(zero.begin(), zero.end()))));
        EXPECT_EQ("0.0.0.0", valueOf(key));
    }
}

// A PLC behind a slow host: while the host takes 30 uploads at its rate
// (0: it reads nothing), a master loads a drawing every 200 ms (user
// function sub-command 1, through the bridge's main pipe). Every request is
// answered at once, none with exception 11 (the bridge's 5 s bound).
class BridgePairSlowHostTest : public BridgePairTest, public ::testing::WithParamInterface<int> {};

TEST_P(BridgePairSlowHostTest, APlcIsAnsweredAtOnceWhileTheHostTakesUploadsSlowly)
{
    const int kBytesPerSecond = GetParam();
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.mkh", Text(SquareDrawing(1)));
    m_Root.WriteFile("/filestore/big.bin", std::string(200 * 1024, 'b'));
    StartPair(1, kModbusPort);
    CHostClient host;
    host.SetMainReceiveBuffer(8192);
    ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs));
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());
    const std::string name("/job.mkh\0", 9);
    const Bytes load(name.begin(), name.end());
    const Bytes loaded = Hex("01 43 0001 00 00");
    uint16_t transaction = 1;
    // Exception 11 until the bridge has the program's settings.
    ASSERT_TRUE(WaitUntil([&] { return Ask(peer, UserRequest(transaction++, 67, 1, 0, load)) == loaded; }));

    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, ::Text("big.bin"))));
    std::atomic<bool> done(false);
    std::thread reader([&] {
        const auto start = std::chrono::steady_clock::now();
        size_t taken = 0;
        Bytes m;
        while (kBytesPerSecond > 0 && !done) {
            if (!host.ReceiveMain(&m, 100))
                continue;
            taken += m.size();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * taken / kBytesPerSecond));
        }
    });
    // The uploads hold the host's socket full from here on.
    ASSERT_TRUE(WaitUntil([&] { return host.MainUnread() > 0 || kBytesPerSecond > 0; }));
    std::vector<double> roundTrips;
    int exceptions = 0;
    for (int i = 0; i < 20; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const Bytes reply = Ask(peer, UserRequest(transaction++, 67, 1, 0, load));
        const auto took = std::chrono::steady_clock::now() - asked;
        roundTrips.push_back(std::chrono::duration<double, std::milli>(took).count());
        exceptions += reply == Hex("01 C3 0B") ? 1 : 0;
        EXPECT_EQ(loaded, reply) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    done = true;
    reader.join();
    EXPECT_EQ(0, exceptions) << "exception 11";
    EXPECT_LT(*std::max_element(roundTrips.begin(), roundTrips.end()), 500.0) << "round trips, ms";
}

INSTANTIATE_TEST_SUITE_P(HostRates, BridgePairSlowHostTest, ::testing::Values(64 * 1024, 16 * 1024, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? std::to_string(info.param / 1024) + "KBps" : std::string("NotReading");
                         });

// Sub-command 8 copies a file of the store. A copy needs room for the new
// file beside the old one; without it the master is told 41 and the old
// destination stays whole.
class BridgePairCopyTest : public BridgePairTest {
protected:
    void SetUp() override
    {
        m_Root.MakeDir("/filestore");
        std::string why;
        if (!m_Disk.Mount(m_Root.HostPath("/filestore"), 4 << 20, &why))
            GTEST_SKIP() << why;
        m_strSource.resize(100000);
        for (size_t i = 0; i < m_strSource.size(); ++i)
            m_strSource[i] = static_cast<char>(i * 31 + 7);
        m_Root.WriteFile("/filestore/src.mkh", m_strSource);
        m_Root.WriteFile("/filestore/dst.mkh", m_strOld);
    }
    // The request from a libmodbus master; the reply's bytes after the MBAP
    // header (libmodbus knows no length rule for a user function).
    Bytes CopyThroughLibmodbus()
    {
        modbus_t* ctx = modbus_new_tcp(m_pMarker->Address().c_str(), kModbusPort);
        EXPECT_NE(nullptr, ctx);
        if (!ctx)
            return {};
        modbus_set_slave(ctx, 1);
        Bytes reply;
        if (modbus_connect(ctx) == 0) {
            const std::string names("src.mkh\0dst.mkh\0", 16);
            Bytes raw = {1, 67, 0, 8, 0, 0};
            raw.insert(raw.end(), names.begin(), names.end());
            const int n = static_cast<int>(raw.size());
            EXPECT_EQ(n + 6, modbus_send_raw_request(ctx, raw.data(), n)) << "with its MBAP header";
            reply = ReadReply(modbus_get_socket(ctx));
        } else {
            ADD_FAILURE() << modbus_strerror(errno);
        }
        modbus_close(ctx);
        modbus_free(ctx);
        return reply;
    }
    static Bytes ReadReply(int sock)
    {
        Bytes got;
        while (got.size() < 6 || got.size() < 6u + (got[4] << 8 | got[5])) {
            pollfd p = {sock, POLLIN, 0};
            unsigned char buf[256];
            if (poll(&p, 1, kWaitMs) <= 0)
                break;
            const ssize_t n = recv(sock, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got.size() < 6 ? Bytes() : Bytes(got.begin() + 6, got.end());
    }
    // Room for 30 KB and no more.
    void FillAllBut30K()
    {
        m_Root.WriteFile("/filestore/room", std::string(30000, 'r'));
        ASSERT_TRUE(m_Disk.Fill());
        ASSERT_EQ(0, unlink(m_Root.HostPath("/filestore/room").c_str()));
    }

    CFullDisk m_Disk;
    std::string m_strSource;
    const std::string m_strOld = std::string(10000, 'o');
};

TEST_F(BridgePairCopyTest, ACopyWithoutRoomIsAnswered41AndKeepsTheOldDestination)
{
    StartPair(1, kModbusPort);
    FillAllBut30K();
    EXPECT_EQ(Hex("01 43 0008 29 00"), CopyThroughLibmodbus());
    EXPECT_EQ(m_strOld, m_Root.ReadFile("/filestore/dst.mkh"));
    EXPECT_EQ(m_strSource, m_Root.ReadFile("/filestore/src.mkh"));
    EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
    m_Disk.Free();
    EXPECT_EQ(Hex("01 43 0008 00 00"), CopyThroughLibmodbus());
    EXPECT_EQ(m_strSource, m_Root.ReadFile("/filestore/dst.mkh"));
}

// The bridge removes no temporaries (it runs beside the marking program,
// whose downloads lie in the same folders): one that a bridge killed inside
// a copy left goes at the marking program's next start.
TEST_F(BridgePairCopyTest, ABridgeKilledInsideACopyLeavesTheOldDestination)
{
    if (!HaveSyscallTracer())
        GTEST_SKIP() << "strace is installed by scripts/dev/setup.sh";
    StartPair(1, kModbusPort);
    const pid_t bridge = static_cast<pid_t>(atoi(m_Root.ReadFile("/var/run/korvanecommserver.pid").c_str()));
    ASSERT_GT(bridge, 0);
    std::vector<SSyscallStep> writes;
    for (const SSyscallStep& step :
         TraceSteps(bridge, m_Root.HostPath("/filestore"), [&] { CopyThroughLibmodbus(); }))
        if (step.strName == "write")
            writes.push_back(step);
    ASSERT_GE(writes.size(), 2u) << "the copy goes in chunks";
    m_Root.WriteFile("/filestore/dst.mkh", m_strOld);
    ASSERT_TRUE(CutAtStep(bridge, writes[writes.size() / 2], [&] { CopyThroughLibmodbus(); }));
    const auto gone = [bridge] {
        return ReadHostFile("/proc/" + std::to_string(bridge) + "/comm").compare(0, 15, "korvanecommserv") != 0 ||
               ReadHostFile("/proc/" + std::to_string(bridge) + "/stat").find(") Z") != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil(gone)) << "killed inside the copy";
    EXPECT_EQ(m_strOld, m_Root.ReadFile("/filestore/dst.mkh"));
    EXPECT_EQ(1, m_Root.CountTemporaries("/filestore")) << "the marking program runs on";
    EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
    m_pMarker.reset();
    StartPair(1, kModbusPort);
    EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
    EXPECT_EQ(m_strOld, m_Root.ReadFile("/filestore/dst.mkh"));
}

// A package the unpack script can take apart: a version file and enough
// incompressible bytes for more than two of the bridge's 744-byte downloads.
class BridgePairUpdateTest : public BridgePairTest {
protected:
    std::string MakePackage()
    {
        m_Root.WriteFile("/release/tree/home/startup", "# Version: 3.91\n");
        std::string blob(2500, '\0');
        uint32_t seed = 12345;
        for (char& c : blob) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        m_Root.WriteFile("/release/tree/home/blob.bin", blob);
        int status = -1;
        const std::string out = RunTool("tar -czf " + ShellWord(m_Root.HostPath("/release/Update.tar.gz")) + " -C " +
                                            ShellWord(m_Root.HostPath("/release/tree")) + " home",
                                        &status);
        EXPECT_EQ(0, status) << out;
        return m_Root.ReadFile("/release/Update.tar.gz");
    }
    void WriteScript(const std::string& path, const std::string& body)
    {
        m_Root.WriteFile(path, "#!/bin/sh\n" + body);
        ASSERT_EQ(0, chmod(m_Root.HostPath(path).c_str(), 0755));
    }
};

TEST_F(BridgePairUpdateTest, APackageSentThroughTheBridgeIsStoredAsSentAndUnpacks)
{
    const std::string package = MakePackage();
    ASSERT_GT(package.size(), 2u * 744u + 248u);
    ASSERT_NE(0u, package.size() % 744u) << "the end mark sends a rest";
    m_Root.WriteFile("/sim/statfs.magic", "72B6");
    WriteScript("/home/updateScripts/unpack", "cd \"$2\" && tar -xzf \"$1\"\n");
    WriteScript("/home/updateScripts/commit", "exit 0\n");
    StartPair(1, kModbusPort);
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());

    const uint32_t size = static_cast<uint32_t>(package.size());
    const Bytes total = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                         static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    EXPECT_EQ(Hex("01 43 0011 00 00"), Ask(peer, UserRequest(100, 67, 17, 0, total)));
    uint16_t transaction = 0;
    for (size_t at = 0; at < package.size(); at += 248, ++transaction) {
        const std::string part = package.substr(at, 248);
        const Bytes reply = Ask(peer, UserRequest(transaction, 67, 18, 0, Bytes(part.begin(), part.end())));
        ASSERT_EQ(Hex("01 43 0012 00 00"), reply) << "packet " << transaction;
    }
    EXPECT_EQ(Hex("01 43 0012 00 00"), Ask(peer, UserRequest(transaction, 67, 18, 0, {}))) << "the end mark";
    EXPECT_TRUE(peer.Silent(2000)) << "the end mark is answered once";

    EXPECT_TRUE(WaitUntil([&] { return m_Root.ReadFile("/tmp/home/blob.bin") == m_Root.ReadFile("/release/tree/home/blob.bin"); }))
        << m_pMarker->Stdout();
    EXPECT_EQ(package, m_Root.ReadFile("/tmp/Update.tar.gz"));
}

// The desk path (no TALVEX_PLATFORM, as the README's run command starts
// the head) and the target path.
std::string PathName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "TargetPath" : "DeskPath"; }

// The mark-end records a master is sent unasked (sub-command 35): the user
// frames of the end of mark that came before the reply asked for.
class CRecordsSeen {
public:
    // Sends the request; its reply's bytes after the MBAP header. Records
    // on the way are kept.
    Bytes Ask(CModbusPeer& peer, const Bytes& request)
    {
        EXPECT_TRUE(peer.Send(request));
        for (;;) {
            const Bytes frame = peer.Receive();
            if (frame.size() < 8) {
                ADD_FAILURE() << "no reply to " << ToHex(request);
                return Bytes();
            }
            const Bytes pdu(frame.begin() + 6, frame.end());
            if (pdu.size() != 6u + 28u || pdu[1] != 67 || pdu[2] != 0 || pdu[3] != 35)
                return pdu;
            m_Records.push_back(PayloadRecord(pdu));
        }
    }
    std::vector<SEndOfMark> Take() { return std::move(m_Records); }

private:
    std::vector<SEndOfMark> m_Records;
};

// In standalone mode every piece's record reaches the bridge on the desk
// path too, in place of the piece-done reply: a 3-piece drawing started by
// the user function and by registers ends, register 4 goes back to 0 and
// the image holds the records' pieces; with type 2 a master that used the
// user function gets the three records unasked, the last one ended.
class BridgePairDeskEndTest : public BridgePairTest, public ::testing::WithParamInterface<int> {
protected:
    // Register 4 (MarkStatus) back to 0, then the end-of-mark fields.
    SEndOfMark EndedRecord(CModbusPeer& peer, uint16_t* pTransaction)
    {
        EXPECT_TRUE(WaitUntil([&] { return m_Seen.Ask(peer, Request((*pTransaction)++, 3, {0, 4, 0, 1})) == Hex("01 03 02 0000"); }))
            << "register 4 stays at 1";
        const Bytes registers = m_Seen.Ask(peer, Request((*pTransaction)++, 3, {0, 4, 0, 14}));
        EXPECT_EQ(3u + 28u, registers.size()) << ToHex(registers);
        return registers.size() == 3u + 28u ? RegisterRecord(registers) : SEndOfMark{};
    }
    void ExpectRecordsOfOneRun()
    {
        const std::vector<SEndOfMark> records = m_Seen.Take();
        if (GetParam() != 2) {
            EXPECT_TRUE(records.empty()) << "type 1 sends no record unasked";
            return;
        }
        ASSERT_EQ(3u, records.size());
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(i + 1, records[i].piece);
            EXPECT_EQ(3u, records[i].count);
            EXPECT_EQ(i < 2 ? 1u : 0u, records[i].status) << "record " << i + 1;
        }
    }

    CRecordsSeen m_Seen;
};

TEST_P(BridgePairDeskEndTest, AMarkStartedByAPlcEndsWithItsRecords)
{
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.mkh", Text(SquareDrawing(3)));
    StartPair(GetParam(), kModbusPort, "", false);
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());
    const std::string text("/job.mkh\0\0", 10);
    const Bytes name(text.begin(), text.end());
    uint16_t transaction = 1;

    // Exception 11 until the bridge has the program's settings.
    Bytes loaded;
    WaitUntil([&] {
        loaded = m_Seen.Ask(peer, UserRequest(transaction++, 67, 1, 0, name));
        return loaded != Hex("01 C3 0B");
    });
    ASSERT_EQ(Hex("01 43 0001 00 00"), loaded);
    const Bytes done = m_Seen.Ask(peer, UserRequest(transaction++, 67, 32, 1, {}));
    ASSERT_EQ(6u + 28u, done.size()) << ToHex(done);
    const SEndOfMark record = PayloadRecord(done);
    EXPECT_EQ(0u, record.status);
    EXPECT_EQ(3u, record.piece);
    EXPECT_EQ(3u, record.count);
    ExpectSame(record, EndedRecord(peer, &transaction));
    ExpectRecordsOfOneRun();

    EXPECT_EQ(Hex("01 10 0100 0005"), m_Seen.Ask(peer, WriteAt(transaction++, 256, name)));
    EXPECT_EQ(Hex("01 06 0004 0001"), m_Seen.Ask(peer, Request(transaction++, 6, {0, 4, 0, 1})));
    const SEndOfMark ended = EndedRecord(peer, &transaction);
    EXPECT_EQ(0u, ended.status);
    EXPECT_EQ(3u, ended.piece);
    EXPECT_EQ(3u, ended.count);
    ExpectRecordsOfOneRun();
}

INSTANTIATE_TEST_SUITE_P(CommTypes, BridgePairDeskEndTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Type" + std::to_string(info.param); });

// Input changes as the FPGA driver reports them, as soon as the bridge
// has served the masters (the marking program pauses 2 s after the launch,
// and the bridge serves meanwhile): the inputs, the cause (an input
// changed), the interrupt's signal. Each reaches the master that used the
// user function as one frame, in order, under its newest header; the
// register master gets none.
class BridgePairInputTest : public BridgePairTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgePairInputTest, EveryInputChangeIsAFrameToTheUserFunctionMaster)
{
    StartPair(1, kModbusPort, "", GetParam());
    CModbusPeer user(m_pMarker->Address(), kModbusPort);
    CModbusPeer registers(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(user.Connected() && registers.Connected());
    // Answered, or refused (exception 11) while the bridge waits for the
    // program's settings: the master has used the user function.
    EXPECT_GE(Ask(user, UserRequest(7, 67, 81, 0, {})).size(), 3u);
    EXPECT_GE(Ask(registers, Request(1, 3, {0, 0, 0, 2})).size(), 3u);
    m_Root.WriteFile("/sim/irq.cause", "256\n");
    const struct {
        const char* inputs;
        int bits;
    } changes[] = {{"10000000\n", 0x01}, {"11000000\n", 0x03}, {"01000000\n", 0x02},
                   {"01100000\n", 0x06}, {"00000001\n", 0x80}};
    for (const auto& c : changes) {
        m_Root.WriteFile("/sim/inputs", c.inputs);
        ASSERT_EQ(0, kill(m_pMarker->Pid(), 28));
        // The pace of the changes, not a wait for them.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const auto& c : changes) {
        SCOPED_TRACE(c.inputs);
        Bytes frame = Hex("0007 0000 000E 01 43 0062 00 00 00 FF 0000 0000 0000");
        frame[12] = static_cast<unsigned char>(c.bits);
        EXPECT_EQ(ToHex(frame), ToHex(user.Receive()));
    }
    EXPECT_TRUE(registers.Silent(100)) << "no frame to a register master";
    EXPECT_TRUE(user.Silent(500)) << "one frame per change";
}

INSTANTIATE_TEST_SUITE_P(Paths, BridgePairInputTest, ::testing::Values(false, true), PathName);

// The abort input latched beside an input change (cause 0x300) ends a
// mark a PLC started: MarkStatus goes to 2 and the laser stops.
TEST_F(BridgePairTest, TheAbortInputBesideAnInputChangeEndsAPlcMark)
{
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.mkh", Text(SquareDrawing(0)));
    StartPair(1, kModbusPort);
    CModbusPeer peer(m_pMarker->Address(), kModbusPort);
    ASSERT_TRUE(peer.Connected());
    const std::string text("/job.mkh\0\0", 10);
    uint16_t transaction = 1;
    // Exception 11 until the bridge has the program's settings.
    Bytes loaded;
    WaitUntil([&] {
        loaded = Ask(peer, UserRequest(transaction++, 67, 1, 0, Bytes(text.begin(), text.end())));
        return loaded != Hex("01 C3 0B");
    });
    ASSERT_EQ(Hex("01 43 0001 00 00"), loaded);
    ASSERT_EQ(Hex("01 06 0004 0001"), Ask(peer, Request(transaction++, 6, {0, 4, 0, 1})));
    ASSERT_TRUE(WaitUntil([&] { return PoweredVectors().size() > 10; })) << "the drawing marks";
    m_Root.WriteFile("/sim/irq.cause", "768\n");
    ASSERT_EQ(0, kill(m_pMarker->Pid(), 28));
    EXPECT_TRUE(WaitUntil([&] { return Ask(peer, Request(transaction++, 3, {0, 4, 0, 1})) == Hex("01 03 02 0002"); }))
        << "MarkStatus reads 2 after the abort";
    const size_t lit = PoweredVectors().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lit, PoweredVectors().size()) << "the laser stopped";
}

// A PLC's head: a square of many pieces in the filestore, loaded at 256,
// the servo at a pace that makes the mark last some seconds.
class BridgePairIdleAbortTest : public BridgePairTest {
protected:
    enum { PIECES = 30 };
    void StartPlcHead()
    {
        m_Root.MakeDir("/filestore");
        m_Root.WriteFile("/filestore/job.mkh", Text(SquareDrawing(PIECES)));
        m_Root.WriteFile("/sim/servo.rate", "5000\n");
        StartPair(1, kModbusPort);
        m_pPeer.reset(new CModbusPeer(m_pMarker->Address(), kModbusPort));
        ASSERT_TRUE(m_pPeer->Connected());
        const std::string text("/job.mkh\0\0", 10);
        // Exception 11 until the bridge has the program's settings.
        Bytes loaded;
        WaitUntil([&] {
            loaded = Ask(*m_pPeer, WriteAt(m_uTransaction++, 256, Bytes(text.begin(), text.end())));
            return loaded != Hex("01 90 0B");
        });
        ASSERT_EQ(Hex("01 10 0100 0005"), loaded);
    }
    Bytes WriteMarkStatus(unsigned char value) { return Ask(*m_pPeer, Request(m_uTransaction++, 6, {0, 4, 0, value})); }
    // Refused (exception 1) while the last mark is still ending, as a PLC
    // that reads MarkStatus 2 at once may find it.
    void Start()
    {
        ASSERT_TRUE(WaitUntil([&] { return WriteMarkStatus(1) == Hex("01 06 0004 0001"); })) << "the start is answered";
    }
    void AbortByPlc() { ASSERT_EQ(Hex("01 06 0004 0002"), WriteMarkStatus(2)) << "the abort is answered"; }
    // Once the engine has taken it (its FPGA disarm request).
    void AbortByInput()
    {
        const auto disarms = [&] { return CountOf(ReadHostFile(m_Root.SimFile("fpga.log")), "0xAF59 "); };
        const size_t before = disarms();
        m_Root.WriteFile("/sim/irq.cause", "512\n");
        ASSERT_EQ(0, kill(m_pMarker->Pid(), 28));
        ASSERT_TRUE(WaitUntil([&] { return disarms() > before; })) << "the engine stops";
    }
    SEndOfMark Record()
    {
        const Bytes registers = Ask(*m_pPeer, Request(m_uTransaction++, 3, {0, 4, 0, 14}));
        EXPECT_EQ(3u + 28u, registers.size()) << ToHex(registers);
        return registers.size() == 3u + 28u ? RegisterRecord(registers) : SEndOfMark{};
    }
    // A mark left to run: MarkStatus 1 at every read until its end, then 0
    // with all its pieces; its lit packets.
    size_t WholeMark()
    {
        const size_t before = PoweredVectors().size();
        Start();
        SEndOfMark record{};
        int reads = 0;
        EXPECT_TRUE(WaitUntil([&] {
            record = Record();
            ++reads;
            return record.status != 1;
        })) << "the mark ends";
        EXPECT_GT(reads, 1) << "read while it runs";
        EXPECT_EQ(0u, record.status) << "ended whole";
        EXPECT_EQ(static_cast<uint32_t>(PIECES), record.count);
        EXPECT_EQ(static_cast<uint32_t>(PIECES), record.piece);
        return PoweredVectors().size() - before;
    }

    std::unique_ptr<CModbusPeer> m_pPeer;
    uint16_t m_uTransaction = 1;
};

// A PLC's abort taken while nothing marks ends then: a 2 at 4 or the abort
// input that comes as soon as the next start is answered stops that mark,
// and MarkStatus reads 2 then and once the servo has stopped, in every
// round. A mark left to run after an idle abort (a 2 at 4, the abort
// input) reads 1 until its end and 0 with all its pieces, lighting all a
// plain mark lights.
TEST_F(BridgePairIdleAbortTest, EveryAbortAfterAStartStopsThatMarkAndReadsTwo)
{
    StartPlcHead();
    const size_t plain = WholeMark();
    ASSERT_GT(plain, 10000u);
    for (bool bInput : {false, true})
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(bInput ? "the abort input" : "a 2 at 4") + " after an idle 2 at 4, round " +
                         std::to_string(round));
            AbortByPlc();
            const size_t before = PoweredVectors().size();
            Start();
            if (bInput)
                AbortByInput();
            else
                AbortByPlc();
            EXPECT_TRUE(WaitUntil([&] { return Record().status == 2; })) << "MarkStatus reads 2";
            ASSERT_TRUE(WaitUntil([&] { return LastServoRun(m_Root.Path()) == 0; })) << "the servo stops";
            EXPECT_LT(PoweredVectors().size() - before, plain / 2) << "the abort stops the mark";
            EXPECT_EQ(2u, Record().status) << "MarkStatus stays 2";
            if (HasFailure())
                return;
        }
    AbortByPlc();
    EXPECT_EQ(plain, WholeMark()) << "after an idle 2 at 4";
    AbortByInput();
    EXPECT_EQ(plain, WholeMark()) << "after the abort input while idle";
}

// A head restarted hot raises its over-temperature signal early: one sent
// while the program pauses after the bridge's launch is served (the flags
// read, its line), not dropped.
TEST_F(BridgePairTest, AnOvertempSignalDuringTheLaunchPauseIsServed)
{
    StartPair(1, kModbusPort);
    ASSERT_EQ(0, kill(m_pMarker->Pid(), 23));
    EXPECT_TRUE(WaitUntil([&] { return m_pMarker->Stdout().find("Overtemp signal, Power Amps:") != std::string::npos; }))
        << m_pMarker->Stdout();
    EXPECT_NE(std::string::npos, ReadHostFile(m_Root.SimFile("fpga.log")).find("0xAF37 ")) << "the flags are read";
}

// The bridge the marking program launches (the program's served signals
// blocked on every thread, the bridge started from one of them) ends on
// SIGTERM, as killkc stops it, and on the interrupt signal.
class BridgePairSignalTest : public BridgePairTest, public ::testing::WithParamInterface<int> {};

TEST_P(BridgePairSignalTest, TheLaunchedBridgeEndsOnTheSignal)
{
    StartPair(1, kModbusPort, "", false);
    const pid_t bridge = static_cast<pid_t>(atoi(m_Root.ReadFile("/var/run/korvanecommserver.pid").c_str()));
    ASSERT_GT(bridge, 0);
    const std::string status = "/proc/" + std::to_string(bridge) + "/status";
    const std::string before = ReadHostFile(status);
    ASSERT_EQ(0, kill(bridge, GetParam()));
    EXPECT_TRUE(WaitUntil([&] {
        const std::string now = ReadHostFile(status);
        return now.empty() || now.find("State:\tZ") != std::string::npos;
    })) << before;
}

INSTANTIATE_TEST_SUITE_P(Signals, BridgePairSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

}  // namespace
