/*
 * Builds records of vector paths, arcs, spots and polylines in memory, loads them as drawings and
 * checks both the loaded entity and the strokes it marks. The first group of tests follows a unit
 * square through outline, fill and move, where stroke 0 is the outline and the fill lines come
 * after it. The second group feeds in wrong counts, unusable resolutions and records cut short,
 * and expects a load result or a sent message but no crash. A load result of 0 means the drawing
 * was refused, and strokes are taken from loaded drawings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "EllipseEntity.h"
#include "GraphicTestTools.h"
#include "Polyline.h"
#include "SpotTool.h"
#include "VectorImport.h"

namespace {

class VectorImportTest : public CGraphicEntityTest {};
class GraphicBadInputTest : public CGraphicEntityTest {};

// The last node repeats the first, which closes the path and lets it be filled. The third value is
// 0 on the starting node and 1 on the nodes drawn to.
const std::vector<SVectorNode> kUnitSquare = {{0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 1}};

// The caller's pairs go in after Filled, and properties are applied in record order, so a
// Resolution given here arrives when the fill has already been asked for.
Pairs Filled(Pairs more)
{
    Pairs p = {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Vec"}, {"Filled", "1"}};
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

TEST_F(VectorImportTest, SquareMarksItsOutlineThenTheFill)
{
    for (int bidi = 0; bidi < 2; ++bidi) {
        // Resolution after Filled: the fill is recomputed with it.
        SLoadResult r = Load({VectorImportRecord(kUnitSquare, Filled({{"Resolution", "100"},
                                                                       {"BiDirectionalRaster", std::to_string(bidi)}}))});
        ASSERT_EQ(1, r.iResult);
        std::vector<SStroke> strokes = Mark(r);
        // At resolution 100 the fill lines lie 0.01 apart, at y = 0.01 to 0.99, which makes 99
        // lines and with the outline 100 strokes. One line fewer is accepted, as rounding may drop
        // the one nearest the edge.
        ASSERT_GE(strokes.size(), 99u);
        ASSERT_LE(strokes.size(), 100u);
        // Two servo counts, turned back into drawing units.
        const float tol = 2.0f / Counts(1);
        EXPECT_POINT_NEAR(0.0f, 0.0f, strokes[0].First(), tol);
        EXPECT_POINT_NEAR(0.0f, 0.0f, strokes[0].Last(), tol);
        for (size_t i = 1; i < strokes.size(); ++i) {
            float y = 0.01f * static_cast<float>(i);
            // In bidirectional mode the odd strokes run right to left: stroke 1, the first fill
            // line, goes from x = 1 to x = 0 and stroke 2 from 0 to 1. Otherwise all of them run
            // left to right.
            bool leftward = bidi && i % 2 == 1;
            EXPECT_POINT_NEAR(leftward ? 1.0f : 0.0f, y, strokes[i].First(), tol);
            EXPECT_POINT_NEAR(leftward ? 0.0f : 1.0f, y, strokes[i].Last(), tol);
        }
        EXPECT_TRUE(r.sent.empty());
    }
}

TEST_F(VectorImportTest, RasterScanDirFillsVerticallyAndKeepsTheNodes)
{
    SLoadResult r = Load({VectorImportRecord(kUnitSquare, Filled({{"RasterScanDir", "1"}, {"Resolution", "100"}}))});
    CVectorImportEntity* v = Entity<CVectorImportEntity>(r);
    ASSERT_NE(nullptr, v->m_pFill);
    // A vertical fill must not leave the path itself turned: the nodes are compared exactly,
    // without a tolerance.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(kUnitSquare[i].fX, v->m_pItems[i].fX);
        EXPECT_EQ(kUnitSquare[i].fY, v->m_pItems[i].fY);
    }
    // Fill points come in pairs, the two ends of one line. A vertical line has equal x at both
    // ends and spans the square's height of 1; the absolute value leaves its direction open.
    for (int i = 0; i + 1 < v->m_nFillPts; i += 2) {
        EXPECT_FLOAT_EQ(v->m_pFill[i].fX, v->m_pFill[i + 1].fX);
        EXPECT_NEAR(1.0f, std::fabs(v->m_pFill[i + 1].fY - v->m_pFill[i].fY), 1e-5);
    }
    std::vector<SStroke> strokes = Mark(r);
    ASSERT_GE(strokes.size(), 99u);
    // Stroke 1 is the first fill line, one spacing of 1/100 in from the left edge.
    EXPECT_NEAR(0.01f, strokes[1].First().fX, 2.0f / Counts(1));
    EXPECT_NEAR(0.01f, strokes[1].Last().fX, 2.0f / Counts(1));
}

TEST_F(VectorImportTest, OpenPathIsOutlinedWithoutFill)
{
    std::vector<SVectorNode> open = kUnitSquare;
    // The path now ends at (0.2, 0) instead of on its start at (0, 0), so it encloses nothing that
    // could be filled.
    open.back().fX = 0.2f;
    SLoadResult r = Load({VectorImportRecord(open, Filled({{"Resolution", "100"}}))});
    EXPECT_EQ(nullptr, Entity<CVectorImportEntity>(r)->m_pFill);
    EXPECT_EQ(1u, Mark(r).size());
}

TEST_F(VectorImportTest, ObjectLeftPosMovesPathsAndFill)
{
    SLoadResult r = Load({VectorImportRecord(kUnitSquare, Filled({{"Resolution", "10"}}))});
    CVectorImportEntity* v = Entity<CVectorImportEntity>(r);
    ASSERT_NE(nullptr, v->m_pFill);
    // Copied by value before the move, because the array behind m_pFill may change with it.
    const tagFPOINT firstFill = v->m_pFill[0];
    const int fillPts = v->m_nFillPts;
    // A loaded entity moves with its box edge.
    v->SetProperty("ObjectLeftPos", "0.5");
    EXPECT_FLOAT_EQ(0.5f, v->m_pItems[0].fX);
    // An equal count shows the fill was carried along with the path; only then can its points be
    // compared one to one.
    ASSERT_EQ(fillPts, v->m_nFillPts);
    EXPECT_FLOAT_EQ(firstFill.fX + 0.5f, v->m_pFill[0].fX);
    std::vector<SStroke> strokes = Mark(r);
    // The fill line that ran from 0 to 1 now runs from 0.5 to 1.5.
    EXPECT_NEAR(0.5f, strokes[1].First().fX, 2.0f / Counts(1));
    EXPECT_NEAR(1.5f, strokes[1].Last().fX, 2.0f / Counts(1));
    // Filled 0 keeps what was computed; Filled is not readable.
    v->SetProperty("Filled", "0");
    EXPECT_NE(nullptr, v->m_pFill);
    EXPECT_EQ(0, v->GetProperty("Filled").m_iLength);
}

// A number given as the last argument of a record builder replaces the true count, so "vector
// short" announces 6 nodes and supplies 5. Such records make the whole load fail without a
// message. A resolution of 0 or less, or a filled polyline without points, still loads and reports
// by object name that the fill was not possible.
TEST_F(GraphicBadInputTest, BadCountsAndResolutionsFailCleanly)
{
    const std::vector<SRecordPoint> three = {{0, 0}, {1, 1}, {2, 2}};
    struct {
        const char* what;
        Bytes record;
        int result;           // of the drawing load
        const char* message;  // sent while loading, or empty
    } cases[] = {
        {"arc v2 two points", ArcRecord(2, {{0, 0}, {1, 1}}, {}), 0, ""},
        {"arc v2 negative", ArcRecord(2, three, {}, -1), 0, ""},
        {"arc v1 huge", ArcRecord(1, three, {}, 1 << 28), 0, ""},
        {"arc v2 four points", ArcRecord(2, {{0, 0}, {1, 1}, {2, 2}, {9, 9}}, {}), 1, ""},
        {"arc v0 ignores its count", ArcRecord(0, {}, {}, -5), 1, ""},
        {"spot none", SpotRecord(2, {}, {}), 0, ""},
        {"spot negative", SpotRecord(2, {{1, 1}}, {}, -2), 0, ""},
        {"spot huge", SpotRecord(2, {{1, 1}}, {}, 0x7FFFFFFF), 0, ""},
        {"spot one point", SpotRecord(2, {{1, 1}}, {}), 1, ""},
        {"vector negative", VectorImportRecord(kUnitSquare, {}, -1), 0, ""},
        {"vector huge", VectorImportRecord(kUnitSquare, {}, 1 << 30), 0, ""},
        {"vector short", VectorImportRecord(kUnitSquare, {}, 6), 0, ""},
        {"vector resolution 0", VectorImportRecord(kUnitSquare, Filled({{"Resolution", "0"}})), 1,
         "Vec could not be filled."},
        {"vector resolution -1", VectorImportRecord(kUnitSquare, Filled({{"Resolution", "-1"}})), 1,
         "Vec could not be filled."},
        {"polyline negative", PolylineRecord(three, {}, -3), 0, ""},
        {"polyline huge", PolylineRecord(three, {}, 1 << 29), 0, ""},
        {"polyline resolution 0",
         PolylineRecord(three, {{"ObjectName", "Pl"}, {"PolylineFilled", "1"}, {"Resolution", "0"}}), 1,
         "Pl could not be filled."},
        {"polyline resolution -1",
         PolylineRecord(three, {{"ObjectName", "Pl"}, {"PolylineFilled", "1"}, {"Resolution", "-1"}}), 1,
         "Pl could not be filled."},
        {"polyline no points filled", PolylineRecord({}, {{"ObjectName", "Pl"}, {"PolylineFilled", "1"}}), 1,
         "Pl could not be filled."},
    };
    for (const auto& c : cases) {
        SLoadResult r = Load({c.record});
        EXPECT_EQ(c.result, r.iResult) << c.what;
        // An expected message may stand among others, but a case without one must send nothing at
        // all.
        if (*c.message)
            EXPECT_NE(r.sent.end(), std::find(r.sent.begin(), r.sent.end(), c.message)) << c.what;
        else
            EXPECT_TRUE(r.sent.empty()) << c.what << ": " << (r.sent.empty() ? "" : r.sent[0]);
        // A drawing that loaded without its fill must still get through marking.
        if (r.iResult)
            Mark(r);  // marks what it has, or nothing
    }
}

TEST_F(GraphicBadInputTest, RecordsCutAtEveryLengthFailCleanly)
{
    const std::vector<Bytes> records = {
        ArcRecord(2, {{0, 0}, {1, 1}, {2, 2}}, {{"ArcRadius", "1"}}),
        ArcRecordV3({2, 1}, {1, 1}, {1, 2}, {{"ArcFilled", "1"}}),
        SpotRecord(2, {{1, 1}, {2, 2}}, {{"SpotLaseDuration", "2"}}),
        VectorImportRecord(kUnitSquare, Filled({{"Resolution", "20"}})),
        PolylineRecord({{0, 0}, {1, 0}, {1, 1}}, {{"PolylineFilled", "1"}, {"Resolution", "20"}}),
    };
    for (const Bytes& rec : records) {
        Bytes whole = EntityList({rec});
        // Tries each length up to one byte short of the whole, so a cut falls inside every later
        // field, including the property pairs at the end.
        for (size_t n = 12; n < whole.size(); ++n) {
            SDrawingParts parts;
            parts.entities = Cut(whole, n);
            // With no bitmap part after the list, no later bytes can stand in for those cut off.
            parts.withBitmapPart = false;
            SLoadResult r = LoadDrawing(m_Log, Drawing(parts));
            EXPECT_EQ(0, r.iResult) << n;
        }
        // Whole, ending exactly at the end of the data, it is complete.
        SDrawingParts parts;
        parts.entities = whole;
        parts.withBitmapPart = false;
        EXPECT_EQ(1, LoadDrawing(m_Log, Drawing(parts)).iResult);
    }
}

}  // namespace
