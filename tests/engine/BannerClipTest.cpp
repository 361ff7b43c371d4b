// Banner-window clipping on small windows: the band tests, the edge
// intersections, what lines and arcs mark in each direction, the window's
// translation, and the narrowing of raster lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BannerTestTools.h"

namespace {

const float kNaN = std::nanf("");

// A point whose motion coordinate is m and cross coordinate c.
SPointF Along(int direction, float m, float c = 0.25f)
{
    return (direction & 1) ? SPointF{c, m} : SPointF{m, c};
}

TEST(CBannerGeometry, BandTestsInEveryDirection)
{
    struct {
        float m0, m1;
        int point, segment;  // ClassifyPoint of m0, ClassifySegment
    } cases[] = {
        {0.5f, 0.7f, BAND_OUTSIDE, BAND_OUTSIDE},   // both below
        {2.5f, 2.7f, BAND_OUTSIDE, BAND_OUTSIDE},   // both above
        {0.5f, 2.5f, BAND_OUTSIDE, BAND_CROSSES},   // one below, one above
        {1.0f, 2.0f, BAND_INSIDE, BAND_INSIDE},     // on the bounds
        {1.5f, 2.5f, BAND_INSIDE, BAND_CROSSES},
        {kNaN, 1.5f, BAND_CROSSES, BAND_CROSSES},   // unordered
    };
    for (int dir = 0; dir < 4; ++dir) {
        CTrackingWindow w = BannerWindow(dir, 1.0f, 1.0f, 3.0f);
        EXPECT_EQ(1.0f, w.LowerBound()) << dir;
        EXPECT_EQ(2.0f, w.UpperBound()) << dir;
        for (const auto& c : cases) {
            SPointF p0 = Along(dir, c.m0);
            SPointF p1 = Along(dir, c.m1);
            EXPECT_EQ(c.point, w.ClassifyPoint(p0.fX, p0.fY)) << dir << " " << c.m0;
            EXPECT_EQ(c.segment, w.ClassifySegment(p0.fX, p0.fY, p1.fX, p1.fY)) << dir << " " << c.m0 << " " << c.m1;
        }
        // The cross coordinate does not matter.
        SPointF far = Along(dir, 1.5f, 100.0f);
        EXPECT_EQ(BAND_INSIDE, w.ClassifyPoint(far.fX, far.fY));
    }
}

TEST(CBannerGeometry, SegmentAgainstAnEdge)
{
    CTrackingWindow w = BannerWindow(0, 1.0f, 1.0f, 1.0f);  // x 1..2, y -1..1
    struct {
        float x0, y0, x1, y1;
        float qx0, qy0, qx1, qy1;
        int result;
        float ix, iy;
    } cases[] = {
        {0, 0, 3, 0, 2, 1, 2, -1, EDGE_CROSSED, 2, 0},
        {0, 0, 3, 0.6f, 2, 1, 2, -1, EDGE_CROSSED, 2, 0.4f},
        {0, 3, 3, 3, 2, 1, 2, -1, EDGE_MISSED, 0, 0},      // beyond the edge's end
        {0, 0, 3, 0, 0, -1, 3, -1, EDGE_PARALLEL, 0, 0},
        {0, 0, 3, 0, 0, 0, 3, 0, EDGE_COLLINEAR, 0, 0},
        {1.2f, 0, 1.8f, 0.5f, 2, 1, 2, -1, BAND_INSIDE, 0, 0},
        {3, 0, 4, 0, 2, 1, 2, -1, BAND_OUTSIDE, 0, 0},
    };
    for (const auto& c : cases) {
        float out[2] = {-9, -9};
        int r = CMarkEngine::ClipLineToWindow(&w, out, c.x0, c.y0, c.x1, c.y1, c.qx0, c.qy0, c.qx1, c.qy1);
        EXPECT_EQ(c.result, r) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
        if (r == EDGE_CROSSED) {
            EXPECT_FLOAT_EQ(c.ix, out[0]);
            EXPECT_NEAR(c.iy, out[1], 1e-6);
        }
    }
}

// A unit circle centred on the band's middle meets the edge x = 2 at
// 60 and 300 degrees; the root further along the edge comes first.
TEST(CBannerGeometry, EllipseAgainstAnEdge)
{
    CTrackingWindow w = BannerWindow(0, 1.0f, 1.0f, 3.0f);
    tagARCPARAMS arc = {{0, 0}, {1.5f, 0.0f}, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    float p1[2], p2[2], a1 = 0, a2 = 0;
    // Edge 1 runs from corner 2 (y = 3) down to y = -3.
    ASSERT_EQ(ELLIPSE_CROSSED, CMarkEngine::ArcWindowIntersections(&w, p1, p2, &a1, &a2, arc, 2, 3, 2, -3));
    EXPECT_NEAR(2.0, p1[0], 1e-6);
    EXPECT_NEAR(-0.8660254, p1[1], 1e-6);
    EXPECT_NEAR(60.0, a1, 1e-4);
    EXPECT_NEAR(0.8660254, p2[1], 1e-6);
    EXPECT_NEAR(300.0, a2, 1e-4);
    // Rotated by 90 degrees and squeezed, the same edge: angles follow the block.
    tagARCPARAMS turned = {{0, 0}, {1.5f, 0.0f}, 0.5f, 1.0f, 0.0f, 0.0f, 90.0f};
    ASSERT_EQ(ELLIPSE_CROSSED, CMarkEngine::ArcWindowIntersections(&w, p1, p2, &a1, &a2, turned, 2, 3, 2, -3));
    for (float angle : {a1, a2}) {
        SPointF on = ArcPointAt(turned, angle);
        EXPECT_NEAR(2.0, on.fX, 1e-5) << angle;
    }
    tagARCPARAMS touching = {{0, 0}, {1.5f, 0.0f}, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(ELLIPSE_TANGENT, CMarkEngine::ArcWindowIntersections(&w, p1, p2, &a1, &a2, touching, 2, 3, 2, -3));
    EXPECT_FLOAT_EQ(2.0f, p1[0]);
    EXPECT_FLOAT_EQ(0.0f, p1[1]);
    tagARCPARAMS small = {{0, 0}, {1.5f, 0.0f}, 0.4f, 0.4f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(ELLIPSE_MISSED, CMarkEngine::ArcWindowIntersections(&w, p1, p2, &a1, &a2, small, 2, 3, 2, -3));
    // An edge of no length meets nothing.
    EXPECT_EQ(ELLIPSE_MISSED, CMarkEngine::ArcWindowIntersections(&w, p1, p2, &a1, &a2, arc, 2, 0, 2, 0));
}

// The marked part of each line in the band [1, 2]: from where to where along
// the motion axis, for directions 0 and 1 (edge 1 the upper bound) and for
// 2 and 3 (edge 1 the lower bound).
TEST_F(CBannerEngineTest, LinesInEveryDirection)
{
    struct {
        float m0, m1;
        float from01, to01, from23, to23;  // NaN: nothing marked
    } cases[] = {
        {1.2f, 1.8f, 1.2f, 1.8f, 1.2f, 1.8f},  // inside: whole, as drawn
        {1.8f, 1.2f, 1.8f, 1.2f, 1.8f, 1.2f},
        {0.2f, 0.8f, kNaN, kNaN, kNaN, kNaN},  // one side
        {2.2f, 2.8f, kNaN, kNaN, kNaN, kNaN},
        {0.5f, 2.5f, 2.0f, 1.0f, 1.0f, 2.0f},  // both edges: edge 1 to edge 2
        {2.5f, 0.5f, 2.0f, 1.0f, 1.0f, 2.0f},
        {1.5f, 2.5f, 2.0f, 1.5f, 1.5f, 2.0f},  // the upper edge only
        {2.5f, 1.5f, 2.0f, 1.5f, 1.5f, 2.0f},
        {1.5f, 0.5f, 1.5f, 1.0f, 1.0f, 1.5f},  // the lower edge only
        {0.5f, 1.5f, 1.5f, 1.0f, 1.0f, 1.5f},
    };
    for (int dir = 0; dir < 4; ++dir) {
        CTrackingWindow w = BannerWindow(dir, 1.0f, 1.0f, 3.0f);
        for (const auto& c : cases) {
            Rest();
            SPointF p0 = Along(dir, c.m0);
            SPointF p1 = Along(dir, c.m1);
            SPointF ll = LowerLeft(w), ur = UpperRight(w);
            m_pEngine->LineToInWindow(BannerParams(), &w, p0.fX, p0.fY, p1.fX, p1.fY, ll.fX, ll.fY, ur.fX, ur.fY, 1,
                                      1);
            std::vector<SMarkedSegment> marked = Marked();
            float from = dir < 2 ? c.from01 : c.from23;
            float to = dir < 2 ? c.to01 : c.to23;
            std::string what = "dir " + std::to_string(dir) + " " + std::to_string(c.m0) + ".." +
                               std::to_string(c.m1);
            if (std::isnan(from)) {
                EXPECT_TRUE(marked.empty()) << what;
                continue;
            }
            ASSERT_FALSE(marked.empty()) << what;
            SPointF a = Along(dir, from), b = Along(dir, to);
            EXPECT_NEAR(CountX(a.fX), marked.front().iX0, 1.0) << what;
            EXPECT_NEAR(CountY(a.fY), marked.front().iY0, 1.0) << what;
            EXPECT_NEAR(CountX(b.fX), marked.back().iX1, 1.0) << what;
            EXPECT_NEAR(CountY(b.fY), marked.back().iY1, 1.0) << what;
            // One stroke: every piece starts where the one before ended.
            for (size_t i = 1; i < marked.size(); ++i)
                ASSERT_TRUE(marked[i].iX0 == marked[i - 1].iX1 && marked[i].iY0 == marked[i - 1].iY1) << what;
        }
    }
}

// The lines of a polyline that stay in the band join without a jump: the
// start of the next one is where the beam already is.
TEST_F(CBannerEngineTest, PolylineInTheBandStaysOneChain)
{
    CTrackingWindow w = BannerWindow(0, 1.0f, 1.0f, 3.0f);
    SPointF ll = LowerLeft(w), ur = UpperRight(w);
    const SPointF pts[] = {{1.1f, 0.0f}, {1.9f, 0.0f}, {1.9f, 0.5f}, {1.1f, 0.5f}};
    Rest();
    for (int i = 0; i < 3; ++i)
        m_pEngine->LineToInWindow(BannerParams(), &w, pts[i].fX, pts[i].fY, pts[i + 1].fX, pts[i + 1].fY, ll.fX, ll.fY,
                                  ur.fX, ur.fY, i == 0, 1);
    m_pEngine->FlushPackets();
    const std::vector<tagSERVOPACKET>& sent = CPacketTap::Packets();
    // After the first marked packet nothing goes dark until the end.
    size_t i = m_uFirst;
    while (i < sent.size() && !(IsVectorPacket(sent[i]) && PacketPower(sent[i]) != 0))
        ++i;
    ASSERT_LT(i, sent.size());
    for (; i < sent.size(); ++i) {
        if (IsVectorPacket(sent[i])) {
            ASSERT_NE(0, PacketPower(sent[i])) << i;
        }
    }
}

// Successive banner steps mark their part of the drawing at the same place
// in the field: the band of the first step.
TEST_F(CBannerEngineTest, StepsLandInTheSamePlace)
{
    const float interval = 0.5f;
    for (int dir = 0; dir < 4; ++dir) {
        CTrackingWindow w = BannerWindow(dir, 1.0f, interval, 3.0f);
        const float sign = dir < 2 ? -1.0f : 1.0f;  // the window moves against the motion
        SPointF p0 = Along(dir, 1.2f), p1 = Along(dir, dir < 2 ? -0.2f : 2.6f);
        float marked = 0;
        for (int step = 0; step < 4; ++step) {
            Rest();
            SPointF ll = LowerLeft(w), ur = UpperRight(w);
            m_pEngine->LineToInWindow(BannerParams(), &w, p0.fX, p0.fY, p1.fX, p1.fY, ll.fX, ll.fY, ur.fX, ur.fY, 1, 1);
            for (const SMarkedSegment& s : Marked()) {
                float a = (dir & 1) ? -s.iY0 / m_pEngine->m_fCountsPerInchY : s.iX0 / m_pEngine->m_fCountsPerInchX;
                float b = (dir & 1) ? -s.iY1 / m_pEngine->m_fCountsPerInchY : s.iX1 / m_pEngine->m_fCountsPerInchX;
                EXPECT_GE(std::min(a, b), 1.0f - 2e-4f) << dir << " step " << step;
                EXPECT_LE(std::max(a, b), 1.0f + interval + 2e-4f) << dir << " step " << step;
                marked += std::fabs(b - a);
            }
            // The next step: corners by the interval, the offset back by as much.
            float move = sign * interval;
            if (dir & 1) {
                w.m_ptCorner1.fY += move;
                w.m_ptCorner2.fY += move;
                w.m_ptOffset.fY -= move;
            } else {
                w.m_ptCorner1.fX += move;
                w.m_ptCorner2.fX += move;
                w.m_ptOffset.fX -= move;
            }
        }
        EXPECT_NEAR(1.4f, marked, 2e-3f) << dir;
    }
}

// The arcs of the edge cases: whole when inside, whole when the centre is in
// the band and no edge is met, and cut to the inner side by one edge.
TEST_F(CBannerEngineTest, CirclesAgainstTheBand)
{
    CTrackingWindow w = BannerWindow(0, 1.0f, 1.0f, 3.0f);
    SPointF ll = LowerLeft(w), ur = UpperRight(w);
    auto mark = [&](tagARCPARAMS arc, float ext0, float ext1) {
        Rest();
        SPointF s = ArcPointAt(arc, arc.fAngleStart);
        arc.ptStart = s;
        m_pEngine->ArcInWindow(BannerParams(), &w, s.fX, s.fY, s.fX, s.fY, ll.fX, ll.fY, ur.fX, ur.fY, arc.fAngleStart,
                               arc.fAngleEnd, 1, 0, 0, arc, ext0, 0.0f, ext1, 0.0f, 0);
        return Marked();
    };
    // Marked length in inches (the two axes have their own counts per inch).
    auto length = [&](const std::vector<SMarkedSegment>& m) {
        double l = 0;
        for (const SMarkedSegment& s : m)
            l += std::hypot((s.iX1 - s.iX0) / m_pEngine->m_fCountsPerInchX,
                            (s.iY1 - s.iY0) / m_pEngine->m_fCountsPerInchY);
        return l;
    };
    const double kPi = 3.14159265358979;

    tagARCPARAMS inside = {{0, 0}, {1.5f, 0.2f}, 0.3f, 0.3f, 30.0f, 30.0f, 0.0f};
    std::vector<SMarkedSegment> m = mark(inside, 1.2f, 1.8f);
    EXPECT_NEAR(2 * kPi * 0.3, length(m), 0.01);

    // The extent given is wider than the circle; the centre decides.
    m = mark(inside, 0.5f, 2.5f);
    EXPECT_NEAR(2 * kPi * 0.3, length(m), 0.01);
    tagARCPARAMS beside = {{0, 0}, {0.5f, 0.2f}, 0.3f, 0.3f, 30.0f, 30.0f, 0.0f};
    EXPECT_TRUE(mark(beside, 0.1f, 1.5f).empty());

    // Cut by edge 1 (x = 2) through its centre: the half on the band's side.
    for (float radius : {0.3f, -0.3f}) {
        tagARCPARAMS cut = {{0, 0}, {2.0f, 0.0f}, radius, 0.3f, 45.0f, 45.0f, 0.0f};
        m = mark(cut, 1.7f, 2.3f);
        ASSERT_FALSE(m.empty()) << radius;
        EXPECT_NEAR(kPi * 0.3, length(m), 0.01) << radius;
        for (const SMarkedSegment& s : m)
            ASSERT_LE(s.iX1, CountX(2.0f) + 1.0f) << radius;
        EXPECT_NEAR(CountX(2.0f), m.front().iX0, 1.0);
        EXPECT_NEAR(CountX(2.0f), m.back().iX1, 1.0);
    }
}

TEST(CBannerGeometry, RasterLinesNarrowedToTheBand)
{
    CTrackingWindow w0 = BannerWindow(0, 1.0f, 1.0f, 3.0f);
    CTrackingWindow w1 = BannerWindow(1, 1.0f, 1.0f, 3.0f);
    auto record = [](const CTrackingWindow& w, int columns, int reversed, SPointF a, SPointF b) {
        tagRASTERWINDOW r = {};
        r.pWindow = &w;
        r.nFirstLine = -7;
        r.nLastLine = 777;
        r.fX0 = a.fX;
        r.fY0 = a.fY;
        r.fX1 = b.fX;
        r.fY1 = b.fY;
        r.fOriginX = 0.5f;
        r.fOriginY = 0.5f;
        r.fPitchX = 0.01f;
        r.fPitchY = 0.01f;
        r.bColumns = columns;
        r.bReversed = reversed;
        r.ptLowerLeft = LowerLeft(w);
        r.ptUpperRight = UpperRight(w);
        return r;
    };
    struct {
        const CTrackingWindow* w;
        int columns, reversed;
        SPointF a, b;
        int result, first, last;
    } cases[] = {
        // Lines along the motion are refused and the range kept.
        {&w0, 0, 0, {0.5f, 0}, {2.5f, 0}, 0, -7, 777},
        {&w1, 1, 0, {0, 0.5f}, {0, 2.5f}, 0, -7, 777},
        // Across both edges: edge 1 (x = 2) gives the first line, edge 2 the last.
        {&w0, 1, 0, {0.5f, 0}, {2.5f, 0}, 3, 150, 50},
        {&w0, 1, 1, {0.5f, 0}, {2.5f, 0}, 3, 50, 150},
        {&w1, 0, 0, {0, 0.5f}, {0, 2.5f}, 3, 150, 50},
        // One edge: only its end of the range moves.
        {&w0, 1, 0, {1.5f, 0}, {2.5f, 0}, 3, 150, 777},
        {&w0, 1, 0, {0.5f, 0}, {1.5f, 0}, 3, -7, 50},
        {&w0, 1, 1, {0.5f, 0}, {1.5f, 0}, 3, 50, 777},
    };
    for (const auto& c : cases) {
        tagRASTERWINDOW r = record(*c.w, c.columns, c.reversed, c.a, c.b);
        EXPECT_EQ(c.result, CMarkEngine::ClipRasterToWindow(&r)) << c.a.fX << " " << c.b.fX;
        EXPECT_EQ(c.first, r.nFirstLine) << c.a.fX << " " << c.b.fX << " " << c.reversed;
        EXPECT_EQ(c.last, r.nLastLine) << c.a.fX << " " << c.b.fX << " " << c.reversed;
    }
    // A pitch of 0 places no line: the range stays.
    tagRASTERWINDOW r = record(w0, 1, 0, {0.5f, 0}, {2.5f, 0});
    r.fPitchX = 0.0f;
    EXPECT_EQ(3, CMarkEngine::ClipRasterToWindow(&r));
    EXPECT_EQ(-7, r.nFirstLine);
    EXPECT_EQ(777, r.nLastLine);
}

}  // namespace
