// The clearing mark: its sweep path, the packets the servo gets between the
// two FPGA output requests, the record in the mark counter, and the two ways
// it gives up.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestTools.h"
#include "Log.h"
#include "PacketTap.h"
#include "RtcStore.h"
#include "SysParams.h"
#include "SysPath.h"
#include "sim/ServoSim.h"

namespace {

enum { PATH = 462 };

// Lines of the FPGA log each block of the tap found written before it.
std::vector<std::pair<size_t, size_t>> g_Blocks;  // (packets before, FPGA lines)

void NoteBlock()
{
    std::ifstream log(SimPath("fpga.log"));
    size_t lines = 0;
    std::string line;
    while (std::getline(log, line))
        ++lines;
    g_Blocks.emplace_back(CPacketTap::Packets().size(), lines);
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line)
            return i;
    return lines.size();
}

// FPGA lines written before packet i reached the servo.
size_t FpgaLinesBefore(size_t packet)
{
    size_t lines = 0;
    for (const auto& block : g_Blocks)
        if (block.first <= packet)
            lines = block.second;
    return lines;
}

class CClearingMarkTest : public CEngineTest {
protected:
    void SetUp() override
    {
        MakeEngine(SERVO_PATH);
        m_pEngine->SetFieldParams(nullptr);
        CServoSim::Instance().SetDrainRate(1e8);
        g_Blocks.clear();
    }
    MarkCountRecord Counter()
    {
        MarkCountRecord r;
        RTC_Read_MarkCount(&r);
        return r;
    }
};

TEST_F(CClearingMarkTest, PathSamples)
{
    int count = 0;
    std::unique_ptr<tagSERVOPACKET[]> path(m_pEngine->BuildClearingPath(&count));
    ASSERT_EQ(PATH, count);
    struct {
        int index;
        int value;
    } samples[] = {{0, -29491}, {209, 22436}, {210, 22937}, {231, 28179}, {252, 22937}, {461, -29488}};
    for (const auto& s : samples) {
        EXPECT_EQ(s.value, PacketX(path[s.index])) << s.index;
        EXPECT_EQ(s.value, PacketY(path[s.index])) << s.index;
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(SERVO_CMD_VECTOR, PacketCommand(path[i])) << i;
        ASSERT_EQ(40, PacketTime(path[i])) << i;
        ASSERT_EQ(0, PacketPower(path[i])) << i;
    }
}

TEST_F(CClearingMarkTest, SweepsBetweenTheOutputRequests)
{
    ASSERT_TRUE(RTC_Write_MarkCount(MARK_COUNT_MAGIC, 700, 100));
    CPacketTap tap(NoteBlock);
    m_pEngine->ClearingMark(2);
    const std::vector<tagSERVOPACKET>& sent = CPacketTap::Packets();

    // The sweep timing packet (flag 0x10), then each sweep and its return.
    size_t first = 0;
    while (first < sent.size() && !(PacketCommand(sent[first]) == SERVO_CMD_TIMING && (sent[first].abData[0] & 0x10)))
        ++first;
    ASSERT_LT(first + 2 * (PATH + 1) + 1, sent.size());
    int path[] = {0, 209, 231, 252, 461};
    int values[] = {-29491, 22436, 28179, 22937, -29488};
    for (int sweep = 0; sweep < 2; ++sweep) {
        size_t base = first + 1 + static_cast<size_t>(sweep) * (PATH + 1);
        for (size_t k = 0; k < 5; ++k) {
            const tagSERVOPACKET& p = sent[base + static_cast<size_t>(path[k])];
            EXPECT_EQ(values[k], PacketX(p)) << sweep << " " << path[k];
            EXPECT_EQ(values[k], PacketY(p));
            EXPECT_EQ(40, PacketTime(p));
            EXPECT_EQ(0, PacketPower(p));
        }
        const tagSERVOPACKET& back = sent[base + PATH];
        EXPECT_EQ(20, PacketTime(back));
        EXPECT_EQ(-29491, PacketX(back));
    }
    const tagSERVOPACKET& after = sent[first + 1 + 2 * (PATH + 1)];
    EXPECT_EQ(SERVO_CMD_TIMING, PacketCommand(after));
    EXPECT_EQ(0, after.abData[0]);
    // Nothing powered on the whole way, back where the beam was.
    for (const tagSERVOPACKET& p : sent)
        ASSERT_TRUE(!IsVectorPacket(p) || PacketPower(p) == 0);
    EXPECT_EQ(0, PacketX(sent.back()));

    // Every sweep packet left after 0xAF51 and before 0xAF57.
    std::vector<std::string> fpga = FpgaLog();
    size_t on = IndexOf(fpga, "0xAF51 32");
    size_t off = IndexOf(fpga, "0xAF57 32");
    ASSERT_LT(on, off);
    ASSERT_LT(off, fpga.size());
    for (size_t i = first; i <= first + 2 * (PATH + 1); ++i) {
        size_t lines = FpgaLinesBefore(i);
        ASSERT_GT(lines, on) << i;
        ASSERT_LE(lines, off) << i;
    }
    MarkCountRecord r = Counter();
    EXPECT_EQ(700u, r.uMarks);
    EXPECT_EQ(700u, r.uMarksAtClearing);
}

// Tracking that the configuration cannot turn off: logged, no sweep, no
// record (and the path is released).
TEST_F(CClearingMarkTest, GivesUpWhenTrackingStaysOn)
{
    ASSERT_TRUE(RTC_Write_MarkCount(MARK_COUNT_MAGIC, 700, 100));
    // An encoder resolution of 0 makes the configuration unusable for tracking.
    float zero = 0.0f;
    GetSysParams()->InhibitSave(true, false);
    ASSERT_EQ(1, GetSysParams()->SetValue("EncoderResolution", SPT_FLOAT4, &zero));
    m_pEngine->SetTracking(1);
    CLogCapture capture;
    m_pEngine->ClearingMark(25);
    EXPECT_TRUE(capture.Contains("Could not turn off tracking to do clearing mark, Aborting ClearingMark run!"));
    EXPECT_TRUE(FilterLines(FpgaLog(), "0xAF51").empty());
    EXPECT_EQ(100u, Counter().uMarksAtClearing);
}

// With an abort in progress the buffer cannot drain: the path goes in only
// as far as it fits, and the sweeps end there, unrecorded.
TEST_F(CClearingMarkTest, PathStopsAtAFullBuffer)
{
    ASSERT_TRUE(RTC_Write_MarkCount(MARK_COUNT_MAGIC, 700, 100));
    // The beam already at the sweep's start: no jump before it.
    SPointF start = m_pEngine->CountsToField(-29491.0f, -29491.0f);
    m_pEngine->m_fCurX = start.fX;
    m_pEngine->m_fCurY = start.fY;
    m_pEngine->AbortNow();
    const int room = 600;  // one sweep and a part of the next
    for (int i = 0; i < CMarkEngine::PACKET_BUFFER - room; ++i)
        ASSERT_EQ(1, m_pEngine->AppendPacket(MakeVectorPacket(SERVO_CMD_VECTOR, 25, 0, 0, 0)));
    m_pEngine->ClearingMark(3);
    ASSERT_EQ(CMarkEngine::PACKET_BUFFER, m_pEngine->m_iBufCount);
    int returns = 0;
    for (int i = CMarkEngine::PACKET_BUFFER - room; i < CMarkEngine::PACKET_BUFFER; ++i)
        returns += PacketTime(m_pEngine->m_Packets[i]) == 20;
    EXPECT_EQ(1, returns);
    const tagSERVOPACKET& last = m_pEngine->m_Packets[CMarkEngine::PACKET_BUFFER - 1];
    EXPECT_EQ(40, PacketTime(last));
    EXPECT_EQ(PacketX(last), PacketY(last));
    EXPECT_EQ(100u, Counter().uMarksAtClearing);
}

}  // namespace
