// The monochrome operations of the bitmap entity: the blank canvas of a
// filled shape, outlines drawn into it, the flood fill, merging glyphs into
// a canvas, and the rotation and resampling of a loaded image.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "BitmapEntity.h"
#include "FillBounds.h"
#include "MarkFuncs.h"
#include "general.h"

namespace {

const char kNoMemory[] = "Failed to allocate memory for bitmap.";
const char kCorrupt[] = "The mark file contains a corrupt bitmap entity.";
const char kOutsideField[] = "The Mark is outside the field boundary";
const char kNoPattern[] = "--------";
// Pixels between a fill seed and the outline.
enum { SEED_CLEARANCE = 2 };

inline int Round(float v) { return static_cast<int>(v + 0.5f); }

// Pixels over a length at dpi, rounded; 0 for a size no canvas can have.
int PixelsAcross(float inches, int dpi)
{
    // The range is checked in double before the cast, since converting a NaN or a value too large
    // for int is undefined. 0.01 inch at 72 dpi gives 1.22 and so 1 pixel.
    const double v = static_cast<double>(inches) * dpi + 0.5;
    return std::isfinite(v) && v >= 0 && v < 0x7FFFFFFF ? static_cast<int>(v) : 0;
}

// A buffer of rows * stride bytes; null (with the message) when the size is
// 0 or the memory cannot be had.
unsigned char* AllocRows(long long rows, long long stride, int fill)
{
    // The product is taken in 64 bits, so a huge canvas is refused by the limit below rather than
    // wrapping to a small size. The caller owns the buffer and releases it with free.
    const long long size = rows * stride;
    unsigned char* p = (rows > 0 && stride > 0 && size <= 0x7FFFFFFF)
                           ? static_cast<unsigned char*>(malloc(static_cast<size_t>(size)))
                           : nullptr;
    if (!p) {
        WriteMarkLog(0, TRUE, kNoMemory);
        return nullptr;
    }
    memset(p, fill, static_cast<size_t>(size));
    return p;
}

}  // namespace

void CBitmapEntity::SetCanvasDefaults()
{
    m_iScanType = 0;
    m_iMonoConversion = 1;
    m_bRandomize = 0;
    m_fPowerThreshold = 0.0f;
    m_bBitmapRadial = 0;
    // Resample returns the entity itself when no new copy is needed, so this pointer may be the
    // object's own address; deleting it then would destroy the entity in use.
    if (m_pResampled != this)
        delete m_pResampled;
    m_pResampled = nullptr;
    m_strPartMovingInput = kNoPattern;
    m_strStepCommandOutput = kNoPattern;
    m_iBitmapTimeout = -1;
}

// Builds an empty one-bit canvas over the box widened by margin on each side. The old picture is
// given up even when the new one cannot be made.
BOOL CBitmapEntity::CreateBitmap(float left, float top, float right, float bottom, float margin, int dpi, int fill,
                                 int topDown)
{
    m_dwBitmapFlags = 0;
    m_iEntityType = ENTITY_TYPE_BITMAP;
    m_fImageLeft = left - margin;
    m_fImageTop = top - margin;
    m_fImageRight = right + margin;
    m_fImageBottom = bottom + margin;
    const int w = PixelsAcross(m_fImageRight - m_fImageLeft, dpi);
    const int h = PixelsAcross(m_fImageBottom - m_fImageTop, dpi);
    // Pointer and size are cleared before any check can fail, so a failure leaves an empty bitmap
    // that PixelAt and ClearPixel refuse, and no pointer to freed memory.
    free(m_pBits);
    m_pBits = nullptr;
    m_nWidth = m_nHeight = 0;
    if (w <= 0 || h <= 0 || dpi <= 0) {
        WriteMarkLog(0, TRUE, kNoMemory);
        return FALSE;
    }
    const int stride = RowBytes(w, 1);
    // With fill set, each pixel starts as 1, the padding at the row ends included. Outlines and
    // fills are then cut into it as 0.
    m_pBits = AllocRows(h, stride, fill ? 0xFF : 0);
    if (!m_pBits)
        return FALSE;
    // AllocRows has already refused sizes above 0x7FFFFFFF, so this int product cannot overflow.
    m_dwImageBytes = m_InfoHeader.biSizeImage = static_cast<unsigned>(stride * h);
    m_nWidth = m_InfoHeader.biWidth = w;
    m_nHeight = m_InfoHeader.biHeight = h;
    m_InfoHeader.biBitCount = 1;
    m_FileHeader.bfOffBits = 0;
    m_iBmpRotation = 0;
    m_bTopDown = topDown;
    m_nStride = stride;
    m_iCanvasDpi = dpi;
    m_MarkProps.iResolution = dpi;
    SetCanvasDefaults();
    return TRUE;
}

// Returns 0 or 1, and -1 outside the canvas or without a buffer, so the fill can test neighbours
// without its own border checks. The leftmost pixel is the highest bit: column 10 is bit 5 of byte
// 1.
int CBitmapEntity::PixelAt(int row, int column) const
{
    if (!m_pBits || row < 0 || row >= m_nHeight || column < 0 || column >= m_nWidth)
        return -1;
    return (m_pBits[static_cast<size_t>(row) * m_nStride + (column >> 3)] >> (7 - (column & 7))) & 1;
}

// Pixels off the canvas are ignored, which lets DrawEdge run over the border. Column 10 clears
// mask 0x20 in byte 1.
void CBitmapEntity::ClearPixel(int row, int column)
{
    if (!m_pBits || row < 0 || row >= m_nHeight || column < 0 || column >= m_nWidth)
        return;
    m_pBits[static_cast<size_t>(row) * m_nStride + (column >> 3)] &= static_cast<unsigned char>(~(0x80 >> (column & 7)));
}

namespace {

// Where a point falls on the canvas, in pixels (row, column), unrounded.
void PixelOf(const CBitmapEntity& b, float x, float y, double* pRow, double* pColumn)
{
    // Rows count from the top edge in a top-down canvas and from the bottom edge otherwise: with
    // the bottom at 2.0 and 100 dpi, y = 1.5 falls on row 50.
    const double dpi = b.m_iCanvasDpi;
    const double across =
        b.m_bTopDown ? static_cast<double>(y) - b.m_fImageTop : b.m_fImageBottom - static_cast<double>(y);
    *pRow = across * dpi;
    *pColumn = (static_cast<double>(x) - b.m_fImageLeft) * dpi;
}

// Cuts the segment (r0, c0)-(r1, c1) to the rows and columns -1 .. size,
// so that no far or huge point is walked or converted; false when nothing
// of it is left.
bool ClipToCanvas(double* r0, double* c0, double* r1, double* c1, int rows, int columns)
{
    // The segment is walked as t from 0 to 1, and each of the four borders narrows the part that
    // is kept. A negative p means the line enters across that border and raises t0; a positive one
    // means it leaves and lowers t1. From row -11 to row 9, the first border gives t = -10 / -20 =
    // 0.5, so the cut line starts at row -1.
    double t0 = 0, t1 = 1;
    const double dr = *r1 - *r0, dc = *c1 - *c0;
    const double p[4] = {-dr, dr, -dc, dc};
    const double q[4] = {*r0 + 1, rows - *r0, *c0 + 1, columns - *c0};
    for (int k = 0; k < 4; ++k) {
        // The segment runs parallel to this border, so it lies wholly on one side, and dividing by
        // p is not possible.
        if (p[k] == 0) {
            if (q[k] < 0)
                return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
    }
    // The line would leave before it has entered, so it passes the canvas by.
    if (t0 > t1)
        return false;
    // The start is kept aside because both new ends are computed from it, and the first two
    // assignments overwrite it.
    const double ar = *r0, ac = *c0;
    *r0 = ar + t0 * dr;
    *c0 = ac + t0 * dc;
    *r1 = ar + t1 * dr;
    *c1 = ac + t1 * dc;
    return true;
}

// floor rather than a plain cast, which would pull negatives toward 0: -0.6 becomes -1 and stays
// off the canvas instead of landing on pixel 0.
inline int RoundPixel(double v) { return static_cast<int>(std::floor(v + 0.5)); }

}  // namespace

// Draws count - 1 edges and does not join the last point to the first; a closed outline must
// repeat its first point.
int CBitmapEntity::DrawPolygon(const tagFPOINT* p, int count)
{
    for (int k = 0; k + 1 < count; ++k) {
        double r0 = 0, c0 = 0, r1 = 0, c1 = 0;
        PixelOf(*this, p[k].fX, p[k].fY, &r0, &c0);
        PixelOf(*this, p[k + 1].fX, p[k + 1].fY, &r1, &c1);
        // One NaN or infinity makes the whole sum non-finite, so a single test covers both points.
        // Only the edge concerned is skipped.
        if (!std::isfinite(r0 + c0 + r1 + c1) || !ClipToCanvas(&r0, &c0, &r1, &c1, m_nHeight, m_nWidth))
            continue;
        DrawEdge(RoundPixel(r0), RoundPixel(c0), RoundPixel(r1), RoundPixel(c1));
    }
    return 1;
}

void CBitmapEntity::DrawEdge(int r0, int c0, int r1, int c1)
{
    const int dr = r1 - r0, dc = c1 - c0;
    // Level and upright edges are stepped directly, which also keeps dc = 0 out of the slope
    // division. When both differences are 0, n is 0 and a single pixel is cleared.
    if (dr == 0 || dc == 0) {
        const int n = dr == 0 ? std::abs(dc) : std::abs(dr);
        const int sr = dr > 0 ? 1 : (dr < 0 ? -1 : 0), sc = dc > 0 ? 1 : (dc < 0 ? -1 : 0);
        for (int i = 0; i <= n; ++i)
            ClearPixel(r0 + i * sr, c0 + i * sc);
        return;
    }
    // Other edges are walked column by column, with the row taken from the line r = c * m + off.
    const float m = static_cast<float>(dr) / static_cast<float>(dc);
    const float off = static_cast<float>(r0) - static_cast<float>(c0) * m;
    const int step = dc > 0 ? 1 : -1;
    int prev = r0;
    for (int c = c0;; c += step) {
        const int r = static_cast<int>(static_cast<float>(c) * m + off + 0.5f);
        ClearPixel(r, c);
        // A steep edge: the rows in between, the nearer half in this
        // column, the rest in the one before, so the outline stays joined.
        if (std::abs(r - prev) > 1) {
            // From (0, 0) to (6, 2) the slope is 3, so column 1 jumps from row 0 to row 3: row 1
            // is cleared in column 0 and row 2 in column 1.
            const int sr = r > prev ? 1 : -1;
            for (int rr = prev + sr; rr != r; rr += sr)
                ClearPixel(rr, std::abs(rr - r) <= std::abs(rr - prev) ? c : c - step);
        }
        prev = r;
        // The end is tested after drawing, so the last column is included whichever way the edge
        // runs.
        if (c == c1)
            break;
    }
}

namespace {

double SegmentDistance(double x, double y, const tagFPOINT& a, const tagFPOINT& b)
{
    const double dx = static_cast<double>(b.fX) - a.fX, dy = static_cast<double>(b.fY) - a.fY;
    const double len = dx * dx + dy * dy;
    // t is the foot of the perpendicular along the segment, and the clamp holds it between the
    // ends. For (0, 0)-(4, 0) and the point (7, 4), t drops from 1.75 to 1 and the distance is 5.
    // A segment without length uses t = 0, the distance to its one point.
    double t = len > 0 ? ((x - a.fX) * dx + (y - a.fY) * dy) / len : 0.0;
    t = std::min(1.0, std::max(0.0, t));
    return std::hypot(x - (a.fX + t * dx), y - (a.fY + t * dy));
}

// The least distance from (x, y) to the closed outline.
double OutlineDistance(double x, double y, const tagFPOINT* p, int n)
{
    // Point 0 is paired with the last one, so the outline counts as closed whether or not its
    // first point is repeated.
    double least = HUGE_VAL;
    for (int i = 0; i < n; ++i)
        least = std::min(least, SegmentDistance(x, y, p[i == 0 ? n - 1 : i - 1], p[i]));
    return least;
}

}  // namespace

// The seed must be inside the outline as drawn, not only as computed: a
// pixel still 1, inside by parity and far enough from every edge that no
// drawn line (within a pixel of its edge) lies between it and the inside.
int CBitmapEntity::FindInteriorPoint(const tagFPOINT* p, int n, tagFPOINT* pFound)
{
    // The outline must already be drawn, since undrawn pixels are looked for below. On 0, *pFound
    // is left alone; that also happens when the shape is too thin to offer the clearance.
    if (n <= 0 || m_iCanvasDpi <= 0 || !m_pBits || !PointsFinite(p, n))
        return 0;
    const double h = 1.0 / m_iCanvasDpi;
    std::vector<double> cross;
    // Lines from the smallest y up, each through the middle of a pixel row.
    for (int k = 0; k < m_nHeight; ++k) {
        // The row order depends on the canvas orientation, so that the scan goes through y in the
        // same direction for both.
        const int row = m_bTopDown ? k : m_nHeight - 1 - k;
        const double y = m_bTopDown ? m_fImageTop + row * h : m_fImageBottom - row * h;
        cross.clear();
        for (int i = 0; i < n; ++i) {
            const tagFPOINT& pi = p[i];
            const tagFPOINT& pj = p[i == 0 ? n - 1 : i - 1];
            // Each edge includes its lower y and excludes its upper one, so a corner where the
            // outline passes through the line counts once and the crossings come in pairs. Level
            // edges never match, which keeps the division from meeting 0.
            if ((pi.fY <= y && y < pj.fY) || (pj.fY <= y && y < pi.fY))
                cross.push_back((static_cast<double>(pj.fX) - pi.fX) * (y - pi.fY) / (static_cast<double>(pj.fY) - pi.fY) + pi.fX);
        }
        std::sort(cross.begin(), cross.end());
        // Sorted crossings bound the inside in pairs: 1, 3, 5, 8 means inside from 1 to 3 and from
        // 5 to 8.
        for (size_t j = 0; j + 1 < cross.size(); j += 2) {
            // The half rounds to the nearest column. Below, x is taken back from that column, so
            // the tests and the result refer to the pixel itself rather than to the exact middle.
            const double middle = ((cross[j] + cross[j + 1]) / 2 - m_fImageLeft) / h + 0.5;
            if (!(middle >= 0 && middle < m_nWidth))
                continue;
            const int column = static_cast<int>(middle);
            const double x = m_fImageLeft + column * h;
            // Rounding can push x past a crossing in a narrow gap, so its place between the two is
            // checked again.
            if (!(cross[j] < x && x < cross[j + 1]) || PixelAt(row, column) != 1 ||
                OutlineDistance(x, y, p, n) < SEED_CLEARANCE * h)
                continue;
            *pFound = tagFPOINT{static_cast<float>(x), static_cast<float>(y)};
            return 1;
        }
    }
    return 0;
}

// Clears the run through (row, column) up to the stop values; its ends in
// *pLeft, *pRight.
int CBitmapEntity::FillRun(int row, int column, int a, int b, int* pLeft, int* pRight)
{
    // The starting pixel is cleared without a test, so the caller must have checked it. Filling
    // writes 0, hence a or b must be 0: this is how finished pixels are told from open ones.
    int left = column, right = column;
    ClearPixel(row, column);
    for (int v; left > 0 && (v = PixelAt(row, left - 1)) != a && v != b;)
        ClearPixel(row, --left);
    for (int v; right + 1 < m_nWidth && (v = PixelAt(row, right + 1)) != a && v != b;)
        ClearPixel(row, ++right);
    *pLeft = left;
    *pRight = right;
    return 1;
}

void CBitmapEntity::FloodFill(int row, int column, int a, int b)
{
    // A seed off the canvas or already on a stop value leaves the picture unchanged.
    const int seed = PixelAt(row, column);
    if (seed < 0 || seed == a || seed == b)
        return;
    CSpanQueue queue;
    if (!queue.Create(5 * m_nHeight)) {
        printf("Queue create failed\n");
        return;
    }
    int left = 0, right = 0;
    // The first run is cleared and queued by hand; from then on each queued run is already filled,
    // and only its neighbours remain to be looked at.
    FillRun(row, column, a, b, &left, &right);
    queue.Push(left, right, row);
    while (!queue.IsEmpty()) {
        const SSpan s = queue.Pop();
        for (int i = s.iLeft; i <= s.iRight; ++i) {
            // Only the pixels straight above and below are tried, never the diagonal ones, so an
            // outline whose pixels touch just at their corners still holds the fill in.
            for (int r : {s.iRow - 1, s.iRow + 1}) {
                const int v = PixelAt(r, i);
                if (v < 0 || v == a || v == b)
                    continue;
                // The run is cleared before it is queued, so the following columns of this loop
                // find it done and do not queue it again.
                FillRun(r, i, a, b, &left, &right);
                // When the queue takes no more, the fill ends early and what has been cleared so
                // far stays.
                if (!queue.Push(left, right, r))
                    return;
            }
        }
    }
}

int CBitmapEntity::MergeBitmap(const CBitmapEntity* s)
{
    // Returns 1 in every case, also when there is nothing to merge.
    if (!s || !s->m_pBits || !m_pBits)
        return 1;
    // This canvas's resolution converts the offset and pixels are copied one to one, so both
    // bitmaps must share it. Offsets are measured between the top edges, so row 0 must be the top
    // row in both.
    const double dpi = m_iCanvasDpi;
    // Rounded to the nearest pixel on both sides of the canvas edge: a
    // glyph partly left of or above the canvas keeps its place.
    const double fx = std::floor(dpi * (static_cast<double>(s->m_fImageLeft) - m_fImageLeft) + 0.5);
    const double fy = std::floor(dpi * (static_cast<double>(s->m_fImageTop) - m_fImageTop) + 0.5);
    // A glyph that far away (or not a number) has nothing on the canvas.
    if (!(std::fabs(fx) < 0x40000000) || !(std::fabs(fy) < 0x40000000))
        return 1;
    const int dx = static_cast<int>(fx);
    const int dy = static_cast<int>(fy);
    const int rowBytes = RowBytes(m_nWidth, 1);
    // The offset splits into whole bytes and a bit shift that is never negative: dx = -3 gives
    // byte -1 and shift 5, as -8 + 5 = -3.
    const int offset = dx & 7;
    const int firstByte = dx >> 3;
    for (int r = 0; r < s->m_nHeight; ++r) {
        const int tr = dy + r;
        if (tr < 0 || tr >= m_nHeight)
            continue;
        unsigned char* t = m_pBits + static_cast<size_t>(tr) * m_nStride;
        const unsigned char* src = s->m_pBits + static_cast<size_t>(r) * s->m_nStride;
        // Whole source rows are taken with their padding, which must hold 1 bits or it would be
        // merged as ink.
        for (int j = 0; j < s->m_nStride; ++j) {
            // The source holds ink as 0 and the target as 1. Combining with OR lets overlapping
            // glyphs add up without erasing each other.
            const unsigned ink = static_cast<unsigned char>(~src[j]);
            const int tb = firstByte + j;
            if (offset == 0) {
                if (tb >= 0 && tb < rowBytes)
                    t[tb] |= static_cast<unsigned char>(ink);
                continue;
            }
            if (tb >= 0 && tb < rowBytes)
                t[tb] |= static_cast<unsigned char>(ink >> offset);
            // The bits shifted out on the right go into the next byte: ink 0xFF at offset 3 puts
            // 0x1F in one byte and 0xE0 in the next. Each byte has its own border check, so a
            // glyph cut by the left edge still shows its right part.
            if (tb + 1 >= 0 && tb + 1 < rowBytes)
                t[tb + 1] |= static_cast<unsigned char>((ink << (8 - offset)) & 0xFF);
        }
    }
    return 1;
}

// Turns the picture by m_iBmpRotation degrees into a new buffer sized to the turned box. Returns 0
// when there is nothing to turn, 1 when done and -1 on failure, with the old picture still in
// place.
int CBitmapEntity::Rotate()
{
    if (m_iBmpRotation == 0)
        return 0;
    const double theta = m_iBmpRotation * 3.14159274 / 180.0;
    const double c = std::cos(theta), s = std::sin(theta);
    const int bits = m_InfoHeader.biBitCount == 8 ? 8 : 1;
    const int w = m_nWidth, h = m_nHeight;
    const int srcStride = RowBytes(w, bits);
    // The four turned corners give the new size: 100 x 40 at 90 degrees has x from -40 to 0 and y
    // from 0 to 100, so 40 x 100.
    const double xs[4] = {0, w * c, -h * s, w * c - h * s};
    const double ys[4] = {0, w * s, h * c, w * s + h * c};
    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (int k = 0; k < 4; ++k) {
        const int x = static_cast<int>(std::floor(xs[k] + 0.5)), y = static_cast<int>(std::floor(ys[k] + 0.5));
        minX = x < minX ? x : minX;
        maxX = x > maxX ? x : maxX;
        minY = y < minY ? y : minY;
        maxY = y > maxY ? y : maxY;
    }
    const int nw = maxX - minX, nh = maxY - minY;
    const int stride = RowBytes(nw, bits);
    // The new corners that no source pixel reaches keep this background, 1 normally and 0 for an
    // inverted picture.
    unsigned char* out = nw > 0 ? AllocRows(nh, stride, (m_dwBitmapFlags & BITMAP_INVERTED) ? 0 : 0xFF) : nullptr;
    if (!out) {
        if (nw <= 0)
            WriteMarkLog(0, TRUE, kNoMemory);
        return -1;
    }
    for (int j = 0; j < nh; ++j) {
        // Each target pixel looks up its source by the reverse rotation, which leaves no holes as
        // the forward way would. The halves aim at pixel centres: in the 90 degree example, target
        // (0, 0) has u = -39.5 and v = 0.5 and reads column 0 of row 39.
        const double v = j + minY + 0.5;
        for (int i = 0; i < nw; ++i) {
            const double u = i + minX + 0.5;
            const int x = static_cast<int>(std::floor(u * c + v * s));
            const int y = static_cast<int>(std::floor(v * c - u * s));
            if (x < 0 || x >= w || y < 0 || y >= h)
                continue;
            const unsigned char* src = m_pBits + static_cast<size_t>(y) * srcStride;
            unsigned char* dst = out + static_cast<size_t>(j) * stride;
            if (bits == 8) {
                dst[i] = src[x];
                continue;
            }
            // The bit is written both ways, because the background may be either value.
            const unsigned char mask = static_cast<unsigned char>(0x80 >> (i & 7));
            if ((src[x >> 3] >> (7 - (x & 7))) & 1)
                dst[i >> 3] |= mask;
            else
                dst[i >> 3] &= static_cast<unsigned char>(~mask);
        }
    }
    // The source is released only now that each target pixel has been read from it.
    free(m_pBits);
    m_pBits = out;
    m_nWidth = m_InfoHeader.biWidth = nw;
    m_nHeight = m_InfoHeader.biHeight = nh;
    m_InfoHeader.biSizeImage = static_cast<unsigned>(stride * nh);
    m_nStride = stride;
    return 1;
}

// Returns the entity itself, a new scaled copy, or null after a logged failure. The caller must
// compare the result with the entity before deleting it.
CBitmapEntity* CBitmapEntity::Resample()
{
    const float boxW = m_fImageRight - m_fImageLeft, boxH = m_fImageBottom - m_fImageTop;
    // The box decides the memory: one beyond the field or without a size
    // is refused before anything is allocated.
    if (!(boxW > 0) || !(boxH > 0)) {
        WriteMarkLog(0, TRUE, kCorrupt);
        return nullptr;
    }
    if (boxW > FieldExtent(true) || boxH > FieldExtent(false)) {
        WriteMarkLog(0, TRUE, kOutsideField);
        return nullptr;
    }
    const int dpi = m_MarkProps.iResolution;
    const int nw = PixelsAcross(boxW, dpi);
    const int nh = PixelsAcross(boxH, dpi);
    // At 600 dpi a difference of one pixel either way is taken as rounding, and the loaded picture
    // is used as it is.
    if (std::abs(nh - m_nHeight) <= 1 && std::abs(nw - m_nWidth) <= 1 && dpi == 600)
        return this;
    const int stride = RowBytes(nw, 1);
    unsigned char* out = nw > 0 ? AllocRows(nh, stride, 0) : nullptr;
    if (!out) {
        if (nw <= 0)
            WriteMarkLog(0, TRUE, kNoMemory);
        return nullptr;
    }
    const int srcStride = RowBytes(m_nWidth, 1);
    for (int y = 0; y < nh; ++y) {
        const unsigned char* src =
            m_pBits + static_cast<size_t>(static_cast<int64_t>(y) * m_nHeight / nh) * srcStride;
        unsigned char* dst = out + static_cast<size_t>(y) * stride;
        for (int x = 0; x < nw; ++x) {
            // Takes the nearest source pixel at or before the position, in 64 bits so that the
            // product cannot overflow. Going from 300 to 600 pixels, x = 599 reads column 299, so
            // the last column is never passed.
            const int sx = static_cast<int>(static_cast<int64_t>(x) * m_nWidth / nw);
            if ((src[sx >> 3] >> (7 - (sx & 7))) & 1)
                dst[x >> 3] |= static_cast<unsigned char>(0x80 >> (x & 7));
        }
    }
    // The copy takes over the other settings, and the lines below replace buffer and size
    // together, since the size must match the new bits.
    CBitmapEntity* copy = new (std::nothrow) CBitmapEntity(*this);
    if (!copy) {
        // No entity holds the new buffer yet, so it has to be released here.
        free(out);
        WriteMarkLog(0, TRUE, kNoMemory);
        return nullptr;
    }
    copy->m_pBits = out;
    copy->m_nWidth = copy->m_InfoHeader.biWidth = nw;
    copy->m_nHeight = copy->m_InfoHeader.biHeight = nh;
    copy->m_dwImageBytes = copy->m_InfoHeader.biSizeImage = static_cast<unsigned>(stride * nh);
    copy->m_nStride = stride;
    return copy;
}
