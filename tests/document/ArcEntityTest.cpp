#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "EllipseEntity.h"
#include "GraphicTestTools.h"

namespace {

const double kPi = 3.14159265358979323846;

class ArcEntityTest : public CGraphicEntityTest {
protected:
    // A version-2 circle of radius r at (cx, cy) with its pairs.
    Bytes Circle(float cx, float cy, float r, Pairs pairs)
    {
        pairs.insert(pairs.begin(), {{"MarkObject", "1"}, {"Power", "50"}, {"ArcRadius", std::to_string(r)}});
        return ArcRecord(2, {{cx - r, cy - r}, {cx, cy}, {cx + r, cy + r}}, pairs);
    }
    // The angle of a point about the centre as the arc counts it (y grows downwards).
    static double AngleOf(SPointF p, SPointF c)
    {
        double a = std::atan2(-(p.fY - c.fY), p.fX - c.fX) * 180.0 / kPi;
        return a < 0 ? a + 360.0 : a;
    }
};

TEST_F(ArcEntityTest, VersionTwoRecordIsACircleOfItsRadius)
{
    SLoadResult r = Load({ArcRecord(2, {{0, 0}, {1, 1}, {2, 2}}, {{"ArcRadius", "1"}, {"ArcMinorRadius", "0.3"}})});
    ASSERT_EQ(1, r.iResult);
    CEllipseEntity* arc = Entity<CEllipseEntity>(r);
    ASSERT_NE(nullptr, arc);
    EXPECT_POINT_NEAR(1.0f, 1.0f, arc->m_ptCenter, 1e-6);
    EXPECT_POINT_NEAR(2.0f, 1.0f, arc->m_ptAxis, 1e-6);
    EXPECT_POINT_NEAR(1.0f, 2.0f, arc->m_ptAxis2, 1e-6);
    EXPECT_EQ(0, arc->m_iRotation);
    EXPECT_EQ("1.000000", std::string(arc->GetProperty("ArcMinorRadius").m_pData));
    EXPECT_EQ("1.000000", std::string(arc->GetProperty("ArcRadius").m_pData));
}

TEST_F(ArcEntityTest, PropertyTexts)
{
    struct {
        int version;
        Pairs pairs;
        const char* name;
        const char* text;
    } cases[] = {
        {1, {{"ArcStart", "30"}, {"ArcEnd", "90"}}, "ArcStart", "270.000000"},
        {1, {{"ArcStart", "30"}, {"ArcEnd", "90"}}, "ArcEnd", "330.000000"},
        {2, {{"ArcStart", "12.345"}}, "ArcStart", "12.350000"},
        {2, {{"ArcRadius", "0"}}, "ArcRadius", "0.001000"},
        {3, {{"ArcMinorRadius", "0"}}, "ArcMinorRadius", "0.001000"},
        {3, {{"ArcClockwise", "5"}}, "ArcClockwise", "1"},
        {3, {{"ArcFilled", "0"}}, "ArcFilled", "0"},
    };
    for (const auto& c : cases) {
        Bytes rec = c.version == 3 ? ArcRecordV3({2, 1}, {1, 1}, {1, 2}, c.pairs)
                                   : ArcRecord(c.version, {{0, 0}, {1, 1}, {2, 2}}, c.pairs);
        SLoadResult r = Load({rec});
        ASSERT_EQ(1, r.iResult) << c.name;
        EXPECT_EQ(c.text, std::string(Entity<CEllipseEntity>(r)->GetProperty(c.name).m_pData)) << c.name;
    }
}

TEST_F(ArcEntityTest, UnsupportedNameIsReportedWithTheEllipseWord)
{
    SLoadResult r = Load({Circle(0, 0, 0.5f, {})});
    CEllipseEntity* arc = Entity<CEllipseEntity>(r);
    EXPECT_FALSE(arc->SetProperty("Tag2", "x"));
    EXPECT_FALSE(arc->SetProperty("PlineClosed", "1"));
    EXPECT_TRUE(m_Log.StoredLines().empty() || m_Log.StoredLines()[0].empty());
    EXPECT_FALSE(arc->SetProperty("NoSuchThing", "1"));
    EXPECT_TRUE(Stored("Ellipse Entity - Property NoSuchThing is not supported by this version of firmware"));
}

TEST_F(ArcEntityTest, CircleMarkedWithinItsRadius)
{
    SLoadResult r = Load({Circle(0.2f, -0.1f, 0.5f, {})});
    std::vector<SStroke> strokes = Mark(r);
    ASSERT_EQ(1u, strokes.size());
    EXPECT_GT(strokes[0].pts.size(), 600u);
    // Distances in counts to the circle as the field maps it (X and Y have
    // their own scales, so in counts it is an ellipse): searched about the
    // point's own angle finely enough that the search adds no error.
    const double kx = m_pEngine->m_fCountsPerInchX, ky = m_pEngine->m_fCountsPerInchY;
    double worst = 0;
    for (const SPointF& p : strokes[0].pts) {
        const double px = (p.fX - 0.2) * kx, py = (p.fY + 0.1) * ky;
        const double t0 = std::atan2(py / ky, px / kx);
        double best = 1e9;
        for (int i = -3000; i <= 3000; ++i) {
            const double t = t0 + i * 1e-4;
            best = std::min(best, std::hypot(px - 0.5 * kx * std::cos(t), py - 0.5 * ky * std::sin(t)));
        }
        worst = std::max(worst, best);
    }
    EXPECT_LE(worst, 2.5);
}

// A version-3 record turns the ellipse by its axis point: 30 degrees here,
// radii 0.6 and 0.3. Every marked point lies on that ellipse (and not on its
// mirror image), and the walk goes all the way round.
TEST_F(ArcEntityTest, RotatedVersionThreeEllipseIsMarkedOnItsAxes)
{
    const double turn = 30.0 * kPi / 180.0, a = 0.6, b = 0.3;
    const SRecordPoint centre = {0.1f, 0.2f};
    const SRecordPoint axis = {static_cast<float>(0.1 + a * std::cos(turn)), static_cast<float>(0.2 + a * std::sin(turn))};
    const SRecordPoint axis2 = {static_cast<float>(0.1 - b * std::sin(turn)), static_cast<float>(0.2 + b * std::cos(turn))};
    SLoadResult r = Load({ArcRecordV3(axis, centre, axis2,
                                      {{"MarkObject", "1"}, {"Power", "50"}, {"ArcRadius", "0.6"},
                                       {"ArcMinorRadius", "0.3"}})});
    ASSERT_EQ(1, r.iResult);
    EXPECT_EQ(3000, Entity<CEllipseEntity>(r)->m_iRotation);
    std::vector<SStroke> strokes = Mark(r);
    ASSERT_EQ(1u, strokes.size());
    ASSERT_GT(strokes[0].pts.size(), 100u);
    double swept = 0, last = 0;
    // 2.5 counts of the smaller scale, on the minor radius.
    const double tol = 2.5 / (b * std::min(m_pEngine->m_fCountsPerInchX, m_pEngine->m_fCountsPerInchY));
    for (size_t i = 1; i < strokes[0].pts.size(); ++i) {
        const SPointF& p = strokes[0].pts[i];
        const double dx = p.fX - centre.fX, dy = p.fY - centre.fY;
        const double u = (dx * std::cos(turn) + dy * std::sin(turn)) / a;
        const double v = (-dx * std::sin(turn) + dy * std::cos(turn)) / b;
        EXPECT_NEAR(1.0, std::hypot(u, v), tol) << i;
        const double angle = std::atan2(v, u);
        if (i > 1)
            swept += std::remainder(angle - last, 2 * kPi);
        last = angle;
    }
    EXPECT_NEAR(2 * kPi, std::fabs(swept), 0.05);
}

TEST_F(ArcEntityTest, ArcStartIsDrawnInWholeDegrees)
{
    SLoadResult r = Load({Circle(0, 0, 1.0f, {{"ArcStart", "12.345"}, {"ArcEnd", "90"}})});
    std::vector<SStroke> strokes = Mark(r);
    ASSERT_EQ(1u, strokes.size());
    // The beam jumps to the start point of 12.35 degrees; the arc itself
    // walks from 12.
    EXPECT_NEAR(12.35, AngleOf(strokes[0].First(), {0, 0}), 0.01);
    EXPECT_NEAR(12.0, AngleOf(strokes[0].pts[1], {0, 0}), 0.05);
    EXPECT_NEAR(90.0, AngleOf(strokes[0].Last(), {0, 0}), 0.1);
}

// Angles beyond one turn of 0 but at most a turn apart mark the arc of the
// same angles near 0, in either direction (the end points, the sweep, a
// whole turn for equal angles); an angle that is not finite is refused and
// the one before kept.
TEST_F(ArcEntityTest, AnglesBeyondOneTurnMarkTheirPlaceOnTheCircle)
{
    const struct {
        const char *start, *end, *nearStart, *nearEnd;
    } cases[] = {
        {"1000", "1090", "280", "370"},
        {"-1000.5", "-900", "-280.5", "-180"},
        {"3600", "3690", "0", "90"},
        {"1e6", "1e6", "280", "280"},
    };
    for (const auto& c : cases) {
        for (const char* clockwise : {"0", "1"}) {
            SCOPED_TRACE(std::string(c.start) + " to " + c.end + ", clockwise " + clockwise);
            SLoadResult far =
                Load({Circle(0, 0, 0.5f, {{"ArcStart", c.start}, {"ArcEnd", c.end}, {"ArcClockwise", clockwise}})});
            const std::vector<SStroke> farStrokes = Mark(far);
            SLoadResult near = Load(
                {Circle(0, 0, 0.5f, {{"ArcStart", c.nearStart}, {"ArcEnd", c.nearEnd}, {"ArcClockwise", clockwise}})});
            const std::vector<SStroke> nearStrokes = Mark(near);
            ASSERT_EQ(1u, farStrokes.size());
            ASSERT_EQ(1u, nearStrokes.size());
            ASSERT_EQ(nearStrokes[0].pts.size(), farStrokes[0].pts.size());
            for (size_t i = 1; i < nearStrokes[0].pts.size(); ++i)
                EXPECT_POINT_NEAR(nearStrokes[0].pts[i].fX, nearStrokes[0].pts[i].fY, farStrokes[0].pts[i], 1e-6);
        }
    }
    SLoadResult r = Load({Circle(0, 0, 0.5f, {{"ArcStart", "30"}})});
    CEllipseEntity* arc = Entity<CEllipseEntity>(r);
    for (const char* text : {"inf", "-1e39", "nan"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(arc->SetProperty("ArcStart", text));
        EXPECT_EQ("30.000000", std::string(arc->GetProperty("ArcStart").m_pData));
        EXPECT_TRUE(Stored(std::string("ArcStart: \"") + text + "\" is not a number, value kept"));
    }
}

// A record whose centre is not a number or whose radius is infinite loads
// (its box is empty: nothing of it is converted to whole numbers) and is
// refused when it is marked, as a line to such a point is.
TEST_F(ArcEntityTest, AnArcThatIsNotAllNumbersLoadsAndIsRefusedWhenMarked)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        Bytes record;
    } cases[] = {
        {"centre not a number", Circle(std::nanf(""), 0.1f, 0.5f, {})},
        {"infinite radius", Circle(0, 0, inf, {})},
        {"filled, centre not a number", Circle(0.1f, std::nanf(""), 0.5f, {{"ArcFilled", "1"}, {"Resolution", "100"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SLoadResult r = Load({c.record});
        ASSERT_EQ(1, r.iResult);
        ASSERT_NE(nullptr, Entity<CEllipseEntity>(r));
        EXPECT_TRUE(Mark(r).empty());
    }
}

TEST_F(ArcEntityTest, ClockwiseArcWalksTheOtherWay)
{
    // Counter-clockwise from 0 to 90 stays in the first quadrant; clockwise
    // (a negative radius to the engine) takes the other three.
    for (int clockwise = 0; clockwise < 2; ++clockwise) {
        SLoadResult r = Load({Circle(0, 0, 1.0f, {{"ArcStart", "0"}, {"ArcEnd", "90"},
                                                  {"ArcClockwise", std::to_string(clockwise)}})});
        std::vector<SStroke> strokes = Mark(r);
        ASSERT_EQ(1u, strokes.size());
        const SStroke& s = strokes[0];
        double mid = AngleOf(s.pts[s.pts.size() / 2], {0, 0});
        if (clockwise)
            EXPECT_TRUE(mid > 95 && mid < 355) << mid;
        else
            EXPECT_TRUE(mid > 5 && mid < 85) << mid;
    }
}

TEST_F(ArcEntityTest, FilledArcIgnoresWobbleAndAlternatesScanLines)
{
    for (int vertical = 0; vertical < 2; ++vertical) {
        SLoadResult r = Load({Circle(0, 0, 0.5f, {{"ArcFilled", "1"}, {"WobbleOn", "1"}, {"Resolution", "20"},
                                                  {"RasterScanDir", std::to_string(vertical)}})});
        std::vector<SStroke> strokes = Mark(r);
        // 2 r x 20 lines per inch.
        ASSERT_EQ(20u, strokes.size()) << vertical;
        for (size_t i = 0; i < strokes.size(); ++i) {
            SPointF a = strokes[i].First(), b = strokes[i].Last();
            float along = vertical ? b.fY - a.fY : b.fX - a.fX;
            float across = vertical ? b.fX - a.fX : b.fY - a.fY;
            float at = vertical ? a.fX : a.fY;
            EXPECT_NEAR(-0.5 + 0.025 + 0.05 * static_cast<double>(i), at, 2 / Counts(1)) << i;
            EXPECT_NEAR(0, across, 2 / Counts(1)) << i;
            // The chord of the circle at that line, one way then the other.
            double v = -0.5 + 0.025 + 0.05 * static_cast<double>(i);
            double chord = 2 * std::sqrt(0.25 - v * v);
            EXPECT_NEAR(chord, std::fabs(along), 3 / Counts(1)) << i;
            EXPECT_EQ(i % 2 == 0, along > 0) << i;
        }
    }
}

TEST_F(ArcEntityTest, ResolutionWithoutSpacingLeavesNoFill)
{
    for (const char* res : {"0", "-1"}) {
        SLoadResult r = Load({Circle(0, 0, 0.5f, {{"ArcFilled", "1"}, {"Resolution", res}})});
        ASSERT_EQ(1, r.iResult);
        int result = -1;
        EXPECT_TRUE(Mark(r, &result).empty()) << res;
        EXPECT_EQ(0, result);
        EXPECT_TRUE(m_Log.SentTexts().empty());
    }
}

}  // namespace

namespace {

// A wobbled outline weaves across the circle: every point within half the
// thickness of it, and the weave reaching out to both sides.
TEST_F(ArcEntityTest, WobbledOutlineWeavesAcrossTheCircle)
{
    SLoadResult r = Load({Circle(0, 0, 0.5f, {{"WobbleOn", "1"}, {"WobbleThickness", "0.05"},
                                              {"WobbleStepSize", "0.01"}})});
    std::vector<SStroke> strokes = Mark(r);
    ASSERT_FALSE(strokes.empty());
    const float tol = 2.5f / Counts(1);
    float lo = 9, hi = 0;
    size_t n = 0;
    for (const SStroke& s : strokes)
        for (const SPointF& p : s.pts) {
            float d = std::hypot(p.fX, p.fY);
            lo = std::min(lo, d);
            hi = std::max(hi, d);
            ++n;
        }
    EXPECT_GT(n, 300u) << "one step of 0.01 inch per point round the circle at least";
    EXPECT_GE(lo, 0.475f - tol);
    EXPECT_LE(hi, 0.525f + tol);
    EXPECT_LT(lo, 0.49f);
    EXPECT_GT(hi, 0.51f);
}

}  // namespace
