// Arcs and ellipses as the servo stand-in receives them: direction, axis
// inversion, the exchange of axes, steps along the curve, dotted and
// wobbled arcs, and arcs that leave the field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "GeneratorTestTools.h"
#include "Log.h"

namespace {

tagARCPARAMS Ellipse(float radiusAA, float radiusBB, float startDeg, float endDeg, float phiDeg = 0.0f,
                     float cx = 0.0f, float cy = 0.0f)
{
    tagARCPARAMS arc = {};
    arc.ptCenter = {cx, cy};
    arc.fRadiusAA = radiusAA;
    arc.fRadiusBB = radiusBB;
    arc.fAngleStart = startDeg;
    arc.fAngleEnd = endDeg;
    arc.fPhi = phiDeg;
    // x = cx + R cos t cos phi - r sin t sin phi, y = cy - (R cos t sin phi + r sin t cos phi)
    const double t = (startDeg - phiDeg) * M_PI / 180.0, p = phiDeg * M_PI / 180.0;
    const double r = std::fabs(radiusAA);
    arc.ptStart = {static_cast<float>(cx + r * cos(t) * cos(p) - radiusBB * sin(t) * sin(p)),
                   static_cast<float>(cy - (r * cos(t) * sin(p) + radiusBB * sin(t) * cos(p)))};
    return arc;
}

// Twice the signed area the points sweep around (cx, cy) in counts.
double SweptArea(const std::vector<SPacketView>& points, int cx = 0, int cy = 0)
{
    double sum = 0;
    for (size_t i = 1; i < points.size(); ++i)
        sum += static_cast<double>(points[i - 1].iX - cx) * (points[i].iY - cy) -
               static_cast<double>(points[i].iX - cx) * (points[i - 1].iY - cy);
    return sum;
}

class CArcGenTest : public CGeneratorTest {
protected:
    // Jumps to the arc's start, marks it and answers the arc's step packets.
    std::vector<SPacketView> MarkArc(const tagARCPARAMS& arc, const tagSERVOPARAMS& p = GenParams())
    {
        m_pEngine->LineTo(p, arc.ptStart.fX, arc.ptStart.fY, 0);
        Taken();
        m_pEngine->Arc(p, arc, 1, 0);
        return VectorsWithTime(Taken(), 25);
    }
    // Scales 10000 in 1/100 percent: 100 %.
    void SetFlags(int flags)
    {
        tagFIELDPARAMS block = FieldBlock(flags | FIELDFLAG_FINE_SCALE);
        m_pEngine->SetFieldParams(&block);
    }
};

// A full circle walks one whole turn from the beam and lands on its start
// again; a negative radius walks it clockwise, and exactly one inverted
// axis mirrors it and turns the direction once more.
TEST_F(CArcGenTest, FullCircles)
{
    struct {
        float radiusAA;
        int flags;
        int startX;  // where the beam starts, in 0.5-inch units of X
        int ccw;     // counter-clockwise in counts
    } cases[] = {
        {0.5f, 0, 1, 1},
        {-0.5f, 0, 1, 0},
        {0.5f, FIELDFLAG_INVERT_X, -1, 0},
        {0.5f, FIELDFLAG_INVERT_Y, 1, 0},
        {-0.5f, FIELDFLAG_INVERT_Y, 1, 1},
        {0.5f, FIELDFLAG_INVERT_X | FIELDFLAG_INVERT_Y, -1, 1},
    };
    for (const auto& c : cases) {
        StartEngine();
        SetFlags(c.flags);
        std::vector<SPacketView> points = MarkArc(Ellipse(c.radiusAA, 0.5f, 0.0f, 0.0f));
        const std::string what = std::to_string(c.radiusAA) + " flags " + std::to_string(c.flags);
        // About one 0.005-inch step apart along a 3.14-inch circumference.
        ASSERT_GE(points.size(), 620u) << what;
        ASSERT_LE(points.size(), 650u) << what;
        const int x = c.startX * 6211;
        EXPECT_NEAR(x, points.front().iX, 1) << what;
        EXPECT_NEAR(0, points.front().iY, 1) << what;
        EXPECT_EQ(points.front().iX, points.back().iX) << what;
        EXPECT_EQ(points.front().iY, points.back().iY) << what;
        for (const SPacketView& p : points) {
            double u = p.iX / 6211.0, v = p.iY / 5044.0;
            ASSERT_NEAR(1.0, u * u + v * v, 0.002) << what;
        }
        EXPECT_EQ(c.ccw, SweptArea(points) > 0) << what;
    }
}

// An ellipse whose y radius is the longer one gives exactly the packets of
// the ellipse with the radii exchanged and the rotation 90 degrees further.
TEST_F(CArcGenTest, ExchangedRadiiGiveTheSamePackets)
{
    std::vector<SPacketView> tall = MarkArc(Ellipse(0.3f, 0.6f, 20.0f, 200.0f, 10.0f));
    StartEngine();
    std::vector<SPacketView> wide = MarkArc(Ellipse(0.6f, 0.3f, 20.0f, 200.0f, 100.0f));
    ASSERT_GT(tall.size(), 100u);
    ASSERT_EQ(tall.size(), wide.size());
    for (size_t i = 0; i < tall.size(); ++i) {
        ASSERT_EQ(tall[i].iX, wide[i].iX) << i;
        ASSERT_EQ(tall[i].iY, wide[i].iY) << i;
    }
}

// The angle step follows the local radius: on a circle and on a flat
// ellipse alike the points stay about one step length apart.
TEST_F(CArcGenTest, PointsStayAStepApartAlongTheCurve)
{
    for (float bb : {1.0f, 0.2f}) {
        StartEngine();
        std::vector<SPacketView> points = MarkArc(Ellipse(1.0f, bb, 0.0f, 0.0f));
        ASSERT_GT(points.size(), 100u);
        for (size_t i = 1; i + 1 < points.size(); ++i) {
            double dx = (points[i].iX - points[i - 1].iX) / 12422.0;
            double dy = (points[i].iY - points[i - 1].iY) / 10088.0;
            double step = std::sqrt(dx * dx + dy * dy);
            ASSERT_GT(step, 0.0035) << bb << " at " << i;
            ASSERT_LT(step, 0.0065) << bb << " at " << i;
        }
    }
}

// A dotted full circle dots its start once; a dotted half circle dots its
// start and ends on the last dot before its end angle: 95 dots a 1/300 inch
// apart on a half circle of 0.1 inch.
TEST_F(CArcGenTest, DottedArcs)
{
    struct {
        float endDeg;
        size_t dots;
    } cases[] = {{0.0f, 189}, {180.0f, 95}};
    for (const auto& c : cases) {
        StartEngine();
        tagSERVOPARAMS p = GenParams();
        p.wMode = SERVOMODE_LASER_ON | SERVOMODE_DOTTED;
        p.wSpotDuration = 5;  // 500 microseconds
        tagARCPARAMS arc = Ellipse(0.1f, 0.1f, 0.0f, c.endDeg);
        m_pEngine->LineTo(p, arc.ptStart.fX, arc.ptStart.fY, 0);
        Taken();
        m_pEngine->Arc(p, arc, 1, 0);
        std::vector<SPacketView> dots = VectorsWithTime(Taken(), 500);
        EXPECT_EQ(c.dots, dots.size()) << c.endDeg;
        ASSERT_GT(dots.size(), 2u);
        EXPECT_NEAR(1242, dots.front().iX, 1);
        for (size_t i = 1; i < dots.size(); ++i)
            EXPECT_FALSE(std::abs(dots[i].iX - dots.front().iX) <= 1 && std::abs(dots[i].iY - dots.front().iY) <= 1)
                << "dot " << i << " repeats the first";
        // The last dot is about one spacing (41 counts) short of the end angle.
        const double endX = 1242.0 * std::cos(c.endDeg * M_PI / 180.0);
        EXPECT_GT(std::hypot(dots.back().iX - endX, dots.back().iY), 20.0) << c.endDeg;
        EXPECT_EQ(1, m_pEngine->m_bNoCrossActive);
    }
}

// Rungs across a circle, stepSize apart along it; a full turn does not
// repeat its first rung, a step of 0 or less makes one rung, and an unknown
// style marks like style 0.
TEST_F(CArcGenTest, WobbledArcRungs)
{
    struct {
        float stepSize;
        int style;
        float endDeg;
        size_t rungsMin, rungsMax;
    } cases[] = {
        {0.1f, 0, 0.0f, 31, 32},   // 3.14 inches around
        {0.1f, 9, 0.0f, 31, 32},
        {0.1f, 0, 90.0f, 8, 9},    // a quarter turn, both ends
        {0.0f, 0, 0.0f, 1, 1},
        {-0.1f, 1, 0.0f, 1, 1},
    };
    for (const auto& c : cases) {
        StartEngine();
        tagARCPARAMS arc = Ellipse(0.5f, 0.5f, 0.0f, c.endDeg);
        m_pEngine->LineTo(GenParams(), arc.ptStart.fX, arc.ptStart.fY, 0);
        Taken();
        m_pEngine->WobbleArc(GenParams(), arc, c.stepSize, 0.04f, c.style);
        std::vector<SPacketView> sent = Taken();
        std::vector<SPacketView> starts;  // first step of every marked run
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].iPower != 0 && sent[i].iTime == 25 && (i == 0 || sent[i - 1].iPower == 0))
                starts.push_back(sent[i]);
        EXPECT_GE(starts.size(), c.rungsMin) << c.stepSize << " " << c.style << " " << c.endDeg;
        EXPECT_LE(starts.size(), c.rungsMax) << c.stepSize << " " << c.style << " " << c.endDeg;
        for (size_t i = 1; i < starts.size(); ++i)
            EXPECT_GT(std::abs(starts[i].iX - starts[0].iX) + std::abs(starts[i].iY - starts[0].iY), 200)
                << "rung " << i << " repeats the first";
    }
}

// An arc that runs out of the field is limited at the edge and stops there:
// every packet stays on the ellipse and inside the field, however large
// the products get (a 6-inch radius at 150 % with its centre far out on the
// axis left free, as the banner clipper leaves it).
TEST_F(CArcGenTest, ArcLeavingTheFieldStopsAtItsEdge)
{
    for (int standalone : {0, 1}) {
        StartEngine();
        CMarkEngine& e = *m_pEngine;
        tagFIELDPARAMS block = FieldBlock(FIELDFLAG_FINE_SCALE);
        block.wScaleX = block.wScaleY = 15000;
        e.SetFieldParams(&block);
        ErrorCodes().clear();
        SetAbortFlag(0);
        e.m_pfnError = RecordError;
        e.m_bStandalone = standalone;
        tagARCPARAMS arc = Ellipse(6.0f, 6.0f, 0.0f, 40.0f, 0.0f, -5.5f, 0.0f);
        float centre[2] = {arc.ptCenter.fX, arc.ptCenter.fY};
        e.TransformToField(centre, 0);
        const int cx = static_cast<int>(centre[0] * e.m_fCountsPerInchX);
        e.Arc(GenParams(), arc, 1, 1);
        // In standalone mode the abort drops what still waited in the buffer.
        std::vector<SPacketView> points = VectorsWithTime(Taken(), 25);
        if (!standalone) {
            ASSERT_GT(points.size(), 100u);
        }
        const double rx = 9.0 * 12422, ry = 9.0 * 12422 * 5.27559 / 6.49606;
        for (const SPacketView& p : points) {
            ASSERT_LE(std::abs(p.iX), 32767);
            ASSERT_LE(std::abs(p.iY), 32767);
            double u = (p.iX - cx) / rx, v = p.iY / ry;
            ASSERT_NEAR(1.0, u * u + v * v, 0.01) << p.iX << " " << p.iY;
        }
        // It stopped where Y reached the edge, about 21 degrees on.
        if (!standalone) {
            EXPECT_GT(points.back().iY, 31000);
        }
        EXPECT_EQ(standalone ? std::vector<int>() : std::vector<int>({28}), ErrorCodes()) << standalone;
        EXPECT_EQ(standalone, GetAbortFlag());
    }
}

// A centre, radius or angle that is not a number is no place on the field:
// the arc is refused as a line to such a point is (nothing marked, one error
// report, or one abort in standalone mode), whether marked or dotted.
TEST_F(CArcGenTest, ArcThatIsNotANumberIsRefused)
{
    const float nan = std::nanf("");
    enum { CENTRE_X, CENTRE_Y, RADIUS_A, RADIUS_B, START, END, PHI };
    for (int field = CENTRE_X; field <= PHI; ++field) {
        for (int dotted : {0, 1}) {
            for (int standalone : {0, 1}) {
                StartEngine();
                CMarkEngine& e = *m_pEngine;
                CMarkLogFile log(8, 8);
                g_pMarkLog = &log;
                ErrorCodes().clear();
                SetAbortFlag(0);
                e.m_pfnError = RecordError;
                e.m_bStandalone = standalone;
                tagARCPARAMS arc = Ellipse(0.5f, 0.5f, 0.0f, 90.0f);
                float* values[] = {&arc.ptCenter.fX, &arc.ptCenter.fY, &arc.fRadiusAA, &arc.fRadiusBB,
                                   &arc.fAngleStart, &arc.fAngleEnd, &arc.fPhi};
                *values[field] = nan;
                tagSERVOPARAMS p = GenParams();
                if (dotted) {
                    p.wMode = SERVOMODE_LASER_ON | SERVOMODE_DOTTED;
                    p.wSpotDuration = 5;
                }
                const size_t abortsBefore = FilterLines(FpgaLog(), "0xAF52 0").size();
                e.Arc(p, arc, 1, 0);
                EXPECT_TRUE(MarkedVectors(Taken()).empty()) << field << " " << dotted << " " << standalone;
                EXPECT_EQ(standalone ? std::vector<int>() : std::vector<int>({28}), ErrorCodes()) << field;
                EXPECT_EQ(static_cast<size_t>(standalone), FilterLines(FpgaLog(), "0xAF52 0").size() - abortsBefore)
                    << field;
                int size = 0;
                char* text = log.GetLogText(&size);
                EXPECT_NE(std::string::npos,
                          std::string(text, static_cast<size_t>(size)).find("The Mark is outside the field boundary"))
                    << field;
                free(text);
                g_pMarkLog = nullptr;
            }
        }
    }
}

// A zero radius or a field without size emits nothing.
TEST_F(CArcGenTest, NothingWithoutRadiusOrField)
{
    CMarkEngine& e = *m_pEngine;
    EXPECT_TRUE(MarkArc(Ellipse(0.0f, 0.5f, 0.0f, 90.0f)).empty());
    EXPECT_TRUE(MarkArc(Ellipse(0.5f, 0.0f, 0.0f, 90.0f)).empty());
    CLogCapture capture;
    e.m_fFieldWidth = 0.0f;
    e.Arc(GenParams(), Ellipse(0.5f, 0.5f, 0.0f, 90.0f), 1, 0);
    EXPECT_TRUE(MarkedVectors(Taken()).empty());
    EXPECT_TRUE(capture.Contains("Lens width or height is set to zero!", LOGTO_SYSLOG));
    EXPECT_TRUE(capture.Contains("Lens width or height is set to zero!", LOGTO_STDERR));
}

}  // namespace
