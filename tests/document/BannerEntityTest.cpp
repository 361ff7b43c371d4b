// The outlines of the arc, the polyline and the vector import marked through
// one banner step: only what lies in the step's band is marked, moved by the
// window's offset, and what crosses the band is cut at its bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "BannerTestTools.h"
#include "Drawing.h"
#include "GraphicTestTools.h"

namespace {

const Pairs kMarked = {{"MarkObject", "1"}, {"Power", "50"}};

Pairs With(Pairs more)
{
    Pairs p = kMarked;
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

class BannerEntityTest : public CGraphicEntityTest {
protected:
    // Marks the drawing through the band x 0.25 to 0.75 of a step along +x.
    std::vector<SStroke> MarkInBand(SLoadResult& r, SPointF offset)
    {
        CTrackingWindow& w = r.pDrawing->m_TrackingWindow;
        w = BannerWindow(0, 0.25f, 0.5f, 2.0f);
        w.m_bBannerActive = 1;
        w.m_ptOffset = offset;
        return Mark(r);
    }
};

struct SBandCase {
    const char* name;
    Bytes record;
    float yLow, yHigh;  // the marked extent across the band, drawing inches
};

TEST_F(BannerEntityTest, OutlinesAreCutAtTheBand)
{
    const SBandCase cases[] = {
        {"polyline", PolylineRecord({{0, 0.1f}, {1, 0.1f}}, kMarked), 0.1f, 0.1f},
        {"vector import", VectorImportRecord({{0, 0.2f, 0}, {1, 0.2f, 1}}, kMarked), 0.2f, 0.2f},
        {"arc", ArcRecord(2, {{0, -0.5f}, {0.5f, 0}, {1, 0.5f}}, With({{"ArcRadius", "0.5"}})), -0.5f, 0.5f},
    };
    const float tol = 2.5f / Counts(1);
    for (const SBandCase& c : cases)
        for (float shift : {0.0f, 0.1f}) {
            SCOPED_TRACE(std::string(c.name) + " shift " + std::to_string(shift));
            SLoadResult r = Load({c.record});
            ASSERT_EQ(1, r.iResult);
            std::vector<SStroke> strokes = MarkInBand(r, SPointF{shift, 0});
            ASSERT_FALSE(strokes.empty());
            float xLow = 9, xHigh = -9, yLow = 9, yHigh = -9;
            for (const SStroke& s : strokes)
                for (const SPointF& p : s.pts) {
                    xLow = std::min(xLow, p.fX - shift);
                    xHigh = std::max(xHigh, p.fX - shift);
                    yLow = std::min(yLow, p.fY);
                    yHigh = std::max(yHigh, p.fY);
                }
            EXPECT_NEAR(0.25f, xLow, tol);
            EXPECT_NEAR(0.75f, xHigh, tol);
            EXPECT_NEAR(c.yLow, yLow, tol);
            EXPECT_NEAR(c.yHigh, yHigh, tol);
        }
}

}  // namespace
