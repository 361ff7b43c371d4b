// A change of the bridge's settings while a standalone mark runs, as the
// peers of a head see it: the real talvexmarker on the target path with the
// real bridge it launches, a PLC of the test's own that reads MarkStatus,
// MarkCount and CurrentPiece every 50 ms (reconnecting as a PLC does), a
// host that makes the change, and the servo stand-in's packets. Whatever
// the change, the marking is not held, the PLC never reads the running mark
// as ended, reads its end, and an abort reads 2; a change that shuts a
// master out reaches port 502 within seconds while the mark runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "BridgeProcess.h"
#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ModbusPeer.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#ifndef KORVANECOMMSERVER_PATH
#define KORVANECOMMSERVER_PATH "korvanecommserver"
#endif

namespace {

using Clock = std::chrono::steady_clock;

const unsigned short kModbusPort = 502;
// About five seconds of short pieces on the servo stand-in.
const int kPieces = 1400;
// How often the PLC reads, and how long it waits for an answer before it
// takes the connection as gone.
const int kReadEveryMs = 50;
const int kAnswerMs = 1000;

int Ms(Clock::duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// One read of registers 4 to 13, stamped with when it was asked.
struct SMarkRead {
    Clock::time_point asked;
    uint32_t status, count, piece;
};

uint32_t BE32At(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 | b[at + 2] << 8 | b[at + 3];
}

// A PLC at its own address reading the mark's state every 50 ms from a
// thread of its own; a connection that goes is made again.
class CPlcReader {
public:
    CPlcReader(const std::string& head, const std::string& from) : m_strHead(head), m_strFrom(from)
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~CPlcReader()
    {
        m_bStop = true;
        m_Thread.join();
    }
    std::vector<SMarkRead> Reads() const
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Reads;
    }
    // Whether a read asked after `after` matched.
    bool HasRead(Clock::time_point after, const std::function<bool(const SMarkRead&)>& match) const
    {
        for (const SMarkRead& r : Reads())
            if (r.asked > after && match(r))
                return true;
        return false;
    }

private:
    void Run()
    {
        std::unique_ptr<CModbusPeer> peer;
        uint16_t transaction = 1;
        while (!m_bStop) {
            if (!peer || !peer->Connected())
                peer.reset(new CModbusPeer(m_strHead, kModbusPort, m_strFrom.c_str(), 100));
            const Clock::time_point asked = Clock::now();
            const Bytes reply = peer->Connected() && peer->Send(Request(transaction++, 3, {0, 4, 0, 5}))
                                    ? peer->Receive(kAnswerMs)
                                    : Bytes();
            if (reply.size() == 6 + 3 + 10 && reply[7] == 3) {
                std::lock_guard<std::mutex> guard(m_Lock);
                m_Reads.push_back({asked, static_cast<uint32_t>(reply[9] << 8 | reply[10]), BE32At(reply, 11),
                                   BE32At(reply, 15)});
            } else {
                peer.reset();
            }
            std::this_thread::sleep_until(asked + std::chrono::milliseconds(kReadEveryMs));
        }
    }

    const std::string m_strHead, m_strFrom;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_Lock;
    std::vector<SMarkRead> m_Reads;
    std::thread m_Thread;
};

// The longest the servo stand-in took no packet, from a thread that looks
// at sim/servo.pkt every 10 ms between the start and the stop.
class CServoWatch {
public:
    explicit CServoWatch(const std::string& path) : m_strPath(path)
    {
        m_Thread = std::thread([this] { Run(); });
    }
    // The longest stand between the first and the last packet seen, ms.
    int Stop()
    {
        m_bStop = true;
        m_Thread.join();
        return m_iLongestMs;
    }

private:
    long long Size() const
    {
        struct stat st;
        return stat(m_strPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }
    void Run()
    {
        long long last = Size();
        Clock::time_point grew{};
        while (!m_bStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const long long now = Size();
            if (now == last)
                continue;
            const Clock::time_point at = Clock::now();
            if (grew != Clock::time_point{} && Ms(at - grew) > m_iLongestMs)
                m_iLongestMs = Ms(at - grew);
            grew = at;
            last = now;
        }
    }

    const std::string m_strPath;
    std::atomic<bool> m_bStop{false};
    int m_iLongestMs = 0;
    std::thread m_Thread;
};

// A closed triangle marked `pieces` times a session (0: until stopped).
Bytes TriangleDrawing(int pieces)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Tri"}, {"MarkCount", std::to_string(pieces)}});
    parts.entities = EntityList(
        {PolylineRecord({{0, 0}, {0.3f, 0}, {0, 0.3f}}, {{"MarkObject", "1"}, {"Power", "50"}, {"PlineClosed", "1"}})});
    return Drawing(parts);
}

// What one mark showed its peers.
struct SMarkRun {
    Clock::time_point started;  // the start's answer
    Clock::time_point changed;  // the change's answer
    Clock::time_point ended;    // the first read of the end
    int longestStandMs = 0;
    size_t lit = 0;
    bool bFalseEnd = false;  // a read of status 0 before the end
};

class BridgeRelaunchTest : public CTempRootTest {
protected:
    void TearDown() override { StopHead(); }

    // The head with the bridge, the host at an address of its own inside
    // TalIpRange1, the PLC's reader inside TalIpRange0; the drawing loaded.
    void StartHead(const std::string& config, int pieces)
    {
        m_Root.WriteFile("/home/talvex.config",
                         ConfigFileText("\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n"
                                        "\tUserFieldHeight=127.0\n\tTalIpRange0=" + m_strPlc + "/" + m_strPlc +
                                        "\n\tTalIpRange1=" + m_strHost + "/" + m_strHost + "\n" + config));
        m_Root.MakeDir("/filestore");
        m_Root.WriteFile("/filestore/job.mkh", ToText(TriangleDrawing(pieces)));
        m_Root.WriteFile("/home/korvanecommserver", ReadHostFile(KORVANECOMMSERVER_PATH));
        ASSERT_EQ(0, chmod(m_Root.HostPath("/home/korvanecommserver").c_str(), 0755));
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        ASSERT_TRUE(m_pMarker->Start());
        m_pHost.reset(new CHostClient);
        m_pHost->SetSourceAddress(m_strHost);
        ASSERT_TRUE(m_pHost->Connect(m_pMarker->Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(m_pHost->ReceiveUrgent(&frame, kWaitMs));
        // Exception 11 until the bridge has the program's settings.
        const std::string name("/job.mkh\0", 9);
        ASSERT_TRUE(WaitUntil([&] {
            return Ask(UserRequest(1, 67, 1, 0, Bytes(name.begin(), name.end()))) == Hex("01 43 0001 00 00");
        })) << m_pMarker->Stdout();
        m_pPlc.reset(new CPlcReader(m_pMarker->Address(), m_strPlc));
    }
    void StopHead()
    {
        m_pPlc.reset();
        m_pHost.reset();
        if (!m_pMarker)
            return;
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
        EXPECT_TRUE(EndLaunchedBridge(m_Root)) << "the bridge ends with the marking program";
    }
    static std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }
    pid_t BridgePid() const { return LaunchedBridgePid(m_Root); }
    static bool BridgeRunning(pid_t pid) { return IsBridgeRunning(pid); }
    // One request from `from` (the PLC's address unless named) on a
    // connection of its own: the reply after the MBAP header, empty for none.
    Bytes Ask(const Bytes& request, const std::string& from = "") const
    {
        CModbusPeer peer(m_pMarker->Address(), kModbusPort, (from.empty() ? m_strPlc : from).c_str());
        const Bytes reply = peer.Connected() && peer.Send(request) ? peer.Receive() : Bytes();
        return reply.size() < 8 ? Bytes() : Bytes(reply.begin() + 6, reply.end());
    }
    // Whether a master at `from` is answered at all right now.
    bool Answered(const std::string& from) const
    {
        CModbusPeer peer(m_pMarker->Address(), kModbusPort, from.c_str(), 100);
        return peer.Connected() && peer.Send(Request(7, 3, {0, 56, 0, 1})) && peer.Receive(kAnswerMs).size() > 8;
    }
    size_t LitPackets() const
    {
        size_t lit = 0;
        for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
            lit += p.IsVector() && 16 * p.abBytes[0] + (p.abBytes[3] >> 4) != 0 ? 1 : 0;
        return lit;
    }
    // Writes register 4 (1 starts, 2 aborts); the answer's time once echoed.
    Clock::time_point WriteStatus(uint16_t value)
    {
        const Bytes echo = {1, 6, 0, 4, 0, static_cast<unsigned char>(value)};
        EXPECT_TRUE(WaitUntil([&] { return Ask(Request(9, 6, {0, 4, 0, static_cast<unsigned char>(value)})) == echo; }))
            << "register 4 = " << value;
        return Clock::now();
    }
    // A mark of the loaded drawing, with `change` made `changeAt` after its
    // start (none when empty), read until its end has been readable a second.
    SMarkRun Mark(const std::function<void()>& change, std::chrono::milliseconds changeAt, int pieces)
    {
        SMarkRun run;
        const size_t litBefore = LitPackets();
        CServoWatch watch(m_Root.SimFile("servo.pkt"));
        run.started = WriteStatus(1);
        if (change) {
            std::this_thread::sleep_until(run.started + changeAt);  // when the change is made, not a wait for it
            change();
            run.changed = Clock::now();
        }
        const auto isEnd = [&](const SMarkRead& r) {
            return r.status == 0 && r.count == static_cast<uint32_t>(pieces) && r.piece == r.count;
        };
        EXPECT_TRUE(WaitUntil([&] { return m_pPlc->HasRead(run.started, isEnd); })) << m_pMarker->Stdout();
        for (const SMarkRead& r : m_pPlc->Reads()) {
            if (r.asked <= run.started)
                continue;
            if (isEnd(r)) {
                run.ended = r.asked;
                break;
            }
            run.bFalseEnd = run.bFalseEnd || r.status != 1;
        }
        run.longestStandMs = watch.Stop();
        run.lit = LitPackets() - litBefore;
        return run;
    }
    // The end's reads for a second after it was first read are all the end.
    void ExpectEndKept(const SMarkRun& run, int pieces)
    {
        const Clock::time_point until = run.ended + std::chrono::seconds(1);
        ASSERT_TRUE(WaitUntil([&] { return m_pPlc->HasRead(until, [](const SMarkRead&) { return true; }); }));
        for (const SMarkRead& r : m_pPlc->Reads()) {
            if (r.asked >= run.ended && r.asked <= until) {
                EXPECT_TRUE(r.status == 0 && r.count == static_cast<uint32_t>(pieces) && r.piece == r.count)
                    << r.status << " / " << r.count << " / " << r.piece << " at " << Ms(r.asked - run.ended) << " ms";
            }
        }
    }
    void SetParamBy36(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(m_pHost->SendUrgent(SetParam(key, value)));
        Bytes reply;
        while (m_pHost->ReceiveUrgentReply(&reply, kWaitMs) && ReadU16(reply, 2) != DATA_CODE_SET_SYSTEM_PARAM) {
        }
        ASSERT_GE(reply.size(), 8u);
        EXPECT_EQ(1u, ReadU32(reply, 4)) << key;
    }
    void SetByTableOn(bool bUrgent, const char* key, uint16_t type, uint32_t value)
    {
        const std::vector<ParamEntry> echo = SetByTable(*m_pHost, bUrgent, {{type, key, U32Bytes(value)}}, kWaitMs);
        ASSERT_EQ(1u, echo.size()) << key;
        EXPECT_EQ(type, echo[0].type) << key;
    }
    // The reference: the same drawing marked plainly on the same head.
    SMarkRun Reference(const std::string& config, int pieces)
    {
        StartHead(config, pieces);
        const SMarkRun run = Mark(nullptr, std::chrono::milliseconds(0), pieces);
        StopHead();
        return run;
    }

    const std::string m_strPlc = UniqueLoopbackAddress(), m_strHost = UniqueLoopbackAddress();
    std::unique_ptr<CMarkerProcess> m_pMarker;
    std::unique_ptr<CHostClient> m_pHost;
    std::unique_ptr<CPlcReader> m_pPlc;
};

// Each change made 1.2 s into the mark: security turned on (the PLC inside
// its range) by a table on either channel and by code 36, which relaunches
// the bridge during the mark; ExternalCommType by a table and security
// turned off, which wait for the mark's end.
TEST_F(BridgeRelaunchTest, AChangeDuringAMarkNeitherHoldsItNorShowsItEndedEarly)
{
    const SMarkRun reference = Reference("\tExternalCommType=1\n", kPieces);
    ASSERT_FALSE(reference.bFalseEnd);
    ASSERT_GT(reference.lit, 0u);
    struct SRow {
        const char* name;
        std::string config;
        std::function<void()> change;
    };
    const std::vector<SRow> rows = {
        {"security on, a table on main", "\tExternalCommType=1\n\tTalUseSecurity=0\n",
         [&] { SetByTableOn(false, "TalUseSecurity", PARAM_TYPE_BOOL, 1); }},
        {"security on, a table on urgent", "\tExternalCommType=1\n\tTalUseSecurity=0\n",
         [&] { SetByTableOn(true, "TalUseSecurity", PARAM_TYPE_BOOL, 1); }},
        {"security on, code 36", "\tExternalCommType=1\n\tTalUseSecurity=0\n",
         [&] { SetParamBy36("TalUseSecurity", "1"); }},
        {"ExternalCommType, a table", "\tExternalCommType=1\n",
         [&] { SetByTableOn(false, "ExternalCommType", PARAM_TYPE_INT2, 2); }},
        {"security off, a table", "\tExternalCommType=1\n\tTalUseSecurity=1\n",
         [&] { SetByTableOn(false, "TalUseSecurity", PARAM_TYPE_BOOL, 0); }},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        StartHead(row.config, kPieces);
        const SMarkRun run = Mark(row.change, std::chrono::milliseconds(1200), kPieces);
        EXPECT_FALSE(run.bFalseEnd) << "MarkStatus read other than 1 before the last piece\n" << m_pMarker->Stdout();
        ExpectEndKept(run, kPieces);
        EXPECT_LE(run.longestStandMs, reference.longestStandMs + 1000) << "the servo stood";
        EXPECT_EQ(reference.lit, run.lit) << "lit packets";
        StopHead();
    }
}

// A change that relaunches the bridge made half a second before the end,
// so that the link check's second falls just after it: in rounds a few
// tens of ms apart the end is read in each, from the old bridge or the new.
TEST_F(BridgeRelaunchTest, TheEndOfAMarkAsTheRelaunchStartsIsRead)
{
    // Each round moves a third range from one address to another, which
    // shuts a master out: a relaunch during the mark.
    const std::string ranges[2] = {UniqueLoopbackAddress(), UniqueLoopbackAddress()};
    const std::string config = "\tExternalCommType=1\n\tTalUseSecurity=1\n\tTalIpRange2=" + ranges[1] + "/" +
                               ranges[1] + "\n";
    const SMarkRun reference = Reference(config, kPieces);
    const Clock::duration length = reference.ended - reference.started;
    StartHead(config, kPieces);
    const int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The start is placed so that the plain mark would end 10 + 35 * round
        // ms before a second of the wall clock.
        const auto wall = std::chrono::system_clock::now() + std::chrono::seconds(2) + length;
        const auto second = std::chrono::time_point_cast<std::chrono::seconds>(wall) + std::chrono::seconds(1);
        const auto startAt = second - std::chrono::milliseconds(10 + 35 * round) - length;
        std::this_thread::sleep_until(startAt);
        const pid_t before = BridgePid();
        const std::string range = ranges[round % 2] + "/" + ranges[round % 2];
        const SMarkRun run =
            Mark([&] { SetParamBy36("TalIpRange2", range); },
                 std::chrono::duration_cast<std::chrono::milliseconds>(length) - std::chrono::milliseconds(500),
                 kPieces);
        EXPECT_FALSE(run.bFalseEnd) << m_pMarker->Stdout();
        ExpectEndKept(run, kPieces);
        // The next round starts on the relaunched bridge. A change made
        // before the end (a busy machine may stretch the reference) hands
        // the end to the new bridge too.
        ASSERT_TRUE(WaitUntil([&] { return BridgePid() != before && BridgeRunning(BridgePid()); }));
        const Clock::time_point relaunched = Clock::now();
        if (run.changed > run.ended)
            continue;
        EXPECT_TRUE(WaitUntil([&] {
            return m_pPlc->HasRead(relaunched, [&](const SMarkRead& r) {
                return r.status == 0 && r.count == static_cast<uint32_t>(kPieces) && r.piece == r.count;
            });
        })) << "the new bridge took the end over\n" << m_pMarker->Stdout();
    }
}

// Security turned on during a mark, with a master outside every range
// answered before: it is refused within seconds and never answered after,
// while the PLC inside reads MarkStatus 1 from the relaunched bridge; the
// PLC's abort about 2 s later stops the laser and reads 2. Also for a mark
// of MarkCount 0, which marks until it is stopped.
TEST_F(BridgeRelaunchTest, AMasterShutOutDuringAMarkIsRefusedAndTheAbortAfterReadsTwo)
{
    const std::string outsider = UniqueLoopbackAddress();
    for (int pieces : {4 * kPieces, 0}) {
        SCOPED_TRACE("MarkCount " + std::to_string(pieces));
        StartHead("\tExternalCommType=1\n\tTalUseSecurity=0\n", pieces);
        const Clock::time_point started = WriteStatus(1);
        EXPECT_TRUE(Answered(outsider)) << "before the change";
        const pid_t before = BridgePid();
        SetByTableOn(false, "TalUseSecurity", PARAM_TYPE_BOOL, 1);
        const Clock::time_point changed = Clock::now();
        ASSERT_TRUE(WaitUntil([&] { return !Answered(outsider); }));
        EXPECT_LT(Ms(Clock::now() - changed), 6000) << "refused within a few seconds";
        ASSERT_TRUE(WaitUntil([&] { return BridgePid() != before && BridgeRunning(BridgePid()); }));
        const Clock::time_point relaunched = Clock::now();
        ASSERT_TRUE(WaitUntil([&] { return m_pPlc->HasRead(relaunched, [](const SMarkRead&) { return true; }); }));
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(Answered(outsider)) << "try " << i;
        const Clock::time_point asked = Clock::now();
        const Clock::time_point aborted = WriteStatus(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stop's own window
        const size_t lit = LitPackets();
        EXPECT_TRUE(WaitUntil([&] { return m_pPlc->HasRead(aborted, [](const SMarkRead& r) { return r.status == 2; }); }))
            << m_pMarker->Stdout();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(lit, LitPackets()) << "no lit packet 0.3 s after the abort's answer";
        for (const SMarkRead& r : m_pPlc->Reads()) {
            if (r.asked > started && r.asked < asked) {
                EXPECT_EQ(1u, r.status) << "at " << Ms(r.asked - started) << " ms: " << r.count << " / " << r.piece;
            }
        }
        EXPECT_FALSE(Answered(outsider)) << "after the mark";
        StopHead();
    }
}

}  // namespace
