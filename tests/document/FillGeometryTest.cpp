// Seeded random outlines filled by the vector import (with holes, either
// scan direction) and by polylines of up to five points, marked through
// the engine and checked against an independent geometry library
// (shapely) in one batch: at every scan line, what is marked is the
// line's part of the outline's area, within a count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "GraphicTestTools.h"
#include "RunCapture.h"

#ifndef TALVEX_FILL_CHECK
#error "TALVEX_FILL_CHECK names the checking script"
#endif
#ifndef TALVEX_CHECK_PYTHON
#define TALVEX_CHECK_PYTHON "python3"
#endif

namespace {

enum { CASES_PER_KIND = 40 };
const double kTolerance = 1.0;  // counts
const double kPi = 3.14159265358979323846;

using Ring = std::vector<SRecordPoint>;

class FillGeometryTest : public CGraphicEntityTest {
protected:
    double CountX(float x) const { return x * m_pEngine->m_fCountsPerInchX; }
    double CountY(float y) const { return -y * m_pEngine->m_fCountsPerInchY; }

    // A star-shaped outline about (cx, cy): n corners at even angles shaken
    // a little, so no edge comes nearer the centre than half the least radius.
    Ring Star(double cx, double cy, double rMin, double rMax, int n)
    {
        Ring ring;
        const double turn = Uniform(0, 2 * kPi);
        for (int i = 0; i < n; ++i) {
            const double a = turn + (i + Uniform(-0.3, 0.3)) * 2 * kPi / n;
            const double r = Uniform(rMin, rMax);
            ring.push_back({static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))});
        }
        return ring;
    }
    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_Random); }
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_Random); }

    // The case as the checker reads it; fill lines are the strokes from
    // the first one given.
    void WriteCase(const std::string& label, bool vertical, int resolution, const std::vector<Ring>& rings,
                   const std::vector<SStroke>& strokes, size_t firstFill)
    {
        const double perInch = vertical ? m_pEngine->m_fCountsPerInchX : m_pEngine->m_fCountsPerInchY;
        m_Cases.precision(9);
        m_Cases << "case " << m_iCases++ << " " << label << "\nscan " << (vertical ? "y" : "x") << " "
                << perInch / resolution << "\n";
        for (const Ring& ring : rings) {
            m_Cases << "ring " << ring.size();
            for (const SRecordPoint& p : ring)
                m_Cases << " " << CountX(p.fX) << " " << CountY(p.fY);
            m_Cases << "\n";
        }
        const size_t n = strokes.size() > firstFill ? strokes.size() - firstFill : 0;
        m_Cases << "lines " << n;
        for (size_t i = firstFill; i < strokes.size(); ++i)
            m_Cases << " " << CountX(strokes[i].First().fX) << " " << CountY(strokes[i].First().fY) << " "
                    << CountX(strokes[i].Last().fX) << " " << CountY(strokes[i].Last().fY);
        m_Cases << "\nend\n";
    }
    std::vector<std::string> RunChecker()
    {
        std::string input = m_Root.HostPath("/tmp/fill_cases.txt");
        std::ofstream(input) << m_Cases.str();
        return RunLines({TALVEX_CHECK_PYTHON, TALVEX_FILL_CHECK, input, std::to_string(kTolerance)},
                        m_Root.HostPath("/tmp/fill_check.out"));
    }

    std::mt19937 m_Random{20250113};
    std::ostringstream m_Cases;
    int m_iCases = 0;
};

Pairs FillPairs(const char* filled, int resolution, int bidi)
{
    return {{"MarkObject", "1"},
            {"Power", "50"},
            {filled, "1"},
            {"Resolution", std::to_string(resolution)},
            {"BiDirectionalRaster", std::to_string(bidi)}};
}

TEST_F(FillGeometryTest, RandomFillsAgreeWithShapely)
{
    for (int k = 0; k < CASES_PER_KIND; ++k) {
        // Vector import: an outline, half of them with a hole inside.
        const double cx = Uniform(-1.0, 1.0), cy = Uniform(-1.0, 1.0);
        const double rMin = Uniform(0.3, 0.6);
        std::vector<Ring> rings = {Star(cx, cy, rMin, rMin + Uniform(0.0, 0.6), Pick(5, 12))};
        if (k % 2)
            rings.push_back(Star(cx, cy, 0.1 * rMin, 0.4 * rMin, Pick(3, 8)));
        std::vector<SVectorNode> nodes;
        for (const Ring& ring : rings) {
            for (size_t i = 0; i <= ring.size(); ++i) {
                const SRecordPoint& p = ring[i % ring.size()];
                nodes.push_back({p.fX, p.fY, i == 0 ? 0 : 1});
            }
        }
        const int resolution = Pick(15, 60);
        const bool vertical = Pick(0, 1) == 1;
        Pairs pairs = FillPairs("Filled", resolution, Pick(0, 1));
        pairs.push_back({"RasterScanDir", vertical ? "1" : "0"});
        SLoadResult r = Load({VectorImportRecord(nodes, pairs)});
        ASSERT_EQ(1, r.iResult);
        // The outlines are marked first, one stroke each.
        WriteCase("vector", vertical, resolution, rings, Mark(r), rings.size());

        // Polyline of three to five points.
        const Ring ring = Star(cx, cy, rMin, rMin + Uniform(0.0, 0.6), Pick(3, 5));
        const int plRes = Pick(15, 60);
        SLoadResult p = Load({PolylineRecord(ring, FillPairs("PolylineFilled", plRes, Pick(0, 1)))});
        ASSERT_EQ(1, p.iResult);
        WriteCase("polyline", false, plRes, {ring}, Mark(p), 0);
    }
    std::vector<std::string> verdicts = RunChecker();
    ASSERT_FALSE(verdicts.empty()) << "the checker gave nothing";
    ASSERT_NE("shapely missing", verdicts[0]);
    int ok = 0;
    for (const std::string& v : verdicts) {
        if (v.rfind("ok ", 0) == 0)
            ++ok;
        else if (v.rfind("done ", 0) != 0)
            ADD_FAILURE() << v;
    }
    EXPECT_EQ(2 * CASES_PER_KIND, ok);
    EXPECT_EQ(0u, verdicts.back().rfind("done " + std::to_string(2 * CASES_PER_KIND), 0)) << verdicts.back();
}

}  // namespace
