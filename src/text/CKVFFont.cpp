/*
 * Turns one line of text into move, line and arc nodes read from a stroke font's byte image,
 * straight or along an arc. Both layouts run in the same order: PrepareBlock counts the strokes
 * and sizes the node array, a CNodeWriter fills it glyph by glyph through an SGlyphFrame, and
 * FinishBlock checks the tally and sets nNodes. The counting and drawing passes must skip the same
 * characters, because the writer does not check for the array's end. The filled variants forward
 * to these two layouts.
 */
#include "CKVFFont.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "CMyObject.h"
#include "StrokeFontTable.h"
#include "TextArcAngle.h"
#include "general.h"

// Where the glyph of one character stands: a glyph point (gx, gy), in inches
// with y downwards, lands at origin + gx * U + gy * V.
struct SGlyphFrame {
    // U is the glyph's x axis and V its downward y axis. They carry direction only, since the
    // writer has already scaled font units to inches.
    float fOriginX, fOriginY;
    float fUX, fUY;
    float fVX, fVY;

    // With origin (2, 0.5), U (1, 0) and V (0, 1), the point (0.1, -0.2) lands at (2.1, 0.3).
    void Place(float gx, float gy, float* pX, float* pY) const
    {
        *pX = fOriginX + gx * fUX + gy * fVX;
        *pY = fOriginY + gx * fUY + gy * fVY;
    }
};

namespace {

const char ASSERT_FILE[] = "src/KVFFont";

// Values of an item's first field. STROKE_ARC_OTHER differs from STROKE_ARC only in the
// TEXTNODE_ARC_REVERSE flag AddArc gives its node.
enum { STROKE_MOVE = 1, STROKE_LINE = 2, STROKE_ARC = 3, STROKE_ARC_OTHER = 4 };

struct SScales {
    float fX;  // inches per font unit
    float fY;
};

// Null means the font lacks the character; callers then give it neither nodes nor width. c is
// unsigned so that bytes from 0x80 up do not become negative indexes.
const unsigned char* GlyphOf(const KVFFONTENTRY& font, unsigned char c)
{
    if (!font.pImage[KVF_PRESENCE_OFFSET + c])
        return nullptr;
    return font.ppGlyphs[font.aCharMap[c]];
}

int Advance(const unsigned char* pGlyph) { return KvfS16(pGlyph + 4); }
int StrokeCount(const unsigned char* pGlyph) { return KvfS16(pGlyph + 8); }
const unsigned char* StrokeItem(const unsigned char* pGlyph, int j) { return pGlyph + KVF_GLYPH_HEAD_SIZE + j * KVF_STROKE_SIZE; }

// Width and height scale separately, so a circle in the font can become an ellipse. A text width
// of 0.5 over a box 100 units wide gives fX = 0.005.
SScales ScalesOf(const KVFFONTENTRY& font, const STextLayoutParams& params)
{
    return SScales{params.fTextWidth / KvfS16(font.pImage + KVF_BOX_WIDTH_OFFSET),
                   params.fTextHeight / KvfS16(font.pImage + KVF_BOX_HEIGHT_OFFSET)};
}

// Fills the nodes of a line glyph by glyph; a move straight after a move
// replaces it when merging.
class CNodeWriter {
public:
    // The node pointer is taken once, so the block must already have its array and keep it while
    // the writer is in use.
    CNodeWriter(TEXTBLOCK* pBlock, SScales scales, bool bMergeMoves)
        : m_pNodes(pBlock->pTextNodes), m_nMade(0), m_nMerged(0), m_Scales(scales), m_bMergeMoves(bMergeMoves)
    {
    }

    void AddGlyph(const unsigned char* pGlyph, const SGlyphFrame& frame)
    {
        for (int j = 0; j < StrokeCount(pGlyph); ++j)
            AddItem(StrokeItem(pGlyph, j), frame);
    }

    int Made() const { return m_nMade; }
    int Merged() const { return m_nMerged; }

private:
    void AddItem(const unsigned char* pItem, const SGlyphFrame& frame)
    {
        int kind = KvfS16(pItem);
        float gx = KvfS16(pItem + 2) * m_Scales.fX;
        // Font y points up and frame y points down, hence the minus sign.
        float gy = -KvfS16(pItem + 4) * m_Scales.fY;
        if (kind == STROKE_LINE) {
            TEXTNODE& node = NextNode();
            node.nKind = TEXTNODE_LINE;
            frame.Place(gx, gy, &node.fX, &node.fY);
        } else if (kind == STROKE_ARC || kind == STROKE_ARC_OTHER) {
            AddArc(pItem, kind, frame);
        } else {
            // A move, or an item of a kind no font should carry: a jump to the pen point.
            if (kind != STROKE_MOVE)
                gx = gy = 0;
            // An item of unknown kind still takes a node or a merge, because PrepareBlock counted
            // it.
            TEXTNODE& node = NextMove();
            node.nKind = TEXTNODE_MOVE;
            frame.Place(gx, gy, &node.fX, &node.fY);
        }
    }

    void AddArc(const unsigned char* pItem, int kind, const SGlyphFrame& frame)
    {
        int x = KvfS16(pItem + 2), y = KvfS16(pItem + 4);
        int cx = KvfS16(pItem + 6), cy = KvfS16(pItem + 8);
        float startX, startY;
        // An arc starts where the previous node ended. This is read before NextNode, after which
        // m_nMade - 1 would be the arc itself. With no earlier node the arc starts at the glyph's
        // origin.
        if (m_nMade > 0) {
            startX = m_pNodes[m_nMade - 1].fX;
            startY = m_pNodes[m_nMade - 1].fY;
        } else {
            frame.Place(0, 0, &startX, &startY);
        }
        TEXTNODE& node = NextNode();
        node.nKind = kind == STROKE_ARC ? TEXTNODE_ARC : (TEXTNODE_ARC | TEXTNODE_ARC_REVERSE);
        node.fStartX = startX;
        node.fStartY = startY;
        frame.Place(x * m_Scales.fX, -y * m_Scales.fY, &node.fX, &node.fY);
        float gcx = cx * m_Scales.fX, gcy = -cy * m_Scales.fY;
        frame.Place(gcx, gcy, &node.fCentreX, &node.fCentreY);
        // The radius is measured in font units, where the arc is still circular; scaling it each
        // way gives the ellipse's half axes.
        double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
        double r = sqrt(dx * dx + dy * dy);
        double rx = r * m_Scales.fX, ry = r * m_Scales.fY;
        // The foci lie on the longer axis, and this choice keeps the root's argument from going
        // negative. Half axes of 0.5 and 0.3 give d = 0.4; equal scales give d = 0, with both foci
        // at the centre.
        if (m_Scales.fX > m_Scales.fY) {
            float d = static_cast<float>(sqrt(rx * rx - ry * ry));
            frame.Place(gcx - d, gcy, &node.fFocus1X, &node.fFocus1Y);
            frame.Place(gcx + d, gcy, &node.fFocus2X, &node.fFocus2Y);
        } else {
            float d = static_cast<float>(sqrt(ry * ry - rx * rx));
            frame.Place(gcx, gcy + d, &node.fFocus1X, &node.fFocus1Y);
            frame.Place(gcx, gcy - d, &node.fFocus2X, &node.fFocus2Y);
        }
    }

    TEXTNODE& NextNode() { return m_pNodes[m_nMade++]; }

    TEXTNODE& NextMove()
    {
        // Reusing the last node drops a jump that draws nothing. The items move, move, line make 2
        // nodes and 1 merge, which still add up to the 3 counted.
        if (m_bMergeMoves && m_nMade > 0 && m_pNodes[m_nMade - 1].nKind == TEXTNODE_MOVE) {
            ++m_nMerged;
            return m_pNodes[m_nMade - 1];
        }
        return NextNode();
    }

    TEXTNODE* m_pNodes;
    int m_nMade;
    int m_nMerged;
    SScales m_Scales;
    bool m_bMergeMoves;
};

// nNodes can end up below the allocated count, as merged moves leave unused nodes at the end. A
// mismatch is reported, but the nodes made are still kept.
void FinishBlock(TEXTBLOCK* pBlock, const CNodeWriter& writer, int nCounted)
{
    if (writer.Made() + writer.Merged() != nCounted)
        ReportAssert("nIndex == num_nodes", "Stroke count wrong.", ASSERT_FILE, __LINE__);
    pBlock->nNodes = writer.Made();
}

}  // namespace

CKVFFont::CKVFFont(int iFontIndex) : CSmartFont(FONTKIND_STROKE, iFontIndex) {}

// Looks the row up afresh for each layout. On refusal the block's nodes are freed, so the caller
// is not left with those of an earlier layout.
const KVFFONTENTRY* CKVFFont::PrepareBlock(TEXTBLOCK* pBlock, int* pnCounted)
{
    const KVFFONTENTRY* pFont = GetStrokeFontEntry(m_iFontIndex);
    if (!pFont) {
        ReportAssert("m_iFontIndex != -1", "Illegal font index", ASSERT_FILE, __LINE__);
        FreeTextNodes(pBlock);
        return nullptr;
    }
    // Summed in 64 bits so that the limit is tested before the count is narrowed to int.
    long long counted = 0;
    for (const char* p = pBlock->pszText; p && *p; ++p)
        if (const unsigned char* pGlyph = GlyphOf(*pFont, static_cast<unsigned char>(*p)))
            counted += StrokeCount(pGlyph);
    // A line too long to hold its nodes is refused like a failed allocation.
    if (counted > INT_MAX / static_cast<long long>(sizeof(TEXTNODE)) || !AllocTextNodes(pBlock, static_cast<int>(counted))) {
        FreeTextNodes(pBlock);
        return nullptr;
    }
    *pnCounted = static_cast<int>(counted);
    return pFont;
}

BOOL CKVFFont::GetNodesAndCenters(TEXTBLOCK* pBlock, const STextLayoutParams& params)
{
    int nCounted = 0;
    const KVFFONTENTRY* pFont = PrepareBlock(pBlock, &nCounted);
    if (!pFont)
        return FALSE;
    SScales scales = ScalesOf(*pFont, params);
    float baseline = (pBlock->nLineNumber - 1) * params.fLineSpacing + params.fTextHeight;
    SGlyphFrame frame = {0, baseline, 1, 0, 0, 1};
    CNodeWriter writer(pBlock, scales, true);
    for (const char* p = pBlock->pszText; p && *p; ++p) {
        const unsigned char* pGlyph = GlyphOf(*pFont, static_cast<unsigned char>(*p));
        if (!pGlyph)
            continue;
        writer.AddGlyph(pGlyph, frame);
        frame.fOriginX += Advance(pGlyph) * scales.fX + params.fExtraCharSpacing;
    }
    FinishBlock(pBlock, writer, nCounted);
    return TRUE;
}

// The line number is not read here: fRadius alone sets how far the baseline lies from the arc's
// centre.
BOOL CKVFFont::GetNodesAndCenters_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius)
{
    if (!IsArcRadius(fRadius))
        return GetNodesAndCenters(pBlock, params);
    int nCounted = 0;
    const KVFFONTENTRY* pFont = PrepareBlock(pBlock, &nCounted);
    if (!pFont)
        return FALSE;
    SScales scales = ScalesOf(*pFont, params);
    // Only the characters the font has take room, so the line stays centred.
    float length = 0;
    int nPresent = 0;
    for (const char* p = pBlock->pszText; p && *p; ++p)
        if (const unsigned char* pGlyph = GlyphOf(*pFont, static_cast<unsigned char>(*p))) {
            length += Advance(pGlyph);
            ++nPresent;
        }
    // Spacing counts only between glyphs. Three glyphs with 300 units of advance, fX = 0.005 and
    // spacing 0.1 measure 1.7 inches, so s starts at -0.85.
    length = length * scales.fX + (nPresent - 1) * params.fExtraCharSpacing;
    float s = -length / 2;
    // Hundredths of a degree per inch of arc: at radius 2, k is about 2865, or 28.65 degrees.
    float k = static_cast<float>(18000.0 / (M_PI * fRadius));
    CNodeWriter writer(pBlock, scales, false);
    for (const char* p = pBlock->pszText; p && *p; ++p) {
        const unsigned char* pGlyph = GlyphOf(*pFont, static_cast<unsigned char>(*p));
        if (!pGlyph)
            continue;
        float a = Advance(pGlyph) * scales.fX;
        // The glyph's origin sits at its starting angle, but its tilt comes from the middle of its
        // advance, so it follows the arc's tangent there. Subtracting 9000 puts s = 0 at the top
        // of the circle.
        int start = TextArcAngle(static_cast<double>(k * s));
        int middle = TextArcAngle(static_cast<double>(k * (s + a / 2)));
        float c = GetCosine(middle - 9000), t = GetSine(middle - 9000);
        // At a middle angle of 0, c is 0 and t is -1, giving U (1, 0) and V (0, 1): an upright
        // glyph.
        SGlyphFrame frame = {fRadius * GetCosine(start - 9000), fRadius * GetSine(start - 9000), -t, c, -c, -t};
        writer.AddGlyph(pGlyph, frame);
        s += a + params.fExtraCharSpacing;
    }
    FinishBlock(pBlock, writer, nCounted);
    return TRUE;
}

BOOL CKVFFont::GetFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) { return GetNodesAndCenters(pBlock, params); }

BOOL CKVFFont::GetOutlineFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) { return GetNodesAndCenters(pBlock, params); }

// Forwarding to the radial layout keeps its fallback to a straight line.
BOOL CKVFFont::GetFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius)
{
    return GetNodesAndCenters_Radial(pBlock, params, fRadius);
}

BOOL CKVFFont::GetOutlineFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius)
{
    return GetNodesAndCenters_Radial(pBlock, params, fRadius);
}
