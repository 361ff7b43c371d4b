/*
 * Turns eight-character I/O patterns into words for the FPGA device and also holds a growing ring
 * of spans and the plane geometry for text nodes and points. A pattern is checked first and then
 * packed into mask and state bits. From there it is compared with one reading, waited on, merged
 * into the outputs or handed back as bits. Each I/O call opens the device and closes it again
 * before returning, while waits on behalf of a drawing run through the global engine. The geometry
 * helpers keep no state.
 */
#include "MarkFuncs.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "CMyObject.h"
#include "CString.h"
#include "FpgaCodes.h"
#include "Device.h"
#include "Log.h"
#include "MarkEngine.h"
#include "general.h"

namespace {


const char kSourceFile[] = "src/MarkFuncs";
const char kNothingToDo[] = "--------";

// The loops over a pattern index 0 to 7 unchecked, so this test has to come before them. Eight
// dashes select no line and count as inactive.
bool IsActivePattern(const char* pattern, int length)
{
    return pattern && length == 8 && memcmp(pattern, kNothingToDo, 8) != 0;
}

int OpenFpga(int line)
{
    int fd = DevOpen("/dev/Xilinx", O_RDWR);
    if (fd < 0)
        ReportAssert("xil != INVALID_HANDLE", "Could not open XILINX", kSourceFile, line);
    return fd;
}

// Mask of the lines that matter in bits 8-15, their states in bits 0-7.
int InputWord(const char* pattern, BOOL invert)
{
    // Character i belongs to line i, so the leftmost is bit 0. "1-0-----" gives 0x0501: mask 0x05,
    // state 0x01. Inverted, it gives 0x0504, with the same mask and the opposite states.
    char on = invert ? '0' : '1';
    char off = invert ? '1' : '0';
    int word = 0;
    for (int i = 0; i < 8; ++i) {
        if (pattern[i] == on)
            word |= (1 << i) | (1 << (i + 8));
        else if (pattern[i] == off)
            word |= 1 << (i + 8);
    }
    return word;
}

void LogPattern(const char* verb, const CString& pattern)
{
    CString line;
    line.Format("%s [%s]", verb, pattern.m_pData ? pattern.m_pData : "");
    WriteMarkLog(3, TRUE, line.m_pData);
}

BOOL SetOutputPattern(int fd, const char* pattern)
{
    int state = DevIoctl(fd, FPGA_READ_IO, 0);
    if (state < 0) {
        // Writing back a failed read would switch on every line left as '-'.
        LogError("Could not read the digital outputs, err:%d", errno);
        return FALSE;
    }
    // The outputs are read from bits 8-15, whereas the input test uses bits 0-7 of the same word.
    // A write carries all eight outputs, so lines marked '-' must keep their present state: 0x05
    // with "0---1---" becomes 0x14 and is written as 0x1400.
    int present = (state >> 8) & 0xFF;
    int wanted = present;
    for (int i = 0; i < 8; ++i) {
        if (pattern[i] == '1')
            wanted |= 1 << i;
        else if (pattern[i] == '0')
            wanted &= ~(1 << i);
    }
    if (wanted != present) {
        int word = wanted << 8;
        AddHeadReadyBit(&word, g_bHeadReadyOutput.load());
        DevIoctl(fd, FPGA_WRITE_OUTPUTS, word);
    }
    return TRUE;
}

}  // namespace

CSpanQueue::CSpanQueue() : m_pSpans(nullptr), m_iHead(0), m_iTail(0), m_iSize(0) {}

CSpanQueue::~CSpanQueue() { free(m_pSpans); }

BOOL CSpanQueue::Create(int n)
{
    free(m_pSpans);
    m_pSpans = nullptr;
    m_iSize = m_iHead = m_iTail = 0;
    if (n < 0 || n >= 0x7FFFFFFF)
        return FALSE;
    // One slot more than asked stays free, so that a full ring differs from an empty one.
    // Create(3) makes four slots; the fourth push without a pop finds the tail next to the head
    // and grows the ring to eight.
    m_pSpans = static_cast<SSpan*>(malloc((static_cast<size_t>(n) + 1) * sizeof(SSpan)));
    if (!m_pSpans)
        return FALSE;
    m_iSize = n + 1;
    m_iHead = n + 1;
    m_iTail = 0;
    return TRUE;
}

BOOL CSpanQueue::Push(int left, int right, int row)
{
    if (!m_pSpans || ((m_iTail + 1) % m_iSize == m_iHead % m_iSize && !Grow()))
        return FALSE;
    m_pSpans[m_iTail] = SSpan{left, right, row};
    m_iTail = (m_iTail + 1) % m_iSize;
    return TRUE;
}

// A full ring doubles with the pending spans moved to its front, so no
// pending span is written over.
BOOL CSpanQueue::Grow()
{
    // Beyond this size, doubling would overflow an int. A failed growth leaves the old ring and
    // its spans untouched.
    if (m_iSize > 0x3FFFFFFF)
        return FALSE;
    const int size = m_iSize * 2;
    SSpan* spans = static_cast<SSpan*>(malloc(static_cast<size_t>(size) * sizeof(SSpan)));
    if (!spans)
        return FALSE;
    int n = 0;
    for (int i = m_iHead % m_iSize; i != m_iTail; i = (i + 1) % m_iSize)
        spans[n++] = m_pSpans[i];
    free(m_pSpans);
    m_pSpans = spans;
    m_iSize = size;
    m_iHead = 0;
    m_iTail = n;
    return TRUE;
}

SSpan CSpanQueue::Pop()
{
    if (!m_pSpans)
        return SSpan{0, 0, 0};
    // The head may equal m_iSize, after Create or after the last slot was taken, so it is reduced
    // before each use. Callers check IsEmpty first, because an empty ring is not detected here.
    int index = m_iHead % m_iSize;
    m_iHead = index + 1;
    return m_pSpans[index];
}

BOOL CSpanQueue::IsEmpty() const { return !m_pSpans || m_iHead % m_iSize == m_iTail; }

namespace {

void MapPoint(const SAffineMatrix& m, float* pX, float* pY)
{
    // Both inputs are copied first, since the second line still needs the old x.
    float x = *pX, y = *pY;
    *pX = m.m11 * x + m.m21 * y + m.dx;
    *pY = m.m12 * x + m.m22 * y + m.dy;
}

void GrowBox(SBoxF& box, float minX, float minY, float maxX, float maxY)
{
    if (minX < box.fMinX)
        box.fMinX = minX;
    if (minY < box.fMinY)
        box.fMinY = minY;
    if (maxX > box.fMaxX)
        box.fMaxX = maxX;
    if (maxY > box.fMaxY)
        box.fMaxY = maxY;
}

}  // namespace

void TransformTextNodes(SAffineMatrix m, TEXTNODE* pNodes, int count)
{
    if (m.m11 == 1 && m.m12 == 0 && m.m21 == 0 && m.m22 == 1 && m.dx == 0 && m.dy == 0)
        return;
    // A negative determinant means a reflection, as with m11 = -1 and m22 = 1. It turns the
    // direction in which an arc runs, so the reverse bit is toggled below.
    bool mirrors = m.m11 * m.m22 - m.m12 * m.m21 < 0;
    for (int i = 0; i < count; ++i) {
        TEXTNODE& node = pNodes[i];
        MapPoint(m, &node.fX, &node.fY);
        if (!(node.nKind & (TEXTNODE_ARC | TEXTNODE_ARC_REVERSE)))
            continue;
        MapPoint(m, &node.fCentreX, &node.fCentreY);
        MapPoint(m, &node.fFocus1X, &node.fFocus1Y);
        MapPoint(m, &node.fFocus2X, &node.fFocus2Y);
        MapPoint(m, &node.fStartX, &node.fStartY);
        if (mirrors)
            node.nKind ^= TEXTNODE_ARC_REVERSE;
    }
}

// The product applies b first, then a. With a scaling by 2 and b shifting x by 3, dx is 6; in the
// other order it would be 3.
SAffineMatrix MultiplyMatrix(const SAffineMatrix& a, const SAffineMatrix& b)
{
    SAffineMatrix r;
    r.m11 = a.m11 * b.m11 + a.m21 * b.m12;
    r.m12 = a.m12 * b.m11 + a.m22 * b.m12;
    r.m21 = a.m11 * b.m21 + a.m21 * b.m22;
    r.m22 = a.m12 * b.m21 + a.m22 * b.m22;
    r.dx = a.m11 * b.dx + a.m21 * b.dy + a.dx;
    r.dy = a.m12 * b.dx + a.m22 * b.dy + a.dy;
    r.iFlag = (a.iFlag != b.iFlag) ? 1 : 0;
    return r;
}

SBoxF GetTextNodesExtents(const TEXTNODE* pNodes, int n)
{
    // Needs at least one node. The first node's kind chooses for the whole array between stored
    // boxes and bare points; with boxes, later nodes without rows are skipped.
    const TEXTNODE& first = pNodes[0];
    if (first.nKind & (TEXTNODE_LINE | TEXTNODE_ARC)) {
        SBoxF box = {first.fLeft, first.fTop, first.fRight, first.fBottom};
        for (int i = 1; i < n; ++i)
            if (pNodes[i].nRows > 0)
                GrowBox(box, pNodes[i].fLeft, pNodes[i].fTop, pNodes[i].fRight, pNodes[i].fBottom);
        return box;
    }
    SBoxF box = {first.fX, first.fY, first.fX, first.fY};
    for (int i = 1; i < n; ++i)
        GrowBox(box, pNodes[i].fX, pNodes[i].fY, pNodes[i].fX, pNodes[i].fY);
    return box;
}

void SetRectCorners(const SRectF& rect, SPointF corners[4])
{
    corners[0] = SPointF{rect.fLeft, rect.fTop};
    corners[1] = SPointF{rect.fRight, rect.fTop};
    corners[2] = SPointF{rect.fRight, rect.fBottom};
    corners[3] = SPointF{rect.fLeft, rect.fBottom};
}

SPointF MidPoint(SPointF p1, SPointF p2) { return SPointF{(p1.fX + p2.fX) * 0.5f, (p1.fY + p2.fY) * 0.5f}; }

SPointF RotatePointAbout(SPointF p, SPointF c, int angle)
{
    float cs = GetCosine(angle), sn = GetSine(angle);
    return SPointF{c.fX + (p.fX - c.fX) * cs + (c.fY - p.fY) * sn, c.fY + (p.fX - c.fX) * sn - (c.fY - p.fY) * cs};
}

// Rotates a - b, but returns y with its sign turned, unlike RotatePointAbout: for (1, 0) and a
// quarter turn this gives (0, -1), there the offset is (0, 1).
SPointF RotateVector(SPointF a, SPointF b, int angle)
{
    float cs = GetCosine(angle), sn = GetSine(angle);
    return SPointF{(a.fX - b.fX) * cs + (b.fY - a.fY) * sn, (b.fY - a.fY) * cs - (a.fX - b.fX) * sn};
}

int TestDigitalInputs(const char* pattern, int timeout)
{
    if (!IsActivePattern(pattern, pattern ? static_cast<int>(strlen(pattern)) : 0))
        return 0;
    int fd = OpenFpga(__LINE__);
    if (fd < 0)
        return 0;
    int word = InputWord(pattern, FALSE);
    if (timeout == 0) {
        int state = DevIoctl(fd, FPGA_READ_IO, 0);
        DevClose(fd);
        int mask = (word >> 8) & 0xFF;
        // Only masked lines are compared: for 0x0501, bit 0 must be set and bit 2 clear. A failed
        // read counts as no match.
        return state >= 0 && (state & mask) == (word & mask);
    }
    CString line;
    line.Format("Waiting [%s]", pattern);
    WriteMarkLog(3, TRUE, line.m_pData);
    uint32_t pair[2] = {static_cast<uint32_t>(word), static_cast<uint32_t>(timeout)};
    int result = DevIoctl(fd, FPGA_WAIT_INPUTS, reinterpret_cast<intptr_t>(pair));
    DevClose(fd);
    return result == 0;
}

BOOL SetOrWaitDigitalPattern(const CString& pattern, int mode)
{
    int fd = OpenFpga(__LINE__);
    if (fd < 0)
        return FALSE;
    if (!IsActivePattern(pattern.m_pData, pattern.m_iLength)) {
        DevClose(fd);
        return FALSE;
    }
    LogPattern(mode == PATTERN_SET_OUTPUTS ? "Setting" : "Waiting", pattern);
    BOOL result = FALSE;
    if (mode == PATTERN_SET_OUTPUTS) {
        result = SetOutputPattern(fd, pattern.m_pData);
    } else if (mode == PATTERN_WAIT_INPUTS && g_pMarkEngine) {
        // Signal -1 makes the handler take pattern and time-out from this pair instead of the
        // engine's stored values. TRUE then says that the wait was run.
        int pair[2] = {InputWord(pattern.m_pData, FALSE), -1};
        // A drawing's own wait: a standalone run keeps serving the host link.
        CMarkBuffer::SetPollHostInWaits(true);
        WaitIOSignalHandler(-1, nullptr, pair);
        CMarkBuffer::SetPollHostInWaits(false);
        result = TRUE;
    }
    DevClose(fd);
    return result;
}

int PatternToIOBits(const CString& pattern, int mode, BOOL invert)
{
    if (!IsActivePattern(pattern.m_pData, pattern.m_iLength))
        return 0;
    if (mode == PATTERN_WAIT_INPUTS)
        return InputWord(pattern.m_pData, invert);
    if (mode != PATTERN_SET_OUTPUTS)
        return 0;
    char on = invert ? '0' : '1';
    int bits = 0;
    for (int i = 0; i < 8; ++i)
        if (pattern.m_pData[i] == on)
            bits |= 1 << i;
    // Unlike the wait word, this has no mask: '0' and '-' both leave a clear bit. "1-0-----" gives
    // 0x0100, inverted 0x0400.
    return bits << 8;
}
