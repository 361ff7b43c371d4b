/*
 * Checks the nodes that CTrueTypeFont makes from text against what FreeType gives for the same
 * glyphs. For outlines, PlacedOutline loads and places a glyph, Decomposed turns it into the
 * expected nodes, and these are compared with the nodes in a CLine's block. Filled glyphs are
 * compared as bitmaps after RenderGlyphNodes, and text on an arc is compared with positions worked
 * out from the circle. The fixture's font is row 0 of the cache, which both m_Face and font(0)
 * refer to. A face has a single glyph slot, so an outline or advance must be used before the next
 * load.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CString.h"
#include "CTrueTypeFont.h"
#include "GlyphRender.h"
#include "Log.h"
#include "TextNodeWriter.h"
#include "TrueTypeCache.h"
#include "TrueTypeTestTools.h"

namespace {

// Outlines are loaded at 300 dots per inch with 64 units to the dot: 300 * 64 = 19200.
const float UNITS = 19200.0f;  // 26.6 units per inch of outline nodes
// Hinting would move outline points to fit the pixel grid, and the exact comparisons with the
// nodes would then fail.
const FT_Int32 LOAD_OUTLINE = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

struct SNode {
    uint32_t nKind;
    float fX, fY;
    // The floats are compared exactly, so expected nodes have to be computed in the same steps as
    // the real ones: whole 26.6 units first, then one division by the units per inch.
    bool operator==(const SNode& o) const { return nKind == o.nKind && fX == o.fX && fY == o.fY; }
};

std::ostream& operator<<(std::ostream& os, const SNode& n) { return os << std::hex << n.nKind << std::dec << "(" << n.fX << "," << n.fY << ")"; }

// FreeType's own decomposition of an outline, as nodes.
std::vector<SNode> Decomposed(FT_Outline* outline, float units = UNITS)
{
    struct SRecorder {
        std::vector<SNode> nodes;
        float units;
        void Add(uint32_t kind, const FT_Vector* v) { nodes.push_back({kind, v->x / units, v->y / units}); }
    } recorder{{}, units};
    FT_Outline_Funcs funcs = {};
    funcs.move_to = [](const FT_Vector* to, void* user) { static_cast<SRecorder*>(user)->Add(TEXTNODE_MOVE, to); return 0; };
    funcs.line_to = [](const FT_Vector* to, void* user) { static_cast<SRecorder*>(user)->Add(TEXTNODE_LINE, to); return 0; };
    // A quadratic curve becomes two nodes, the control point as TEXTNODE_CURVE and then the end
    // point as TEXTNODE_LINE. A line node straight after a curve node is therefore the end of that
    // curve.
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
        static_cast<SRecorder*>(user)->Add(TEXTNODE_CURVE, c);
        static_cast<SRecorder*>(user)->Add(TEXTNODE_LINE, to);
        return 0;
    };
    // TrueType outlines have no cubic curves. Should one turn up, the nonzero return stops the
    // decomposition and fails the check below.
    funcs.cubic_to = [](const FT_Vector*, const FT_Vector*, const FT_Vector*, void*) { return 1; };
    EXPECT_EQ(0, FT_Outline_Decompose(outline, &funcs, &recorder));
    return recorder.nodes;
}

std::vector<SNode> NodesOf(const TEXTBLOCK& block, int from = 0)
{
    std::vector<SNode> nodes;
    for (int i = from; i < block.nNodes; ++i)
        nodes.push_back({block.pTextNodes[i].nKind, block.pTextNodes[i].fX, block.pTextNodes[i].fY});
    return nodes;
}

// One line of text in a block the test owns.
class CLine {
public:
    // The block points into this object's own string and owns the nodes attached to it, so a CLine
    // must not be copied: the copy would point at the other's text and free the same nodes. An
    // empty text is fine, as the pointer then leads to the terminating zero.
    explicit CLine(const std::string& text, int lineNumber = 1) : m_strText(text)
    {
        memset(&m_Block, 0, sizeof(m_Block));
        m_Block.pszText = &m_strText[0];
        m_Block.nLineNumber = lineNumber;
    }
    ~CLine() { FreeTextNodes(&m_Block); }
    TEXTBLOCK* Block() { return &m_Block; }
    const TEXTBLOCK& operator*() const { return m_Block; }

private:
    std::string m_strText;
    TEXTBLOCK m_Block;
};

const STextLayoutParams PARAMS = {0.25f, 0.2f, 1.0f, 0.0f, 0.3f, 300, 96};

class TrueTypeFontTest : public CTrueTypeTest {
protected:
    void SetUp() override
    {
        CTrueTypeTest::SetUp();
        CopyDejaVu(m_Root, "DejaVuSans.ttf", std::string(FILESTORE_FONT_DIR) + "sans.ttf");
        ASSERT_TRUE(AddTrueTypeFontFile(CString("/filestore/Talvex Fonts/sans.ttf"), TRUETYPE_LOCATION_FILESTORE));
        // Index 0 holds because sans.ttf is the first font added; fonts that a test adds to the
        // filestore later follow it.
        m_Face = GetTrueTypeFace(0);
    }

    // Loads a glyph the way the outline slots do and places it with the
    // line's scale at (x, y) 26.6 units.
    FT_Outline* PlacedOutline(FT_Face face, FT_UInt index, const STextLayoutParams& p, FT_Pos x, FT_Pos y, bool byIndex = true)
    {
        // Both resolutions are fixed at 300 to agree with UNITS, whatever the font resolution in
        // p. At 72 points the em is one inch, which is 300 pixels or 19200 units.
        FT_Set_Char_Size(face, p.nTrueTypePointSize * 64, p.nTrueTypePointSize * 64, 300, 300);
        EXPECT_EQ(0, byIndex ? FT_Load_Glyph(face, index, LOAD_OUTLINE) : FT_Load_Char(face, index, LOAD_OUTLINE));
        // The matrix is in 16.16 fixed point, and y is negated because FreeType's y goes up while
        // node y goes down: a height of 0.25 gives -16384. The shift follows the scaling, since x
        // and y are already in final units.
        FT_Matrix m = {static_cast<FT_Fixed>(p.fTrueTypeScaleFactor * p.fTextWidth * 65536), 0, 0, static_cast<FT_Fixed>(-p.fTextHeight * 65536)};
        FT_Outline_Transform(&face->glyph->outline, &m);
        FT_Outline_Translate(&face->glyph->outline, x, y);
        return &face->glyph->outline;
    }

    // Every glyph of the face converts node for node as FreeType decomposes it,
    // and the count before the conversion is what the conversion makes.
    void ExpectEveryGlyphDecomposed(FT_Face face)
    {
        const FT_Vector origin = {1234, 5678};
        for (FT_Long index = 0; index < face->num_glyphs; ++index) {
            SCOPED_TRACE(index);
            FT_Outline* outline = PlacedOutline(face, static_cast<FT_UInt>(index), PARAMS, origin.x, origin.y);
            const int count = CTrueTypeFont::CountOutlineNodes(outline);
            CLine line("");
            ASSERT_TRUE(AllocTextNodes(line.Block(), count + 5));
            CTextNodeWriter writer(line.Block());
            // The outline already stands at the origin. The origin is passed as well because an
            // outline without points, such as a space, has no position of its own and becomes a
            // lone move there.
            CTrueTypeFont::OutlineToNodes(outline, origin, UNITS, writer);
            ASSERT_EQ(count, writer.Made());
            // NodesOf reads up to nNodes, so the number made has to be stored first. The
            // allocation had five nodes to spare.
            line.Block()->nNodes = writer.Made();
            std::vector<SNode> expected = Decomposed(outline);
            if (expected.empty())
                expected.push_back({TEXTNODE_MOVE, origin.x / UNITS, origin.y / UNITS});
            ASSERT_EQ(expected, NodesOf(*line));
        }
    }

    FT_Face m_Face = nullptr;
};

TEST_F(TrueTypeFontTest, EveryGlyphOfDejaVuSansConvertsAsFreeTypeDecomposesIt)
{
    ExpectEveryGlyphDecomposed(m_Face);
}

TEST_F(TrueTypeFontTest, ContoursStartingOrEndingOffTheCurveConvertAsFreeTypeDecomposesThem)
{
    MakeOutlineFont(m_Root, std::string(FILESTORE_FONT_DIR) + "outlines.ttf", "Test Outlines", "Regular");
    ASSERT_TRUE(AddTrueTypeFontFile(CString("/filestore/Talvex Fonts/outlines.ttf"), TRUETYPE_LOCATION_FILESTORE));
    ExpectEveryGlyphDecomposed(GetTrueTypeFace(1));
    // Through the slot: every contour ends on its start and no curve is left open.
    CTrueTypeFont font(1);
    CLine line("ABCDE");
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), PARAMS));
    std::vector<SNode> nodes = NodesOf(*line);
    ASSERT_FALSE(nodes.empty());
    EXPECT_NE(TEXTNODE_CURVE, nodes.back().nKind);
    // Contours are checked where they end, at the next move or past the last node. The loop runs
    // to i == nodes.size() so that the final contour is checked too.
    SNode start = nodes[0];
    for (size_t i = 1; i <= nodes.size(); ++i) {
        if (i < nodes.size() && nodes[i].nKind != TEXTNODE_MOVE)
            continue;
        if (nodes[i - 1].nKind != TEXTNODE_MOVE) {  // the empty 'E' is a lone move
            EXPECT_EQ(start.fX, nodes[i - 1].fX) << i;
            EXPECT_EQ(start.fY, nodes[i - 1].fY) << i;
        }
        if (i < nodes.size())
            start = nodes[i];
    }
}

TEST_F(TrueTypeFontTest, AStraightLineIsItsGlyphsSetOneAdvanceApartOnItsLine)
{
    STextLayoutParams p = PARAMS;
    p.fExtraCharSpacing = 0.05f;
    CTrueTypeFont font(0);
    CLine line("Ag \x80", 2);
    ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), p));
    std::vector<SNode> expected;
    const FT_Pos y = static_cast<FT_Pos>(0.3f * UNITS);
    FT_Pos pen = 0;
    for (FT_ULong code : {FT_ULong('A'), FT_ULong('g'), FT_ULong(' '), FT_ULong(0x20AC)}) {
        FT_Outline* outline = PlacedOutline(m_Face, static_cast<FT_UInt>(code), p, pen, y, false);
        std::vector<SNode> glyph = Decomposed(outline);
        if (glyph.empty())
            glyph.push_back({TEXTNODE_MOVE, pen / UNITS, y / UNITS});
        expected.insert(expected.end(), glyph.begin(), glyph.end());
        // Each term is cut to whole units by itself, and 0.05 inches gives 960. Adding first and
        // cutting once could come out a unit larger and break the exact comparison. The advance is
        // still unscaled here, because transforming the outline does not touch it.
        pen += static_cast<FT_Pos>(m_Face->glyph->advance.x * p.fTrueTypeScaleFactor * p.fTextWidth) + static_cast<FT_Pos>(0.05f * UNITS);
    }
    EXPECT_EQ(expected, NodesOf(*line));
    float left = expected[0].fX, bottom = expected[0].fY;
    // The bottom is the largest y because y grows downwards. Curve control points count towards
    // the extents as well.
    for (const SNode& n : expected)
        left = std::min(left, n.fX), bottom = std::max(bottom, n.fY);
    EXPECT_EQ(left, line.Block()->fLeft);
    EXPECT_EQ(bottom, line.Block()->fBottom);
}

TEST_F(TrueTypeFontTest, BytesFrom0x80To0x9FStandForTheirWindows1252Characters)
{
    const struct {
        // 0x80 to 0x9F differ from Unicode in Windows-1252, so 0x80 becomes 0x20AC. 0x81 has no
        // character there and stays as it is, as do bytes outside the range such as 0xA9.
        char cByte;
        FT_ULong code;
    } cases[] = {{'\x80', 0x20AC}, {'\x81', 0x81}, {'\x8A', 0x160}, {'\x9F', 0x178}, {'\xA9', 0xA9}, {'A', 'A'}};
    CTrueTypeFont font(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CLine line(std::string(1, c.cByte));
        ASSERT_TRUE(font.GetNodesAndCenters(line.Block(), PARAMS));
        std::vector<SNode> expected = Decomposed(PlacedOutline(m_Face, static_cast<FT_UInt>(c.code), PARAMS, 0, 0, false));
        if (expected.empty())
            expected.push_back({TEXTNODE_MOVE, 0, 0});
        EXPECT_EQ(expected, NodesOf(*line));
    }
}

TEST_F(TrueTypeFontTest, ALineOfThirtyEuroSignsFitsItsNodeArrayInEverySlot)
{
    const std::string euros(30, '\x80');
    FT_Outline* outline = PlacedOutline(m_Face, 0x20AC, PARAMS, 0, 0, false);
    const int perGlyph = CTrueTypeFont::CountOutlineNodes(outline);
    CTrueTypeFont font(0);
    CLogCapture log;
    CLine outlines(euros), filled(euros), outlineFilled(euros), radial(euros), radialFilled(euros), radialOutlineFilled(euros);
    ASSERT_TRUE(font.GetNodesAndCenters(outlines.Block(), PARAMS));
    ASSERT_TRUE(font.GetFilledNodes(filled.Block(), PARAMS));
    ASSERT_TRUE(font.GetOutlineFilledNodes(outlineFilled.Block(), PARAMS));
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(radial.Block(), PARAMS, 2.0f));
    ASSERT_TRUE(font.GetFilledNodes_Radial(radialFilled.Block(), PARAMS, 2.0f));
    ASSERT_TRUE(font.GetOutlineFilledNodes_Radial(radialOutlineFilled.Block(), PARAMS, 2.0f));
    // An outlined glyph takes perGlyph nodes and a filled one a single node. The combined slots
    // hold both kinds, with the 30 glyph nodes in front.
    EXPECT_EQ(30 * perGlyph, outlines.Block()->nNodes);
    EXPECT_EQ(30, filled.Block()->nNodes);
    EXPECT_EQ(30 + 30 * perGlyph, outlineFilled.Block()->nNodes);
    EXPECT_EQ(30 * perGlyph, radial.Block()->nNodes);
    EXPECT_EQ(30, radialFilled.Block()->nNodes);
    EXPECT_EQ(30 + 30 * perGlyph, radialOutlineFilled.Block()->nNodes);
    for (const CLine* line : {&filled, &outlineFilled, &radialFilled, &radialOutlineFilled})
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(TEXTNODE_GLYPH, (**line).pTextNodes[i].nKind);
    // With spare nodes left, the count check stays quiet.
    for (const SLogLine& l : log.Lines())
        EXPECT_EQ(std::string::npos, l.strText.find("Assert Fired")) << l.strText;
}

TEST_F(TrueTypeFontTest, GlyphNodesRenderToFreeTypesMonochromeBitmapsInverted)
{
    STextLayoutParams p = PARAMS;
    p.iFontResolution = 600;
    p.fTextWidth = 0.3f;
    CTrueTypeFont font(0);
    const std::string text = "Ag \x80";
    CLine line(text, 2);
    ASSERT_TRUE(font.GetFilledNodes(line.Block(), p));
    ASSERT_EQ(4, line.Block()->nNodes);
    const SGlyphPlacement identity = {1, 0, 0, 1, 0, 0, 0, 600};
    ASSERT_TRUE(RenderGlyphNodes(line.Block(), static_cast<int>(text.size()), identity));
    // FreeType's y goes up, so the second line, 0.3 inches down, has a negative pen: 0.3 * 64 *
    // 600 = 11520 units at 600 dots per inch.
    FT_Vector pen = {0, -static_cast<FT_Pos>(0.3 * 64 * 600)};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const TEXTNODE& node = line.Block()->pTextNodes[i];
        SRendered r = RenderedByFreeType(m_Face, CTrueTypeFont::CharCode(text[i]), p, pen);
        pen.x += static_cast<FT_Pos>(m_Face->glyph->advance.x * p.fTextWidth);
        EXPECT_EQ(nullptr, node.pGlyph);  // released once rendered
        ASSERT_EQ(r.rows, node.nRows);
        ASSERT_EQ(r.width, node.nWidth);
        ASSERT_EQ(r.pitch, node.nPitch);
        // FreeType sets a bit for ink and the node clears it, so a byte 0xF0 is expected as 0x0F.
        for (size_t k = 0; k < r.pixels.size(); ++k)
            ASSERT_EQ(static_cast<unsigned char>(~r.pixels[k]), node.pPixels[k]) << k;
        if (r.rows == 0)
            continue;  // the space has no box of its own
        EXPECT_FLOAT_EQ(r.left / 600.0f, node.fLeft);
        // FreeType measures the top upwards from the origin, hence the sign. A bitmap whose top is
        // at -150 pixels starts 0.25 inches down.
        EXPECT_FLOAT_EQ(-r.top / 600.0f, node.fTop);
        EXPECT_FLOAT_EQ(r.left / 600.0f + r.width / 600.0f, node.fRight);
        EXPECT_FLOAT_EQ(-r.top / 600.0f + r.rows / 600.0f, node.fBottom);
    }
    // The line's extents hold every glyph; the second line sits below the first.
    EXPECT_GT(line.Block()->fBottom, 0.3f);
    EXPECT_LT(line.Block()->fTop, 0.3f);
}

TEST_F(TrueTypeFontTest, AGlyphOnAnArcStandsOnTheCircleAtItsPositionAngle)
{
    const float radius = 2.0f;
    CTrueTypeFont font(0);
    CLine straight("I"), radial("I");
    ASSERT_TRUE(font.GetNodesAndCenters(straight.Block(), PARAMS));
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(radial.Block(), PARAMS, radius));
    ASSERT_EQ(straight.Block()->nNodes, radial.Block()->nNodes);
    // One glyph: centred on the top of the circle, its middle at angle 0, so
    // it stands upright with its origin half an advance left of the top.
    FT_Load_Char(m_Face, 'I', LOAD_OUTLINE);
    const double advance = m_Face->glyph->advance.x * PARAMS.fTextWidth / UNITS;
    // An arc length divided by the radius is an angle in radians. Half an advance of 0.1 inches on
    // radius 2 gives -0.05, and the origin lands near (-0.1, -2.0), with negative y towards the
    // top of the circle.
    const double angle = -advance / 2 / radius;
    const double ox = radius * sin(angle), oy = -radius * cos(angle);
    for (int i = 0; i < radial.Block()->nNodes; ++i) {
        SCOPED_TRACE(i);
        const TEXTNODE& s = straight.Block()->pTextNodes[i];
        const TEXTNODE& r = radial.Block()->pTextNodes[i];
        EXPECT_EQ(s.nKind, r.nKind);
        EXPECT_NEAR(s.fX + ox, r.fX, 0.002);
        EXPECT_NEAR(s.fY + oy, r.fY, 0.002);
    }
}

TEST_F(TrueTypeFontTest, EachGlyphOnAnArcHasItsOriginOnTheCircleTurnedByItsMiddle)
{
    const float radius = 2.0f;
    STextLayoutParams p = PARAMS;
    p.fExtraCharSpacing = 0.05f;
    const std::string text = "IVA";
    CTrueTypeFont font(0);
    CLine radial(text);
    ASSERT_TRUE(font.GetNodesAndCenters_Radial(radial.Block(), p, radius));
    // Each glyph's advance (inches) and its nodes laid out alone at the origin.
    std::vector<double> advances;
    std::vector<std::vector<SNode>> glyphs;
    double length = 0;
    for (char ch : text) {
        // This call only loads the glyph for its advance. It must come before the next layout,
        // which may load other glyphs into the slot.
        PlacedOutline(m_Face, static_cast<FT_UInt>(ch), p, 0, 0, false);
        advances.push_back(m_Face->glyph->advance.x * p.fTextWidth / UNITS);
        // The extra spacing is counted on both sides of a glyph, unlike in a straight line, where
        // it is added once per glyph.
        length += advances.back() + 2 * p.fExtraCharSpacing;
        CLine alone(std::string(1, ch));
        ASSERT_TRUE(font.GetNodesAndCenters(alone.Block(), p));
        glyphs.push_back(NodesOf(*alone));
    }
    // The line is centred on the top of the circle: glyph j starts at the
    // angle of its pen and is turned by the angle of its middle.
    double pen = -length / 2;
    size_t at = 0;
    for (size_t j = 0; j < glyphs.size(); ++j) {
        SCOPED_TRACE(text[j]);
        const double start = pen / radius;
        // The middle leaves out the spacing on the left. With pen -0.4, spacing 0.05, advance 0.2
        // and radius 2, the start angle is -0.2 and the middle is -0.25 / 2 = -0.125.
        const double middle = (pen + p.fExtraCharSpacing + advances[j] / 2) / radius;
        const double ox = radius * std::sin(start), oy = -radius * std::cos(start);
        const double c = std::cos(middle), s = std::sin(middle);
        ASSERT_LE(at + glyphs[j].size(), static_cast<size_t>(radial.Block()->nNodes));
        for (const SNode& n : glyphs[j]) {
            const TEXTNODE& r = radial.Block()->pTextNodes[at++];
            EXPECT_EQ(n.nKind, r.nKind);
            // The glyph is turned about its own origin and then moved onto the circle. As y goes
            // down, a positive angle turns clockwise, so glyphs right of the top lean to the
            // right.
            EXPECT_NEAR(ox + c * n.fX - s * n.fY, r.fX, 0.002);
            EXPECT_NEAR(oy + s * n.fX + c * n.fY, r.fY, 0.002);
        }
        pen += advances[j] + 2 * p.fExtraCharSpacing;
    }
    // The arc must not hold nodes beyond those of the three glyphs.
    EXPECT_EQ(static_cast<size_t>(radial.Block()->nNodes), at);
}

}  // namespace
