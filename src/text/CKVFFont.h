// A stroke font of the stroke-font table: lays out one line as moves, lines
// and elliptical arcs, straight or set on an arc. Stroke fonts are never
// filled, so the filled slots answer with the outline ones.
#pragma once

#include "CSmartFont.h"

struct KVFFONTENTRY;

class CKVFFont : public CSmartFont {
public:
    explicit CKVFFont(int iFontIndex = -1);

    BOOL GetNodesAndCenters(TEXTBLOCK* pBlock, const STextLayoutParams& params) override;
    BOOL GetFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) override;
    BOOL GetOutlineFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) override;
    BOOL GetFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) override;
    BOOL GetOutlineFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) override;
    // A radius of 0 or below lays the line out straight.
    BOOL GetNodesAndCenters_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) override;

private:
    // The table row, with the node array sized for the line; NULL after a refusal.
    const KVFFONTENTRY* PrepareBlock(TEXTBLOCK* pBlock, int* pnCounted);
};
