// Fills a block's node array, never past its allocation, and keeps the
// block's extents: the first node of the line starts them, every later one
// widens them.
#pragma once

#include <cstdint>

#include "TextBlock.h"

class CTextNodeWriter {
public:
    explicit CTextNodeWriter(TEXTBLOCK* pBlock) : m_pBlock(pBlock), m_nMade(0), m_nCapacity(pBlock->nNodes), m_bStarted(false) {}

    // A move, line or curve node at (x, y) inches.
    void Add(uint32_t nKind, float x, float y)
    {
        TEXTNODE* pNode = Next();
        if (!pNode)
            return;
        pNode->nKind = nKind;
        pNode->fX = x;
        pNode->fY = y;
        Widen(x, y, x, y);
    }

    // A zeroed node, or NULL when the array is full.
    TEXTNODE* Next() { return m_nMade < m_nCapacity ? &m_pBlock->pTextNodes[m_nMade++] : nullptr; }

    void Widen(float fLeft, float fTop, float fRight, float fBottom)
    {
        TEXTBLOCK& b = *m_pBlock;
        if (!m_bStarted) {
            b.fLeft = fLeft, b.fTop = fTop, b.fRight = fRight, b.fBottom = fBottom;
            m_bStarted = true;
            return;
        }
        b.fLeft = fLeft < b.fLeft ? fLeft : b.fLeft;
        b.fTop = fTop < b.fTop ? fTop : b.fTop;
        b.fRight = fRight > b.fRight ? fRight : b.fRight;
        b.fBottom = fBottom > b.fBottom ? fBottom : b.fBottom;
    }

    int Made() const { return m_nMade; }
    int Capacity() const { return m_nCapacity; }

private:
    TEXTBLOCK* m_pBlock;
    int m_nMade;
    int m_nCapacity;
    bool m_bStarted;
};
