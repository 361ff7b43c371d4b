// How a mark ends when it is aborted, through the real talvexmarker on the
// target path: the abort input (the FPGA's interrupt cause with its signal)
// beside an input change, and aborts that land inside a long dwell. Every
// abort ends the same way: the laser stops, the beam is parked with a
// laser-off packet last, the run is stopped and the mark closed (phase 2),
// and the next mark lights its spots again.
#include <sstream>

#include "HostSessionTest.h"

namespace {

enum { CAUSE_INPUT_CHANGE = 0x100, CAUSE_ABORT_INPUT = 0x200 };

const char kInputs[] = "10100000\n";
const uint32_t kInputBits = 0x05;
const char kInputAbortLine[] = "*** ABORTED From Input ***";
// The end of an abort, once its park is done.
const char kAbortEndLine[] = "Received ABORT_MARK";

// One drawing: a spot that dwells for a minute at Power 30.
Bytes LongSpotDrawing()
{
    return JobDrawing({SpotRecord(2, {{0.2f, 0.2f}}, MarkedPairs("Spot", {{"SpotLaseDuration", "60000"}}))},
                      {{"MarkCount", "1"}});
}

bool IsInputAbortReport(const Bytes& m)
{
    return ReadU16(m, 2) == DATA_CODE_ABORT_MARK && ReadU32(m, 4) == 1 && ReadU32(m, 8) == 27;
}

bool IsInputChange(const Bytes& m) { return ReadU16(m, 2) == DATA_CODE_IO_CHANGE; }

class AbortEndTest : public CHostSessionTest {
protected:
    void StartHead(bool bStandalone, int servoRate)
    {
        m_Root.WriteFile("/sim/servo.rate", std::to_string(servoRate) + "\n");
        StartMarker(std::string(bStandalone ? "\tStandaloneMode=1\n" : "") + "\tTalMarkLogLevel=3\n" + kField);
        if (bStandalone) {
            ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/spot.mkh", LongSpotDrawing()), 12));
        }
    }
    void RaiseCause(int cause)
    {
        m_Root.WriteFile("/sim/inputs", kInputs);
        m_Root.WriteFile("/sim/irq.cause", std::to_string(cause) + "\n");
        ASSERT_EQ(0, kill(m_pMarker->Pid(), 28));
    }
    void SendUrgentAbort() { ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0))); }
    // A standalone mark of the loaded drawing, once its spot is lit.
    void StartStandaloneMark()
    {
        const size_t before = PoweredPackets();
        ASSERT_EQ(2u, ReadU32(AskMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)), 12));
        ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > before + 10; })) << "the spot lights";
    }
    // A host stream's spot that dwells until aborted, once it is lit.
    void StartHostSpot()
    {
        SendLens();
        Bytes spot(ENTITY_SPOT_PAYLOAD);
        EncodeSpot(spot.data(), SSpot{0.2f, 0.2f, 0xFFFFFFFFu});
        ASSERT_TRUE(m_Host.SendMain(BlockEntity(ENTITY_SPOT, StreamBlock(ENTITY_MODE_LASER_ON, 3000, 0, 0), spot)));
        ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 10; })) << "the spot lights";
    }
    bool MarkDone(int timeoutMs = kWaitMs)
    {
        Bytes m;
        while (NextMain(&m, timeoutMs))
            if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE)
                return true;
        return false;
    }
    // The urgent replies in order (no status frames): until one for which
    // until() holds, when given, then until none came for quietMs.
    std::vector<Bytes> UrgentReplies(int quietMs, bool (*until)(const Bytes&) = nullptr)
    {
        std::vector<Bytes> replies;
        Bytes m;
        bool seen = until == nullptr;
        while (!seen && m_Host.ReceiveUrgentReply(&m, kWaitMs)) {
            replies.push_back(m);
            seen = until(m);
        }
        while (m_Host.ReceiveUrgentReply(&m, quietMs))
            replies.push_back(m);
        return replies;
    }
    // Whether the laser has stopped: no lit packet in a short window.
    bool LaserStays()
    {
        const size_t lit = PoweredPackets();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return lit == PoweredPackets();
    }
    // The argument of the last FPGA request of the code; -1 without one.
    long LastFpgaArgument(const std::string& code) const
    {
        std::istringstream log(ReadHostFile(m_Root.SimFile("fpga.log")));
        std::string request;
        long arg = 0;
        long last = -1;
        while (log >> request >> arg)
            if (request == code)
                last = arg;
        return last;
    }
    // The end of an aborted mark as the hardware saw it.
    void ExpectParkedAndClosed(const std::string& what)
    {
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        const SServoPacket* last = nullptr;
        for (const SServoPacket& p : packets)
            if (p.IsVector())
                last = &p;
        ASSERT_NE(nullptr, last) << what;
        EXPECT_EQ(0, Power(*last)) << what << ": the last vector is the park's laser-off packet";
        EXPECT_EQ(2, LastFpgaArgument("0xAF56")) << what << ": the mark-closed phase comes last";
        EXPECT_EQ(0, LastServoRun(m_Root.Path())) << what << ": the run is stopped";
    }
};

// Index of the first reply for which is() holds; -1 without one.
int IndexOf(const std::vector<Bytes>& replies, bool (*is)(const Bytes&))
{
    for (size_t i = 0; i < replies.size(); ++i)
        if (is(replies[i]))
            return static_cast<int>(i);
    return -1;
}

struct SCauseRow {
    int cause;
    bool bAborts;
    bool bChanges;
};

// The interrupt cause is a word of bits: the abort bit stops the mark
// whatever bit is set beside it (bit 31 too), and the input change is still
// reported, after the stop. A cause without the abort bit leaves the mark
// running, and so does a failed read of the cause (-1).
TEST_F(AbortEndTest, TheAbortBitStopsTheMarkWhateverIsSetBesideIt)
{
    const int kHighBit = static_cast<int>(0x80000000u);
    const SCauseRow causes[] = {
        {CAUSE_INPUT_CHANGE, false, true},
        {CAUSE_ABORT_INPUT, true, false},
        {CAUSE_ABORT_INPUT | CAUSE_INPUT_CHANGE, true, true},
        {kHighBit | CAUSE_ABORT_INPUT, true, false},
        {kHighBit | CAUSE_ABORT_INPUT | CAUSE_INPUT_CHANGE, true, true},
        {-1, false, false},
    };
    for (bool bStandalone : {false, true})
        for (const SCauseRow& row : causes) {
            char word[16];
            snprintf(word, sizeof(word), "0x%x", static_cast<unsigned>(row.cause));
            const std::string what = std::string(bStandalone ? "standalone" : "host stream") + ", cause " + word;
            SCOPED_TRACE(what);
            m_LogLines.clear();
            StartHead(bStandalone, 2000);
            if (bStandalone)
                StartStandaloneMark();
            else
                StartHostSpot();
            const size_t litAtCause = PoweredPackets();
            RaiseCause(row.cause);
            if (bStandalone && row.bAborts) {
                EXPECT_TRUE(MarkDone()) << "the run ends";
                EXPECT_TRUE(Logged("  *** ABORTED From Input *** "));
            }
            // The reply the cause must bring, awaited before the quiet: the
            // abort's report in host mode, else the input change.
            bool (*last)(const Bytes&) = row.bChanges ? IsInputChange : nullptr;
            if (row.bAborts && !bStandalone)
                last = IsInputAbortReport;
            const std::vector<Bytes> replies = UrgentReplies(500, last);
            const int change = IndexOf(replies, IsInputChange);
            EXPECT_EQ(row.bChanges, change >= 0) << "the input change is reported";
            if (change >= 0) {
                EXPECT_EQ(kInputBits, ReadU32(replies[change], 4) & 0xFF);
            }
            if (!bStandalone) {
                const int report = IndexOf(replies, IsInputAbortReport);
                EXPECT_EQ(row.bAborts, report >= 0) << "the abort input is reported";
                if (row.bAborts && row.bChanges) {
                    EXPECT_LT(report, change) << "the change is sent after the stop";
                }
            }
            if (row.bAborts) {
                EXPECT_TRUE(LaserStays()) << "the laser stopped";
            } else {
                EXPECT_TRUE(WaitUntil([&] { return PoweredPackets() > litAtCause + 500; })) << "the mark goes on";
                if (bStandalone) {
                    EXPECT_FALSE(MarkDone(200)) << "the run goes on";
                }
                SendUrgentAbort();
                if (bStandalone) {
                    EXPECT_TRUE(MarkDone());
                }
            }
            if (!bStandalone)
                EndHostMark();
            ExpectParkedAndClosed(what);
            StopMarker();
        }
}

// A long spot aborted a moment into its dwell, by the abort input and by an
// urgent abort in turn, round after round on one head: the abort lands
// while the dwell hands its packets to the servo one by one, and each round
// ends parked and closed before its FILE_MARK_DONE; the next lights again.
TEST_F(AbortEndTest, AStandaloneAbortInsideADwellEndsParkedEveryRound)
{
    StartHead(true, 1000);
    const int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        const bool bInput = round % 2 == 0;
        const std::string what = "round " + std::to_string(round) + (bInput ? ", abort input" : ", urgent abort");
        SCOPED_TRACE(what);
        StartStandaloneMark();
        if (bInput)
            RaiseCause(CAUSE_ABORT_INPUT);
        else
            SendUrgentAbort();
        ASSERT_TRUE(MarkDone()) << "the run ends";
        ExpectParkedAndClosed(what);
        if (HasFatalFailure() || HasFailure())
            break;
    }
    StartStandaloneMark();
    SendUrgentAbort();
    EXPECT_TRUE(MarkDone());
}

// The right edge of the default lens field (5.27559 in wide).
const float kEdgeX = 2.6377f;

enum EAbortKind { ABORT_BY_INPUT, ABORT_BY_URGENT };

const char* AbortKindName(EAbortKind kind) { return kind == ABORT_BY_INPUT ? "abort input" : "urgent abort"; }

// Rounds on one head take the two kinds in turn.
EAbortKind KindOfRound(int round) { return round % 2 == 0 ? ABORT_BY_INPUT : ABORT_BY_URGENT; }

std::string RoundName(int round, EAbortKind kind)
{
    return "round " + std::to_string(round) + ", " + AbortKindName(kind);
}

// One polyline job; MarkCount 0 marks until an abort.
Bytes PolylineJob(const std::vector<SRecordPoint>& points, const Pairs& more = {}, int markCount = 1)
{
    return JobDrawing({PolylineRecord(points, MarkedPairs("Edge", more))}, {{"MarkCount", std::to_string(markCount)}});
}

// A beam that a mark left on the field's edge reads back, through the lens
// correction, beyond the count range. An abort's park from there, and every
// job after it, must still be marked: the default lens and its field, the servo at
// 5000 packets/s, and the next job an in-field line.
class FieldEdgeAbortTest : public AbortEndTest {
protected:
    void StartEdgeHead(bool bStandalone)
    {
        m_Root.WriteFile("/sim/servo.rate", "5000\n");
        StartMarker(std::string(bStandalone ? "\tStandaloneMode=1\n" : "") + "\tTalMarkLogLevel=3\n\tTalLens=2\n");
    }
    void LoadJob(const Bytes& drawing)
    {
        ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/edge.mkh", drawing), 12));
    }
    size_t FpgaRequests(const std::string& code) const
    {
        std::istringstream log(ReadHostFile(m_Root.SimFile("fpga.log")));
        std::string request;
        long arg = 0;
        size_t n = 0;
        while (log >> request >> arg)
            n += request == code ? 1 : 0;
        return n;
    }
    // Raises the abort and waits until the engine has taken it.
    void Abort(EAbortKind kind)
    {
        const size_t disarms = FpgaRequests("0xAF59");
        if (kind == ABORT_BY_INPUT)
            RaiseCause(CAUSE_ABORT_INPUT);
        else
            SendUrgentAbort();
        ASSERT_TRUE(WaitUntil([&] { return FpgaRequests("0xAF59") > disarms; })) << "the engine stops";
    }
    // The same while nothing marks standalone: the abort input's own line
    // comes after the engine's stop, so it is awaited too, and a next job's
    // check for abort lines does not meet it late.
    void AbortWhileIdle(EAbortKind kind)
    {
        const size_t lines = LinesWith(kInputAbortLine);
        Abort(kind);
        if (kind == ABORT_BY_INPUT) {
            ASSERT_TRUE(WaitUntil([&] { return LinesLogged(kInputAbortLine) > lines; })) << "the abort input's line";
        }
    }
    // The mark-log lines that hold the text, of those read so far.
    size_t LinesWith(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& line : m_LogLines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // The same once the lines that came meanwhile are read.
    size_t LinesLogged(const std::string& text)
    {
        Logged(text);
        return LinesWith(text);
    }
    // The laser-off packet that ends a park at the drawing origin.
    void ExpectParkedAtTheOrigin(const std::string& what)
    {
        ExpectParkedAndClosed(what);
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        const SServoPacket* last = nullptr;
        for (const SServoPacket& p : packets)
            if (p.IsVector())
                last = &p;
        ASSERT_NE(nullptr, last);
        EXPECT_EQ(0, last->X()) << what << ": parked at the origin";
        EXPECT_EQ(0, last->Y()) << what << ": parked at the origin";
    }
    // The in-field line marked standalone: its lit packets.
    size_t MarkInFieldLine(const std::string& what)
    {
        LoadJob(PolylineJob({{0, 0}, {0.5f, 0}}));
        m_LogLines.clear();
        const size_t before = PoweredPackets();
        EXPECT_TRUE(MarkToTheEnd()) << what;
        const size_t lit = PoweredPackets() - before;
        EXPECT_FALSE(Logged("outside the field boundary")) << what;
        EXPECT_FALSE(Logged("ABORTED")) << what;
        EXPECT_FALSE(Logged("marked up to the field's edge")) << what;
        return lit;
    }
};

struct SEdgeMarkRow {
    const char* name;
    std::vector<SRecordPoint> points;
    Pairs more;
};

// A first mark that leaves the beam on the edge, an abort while idle, then
// an in-field line: it lights what it lights on a fresh head and ends done,
// with no refusal and no abort line.
TEST_F(FieldEdgeAbortTest, AnIdleAbortAfterAMarkOnTheEdgeLeavesTheNextJobMarked)
{
    const SEdgeMarkRow rows[] = {
        {"a line ending on the edge", {{0, 0}, {kEdgeX, 0}}, {}},
        {"a line clipped at the edge", {{0, 0}, {3.0f, 0}}, {}},
        {"a dotted line running off the field", {{0, 0}, {3.0f, 0}},
         {{"SpotMarkingStyle", "1"}, {"SpotMarkDuration", "10"}}},
    };
    StartEdgeHead(true);
    const size_t control = MarkInFieldLine("fresh head");
    ASSERT_GT(control, 100u);
    for (const SEdgeMarkRow& row : rows) {
        for (EAbortKind kind : {ABORT_BY_INPUT, ABORT_BY_URGENT}) {
            const std::string what = std::string(row.name) + ", " + AbortKindName(kind);
            SCOPED_TRACE(what);
            LoadJob(PolylineJob(row.points, row.more));
            ASSERT_TRUE(MarkToTheEnd());
            AbortWhileIdle(kind);
            EXPECT_EQ(control, MarkInFieldLine(what)) << "the next job lights its line";
            if (HasFailure())
                return;
        }
    }
}

// A square marked many times over, some seconds at the servo's pace.
Bytes SquaresJob(int markCount)
{
    return PolylineJob({{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 0.5f}, {0, 0}}, {}, markCount);
}

const int kSquares = 30;

struct SIdleAbortRow {
    EAbortKind idle;
    EAbortKind next;
};

// An abort taken while nothing marks ends then, with its park and report:
// the next mark is stopped by an abort that comes as soon as its start is
// answered, whether the idle abort had ended or the start still had it to
// end, in every round. A mark left to run after an idle abort lights all a plain mark lights and
// brings no abort report.
TEST_F(FieldEdgeAbortTest, AnAbortRightAfterTheStartStopsTheMarkAfterAnIdleAbort)
{
    const SIdleAbortRow rows[] = {{ABORT_BY_URGENT, ABORT_BY_URGENT},
                                  {ABORT_BY_URGENT, ABORT_BY_INPUT},
                                  {ABORT_BY_INPUT, ABORT_BY_URGENT},
                                  {ABORT_BY_INPUT, ABORT_BY_INPUT}};
    const int kRoundsPerRow = 6;
    StartEdgeHead(true);
    LoadJob(SquaresJob(kSquares));
    size_t before = PoweredPackets();
    ASSERT_TRUE(MarkToTheEnd());
    const size_t plain = PoweredPackets() - before;
    // Every abort ends with one end line: the idle ones and the marks' own.
    size_t ends = 0;
    for (const SIdleAbortRow& row : rows)
        for (int round = 0; round < kRoundsPerRow; ++round) {
            const bool bEnded = round % 2 == 1;
            const std::string what = std::string("idle ") + AbortKindName(row.idle) + ", then " +
                                     AbortKindName(row.next) + (bEnded ? ", idle abort ended" : "") + ", round " +
                                     std::to_string(round);
            SCOPED_TRACE(what);
            AbortWhileIdle(row.idle);
            ++ends;
            if (bEnded) {
                ASSERT_TRUE(WaitUntil([&] { return LinesLogged(kAbortEndLine) >= ends; }))
                    << "the idle abort ends at once";
            }
            before = PoweredPackets();
            ASSERT_EQ(2u, ReadU32(AskMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)), 12));
            if (row.next == ABORT_BY_INPUT)
                RaiseCause(CAUSE_ABORT_INPUT);
            else
                SendUrgentAbort();
            ++ends;
            ASSERT_TRUE(MarkDone()) << "the run ends";
            EXPECT_LT(PoweredPackets() - before, plain / 2) << "the abort stops the mark";
            if (HasFailure())
                return;
        }
    for (EAbortKind kind : {ABORT_BY_URGENT, ABORT_BY_INPUT}) {
        SCOPED_TRACE(std::string("a whole mark after an idle ") + AbortKindName(kind));
        AbortWhileIdle(kind);
        ++ends;
        ASSERT_TRUE(WaitUntil([&] { return LinesLogged(kAbortEndLine) >= ends; })) << "the idle abort ends at once";
        before = PoweredPackets();
        ASSERT_TRUE(MarkToTheEnd());
        EXPECT_EQ(plain, PoweredPackets() - before) << "the whole mark lights";
        EXPECT_EQ(ends, LinesLogged(kAbortEndLine)) << "no abort is reported with it";
    }
}

// A drawing running up and down the edge, aborted while it marks: the park
// ends unlit at the origin before FILE_MARK_DONE, and the next line marks.
TEST_F(FieldEdgeAbortTest, AnAbortWhileMarkingOnTheEdgeParksAtTheOrigin)
{
    StartEdgeHead(true);
    const size_t control = MarkInFieldLine("fresh head");
    for (int round = 0; round < 4; ++round) {
        const EAbortKind kind = KindOfRound(round);
        const std::string what = RoundName(round, kind);
        SCOPED_TRACE(what);
        LoadJob(PolylineJob({{kEdgeX, -1}, {kEdgeX, 1}, {kEdgeX, -1}}, {}, 0));
        const size_t before = PoweredPackets();
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
        ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > before + 2500; })) << "the edge lights";
        Abort(kind);
        ASSERT_TRUE(MarkDone()) << "the run ends";
        ExpectParkedAtTheOrigin(what);
        EXPECT_EQ(control, MarkInFieldLine(what)) << "the next job lights its line";
        if (HasFailure())
            return;
    }
}

// Host mode: a piece ending on the edge, an abort, END_MARK: the park ends
// unlit at the origin, and the next pieces light and are answered.
TEST_F(FieldEdgeAbortTest, AHostPieceOnTheEdgeThenAnAbortLeavesTheNextPiecesMarked)
{
    StartEdgeHead(false);
    const Bytes block = StreamBlock(ENTITY_MODE_LASER_ON, 3000, 0, 0);
    for (int round = 0; round < 4; ++round) {
        const EAbortKind kind = KindOfRound(round);
        const std::string what = RoundName(round, kind);
        SCOPED_TRACE(what);
        Bytes reply;
        ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0, 0, kEdgeX, 0)));
        ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
        ASSERT_TRUE(UrgentReplyOf(DATA_CODE_PIECE_DONE, &reply)) << "the edge piece is done";
        Abort(kind);
        ASSERT_TRUE(UrgentReplyOf(DATA_CODE_ABORT_MARK, &reply)) << "the abort is reported";
        EndHostMark();
        ExpectParkedAtTheOrigin(what);
        for (int piece = 0; piece < 2; ++piece) {
            const size_t before = PoweredPackets();
            ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0, 0.1f, 0.5f, 0.1f)));
            ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
            EXPECT_TRUE(UrgentReplyOf(DATA_CODE_PIECE_DONE, &reply)) << "piece " << piece << " is done";
            EXPECT_GT(PoweredPackets(), before + 100) << "piece " << piece << " lights";
        }
        EndHostMark();
        EXPECT_FALSE(Logged("outside the field boundary"));
        if (HasFailure())
            return;
    }
}

}  // namespace
