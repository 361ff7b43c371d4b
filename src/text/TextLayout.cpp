// The font choice and the layout of a text entity: lines split from the text,
// each laid out by the font, placed on the entity's anchor and transformed.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CKVFFont.h"
#include "CMyObject.h"
#include "CTrueTypeFont.h"
#include "EntityList.h"
#include "GlyphRender.h"
#include "StrokeFontTable.h"
#include "TextEntity.h"
#include "TrueTypeCache.h"
#include "general.h"

namespace {

void LogFontLine(const char* pszFormat, const CString& name)
{
    CString line;
    // %s needs a real pointer, so a name without text is logged as an empty string.
    line.Format(pszFormat, name.m_pData ? name.m_pData : "");
    WriteMarkLog(2, TRUE, line.m_pData);
}

SAffineMatrix Shift(float dx, float dy) { return SAffineMatrix{1, 0, 0, 1, dx, dy, 0}; }

// Points are row vectors: m11 and m21 feed x, m12 and m22 feed y. With m11 = m22 = 0, m12 = 1, m21
// = -1 and no offset, (1, 0) goes to (0, 1).
SPointF Apply(const SAffineMatrix& m, SPointF p)
{
    return SPointF{m.m11 * p.fX + m.m21 * p.fY + m.dx, m.m12 * p.fX + m.m22 * p.fY + m.dy};
}

SBoxF BlockBox(const TEXTBLOCK* b) { return SBoxF{b->fLeft, b->fTop, b->fRight, b->fBottom}; }

// The blocks of a text copy: runs of line feeds become NULs and count the
// lines; the first block starts the text even when its line is empty.
TEXTBLOCK* SplitLines(char* text)
{
    TEXTBLOCK* first = NewTextBlock(text, 1);
    TEXTBLOCK* last = first;
    int line = 1;
    for (char* p = text; first && *p;) {
        if (*p != '\n') {
            ++p;
            continue;
        }
        // The whole run is overwritten but each feed is counted, so "A\n\nB" gives two blocks with
        // line numbers 1 and 3. Feeds at the end of the text give no block.
        for (; *p == '\n'; ++p, ++line)
            *p = '\0';
        if (!*p)
            break;
        TEXTBLOCK* next = NewTextBlock(p, line);
        if (!next) {
            FreeTextBlockList(first);
            return nullptr;
        }
        last->pNext = next;
        last = next;
    }
    // Without a first block nothing holds the copy, so it is freed here and not by the caller.
    if (!first)
        free(text);
    return first;
}

}  // namespace

void CTextEntity::AssignFont()
{
    switch (m_nFontType) {
    case FONTTYPE_TRUETYPE: AssignTrueTypeFont(); break;
    case FONTTYPE_STROKE: AssignStrokeFont(); break;
    case FONTTYPE_OPENTYPE:
        // The text is still marked, with the Simplex stroke font in place of the one asked for.
        // Clearing ENTITY_FILLED sends LayOutBlock down the outline path.
        SetFont(new CKVFFont(FindStrokeFont(CString("Simplex"))));
        WriteMarkLog(2, TRUE, "OpenType fonts not supported in standalone marking");
        m_dwFlags &= ~ENTITY_FILLED;
        break;
    default: break;  // no font object: the layout fails
    }
}

void CTextEntity::AssignTrueTypeFont()
{
    // No face named (a barcode's text by default) asks for the default
    // face: the stroke fallback, which is no missing font.
    const bool bDefaultFace = m_strTrueTypeFont.m_iLength == 0;
    // The name must match what RowName in the cache builds, family first and then style: "Demo" in
    // bold and italic is looked up as "Demo Bold Italic" with style 3.
    CString wanted = m_strTrueTypeFont;
    if (m_nFontStyle & TEXT_STYLE_BOLD)
        wanted += " Bold";
    if (m_nFontStyle & TEXT_STYLE_ITALIC)
        wanted += " Italic";
    const int found = bDefaultFace ? -1 : FindTrueTypeFont(wanted, m_nFontStyle);
    // The font object is kept when the lookup gives the same row. The kind has to be tested too:
    // after a change to a stroke font and back, m_iTrueTypeFontIndex still holds the old row while
    // m_pFont is a stroke font.
    if (found >= 0 && found == m_iTrueTypeFontIndex && m_pFont && m_pFont->m_iFontKind == FONTKIND_TRUETYPE)
        return;
    if (found >= 0) {
        SetFont(new CTrueTypeFont(found));
        m_iTrueTypeFontIndex = found;
        return;
    }
    SetFont(new CKVFFont(-1));
    // Only a face that was named and not found counts as missing; an empty name takes the fallback
    // without a log line and leaves g_bFontsComplete alone.
    if (!bDefaultFace) {
        g_bFontsComplete = 0;
        LogFontLine("Unable to find font %s.", wanted);
    }
    // The fallback is a stroke font though m_nFontType still says TrueType. With the flag cleared,
    // LayOutBlock does not ask it for filled nodes and PlaceBlocks renders no glyphs.
    m_dwFlags &= ~ENTITY_FILLED;
    m_iTrueTypeFontIndex = -1;
    if (m_bBarcodeFit) {
        m_fTextHeight *= 0.7f;
        m_fTextWidth = m_fTextHeight * 0.6f;
    }
    m_pFont->m_iFontIndex = FindStrokeFont(CString("Simplex"));
}

void CTextEntity::AssignStrokeFont()
{
    const int found = FindStrokeFont(m_strStrokeFont);
    // As with TrueType, the kind is tested because the index outlives a change to another font
    // type.
    if (found >= 0 && found == m_iStrokeFontIndex && m_pFont && m_pFont->m_iFontKind == FONTKIND_STROKE)
        return;
    SetFont(new CKVFFont(-1));
    if (found >= 0) {
        m_pFont->m_iFontIndex = found;
        m_iStrokeFontIndex = found;
        return;
    }
    g_bFontsComplete = 0;
    LogFontLine("Unable to find font %s.", m_strStrokeFont);
    m_pFont->m_iFontIndex = FindStrokeFont(CString("Simple"));
    // -1 matches no found index, so a later lookup that succeeds replaces the fallback.
    m_iStrokeFontIndex = -1;
}

// One line through the slot its settings ask for; FALSE when it gave no nodes.
BOOL CTextEntity::LayOutBlock(TEXTBLOCK* pBlock, int k, int n)
{
    const STextLayoutParams params = LayoutParams();
    const bool filled = (m_dwFlags & ENTITY_FILLED) != 0;
    BOOL ok;
    if (m_fTextRadius != 0) {
        // Arc text gives up its justification: with 0, BuildTextBlocks joins the full boxes of the
        // lines and PlaceBlocks shifts no line sideways.
        m_nTextJustification = 0;
        // The last line sits on the set radius and each line before it one spacing further out.
        // Three lines with radius 2 and spacing 0.5 get 3, 2.5 and 2.
        const float radius = m_fTextRadius + static_cast<float>(n - k - 1) * m_fLineSpacing;
        if (filled)
            ok = m_nTextOutlineFilled ? m_pFont->GetOutlineFilledNodes_Radial(pBlock, params, radius)
                                      : m_pFont->GetFilledNodes_Radial(pBlock, params, radius);
        else
            ok = m_pFont->GetNodesAndCenters_Radial(pBlock, params, radius);
    } else if (filled && m_nFontType == FONTTYPE_TRUETYPE) {
        ok = m_nTextOutlineFilled ? m_pFont->GetOutlineFilledNodes(pBlock, params)
                                  : m_pFont->GetFilledNodes(pBlock, params);
    } else {
        ok = m_pFont->GetNodesAndCenters(pBlock, params);
    }
    // A failed call is only reported here; the nodes themselves decide below whether the line
    // counts as laid out.
    if (!ok)
        ReportAssert("bRet", "pTextNodes Null", "src/TextEntity", __LINE__);
    if (!pBlock->pTextNodes)
        return FALSE;
    if (pBlock->nNodes == 0) {
        ReportAssert("pBlock->nNodes != 0", "nNodes Null", "src/TextEntity", __LINE__);
        return FALSE;
    }
    // A stroke line's box is measured from its nodes. Lines of other fonts keep the extents their
    // block already has.
    if (m_pFont->m_iFontKind == FONTKIND_STROKE) {
        SBoxF box = GetTextNodesExtents(pBlock->pTextNodes, pBlock->nNodes);
        pBlock->fLeft = box.fMinX;
        pBlock->fTop = box.fMinY;
        pBlock->fRight = box.fMaxX;
        pBlock->fBottom = box.fMaxY;
    }
    return TRUE;
}

BOOL CTextEntity::BuildTextBlocks()
{
    if (m_strText.m_iLength == 0 || !m_strText.m_pData)
        return FALSE;
    FreeTextBlocks();
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(m_strText.m_iLength) + 1));
    if (!copy)
        return FALSE;
    memcpy(copy, m_strText.m_pData, static_cast<size_t>(m_strText.m_iLength) + 1);
    m_pTextBlocks = SplitLines(copy);
    if (!m_pTextBlocks)
        return FALSE;
    // The font must be chosen before any layout, since the choice may clear ENTITY_FILLED, which
    // LayOutBlock and PlaceBlocks read afterwards.
    AssignFont();
    if (!m_pFont) {
        FreeTextBlocks();
        return FALSE;
    }
    // The lines are counted first because the radius of an arc line depends on how many lines
    // follow it.
    int n = 0;
    for (TEXTBLOCK* b = m_pTextBlocks; b; b = b->pNext)
        ++n;
    SBoxF all = {0, 0, 0, 0};
    int k = 0;
    for (TEXTBLOCK* b = m_pTextBlocks; b; b = b->pNext, ++k) {
        if (!LayOutBlock(b, k, n)) {
            FreeTextBlocks();
            return FALSE;
        }
        const SBoxF box = BlockBox(b);
        if (k == 0) {
            all = box;
        } else if (m_pFont->m_iFontKind == FONTKIND_STROKE || m_nTextJustification == 0) {
            // The plain union of the boxes, used where the lines keep the x positions the font
            // gave them or the font is a stroke font.
            all = SBoxF{std::min(all.fMinX, box.fMinX), std::min(all.fMinY, box.fMinY), std::max(all.fMaxX, box.fMaxX),
                        std::max(all.fMaxY, box.fMaxY)};
        } else {
            // Centred and right-justified lines are shifted later by their widths, so x comes from
            // the widest line alone while y still spans all lines. Lines of width 2 and 3 give a
            // total width of 3.
            all.fMinY = std::min(all.fMinY, box.fMinY);
            all.fMaxY = std::max(all.fMaxY, box.fMaxY);
            if (box.fMaxX - box.fMinX > all.fMaxX - all.fMinX) {
                all.fMinX = box.fMinX;
                all.fMaxX = box.fMaxX;
            }
        }
    }
    // Placing waits for the last line, as the anchor and the justification need the extents of the
    // whole text.
    if (!PlaceBlocks(all)) {
        FreeTextBlocks();
        return FALSE;
    }
    return TRUE;
}

// Places every laid-out line: the text's anchor on the entity's anchor, the
// entity's matrix about it, the barcode shift, the justification.
BOOL CTextEntity::PlaceBlocks(SBoxF all)
{
    float half = 0;
    if (m_bBarcodeFit) {
        // Half the width of the first line, taken before any node is moved. The added length
        // widens the box for both the anchor and the centring below.
        half = (m_pTextBlocks->fRight - m_pTextBlocks->fLeft) / 2;
        all.fMaxX += m_fBarcodeFitLength;
    }
    const SPointF a = GetEntityAnchor(this);
    const SPointF e = Apply(m_Matrix, GetExtentsAnchor(all.fMinX, all.fMinY, all.fMaxX, all.fMaxY));
    SAffineMatrix layout = m_Matrix;
    // The matrix's own offset is taken out again, so that the text's anchor lands exactly on the
    // entity's. With no rotation, dx 5, text anchor x 1 and entity anchor x 10: e.fX is 6,
    // layout.dx is 10 - (6 - 5) = 9, and 1 + 9 = 10.
    layout.dx = a.fX - (e.fX - m_Matrix.dx);
    layout.dy = a.fY - (e.fY - m_Matrix.dy);
    layout.iFlag = m_nMatrixFlag;
    if (m_bBarcodeFit && m_nTextJustification != 1) {
        // Justification 0 moves by plus half when the direction is set and by minus half when it
        // is not; justification 2 does the reverse. Centred text needs no such shift.
        const bool plus = (m_nTextJustification == 0) == (m_bBarcodeFitDirection != 0);
        (m_bBarcodeFitHorizontal ? layout.dx : layout.dy) += plus ? half : -half;
    }
    const float W = all.fMaxX - all.fMinX;
    const bool glyphs = (m_dwFlags & ENTITY_FILLED) && m_nFontType == FONTTYPE_TRUETYPE;
    for (TEXTBLOCK* b = m_pTextBlocks; b; b = b->pNext) {
        SAffineMatrix m = layout;
        const float w = b->fRight - b->fLeft;
        // The free width goes half or wholly before the line: with W = 4 and w = 3, a centred line
        // shifts by 0.5 and a right-justified one by 1.
        if (m_nTextJustification == 1)
            m = MultiplyMatrix(layout, Shift((W - w) / 2, 0));
        else if (m_nTextJustification == 2)
            m = MultiplyMatrix(layout, Shift(W - w, 0));
        if (glyphs) {
            // The glyphs are rendered before TransformTextNodes changes the nodes, and get the
            // same matrix through place. If one line fails, the caller frees all the blocks,
            // placed ones included.
            const SGlyphPlacement place = {m.m11, m.m12, m.m21, m.m22, m.dx, m.dy, m_nMatrixFlag, m_nFontResolution};
            if (!RenderGlyphNodes(b, static_cast<int>(strlen(b->pszText)), place))
                return FALSE;
        }
        TransformTextNodes(m, b->pTextNodes, b->nNodes);
    }
    return TRUE;
}
