// Small services that entities and the mark session share: the span queue
// of the flood fill, affine and rotation helpers for node geometry, and the
// eight-character digital patterns that become FPGA I/O.
#pragma once

#include "PointF.h"
#include "TextNode.h"
#include "Types.h"

class CString;

struct SBoxF {
    float fMinX;
    float fMinY;
    float fMaxX;
    float fMaxY;
};

struct SRectF {
    float fLeft;
    float fTop;
    float fRight;
    float fBottom;
};

// Maps (x, y) to (m11 x + m21 y + dx, m12 x + m22 y + dy).
struct SAffineMatrix {
    float m11, m12, m21, m22, dx, dy;
    int iFlag;
};

struct SSpan {
    int iLeft;
    int iRight;
    int iRow;
};

// A ring of pending spans; the caller sizes it for what it expects pending,
// and a full ring grows.
class CSpanQueue {
public:
    CSpanQueue();
    ~CSpanQueue();

    BOOL Create(int n);
    // FALSE when the span could not be kept (no memory to grow).
    BOOL Push(int left, int right, int row);
    // The caller tests IsEmpty first.
    SSpan Pop();
    BOOL IsEmpty() const;

    SSpan* m_pSpans;
    int m_iHead;  // read counter; the next span is at m_iHead mod m_iSize
    int m_iTail;  // write index, kept below m_iSize
    int m_iSize;  // capacity plus one

private:
    BOOL Grow();
    CSpanQueue(const CSpanQueue&) = delete;
    CSpanQueue& operator=(const CSpanQueue&) = delete;
};

// Geometry; angles in hundredths of a degree.
void TransformTextNodes(SAffineMatrix matrix, TEXTNODE* pNodes, int count);
// The product that applies b first, then a.
SAffineMatrix MultiplyMatrix(const SAffineMatrix& a, const SAffineMatrix& b);
SBoxF GetTextNodesExtents(const TEXTNODE* pNodes, int n);
// (left, top), (right, top), (right, bottom), (left, bottom).
void SetRectCorners(const SRectF& rect, SPointF corners[4]);
SPointF MidPoint(SPointF p1, SPointF p2);
SPointF RotatePointAbout(SPointF point, SPointF centre, int angle);
// The point relative to the origin, turned; the origin is not added back.
SPointF RotateVector(SPointF point, SPointF origin, int angle);

// Digital patterns: eight characters, line i at position i, '1' on, '0' off,
// '-' don't care. "--------" and any other length mean nothing to do.
enum {
    PATTERN_SET_OUTPUTS = 0,
    PATTERN_WAIT_INPUTS = 2,
};

// 1 when the inputs match (timeout 0: now; else within timeout ms, -1 for ever).
int TestDigitalInputs(const char* pattern, int timeout);
BOOL SetOrWaitDigitalPattern(const CString& pattern, int mode);
// Output word (mode 0: the lines in bits 8-15) or input word (mode 2: mask
// in bits 8-15, states in bits 0-7); invert exchanges '0' and '1'.
int PatternToIOBits(const CString& pattern, int mode, BOOL invert);
