// A TrueType font of the TrueType cache: lays out one line through FreeType
// as outline nodes (moves, lines, quadratic curves) at 300 dots per inch, or
// as glyph nodes at FontResolution, straight or set on an arc.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include "CSmartFont.h"

class CTextNodeWriter;

class CTrueTypeFont : public CSmartFont {
public:
    explicit CTrueTypeFont(int iFontIndex = -1);

    BOOL GetNodesAndCenters(TEXTBLOCK* pBlock, const STextLayoutParams& params) override;
    BOOL GetFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) override;
    BOOL GetOutlineFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) override;
    // A radius of 0 or below lays the line out straight.
    BOOL GetFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) override;
    BOOL GetOutlineFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) override;
    BOOL GetNodesAndCenters_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) override;

    // Start-up: every font file of every location into the font tables.
    static int AddFont();

    // The nodes OutlineToNodes makes of the outline; 1 for an empty one.
    static int CountOutlineNodes(const FT_Outline* pOutline);
    // Converts an outline in 26.6 units, unitsPerInch of them to the inch,
    // contour by contour the way FreeType decomposes it. An empty outline
    // gives one move to origin.
    static void OutlineToNodes(const FT_Outline* pOutline, FT_Vector origin, float fUnitsPerInch, CTextNodeWriter& writer);
    // The character code a byte of the text stands for: Windows-1252 for 0x80-0x9F.
    static FT_ULong CharCode(unsigned char c);
};
