// Filled outlines as the servo takes them. A bitmap fill stays inside its
// outline (judged by geometry, not by another fill) whether or not the
// host repeats the first point, marks its passes once each with the laser
// block of the moment; an outline without area fills nothing; a fill the
// field cannot hold is refused while the file is read, at once; an arc fill
// stops at the scan line after an abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "EllipseEntity.h"
#include "GraphicTestTools.h"
#include "Polyline.h"
#include "SessionTools.h"

namespace {

using Ring = std::vector<SRecordPoint>;
const double kPi = 3.14159265358979323846;
// Pixels a marked fill may reach past the exact outline: the drawn outline
// is lit too, and a lit run ends on the far edge of its last pixel.
const double kReach = 3.0;

double SegmentDistance(double x, double y, SRecordPoint a, SRecordPoint b)
{
    const double dx = b.fX - a.fX, dy = b.fY - a.fY, len = dx * dx + dy * dy;
    const double t = len > 0 ? std::clamp(((x - a.fX) * dx + (y - a.fY) * dy) / len, 0.0, 1.0) : 0.0;
    return std::hypot(x - (a.fX + t * dx), y - (a.fY + t * dy));
}

// Inside the closed ring (even-odd), or within tol of its outline.
bool Near(const Ring& ring, double x, double y, double tol)
{
    bool inside = false;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const SRecordPoint a = ring[i], b = ring[j];
        if (SegmentDistance(x, y, a, b) <= tol)
            return true;
        if ((a.fY > y) != (b.fY > y) && x < (b.fX - a.fX) * (y - a.fY) / (b.fY - a.fY) + a.fX)
            inside = !inside;
    }
    return inside;
}

double Area(const Ring& ring)
{
    double twice = 0;
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        twice += static_cast<double>(ring[j].fX) * ring[i].fY - static_cast<double>(ring[i].fX) * ring[j].fY;
    return std::fabs(twice) / 2;
}

// A star of n points about (0.5, 0.5), every other one a narrow spike.
Ring Spiked(int n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> shake(-0.2, 0.2), turn(0, 2 * kPi);
    const double start = turn(random);
    Ring ring;
    for (int i = 0; i < n; ++i) {
        const double a = start + (i + shake(random)) * 2 * kPi / n;
        const double r = i % 2 ? 0.12 + 0.05 * shake(random) : 0.45;
        ring.push_back({static_cast<float>(0.5 + r * std::cos(a)), static_cast<float>(0.5 + r * std::sin(a))});
    }
    return ring;
}

Ring Hexagon()
{
    Ring ring;
    for (int i = 0; i < 6; ++i)
        ring.push_back({static_cast<float>(0.5 + 0.45 * std::cos(i * kPi / 3 + 0.3)),
                        static_cast<float>(0.5 + 0.45 * std::sin(i * kPi / 3 + 0.3))});
    return ring;
}

class PolylineFillTest : public CGraphicEntityTest {
protected:
    // A filled polyline "Fill" in the box of its points, as a host writes it.
    Bytes Filled(const Ring& ring, int resolution, Pairs more = {})
    {
        float l = ring[0].fX, r = l, t = ring[0].fY, b = t;
        for (const SRecordPoint& p : ring) {
            l = std::min(l, p.fX);
            r = std::max(r, p.fX);
            t = std::min(t, p.fY);
            b = std::max(b, p.fY);
        }
        Pairs pairs = {{"MarkObject", "1"},
                       {"Power", "50"},
                       {"ObjectName", "Fill"},
                       {"PolylineFilled", "1"},
                       {"Resolution", std::to_string(resolution)},
                       {"ObjectLeftPos", std::to_string(l)},
                       {"ObjectTopPos", std::to_string(t)},
                       {"ObjectRightPos", std::to_string(r)},
                       {"ObjectBottomPos", std::to_string(b)}};
        pairs.insert(pairs.end(), more.begin(), more.end());
        return PolylineRecord(ring, pairs);
    }
    // The strokes of one mark. The laser's end delay of a mark goes out
    // with the next move: a jump home sends it before the next case.
    std::vector<SStroke> MarkAlone(SLoadResult& r)
    {
        std::vector<SStroke> strokes = Mark(r);
        m_pEngine->LineTo(GenParams(), 0, 0, 0);
        Strokes(Taken());
        return strokes;
    }
    // The marked length in inches; every powered point outside the ring
    // (by more than tol) counted in *pOutside.
    double MarkedLength(const std::vector<SStroke>& strokes, const Ring& ring, double tol, int* pOutside)
    {
        double length = 0;
        for (const SStroke& s : strokes)
            for (size_t i = 0; i < s.pts.size(); ++i) {
                if (!Near(ring, s.pts[i].fX, s.pts[i].fY, tol))
                    ++*pOutside;
                if (i > 0)
                    length += std::hypot(s.pts[i].fX - s.pts[i - 1].fX, s.pts[i].fY - s.pts[i - 1].fY);
            }
        return length;
    }
};

TEST_F(PolylineFillTest, BitmapFillStaysInsideItsOutline)
{
    const int dpi = 100;
    std::vector<std::pair<std::string, Ring>> cases = {{"hexagon", Hexagon()}};
    for (unsigned seed = 1; seed <= 12; ++seed)
        cases.push_back({"spiked " + std::to_string(seed), Spiked(17, seed)});
    for (const auto& [name, ring] : cases) {
        for (int repeated = 0; repeated < 2; ++repeated) {
            SCOPED_TRACE(name + (repeated ? ", first point repeated" : ""));
            Ring outline = ring;
            if (repeated)
                outline.push_back(ring.front());
            SLoadResult r = Load({Filled(outline, dpi)});
            ASSERT_EQ(1, r.iResult);
            ASSERT_EQ(1, Entity<CPolyline>(r)->m_bFillValid);
            int outside = 0;
            const double length = MarkedLength(MarkAlone(r), ring, kReach / dpi, &outside);
            EXPECT_EQ(0, outside);
            // One line a pixel apart covers the area.
            EXPECT_NEAR(Area(ring), length / dpi, 0.15 * Area(ring));
        }
    }
}

// The canvas marks the polyline's passes, once each, with the power the
// host or the group gives at the time of marking.
TEST_F(PolylineFillTest, BitmapFillTakesPassesAndPowerAtEveryDraw)
{
    const Ring ring = Hexagon();
    const int dpi = 50;
    for (int passes : {1, 3}) {
        SLoadResult r = Load({Filled(ring, dpi, {{"MarkPasses", std::to_string(passes)}})});
        int outside = 0;
        EXPECT_NEAR(passes * Area(ring), MarkedLength(MarkAlone(r), ring, kReach / dpi, &outside) / dpi,
                    0.15 * passes * Area(ring))
            << passes;
    }
    auto powers = [this](SLoadResult& r) {
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        m_pEngine->LineTo(GenParams(), 0, 0, 0);
        std::vector<int> seen;
        for (const SPacketView& p : MarkedVectors(Taken()))
            if (std::find(seen.begin(), seen.end(), p.iPower) == seen.end())
                seen.push_back(p.iPower);
        return seen;
    };
    SLoadResult alone = Load({Filled(ring, dpi)});
    const std::vector<int> half = powers(alone);
    ASSERT_EQ(1u, half.size());
    ASSERT_TRUE(alone.pDrawing->SetProperty("Fill", "Power", "80"));
    const std::vector<int> host = powers(alone);
    ASSERT_EQ(1u, host.size());
    EXPECT_NEAR(half[0] * 80.0 / 50.0, host[0], 2);

    SLoadResult group = Load({GroupRecord({Filled(ring, dpi)}, {{"MarkObject", "1"}, {"UseGroupProps", "1"},
                                                                 {"Power", "20"}, {"Resolution", "50"}})});
    const std::vector<int> grouped = powers(group);
    ASSERT_EQ(1u, grouped.size());
    EXPECT_NEAR(half[0] * 20.0 / 50.0, grouped[0], 2);

    // An event function's value, put in as the session starts.
    m_Root.WriteFile("/filestore/test.dat", "Fill\x1EPower\x1E" "30\r\n");
    SDrawingParts parts;
    parts.properties =
        DrawingProperties({{"OnBeforeMarkSession", Letters({ValueFileFunc("RestoreProperty", "Fill", "Power")})}});
    parts.entities = EntityList({Filled(ring, dpi)});
    SLoadResult session = LoadDrawing(m_Log, Drawing(parts));
    ASSERT_EQ(1, session.iResult);
    Taken();
    EXPECT_EQ(0, session.pDrawing->MarkSession(nullptr));
    m_pEngine->LineTo(GenParams(), 0, 0, 0);
    std::vector<int> restored;
    for (const SPacketView& p : MarkedVectors(Taken()))
        if (std::find(restored.begin(), restored.end(), p.iPower) == restored.end())
            restored.push_back(p.iPower);
    ASSERT_EQ(1u, restored.size());
    EXPECT_NEAR(half[0] * 30.0 / 50.0, restored[0], 2);
}

// An outline without area (a line, a path traced forth and back) cannot be
// filled and marks nothing; a concave one with area is filled.
TEST_F(PolylineFillTest, OutlinesWithoutAreaFillNothing)
{
    const struct {
        const char* name;
        Ring ring;
        bool filled;
    } cases[] = {
        {"two points", {{0.1f, 0.1f}, {0.6f, 0.5f}}, false},
        {"upright two points", {{0.2f, 0.1f}, {0.2f, 0.6f}}, false},
        {"forth and back", {{0.1f, 0.1f}, {0.4f, 0.5f}, {0.7f, 0.2f}, {0.4f, 0.5f}}, false},
        {"forth and back, many points",
         {{0.1f, 0.1f}, {0.3f, 0.5f}, {0.5f, 0.2f}, {0.7f, 0.6f}, {0.5f, 0.2f}, {0.3f, 0.5f}},
         false},
        {"arrow head", {{0, 0}, {0.5f, 0.6f}, {1, 0}, {0.5f, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SLoadResult r = Load({Filled(c.ring, 100)});
        ASSERT_EQ(1, r.iResult);
        EXPECT_EQ(c.filled ? 0 : 1, std::count(r.sent.begin(), r.sent.end(), "Fill could not be filled."));
        std::vector<SPacketView> packets;
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        EXPECT_EQ(c.filled, !MarkedVectors(Taken()).empty());
    }
}

// Fills whose lines the field cannot hold, or with a point that is not a
// number, are refused while the file is read, and quickly; a far point of
// a bitmap fill is cut at its canvas.
TEST_F(PolylineFillTest, FillsTheFieldCannotHoldAreRefusedAtOnce)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Ring square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const Ring hexagon = Hexagon();
    Ring withNan = hexagon, withFar = hexagon;
    withNan[2].fX = nan;
    withFar[2] = {1e30f, 0.5f};
    const Pairs hexBox = {{"ObjectLeftPos", "0"}, {"ObjectTopPos", "0"}, {"ObjectRightPos", "1"},
                          {"ObjectBottomPos", "1"}};
    auto vector = [](std::vector<SVectorNode> nodes, const char* res) {
        return VectorImportRecord(nodes, {{"MarkObject", "1"}, {"ObjectName", "Fill"}, {"Filled", "1"},
                                          {"Resolution", res}});
    };
    const struct {
        const char* name;
        Bytes record;
        bool refused;
    } cases[] = {
        {"square at 2e9", Filled(square, 2000000000), true},
        {"triangle 1e7 tall", Filled({{0, 0}, {1, 0}, {0.5f, 1e7f}}, 100), true},
        {"bitmap square at 2e9", Filled(hexagon, 2000000000), true},
        {"bitmap with a NaN point", PolylineRecord(withNan, [&] {
             Pairs p = {{"MarkObject", "1"}, {"ObjectName", "Fill"}, {"PolylineFilled", "1"}, {"Resolution", "100"}};
             p.insert(p.end(), hexBox.begin(), hexBox.end());
             return p;
         }()),
         true},
        {"bitmap with a far point", PolylineRecord(withFar, [&] {
             Pairs p = {{"MarkObject", "1"}, {"ObjectName", "Fill"}, {"PolylineFilled", "1"}, {"Resolution", "100"}};
             p.insert(p.end(), hexBox.begin(), hexBox.end());
             return p;
         }()),
         false},
        {"path to 1e6", vector({{0, 0, 0}, {1, 0, 1}, {0.5f, 1e6f, 1}, {0, 0, 1}}, "100"), true},
        {"vector square at 2e9", vector({{0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}}, "2000000000"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        SLoadResult r = Load({c.record});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(1, r.iResult);
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(c.refused ? 1 : 0, std::count(r.sent.begin(), r.sent.end(), "Fill could not be filled."));
    }
}

// The arc fill reads the abort after every scan line; a fill of more lines
// than the field holds is refused when it is marked.
TEST_F(PolylineFillTest, ArcFillStopsAtTheLineAfterAnAbort)
{
    auto circle = [](const char* res) {
        return ArcRecord(2, {{-1, -1}, {0, 0}, {1, 1}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Disc"},
                                                         {"ArcRadius", "1"}, {"ArcFilled", "1"}, {"Resolution", res}});
    };
    SLoadResult r = Load({circle("200")});
    EXPECT_EQ(400u, Mark(r).size());
    SetAbortFlag(1);
    int result = 0;
    EXPECT_TRUE(Mark(r, &result).empty());
    EXPECT_EQ(1, result);
    SetAbortFlag(0);

    SLoadResult fine = Load({circle("2000000000")});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Mark(fine).empty());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_TRUE(Sent("Disc could not be filled."));
}

}  // namespace
