// The emitters' packets as they reach the servo stand-in, and the output
// that drains the packet buffer (partial, full, bounded).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Device.h"
#include "EngineTestTools.h"
#include "HostProtocol.h"
#include "MarkLogFile.h"
#include "general.h"
#include "ProgramFlags.h"
#include "sim/ServoSim.h"

namespace {

using Bytes = std::vector<int>;

Bytes BytesOf(const SServoPacket& p) { return Bytes(p.abBytes, p.abBytes + 8); }

class CEnginePacketTest : public CEngineTest {
protected:
    void SetUp() override { MakeEngine(SERVO_PATH); }
    // What the servo took since the engine was built, in order.
    std::vector<SServoPacket> Sent()
    {
        m_pEngine->FlushPackets();
        return Packets();
    }
};

TEST_F(CEnginePacketTest, VectorPacketBytes)
{
    EXPECT_EQ(1, m_pEngine->AddVector(25, 100, -200, 0x9AB));
    std::vector<SServoPacket> sent = Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((Bytes{0x9A, 0x00, 0x19, 0xB0, 0x64, 0x00, 0x38, 0xFF}), BytesOf(sent[0]));
}

TEST_F(CEnginePacketTest, FrequencyPackets)
{
    struct {
        int hz;
        Bytes bytes;
    } cases[] = {
        // period 2500, then 2500 / 4096 as a float, high half first
        {20000, {0x00, 0x60, 0xC4, 0x09, 0x1C, 0x3F, 0x00, 0x40}},
        // limited to 50000 Hz: period 1000
        {60000, {0x00, 0x60, 0xE8, 0x03, 0x7A, 0x3E, 0x00, 0x00}},
        // limited to 100 Hz: period 500000 needs byte 0
        {50, {0x07, 0x60, 0x20, 0xA1, 0xF4, 0x42, 0x00, 0x24}},
    };
    for (const auto& c : cases)
        m_pEngine->SetFrequency(c.hz);
    EXPECT_EQ(100, m_pEngine->m_wFrequency);
    std::vector<SServoPacket> sent = Sent();
    ASSERT_EQ(3u, sent.size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(cases[i].bytes, BytesOf(sent[i])) << cases[i].hz;
}

TEST_F(CEnginePacketTest, TimingPacketsCarryLimitedValues)
{
    m_pEngine->SetLaserOnDelay(5000);
    EXPECT_EQ(4095, m_pEngine->m_iLaserOnDelay);
    // 5000 differs from the stored 4095: another packet.
    m_pEngine->SetLaserOnDelay(5000);
    // Bit 15 counts as 0.
    m_pEngine->SetLaserOnDelay(0x8123);
    m_pEngine->SetLaserOnDelay(0);  // unchanged: nothing
    m_pEngine->SetTimeScale(20);
    m_pEngine->SetTimeScale(15);  // unchanged after the limit
    m_pEngine->SetTimeScale(-1);  // always a packet, with scale 0
    std::vector<SServoPacket> sent = Sent();
    ASSERT_EQ(5u, sent.size());
    EXPECT_EQ((Bytes{0, 0x40, 0xFF, 0x0F, 135, 0, 0, 0}), BytesOf(sent[0]));
    EXPECT_EQ((Bytes{0, 0x40, 0xFF, 0x0F, 135, 0, 0, 0}), BytesOf(sent[1]));
    EXPECT_EQ((Bytes{0, 0x40, 0x00, 0x00, 135, 0, 0, 0}), BytesOf(sent[2]));
    EXPECT_EQ((Bytes{15, 0x40, 0x00, 0x00, 135, 0, 0, 0}), BytesOf(sent[3]));
    EXPECT_EQ((Bytes{0, 0x40, 0x00, 0x00, 135, 0, 0, 0}), BytesOf(sent[4]));
    EXPECT_EQ(0, m_pEngine->m_iTimeScale);
}

TEST_F(CEnginePacketTest, RefusedVectorsAreNotCounted)
{
    EXPECT_EQ(0, m_pEngine->AddVector(-1, 0, 0, 0));
    EXPECT_EQ(0, m_pEngine->AddVectorHere(-1, 0, 1));
    EXPECT_EQ(0, m_pEngine->m_iBufCount);
    m_pEngine->AbortNow();
    // During an abort only laser-off packets are taken.
    EXPECT_EQ(0, m_pEngine->AddVector(10, 5, 5, 1));
    EXPECT_EQ(0, m_pEngine->AddVectorHere(10, 1, 0));
    EXPECT_EQ(1, m_pEngine->AddVector(10, 5, 5, 0));
}

TEST_F(CEnginePacketTest, LaserStateChangeGivesCommandTwoAndDrains)
{
    m_pEngine->AddVector(5, 1, 1, 100);
    EXPECT_EQ(1, m_pEngine->m_iBufCount);
    m_pEngine->m_bLaserStateChanged = 1;
    m_pEngine->AddVector(5, 2, 2, 100);
    EXPECT_EQ(0, m_pEngine->m_iBufCount);
    EXPECT_EQ(0, m_pEngine->m_bLaserStateChanged);
    std::vector<SServoPacket> sent = Packets();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(0u, sent[0].Command());
    EXPECT_EQ(2u, sent[1].Command());
}

TEST_F(CEnginePacketTest, FirstOutputStartsTheServoRun)
{
    EXPECT_EQ(0, m_pEngine->m_bOutputStarted);
    m_pEngine->AddVector(5, 1, 1, 0);
    EXPECT_EQ(1, m_pEngine->m_bOutputStarted);
    std::vector<std::string> fpga = FpgaLog();
    std::vector<std::string> tail(fpga.end() - 3, fpga.end());
    EXPECT_EQ((std::vector<std::string>{"0xAF38 0", "0xAF30 0", "0xAF56 22"}), tail);
    std::vector<std::string> runs = FilterLines(ServoLog(), "ioctl 0x8004AF07");
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ("ioctl 0x8004AF07 1", runs.back());
}

// The start phase follows the I/O configuration bit 0x1 and input 4.
TEST_F(CEngineTest, StartPhaseFollowsConfigurationAndInput)
{
    struct {
        int config;
        const char* inputs;
        const char* phase;
    } cases[] = {
        {1, "00000000", "0xAF56 21"},
        {1, "00010000", "0xAF56 22"},
        {0, "00000000", "0xAF56 22"},
    };
    for (const auto& c : cases) {
        MakeEngine(SERVO_PATH);
        m_Root.WriteFile("/sim/inputs", std::string(c.inputs) + "\n");
        DevIoctl(fdXil, 0xAF58, c.config);
        m_pEngine->AddVector(5, 1, 1, 0);
        EXPECT_EQ(c.phase, FpgaLog().back()) << c.config << " " << c.inputs;
        m_pEngine.reset();
        DevClose(fdXil);
        fdXil = -1;
    }
}

TEST_F(CEnginePacketTest, LaserOffVectorDrainsAboveTheThreshold)
{
    for (int i = 0; i < 13000; ++i)
        ASSERT_EQ(1, m_pEngine->AppendPacket(Vector(i % 1000, 0, 500)));
    EXPECT_EQ(1, m_pEngine->AddVector(25, 7, 7, 0));
    EXPECT_EQ(0, m_pEngine->m_iBufCount);
    std::vector<SServoPacket> sent = Packets();
    ASSERT_EQ(13001u, sent.size());
    EXPECT_EQ(7, sent.back().X());
}

// Below the threshold a laser-off vector writes what the servo takes now
// and keeps the rest at the front of the buffer.
TEST_F(CEnginePacketTest, PartialOutputKeepsTheRestInOrder)
{
    CServoSim::Instance().SetDrainRate(0);
    for (int i = 0; i < 6000; ++i)
        m_pEngine->AppendPacket(Vector(i, 0, 500));
    m_pEngine->AddVector(25, 0, 1, 0);
    // At most 4095 packets go out in one driver call.
    EXPECT_EQ(6001 - 4095, m_pEngine->m_iBufCount);
    EXPECT_EQ(4095, PacketX(m_pEngine->m_Packets[0]));
    EXPECT_EQ(4095u, Packets().size());
}

TEST_F(CEnginePacketTest, FullBufferDrainsBeforeTheNextPacket)
{
    for (int i = 0; i < CMarkEngine::PACKET_BUFFER; ++i)
        ASSERT_EQ(1, m_pEngine->AppendPacket(Vector(i % 2000, 1, 500)));
    m_pEngine->SetFrequency(20000);
    // The full buffer went out whole; the new packet waits alone.
    EXPECT_EQ(1, m_pEngine->m_iBufCount);
    EXPECT_EQ(static_cast<size_t>(CMarkEngine::PACKET_BUFFER), Packets().size());
    EXPECT_EQ(SERVO_CMD_FREQUENCY, PacketCommand(m_pEngine->m_Packets[0]));
}

TEST_F(CEnginePacketTest, FullBufferDuringAnAbortDropsThePacket)
{
    m_pEngine->AbortNow();
    for (int i = 0; i < CMarkEngine::PACKET_BUFFER; ++i)
        ASSERT_EQ(1, m_pEngine->AppendPacket(Vector(0, 0, 0)));
    EXPECT_EQ(0, m_pEngine->AppendPacket(Vector(0, 0, 0)));
    EXPECT_EQ(0, m_pEngine->AddVector(1, 0, 0, 0));
    m_pEngine->SetLaserOnDelay(100);
    EXPECT_EQ(CMarkEngine::PACKET_BUFFER, m_pEngine->m_iBufCount);
}

std::vector<std::vector<unsigned char>> g_Replies;

// Every case starts without replies of an earlier one.
class CEngineReplyTest : public CEnginePacketTest {
protected:
    void SetUp() override
    {
        g_Replies.clear();
        CEnginePacketTest::SetUp();
    }
    void TearDown() override
    {
        g_pfnServoPackets = DevRead;
        g_pMarkLog = nullptr;
    }
};

int RecordReply(const void* p, int n, int urgent, int bridge)
{
    EXPECT_EQ(1, urgent);
    EXPECT_EQ(1, bridge);
    const unsigned char* b = static_cast<const unsigned char*>(p);
    g_Replies.emplace_back(b, b + n);
    return n;
}

TEST_F(CEngineReplyTest, AbortMarkDropsThePacketsAndRepliesOnce)
{
    m_pEngine->m_pfnSend = RecordReply;
    m_pEngine->AppendPacket(Vector(0, 0, 100));
    m_pEngine->AbortMark(0x1234);
    EXPECT_EQ(0, m_pEngine->AbortMark(0x1234));
    ASSERT_EQ(1u, g_Replies.size());
    EXPECT_EQ((std::vector<unsigned char>{'s', '4', 21, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0}), g_Replies[0]);
    EXPECT_EQ(0, m_pEngine->m_iBufCount);
    EXPECT_EQ(1, m_pEngine->m_MarkBuffer.m_bAbort.load());
}

// A driver that takes no block: the hand-over fails.
ssize_t RefuseBlock(int, void*, size_t)
{
    errno = EIO;
    return -1;
}

// Packets the driver did not take would leave a gap in the mark: the mark
// stops as an abort stops it (one ABORT_MARK reply, queue cleared, nothing
// more handed over) and the mark log says why, whichever output drained.
TEST_F(CEngineReplyTest, FailedHandOverAbortsTheMark)
{
    struct {
        const char* name;
        int flush;
    } cases[] = {{"partial", 0}, {"flush", 1}};
    for (const auto& c : cases) {
        g_Replies.clear();
        m_pEngine.reset();
        DevClose(fdXil);
        fdXil = -1;
        MakeEngine(SERVO_PATH);
        CMarkLogFile log(8, 8);
        g_pMarkLog = &log;
        CMarkEngine& e = *m_pEngine;
        e.m_pfnSend = RecordReply;
        for (int i = 0; i < 100; ++i)
            e.AppendPacket(Vector(i, 0, 500));
        const size_t before = Packets().size();
        g_pfnServoPackets = RefuseBlock;
        e.SendMicroVectors(c.flush, 0);
        g_pfnServoPackets = DevRead;
        EXPECT_EQ(1, e.m_bAborting.load()) << c.name;
        ASSERT_EQ(1u, g_Replies.size()) << c.name;
        EXPECT_EQ(DATA_CODE_ABORT_MARK, g_Replies[0][2] | (g_Replies[0][3] << 8)) << c.name;
        EXPECT_EQ(0, e.m_iBufCount) << c.name;
        // The rest of the mark is refused; nothing reaches the servo.
        EXPECT_EQ(0, e.AddVector(25, 5, 5, 500));
        e.FlushPackets();
        EXPECT_EQ(before, Packets().size()) << c.name;
        int size = 0;
        char* text = log.GetLogText(&size);
        EXPECT_NE(std::string::npos, std::string(text, static_cast<size_t>(size)).find("did not take the packets"))
            << c.name;
        free(text);
        g_pMarkLog = nullptr;
    }
}

}  // namespace
