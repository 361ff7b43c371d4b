// The text entity read from mark-file records and marked through the real
// engine on the servo stand-in, in the test stroke font, the fallback fonts
// and DejaVu TrueType faces.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "CSmartFont.h"
#include "EntityFactory.h"
#include "EntityList.h"
#include "FontLoading.h"
#include "GraphicTestTools.h"
#include "KvfWriter.h"
#include "PacketImage.h"
#include "StrokeFontTable.h"
#include "TextEntity.h"
#include "TextRecords.h"
#include "TrackingWindow.h"
#include "TrueTypeCache.h"
#include "TrueTypeTestTools.h"
#include "general.h"

namespace {

const std::vector<SRecordPoint>& kBox = kTextBox;
const float kTol = 2e-3f;  // a few counts of the default field

Pairs TestText(const char* caption, Pairs more = {})
{
    Pairs p = {{"MarkObject", "1"}, {"Power", "50"},        {"StrokeFont", "TestFont"}, {"FontType", "1"},
               {"TextHeight", "0.25"}, {"TextWidth", "0.2"}, {"FixedToPosition", "0"},  {"TextCaption", caption}};
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// Gives each test fresh font tables with three stroke fonts: TestFont, which TestText names, and
// Simple and Simplex, which the entity falls back to. TrueType faces are added by the tests that
// need them. The tables, the FreeType library and the class registration are global, so TearDown
// empties the tables and takes the registration back before the base class cleans up.
class TextEntityTest : public CGraphicEntityTest {
protected:
    void SetUp() override
    {
        CGraphicEntityTest::SetUp();
        RegisterTextEntityClass();
        ClearFontTables();
        ASSERT_EQ(0, FT_Init_FreeType(&g_ftLibrary));
        LoadStroke(TestStrokeFont("TestFont"), "TestFont");
        LoadStroke(SimpleStrokeFont(), "Simple");
        LoadStroke(SimplexStrokeFont(), "Simplex");
        // Set to 1 here so that a test can see a missing font bring it down to 0.
        g_bFontsComplete = 1;
    }
    void TearDown() override
    {
        ClearFontTables();
        RegisterEntityClass(ENTITY_CLASS_TEXT, nullptr);
        CGraphicEntityTest::TearDown();
    }
    // The font is written under the test's root first and then added by its path. A failed ASSERT
    // returns from this helper alone: the test is marked failed but its body runs on.
    void LoadStroke(const CKvfWriter& font, const char* name)
    {
        std::string path = std::string("/home/fonts/") + name + ".kvf";
        font.WriteTo(m_Root, path);
        ASSERT_TRUE(AddStrokeFontFile(CString(path.c_str()), STROKE_LOCATION_HOME));
    }
    void LoadDejaVu(const char* file)
    {
        // The directory is joined straight to the file name, so the constant has to end in a
        // separator.
        std::string path = std::string(FILESTORE_FONT_DIR) + file;
        CopyDejaVu(m_Root, file, path);
        ASSERT_TRUE(AddTrueTypeFontFile(CString(path.c_str()), 2));
    }
    CTextEntity* Text(SLoadResult& r) { return Entity<CTextEntity>(r); }
    // A property without a value comes back as a null pointer, and a std::string must not be built
    // from one; it is reported as an empty string.
    std::string Prop(CTextEntity* t, const char* name) { return std::string(t->GetProperty(name).m_pData ? t->GetProperty(name).m_pData : ""); }
    // The stroke follows the path: it starts and ends on its ends, passes
    // every corner and never leaves it (the engine splits lines into steps).
    static ::testing::AssertionResult Follows(const SStroke& s, const std::vector<SPointF>& path, float tol = kTol)
    {
        auto near = [tol](SPointF a, SPointF b) { return std::hypot(a.fX - b.fX, a.fY - b.fY) <= tol; };
        // Direction counts: the first point must lie at the path's start and the last at its end,
        // so an open stroke drawn backwards fails.
        if (!near(s.First(), path.front()) || !near(s.Last(), path.back()))
            return ::testing::AssertionFailure() << "ends (" << s.First().fX << "," << s.First().fY << ") (" << s.Last().fX << "," << s.Last().fY << ")";
        // Staying on the path is not enough, since a stroke could cut across or turn back early;
        // each corner needs a marked point within the tolerance.
        for (const SPointF& c : path) {
            bool hit = false;
            for (const SPointF& p : s.pts)
                hit = hit || near(p, c);
            if (!hit)
                return ::testing::AssertionFailure() << "misses (" << c.fX << "," << c.fY << ")";
        }
        for (const SPointF& p : s.pts) {
            float best = 1e9f;
            for (size_t i = 0; i + 1 < path.size(); ++i) {
                SPointF a = path[i], b = path[i + 1];
                float dx = b.fX - a.fX, dy = b.fY - a.fY, l2 = dx * dx + dy * dy;
                // The point is projected on the segment and held between its ends: for (0,0) to
                // (2,0) and the point (3,1), t would be 1.5, becomes 1, and the distance is 1.41.
                // A segment of no length takes t = 0, the distance to its single place. The path
                // needs two points or more, or best stays at 1e9 and the check fails.
                float t = l2 > 0 ? std::max(0.0f, std::min(1.0f, ((p.fX - a.fX) * dx + (p.fY - a.fY) * dy) / l2)) : 0;
                best = std::min(best, std::hypot(p.fX - a.fX - t * dx, p.fY - a.fY - t * dy));
            }
            if (best > tol)
                return ::testing::AssertionFailure() << "leaves the path at (" << p.fX << "," << p.fY << ")";
        }
        return ::testing::AssertionSuccess();
    }
    static SBoxF Bounds(const std::vector<SStroke>& strokes)
    {
        // The box starts inside out, so the first point sets all four sides. With no points it is
        // returned that way, its minimum above its maximum; callers check for strokes first where
        // that could matter.
        SBoxF b = {1e9f, 1e9f, -1e9f, -1e9f};
        for (const SStroke& s : strokes)
            for (const SPointF& p : s.pts)
                b = SBoxF{std::min(b.fMinX, p.fX), std::min(b.fMinY, p.fY), std::max(b.fMaxX, p.fX), std::max(b.fMaxY, p.fY)};
        return b;
    }
};

TEST_F(TextEntityTest, TheTestAIsMarkedInItsBox)
{
    SLoadResult r = Load({TextRecord(TestText("A"))});
    ASSERT_EQ(1, r.iResult);
    std::vector<SStroke> s = Mark(r);
    ASSERT_EQ(2u, s.size());
    // y grows downwards and the letter fills x 1.0 to 1.2 and y 1.0 to 1.25: the feet are at 1.25
    // and the tip at 1.0. The bar is a second stroke at half height, 1.125.
    EXPECT_TRUE(Follows(s[0], {{1.0f, 1.25f}, {1.1f, 1.0f}, {1.2f, 1.25f}}));
    EXPECT_TRUE(Follows(s[1], {{1.05f, 1.125f}, {1.15f, 1.125f}}));
}

TEST_F(TextEntityTest, AnchorAndLinesPlaceTheLetters)
{
    // FixedToPosition 4 puts the 0.4 wide pair at x 0.8 to 1.2 instead of starting it at 1.0; the
    // second A then begins at 1.0 and its bar ends at 1.15. first and last are the outer ends of
    // the whole marking.
    struct {
        const char* caption;
        const char* fixed;
        size_t strokes;
        SPointF first, last;
    } cases[] = {
        {"AA", "4", 4, {0.8f, 1.25f}, {1.15f, 1.125f}},
        // The empty line is counted: the second A two LineSpacing steps lower.
        {"A\n\nA", "0", 4, {1.0f, 1.25f}, {1.15f, 1.725f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        SLoadResult r = Load({TextRecord(TestText(c.caption, {{"FixedToPosition", c.fixed}}))});
        std::vector<SStroke> s = Mark(r);
        ASSERT_EQ(c.strokes, s.size());
        EXPECT_POINT_NEAR(c.first.fX, c.first.fY, s.front().First(), kTol);
        EXPECT_POINT_NEAR(c.last.fX, c.last.fY, s.back().Last(), kTol);
    }
    SLoadResult r = Load({TextRecord(TestText("A\n\nA"))});
    std::vector<SStroke> s = Mark(r);
    ASSERT_EQ(4u, s.size());
    // Each A gives two strokes, so s[2] opens the second letter. Two steps of the default spacing
    // 0.3 lower it by 0.6: the tip goes from 1.0 to 1.6 and the feet from 1.25 to 1.85.
    EXPECT_TRUE(Follows(s[2], {{1.0f, 1.85f}, {1.1f, 1.6f}, {1.2f, 1.85f}}));
}

TEST_F(TextEntityTest, ATextMovedByTranslateIsMarkedWhereItWasMoved)
{
    SLoadResult r = Load({TextRecord(TestText("A"))});
    // The move comes after loading and before layout, so the letters must follow the moved box:
    // the left foot goes from (1.0, 1.25) to (1.5, 1.5).
    Text(r)->Translate(tagFPOINT{0.5f, 0.25f});
    std::vector<SStroke> s = Mark(r);
    ASSERT_EQ(2u, s.size());
    EXPECT_POINT_NEAR(1.5f, 1.5f, s[0].First(), kTol);
}

TEST_F(TextEntityTest, EachArrayCopyIsMarkedAtItsOffset)
{
    SLoadResult r = Load({TextRecord(TestText("A", {{"MarkArray", "1"}, {"ArrayColumns", "2"}, {"ColumnSpacing", "0.5"}}))});
    std::vector<SStroke> s = Mark(r);
    // Two columns and no row count make two copies of two strokes each; s[2] is the first stroke
    // of the second copy, 0.5 to the right.
    ASSERT_EQ(4u, s.size());
    EXPECT_POINT_NEAR(1.0f, 1.25f, s[0].First(), kTol);
    EXPECT_POINT_NEAR(1.5f, 1.25f, s[2].First(), kTol);
}

TEST_F(TextEntityTest, MissingFontsFallBackWithTheirLines)
{
    struct {
        Pairs more;
        const char* line;
        size_t strokes;
        float feetY;  // Simple's A stands on the box bottom; the extents of Simplex's arch are its feet
    } cases[] = {
        {{{"StrokeFont", "Nope"}}, "Unable to find font Nope.", 1, 1.25f},
        {{{"FontType", "2"}, {"TextFilled", "1"}}, "OpenType fonts not supported in standalone marking", 1, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SLoadResult r = Load({TextRecord(TestText("A", c.more))});
        g_bFontsComplete = 1;
        std::vector<SStroke> s = Mark(r);
        EXPECT_EQ(2, m_Log.SentLevel(c.line));
        // A single stroke already tells the fallback from TestFont, whose A has two.
        ASSERT_EQ(c.strokes, s.size());
        EXPECT_POINT_NEAR(1.0f, c.feetY, s[0].First(), kTol);
        EXPECT_POINT_NEAR(1.2f, c.feetY, s[0].Last(), kTol);
        // Falling back to a stroke font switches filling off in the entity itself; the second case
        // had asked for "1".
        EXPECT_EQ("0", Prop(Text(r), "TextFilled"));
        // Without this, a line sent for one case could satisfy the next.
        m_Log.Clear();
    }
    // Simple's A has no bar and is made of two lines; Simplex's is an arc of many points.
    SLoadResult simple = Load({TextRecord(TestText("A", {{"StrokeFont", "Nope"}}))});
    EXPECT_TRUE(Follows(Mark(simple)[0], {{1.0f, 1.25f}, {1.1f, 1.0f}, {1.2f, 1.25f}}));
    EXPECT_EQ(0, g_bFontsComplete.load());
    SLoadResult simplex = Load({TextRecord(TestText("A", {{"FontType", "2"}}))});
    std::vector<SStroke> arch = Mark(simplex);
    EXPECT_NEAR(0.125f, Bounds(arch).fMaxY - Bounds(arch).fMinY, 0.01f);  // the arch's height is its radius
}

TEST_F(TextEntityTest, ACaptionAloneReportsTheDefaults)
{
    SLoadResult r = Load({TextRecord({{"TextCaption", "A"}})});
    ASSERT_EQ(1, r.iResult);
    CTextEntity* t = Text(r);
    // Values are compared as the text GetProperty returns, so the six decimals and the empty
    // strings are part of what is expected.
    const std::pair<const char*, const char*> defaults[] = {
        {"AutoTextType", "0"},          {"AutoTextWithinArray", "0"},   {"SerialNumberDelta", "1"},
        {"TextHeight", "0.250000"},     {"TextWidth", "0.200000"},      {"StrokeFont", "Simple"},
        {"TrueTypeFont", "Times New Roman"}, {"FontResolution", "300"}, {"FontType", "1"},
        {"TextJustification", "0"},     {"LineSpacing", "0.300000"},    {"TextCurveDetail", "100"},
        {"TrueTypeScaleFactor", "1.000000"}, {"InvertedTextBorder", "0.100000"}, {"TextBold", "0"},
        {"TextUnderline", ""},          {"OpenTypeFont", ""},           {"TextCaption", "A"},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(d.second, Prop(t, d.first)) << d.first;
    // No detail was set through SetProperty, so the count is still its starting value; the 100
    // reported above does not change it.
    EXPECT_EQ(1, t->m_nCurveSegments);
}

TEST_F(TextEntityTest, PropertiesAreRefusedOrShapedByTheirRules)
{
    SLoadResult r = Load({TextRecord({{"TextCaption", "A"}})});
    CTextEntity* t = Text(r);
    EXPECT_TRUE(t->SetProperty("TextJustification", "2"));
    // A refused value leaves the stored one alone: after 3 is turned down the property still reads
    // 2. The resolution behaves the same with 0 and negative numbers.
    EXPECT_FALSE(t->SetProperty("TextJustification", "3"));
    EXPECT_EQ("2", Prop(t, "TextJustification"));
    EXPECT_FALSE(t->SetProperty("FontResolution", "0"));
    EXPECT_FALSE(t->SetProperty("FontResolution", "-300"));
    EXPECT_EQ("300", Prop(t, "FontResolution"));
    EXPECT_FALSE(t->SetProperty("TextUnderline", "1"));
    // DivuRudX1 loses what follows its first seven letters, while the shorter DivuRu is stored
    // whole.
    t->SetProperty("StrokeFont", "DivuRudX1");
    EXPECT_EQ("DivuRud", Prop(t, "StrokeFont"));
    t->SetProperty("StrokeFont", "DivuRu");
    EXPECT_EQ("DivuRu", Prop(t, "StrokeFont"));
    // Trailing blanks go from the end of each line, not just from the end of the caption.
    t->SetProperty("TextCaption", "A  \nB  ");
    EXPECT_EQ("A\nB", Prop(t, "TextCaption"));
    t->SetProperty("TextBold", "1");
    t->SetProperty("TextItalics", "1");
    // The two styles are bits of one field, and setting the second keeps the first.
    EXPECT_EQ(TEXT_STYLE_BOLD | TEXT_STYLE_ITALIC, t->m_nFontStyle);
    // The steps lie at 30 and at 600 to 601. 5000 is tried twice because it leaves the count as it
    // was: 4 after 601, but 2 after 99.
    const std::pair<const char*, int> details[] = {{"29", 1}, {"30", 2}, {"600", 3}, {"601", 4}, {"5000", 4}, {"99", 2}, {"5000", 2}};
    for (const auto& d : details) {
        t->SetProperty("TextCurveDetail", d.first);
        EXPECT_EQ(d.second, t->m_nCurveSegments) << d.first;
    }
}

TEST_F(TextEntityTest, RecordsOutsideTheirFormatFail)
{
    // Version 4 is the first one refused; 3, just below, loads.
    SLoadResult v4 = Load({TextRecord({{"TextCaption", "A"}}, 4)});
    EXPECT_NE(1, v4.iResult);
    // The record that ends exactly at the end of the data is whole.
    SLoadResult whole = Load({TextRecord({{"TextCaption", "A"}}, 3)});
    EXPECT_EQ(1, whole.iResult);
    // A count far beyond the bytes present fails before anything is allocated.
    CMarkWriter w;
    w.Str("TextEntity").U32(TEXT_RECORD_MAGIC).I32(1).I32(100000000).F32(1).F32(1);
    SLoadResult big = Load({w.m_Bytes});
    EXPECT_NE(1, big.iResult);
    // A count of 0 still carries its one point: the box, and no nodes.
    SLoadResult none = Load({TextRecord({{"TextCaption", "A"}}, 1, {{2, 3}})});
    ASSERT_EQ(1, none.iResult);
    EXPECT_EQ(2.0f, Text(none)->m_fBoxLeft);
    EXPECT_EQ(3.0f, Text(none)->m_fBoxBottom);
}

TEST_F(TextEntityTest, VersionFourIsReportedAndSent)
{
    // The drawing is loaded directly with a log of its own, so the message is looked for among
    // those of this load.
    CDocumentLog log;
    SDrawingParts parts;
    parts.entities = EntityList({TextRecord({{"TextCaption", "A"}}, 4)});
    SLoadResult r = LoadDrawing(log, Drawing(parts));
    EXPECT_EQ(0, log.SentLevel("Incompatible Mark File Entity Version, got:4, expected: <=3, name:"));
}

TEST_F(TextEntityTest, ATextStartingWithALineFeedMarksNothing)
{
    SLoadResult r = Load({TextRecord(TestText("\nA"))});
    EXPECT_TRUE(Mark(r).empty());
    // An empty line further down still takes up a line, but one at the very start ends the layout
    // with no blocks at all.
    EXPECT_EQ(nullptr, Text(r)->m_pTextBlocks);
}

TEST_F(TextEntityTest, RadialTextIsLeftJustifiedAndCurved)
{
    SLoadResult r = Load({TextRecord(TestText("AA", {{"TextRadius", "1"}, {"TextJustification", "2"}}))});
    std::vector<SStroke> s = Mark(r);
    ASSERT_EQ(4u, s.size());
    // The record asked for justification 2; with a radius set, marking changes the property itself
    // to 0.
    EXPECT_EQ("0", Prop(Text(r), "TextJustification"));
    // On the arc the two letters' feet are no longer on one line.
    EXPECT_GT(std::fabs(s[0].First().fY - s[2].First().fY) + std::fabs(s[0].Last().fY - s[3].Last().fY), 0.001f);
}

// The lowest marked point (greatest y) among the points whose x lies in
// [from, to) of the marked width.
float LowestIn(const std::vector<SStroke>& strokes, SBoxF b, float from, float to)
{
    // y grows downwards, so the lowest place is the greatest y. A slice holding no points returns
    // -1e9. The slice is half open: for a marked width of 2 starting at x = 1, 0 to 0.05 takes x
    // from 1.0 up to but not including 1.1.
    float lowest = -1e9f;
    const float w = b.fMaxX - b.fMinX;
    for (const SStroke& s : strokes)
        for (const SPointF& p : s.pts)
            if (p.fX >= b.fMinX + from * w && p.fX < b.fMinX + to * w)
                lowest = std::max(lowest, p.fY);
    return lowest;
}

// A positive radius arches the line over the top of its circle, 0 keeps it
// straight and a negative radius sets it along the bottom; both faces alike.
TEST_F(TextEntityTest, TheSignOfTheRadiusSetsTheLineOverOrUnderItsCircle)
{
    LoadDejaVu("DejaVuSans.ttf");
    const struct {
        // Five equal stroke letters and five different TrueType ones, so the curve is checked
        // through both layouts.
        const char* face;
        Pairs pairs;
    } faces[] = {
        {"stroke", TestText("AAAAA")},
        {"TrueType", TestText("ABCDE", {{"FontType", "0"}, {"TrueTypeFont", "DejaVu Sans Book"}})},
    };
    const struct {
        const char* radius;
        int iSign;  // of the middle's baseline below the ends' (y downwards)
    } radii[] = {{"0.5", -1}, {"0", 0}, {"-0.5", 1}};
    for (const auto& f : faces)
        for (const auto& c : radii) {
            SCOPED_TRACE(std::string(f.face) + " at " + c.radius);
            Pairs p = f.pairs;
            p.push_back({"TextRadius", c.radius});
            SLoadResult r = Load({TextRecord(p)});
            std::vector<SStroke> s = Mark(r);
            ASSERT_FALSE(s.empty());
            const SBoxF b = Bounds(s);
            // The right slice runs past the full width to 1.01, because at 1.0 the half-open range
            // would leave out the rightmost point.
            const float ends = std::max(LowestIn(s, b, 0, 0.05f), LowestIn(s, b, 0.95f, 1.01f));
            // The third of five equal letters covers 0.4 to 0.6 of the width; the slice is a
            // little wider to take in both its feet.
            const float middle = LowestIn(s, b, 0.39f, 0.61f);
            if (c.iSign == 0)
                EXPECT_NEAR(ends, middle, 0.01f);
            else
                EXPECT_GT(c.iSign * (middle - ends), 0.02f) << middle << " " << ends;
        }
}

TEST_F(TextEntityTest, MirroredArcsRunFromTheirStartsToTheirEnds)
{
    // The matrix reverses x and leaves y, so the arch must keep its height range while its feet
    // change sides.
    const float mirror[4] = {-1, 0, 0, 1};
    // The cast gives both entries one pointer type, which the braced list needs; null means a
    // record with no matrix.
    for (const float* m : {static_cast<const float*>(nullptr), mirror}) {
        SCOPED_TRACE(m ? "mirrored" : "plain");
        SLoadResult r = Load({TextRecord(TestText("A", {{"StrokeFont", "Simplex"}}), 2, kBox, m)});
        std::vector<SStroke> s = Mark(r);
        ASSERT_EQ(1u, s.size());
        // The arch joins its feet on the same side of them both ways round:
        // the mirror turns the arc's direction with it.
        SBoxF b = Bounds(s);
        EXPECT_NEAR(1.0f, b.fMinY, 0.01f);
        EXPECT_NEAR(1.125f, b.fMaxY, 0.01f);
        EXPECT_NEAR(1.0f, s[0].First().fY, 0.01f);
        EXPECT_NEAR(1.0f, s[0].Last().fY, 0.01f);
        // The distance is taken without its sign, since the mirrored stroke may run the other way
        // across.
        EXPECT_NEAR(0.2f, std::fabs(s[0].Last().fX - s[0].First().fX), 0.01f);
    }
}

// A hand-made line: move (1,1), curve control (1.5,2), end (2,1).
void SetCurveLine(CTextEntity& t)
{
    // The line is built by hand, with no caption or font, so a test can draw it without any
    // layout.
    TEXTBLOCK* b = NewTextBlock(nullptr, 1);
    b->pszText = nullptr;
    ASSERT_TRUE(AllocTextNodes(b, 3));
    b->pTextNodes[0] = TEXTNODE{};
    b->pTextNodes[0].nKind = TEXTNODE_MOVE;
    b->pTextNodes[0].fX = 1;
    b->pTextNodes[0].fY = 1;
    // A curve node carries the control point alone; the curve ends at the node after it, so a
    // curve must not be the last node.
    b->pTextNodes[1].nKind = TEXTNODE_CURVE;
    b->pTextNodes[1].fX = 1.5f;
    b->pTextNodes[1].fY = 2;
    b->pTextNodes[2].nKind = TEXTNODE_LINE;
    b->pTextNodes[2].fX = 2;
    b->pTextNodes[2].fY = 1;
    // The entity now holds the list, and the test gives it back with FreeTextBlocks when done.
    t.m_pTextBlocks = b;
}

TEST_F(TextEntityTest, CurvesAreMarkedInTheirChords)
{
    const std::pair<const char*, int> details[] = {{"29", 1}, {"30", 2}, {"600", 3}, {"601", 4}};
    for (const auto& d : details) {
        SCOPED_TRACE(d.first);
        CTextEntity t;
        t.SetProperty("Power", "50");
        t.SetProperty("TextCurveDetail", d.first);
        SetCurveLine(t);
        // Packets from earlier work are thrown away first, so the strokes counted below come from
        // this drawing.
        Taken();
        EXPECT_EQ(0, t.DrawTranslated());
        std::vector<SStroke> s = Strokes(Taken());
        ASSERT_EQ(1u, s.size());
        std::vector<SPointF> path = {{1, 1}};
        for (int i = 1; i <= d.second; ++i) {
            // With two chords, u = 0.5 gives (1.5, 1.5), halfway up to the control point; with one
            // chord the path is the straight line from (1,1) to (2,1). Follows rejects a wrong
            // number of chords, as the points would then miss a corner or leave the path.
            float u = static_cast<float>(i) / d.second;
            // B(t) = (1-t)^2 P0 + 2t(1-t) C + t^2 P2
            float x = (1 - u) * (1 - u) * 1 + 2 * u * (1 - u) * 1.5f + u * u * 2;
            float y = (1 - u) * (1 - u) * 1 + 2 * u * (1 - u) * 2 + u * u * 1;
            path.push_back(SPointF{x, y});
        }
        EXPECT_TRUE(Follows(s[0], path));
        t.FreeTextBlocks();
    }
}

TEST_F(TextEntityTest, PassesWaitTheirDelayBetweenThem)
{
    SLoadResult r = Load({TextRecord(TestText("A", {{"MarkPasses", "3"}, {"MarkPassDelay", "150"}}))});
    // A steady clock is used because a change of the system time must not alter the measured span.
    auto start = std::chrono::steady_clock::now();
    std::vector<SStroke> s = Mark(r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(6u, s.size());
    // Three passes have two gaps, so 2 x 150 ms is the least time they can take; the six strokes
    // are three times the two of an A.
    EXPECT_GE(ms, 300);
    // Ten times what an idle machine needs: a busy one only widens it.
    EXPECT_LT(ms, 10 * 450);
}

TEST_F(TextEntityTest, AnAbortStopsWithinOneNode)
{
    CTextEntity t;
    t.SetProperty("Power", "50");
    SetCurveLine(t);
    Taken();
    // Raised before drawing begins, so the abort is met at the first check.
    SetAbortFlag(1);
    EXPECT_NE(0, t.DrawTranslated());
    // The flag outlives this entity and would stop the markings of later tests, so it is lowered
    // before the remaining checks.
    SetAbortFlag(0);
    // Only the first node, the move, went out: nothing was lased.
    EXPECT_TRUE(Strokes(Taken()).empty());
    t.FreeTextBlocks();
}

TEST_F(TextEntityTest, AnEntityBeyondTheBannerWindowIsNeitherLaidOutNorMarked)
{
    SLoadResult r = Load({TextRecord(TestText("A"))});
    CTrackingWindow window;
    window.m_bBannerActive = 1;
    window.m_nDirection = 0;
    // The window ends at 0.5 both ways, while the text's box starts at (1, 1).
    window.m_ptCorner1 = SPointF{0, 0};
    window.m_ptCorner2 = SPointF{0.5f, 0.5f};
    CTextEntity* t = Text(r);
    t->m_pTrackingWindow = &window;
    EXPECT_TRUE(t->IsOutsideWindow());
    // Called directly, since this is the step that would lay out the text; the null list shows
    // that it was skipped.
    t->OnBeforeMarkObject();
    EXPECT_EQ(nullptr, t->m_pTextBlocks);
    Taken();
    // Being outside the window is no error: the result is 0 and not a single packet goes out.
    EXPECT_EQ(0, t->DrawTranslated());
    EXPECT_TRUE(Taken().empty());
    // The window is a local that is destroyed before the drawing, so the entity must let go of it
    // first.
    t->m_pTrackingWindow = nullptr;
}

TEST_F(TextEntityTest, TrueTypeNamesFindTheirFaces)
{
    LoadDejaVu("DejaVuSans.ttf");
    LoadDejaVu("DejaVuSans-Bold.ttf");
    const std::string dir = FILESTORE_FONT_DIR;
    // Two copies of DejaVu files are given other names inside, to supply a bold italic and a
    // "Light" face to look for.
    MakeRenamedFont(m_Root, "DejaVuSerif-Bold.ttf", dir + "serif-bi.ttf", "DejaVu Serif", "Bold Italic", 3);
    MakeRenamedFont(m_Root, "DejaVuSans.ttf", dir + "light.ttf", "Test Light", "Light", 0);
    ASSERT_TRUE(AddTrueTypeFontFile(CString((dir + "serif-bi.ttf").c_str()), 2));
    ASSERT_TRUE(AddTrueTypeFontFile(CString((dir + "light.ttf").c_str()), 2));
    // In a case with no face to find, cached is null and the check of the cache row is left out.
    struct {
        Pairs more;
        int kind;
        const char* cached;  // the cache row's name and style bits
        int style;
    } cases[] = {
        {{{"TrueTypeFont", "DejaVu Sans Book"}}, FONTKIND_TRUETYPE, "DejaVu Sans Book", 0},
        {{{"TrueTypeFont", "DejaVu Sans"}, {"TextBold", "1"}}, FONTKIND_TRUETYPE, "DejaVu Sans Bold", TRUETYPE_STYLE_BOLD},
        {{{"TrueTypeFont", "DejaVu Serif"}, {"TextBold", "1"}, {"TextItalics", "1"}}, FONTKIND_TRUETYPE,
         "DejaVu Serif Bold Italic", TRUETYPE_STYLE_BOLD | TRUETYPE_STYLE_ITALIC},
        // A "Light" face goes by its family alone.
        {{{"TrueTypeFont", "Test Light"}}, FONTKIND_TRUETYPE, "Test Light", 0},
        {{{"TrueTypeFont", "DejaVu Sans"}}, FONTKIND_STROKE, nullptr, 0},
    };
    for (const auto& c : cases) {
        Pairs p = TestText("A", {{"FontType", "0"}, {"TextFilled", "1"}});
        p.insert(p.end(), c.more.begin(), c.more.end());
        SLoadResult r = Load({TextRecord(p)});
        CTextEntity* t = Text(r);
        g_bFontsComplete = 1;
        // Building the blocks is enough to choose the font, so nothing is marked here.
        ASSERT_TRUE(t->BuildTextBlocks());
        ASSERT_NE(nullptr, t->m_pFont);
        EXPECT_EQ(c.kind, t->m_pFont->m_iFontKind);
        if (c.cached) {
            // The row is looked up separately by name and style and compared with the entity's
            // index, which proves the right face was taken and not just some TrueType face.
            const int row = FindTrueTypeFont(CString(c.cached), c.style);
            ASSERT_GE(row, 0) << c.cached;
            EXPECT_EQ(row, t->m_pFont->m_iFontIndex) << c.cached;
        }
        // Plain "DejaVu Sans" finds nothing although its file is loaded, because that face is
        // listed as "DejaVu Sans Book". The fallback for a TrueType name is Simplex, while a
        // missing stroke font gets Simple.
        if (c.kind == FONTKIND_STROKE) {
            EXPECT_TRUE(Sent("Unable to find font DejaVu Sans."));
            EXPECT_EQ(FindStrokeFont(CString("Simplex")), t->m_pFont->m_iFontIndex);
            EXPECT_EQ("0", Prop(t, "TextFilled"));
            EXPECT_EQ(0, g_bFontsComplete.load());
        }
        m_Log.Clear();
    }
}

// No face named is the default face, bold or not: the stroke fallback, and
// no missing font.
TEST_F(TextEntityTest, AnEmptyTrueTypeNameTakesTheDefaultFace)
{
    // A face is loaded so that the stroke fallback cannot be put down to an empty TrueType table.
    LoadDejaVu("DejaVuSans.ttf");
    for (const Pairs& more : {Pairs{}, Pairs{{"TextBold", "1"}}, Pairs{{"TextBold", "1"}, {"TextItalics", "1"}}}) {
        Pairs p = TestText("A", {{"FontType", "0"}, {"TextFilled", "1"}, {"TrueTypeFont", ""}});
        p.insert(p.end(), more.begin(), more.end());
        SLoadResult r = Load({TextRecord(p)});
        CTextEntity* t = Text(r);
        g_bFontsComplete = 1;
        ASSERT_TRUE(t->BuildTextBlocks());
        ASSERT_NE(nullptr, t->m_pFont);
        EXPECT_EQ(FONTKIND_STROKE, t->m_pFont->m_iFontKind);
        EXPECT_EQ(FindStrokeFont(CString("Simplex")), t->m_pFont->m_iFontIndex);
        EXPECT_EQ("0", Prop(t, "TextFilled"));
        // Both the sent and the stored messages are searched, since the report must not appear in
        // either.
        for (const std::string& sent : m_Log.SentTexts())
            EXPECT_EQ(std::string::npos, sent.find("Unable to find font")) << sent;
        EXPECT_FALSE(Stored("Unable to find font")) << more.size();
        // The flag stays at 1, unlike for a named face that is not found; the number of extra
        // pairs printed tells which variant failed.
        EXPECT_EQ(1, g_bFontsComplete.load()) << more.size();
        m_Log.Clear();
    }
}

TEST_F(TextEntityTest, ABarcodeTextInAMissingFontShrinks)
{
    CTextEntity t;
    t.SetProperty("FontType", "0");
    t.SetProperty("TrueTypeFont", "Missing");
    t.SetProperty("TextCaption", "12");
    // The entity is set up without a record, so its letter size starts from the defaults, 0.25 by
    // 0.2.
    t.m_bBarcodeFit = 1;
    t.m_fBoxRight = 1;
    t.m_fBoxBottom = 0.3f;
    t.BuildTextBlocks();
    // Height and width do not shrink by one factor: 0.175 is 0.7 of 0.25, but 0.7 of 0.2 would be
    // 0.14 and not 0.105.
    EXPECT_NEAR(0.175f, t.m_fTextHeight, 1e-6);
    EXPECT_NEAR(0.105f, t.m_fTextWidth, 1e-6);
}

TEST_F(TextEntityTest, FilledTrueTypeTextLasesInsideItsGlyphBoxes)
{
    LoadDejaVu("DejaVuSans.ttf");
    for (const char* invert : {"0", "1"}) {
        SCOPED_TRACE(invert);
        SLoadResult r = Load({TextRecord(TestText("I", {{"FontType", "0"}, {"TrueTypeFont", "DejaVu Sans Book"},
                                                        {"TextFilled", "1"}, {"InvertFilledText", invert}}))});
        CTextEntity* t = Text(r);
        std::vector<SStroke> s = Mark(r);
        ASSERT_FALSE(s.empty());
        SBoxF b = Bounds(s);
        // Inverted text also lases around the letters, out to the default border of 0.1, with 0.01
        // more allowed. For x this gives 0.88 to 1.32 inverted, against 0.99 to 1.21 plain.
        const float border = invert[0] == '1' ? 0.1f + 0.01f : 0.0f;
        EXPECT_GE(b.fMinX, 1.0f - border - 0.01f);
        EXPECT_LE(b.fMaxX, 1.2f + border + 0.01f);
        EXPECT_GE(b.fMinY, 1.0f - border - 0.01f);
        EXPECT_LE(b.fMaxY, 1.25f + border + 0.3f);
        (void)t;
    }
}

// FreeType's monochrome rendering of a line of text, as pixel places (x
// right, y down) from the line's origin.
std::vector<std::pair<int, int>> RenderedLine(FT_Face face, const char* text, const STextLayoutParams& p)
{
    // Places may be negative, since they count from the line's origin on the baseline; the caller
    // shifts them.
    std::vector<std::pair<int, int>> dots;
    FT_Vector pen = {0, 0};
    for (const char* c = text; *c; ++c) {
        const SRendered g = RenderedByFreeType(face, static_cast<unsigned char>(*c), p, pen);
        // g.top counts upwards from the baseline and rows count downwards, so row 0 of a glyph
        // with top 10 lands at y = -10.
        for (int row = 0; row < g.rows; ++row)
            for (int col = 0; col < g.width; ++col)
                if (g.Dark(col, row))
                    dots.emplace_back(g.left + col, row - g.top);
        // The advance is read from the face's glyph slot, so this has to come after the call that
        // rendered the same letter. The cast drops the fraction.
        pen.x += static_cast<FT_Pos>(face->glyph->advance.x * p.fTrueTypeScaleFactor * p.fTextWidth);
    }
    return dots;
}

std::vector<Chain> ChainsOf(const std::vector<SStroke>& strokes)
{
    std::vector<Chain> chains;
    for (const SStroke& s : strokes)
        chains.push_back(s.pts);
    return chains;
}

// Filled and outlined TrueType text read back from sim/servo.pkt and drawn
// as an image at the font resolution, against FreeType's own monochrome
// rendering of the line set with its top-left pixel on the box's corner.
TEST_F(TextEntityTest, TrueTypeTextMarksFreeTypesMonochromeRendering)
{
    LoadDejaVu("DejaVuSans.ttf");
    const char* text = "Tg8&";
    auto load = [&](const char* filled) {
        return Load({TextRecord(TestText(text, {{"FontType", "0"}, {"TrueTypeFont", "DejaVu Sans Book"}, {"TextFilled", filled}}))});
    };
    SLoadResult filled = load("1");
    // The reference uses the entity's own layout values, so both images share one resolution and
    // one letter size; at 300 dots per inch px is 1/300 inch.
    const STextLayoutParams p = Text(filled)->LayoutParams();
    const float px = 1.0f / static_cast<float>(p.iFontResolution);
    std::vector<std::pair<int, int>> dots =
        RenderedLine(GetTrueTypeFace(FindTrueTypeFont(CString("DejaVu Sans Book"), 0)), text, p);
    ASSERT_FALSE(dots.empty());
    // The extent of the dots fixes the image's size and the shift to the box's corner: a dot in
    // column minCol is painted at x0.
    int minCol = dots[0].first, minRow = dots[0].second, maxCol = minCol, maxRow = minRow;
    for (const auto& d : dots) {
        minCol = std::min(minCol, d.first), maxCol = std::max(maxCol, d.first);
        minRow = std::min(minRow, d.second), maxRow = std::max(maxRow, d.second);
    }
    // Pixel centres of both images lie half a pixel inside the corner.
    const float x0 = 1.0f + px / 2, y0 = 1.0f + px / 2;
    // Both images come from this one lambda, so their pixels can be compared by index.
    auto image = [&]() { return CPacketImage(x0, y0, x0 + (maxCol - minCol) * px, y0 + (maxRow - minRow) * px, px); };
    CPacketImage reference = image();
    for (const auto& d : dots)
        reference.Paint(x0 + (d.first - minCol) * px, y0 + (d.second - minRow) * px);

    CPacketImage marked = image();
    marked.Draw(ChainsOf(Mark(filled)), false);
    // The marked pixels, moved by at most a pixel each way (bitmap rows and
    // runs are marked on pixel edges, which fall between pixel centres):
    // the best shift differs from the rendering at its edges only.
    auto uniform = [&](int x, int y) {
        for (int v = y - 1; v <= y + 1; ++v)
            for (int u = x - 1; u <= x + 1; ++u)
                if (reference.DarkPixel(u, v) != reference.DarkPixel(x, y))
                    return false;
        return true;
    };
    int dark = 0, best = -1, bestInterior = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            int differ = 0, interior = 0;
            // Counted afresh for each of the nine shifts, so it ends as the count of one image and
            // not nine times that.
            dark = 0;
            for (int y = 0; y < reference.Height(); ++y)
                for (int x = 0; x < reference.Width(); ++x) {
                    dark += reference.DarkPixel(x, y);
                    if (reference.DarkPixel(x, y) != marked.DarkPixel(x + dx, y + dy)) {
                        ++differ;
                        interior += uniform(x, y);
                    }
                }
            // The negative start lets the first shift in. bestInterior is taken together with
            // best, so both describe the same shift, and equal results keep the earlier one.
            if (best < 0 || differ < best)
                best = differ, bestInterior = interior;
        }
    // Two blank images would agree perfectly; this makes sure there was something to compare.
    ASSERT_GT(dark, 1000);
    EXPECT_EQ(0, bestInterior);
    // With 2000 dark pixels, up to 200 may differ, and the check before this one has shown that
    // none of them lies inside a uniform area.
    EXPECT_LE(best, dark / 10) << best << " of " << dark;

    // Outlines: every point the beam passed lies within a pixel or two of
    // the rendering's edge (unhinted outlines against a hinted rendering,
    // whose rows sit on pixel edges), three pixel centres at most.
    std::vector<SPointF> edge;
    // An edge pixel is a dark one with a light neighbour to the left, right, above or below.
    for (int y = 0; y < reference.Height(); ++y)
        for (int x = 0; x < reference.Width(); ++x)
            if (reference.DarkPixel(x, y) &&
                (!reference.DarkPixel(x - 1, y) || !reference.DarkPixel(x + 1, y) || !reference.DarkPixel(x, y - 1) ||
                 !reference.DarkPixel(x, y + 1)))
                edge.push_back(reference.Centre(x, y));
    SLoadResult outlined = load("0");
    const std::vector<SStroke> strokes = Mark(outlined);
    ASSERT_FALSE(strokes.empty());
    float worst = 0;
    // The check runs one way: it finds the beam point farthest from the edge, which shows that
    // nothing strays, not that the whole outline was drawn.
    for (const SStroke& s : strokes)
        for (const SPointF& q : s.pts) {
            float best = 1e9f;
            for (const SPointF& e : edge)
                best = std::min(best, std::hypot(q.fX - e.fX, q.fY - e.fY));
            worst = std::max(worst, best);
        }
    EXPECT_LE(worst, 3.0f * px) << worst / px << " pixels";
}

}  // namespace
