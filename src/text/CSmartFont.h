// The font interface of text entities: one object per entity turns one line
// of text into text nodes, in inches before the entity's placement.
#pragma once

#include "TextBlock.h"
#include "TextLayoutParams.h"
#include "Types.h"

enum {
    FONTKIND_STROKE = 2,    // CKVFFont
    FONTKIND_TRUETYPE = 3,  // CTrueTypeFont
};

class CSmartFont {
public:
    CSmartFont(int iFontKind, int iFontIndex) : m_iFontIndex(iFontIndex), m_iFontKind(iFontKind) {}
    // The entity deletes its font through this base.
    virtual ~CSmartFont() {}

    // Every slot frees the block's old nodes, fills new ones for pszText in
    // text order and sets pTextNodes and nNodes; FALSE only when the nodes
    // cannot be had. Line n is set (n - 1) x LineSpacing below the first.
    virtual BOOL GetNodesAndCenters(TEXTBLOCK* pBlock, const STextLayoutParams& params) = 0;
    virtual BOOL GetFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) = 0;
    virtual BOOL GetOutlineFilledNodes(TEXTBLOCK* pBlock, const STextLayoutParams& params) = 0;
    virtual BOOL GetFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) = 0;
    virtual BOOL GetOutlineFilledNodes_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) = 0;
    virtual BOOL GetNodesAndCenters_Radial(TEXTBLOCK* pBlock, const STextLayoutParams& params, float fRadius) = 0;

    int m_iFontIndex;  // row of the stroke-font table or of the TrueType cache; -1 when none
    int m_iFontKind;   // FONTKIND_STROKE or FONTKIND_TRUETYPE

private:
    CSmartFont(const CSmartFont&) = delete;
    CSmartFont& operator=(const CSmartFont&) = delete;
};
