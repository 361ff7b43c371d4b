// One laid-out line of a text entity and the helpers that keep the ownership
// rules of a block list in one place: a font replaces a block's node array
// through AllocTextNodes, and a list is freed only by FreeTextBlockList.
#pragma once

#include "TextNode.h"
#include "Types.h"

struct TEXTBLOCK {
    char* pszText;          // the line; points into one copy of the whole text, owned by the first block
    TEXTNODE* pTextNodes;   // made by the font; NULL until the line is laid out
    TEXTBLOCK* pNext;       // next line, NULL for the last
    int nNodes;
    int nLineNumber;        // 1-based line in the text; empty lines are counted but get no block
    float fLeft, fTop, fRight, fBottom;
};

// A zeroed block for the line at pszText; NULL when memory is short.
TEXTBLOCK* NewTextBlock(char* pszText, int nLineNumber);

// Frees the block's old node array and gives it n zeroed nodes, with nNodes
// n until the font sets what it made. n 0 leaves no array and TRUE; FALSE when
// memory is short or n is negative, and the block then keeps no array.
BOOL AllocTextNodes(TEXTBLOCK* pBlock, int n);

// Frees the nodes of one block: the pixels and glyph handles of its glyph
// nodes, then the array.
void FreeTextNodes(TEXTBLOCK* pBlock);

// Frees a whole list: the shared text copy through the first block, then for
// each block its glyph pixels, any glyph handle still held, its node array and
// the block itself.
void FreeTextBlockList(TEXTBLOCK* pFirst);
