/*
 * Creates and frees the blocks and node arrays of a laid-out text. AllocTextNodes drops a block's
 * old nodes before it makes new ones, and FreeTextBlockList uses the same FreeTextNodes for each
 * block.
 */
#include "TextBlock.h"

#include <cstdlib>
#include <ft2build.h>
#include FT_GLYPH_H

TEXTBLOCK* NewTextBlock(char* pszText, int nLineNumber)
{
    TEXTBLOCK* pBlock = static_cast<TEXTBLOCK*>(calloc(1, sizeof(TEXTBLOCK)));
    if (!pBlock)
        return nullptr;
    pBlock->pszText = pszText;
    pBlock->nLineNumber = nLineNumber;
    return pBlock;
}

void FreeTextNodes(TEXTBLOCK* pBlock)
{
    // nNodes has to cover each node that holds pixels or a glyph, or they are not released.
    for (int i = 0; i < pBlock->nNodes && pBlock->pTextNodes; ++i) {
        TEXTNODE& node = pBlock->pTextNodes[i];
        if ((node.nKind & TEXTNODE_KIND_MASK) != TEXTNODE_GLYPH)
            continue;
        free(node.pPixels);
        node.pPixels = nullptr;
        // A glyph the layout did not get to render is still held by its node.
        if (node.pGlyph)
            FT_Done_Glyph(static_cast<FT_Glyph>(node.pGlyph));
        node.pGlyph = nullptr;
    }
    free(pBlock->pTextNodes);
    pBlock->pTextNodes = nullptr;
    pBlock->nNodes = 0;
}

BOOL AllocTextNodes(TEXTBLOCK* pBlock, int n)
{
    // Freeing first leaves pTextNodes NULL and nNodes 0 on each failing path below.
    FreeTextNodes(pBlock);
    if (n < 0)
        return FALSE;
    if (n == 0)
        return TRUE;
    pBlock->pTextNodes = static_cast<TEXTNODE*>(calloc(static_cast<size_t>(n), sizeof(TEXTNODE)));
    if (!pBlock->pTextNodes)
        return FALSE;
    pBlock->nNodes = n;
    return TRUE;
}

void FreeTextBlockList(TEXTBLOCK* pFirst)
{
    if (!pFirst)
        return;
    free(pFirst->pszText);
    for (TEXTBLOCK* pBlock = pFirst; pBlock;) {
        // Read before the block is freed.
        TEXTBLOCK* pNext = pBlock->pNext;
        FreeTextNodes(pBlock);
        free(pBlock);
        pBlock = pNext;
    }
}
