// Aborting a mark, from the marking thread and from another thread while
// the marking thread writes, and the two ways back: the reset after an
// abort and the park at the drawing origin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestTools.h"
#include "Device.h"
#include "ProgramFlags.h"
#include "sim/ServoSim.h"
#include "WaitUntil.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<Bytes> g_Replies;

int RecordReply(const void* p, int n, int, int)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    g_Replies.emplace_back(b, b + n);
    return n;
}

tagSERVOPARAMS Params() { return PlainParams(3000); }

int Power(const SServoPacket& p) { return 16 * p.abBytes[0] + (p.abBytes[3] >> 4); }

size_t CountPowered(const std::vector<SServoPacket>& packets, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to && i < packets.size(); ++i)
        n += packets[i].IsVector() && Power(packets[i]) != 0;
    return n;
}

class CAbortTest : public CEngineTest {
protected:
    void SetUp() override
    {
        MakeEngine(SERVO_PATH);
        m_pEngine->SetFieldParams(nullptr);
        m_pEngine->m_pfnSend = RecordReply;
    }
    void TearDown() override { g_Replies.clear(); }

    // Packets the servo took before the queue clear, from its request log.
    size_t PacketsBeforeClear()
    {
        CServoSim::FlushLog();
        size_t taken = 0;
        for (const std::string& line : ReadServoLog(m_Root.Path(), true)) {
            if (line == "write 8 0010000000000000")
                return taken;
            if (line.compare(0, 8, "packets ") == 0)
                taken += static_cast<size_t>(std::stoul(line.substr(8)));
        }
        ADD_FAILURE() << "no queue clear";
        return taken;
    }
};

// The urgent channel aborts while the marking thread waits for room in a
// slow servo: one clear, the two FPGA requests, one reply, and nothing
// powered reaches the servo afterwards.
TEST_F(CAbortTest, AbortFromAnotherThreadDuringASlowMark)
{
    CServoSim::Instance().SetDrainRate(20000);
    std::atomic<int> first{-1};
    std::atomic<int> second{-1};
    std::thread urgent([&] {
        // Once the marking thread has filled the queue and waits for room.
        WaitUntil([] { return CServoSim::Instance().QueuedPackets() >= CServoSim::QUEUE_PACKETS / 2; });
        first = m_pEngine->AbortMark(0x1234);
        second = m_pEngine->AbortMark(0x5678);
    });
    // 400 lines of 200 micro-vectors: seconds of marking at this rate.
    for (int i = 0; i < 400; ++i) {
        float y = -1.0f + 0.005f * static_cast<float>(i);
        m_pEngine->LineTo(Params(), -0.5f, y, 0);
        m_pEngine->LineTo(Params(), 0.5f, y, 1);
    }
    urgent.join();
    EXPECT_NE(0, first.load());
    EXPECT_EQ(0, second.load());
    ASSERT_EQ(1u, g_Replies.size());
    EXPECT_EQ((Bytes{'s', '4', 21, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0}), g_Replies[0]);

    std::vector<std::string> fpga = FpgaLog();
    std::vector<std::string> abortRequests;
    for (const std::string& line : fpga)
        if (line == "0xAF59 0" || line == "0xAF52 0")
            abortRequests.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"0xAF59 0", "0xAF52 0"}), abortRequests);
    CServoSim::FlushLog();
    EXPECT_EQ(1u, FilterLines(ReadServoLog(m_Root.Path(), true), "write 8 0010").size());

    std::vector<SServoPacket> sent = Packets();
    size_t before = PacketsBeforeClear();
    EXPECT_GT(CountPowered(sent, 0, before), 0u);  // the abort came mid-mark
    EXPECT_LT(before, 400u * 200u);
    EXPECT_EQ(0u, CountPowered(sent, before, sent.size()));

    // Back to marking.
    m_pEngine->ResetAfterAbort();
    EXPECT_EQ(0, m_pEngine->m_bAborting.load());
    EXPECT_EQ(0, m_pEngine->m_MarkBuffer.m_bAbort.load());
    CServoSim::Instance().SetDrainRate(1e8);
    size_t reset = Packets().size();
    m_pEngine->LineTo(Params(), 0.0f, 0.0f, 0);
    m_pEngine->LineTo(Params(), 1.0f, 0.0f, 1);
    m_pEngine->FinishPiece(nullptr);
    sent = Packets();
    EXPECT_GE(CountPowered(sent, reset, sent.size()), 200u);
    EXPECT_EQ(2u, g_Replies.size());  // and the piece is reported
}

// After a reset the first jump starts a new chain: no end-of-chain dwell,
// laser on, where the aborted line would have ended.
TEST_F(CAbortTest, ResetClosesTheAbortedChain)
{
    CServoSim::Instance().SetDrainRate(1e8);
    m_pEngine->LineTo(Params(), 0.0f, 0.0f, 0);
    m_pEngine->LineTo(Params(), 1.0f, 0.0f, 1);
    m_pEngine->AbortNow();
    // The generators run out: the next line's join opens a chain again.
    m_pEngine->LineTo(Params(), 1.0f, 1.0f, 1);
    m_pEngine->ResetAfterAbort();
    EXPECT_EQ(0, m_pEngine->m_bChainOpen);
    EXPECT_EQ("0xAF56 2", FpgaLog().back());
    size_t before = Packets().size();
    m_pEngine->LineTo(Params(), -1.0f, -1.0f, 0);
    m_pEngine->FlushPackets();
    std::vector<SServoPacket> sent = Packets();
    EXPECT_GT(sent.size(), before);
    EXPECT_EQ(0u, CountPowered(sent, before, sent.size()));
}

// The park jump runs from where the servo left the beam to the drawing
// origin, moved into the field once, at least at 200 inches per second.
TEST_F(CAbortTest, ParkGoesToTheDrawingOrigin)
{
    CServoSim::Instance().SetDrainRate(1e8);
    tagFIELDPARAMS block = FieldBlock(FIELDFLAG_FINE_SCALE);
    block.sOffsetX = 100;  // one inch
    m_pEngine->SetFieldParams(&block);
    ASSERT_EQ(0, m_pEngine->m_bIdentityTransform);
    tagSERVOPARAMS slow = Params();
    slow.wJumpVelocity = 5000;
    EXPECT_EQ(0, m_pEngine->ParkAfterAbort(slow));  // no abort in progress

    m_pEngine->LineTo(Params(), -1.0f, 0.0f, 0);
    m_pEngine->LineTo(Params(), -2.0f, 0.0f, 1);
    m_pEngine->WaitForEndOfMark(1);
    m_pEngine->AbortNow();
    size_t before = Packets().size();
    EXPECT_EQ(1, m_pEngine->ParkAfterAbort(slow));
    EXPECT_EQ(0, m_pEngine->m_bAborting.load());
    EXPECT_FLOAT_EQ(1.0f, m_pEngine->m_fCurX);
    EXPECT_FLOAT_EQ(0.0f, m_pEngine->m_fCurY);
    std::vector<SServoPacket> sent = Packets();
    std::vector<SServoPacket> jump;
    for (size_t i = before; i < sent.size(); ++i)
        if (sent[i].IsVector())
            jump.push_back(sent[i]);
    ASSERT_GE(jump.size(), 3u);
    EXPECT_EQ(static_cast<int>(1.0f * m_pEngine->m_fCountsPerInchX), jump.back().X());
    EXPECT_EQ(0, jump.back().Y());
    // From the beam's last place (x = -1 inch) to the origin's: 2 inches in
    // steps of 0.005 inch (200 inches per second).
    int step = jump[1].X() - jump[0].X();
    EXPECT_NEAR(0.005 * m_pEngine->m_fCountsPerInchX, step, 2.0);
    EXPECT_EQ(0u, CountPowered(sent, before, sent.size()));
}

// Between tracked pieces the queue is cleared without an abort: the next
// piece marks at once.
TEST_F(CAbortTest, DisarmingTrackingIsNoAbort)
{
    CServoSim::Instance().SetDrainRate(1e8);
    m_pEngine->SetTracking(1);
    m_pEngine->DisarmTracking();
    EXPECT_EQ("0xAF59 0", FpgaLog().back());
    CServoSim::FlushLog();
    EXPECT_EQ(1u, FilterLines(ReadServoLog(m_Root.Path(), true), "write 8 0010").size());
    EXPECT_EQ(0, m_pEngine->IsTracking());
    EXPECT_EQ(0, m_pEngine->m_MarkBuffer.m_bAbort.load());
    size_t before = Packets().size();
    m_pEngine->LineTo(Params(), 0.5f, 0.0f, 1);
    m_pEngine->FlushPackets();
    EXPECT_GT(CountPowered(Packets(), before, Packets().size()), 0u);
    EXPECT_TRUE(g_Replies.empty());
}

// The desk build has no servo to wait for: recovering from an abort and the
// clearing mark leave the program running.
TEST_F(CAbortTest, DeskBuildRecoversWithoutTheServo)
{
    m_pEngine.reset();
    DevClose(fdXil);
    fdXil = -1;
    CServoSim::Reset();  // no DSP was ever booted
    MakeEngine(DESK_BUILD);
    m_pEngine->SetFieldParams(nullptr);
    m_pEngine->LineTo(Params(), 0.5f, 0.0f, 1);
    m_pEngine->AbortNow();
    m_pEngine->ResetAfterAbort();
    m_pEngine->AbortNow();
    EXPECT_EQ(1, m_pEngine->ParkAfterAbort(Params()));
    m_pEngine->ClearingMark(1);
    m_pEngine->WaitForEndOfMark(1);
    m_pEngine->WaitForEndOfMark(0);
    EXPECT_EQ(0, g_Quit.load());
    EXPECT_FALSE(TestProgramFlags(PROGFLAG_SERVO_FATAL));
    EXPECT_EQ(0, m_pEngine->m_bAborting.load());
}

}  // namespace
