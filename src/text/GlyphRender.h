// The last step of filled TrueType text: the glyph nodes' outline copies are
// placed with the layout's matrix and rendered to the inverted monochrome
// bitmaps the drawing marks.
#pragma once

#include "TextBlock.h"
#include "Types.h"

struct SGlyphPlacement {
    float a, b, c, d;  // the linear part of the line's matrix
    float dx, dy;      // its translation, inches
    int bMatrixFlag;   // b and c change sign for FreeType
    int iResolution;   // FontResolution; 0 or below is taken as 300
};

// Renders the first nGlyphs nodes of the block (its glyph nodes), releasing
// each outline copy; FALSE when a pixel buffer cannot be had.
BOOL RenderGlyphNodes(TEXTBLOCK* pBlock, int nGlyphs, const SGlyphPlacement& place);
