// Random lines and arcs clipped to random banner windows in all four
// directions, marked through the engine, and checked against an independent
// geometry library (shapely) in one batch: what is marked must be the part
// of the stroke inside the band, within a count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BannerTestTools.h"
#include "RunCapture.h"

#ifndef TALVEX_BANNER_CHECK
#error "TALVEX_BANNER_CHECK names the checking script"
#endif
#ifndef TALVEX_CHECK_PYTHON
#define TALVEX_CHECK_PYTHON "python3"
#endif

namespace {

// Each round of the inner loop writes one line case and one arc case, so 50 rounds in 4 directions
// give 400 cases.
enum { CASES_PER_KIND = 50 };
const double kTolerance = 1.0;  // counts

// Collects the cases as text while the engine marks them; WriteCase appends and RunChecker hands
// the whole text over in a single run of the script.
class CBannerGeometryTest : public CBannerEngineTest {
protected:
    // The case as the checker reads it: band, exact stroke, the stroke as
    // marked unclipped, and what was marked clipped.
    void WriteCase(const std::string& label, const CTrackingWindow& w, const std::string& exact,
                   const std::vector<SMarkedSegment>& stroke, const std::vector<SMarkedSegment>& marked)
    {
        // Corner 1 is not the lower one in every direction, and CountY flips the sign of y, so the
        // bounds are put in order by min and max below.
        float x0 = CountX(w.m_ptCorner1.fX), x1 = CountX(w.m_ptCorner2.fX);
        float y0 = CountY(w.m_ptCorner1.fY), y1 = CountY(w.m_ptCorner2.fY);
        m_Cases << "case " << m_iCases++ << " " << label << "\n";
        m_Cases << "band " << std::min(x0, x1) << " " << std::min(y0, y1) << " " << std::max(x0, x1) << " "
                << std::max(y0, y1) << "\n";
        m_Cases << "exact " << exact << "\n";
        // The stroke is written as a chain: a point count, the first start, then each segment's
        // end. Three segments make 4 points; an empty stroke writes 0 and no points.
        m_Cases << "stroke " << (stroke.empty() ? 0 : stroke.size() + 1);
        if (!stroke.empty())
            m_Cases << " " << stroke[0].iX0 << " " << stroke[0].iY0;
        for (const SMarkedSegment& s : stroke)
            m_Cases << " " << s.iX1 << " " << s.iY1;
        // Clipped pieces need not join, so each is written with both its ends.
        m_Cases << "\nmarked " << marked.size();
        for (const SMarkedSegment& s : marked)
            m_Cases << " " << s.iX0 << " " << s.iY0 << " " << s.iX1 << " " << s.iY1;
        m_Cases << "\n";
    }
    // The checker's verdict lines.
    std::vector<std::string> RunChecker()
    {
        std::string input = m_Root.HostPath("/tmp/banner_cases.txt");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the script starts.
        std::ofstream(input) << m_Cases.str();
        return RunLines({TALVEX_CHECK_PYTHON, TALVEX_BANNER_CHECK, input, std::to_string(kTolerance)},
                        m_Root.HostPath("/tmp/banner_check.out"));
    }

    std::ostringstream m_Cases;
    int m_iCases = 0;
};

TEST_F(CBannerGeometryTest, RandomStrokesAgreeWithShapely)
{
    // The fixed seed makes a failing case repeatable. Adding or moving a draw changes every case
    // after it.
    std::mt19937 random(20241218);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    const tagSERVOPARAMS params = BannerParams();
    for (int dir = 0; dir < 4; ++dir) {
        for (int k = 0; k < CASES_PER_KIND; ++k) {
            const float lower = static_cast<float>(uniform(-1.0, 0.5));
            const float interval = static_cast<float>(uniform(0.15, 1.0));
            CTrackingWindow w = BannerWindow(dir, lower, interval, 2.5f);
            const SPointF ll = LowerLeft(w), ur = UpperRight(w);
            // Takes motion coordinate first, cross coordinate second; odd directions move along y,
            // so the two swap.
            auto point = [&](double m, double c) {
                return (dir & 1) ? SPointF{static_cast<float>(c), static_cast<float>(m)}
                                 : SPointF{static_cast<float>(m), static_cast<float>(c)};
            };
            const std::string label = "dir" + std::to_string(dir);

            // A line.
            SPointF p0 = point(uniform(lower - 1.0, lower + interval + 1.0), uniform(-1.5, 1.5));
            // Both ends reach up to 1 inch past either bound, so lines may miss the band, lie in
            // it, or cross one or both edges.
            SPointF p1 = point(uniform(lower - 1.0, lower + interval + 1.0), uniform(-1.5, 1.5));
            // The line is first marked unclipped as the reference. Marked() has to be read before
            // the next Rest(), which moves the start of the counted packets.
            Rest();
            m_pEngine->LineTo(params, p0.fX, p0.fY, 0);
            m_pEngine->LineTo(params, p1.fX, p1.fY, 1);
            std::vector<SMarkedSegment> stroke = Marked();
            Rest();
            m_pEngine->LineToInWindow(params, &w, p0.fX, p0.fY, p1.fX, p1.fY, ll.fX, ll.fY, ur.fX, ur.fY, 1, 1);
            std::ostringstream line;
            // Nine significant digits are enough to carry any float through text unchanged.
            line.precision(9);
            line << "line " << CountX(p0.fX) << " " << CountY(p0.fY) << " " << CountX(p1.fX) << " " << CountY(p1.fY);
            WriteCase(label + "-line", w, line.str(), stroke, Marked());

            // An arc: any ellipse, either way round, partial or whole.
            tagARCPARAMS arc;
            arc.ptCenter = point(uniform(lower - 0.4, lower + interval + 0.4), uniform(-1.0, 1.0));
            // The sign of this radius carries the direction of travel: negative is clockwise.
            arc.fRadiusAA = static_cast<float>(uniform(0.05, 0.3) * (uniform(0, 1) < 0.5 ? -1 : 1));
            arc.fRadiusBB = static_cast<float>(uniform(0.05, 0.3));
            arc.fPhi = static_cast<float>(uniform(0, 360));
            const bool full = uniform(0, 1) < 0.2;
            const bool clockwise = arc.fRadiusAA < 0;
            arc.fAngleStart = static_cast<float>(uniform(0, 360));
            // A partial sweep stays 5 degrees clear of 0 and 360, where start and end would meet
            // as they do for a full turn.
            double sweep = full ? 0.0 : uniform(5, 355);
            double end = arc.fAngleStart + (clockwise ? -sweep : sweep);
            // Wraps the end into one turn: 350 plus 30 is 380 and becomes 20; 10 minus 30 is -20
            // and becomes 340.
            arc.fAngleEnd = static_cast<float>(end - 360.0 * std::floor(end / 360.0));
            // The point is computed from the centre, radii, rotation and angle, so those must be
            // set before this.
            arc.ptStart = ArcPointAt(arc, arc.fAngleStart);
            const SPointF e = ArcPointAt(arc, arc.fAngleEnd);
            double phi = arc.fPhi * 3.14159265358979 / 180.0;
            double ra = std::fabs(arc.fRadiusAA), rb = arc.fRadiusBB;
            // Half the width and height of the whole rotated ellipse, even for a partial arc. At
            // 90 degrees ex is rb and ey is ra.
            float ex = static_cast<float>(std::hypot(ra * std::cos(phi), rb * std::sin(phi)));
            float ey = static_cast<float>(std::hypot(ra * std::sin(phi), rb * std::cos(phi)));
            Rest();
            m_pEngine->LineTo(params, arc.ptStart.fX, arc.ptStart.fY, 0);
            m_pEngine->Arc(params, arc, 1, 0);
            stroke = Marked();
            Rest();
            m_pEngine->ArcInWindow(params, &w, arc.ptStart.fX, arc.ptStart.fY, e.fX, e.fY, ll.fX, ll.fY, ur.fX, ur.fY,
                                   arc.fAngleStart, arc.fAngleEnd, full, 0, 0, arc, arc.ptCenter.fX - ex,
                                   arc.ptCenter.fY - ey, arc.ptCenter.fX + ex, arc.ptCenter.fY + ey, 0);
            std::ostringstream exact;
            exact.precision(9);
            // Unlike the line, the arc is written in inches, followed by the counts per inch of
            // each axis for scaling.
            exact << "arc " << arc.ptCenter.fX << " " << arc.ptCenter.fY << " " << arc.fRadiusAA << " "
                  << arc.fRadiusBB << " " << arc.fPhi << " " << arc.fAngleStart << " " << arc.fAngleEnd << " "
                  << (full ? 1 : 0) << " " << m_pEngine->m_fCountsPerInchX << " " << m_pEngine->m_fCountsPerInchY;
            WriteCase(label + (full ? "-circle" : "-arc"), w, exact.str(), stroke, Marked());
        }
    }
    std::vector<std::string> verdicts = RunChecker();
    ASSERT_FALSE(verdicts.empty()) << "the checker did not run";
    ASSERT_NE("shapely missing", verdicts[0]);
    // A position of 0 means the last line begins with this text; the trailing space keeps 400 from
    // matching 4000.
    EXPECT_EQ(0u, verdicts.back().find("done " + std::to_string(m_iCases) + " ")) << verdicts.back();
    int ok = 0;
    for (const std::string& v : verdicts) {
        if (v.compare(0, 3, "ok ") == 0)
            ++ok;
        else if (v.compare(0, 4, "bad ") == 0)
            ADD_FAILURE() << v;
    }
    // Also catches cases that got no verdict at all, which the loop above cannot report.
    EXPECT_EQ(m_iCases, ok);
}

}  // namespace
