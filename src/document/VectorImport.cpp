/*
 * Reads a path of move and line nodes from an archive, computes a line fill for its closed parts,
 * and marks the outline followed by the fill. ReadEntity loads nodes and properties and then calls
 * UpdateFill, which has CalcFill cut the shape into parallel lines through AppendLine. The node
 * array and the fill array are owned by the entity and allocated with the C heap functions, so
 * they must be released with free. Fill points come in pairs, start then end, and DrawPoints
 * relies on that order.
 */
#include "VectorImport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "CArchive.h"
#include "FillBounds.h"
#include "MarkPen.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

const SPropertyName s_VectorNames[] = {{"Filled", PROP_FILLED}};
const int s_nVectorNames = RegisterPropertyNames(s_VectorNames, 1);

}  // namespace

CVectorImportEntity::CVectorImportEntity() : m_nItems(0), m_pItems(nullptr), m_pFill(nullptr), m_nFillPts(0)
{
    m_iEntityType = ENTITY_TYPE_VECTOR_IMPORT;
}

CVectorImportEntity::~CVectorImportEntity()
{
    free(m_pItems);
    FreeFill();
}

void CVectorImportEntity::FreeFill()
{
    free(m_pFill);
    m_pFill = nullptr;
    m_nFillPts = 0;
}

// Writing is refused; this entity is only loaded.
BOOL CVectorImportEntity::WriteEntity(CArchive&) const { return FALSE; }

BOOL CVectorImportEntity::ReadEntity(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadRecordStart(ar, VECTOR_IMPORT_RECORD_MAGIC, 1, &version))
        return FALSE;
    int count = 0;
    ar >> count;
    // A stored node is two floats and an int, 12 bytes; the count is checked against that before
    // it sizes an allocation.
    if (ar.IsFailed() || !CountFits(ar, count, 12))
        return FALSE;
    // The count is zeroed along with the pointer, so a failed allocation leaves an empty entity
    // rather than a count without nodes.
    free(m_pItems);
    m_pItems = nullptr;
    m_nItems = 0;
    if (count > 0) {
        m_pItems = static_cast<TEXTNODE*>(calloc(static_cast<size_t>(count), sizeof(TEXTNODE)));
        if (!m_pItems)
            return FALSE;
    }
    // Set before the nodes are read; if the archive fails midway, the remaining nodes are the
    // zeros from calloc.
    m_nItems = count;
    for (int i = 0; i < count; ++i) {
        TEXTNODE& node = m_pItems[i];
        int kind = 0;
        ar >> node.fX >> node.fY >> kind;
        if (ar.IsFailed())
            return FALSE;
        // Every nonzero kind is taken as a line.
        node.nKind = kind == 0 ? TEXTNODE_MOVE : TEXTNODE_LINE;
    }
    m_dwFlags = 0;
    if (!ReadPropertyPairs(ar))
        return FALSE;
    // Computed once, with every pair of the record applied.
    UpdateFill();
    return TRUE;
}

void CVectorImportEntity::UpdateFill()
{
    if (!(m_dwFlags & ENTITY_FILLED))
        return;
    m_dwFlags |= ENTITY_PLINE_CLOSED;
    if (!CalcFill()) {
        CString line;
        line.Format("%s could not be filled.", m_strObjectName.m_pData);
        WriteMarkLog(2, TRUE, line.m_pData);
    }
}

// Moves the fill along with the nodes, so it need not be computed again.
void CVectorImportEntity::Translate(const tagFPOINT& d)
{
    for (int i = 0; i < m_nItems; ++i) {
        m_pItems[i].fX += d.fX;
        m_pItems[i].fY += d.fY;
    }
    for (int i = 0; i < m_nFillPts; ++i) {
        m_pFill[i].fX += d.fX;
        m_pFill[i].fY += d.fY;
    }
}

BOOL CVectorImportEntity::SetProperty(const CString& name, const CString& value)
{
    // The base class gets each property first; only a name it refuses is tried as Filled. A value
    // that cannot be read returns FALSE and leaves the flag unchanged.
    if (!CEntity::SetProperty(name, value)) {
        int on = 0;
        if (!(name == "Filled") || !ReadIntProperty(name, value, &on))
            return FALSE;
        if (on)
            m_dwFlags |= ENTITY_FILLED;
        else
            m_dwFlags &= ~ENTITY_FILLED;
    }
    // After loading, every accepted change while filled recomputes the
    // fill, so a Resolution set later takes effect.
    if (!m_bLoading)
        UpdateFill();
    return TRUE;
}

CString CVectorImportEntity::GetProperty(const CString& name) { return CEntity::GetProperty(name); }

void CVectorImportEntity::QuarterTurn(bool back)
{
    // Exact quarter turns about (0, 0): (x, y) -> (-y, x), back (x, y) -> (y, -x).
    auto turn = [back](float& x, float& y) {
        // Swapping and negating involve no rounding, so a turn and its turn back restore the
        // coordinates exactly: (3, 5) becomes (-5, 3) and then (3, 5) again.
        float ox = x;
        x = back ? y : -y;
        y = back ? -ox : ox;
    };
    for (int i = 0; i < m_nItems; ++i)
        turn(m_pItems[i].fX, m_pItems[i].fY);
    for (int i = 0; i < m_nFillPts; ++i)
        turn(m_pFill[i].fX, m_pFill[i].fY);
}

// Tests the nodes from first up to but not including end. The ends must agree within 0.0001 in
// both x and y.
BOOL CVectorImportEntity::IsClosedPath(int first, int end) const
{
    if (end - first == 2)
        return FALSE;  // a single line-to
    const TEXTNODE& a = m_pItems[first];
    const TEXTNODE& b = m_pItems[end - 1];
    return std::fabs(b.fX - a.fX) < 0.0001f && std::fabs(b.fY - a.fY) < 0.0001f;
}

// Adds the fill spans of one scan line at height y. It collects the crossings with the closed
// paths, sorts them and stores them in pairs, so overlapping paths leave gaps by the even-odd
// rule.
BOOL CVectorImportEntity::AppendLine(float y, bool descending, float* pScratch, const unsigned char* pClosed,
                                     int* pCapacity)
{
    int n = 0;
    for (int i = 1; i < m_nItems; ++i) {
        const TEXTNODE& q = m_pItems[i];
        if (q.nKind != TEXTNODE_LINE || !pClosed[i])
            continue;
        const TEXTNODE& p = m_pItems[i - 1];
        // Each edge includes its lower end and excludes its upper one, so a node shared by two
        // rising edges counts once. For heights 0, 2, 4 and y = 2, only the second edge is
        // crossed. Level edges are skipped, which also keeps the division below from dividing by
        // zero.
        if (p.fY == q.fY || !((p.fY <= y && y < q.fY) || (q.fY <= y && y < p.fY)))
            continue;
        if (n == m_nItems)
            return FALSE;
        // From (0, 0) to (4, 8) at y = 2 this gives 0 + 4 * 2 / 8 = 1.
        pScratch[n++] = p.fX + (q.fX - p.fX) * (y - p.fY) / (q.fY - p.fY);
    }
    // Crossings must pair up. A path whose ends differ slightly within the tolerance can still
    // give an odd number when the line falls between them.
    if (n & 1)
        return FALSE;
    // Reversing the order keeps the same spans: 1, 3, 6, 8 becomes 8, 6, 3, 1, still two pairs
    // around the same gap.
    if (descending)
        std::sort(pScratch, pScratch + n, std::greater<float>());
    else
        std::sort(pScratch, pScratch + n);
    if (m_nFillPts + n > *pCapacity) {
        // Growing by doubling keeps reallocations few. If realloc fails, the old block stays in
        // m_pFill and CalcFill frees it.
        int capacity = std::max(m_nFillPts + n, *pCapacity * 2 + 64);
        void* grown = realloc(m_pFill, sizeof(tagFPOINT) * static_cast<size_t>(capacity));
        if (!grown) {
            ReportAssert("m_pFill==NULL", "Cannot allocate fill array", "src/VectorImport", __LINE__);
            return FALSE;
        }
        m_pFill = static_cast<tagFPOINT*>(grown);
        *pCapacity = capacity;
    }
    for (int k = 0; k < n; ++k)
        m_pFill[m_nFillPts++] = tagFPOINT{pScratch[k], y};
    return TRUE;
}

// Rebuilds the fill from the nodes. The old fill is dropped first, so every FALSE leaves none
// behind.
BOOL CVectorImportEntity::CalcFill()
{
    const bool turned = (m_dwFlags & ENTITY_RASTER_SCAN_DIR) != 0;
    FreeFill();
    // No nodes or no line spacing: nothing can be filled (the loops would never end).
    if (m_nItems <= 0 || m_MarkProps.iResolution <= 0)
        return FALSE;
    for (int i = 0; i < m_nItems; ++i)
        if (!std::isfinite(m_pItems[i].fX) || !std::isfinite(m_pItems[i].fY))
            return FALSE;
    // Lines in the other direction are made by turning the nodes in place and scanning as usual.
    // Each return after this point must turn them back, or the shape itself stays rotated.
    if (turned)
        QuarterTurn(false);
    const float d = 1.0f / static_cast<float>(m_MarkProps.iResolution);
    float lo = m_pItems[0].fY, hi = m_pItems[0].fY;
    for (int i = 1; i < m_nItems; ++i) {
        lo = std::min(lo, m_pItems[i].fY);
        hi = std::max(hi, m_pItems[i].fY);
    }
    // Per node: whether it belongs to a closed path.
    std::vector<unsigned char> closed(static_cast<size_t>(m_nItems), 0);
    for (int first = 0; first < m_nItems;) {
        int end = first + 1;
        while (end < m_nItems && m_pItems[end].nKind != TEXTNODE_MOVE)
            ++end;
        if (IsClosedPath(first, end))
            std::fill(closed.begin() + first, closed.begin() + end, 1);
        first = end;
    }
    if (!FillLinesFit(lo, hi, m_MarkProps.iResolution, turned)) {
        if (turned)
            QuarterTurn(true);
        return FALSE;
    }
    std::vector<float> scratch(static_cast<size_t>(m_nItems));
    const bool bidi = (m_dwFlags & ENTITY_BIDI_RASTER) != 0;
    // The lines keep one spacing away from the lowest and highest node. For heights 0 to 1 at
    // resolution 4 they lie at 0.25, 0.5 and 0.75.
    const float y0 = lo + d, y1 = hi - d;
    int capacity = 0;
    BOOL ok = TRUE;
    for (long line = 0; ok; ++line) {
        // Computed from the line number rather than by adding d repeatedly, so rounding errors do
        // not build up.
        float y = y0 + static_cast<float>(line) * d;
        if (!(y <= y1))
            break;
        // In bidirectional mode the even lines run from high x to low and the odd ones back.
        ok = AppendLine(y, bidi && !(line & 1), scratch.data(), closed.data(), &capacity);
    }
    if (!ok)
        FreeFill();
    // This turns the new fill points back together with the nodes.
    if (turned)
        QuarterTurn(true);
    return ok;
}

// Sends either the nodes or the fill points through the pen. A node's kind tells a line from a
// move; in the fill, odd indexes are lines, ending the span begun by the point before. The abort
// flag is checked after each point and returned if set, and the delay falls only between passes.
int CVectorImportEntity::DrawPoints(CMarkPen& pen, int passes, bool fill)
{
    const float ox = m_fArrayOffsetX, oy = m_fArrayOffsetY;
    const int count = fill ? m_nFillPts : m_nItems;
    for (int pass = 0; pass < passes; ++pass) {
        for (int i = 0; i < count; ++i) {
            if (fill)
                pen.To(m_pFill[i].fX + ox, m_pFill[i].fY + oy, i & 1);
            else
                pen.To(m_pItems[i].fX + ox, m_pItems[i].fY + oy, m_pItems[i].nKind == TEXTNODE_LINE);
            if (GetAbortFlag())
                return GetAbortFlag();
        }
        if (pass + 1 < passes)
            WaitMarkPassDelay();
    }
    return 0;
}

int CVectorImportEntity::DrawTranslated()
{
    m_iPassCount = m_MarkProps.iMarkPasses;
    // In banner marking the previous point starts at the first node.
    tagFPOINT start = {m_fArrayOffsetX, m_fArrayOffsetY};
    if (m_nItems > 0)
        start = tagFPOINT{m_pItems[0].fX + m_fArrayOffsetX, m_pItems[0].fY + m_fArrayOffsetY};
    CMarkPen pen(m_ServoParams, m_pTrackingWindow, start);
    // All outline passes come before the fill passes, and an abort during the outline skips the
    // fill.
    int result = DrawPoints(pen, m_iPassCount, false);
    if (result || !m_pFill)
        return result;
    return DrawPoints(pen, m_iPassCount, true);
}
