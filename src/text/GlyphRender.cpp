/*
 * Turns the outline glyphs held by a block's nodes into one-bit pixel buffers owned by those
 * nodes. RenderGlyphNodes places each outline in FreeType's fixed-point units, has it rendered,
 * stores its box in inches and hands the bitmap to CopyInverted. The glyph handle is used up on
 * the way, so a second call finds nothing left to render.
 */
#include "GlyphRender.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ft2build.h>
#include FT_GLYPH_H

namespace {

const int DEFAULT_RESOLUTION = 300;

FT_Fixed Fixed(double v)
{
    // Casting NaN or a value out of range to an integer is undefined, so such a value becomes 0.
    if (!std::isfinite(v) || std::fabs(v) > 2147483647.0)
        return 0;
    return static_cast<FT_Fixed>(v);
}

// The bitmap's rows, top first, with every bit inverted: ink is 0.
BOOL CopyInverted(const FT_Bitmap& bitmap, TEXTNODE& node)
{
    const int pitch = std::abs(bitmap.pitch);
    const int rows = static_cast<int>(bitmap.rows);
    node.nRows = rows;
    node.nWidth = static_cast<int>(bitmap.width);
    node.nPitch = pitch;
    if (rows == 0 || pitch == 0)
        return TRUE;
    node.pPixels = static_cast<unsigned char*>(malloc(static_cast<size_t>(pitch) * rows));
    if (!node.pPixels)
        return FALSE;
    for (int y = 0; y < rows; ++y) {
        // A negative pitch stores the bottom row first.
        const unsigned char* src = bitmap.pitch >= 0 ? bitmap.buffer + y * pitch : bitmap.buffer + (rows - 1 - y) * pitch;
        for (int x = 0; x < pitch; ++x)
            node.pPixels[y * pitch + x] = static_cast<unsigned char>(~src[x]);
    }
    return TRUE;
}

}  // namespace

BOOL RenderGlyphNodes(TEXTBLOCK* pBlock, int nGlyphs, const SGlyphPlacement& place)
{
    const int R = place.iResolution > 0 ? place.iResolution : DEFAULT_RESOLUTION;
    const double sign = place.bMatrixFlag ? -1.0 : 1.0;
    // 16.16 fixed point: a factor of 1.5 becomes 98304.
    FT_Matrix matrix = {Fixed(place.a * 65536.0), Fixed(sign * place.b * 65536.0), Fixed(sign * place.c * 65536.0), Fixed(place.d * 65536.0)};
    // In 1/64 pixel with y upwards: dx 0.5 inch at 300 dpi gives 9600, which is 150 pixels, and dy
    // changes sign.
    FT_Vector delta = {Fixed(place.dx * 64.0 * R), Fixed(-place.dy * 64.0 * R)};
    const int n = nGlyphs < pBlock->nNodes ? nGlyphs : pBlock->nNodes;
    for (int i = 0; i < n && pBlock->pTextNodes; ++i) {
        TEXTNODE& node = pBlock->pTextNodes[i];
        if ((node.nKind & TEXTNODE_KIND_MASK) != TEXTNODE_GLYPH || !node.pGlyph)
            continue;
        FT_Glyph glyph = static_cast<FT_Glyph>(node.pGlyph);
        // Cleared before anything can fail, so FreeTextNodes does not release the handle a second
        // time.
        node.pGlyph = nullptr;
        FT_Glyph_Transform(glyph, &matrix, &delta);
        if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_MONO, nullptr, 1) != 0) {
            // A successful call has already released the outline; after a failure it is still held
            // here.
            FT_Done_Glyph(glyph);
            continue;
        }
        FT_BitmapGlyph bitmap = reinterpret_cast<FT_BitmapGlyph>(glyph);
        node.fLeft = bitmap->left / static_cast<float>(R);
        // FreeType counts top upwards from the origin: 30 pixels at 300 dpi give -0.1 inch.
        node.fTop = -bitmap->top / static_cast<float>(R);
        node.fRight = node.fLeft + bitmap->bitmap.width / static_cast<float>(R);
        node.fBottom = node.fTop + bitmap->bitmap.rows / static_cast<float>(R);
        BOOL ok = CopyInverted(bitmap->bitmap, node);
        FT_Done_Glyph(glyph);
        if (!ok)
            return FALSE;
    }
    return TRUE;
}
