// One node of a laid-out text line: a move, a line, an arc, a curve control
// point or a glyph bitmap, in inches. 96 bytes on the head.
#pragma once

#include <cstdint>

enum : uint32_t {
    TEXTNODE_MOVE = 0x200,
    TEXTNODE_LINE = 0x400,
    TEXTNODE_ARC = 0x800,
    TEXTNODE_CURVE = 0xA00,
    TEXTNODE_GLYPH = 0xC00,
    TEXTNODE_KIND_MASK = 0xF00,
    TEXTNODE_ARC_REVERSE = 0x4000,  // on an arc: the other direction
};

struct TEXTNODE {
    uint32_t nKind;
    float fStartX, fStartY;  // arc: the pen position before the arc
    float fX, fY;            // the node point: move or line target, arc end, control point
    int32_t aiUnused1[2];
    float fCentreX, fCentreY;  // arc: centre of its ellipse
    float fFocus1X, fFocus1Y;
    float fFocus2X, fFocus2Y;
    int32_t nRows;  // glyph: bitmap rows (positive when the glyph has content)
    int32_t nWidth;
    int32_t nPitch;
    unsigned char* pPixels;
    int32_t iUnused2;
    void* pGlyph;
    int32_t iUnused3;
    float fLeft, fTop, fRight, fBottom;  // glyph: the bitmap's box
};

static_assert(sizeof(void*) != 4 || sizeof(TEXTNODE) == 96, "a text node is 96 bytes on the head");
