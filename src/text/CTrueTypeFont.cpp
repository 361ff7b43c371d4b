#include "CTrueTypeFont.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <ft2build.h>
#include FT_GLYPH_H
#include FT_OUTLINE_H

#include "CMyObject.h"
#include "Log.h"
#include "TextArcAngle.h"
#include "TextNodeWriter.h"
#include "TrueTypeCache.h"
#include "general.h"

namespace {

const char ASSERT_FILE[] = "src/TrueType";
const FT_Int32 LOAD_OUTLINE = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;
const FT_Int32 LOAD_MONO_RENDER = FT_LOAD_RENDER | FT_LOAD_TARGET_MONO;
const int OUTLINE_DPI = 300;
const double OUTLINE_UNITS = 64.0 * OUTLINE_DPI;  // 26.6 units per inch of outline nodes
const int DEFAULT_RESOLUTION = 300;
const int SPARE_NODES = 50;

// Bytes 0x80-0x9F; the five positions the code page leaves open stand for themselves.
const uint16_t CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Truncated to what a FreeType position holds on the head (a 32-bit long);
// sizes from a mark file cannot overflow it.
FT_Pos Trunc(double v)
{
    if (!std::isfinite(v))
        return 0;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<FT_Pos>(v);
}

FT_Matrix Matrix(double xx, double xy, double yx, double yy)
{
    return FT_Matrix{Trunc(xx * 65536), Trunc(xy * 65536), Trunc(yx * 65536), Trunc(yy * 65536)};
}

// One line and the sizes every slot reads.
struct SLine {
    FT_Face face;
    const unsigned char* text;
    int nChars;
    int P;       // points handed to FreeType
    double sx;   // horizontal scale
    double h;    // vertical scale
    double L;    // inches below the first line
    double ecs;  // inches added after each character
    int R;       // dots per inch of glyph bitmaps

    FT_ULong Code(int j) const { return CTrueTypeFont::CharCode(text[j]); }
    void SetSize(int dpi) const { FT_Set_Char_Size(face, P * 64, P * 64, dpi, dpi); }
};

BOOL Setup(int row, TEXTBLOCK* pBlock, const STextLayoutParams& params, SLine* pLine)
{
    AllocTextNodes(pBlock, 0);
    pLine->face = GetTrueTypeFace(row);
    if (!pLine->face)
        return FALSE;
    pLine->text = reinterpret_cast<const unsigned char*>(pBlock->pszText ? pBlock->pszText : "");
    pLine->nChars = static_cast<int>(strlen(reinterpret_cast<const char*>(pLine->text)));
    pLine->P = params.nTrueTypePointSize;
    pLine->sx = static_cast<double>(params.fTrueTypeScaleFactor) * params.fTextWidth;
    pLine->h = params.fTextHeight;
    pLine->L = (pBlock->nLineNumber - 1) * static_cast<double>(params.fLineSpacing);
    pLine->ecs = params.fExtraCharSpacing;
    // A resolution of 0 or below is never divided by.
    pLine->R = params.iFontResolution > 0 ? params.iFontResolution : DEFAULT_RESOLUTION;
    return TRUE;
}

void GlyphFailed() { LogError("Could not open the glyph"); }

// The counting sweep: the outline nodes of the line and its length on an arc
// (26.6 units at the current size), loading the codes the drawing sweep loads.
int CountOutlines(const SLine& line, double* pLength)
{
    int count = 0;
    double length = 0;
    const double cs = line.ecs * OUTLINE_UNITS;
    for (int j = 0; j < line.nChars; ++j) {
        if (FT_Load_Char(line.face, line.Code(j), LOAD_OUTLINE) != 0)
            continue;
        count += CTrueTypeFont::CountOutlineNodes(&line.face->glyph->outline);
        length += line.face->glyph->advance.x * line.sx + 2 * cs;
    }
    if (pLength)
        *pLength = length;
    return count;
}

void StraightOutlines(const SLine& line, CTextNodeWriter& writer)
{
    const FT_Matrix scale = Matrix(line.sx, 0, 0, -line.h);
    const FT_Pos y = Trunc(line.L * OUTLINE_UNITS);
    FT_Pos pen = 0;
    for (int j = 0; j < line.nChars; ++j) {
        if (FT_Load_Char(line.face, line.Code(j), LOAD_OUTLINE) != 0) {
            GlyphFailed();
            continue;
        }
        FT_GlyphSlot slot = line.face->glyph;
        FT_Outline_Transform(&slot->outline, &scale);
        FT_Outline_Translate(&slot->outline, pen, y);
        CTrueTypeFont::OutlineToNodes(&slot->outline, FT_Vector{pen, y}, static_cast<float>(OUTLINE_UNITS), writer);
        pen += Trunc(slot->advance.x * line.sx) + Trunc(line.ecs * OUTLINE_UNITS);
    }
}

// The arc: k hundredths of a degree per inch of radius r.
struct SArc {
    double r;
    double k;
    explicit SArc(double radius) : r(radius), k(18000.0 / (radius * M_PI)) {}
};

void RadialOutlines(const SLine& line, const SArc& arc, double length, CTextNodeWriter& writer)
{
    const FT_Matrix scale = Matrix(line.sx, 0, 0, -line.h);
    const double cs = line.ecs * OUTLINE_UNITS;
    double pen = -length / 2;
    for (int j = 0; j < line.nChars; ++j) {
        if (FT_Load_Char(line.face, line.Code(j), LOAD_OUTLINE) != 0) {
            GlyphFailed();
            continue;
        }
        FT_GlyphSlot slot = line.face->glyph;
        const double advance = slot->advance.x * line.sx;
        int start = TextArcAngle(arc.k * pen / OUTLINE_UNITS) - 9000;
        int middle = TextArcAngle(arc.k * (cs + pen + 0.5 * advance) / OUTLINE_UNITS);
        FT_Vector origin = {Trunc(arc.r * GetCosine(start) * OUTLINE_UNITS), Trunc(arc.r * GetSine(start) * OUTLINE_UNITS)};
        const double c = GetCosine(middle), s = GetSine(middle);
        const FT_Matrix turn = Matrix(c, -s, s, c);
        FT_Outline_Transform(&slot->outline, &scale);
        FT_Outline_Transform(&slot->outline, &turn);
        FT_Outline_Translate(&slot->outline, origin.x, origin.y);
        CTrueTypeFont::OutlineToNodes(&slot->outline, origin, static_cast<float>(OUTLINE_UNITS), writer);
        pen += advance + 2 * cs;
    }
}

// How one glyph node is placed: the scale, then an optional turn, then the delta.
struct SGlyphPlace {
    const FT_Matrix* pScale;
    const FT_Matrix* pTurn;
    FT_Vector delta;
    bool bBlankKeepsExtents;  // on an arc, blank glyphs after the first do not widen the line
};

// Makes the glyph node of one character, keeping its outline copy for the
// layout and taking its box from a monochrome rendering; the advance (26.6)
// or -1 when the glyph does not load, whose node then stays blank.
double GlyphNode(const SLine& line, int j, const SGlyphPlace& place, CTextNodeWriter& writer)
{
    const bool first = writer.Made() == 0;
    TEXTNODE* pNode = writer.Next();
    if (!pNode)
        return -1;
    pNode->nKind = TEXTNODE_GLYPH;
    FT_Glyph glyph = nullptr;
    FT_UInt index = FT_Get_Char_Index(line.face, line.Code(j));
    if (FT_Load_Glyph(line.face, index, 0) != 0 || FT_Get_Glyph(line.face->glyph, &glyph) != 0) {
        GlyphFailed();
        return -1;
    }
    const double advance = line.face->glyph->advance.x;
    FT_Vector none = {0, 0};
    FT_Glyph_Transform(glyph, place.pScale, place.pTurn ? &none : const_cast<FT_Vector*>(&place.delta));
    if (place.pTurn)
        FT_Glyph_Transform(glyph, place.pTurn, const_cast<FT_Vector*>(&place.delta));
    FT_Glyph copy = nullptr;
    if (FT_Glyph_Copy(glyph, &copy) == 0)
        pNode->pGlyph = copy;
    if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_MONO, nullptr, 1) == 0) {
        FT_BitmapGlyph bitmap = reinterpret_cast<FT_BitmapGlyph>(glyph);
        const float R = static_cast<float>(line.R);
        pNode->fLeft = bitmap->left / R;
        pNode->fTop = -bitmap->top / R;
        pNode->fRight = pNode->fLeft + bitmap->bitmap.width / R;
        pNode->fBottom = pNode->fTop + bitmap->bitmap.rows / R;
        const bool blank = bitmap->left == 0 && bitmap->top == 0;
        if (first || !(place.bBlankKeepsExtents && blank))
            writer.Widen(pNode->fLeft, pNode->fTop, pNode->fRight, pNode->fBottom);
    }
    FT_Done_Glyph(glyph);
    return advance;
}

void StraightGlyphs(const SLine& line, CTextNodeWriter& writer)
{
    const FT_Matrix scale = Matrix(line.sx, 0, 0, line.h);
    const double units = 64.0 * line.R;
    SGlyphPlace place = {&scale, nullptr, {0, -Trunc(line.L * units)}, false};
    for (int j = 0; j < line.nChars; ++j) {
        double advance = GlyphNode(line, j, place, writer);
        if (advance >= 0)
            place.delta.x += Trunc(advance * line.sx) + Trunc(line.ecs * units);
    }
}

// The line's length on an arc at R, from its glyphs rendered the monochrome way.
double GlyphLineLength(const SLine& line)
{
    const double cs = line.ecs * 64.0 * line.R;
    double length = 0;
    for (int j = 0; j < line.nChars; ++j)
        if (FT_Load_Char(line.face, line.Code(j), LOAD_MONO_RENDER) == 0)
            length += line.face->glyph->advance.x * line.sx + 2 * cs;
    return length;
}

void RadialGlyphs(const SLine& line, const SArc& arc, double length, CTextNodeWriter& writer)
{
    const FT_Matrix scale = Matrix(line.sx, 0, 0, line.h);
    const double units = 64.0 * line.R;
    const double cs = line.ecs * units;
    double pen = -length / 2;
    for (int j = 0; j < line.nChars; ++j) {
        // The middle needs the advance before the glyph is placed.
        double advance = 0;
        if (FT_Load_Char(line.face, line.Code(j), 0) == 0)
            advance = line.face->glyph->advance.x * line.sx;
        int start = TextArcAngle(arc.k * pen / units) - 9000;
        int middle = TextArcAngle(arc.k * (cs + pen + 0.5 * advance) / units);
        const double c = GetCosine(middle), s = GetSine(middle);
        // FreeType's y axis points up here, so the turn's sines change sign.
        const FT_Matrix turn = Matrix(c, s, -s, c);
        SGlyphPlace place = {&scale, &turn, {Trunc(arc.r * GetCosine(start) * units), -Trunc(arc.r * GetSine(start) * units)}, true};
        if (GlyphNode(line, j, place, writer) >= 0)
            pen += advance + 2 * cs;
    }
}

// With the writes bounded, reaching the allocation is the sign of an undercount.
void CheckNodeCount(const CTextNodeWriter& writer)
{
    if (writer.Made() == writer.Capacity())
        ReportAssert("nIndex != num_nodes", "The number of allocated Bezier Nodes does not equal created nodes", ASSERT_FILE, __LINE__);
}

BOOL Finish(TEXTBLOCK* pBlock, const CTextNodeWriter& writer)
{
    pBlock->nNodes = writer.Made();
    return TRUE;
}

// The three node kinds, on the straight line or, with pArc, on an arc.
void Outlines(const SLine& line, const SArc* pArc, double length, CTextNodeWriter& writer)
{
    if (pArc)
        RadialOutlines(line, *pArc, length, writer);
    else
        StraightOutlines(line, writer);
}

void Glyphs(const SLine& line, const SArc* pArc, CTextNodeWriter& writer)
{
    if (pArc)
        RadialGlyphs(line, *pArc, GlyphLineLength(line), writer);
    else
        StraightGlyphs(line, writer);
}

BOOL OutlineNodes(int row, TEXTBLOCK* pBlock, const STextLayoutParams& params, const SArc* pArc)
{
    SLine line;
    if (!Setup(row, pBlock, params, &line))
        return FALSE;
    line.SetSize(OUTLINE_DPI);
    double length = 0;
    if (!AllocTextNodes(pBlock, CountOutlines(line, &length) + SPARE_NODES))
        return FALSE;
    CTextNodeWriter writer(pBlock);
    Outlines(line, pArc, length, writer);
    return Finish(pBlock, writer);
}

BOOL FilledNodes(int row, TEXTBLOCK* pBlock, const STextLayoutParams& params, const SArc* pArc)
{
    SLine line;
    if (!Setup(row, pBlock, params, &line) || !AllocTextNodes(pBlock, line.nChars))
        return FALSE;
    if (line.nChars == 0)
        return TRUE;
    line.SetSize(line.R);
    CTextNodeWriter writer(pBlock);
    Glyphs(line, pArc, writer);
    return Finish(pBlock, writer);
}

BOOL OutlineFilledNodes(int row, TEXTBLOCK* pBlock, const STextLayoutParams& params, const SArc* pArc)
{
    SLine line;
    if (!Setup(row, pBlock, params, &line))
        return FALSE;
    line.SetSize(OUTLINE_DPI);
    double length = 0;
    if (!AllocTextNodes(pBlock, CountOutlines(line, &length) + line.nChars + SPARE_NODES))
        return FALSE;
    CTextNodeWriter writer(pBlock);
    line.SetSize(line.R);
    Glyphs(line, pArc, writer);
    line.SetSize(OUTLINE_DPI);
    Outlines(line, pArc, length, writer);
    CheckNodeCount(writer);
    return Finish(pBlock, writer);
}

}  // namespace

CTrueTypeFont::CTrueTypeFont(int iFontIndex) : CSmartFont(FONTKIND_TRUETYPE, iFontIndex) {}

FT_ULong CTrueTypeFont::CharCode(unsigned char c)
{
    if (c >= 0x80 && c <= 0x9F)
        return CP1252_HIGH[c - 0x80];
    return c;
}

BOOL CTrueTypeFont::GetNodesAndCenters(TEXTBLOCK* pBlock, const STextLayoutParams& params)
{
    return OutlineNodes(m_iFontIndex, pBlock, params, nullptr);
}

BOOL CTrueTypeFont::GetFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params)
{
    return FilledNodes(m_iFontIndex, pBlock, params, nullptr);
}

BOOL CTrueTypeFont::GetOutlineFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params)
{
    return OutlineFilledNodes(m_iFontIndex, pBlock, params, nullptr);
}

BOOL CTrueTypeFont::GetFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius)
{
    if (!IsArcRadius(fRadius))
        return GetFilledNodes(pBlock, params);
    const SArc arc(fRadius);
    return FilledNodes(m_iFontIndex, pBlock, params, &arc);
}

BOOL CTrueTypeFont::GetOutlineFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius)
{
    if (!IsArcRadius(fRadius))
        return GetOutlineFilledNodes(pBlock, params);
    const SArc arc(fRadius);
    return OutlineFilledNodes(m_iFontIndex, pBlock, params, &arc);
}

BOOL CTrueTypeFont::GetNodesAndCenters_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius)
{
    if (!IsArcRadius(fRadius))
        return GetNodesAndCenters(pBlock, params);
    const SArc arc(fRadius);
    return OutlineNodes(m_iFontIndex, pBlock, params, &arc);
}
