// Lines, spots, dotted and wobbled lines and raster runs as the servo
// stand-in receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "GeneratorTestTools.h"
#include "LensCorrection.h"

namespace {

using Bytes = std::vector<int>;

Bytes BytesOf(const SServoPacket& p) { return Bytes(p.abBytes, p.abBytes + 8); }

Bytes VectorBytes(int time, int power, int x, int y)
{
    return {(power >> 4) & 0xFF, 0, time & 0xFF, ((time >> 8) & 0xF) | ((power & 0xF) << 4),
            x & 0xFF, (x >> 8) & 0xFF, y & 0xFF, (y >> 8) & 0xFF};
}

class CLineGenTest : public CGeneratorTest {};

// One inch along X at 200 inches per second on the default field: the
// settle dwell of the jump before it, 200 steps of 12422 / 200 counts in
// 18.14 (X = (i x 1017610) >> 14), then, at the end of the mark, the end
// dwell and the closing laser-off packet.
TEST_F(CLineGenTest, OneInchLineInPacketBytes)
{
    CMarkEngine& e = *m_pEngine;
    EXPECT_EQ(1, e.LineTo(GenParams(20000), 1.0f, 0.0f, 1));
    e.WaitForEndOfMark(1);
    std::vector<SServoPacket> sent = AllTaken();
    ASSERT_EQ(203u, sent.size());
    EXPECT_EQ(VectorBytes(350, 0, 0, 0), BytesOf(sent[0]));
    for (int i = 1; i < 200; ++i) {
        int x = static_cast<int>((static_cast<int64_t>(i) * 1017610) >> 14);
        ASSERT_EQ(VectorBytes(25, 4095, x, 0), BytesOf(sent[i])) << i;
    }
    // The last step lands on the end point's counts.
    EXPECT_EQ(VectorBytes(25, 4095, 12422, 0), BytesOf(sent[200]));
    EXPECT_EQ(VectorBytes(450, 4095, 12422, 0), BytesOf(sent[201]));
    EXPECT_EQ((Bytes{0, SERVO_CMD_VECTOR_NEW_STATE, 1, 0, 0x86, 0x30, 0, 0}), BytesOf(sent[202]));
    EXPECT_FLOAT_EQ(1.0f, e.m_fCurX);
    EXPECT_FLOAT_EQ(0.0f, e.m_fCurY);
}

// The fixed-point steps round toward minus infinity: a line whose counts
// fall steps -51 first, not -50, and the last step lands on the end.
TEST_F(CLineGenTest, StepsRoundTowardMinusInfinity)
{
    struct {
        float y;
        int first, last;
    } cases[] = {
        {1.0f, -51, -10088},
        {-1.0f, 50, 10088},
    };
    for (const auto& c : cases) {
        StartEngine();
        m_pEngine->LineTo(GenParams(), 0.0f, c.y, 1);
        std::vector<SPacketView> steps = VectorsWithTime(Taken(), 25);
        ASSERT_EQ(200u, steps.size()) << c.y;
        EXPECT_EQ(c.first, steps.front().iY) << c.y;
        EXPECT_EQ(c.last, steps.back().iY) << c.y;
        for (const SPacketView& s : steps)
            EXPECT_EQ(0, s.iX);
    }
}

// Slow lines keep the lens's minimum step and stretch the tick; ticks
// beyond 12 bits go out divided by a time scale that is set back after the
// line. A velocity of 0, marked or jumped, saturates instead of dividing by
// zero.
TEST_F(CLineGenTest, TimeScaleTable)
{
    struct {
        int lens;  // 0: the default field
        int laserOn;
        int velocity;  // Velocity, or OffVectorVelocity of a jump
        int tick, scale, steps;
    } cases[] = {
        {0, 1, 20000, 25, 0, 200},    // step 0.005 inch: the lens minimum
        {0, 1, 10000, 50, 0, 200},    // half the minimum: double ticks
        {0, 1, 100, 2500, 1, 200},    // 5000 microseconds
        {0, 1, 50, 3333, 2, 200},     // 10000 microseconds
        {0, 1, 7, 4095, 15, 200},     // would need a divisor above 16
        {0, 1, 0, 4095, 15, 200},     // no velocity at all
        {0, 0, 0, 4095, 15, 200},
        {LENS_80MM, 1, 10000, 25, 0, 400},  // minimum 0.002: 0.0025-inch steps
    };
    for (const auto& c : cases) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        float x0 = 0.0f;
        if (c.lens) {
            SetConfigInt("TalLens", c.lens);
            tagFIELDPARAMS block = DefaultFieldParams();
            e.SetFieldParams(&block);
            x0 = -0.5f;
            e.LineTo(GenParams(), x0, 0.0f, 0);
        }
        Taken();
        tagSERVOPARAMS p = GenParams(c.velocity);
        if (!c.laserOn)
            p.wJumpVelocity = static_cast<uint16_t>(c.velocity);
        e.LineTo(p, x0 + 1.0f, 0.0f, c.laserOn);
        std::vector<SPacketView> sent = Taken();
        std::vector<int> scales;
        std::vector<SPacketView> steps;
        for (const SPacketView& s : sent) {
            if (s.iCommand == SERVO_CMD_TIMING)
                scales.push_back(s.iByte0);
            else if (s.iTime == c.tick && s.iPower == (c.laserOn ? 4095 : 0))
                steps.push_back(s);
        }
        const std::string what = std::to_string(c.velocity) + (c.laserOn ? " marked" : " jumped");
        EXPECT_EQ(static_cast<size_t>(c.steps), steps.size()) << what;
        EXPECT_EQ(CountX(x0 + 1.0f), steps.empty() ? 0 : steps.back().iX) << what;
        EXPECT_EQ(c.scale ? std::vector<int>({c.scale, 0}) : std::vector<int>(), scales) << what;
        EXPECT_EQ(0, e.m_iTimeScale);
    }
}

// The gap between the beam and a line's start is crossed first: marked
// when the segment before was marked, jumped otherwise; a start within the
// tolerance is taken as the current position.
TEST_F(CLineGenTest, GapBeforeAMarkedLine)
{
    struct {
        int previousMarked;
        float gap;
        int gapPower;  // -1: no gap packets
    } cases[] = {
        {1, 0.01f, 4095},
        {0, 0.01f, 0},
        {1, 0.00005f, -1},
    };
    for (const auto& c : cases) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        const tagSERVOPARAMS p = GenParams();
        e.LineTo(p, 0.5f, 0.0f, c.previousMarked);
        Taken();
        EXPECT_EQ(1, e.HostVector(p, 0.5f, c.gap, 1.0f, c.gap, 1));
        std::vector<SPacketView> sent = Taken();
        std::vector<SPacketView> across;
        for (const SPacketView& s : sent)
            if ((s.iCommand & 0xF8) == 0 && s.iTime == 25 && s.iX == CountX(0.5f) && s.iY < 0 && s.iY >= CountY(c.gap))
                across.push_back(s);
        if (c.gapPower < 0) {
            EXPECT_TRUE(across.empty());
            // The line starts at the beam and keeps its Y.
            std::vector<SPacketView> steps = VectorsWithTime(sent, 25);
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(0, steps.front().iY);
            continue;
        }
        ASSERT_EQ(2u, across.size()) << c.previousMarked;
        for (const SPacketView& s : across)
            EXPECT_EQ(c.gapPower, s.iPower) << c.previousMarked;
        EXPECT_EQ(CountX(1.0f), VectorsWithTime(sent, 25).back().iX);
    }
}

// A laser-off vector with its own start is one jump from the beam to its
// end point; the start is not visited.
TEST_F(CLineGenTest, JumpWithOtherStartGoesStraightToItsEnd)
{
    CMarkEngine& e = *m_pEngine;
    EXPECT_EQ(1, e.HostVector(GenParams(), 1.0f, 1.0f, 2.0f, 0.0f, 0));
    std::vector<SPacketView> sent = Taken();
    ASSERT_EQ(400u, sent.size());
    for (const SPacketView& s : sent) {
        EXPECT_EQ(0, s.iPower);
        EXPECT_EQ(0, s.iY);
    }
    EXPECT_EQ(CountX(2.0f), sent.back().iX);
    // A laser-off vector of no length is dropped.
    EXPECT_EQ(1, e.HostVector(GenParams(), 1.0f, 1.0f, 1.00005f, 1.0f, 0));
    EXPECT_TRUE(Taken().empty());
}

// A negative PlineStartDelay: no laser-on delay, a spot of its magnitude
// where a marked line begins after a jump, none inside a marked chain.
TEST_F(CLineGenTest, NegativeStartDelayMarksAStartSpot)
{
    CMarkEngine& e = *m_pEngine;
    tagSERVOPARAMS p = GenParams();
    p.wPlineStartDelay = static_cast<uint16_t>(-300);
    e.LineTo(p, 0.5f, 0.0f, 1);
    e.LineTo(p, 0.5f, 0.5f, 1);  // a corner of the same chain
    e.LineTo(p, 1.0f, 0.5f, 0);
    e.LineTo(p, 1.0f, 1.0f, 1);
    std::vector<SPacketView> spots = VectorsWithTime(Taken(), 300);
    ASSERT_EQ(2u, spots.size());
    EXPECT_EQ(0, spots[0].iX);
    EXPECT_EQ(0, spots[0].iY);
    EXPECT_EQ(CountX(1.0f), spots[1].iX);
    EXPECT_EQ(CountY(0.5f), spots[1].iY);
    EXPECT_EQ(0, e.m_iLaserOnDelay);
}

// A spot of 2500 microseconds: the jump there, the settle packet, two
// millisecond packets and the rest, each millisecond handed on at once.
TEST_F(CLineGenTest, MarkSpotSequence)
{
    CMarkEngine& e = *m_pEngine;
    tagSERVOPARAMS p = GenParams();
    p.wPower = 1000;
    EXPECT_EQ(1, e.MarkSpot(p, 0.5f, 0.5f, 2500));
    std::vector<SServoPacket> sent = AllTaken();
    ASSERT_GE(sent.size(), 4u);
    const int x = CountX(0.5f), y = CountY(0.5f);
    std::vector<Bytes> tail;
    for (size_t i = sent.size() - 4; i < sent.size(); ++i)
        tail.push_back(BytesOf(sent[i]));
    EXPECT_EQ((std::vector<Bytes>{VectorBytes(350, 0, x, y), VectorBytes(1000, 1000, x, y),
                                  VectorBytes(1000, 1000, x, y), VectorBytes(500, 1000, x, y)}),
              tail);
    for (size_t i = 0; i + 4 < sent.size(); ++i)
        EXPECT_EQ(0, ViewOf(sent[i]).iPower);  // the jump
    CServoSim::FlushLog();
    std::vector<std::string> hands = FilterLines(ReadServoLog(m_Root.Path(), true), "packets ");
    ASSERT_GE(hands.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"packets 1", "packets 1", "packets 1"}),
              std::vector<std::string>(hands.end() - 3, hands.end()));
    // The dwell leaves the beam where it is; a spot of no time is refused.
    EXPECT_FLOAT_EQ(0.5f, e.m_fCurX);
    EXPECT_EQ(0, e.MarkSpot(p, 1.0f, 1.0f, 0));
    EXPECT_TRUE(Taken().empty());
}

// An abort during a long dwell ends it instead of waiting out the time.
TEST_F(CLineGenTest, LongDwellStopsOnAbort)
{
    CMarkEngine& e = *m_pEngine;
    CServoSim::Instance().SetDrainRate(1000);  // the servo takes a packet a millisecond
    std::thread aborter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetAbortFlag(1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, e.MarkSpot(GenParams(), 0.0f, 0.0f, 60000000));  // one minute
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    aborter.join();
    EXPECT_LT(seconds, 10.0);
    EXPECT_LT(VectorsWithTime(Taken(), 1000).size(), 20000u);
}

// Dots one spacing apart: below 200 dpi they are generated three times as
// fine and every third is marked; a dotted line leaves its end undotted
// unless asked, a raster run dots both ends.
TEST_F(CLineGenTest, DottedCounts)
{
    enum { DOT_LINE, RASTER_DOTS };
    struct {
        int kind;
        int dpi;
        int spacings;  // line length in generation spacings
        int mode;
        size_t dots;
        int spacingCounts;  // X between marked dots
    } cases[] = {
        {DOT_LINE, 300, 10, 0, 10, 41},
        {DOT_LINE, 300, 10, SERVOMODE_DOT_END, 11, 41},
        {DOT_LINE, 100, 30, 0, 10, 124},
        {RASTER_DOTS, 300, 10, 0, 11, 41},
    };
    for (const auto& c : cases) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        tagSERVOPARAMS p = GenParams();
        p.wResolution = static_cast<uint16_t>(c.dpi);
        p.wMode = static_cast<uint16_t>(SERVOMODE_LASER_ON | SERVOMODE_DOTTED | c.mode);
        p.wSpotDuration = 5;  // 500 microseconds
        const int gen = c.dpi >= 200 ? c.dpi : c.dpi * (200 / c.dpi + 1);
        const float length = static_cast<float>(c.spacings) / static_cast<float>(gen);
        if (c.kind == DOT_LINE)
            EXPECT_EQ(1, e.LineTo(p, length, 0.0f, 1));
        else
            EXPECT_EQ(1, e.RasterRunDots(p, 0, 0, CountX(length), 0, 1));
        std::vector<SPacketView> dots = VectorsWithTime(Taken(), 500);
        ASSERT_EQ(c.dots, dots.size()) << c.kind << " " << c.dpi;
        EXPECT_EQ(0, dots.front().iX);
        for (size_t i = 1; i < dots.size(); ++i)
            EXPECT_NEAR(c.spacingCounts, dots[i].iX - dots[i - 1].iX, 1) << i;
    }
}

// A point that is no place on the field (a NaN) and a spot beyond the field:
// nothing is marked; the host is told through the error callback, or the
// mark is aborted in standalone mode.
TEST_F(CLineGenTest, OutsideTheFieldIsRefused)
{
    for (int standalone : {0, 1}) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        CMarkLogFile log(8, 8);
        g_pMarkLog = &log;
        ErrorCodes().clear();
        SetAbortFlag(0);
        e.m_pfnError = RecordError;
        e.m_bStandalone = standalone;
        EXPECT_EQ(0, e.LineTo(GenParams(), std::nanf(""), 0.0f, 1));
        EXPECT_EQ(0, e.MarkSpot(GenParams(), 0.0f, 3.5f, 2000));
        EXPECT_TRUE(MarkedVectors(Taken()).empty()) << standalone;
        EXPECT_FLOAT_EQ(0.0f, e.m_fCurX);
        EXPECT_EQ(standalone ? std::vector<int>() : std::vector<int>({28, 28}), ErrorCodes());
        EXPECT_EQ(standalone, GetAbortFlag());
        int size = 0;
        char* text = log.GetLogText(&size);
        EXPECT_NE(std::string::npos, std::string(text, static_cast<size_t>(size)).find("The Mark is outside the field boundary"));
        free(text);
        g_pMarkLog = nullptr;
        if (standalone) {
            std::vector<std::string> writes = FilterLines(ServoLog(), "write 8 0010");
            EXPECT_FALSE(writes.empty());  // the servo queue was cleared
        }
    }
}

// The field blocks the beyond-the-field cases run on.
enum { FIELD_IDENTITY, FIELD_ROTATED, FIELD_SCALED };

void SetField(CMarkEngine& e, int field)
{
    tagFIELDPARAMS block = FieldBlock(0x180);
    if (field == FIELD_ROTATED)
        block.wRotation = 9000;
    if (field == FIELD_SCALED)
        block.wScaleX = 20000;
    e.SetFieldParams(&block);
}

// A marked line whose end lies 1 inch beyond the field ends on the field's
// edge, on every field: the identity block too.
TEST_F(CLineGenTest, LineBeyondTheFieldEndsOnItsEdge)
{
    struct {
        int field;
        int edgeX, edgeY;  // counts of the last packet
    } cases[] = {
        {FIELD_IDENTITY, 32767, 0},
        {FIELD_ROTATED, 0, -32767},
        {FIELD_SCALED, 32767, 0},
    };
    for (const auto& c : cases) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        SetField(e, c.field);
        ErrorCodes().clear();
        e.m_pfnError = RecordError;
        const float beyond = e.m_fFieldWidth / 2 + 1.0f;
        EXPECT_EQ(1, e.LineTo(GenParams(), beyond, 0.0f, 1)) << c.field;
        std::vector<SPacketView> marked = MarkedVectors(Taken());
        ASSERT_GT(marked.size(), 100u) << c.field;
        EXPECT_NEAR(c.edgeX, marked.back().iX, 1) << c.field;
        EXPECT_NEAR(c.edgeY, marked.back().iY, 1) << c.field;
        EXPECT_TRUE(ErrorCodes().empty()) << c.field;
    }
}

// A dotted line far beyond the field: the dots on the field are marked, the
// first dot beyond it ends the line with one refusal (one error report, or
// one abort in standalone mode), and no dot is pulled onto the edge. Dots
// of no time and dots the stride skips end it too, marking nothing.
TEST_F(CLineGenTest, DottedLineBeyondTheFieldIsRefusedOnce)
{
    struct {
        int field;
        int standalone;
        float endX;
        uint16_t spot = 5;  // 500 microseconds
        uint16_t dpi = 0;   // 0: the default resolution
    } cases[] = {
        {FIELD_IDENTITY, 0, 20.0f}, {FIELD_IDENTITY, 1, 20.0f}, {FIELD_ROTATED, 0, 30.0f},
        {FIELD_ROTATED, 1, 30.0f},  {FIELD_SCALED, 0, 30.0f},   {FIELD_SCALED, 1, 1.0e5f},
        {FIELD_IDENTITY, 0, 1.0e7f, 0, 1000}, {FIELD_IDENTITY, 1, 1.0e7f, 0, 1000},
        {FIELD_IDENTITY, 0, 1.0e7f, 0, 50},
    };
    for (const auto& c : cases) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        SetField(e, c.field);
        ErrorCodes().clear();
        SetAbortFlag(0);
        e.m_pfnError = RecordError;
        e.m_bStandalone = c.standalone;
        tagSERVOPARAMS p = GenParams();
        p.wMode = SERVOMODE_LASER_ON | SERVOMODE_DOTTED;
        p.wSpotDuration = c.spot;
        if (c.dpi)
            p.wResolution = c.dpi;
        const size_t abortsBefore = FilterLines(FpgaLog(), "0xAF52 0").size();
        EXPECT_EQ(0, e.LineTo(p, c.endX, 0.0f, 1)) << c.field << " " << c.standalone;
        std::vector<SPacketView> dots = VectorsWithTime(Taken(), 500);
        EXPECT_EQ(c.standalone ? std::vector<int>() : std::vector<int>({28}), ErrorCodes()) << c.field;
        EXPECT_EQ(static_cast<size_t>(c.standalone), FilterLines(FpgaLog(), "0xAF52 0").size() - abortsBefore)
            << c.field << " " << c.standalone;
        if (c.spot == 0) {
            EXPECT_TRUE(MarkedVectors(Taken()).empty()) << c.endX;
        } else if (!c.standalone) {
            EXPECT_GT(dots.size(), 300u) << c.field;
        }
        for (size_t i = 1; i < dots.size(); ++i)
            ASSERT_FALSE(dots[i].iX == dots[i - 1].iX && dots[i].iY == dots[i - 1].iY)
                << c.field << ": dot " << i << " on the one before";
        SetAbortFlag(0);
    }
}

// Rungs across the line: stepSize apart, one rung when the step is longer
// than the line or not positive; style 1 alternates, style 2 zigzags
// without a jump.
TEST_F(CLineGenTest, WobbleRungs)
{
    struct {
        float stepSize;
        int style;
        size_t rungs;        // marked runs
        size_t downward;     // of them marked from +y to -y
    } cases[] = {
        {0.02f, 0, 5, 5},
        {0.02f, 1, 5, 3},
        {0.02f, 2, 1, 1},
        {0.02f, 7, 5, 5},
        {0.5f, 0, 1, 1},
        {0.0f, 0, 1, 1},
        {-1.0f, 0, 1, 1},
        // A step far below one count of the field is one count (of the
        // coarser axis): 0.1 inch x 10088 counts per inch.
        {1.0e-6f, 0, 1009, 1009},
    };
    for (const auto& c : cases) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        EXPECT_EQ(1, e.WobbleLine(GenParams(), 0.1f, 0.0f, c.stepSize, 0.02f, c.style));
        std::vector<SPacketView> sent = Taken();
        size_t runs = 0, downward = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i].iPower == 0 || (i > 0 && sent[i - 1].iPower != 0) || sent[i].iTime != 25)
                continue;
            ++runs;
            size_t j = i;
            while (j + 1 < sent.size() && sent[j + 1].iPower != 0 && sent[j + 1].iTime == 25)
                ++j;
            if (sent[j].iY > sent[i].iY)
                ++downward;  // counts Y grows as drawing y falls
        }
        EXPECT_EQ(c.rungs, runs) << c.stepSize << " " << c.style;
        EXPECT_EQ(c.downward, downward) << c.stepSize << " " << c.style;
        EXPECT_EQ(CountX(0.1f), CountX(e.m_fCurX));
    }
}

// Raster runs in counts: a run shorter than 0.001 inch is one 5-microsecond
// packet with the power; no run at all emits nothing; a run ends exactly on
// its end point.
TEST_F(CLineGenTest, RasterRuns)
{
    CMarkEngine& e = *m_pEngine;
    const tagSERVOPARAMS p = GenParams();
    EXPECT_EQ(1, e.RasterRunLine(p, 0, 0, 0, 0, 1));
    EXPECT_TRUE(Taken().empty());
    EXPECT_EQ(1, e.RasterRunLine(p, 0, 0, 1, 0, 1));
    std::vector<SPacketView> marked = MarkedVectors(Taken());
    ASSERT_EQ(1u, marked.size());
    EXPECT_EQ(5, marked[0].iTime);
    EXPECT_EQ(4095, marked[0].iPower);
    EXPECT_EQ(1, e.RasterRunLine(p, 1, 0, 6211, -777, 1));
    marked = VectorsWithTime(Taken(), 25);
    ASSERT_GE(marked.size(), 100u);
    EXPECT_LE(marked.size(), 102u);
    EXPECT_EQ(6211, marked.back().iX);
    EXPECT_EQ(-777, marked.back().iY);
    EXPECT_EQ(1, e.m_bNoCrossActive);
}

// A marked chain with gentle corners never passes the joint's flush: its
// micro-vectors alone outgrow the buffer, which is drained in between.
TEST_F(CLineGenTest, LongChainsNeverOverrunTheBuffer)
{
    CMarkEngine& e = *m_pEngine;
    const tagSERVOPARAMS p = GenParams();
    e.LineTo(p, 2.0f, 0.0f, 0);
    for (int i = 1; i <= 700; ++i) {
        double a = i * 2.0 * M_PI / 100.0;
        e.LineTo(p, static_cast<float>(2.0 * cos(a)), static_cast<float>(2.0 * sin(a)), 1);
    }
    std::vector<SPacketView> steps = VectorsWithTime(Taken(), 25);
    EXPECT_GT(steps.size(), static_cast<size_t>(CMarkEngine::PACKET_BUFFER));
    for (const SPacketView& s : steps) {
        double u = s.iX / (2.0 * 12422.3), v = s.iY / (2.0 * 10088.4);
        ASSERT_NEAR(1.0, std::sqrt(u * u + v * v), 0.01) << s.iX << " " << s.iY;
    }
    EXPECT_LE(e.m_iBufCount, static_cast<int>(CMarkEngine::PACKET_BUFFER));
}

}  // namespace
