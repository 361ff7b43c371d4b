// The end of a mark and of a piece as the host, the bridge, the FPGA and
// the mark counter see it: the replies' bytes, the piece statistics of a
// standalone session, the test mark, the fault reports and the clearing
// mark that falls due.
#include <gtest/gtest.h>

#include <string>
#include <sys/time.h>
#include <vector>

#include "EngineTestTools.h"
#include "MarkLogFile.h"
#include "ProgramFlags.h"
#include "RtcStore.h"
#include "general.h"
#include "sim/ServoSim.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<Bytes> g_Replies;

int RecordReply(const void* p, int n, int urgent, int bridge)
{
    EXPECT_EQ(1, urgent);
    EXPECT_EQ(1, bridge);
    const unsigned char* b = static_cast<const unsigned char*>(p);
    g_Replies.emplace_back(b, b + n);
    return n;
}

Bytes U32(uint32_t v)
{
    return Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

timeval g_Now = {0, 0};
int InjectedClock(timeval* pNow)
{
    *pNow = g_Now;
    return 0;
}

tagSERVOPARAMS Params() { return PlainParams(2048); }

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

class CFinishPieceTest : public CEngineTest {
protected:
    void SetUp() override { Start(SERVO_PATH); }
    void TearDown() override
    {
        g_pMarkLog = nullptr;
        g_Replies.clear();
        g_Quit = 0;
    }
    void Start(int platform)
    {
        if (m_pEngine) {
            m_pEngine.reset();
            DevClose(fdXil);
            fdXil = -1;
        }
        CMarkEngine& e = MakeEngine(platform);
        e.SetFieldParams(nullptr);
        e.m_pfnSend = RecordReply;
        e.m_pfnTimeOfDay = InjectedClock;
        g_pMarkLog = &m_Log;
    }
    // A short marked line, as a piece's entities leave the engine.
    void MarkSomething()
    {
        m_pEngine->LineTo(Params(), 0.5f, 0.0f, 0);
        m_pEngine->LineTo(Params(), 1.0f, 0.5f, 1);
    }
    std::string MarkLogText()
    {
        int size = 0;
        char* text = m_Log.GetLogText(&size);
        std::string s(text, static_cast<size_t>(size));
        free(text);
        return s;
    }
    uint32_t Marks()
    {
        MarkCountRecord r;
        RTC_Read_MarkCount(&r);
        return r.uMarks;
    }

    CMarkLogFile m_Log{8, 8};
};

TEST_F(CFinishPieceTest, PieceDoneCarriesTheEndOfMarkStatus)
{
    MarkSomething();
    EXPECT_EQ(0, m_pEngine->FinishPiece(nullptr));
    uint32_t status = m_pEngine->m_MarkBuffer.m_iStatus;
    EXPECT_TRUE(status & SERVO_END_OF_MARK);
    ASSERT_EQ(1u, g_Replies.size());
    EXPECT_EQ(Concat({{'s', '4', 20, 0}, U32(1), U32(status)}), g_Replies[0]);
    EXPECT_EQ(1u, Marks());
    EXPECT_EQ(0, m_pEngine->m_bOutputStarted);
    EXPECT_EQ("0xAF56 2", FpgaLog().back());
    EXPECT_EQ("ioctl 0x8004AF07 0", FilterLines(ServoLog(), "ioctl 0x8004AF07").back());
    // Nothing was left behind in the buffer or the servo's queue.
    EXPECT_EQ(0, m_pEngine->m_iBufCount);
    EXPECT_EQ(0, CServoSim::Instance().QueuedPackets());
}

// 1.234 s across a borrow between the seconds and microseconds fields is
// 123 hundredths and 1234 ms; the statistics run over the session.
TEST_F(CFinishPieceTest, StandaloneRecordTimesEachPiece)
{
    m_pEngine->m_bStandalone = 1;
    m_pEngine->StartSession(5);
    struct {
        timeval start;
        timeval now;
        bool hasStart;
        uint32_t hundredths, minMs, maxMs;
    } pieces[] = {
        {{10, 900000}, {12, 134000}, true, 123, 1234, 1234},
        {{20, 0}, {20, 500999}, true, 50, 500, 1234},
        {{0, 0}, {99, 0}, false, 0, 500, 1234},  // no start: no time, extremes stay
        {{30, 999999}, {32, 0}, true, 100, 500, 1234},  // 1.000001 s, not 1.01
        {{0, 0}, {5000, 0}, true, 500000, 500, 5000000},  // a long piece keeps its length
    };
    int piece = 0;
    for (const auto& p : pieces) {
        g_Replies.clear();
        g_Now = p.now;
        MarkSomething();
        EXPECT_EQ(0, m_pEngine->FinishPiece(p.hasStart ? &p.start : nullptr));
        ++piece;
        uint32_t status = m_pEngine->m_MarkBuffer.m_iStatus;
        ASSERT_EQ(1u, g_Replies.size());
        EXPECT_EQ(Concat({{'t', '4', 30, 0}, U32(status), U32(piece), U32(p.hundredths), U32(5), U32(p.minMs / 10),
                          U32(p.maxMs / 10), U32(0)}),
                  g_Replies[0])
            << "piece " << piece;
        EXPECT_EQ(p.minMs, m_pEngine->m_uMinPieceTime) << "piece " << piece;
        EXPECT_EQ(p.maxMs, m_pEngine->m_uMaxPieceTime) << "piece " << piece;
    }
    EXPECT_EQ(5u, Marks());
    EXPECT_NE(std::string::npos, MarkLogText().find("Finished Piece 5"));
    // The piece line stays in the mark log; the host gets nothing but the record.
    EXPECT_EQ(1u, g_Replies.size());
}

// A session whose pieces were all too short to time has no shortest time:
// the record says 0, never the start value, and so never more than the longest.
TEST_F(CFinishPieceTest, UntimedSessionSendsNoShortestTime)
{
    m_pEngine->m_bStandalone = 1;
    m_pEngine->StartSession(3);
    m_pEngine->FinishPiece(nullptr);
    ASSERT_EQ(1u, g_Replies.size());
    ASSERT_EQ(32u, g_Replies[0].size());
    EXPECT_EQ(U32(0), Bytes(g_Replies[0].begin() + 20, g_Replies[0].begin() + 24));
    EXPECT_EQ(U32(0), Bytes(g_Replies[0].begin() + 24, g_Replies[0].begin() + 28));
    // A new session starts the statistics again.
    g_Now = {5, 0};
    timeval start = {4, 0};
    m_pEngine->FinishPiece(&start);
    m_pEngine->StartSession(2);
    EXPECT_EQ(0x7FFFFFFFu, m_pEngine->m_uMinPieceTime);
    EXPECT_EQ(0u, m_pEngine->m_uMaxPieceTime);
    EXPECT_EQ(0, m_pEngine->m_iPieceCount);
    EXPECT_EQ(2, m_pEngine->m_iSessionPieces);
}

// A clock set back between start and end counts as no time.
TEST_F(CFinishPieceTest, ClockSetBackGivesNoTime)
{
    m_pEngine->m_bStandalone = 1;
    timeval start = {100, 0};
    g_Now = {50, 0};
    m_pEngine->FinishPiece(&start);
    ASSERT_EQ(1u, g_Replies.size());
    EXPECT_EQ(U32(0), Bytes(g_Replies[0].begin() + 12, g_Replies[0].begin() + 16));
    EXPECT_EQ(0u, m_pEngine->m_uMaxPieceTime);
}

TEST_F(CFinishPieceTest, TestMarkEndsWithoutReply)
{
    for (int standalone = 0; standalone < 2; ++standalone) {
        m_pEngine->m_bStandalone = standalone;
        SetProgramFlags(PROGFLAG_TEST_MARK);
        MarkSomething();
        m_pEngine->FinishPiece(nullptr);
        EXPECT_TRUE(g_Replies.empty()) << standalone;
        EXPECT_FALSE(TestProgramFlags(PROGFLAG_TEST_MARK));
        std::vector<std::string> fpga = FpgaLog();
        ASSERT_GE(fpga.size(), 2u);
        EXPECT_EQ("0xAF25 0", fpga[fpga.size() - 2]);
        EXPECT_EQ("0xAF56 2", fpga.back());
    }
    // The piece still counts.
    EXPECT_EQ(2u, Marks());
}

// Speed faults of a tracked mark go to the mark log and the host; only a
// standalone piece reports them and answers 1.
TEST_F(CFinishPieceTest, TrackingFaultsOfAStandalonePiece)
{
    struct {
        const char* fault;
        int standalone;
        int result;
        const char* message;
    } cases[] = {
        {"800000", 1, 1, "Tracking - Line Speed too fast to finish"},
        {"400000", 1, 1, "Tracking - Line Speed too fast, missed start of next mark"},
        {"800000", 0, 0, nullptr},
        {"0", 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        m_Root.WriteFile("/sim/servo.fault", std::string(c.fault) + "\n");
        m_pEngine->m_bStandalone = c.standalone;
        MarkSomething();
        EXPECT_EQ(c.result, m_pEngine->FinishPiece(nullptr)) << c.fault << " " << c.standalone;
        std::string log = MarkLogText();
        if (c.message) {
            EXPECT_NE(std::string::npos, log.find(c.message)) << c.fault;
        } else {
            EXPECT_EQ(std::string::npos, log.find("Tracking -")) << c.fault << " " << c.standalone;
        }
        m_Root.WriteFile("/sim/servo.fault", "0\n");
        // Start the next case on a fresh buffer set.
        for (int i = 0; i < 8; ++i)
            m_Log.NextBuffer();
    }
}

// The end of a banner step: the chain's closing dwell at its power, the
// final laser-off packet, the run ended, the faults reported.
TEST_F(CFinishPieceTest, EndOfMarkClosesTheChainAndReportsAxisFaults)
{
    m_pEngine->LineTo(Params(), 0.5f, 0.0f, 0);
    m_pEngine->LineTo(Params(), 1.0f, 0.0f, 1);
    ASSERT_EQ(1, m_pEngine->m_bChainOpen);
    m_pEngine->WaitForEndOfMark(1);
    std::vector<SServoPacket> sent = Packets();
    ASSERT_GE(sent.size(), 2u);
    const SServoPacket& dwell = sent[sent.size() - 2];
    const SServoPacket& last = sent.back();
    EXPECT_EQ(450, dwell.abBytes[2] + 256 * (dwell.abBytes[3] & 0xF));
    EXPECT_EQ(2048, 16 * dwell.abBytes[0] + (dwell.abBytes[3] >> 4));
    EXPECT_EQ(2u, last.Command());
    EXPECT_EQ(0, 16 * last.abBytes[0] + (last.abBytes[3] >> 4));
    EXPECT_EQ(dwell.X(), last.X());
    EXPECT_EQ(0, m_pEngine->m_bChainOpen);
    EXPECT_EQ("0xAF56 2", FpgaLog().back());

    // An X axis fault: reported, and the quit flag keeps the phase request back.
    m_Root.WriteFile("/sim/servo.fault", "100000\n");
    m_pEngine->LineTo(Params(), 0.0f, 0.0f, 1);
    size_t fpgaBefore = FpgaLog().size();
    m_pEngine->WaitForEndOfMark(0);
    EXPECT_NE(std::string::npos, MarkLogText().find("X Axis Servo Fault detected"));
    EXPECT_EQ(1, g_Quit.load());
    std::vector<std::string> fpga = FpgaLog();
    EXPECT_FALSE(Contains(std::vector<std::string>(fpga.begin() + static_cast<long>(fpgaBefore), fpga.end()),
                          "0xAF56 2"));
}

TEST_F(CFinishPieceTest, ClearingIntervalTable)
{
    struct {
        int index;
        uint32_t marks;
    } cases[] = {{-1, 0}, {0, 0}, {1, 500}, {2, 1000}, {3, 2000}, {4, 5000}, {5, 10000}, {6, 15000}, {9, 15000}};
    for (const auto& c : cases) {
        m_pEngine->SetClearingMarkInterval(c.index);
        EXPECT_EQ(c.marks, m_pEngine->m_uClearingInterval) << c.index;
    }
}

// The piece that takes the count past the interval runs the clearing mark
// after it and records it; the next piece does not.
TEST_F(CFinishPieceTest, DueClearingMarkFollowsThePiece)
{
    ASSERT_TRUE(RTC_Write_MarkCount(MARK_COUNT_MAGIC, 500, 0));
    m_pEngine->SetClearingMarkInterval(1);
    MarkSomething();
    m_pEngine->FinishPiece(nullptr);
    MarkCountRecord r;
    RTC_Read_MarkCount(&r);
    EXPECT_EQ(501u, r.uMarks);
    EXPECT_EQ(501u, r.uMarksAtClearing);
    std::vector<std::string> on = FilterLines(FpgaLog(), "0xAF51");
    EXPECT_EQ((std::vector<std::string>{"0xAF51 32"}), on);
    // The sweep is not sent into the piece's ended run: it runs on its own.
    std::vector<std::string> runs = FilterLines(ServoLog(), "ioctl 0x8004AF07");
    ASSERT_GE(runs.size(), 4u);
    runs.erase(runs.begin(), runs.end() - 4);  // from the piece's start on
    EXPECT_EQ((std::vector<std::string>{"ioctl 0x8004AF07 1", "ioctl 0x8004AF07 0", "ioctl 0x8004AF07 1",
                                        "ioctl 0x8004AF07 0"}),
              runs);
    // The reply still follows, once.
    EXPECT_EQ(1u, g_Replies.size());

    MarkSomething();
    m_pEngine->FinishPiece(nullptr);
    EXPECT_EQ(1u, FilterLines(FpgaLog(), "0xAF51").size());
    RTC_Read_MarkCount(&r);
    EXPECT_EQ(502u, r.uMarks);
}

// The desk build has no servo to wait for: the piece is reported at once,
// with the status of a servo that finished.
TEST_F(CFinishPieceTest, DeskBuildReportsAtOnce)
{
    Start(DESK_BUILD);
    MarkSomething();
    EXPECT_EQ(0, m_pEngine->FinishPiece(nullptr));
    ASSERT_EQ(1u, g_Replies.size());
    EXPECT_EQ(Concat({{'s', '4', 20, 0}, U32(1), U32(0x03002100)}), g_Replies[0]);
    EXPECT_EQ(0, g_Quit.load());
    // A test mark ends silently there too, and leaves the host link served.
    SetProgramFlags(PROGFLAG_TEST_MARK);
    m_pEngine->FinishPiece(nullptr);
    EXPECT_EQ(1u, g_Replies.size());
    EXPECT_FALSE(TestProgramFlags(PROGFLAG_TEST_MARK));
}

// In standalone mode the desk build sends each piece's record, timed, in
// place of the reply (the bridge and a host would count a piece twice).
TEST_F(CFinishPieceTest, DeskBuildSendsTheStandaloneRecordAlone)
{
    Start(DESK_BUILD);
    m_pEngine->m_bStandalone = 1;
    m_pEngine->StartSession(3);
    const struct {
        timeval start, now;
        uint32_t hundredths, minMs, maxMs;
    } pieces[] = {
        {{10, 0}, {10, 250000}, 25, 250, 250},
        {{20, 0}, {21, 0}, 100, 250, 1000},
        {{30, 0}, {30, 500000}, 50, 250, 1000},
    };
    uint32_t piece = 0;
    for (const auto& p : pieces) {
        g_Replies.clear();
        g_Now = p.now;
        MarkSomething();
        EXPECT_EQ(0, m_pEngine->FinishPiece(&p.start));
        ++piece;
        ASSERT_EQ(1u, g_Replies.size()) << "piece " << piece;
        EXPECT_EQ(Concat({{'t', '4', 30, 0}, U32(0x03002100), U32(piece), U32(p.hundredths), U32(3), U32(p.minMs / 10),
                          U32(p.maxMs / 10), U32(0)}),
                  g_Replies[0])
            << "piece " << piece;
    }
    EXPECT_NE(std::string::npos, MarkLogText().find("Finished Piece 3"));
    SetProgramFlags(PROGFLAG_TEST_MARK);
    g_Replies.clear();
    m_pEngine->FinishPiece(nullptr);
    EXPECT_TRUE(g_Replies.empty()) << "a test mark ends silently";
}

}  // namespace
