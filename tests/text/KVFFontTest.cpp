/*
 * Checks how the strokes of a stroke font become the nodes of a text line, both straight and
 * around a circle. A test writes a small font into a temporary root, loads it into the shared
 * table and lays out text through a font object that refers to the table row. The resulting nodes
 * are compared by kind and position, with y growing downwards. In the straight cases 1000 font
 * units span the text width and height, while the circle cases measure from the centre of the
 * circle. The table is cleared before and after each test, so row numbers start at 0.
 */
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CKVFFont.h"
#include "CString.h"
#include "KvfWriter.h"
#include "Log.h"
#include "MarkFuncs.h"
#include "StrokeFontTable.h"
#include "TempRoot.h"

namespace {

// A 1000-unit glyph becomes 0.2 wide and 0.25 high, and the following line lies 0.3 lower.
const STextLayoutParams kParams = {0.25f, 0.2f, 1.0f, 0.0f, 0.3f, 300, 96};
const float kTol = 1e-5f;

struct SNode {
    uint32_t nKind;
    float fX, fY;
};

// One line laid out by a font, freed with its block.
class CLine {
public:
    explicit CLine(const char* text, int lineNumber = 1) : m_strText(text)
    {
        // Zeroing gives the block a null node array and a count of 0, which the tests of refused
        // layouts look for and which the destructor meets if no layout took place.
        memset(&m_Block, 0, sizeof(m_Block));
        // The block points into this object's own string, so the string must live as long as the
        // block.
        m_Block.pszText = &m_strText[0];
        m_Block.nLineNumber = lineNumber;
    }
    ~CLine() { FreeTextNodes(&m_Block); }

    TEXTBLOCK* Block() { return &m_Block; }
    int Count() const { return m_Block.nNodes; }
    const TEXTNODE& operator[](int i) const { return m_Block.pTextNodes[i]; }
    // Copies the points out, so that the layout of one line can serve as the expected value for
    // another.
    std::vector<SNode> Points() const
    {
        std::vector<SNode> points;
        for (int i = 0; i < m_Block.nNodes; ++i)
            points.push_back(SNode{m_Block.pTextNodes[i].nKind, m_Block.pTextNodes[i].fX, m_Block.pTextNodes[i].fY});
        return points;
    }

private:
    // A copy would point at the text of the first object and free the same node array a second
    // time.
    CLine(const CLine&) = delete;
    CLine& operator=(const CLine&) = delete;
    std::string m_strText;
    TEXTBLOCK m_Block;
};

// The count is asserted first so that the loop cannot index past the array. An ASSERT leaves only
// this helper, and the calling test goes on. Arc starts, centres and foci are not compared here.
void ExpectNodes(const std::vector<SNode>& expected, const CLine& line)
{
    ASSERT_EQ(static_cast<int>(expected.size()), line.Count());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].nKind, line[static_cast<int>(i)].nKind);
        EXPECT_NEAR(expected[i].fX, line[static_cast<int>(i)].fX, kTol);
        EXPECT_NEAR(expected[i].fY, line[static_cast<int>(i)].fY, kTol);
    }
}

class KVFFontTest : public CTempRootTest {
protected:
    void SetUp() override { ClearStrokeFontTable(); }
    void TearDown() override { ClearStrokeFontTable(); }

    // The name serves both as the file name and for the search afterwards, so it must equal the
    // name stored inside the font.
    int Load(const CKvfWriter& font, const char* name)
    {
        std::string path = std::string("/home/fonts/") + name + ".kvf";
        font.WriteTo(m_Root, path);
        EXPECT_TRUE(AddStrokeFontFile(CString(path.c_str()), STROKE_LOCATION_HOME));
        return FindStrokeFont(CString(name));
    }
};

// The test font's 'A' at 0.2 x 0.25 inches: the baseline at y 0.25.
const std::vector<SNode> kStraightA = {
    {TEXTNODE_MOVE, 0.0f, 0.25f}, {TEXTNODE_LINE, 0.1f, 0.0f}, {TEXTNODE_LINE, 0.2f, 0.25f}, {TEXTNODE_MOVE, 0.05f, 0.125f}, {TEXTNODE_LINE, 0.15f, 0.125f}};

// Takes the nodes by value, so the shared expected letter stays unchanged.
std::vector<SNode> Shifted(std::vector<SNode> nodes, float dx, float dy)
{
    for (SNode& n : nodes) {
        n.fX += dx;
        n.fY += dy;
    }
    return nodes;
}

TEST_F(KVFFontTest, StraightLetterInInches)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    EXPECT_EQ(FONTKIND_STROKE, font.m_iFontKind);
    CLine line("A");
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), kParams));
    ExpectNodes(kStraightA, line);
    SBoxF box = GetTextNodesExtents(line.Block()->pTextNodes, line.Count());
    EXPECT_NEAR(0.0f, box.fMinX, kTol);
    EXPECT_NEAR(0.0f, box.fMinY, kTol);
    EXPECT_NEAR(0.2f, box.fMaxX, kTol);
    EXPECT_NEAR(0.25f, box.fMaxY, kTol);
}

TEST_F(KVFFontTest, TheFallbackFontsLoadSideBySide)
{
    int simple = Load(SimpleStrokeFont(), "Simple");
    int simplex = Load(SimplexStrokeFont(), "Simplex");
    int test = Load(TestStrokeFont(), "TestFont");
    // Rows are given out in the order of loading, and loading a further font does not move the
    // earlier ones.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), (std::vector<int>{simple, simplex, test}));
    const struct {
        int iRow;
        std::vector<uint32_t> kinds;
    } cases[] = {{simple, {TEXTNODE_MOVE, TEXTNODE_LINE, TEXTNODE_LINE}},
                 {simplex, {TEXTNODE_MOVE, TEXTNODE_ARC}},
                 {test, {TEXTNODE_MOVE, TEXTNODE_LINE, TEXTNODE_LINE, TEXTNODE_MOVE, TEXTNODE_LINE}}};
    for (const auto& c : cases) {
        CKVFFont font(c.iRow);
        CLine line("A");
        CLogCapture log;
        ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), kParams));
        std::vector<uint32_t> kinds;
        for (const SNode& n : line.Points())
            kinds.push_back(n.nKind);
        EXPECT_EQ(c.kinds, kinds);
        EXPECT_TRUE(log.Lines().empty());  // no assertion line on a sound font
    }
}

TEST_F(KVFFontTest, LaterLinesAndCharactersMoveOn)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    const struct {
        const char* pszText;
        int iLine;
        float fExtra;
        std::vector<SNode> expected;
    } cases[] = {
        {"A", 3, 0, Shifted(kStraightA, 0, 0.6f)},
        // A character the font lacks makes nothing and takes no room.
        {"\x01" "A", 1, 0, kStraightA},
        {"\xC4" "A", 1, 0, kStraightA},
        // The space is one move, which the move of the next 'A' replaces.
        {" A", 1, 0, Shifted(kStraightA, 0.1f, 0)},
        {" A", 1, 0.05f, Shifted(kStraightA, 0.15f, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszText);
        STextLayoutParams params = kParams;
        params.fExtraCharSpacing = c.fExtra;
        CLine line(c.pszText, c.iLine);
        ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), params));
        ExpectNodes(c.expected, line);
    }
    // The second letter starts one advance of 0.2 further on. Its opening move stays, because it
    // follows a line and not another move.
    CLine two("AA");
    ASSERT_TRUE(font.GetNodesAndCenters(two.Block(), kParams));
    std::vector<SNode> expected = kStraightA;
    for (const SNode& n : Shifted(kStraightA, 0.2f, 0))
        expected.push_back(n);
    ExpectNodes(expected, two);
}

TEST_F(KVFFontTest, MovesMergeOnlyOnStraightLines)
{
    CKvfWriter writer("Moves");
    // The second move replaces the first on a straight line: (100, 200) gives x 0.1 * 0.2 = 0.02
    // and y 0.25 - 0.2 * 0.25 = 0.2. Around a circle both moves are kept, hence three nodes.
    writer.Add(SKvfGlyph{'M', 1000, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_MOVE, 100, 200, 0, 0}, {KVF_LINE, 1000, 0, 0, 0}}});
    CKVFFont font(Load(writer, "Moves"));
    CLine straight("M");
    ASSERT_TRUE(font.GetNodesAndCenters(straight.Block(), kParams));
    ExpectNodes({{TEXTNODE_MOVE, 0.02f, 0.2f}, {TEXTNODE_LINE, 0.2f, 0.25f}}, straight);
    CLine radial("M");
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(radial.Block(), kParams, 2.0f));
    EXPECT_EQ(3, radial.Count());
    EXPECT_EQ(TEXTNODE_MOVE, radial[0].nKind);
    EXPECT_EQ(TEXTNODE_MOVE, radial[1].nKind);
}

TEST_F(KVFFontTest, UnknownStrokeKindJumpsToThePen)
{
    CKvfWriter writer("Odd");
    writer.Add(SKvfGlyph{'A', 1000, {{KVF_LINE, 1000, 0, 0, 0}}});
    // Kind 7 is no known stroke. It becomes a move to the origin of the character, and its own
    // coordinates (300, 300) are ignored. 'B' starts at x 0.2 after the advance of 'A', so its
    // first line ends at 0.2 + 0.1 = 0.3 and the move goes back to (0.2, 0.25).
    writer.Add(SKvfGlyph{'B', 500, {{KVF_LINE, 500, 1000, 0, 0}, {7, 300, 300, 0, 0}, {KVF_LINE, 0, 0, 0, 0}}});
    CKVFFont font(Load(writer, "Odd"));
    CLine line("AB");
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), kParams));
    ExpectNodes({{TEXTNODE_LINE, 0.2f, 0.25f}, {TEXTNODE_LINE, 0.3f, 0.0f}, {TEXTNODE_MOVE, 0.2f, 0.25f}, {TEXTNODE_LINE, 0.2f, 0.25f}}, line);
}

// Arcs keep where they start, their centre and the foci of the ellipse the
// scales make of the font's circle.
TEST_F(KVFFontTest, ArcsCarryStartCentreAndFoci)
{
    CKvfWriter writer("Arcs");
    writer.Add(SKvfGlyph{'O', 1000, {{KVF_ARC, 1000, 500, 500, 500}, {KVF_ARC_OTHER, 0, 500, 500, 500}}});
    CKVFFont font(Load(writer, "Arcs"));
    // A focus lies sqrt(|rx² - ry²|) from the centre on the longer axis: sqrt(0.04 - 0.0225) =
    // 0.1322876 for the wide letter and sqrt(0.0225 - 0.01) = 0.1118034 for the tall one. Focus 1
    // is the left one or, as y grows downwards, the lower one. The radius of 500 is the distance
    // from the arc's end to its centre; the first start, at the pen, is farther away.
    const struct {
        float fWidth, fHeight;
        float fFocusDX, fFocusDY;  // focus 1 relative to the centre
    } cases[] = {
        {0.4f, 0.3f, -0.1322876f, 0},  // r = 500: rx 0.2, ry 0.15
        {0.2f, 0.3f, 0, 0.1118034f},   // rx 0.1, ry 0.15
        {0.3f, 0.3f, 0, 0},            // a circle: both foci at the centre
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWidth);
        STextLayoutParams params = kParams;
        params.fTextWidth = c.fWidth;
        params.fTextHeight = c.fHeight;
        CLine line("O");
        ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), params));
        ASSERT_EQ(2, line.Count());
        float cx = 0.5f * c.fWidth, cy = 0.5f * c.fHeight;
        const TEXTNODE& first = line[0];
        EXPECT_EQ(static_cast<uint32_t>(TEXTNODE_ARC), first.nKind);
        // The line's first arc starts at the pen on the baseline.
        EXPECT_NEAR(0.0f, first.fStartX, kTol);
        EXPECT_NEAR(c.fHeight, first.fStartY, kTol);
        EXPECT_NEAR(c.fWidth, first.fX, kTol);
        EXPECT_NEAR(cy, first.fY, kTol);
        EXPECT_NEAR(cx, first.fCentreX, kTol);
        EXPECT_NEAR(cy, first.fCentreY, kTol);
        EXPECT_NEAR(cx + c.fFocusDX, first.fFocus1X, kTol);
        EXPECT_NEAR(cy + c.fFocusDY, first.fFocus1Y, kTol);
        EXPECT_NEAR(cx - c.fFocusDX, first.fFocus2X, kTol);
        EXPECT_NEAR(cy - c.fFocusDY, first.fFocus2Y, kTol);
        const TEXTNODE& second = line[1];
        // The direction is a flag added to the arc kind, so code that compares the kind must allow
        // for both bits.
        EXPECT_EQ(static_cast<uint32_t>(TEXTNODE_ARC | TEXTNODE_ARC_REVERSE), second.nKind);
        // Compared exactly, because an arc has to begin at the very point where the previous node
        // ended.
        EXPECT_EQ(first.fX, second.fStartX);
        EXPECT_EQ(first.fY, second.fStartY);
    }
}

TEST_F(KVFFontTest, MirroringReversesTheArcsButKeepsTheirEnds)
{
    CKVFFont font(Load(SimplexStrokeFont(), "Simplex"));
    CLine line("A");
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), kParams));
    ASSERT_EQ(2, line.Count());
    // Negating x turns the plane over, so an arc running one way must run the other to trace the
    // same curve. The start, end and centre are mirrored with it: the end goes from 0.2 to -0.2
    // and the centre from 0.1 to -0.1.
    SAffineMatrix mirror = {-1, 0, 0, 1, 0, 0, 0};
    TransformTextNodes(mirror, line.Block()->pTextNodes, line.Count());
    const TEXTNODE& arc = line[1];
    EXPECT_EQ(static_cast<uint32_t>(TEXTNODE_ARC | TEXTNODE_ARC_REVERSE), arc.nKind);
    EXPECT_NEAR(line[0].fX, arc.fStartX, kTol);
    EXPECT_NEAR(-0.2f, arc.fX, kTol);
    EXPECT_NEAR(-0.1f, arc.fCentreX, kTol);
}

// On an arc a one-character line stands on the top of the circle, its
// middle at angle 0, upright.
TEST_F(KVFFontTest, OneCharacterOnAnArcIsCentredAtTheTop)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    const float radius = 2.0f;
    CLine line("A");
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(line.Block(), kParams, radius));
    // The five nodes are the left foot, the apex, the right foot and the two ends of the bar, in
    // the order of the straight letter. Around a circle the coordinates are relative to its
    // centre, so the top has a negative y.
    ASSERT_EQ(5, line.Count());
    const float tol = 2e-3f;  // the sine table's step at two inches
    EXPECT_NEAR(0.0f, line[1].fX, tol);  // the apex straight above the centre
    EXPECT_NEAR(-line[2].fX, line[0].fX, tol);  // the feet, either side, level
    EXPECT_NEAR(-0.1f, line[0].fX, tol);
    EXPECT_NEAR(line[2].fY, line[0].fY, tol);
    EXPECT_NEAR(radius, std::hypot(line[0].fX, line[0].fY), tol);  // the first foot on the circle
    // The letter keeps its shape and is not bent: the apex stays the full height of 0.25 above the
    // feet, and the bar half of it.
    EXPECT_NEAR(line[0].fY - 0.25f, line[1].fY, tol);
    EXPECT_NEAR(line[0].fY - 0.125f, line[3].fY, tol);  // the bar
    EXPECT_NEAR(-line[4].fX, line[3].fX, tol);
}

TEST_F(KVFFontTest, LinesOnAnArcAreCentredAndTurnFromCharacterToCharacter)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    STextLayoutParams params = kParams;
    params.fExtraCharSpacing = 0.1f;
    // Nodes 0 to 4 belong to the first 'A' and 5 to 9 to the second. Had the missing character
    // taken its own spacing, the gap between the inner feet would be 0.2 instead of 0.1.
    CLine line("AxA");  // 'x' is not in the font: no room, no spacing
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(line.Block(), params, 1.0f));
    ASSERT_EQ(10, line.Count());
    const float tol = 2e-3f;
    EXPECT_NEAR(-line[5].fX, line[2].fX, tol);  // the inner feet mirror each other
    EXPECT_NEAR(line[5].fY, line[2].fY, tol);
    EXPECT_NEAR(-line[7].fX, line[0].fX, tol);  // and so do the outer ones
    EXPECT_NEAR(0.1f, std::hypot(line[5].fX - line[2].fX, line[5].fY - line[2].fY), 3e-3f);  // the spacing alone between them
    // An apex that was not turned would lie at -(1.0 + 0.25) = -1.25. Turning the letter to either
    // side brings it lower, which means a larger y.
    EXPECT_GT(line[1].fY, -1.25f + tol);          // both apexes are turned off the top
    EXPECT_LT(line[1].fX, 0);
    EXPECT_GT(line[6].fX, 0);
}

// A negative radius sets the line along the bottom of its circle: one
// character stands upright straight below the centre, and a longer line
// still reads left to right with its middle lowest.
TEST_F(KVFFontTest, ANegativeRadiusSetsTheLineAlongTheBottomOfTheCircle)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    const float tol = 2e-3f;
    CLine one("A");
    // The sign only chooses the side of the circle; the distance of the feet from the centre is
    // still 2.0.
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(one.Block(), kParams, -2.0f));
    ASSERT_EQ(5, one.Count());
    EXPECT_NEAR(0.0f, one[1].fX, tol);
    EXPECT_NEAR(-0.1f, one[0].fX, tol);  // the left foot on the left
    EXPECT_NEAR(0.1f, one[2].fX, tol);
    EXPECT_NEAR(one[2].fY, one[0].fY, tol);
    EXPECT_NEAR(2.0f, std::hypot(one[0].fX, one[0].fY), tol);
    EXPECT_GT(one[0].fY, 0.0f);                       // below the centre
    EXPECT_NEAR(one[0].fY - 0.25f, one[1].fY, tol);  // the apex above its feet: upright
    CLine three("AAA");
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(three.Block(), kParams, -1.0f));
    // Each letter has five nodes, so 0, 5 and 10 are the left feet, 2, 7 and 12 the right feet,
    // and 11 is the apex of the last letter.
    ASSERT_EQ(15, three.Count());
    EXPECT_LT(three[0].fX, three[5].fX);
    EXPECT_LT(three[5].fX, three[10].fX);
    EXPECT_NEAR(three[7].fY, three[5].fY, tol);  // the middle glyph level, lowest
    EXPECT_GT(three[5].fY, three[0].fY + tol);
    EXPECT_NEAR(three[12].fY, three[0].fY, tol);  // the outer feet mirror each other
    EXPECT_NEAR(-three[12].fX, three[0].fX, tol);
    EXPECT_LT(three[11].fY, three[10].fY - 0.2f);  // the last still upright
}

TEST_F(KVFFontTest, ARadiusOfZeroOrNotFiniteLaysOutStraight)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    // A circle needs a finite radius other than zero. For the other values the radial call must
    // give exactly the nodes of the straight layout and still report success.
    for (float radius : {0.0f, NAN, INFINITY, -INFINITY}) {
        CLine line("A");
        ASSERT_TRUE(font.GetNodesAndCenters_Radial(line.Block(), kParams, radius));
        ExpectNodes(kStraightA, line);
    }
}

// Sizes come from mark files: a tiny radius or huge letters still give a line.
TEST_F(KVFFontTest, ExtremeRadiiAndSizesStayInRange)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    // The first two cases make the letters far wider than the whole circle, and the others make
    // the width itself huge, infinite or not a number. What is required is success with five nodes
    // for each letter; the coordinates are not checked.
    const struct {
        float fRadius;
        float fWidth;
    } cases[] = {{1e-7f, 0.2f}, {1e-30f, 0.2f}, {1.0f, 1e30f}, {1.0f, INFINITY}, {1.0f, NAN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fRadius);
        STextLayoutParams params = kParams;
        params.fTextWidth = c.fWidth;
        CLine line("AA");
        EXPECT_TRUE(font.GetNodesAndCenters_Radial(line.Block(), params, c.fRadius));
        EXPECT_EQ(10, line.Count());
    }
}

TEST_F(KVFFontTest, FilledSlotsAnswerWithTheOutlineSlots)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    // The calls go through the base class, as a caller would make them who does not know the kind
    // of font. Strokes enclose no area to fill, so the filled variants return the same nodes as
    // the outline ones, straight and around a circle.
    CSmartFont& smart = font;
    CLine outline("A A"), filled("A A"), outlineFilled("A A");
    ASSERT_TRUE(smart.GetNodesAndCenters(outline.Block(), kParams));
    ASSERT_TRUE(smart.GetFilledNodes(filled.Block(), kParams));
    ASSERT_TRUE(smart.GetOutlineFilledNodes(outlineFilled.Block(), kParams));
    ExpectNodes(outline.Points(), filled);
    ExpectNodes(outline.Points(), outlineFilled);
    CLine radial("A A"), radialFilled("A A"), radialOutlineFilled("A A");
    ASSERT_TRUE(smart.GetNodesAndCenters_Radial(radial.Block(), kParams, 3));
    ASSERT_TRUE(smart.GetFilledNodes_Radial(radialFilled.Block(), kParams, 3));
    ASSERT_TRUE(smart.GetOutlineFilledNodes_Radial(radialOutlineFilled.Block(), kParams, 3));
    ExpectNodes(radial.Points(), radialFilled);
    ExpectNodes(radial.Points(), radialOutlineFilled);
}

TEST_F(KVFFontTest, ALineOfUnknownCharactersHasNoNodes)
{
    CKVFFont font(Load(TestStrokeFont(), "TestFont"));
    CLine line("xyz");
    // An empty result counts as success, with a null array and a count of 0. The second call runs
    // on the block left by the first, so a layout must be repeatable on a used block.
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), kParams));  // replaces an old array
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), kParams));
    EXPECT_EQ(0, line.Count());
    EXPECT_EQ(nullptr, line.Block()->pTextNodes);
}

TEST_F(KVFFontTest, NoFontRowIsRefused)
{
    int row = Load(TestStrokeFont(), "TestFont");
    CKVFFont none;
    // The font object keeps a row number that is looked up at each layout. It can therefore
    // outlive its row, and a layout must then be refused and logged instead of reading a font that
    // has been freed.
    CKVFFont stale(row);
    ClearStrokeFontTable();  // the row is gone
    for (CKVFFont* font : {&none, &stale}) {
        CLogCapture log;
        CLine line("A");
        EXPECT_FALSE(font->GetNodesAndCenters(line.Block(), kParams));
        EXPECT_FALSE(font->GetNodesAndCenters_Radial(line.Block(), kParams, 2));
        EXPECT_EQ(nullptr, line.Block()->pTextNodes);
        EXPECT_EQ(0, line.Count());
        EXPECT_TRUE(log.Contains("with Message:Illegal font index, in File:src/KVFFont", LOGTO_SYSLOG));
    }
}

TEST_F(KVFFontTest, ALongerHeadStillReadsTheStrokesAfterTenBytes)
{
    CKvfWriter writer("Long");
    SKvfGlyph a = TestGlyphA();
    // The glyph states a head of 12 bytes, yet 'A' must give its usual nodes, so the stated length
    // must not shift where its strokes are read. The 'B' behind it shows that the next glyph is
    // still found: its move starts at x 0.2, and its line rises to y 0.
    a.iHeadLength = 12;
    writer.Add(a).Add(SKvfGlyph{'B', 1000, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_LINE, 0, 1000, 0, 0}}});
    CKVFFont font(Load(writer, "Long"));
    CLine line("AB");
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), kParams));
    std::vector<SNode> expected = kStraightA;
    expected.push_back({TEXTNODE_MOVE, 0.2f, 0.25f});
    expected.push_back({TEXTNODE_LINE, 0.2f, 0.0f});
    ExpectNodes(expected, line);
}

}  // namespace
