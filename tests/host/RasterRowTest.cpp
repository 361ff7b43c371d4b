// Host raster rows (stream types 4 and 13) sent over loopback to the real
// talvexmarker on the target path: what reaches the servo stand-in, rows
// whose bits are missing, and a radial time-out during a stream.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

enum { POWER = 1000, GREY_RANGE = 300, DPI = 300 };

int Power(const SServoPacket& p) { return 16 * p.abBytes[0] + (p.abBytes[3] >> 4); }

Bytes ParamBlock(uint16_t mode)
{
    unsigned char block[ENTITY_PARAMS_SIZE];
    EncodeEntityParams(block, SEntityParams{20000, 20000, 0, 0, 450, 250, 350, 0, mode, POWER, 0, 20000, 0});
    return Bytes(block, block + ENTITY_PARAMS_SIZE);
}

// A row with its own parameter block (type 4) or the last one (type 13).
Bytes RasterRow(uint16_t type, uint16_t mode, float x, float y, int16_t count, const Bytes& bits)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    AppendU32(&m, static_cast<uint32_t>(ENTITY_RASTER_HEAD + bits.size()));
    if (type == ENTITY_RASTER) {
        const Bytes block = ParamBlock(mode);
        m.insert(m.end(), block.begin(), block.end());
    }
    unsigned char head[ENTITY_RASTER_HEAD];
    EncodeRasterRow(head, SRasterRow{x, y, DPI, count, GREY_RANGE});
    m.insert(m.end(), head, head + ENTITY_RASTER_HEAD);
    m.insert(m.end(), bits.begin(), bits.end());
    return m;
}

Bytes StreamMarker(uint16_t type)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    AppendU32(&m, 0);
    return m;
}

// A stretch of powered vectors: where the beam stood before it, where the
// last one ended, and the powers on the way.
struct SStretch {
    int iStartX, iEndX, iY;
    std::vector<int> powers;
};

std::vector<SStretch> PoweredStretches(const std::vector<SServoPacket>& packets)
{
    std::vector<SStretch> stretches;
    int x = 0;
    bool on = false;
    for (const SServoPacket& p : packets) {
        if (!p.IsVector())
            continue;
        const bool lit = Power(p) != 0;
        if (lit && !on)
            stretches.push_back(SStretch{x, p.X(), p.Y(), {}});
        if (lit) {
            stretches.back().iEndX = p.X();
            stretches.back().powers.push_back(Power(p));
        }
        on = lit;
        x = p.X();
    }
    return stretches;
}

class RasterRowTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
        // The field block gives the counts per inch; without it every
        // position is 0.
        Bytes lens(LENS_SIZE);
        EncodeLens(lens.data(), SLens{0, 0, 0, 0, 0, 100, 100, 0, 300});
        ASSERT_TRUE(m_Host.SendMain(lens));
    }
    void TearDown() override
    {
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }
    // Ends the piece and the mark, then reads the scaling: its answer comes
    // after every reply of the mark, which are returned.
    std::vector<Bytes> EndMark()
    {
        EXPECT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
        EXPECT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_MARK)));
        EXPECT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_READ_SCALE)));
        std::vector<Bytes> replies;
        Bytes reply;
        while (m_Host.ReceiveUrgentReply(&reply, kWaitMs)) {
            if (ReadU16(reply, 2) == DATA_CODE_SCALE_READ)
                return replies;
            replies.push_back(reply);
        }
        ADD_FAILURE() << "no answer after the mark";
        return replies;
    }
    std::vector<SStretch> Marked() { return PoweredStretches(ReadServoPackets(m_Root.Path())); }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
};

// Bit 0 is a lit pixel. Row A lights pixels 0-3 of 12, row B pixels 4-7,
// so B's lit run starts where A's ends and is as long.
TEST_F(RasterRowTest, RunRowsLightTheirZeroBitsAndNothingElse)
{
    ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER, ENTITY_MODE_LASER_ON, 0.1f, 0.1f, 12, {0x0F, 0xF0})));
    ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER_NP, 0, 0.1f, 0.2f, 12, {0xF0, 0xFF})));
    ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER_NP, 0, 0.1f, 0.3f, 16, {0xFF, 0xFF})));
    EndMark();
    const std::vector<SStretch> lit = Marked();
    ASSERT_EQ(2u, lit.size()) << "the all-dark row marks nothing";
    EXPECT_NE(lit[0].iY, lit[1].iY);
    const int a = lit[0].iEndX - lit[0].iStartX, b = lit[1].iEndX - lit[1].iStartX;
    EXPECT_GT(a, 0);
    EXPECT_NEAR(a, b, 1);
    EXPECT_NEAR(lit[0].iEndX, lit[1].iStartX, 1);
}

TEST_F(RasterRowTest, GreyDotRowsTakeOnePowerPerLevel)
{
    const uint16_t grey = 0x2000 | 0x4000;
    ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER, grey, 0.1f, 0.1f, 4, {0, 85, 170, 255})));
    EndMark();
    const std::vector<SStretch> lit = Marked();
    ASSERT_EQ(1u, lit.size());
    // Base = power - range; level L adds range * L / 256.
    EXPECT_EQ((std::vector<int>{700, 799, 899, 998}), lit[0].powers);
}

// The pixels come from the message only: a count beyond its bytes is not
// marked, while the next whole row is.
TEST_F(RasterRowTest, ARowShorterThanItsCountIsNotMarked)
{
    const struct {
        const char* name;
        uint16_t mode;
        int16_t count;
        Bytes bits;
    } cases[] = {
        {"1-bit", ENTITY_MODE_LASER_ON, 100, {0x00, 0x00}},
        {"1-bit right to left", ENTITY_MODE_LASER_ON, -17, {0x00, 0x00}},
        {"grey", 0x6000, 3, {0, 0}},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER, c.mode, 0.1f, 0.1f, c.count, c.bits))) << c.name;
    ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER, ENTITY_MODE_LASER_ON, 0.1f, 0.2f, 16, {0x00, 0xFF})));
    EndMark();
    EXPECT_TRUE(m_pMarker->WaitForOutput("Raster row of 100 pixels has only 2 bytes", kWaitMs));
    EXPECT_TRUE(m_pMarker->WaitForOutput("Raster row of 17 pixels has only 2 bytes", kWaitMs));
    EXPECT_TRUE(m_pMarker->WaitForOutput("Raster row of 3 pixels has only 2 bytes", kWaitMs));
    EXPECT_EQ(1u, Marked().size());
}

// Radial set-up: step output 1, a 50 ms time-out, and the part never stops
// (input 1 stays high), so the first row times out: the host hears of it
// once, later rows of the mark are skipped, and the next mark marks again.
TEST_F(RasterRowTest, ARadialTimeOutIsReportedOnceAndSkipsTheRestOfTheMark)
{
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    Bytes setup(RADIAL_IO_SETUP_SIZE);
    const uint32_t stopped = 0x0100, moving = 0x0200;  // input 1 low, input 2 low
    EncodeRadialIoSetup(setup.data(), SRadialIoSetup{1u | (50u << IO_ACCESS_TIMEOUT_SHIFT), stopped | moving << 16, 1});
    Bytes data;
    AppendU16(&data, DATA_MAGIC_NUM);
    data.insert(data.end(), setup.begin() + 2, setup.end());
    ASSERT_TRUE(m_Host.SendMain(data));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER, ENTITY_MODE_LASER_ON, 0.1f, 0.1f * i, 8, {0x0F})));
    std::vector<Bytes> replies = EndMark();
    int reports = 0;
    for (const Bytes& r : replies)
        if (ReadU16(r, 2) == DATA_CODE_ABORT_MARK) {
            EXPECT_EQ(1u, ReadU32(r, 4));
            EXPECT_EQ(static_cast<uint32_t>(ABORT_REASON_RADIAL_TIMEOUT), ReadU32(r, 8));
            ++reports;
        }
    EXPECT_EQ(1, reports);
    bool logged = false;
    Bytes line;
    while (!logged && m_Host.ReceiveMain(&line, kWaitMs))
        logged = std::string(line.begin(), line.end()).find("Radial Marking IO Timeout") != std::string::npos;
    EXPECT_TRUE(logged);
    const std::string fpga = ReadHostFile(m_Root.SimFile("fpga.log"));
    EXPECT_NE(std::string::npos, fpga.find("0xAF23 0\n")) << fpga;
    EXPECT_TRUE(Marked().empty());
    EXPECT_EQ(1, [&] {
        int waits = 0;
        for (size_t at = fpga.find("0xAF54 256\n"); at != std::string::npos; at = fpga.find("0xAF54 256\n", at + 1))
            ++waits;
        return waits;
    }()) << "the skipped rows wait for nothing";

    // The end of the mark clears the time-out and the radial set-up.
    ASSERT_TRUE(m_Host.SendMain(RasterRow(ENTITY_RASTER, ENTITY_MODE_LASER_ON, 0.1f, 0.1f, 8, {0x0F})));
    EndMark();
    EXPECT_EQ(1u, Marked().size());
}

}  // namespace
