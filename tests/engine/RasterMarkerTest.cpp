// The raster marker: the worker selection by the raster flags, run and dot
// rows as the servo stand-in takes them, and the radial hand-shake against
// the FPGA stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GeneratorTestTools.h"
#include "CString.h"
#include "MarkFuncs.h"
#include "MarkLogFile.h"
#include "RasterMarker.h"
#include "SysParams.h"
#include "sim/FpgaSim.h"

namespace {

using Bytes = std::vector<int>;

Bytes VectorBytes(int time, int power, int x, int y)
{
    return {(power >> 4) & 0xFF, 0, time & 0xFF, ((time >> 8) & 0xF) | ((power & 0xF) << 4),
            x & 0xFF, (x >> 8) & 0xFF, y & 0xFF, (y >> 8) & 0xFF};
}
Bytes BytesOf(const SServoPacket& p) { return Bytes(p.abBytes, p.abBytes + 8); }
int Power(const SServoPacket& p) { return 16 * p.abBytes[0] + (p.abBytes[3] >> 4); }

tagSERVOPARAMS RasterParams(int mode, int velocity = 4000, int power = 4095)
{
    tagSERVOPARAMS p = GenParams(velocity);
    p.wMode = static_cast<uint16_t>(mode);
    p.wPower = static_cast<uint16_t>(power);
    return p;
}

std::vector<std::string> g_Sent;
int CaptureSend(const void* buf, int len, int, int)
{
    const char* p = static_cast<const char*>(buf);
    if (len > 20)
        g_Sent.emplace_back(p + 20, strnlen(p + 20, static_cast<size_t>(len - 20)));
    return len;
}

class CRasterTest : public CGeneratorTest {
protected:
    void SetUp() override
    {
        CGeneratorTest::SetUp();
        m_Log.SetSendCallback(CaptureSend);
        g_pMarkLog = &m_Log;
        g_Sent.clear();
    }
    // The pixel positions of a row along x in 18.14 as the workers step.
    struct SSteps {
        int iStart, iEnd, iStep;
        int At(int k) const { return (iStart + k * iStep) >> 14; }
    };
    SSteps StepsAlongX(float x, int n, int dpi)
    {
        float pitch = 1.0f / static_cast<float>(dpi);
        int s = static_cast<int>(x * m_pEngine->m_fCountsPerInchX);
        int e = static_cast<int>((x + static_cast<float>(n) * pitch) * m_pEngine->m_fCountsPerInchX);
        return SSteps{s * 16384, e * 16384, static_cast<int>(static_cast<int64_t>(e - s) * 16384 / n)};
    }
    // The last vectors taken, those of the dot line.
    std::vector<SServoPacket> LastVectors(size_t n)
    {
        std::vector<SServoPacket> all = AllTaken(), vectors;
        for (const SServoPacket& p : all)
            if (p.IsVector())
                vectors.push_back(p);
        if (vectors.size() < n)
            return {};
        return std::vector<SServoPacket>(vectors.end() - static_cast<long>(n), vectors.end());
    }

    CMarkLogFile m_Log{8, 8};
    tagRADIALIO m_Radial{};
    int m_iX = 0, m_iY = 0;  // the beam, counts
};

using Row = CRasterMarker::RowFn;
using Column = CRasterMarker::ColumnFn;
using RunOut = CRasterMarker::RunFn;

TEST_F(CRasterTest, SelectionTable)
{
    struct {
        int mode, radial;
        Row row;
        Column column;
        RunOut run;
        int result;
    } cases[] = {
        {0, 0, &CRasterMarker::RowPlain, &CRasterMarker::ColumnPlain, &CMarkEngine::RasterRunLine, 1},
        {0x0004, 0, &CRasterMarker::RowPlain, &CRasterMarker::ColumnPlain, &CMarkEngine::RasterRunDots, 1},
        {0, 1, &CRasterMarker::RowRadial, &CRasterMarker::ColumnRadial, &CMarkEngine::RasterRunLine, 1},
        {0x0004, 1, &CRasterMarker::RowRadial, &CRasterMarker::ColumnRadial, &CMarkEngine::RasterRunDots, 1},
        // Grey without dot mode is ignored.
        {0x4000, 0, &CRasterMarker::RowPlain, &CRasterMarker::ColumnPlain, &CMarkEngine::RasterRunLine, 1},
        {0x2000, 0, &CRasterMarker::RowDots, &CRasterMarker::ColumnDots, nullptr, 1},
        {0x2004, 1, &CRasterMarker::RowDots, &CRasterMarker::ColumnDots, nullptr, 1},
        {0x6000, 0, &CRasterMarker::RowDotsGrey, &CRasterMarker::ColumnDotsGrey, nullptr, 1},
        {0x3000, 0, &CRasterMarker::RowPlain, &CRasterMarker::ColumnPlain, nullptr, 0},
    };
    for (const auto& c : cases) {
        CRasterMarker m(m_pEngine.get(), RasterParams(c.mode), 300, 1200, 0, c.radial, &m_Radial);
        EXPECT_TRUE(m.m_pfnRow == c.row) << c.mode << " " << c.radial;
        EXPECT_TRUE(m.m_pfnColumn == c.column) << c.mode << " " << c.radial;
        EXPECT_TRUE(m.m_pfnRun == c.run) << c.mode << " " << c.radial;
        EXPECT_EQ(c.result, m.IsSelected()) << c.mode << " " << c.radial;
        EXPECT_EQ(c.radial, m_pEngine->m_aiRadialRecord[0]);
    }
}

TEST_F(CRasterTest, GreyRangeAndBase)
{
    struct {
        int power, range, base, outRange;
    } cases[] = {{1000, 1200, 0, 1000}, {1000, 300, 700, 300}, {4095, 4095, 0, 4095}, {1000, -50, 1000, 0}};
    for (const auto& c : cases) {
        CRasterMarker m(m_pEngine.get(), RasterParams(0x6000, 4000, c.power), 300, c.range, 0, 0, &m_Radial);
        EXPECT_EQ(c.base, m.m_iGreyBase) << c.range;
        EXPECT_EQ(c.outRange, m.m_iGreyRange) << c.range;
    }
}

// The laser delay comes from the configuration; a missing key gives 200.
TEST_F(CRasterTest, LaserDelayFromConfiguration)
{
    struct {
        const char* lines;
        int delay;
    } cases[] = {{"BitmapLaserDelay=350\n", 350}, {"Other=1\n", 200}};
    for (const auto& c : cases) {
        std::string text = std::string("#0x00000000#Config file for talvex, with CRC check\n") + c.lines;
        CSysParams::WriteCRC(&text[0], static_cast<int>(text.size()));
        m_Root.WriteFile("/home/talvex.config", text);
        ResetSysParams();
        CRasterMarker m(m_pEngine.get(), RasterParams(0x2000), 300, 0, 0, 0, &m_Radial);
        EXPECT_EQ(c.delay, m.m_iLaserDelay) << c.lines;
    }
}

// Contexts that cannot mark return 0 and send nothing: no resolution, a
// speed word of 0, a failed selection.
TEST_F(CRasterTest, UnfitContextsMarkNothing)
{
    struct {
        int mode, dpi, velocity;
    } cases[] = {{0, 0, 4000}, {0, -300, 4000}, {0x2000, 0, 4000}, {0x2000, 300, 0}, {0, 300, 0}, {0x3000, 300, 4000}};
    const unsigned char row[2] = {0x00, 0x00};
    const unsigned char* rows[1] = {row};
    for (const auto& c : cases) {
        CRasterMarker m(m_pEngine.get(), RasterParams(c.mode, c.velocity), c.dpi, 4095, 0, 0, &m_Radial);
        EXPECT_EQ(0, m.MarkRow(0.1f, 0.1f, row, 12)) << c.mode << " " << c.dpi;
        EXPECT_EQ(0, m.MarkColumn(0.1f, 0.1f, rows, 1, 3)) << c.mode << " " << c.dpi;
        EXPECT_TRUE(Taken().empty()) << c.mode << " " << c.dpi;
    }
}

// 12 pixels 0x0F 0xF0: pixels 0-3 lit. Forward: a dark run to pixel 0 and a
// lit run from pixel 0 to pixel 4; backward: the dark run to pixel 3's far
// edge (pixel 4), the lit run back to the start.
TEST_F(CRasterTest, RunRowsForwardAndBackward)
{
    const unsigned char row[2] = {0x0F, 0xF0};
    const float x = 0.1f, y = 0.2f;
    const int cy = CountY(y);
    SSteps s = StepsAlongX(x, 12, 300);
    struct {
        int count;
        int darkEnd, litEnd;
    } cases[] = {
        {12, s.At(0), s.At(4)},
        {-12, (s.iEnd - 8 * s.iStep) >> 14, (s.iEnd - 12 * s.iStep) >> 14},
    };
    for (const auto& c : cases) {
        StartEngine();
        CRasterMarker m(m_pEngine.get(), RasterParams(0), 300, 0, 0, 0, &m_Radial);
        ASSERT_EQ(1, m.MarkRow(x, y, row, c.count));
        std::vector<SPacketView> got = Taken();
        std::vector<SPacketView> lit = MarkedVectors(got);
        ASSERT_FALSE(lit.empty()) << c.count;
        // The last dark position before the lit run, the lit run's end.
        int before = -1;
        for (size_t i = 0; i < got.size(); ++i) {
            if ((got[i].iCommand & 0xF8) != 0)
                continue;
            if (got[i].iPower != 0)
                break;
            before = got[i].iX;
        }
        EXPECT_EQ(c.darkEnd, before) << c.count;
        EXPECT_EQ(c.litEnd, lit.back().iX) << c.count;
        for (const SPacketView& p : lit) {
            EXPECT_EQ(cy, p.iY);
            EXPECT_GE(p.iX, std::min(c.darkEnd, c.litEnd));
            EXPECT_LE(p.iX, std::max(c.darkEnd, c.litEnd));
        }
        // Nothing after the lit run.
        EXPECT_EQ(c.litEnd, got.back().iX) << c.count;
    }
}

TEST_F(CRasterTest, DarkRowSendsNothing)
{
    const unsigned char row[2] = {0xFF, 0xFF};
    CRasterMarker m(m_pEngine.get(), RasterParams(0), 300, 0, 0, 0, &m_Radial);
    EXPECT_EQ(1, m.MarkRow(0.1f, 0.2f, row, 16));
    EXPECT_EQ(1, m.MarkRow(0.1f, 0.2f, row, -16));
    EXPECT_TRUE(Taken().empty());
}

// Pitch 1/300 at speed word 4000: step time 333333 / 4000 = 83, a lead of
// 10 packets, 200 / 83 = 2 laser-delay packets, then the pixels and the
// lead-out, byte for byte.
TEST_F(CRasterTest, DotRowInPacketBytes)
{
    const unsigned char row[2] = {0x0F, 0xF0};
    const float x = 0.1f, y = 0.2f;
    CRasterMarker m(m_pEngine.get(), RasterParams(0x2000, 4000, 3000), 300, 0, 0, 0, &m_Radial);
    ASSERT_EQ(1, m.MarkRow(x, y, row, 12));
    std::vector<SServoPacket> got = LastVectors(10 + 2 + 12 + 10);
    ASSERT_EQ(34u, got.size());
    SSteps s = StepsAlongX(x, 12, 300);
    const int cy = CountY(y);
    const int lead = static_cast<int>((x - 10.0f * (1.0f / 300.0f)) * m_pEngine->m_fCountsPerInchX) * 16384;
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(VectorBytes(83, 0, (lead + k * s.iStep) >> 14, cy), BytesOf(got[k])) << k;
    for (int k = 0; k < 24; ++k) {
        int power = (k >= 2 && k < 6) ? 3000 : 0;
        EXPECT_EQ(VectorBytes(83, power, s.At(k), cy), BytesOf(got[10 + k])) << k;
    }
}

// A speed word that gives t = 20000 marks at time scale 4 (t = 3999) and
// sets it back to 0 after the line.
TEST_F(CRasterTest, SlowDotsUseTheTimeScale)
{
    const unsigned char row[1] = {0x00};
    CRasterMarker m(m_pEngine.get(), RasterParams(0x2000, 50), 100, 0, 0, 0, &m_Radial);
    ASSERT_EQ(1, m.MarkRow(0.1f, 0.2f, row, 4));
    std::vector<SPacketView> got = Taken();
    std::vector<int> scales;
    int dotTime = 0;
    for (const SPacketView& p : got) {
        if (p.iCommand == SERVO_CMD_TIMING)
            scales.push_back(p.iByte0);
        else if ((p.iCommand & 0xF8) == 0 && p.iPower != 0)
            dotTime = p.iTime;
    }
    EXPECT_EQ((std::vector<int>{4, 0}), scales);
    EXPECT_EQ(3999, dotTime);
    // Lead: 800 / 3999 rounds up to 1 packet before and after.
    EXPECT_EQ(0, got.back().iPower);
}

TEST_F(CRasterTest, GreyPowersByLevel)
{
    const unsigned char row[3] = {255, 0, 128};
    CRasterMarker m(m_pEngine.get(), RasterParams(0x6000, 4000, 1000), 300, 300, 0, 0, &m_Radial);
    ASSERT_EQ(1, m.MarkRow(0.1f, 0.2f, row, 3));
    std::vector<SServoPacket> got = LastVectors(3 + 10);
    ASSERT_EQ(13u, got.size());
    EXPECT_EQ(998, Power(got[0]));
    EXPECT_EQ(700, Power(got[1]));
    EXPECT_EQ(700 + 150, Power(got[2]));
}

TEST_F(CRasterTest, NegativeCountInDotModeMarksNothing)
{
    const unsigned char row[2] = {0x00, 0x00};
    const unsigned char* rows[1] = {row};
    for (int mode : {0x2000, 0x6000}) {
        CRasterMarker m(m_pEngine.get(), RasterParams(mode), 300, 300, 0, 0, &m_Radial);
        EXPECT_EQ(0, m.MarkRow(0.1f, 0.2f, row, -12)) << mode;
        EXPECT_EQ(0, m.MarkColumn(0.1f, 0.2f, rows, -1, 0)) << mode;
        EXPECT_TRUE(Taken().empty()) << mode;
    }
}

// 20 000 dots in one line pass the 16384-packet buffer: the buffer drains
// as it fills and the servo takes every packet, in order.
TEST_F(CRasterTest, LongDotRowArrivesComplete)
{
    const int n = 20000;
    std::vector<unsigned char> row(n / 8, 0x55);
    CRasterMarker m(m_pEngine.get(), RasterParams(0x2000, 4000, 2000), 10000, 0, 0, 0, &m_Radial);
    ASSERT_EQ(1, m.MarkRow(-1.0f, 0.0f, row.data(), n));
    // t = 10000 / 4000 = 2, raised to 5: lead 160, laser delay 40.
    std::vector<SServoPacket> got = LastVectors(160 + 40 + n + 160);
    ASSERT_EQ(static_cast<size_t>(160 + 40 + n + 160), got.size());
    SSteps s = StepsAlongX(-1.0f, n, 10000);
    for (int k = 0; k < n; ++k) {
        const SServoPacket& p = got[160 + 40 + k];
        ASSERT_EQ(s.At(40 + k), p.X()) << k;
        ASSERT_EQ((k & 1) ? 0 : 2000, Power(p)) << k;
    }
}

// The benchmark's row (bench/RasterBench.cpp): 2000 grey pixels at 300 dpi
// and speed word 10000 in a field at 35 percent. t = 333333 / 10000 = 33,
// lead 800 / 33 + 1 = 25, laser delay 200 / 33 = 6: 2056 dot packets reach
// the servo for every row, so its figure counts real packets.
TEST_F(CRasterTest, BenchmarkRowReachesTheServo)
{
    tagFIELDPARAMS field = DefaultFieldParams();
    field.wFlags = FIELDFLAG_FINE_SCALE;
    field.wScaleX = field.wScaleY = 3500;
    m_pEngine->SetFieldParams(&field);
    Taken();
    std::vector<unsigned char> row(2000);
    for (int i = 0; i < 2000; ++i)
        row[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7);
    CRasterMarker m(m_pEngine.get(), RasterParams(0x6000, 10000, 3000), 300, 2000, 0, 0, &m_Radial);
    for (int line = 0; line < 3; ++line) {
        ASSERT_EQ(1, m.MarkRow(-3.3f, -0.5f + line / 300.0f, row.data(), 2000));
        size_t dots = 0;
        for (const SPacketView& p : Taken())
            dots += (p.iCommand & 0xF8) == 0 && p.iTime == 33;
        EXPECT_EQ(2056u, dots) << line;
    }
}

// Columns: pixel 3 of every row, lit where its bit is 0.
TEST_F(CRasterTest, ColumnDotsTakeOnePixelOfEveryRow)
{
    const unsigned char a[1] = {0xEF}, b[1] = {0xFF}, c[1] = {0x00};
    const unsigned char* rows[3] = {a, b, c};
    CRasterMarker m(m_pEngine.get(), RasterParams(0x2000, 4000, 1234), 300, 0, 0, 0, &m_Radial);
    ASSERT_EQ(1, m.MarkColumn(0.1f, 0.2f, rows, 3, 3));
    std::vector<SServoPacket> got = LastVectors(3 + 10);
    ASSERT_EQ(13u, got.size());
    std::vector<int> powers;
    for (int k = 0; k < 3; ++k)
        powers.push_back(Power(got[k]));
    EXPECT_EQ((std::vector<int>{1234, 0, 1234}), powers);
    EXPECT_EQ(CountX(0.1f), got[0].X());
    EXPECT_GT(got[0].Y(), got[2].Y());  // down the field: y counts fall
}

class CRadialTest : public CRasterTest {
protected:
    void SetUp() override
    {
        CRasterTest::SetUp();
        m_Root.WriteFile("/sim/inputs", "00000000\n");
        m_Radial.dwStepOutput = static_cast<uint32_t>(PatternToIOBits(CString("1-------"), PATTERN_SET_OUTPUTS, 0));
        m_Radial.dwStoppedWait = static_cast<uint32_t>(PatternToIOBits(CString("0-------"), PATTERN_WAIT_INPUTS, 0));
        m_Radial.iStoppedTimeout = 200;
        m_Radial.dwMovingWait = static_cast<uint32_t>(PatternToIOBits(CString("-0------"), PATTERN_WAIT_INPUTS, 0));
        m_Radial.iMovingTimeout = 200;
        m_Radial.nPasses = 3;
    }
    std::vector<std::string> Requests(const std::string& code) const { return FilterLines(FpgaLog(), code); }
    int LitStretches(const std::vector<SPacketView>& got)
    {
        // Powered moves; a powered dwell closing an earlier chain is none.
        int n = 0, x = m_iX, y = m_iY;
        bool on = false;
        for (const SPacketView& p : got) {
            if ((p.iCommand & 0xF8) != 0)
                continue;
            bool moved = p.iX != x || p.iY != y;
            if (moved) {
                if (p.iPower != 0 && !on)
                    ++n;
                on = p.iPower != 0;
            }
            x = p.iX;
            y = p.iY;
        }
        m_iX = x;
        m_iY = y;
        return n;
    }
};

TEST_F(CRadialTest, EveryLineMarkedNPassesTimes)
{
    const unsigned char row[1] = {0x0F};
    for (int mode : {0, 0x2000}) {
        CRasterMarker m(m_pEngine.get(), RasterParams(mode), 300, 0, 0, 1, &m_Radial);
        EXPECT_EQ(3, m.m_nRepeats);
        ASSERT_EQ(1, m.MarkRow(0.1f, 0.2f, row, 8)) << mode;
        EXPECT_EQ(3, LitStretches(Taken())) << mode;
    }
    // One step command per line, switched on and off again.
    EXPECT_EQ((std::vector<std::string>{"0xAF50 256", "0xAF50 0", "0xAF50 256", "0xAF50 0"}), Requests("0xAF50"));
    EXPECT_TRUE(g_Sent.empty());
}

TEST_F(CRadialTest, TimeOutsAreReportedAndTheStepOutputGoesOff)
{
    const unsigned char row[1] = {0x0F};
    struct {
        const char* inputs;
        size_t steps;  // step-output writes
    } cases[] = {
        {"10000000", 0},  // the part never stops: the line is not marked
        {"01000000", 2},  // the part never moves: the step is switched off again
    };
    for (const auto& c : cases) {
        m_Root.WriteFile("/sim/inputs", std::string(c.inputs) + "\n");
        g_Sent.clear();
        m_Radial.iStoppedTimeout = m_Radial.iMovingTimeout = 30;
        CRasterMarker m(m_pEngine.get(), RasterParams(0), 300, 0, 0, 1, &m_Radial);
        EXPECT_EQ(0, m.MarkRow(0.1f, 0.2f, row, 8)) << c.inputs;
        EXPECT_EQ((std::vector<std::string>{"ERROR: Radial Marking IO Timeout"}), g_Sent) << c.inputs;
        EXPECT_EQ(c.steps, Requests("0xAF50").size()) << c.inputs;
        EXPECT_EQ(0u, CFpgaSim::Instance().GetOutputs() & 0xFF00) << c.inputs;
    }
}

}  // namespace
