/*
 * Reads a polyline and marks either its outline or its fill. A filled one gets its fill while it
 * is read: small outlines become pairs of points on scan lines, larger ones are drawn and
 * flood-filled on a bitmap canvas. Drawing then only replays the result, once per pass, through
 * one pen. A null m_pFill together with a valid fill is the sign that the canvas holds the fill,
 * so the two must be kept in step.
 */
#include "Polyline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CArchive.h"
#include "FillBounds.h"
#include "Log.h"
#include "MarkEngine.h"
#include "MarkPen.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

const SPropertyName s_PolylineNames[] = {{"PlineClosed", PROP_PLINE_CLOSED},
                                         {"PolylineFilled", PROP_POLYLINE_FILLED}};
const int s_nPolylineNames = RegisterPropertyNames(s_PolylineNames, 2);

}  // namespace

CPolyline::CPolyline() : m_pFill(nullptr), m_nFillPts(0), m_bFillValid(0) { m_iEntityType = ENTITY_TYPE_POLYLINE; }

CPolyline::~CPolyline() { FreeFill(); }

void CPolyline::FreeFill()
{
    free(m_pFill);
    m_pFill = nullptr;
    // The count is reset with the pointer, because Translate and FillLine rely on the two
    // agreeing.
    m_nFillPts = 0;
}

CString CPolyline::MakePropertyList()
{
    CString items;
    items.Format("\x1ePlineClosed=%d\x1ePolylineFilled=%d", (m_dwFlags & ENTITY_PLINE_CLOSED) ? 1 : 0,
                 (m_dwFlags & ENTITY_FILLED) ? 1 : 0);
    return CEntity::MakePropertyList() + items;
}

BOOL CPolyline::WriteEntity(CArchive&) const { return FALSE; }

BOOL CPolyline::ReadEntity(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadRecordStart(ar, POLYLINE_RECORD_MAGIC, 1, &version))
        return FALSE;
    int count = 0;
    ar >> count;
    // A point takes 8 bytes, two four-byte floats; the count is checked before it sizes the
    // vector.
    if (ar.IsFailed() || !CountFits(ar, count, 8))
        return FALSE;
    std::vector<tagFPOINT> points(static_cast<size_t>(count));
    for (tagFPOINT& p : points) {
        ar >> p.fX >> p.fY;
        if (ar.IsFailed())
            return FALSE;
    }
    SetNodes(points.data(), count);
    // Cleared before the pairs are read, so the closed and filled bits come from this record
    // alone.
    m_dwFlags = 0;
    if (!ReadPropertyPairs(ar))
        return FALSE;
    if (m_dwFlags & ENTITY_FILLED) {
        // A fill needs an inside, so a filled polyline counts as closed whatever its PlineClosed
        // pair says.
        m_dwFlags |= ENTITY_PLINE_CLOSED;
        m_bFillValid = 1;
        BOOL ok;
        if (m_nNodes > MAX_SCAN_LINE_POINTS) {
            ok = FillWithBitmap();
            // Leaves m_pFill null, which sends DrawFill to the canvas.
            if (ok)
                FreeFill();
        } else {
            ok = CalcScanLineFill();
        }
        // A failed fill does not fail the read: the entity stays in the drawing, but with
        // m_bFillValid at 0 DrawFill marks nothing for it.
        if (!ok) {
            m_bFillValid = 0;
            CString line;
            line.Format("%s could not be filled.", m_strObjectName.m_pData);
            WriteMarkLog(0, TRUE, line.m_pData);
        }
    }
    return TRUE;
}

// Called only with more than MAX_SCAN_LINE_POINTS nodes, so the outline copied below is never
// empty.
BOOL CPolyline::FillWithBitmap()
{
    CBitmapEntity& canvas = m_FillBitmap;
    const int dpi = m_MarkProps.iResolution;
    const tagFPOINT box[2] = {{m_fObjectLeftPos, m_fObjectTopPos}, {m_fObjectRightPos, m_fObjectBottomPos}};
    // Both sides of the box are checked before the canvas is created, since its size follows from
    // them and the resolution.
    if (!PointsFinite(m_pNodes, m_nNodes) || !PointsFinite(box, 2) ||
        !FillLinesFit(m_fObjectTopPos, m_fObjectBottomPos, dpi, false) ||
        !FillLinesFit(m_fObjectLeftPos, m_fObjectRightPos, dpi, true))
        return FALSE;
    canvas.m_dwFlags = m_dwFlags;
    if (!canvas.CreateBitmap(m_fObjectLeftPos, m_fObjectTopPos, m_fObjectRightPos, m_fObjectBottomPos, 0.0f, dpi, 1,
                             0))
        return FALSE;
    canvas.m_MarkProps = m_MarkProps;
    canvas.m_pTrackingWindow = m_pTrackingWindow;
    // A host's closed outline does not repeat its first point: the canvas
    // gets the closing edge, or the fill runs out through the gap.
    std::vector<tagFPOINT> outline(m_pNodes, m_pNodes + m_nNodes);
    if (outline.front().fX != outline.back().fX || outline.front().fY != outline.back().fY)
        outline.push_back(outline.front());
    canvas.DrawPolygon(outline.data(), static_cast<int>(outline.size()));
    tagFPOINT inside = {0, 0};
    if (!canvas.FindInteriorPoint(m_pNodes, m_nNodes, &inside)) {
        printf("Could not find interior fill point\n");
        return FALSE;
    }
    const float scale = static_cast<float>(dpi);
    // Converts the inside point to canvas pixels, rows counted down from the largest y and columns
    // from the left, rounded to the nearest. At 100 dpi, with bottom 2.0 and left 1.0, the point
    // (1.25, 1.5) gives row 50 and column 25.
    canvas.FloodFill(static_cast<int>((m_fObjectBottomPos - inside.fY) * scale + 0.5f),
                     static_cast<int>((inside.fX - m_fObjectLeftPos) * scale + 0.5f), 0, 0);
    return TRUE;
}

// Finds where one scan line crosses the outline, sorts the crossings in the direction of travel
// and appends them to m_pFill in pairs. A line that crosses nothing succeeds and adds nothing;
// pArea is set only once a pair of real length is found.
BOOL CPolyline::FillLine(float line, bool alongX, bool descending, bool* pArea)
{
    // At most MAX_SCAN_LINE_POINTS edges, so as many crossings.
    float cross[MAX_SCAN_LINE_POINTS];
    int n = 0;
    const int edges = m_nNodes;
    for (int j = 1; j <= edges; ++j) {
        const tagFPOINT& a = m_pNodes[j - 1];
        // The last edge runs from the last node back to the first, so the outline is treated as
        // closed even if its end point is not repeated.
        const tagFPOINT& b = m_pNodes[j == edges ? 0 : j];
        // Along the line (u) and across it (v).
        float au = alongX ? a.fY : a.fX, av = alongX ? a.fX : a.fY;
        float bu = alongX ? b.fY : b.fX, bv = alongX ? b.fX : b.fY;
        if (av == bv)
            continue;
        // From its lower end, so an edge traced back crosses where it did.
        if (bv < av) {
            std::swap(au, bu);
            std::swap(av, bv);
        }
        // The lower end belongs to an edge, the upper end does not. On a line through a node, a
        // path passing upward is thus counted once, a peak not at all and a low point twice, which
        // keeps the count even. Edges lying along the line were skipped above.
        if (!(av <= line && line < bv))
            continue;
        if (n == edges)
            return FALSE;
        // Linear interpolation along the edge: from u 0, v 0 to u 4, v 2, the line at v 0.5
        // crosses at 0 + 4 * 0.5 / 2 = 1.
        cross[n++] = au + (bu - au) * (line - av) / (bv - av);
    }
    // An odd number cannot be split into start and end points, so the whole fill is given up.
    if (n & 1)
        return FALSE;
    // Insertion sort: at most five crossings.
    for (int i = 1; i < n; ++i) {
        float v = cross[i];
        int k = i;
        for (; k > 0 && (descending ? cross[k - 1] < v : cross[k - 1] > v); --k)
            cross[k] = cross[k - 1];
        cross[k] = v;
    }
    // A pair of zero length marks a dwell, not an area: it is left out.
    int kept = 0;
    // Sorted crossings alternate between entering and leaving the outline: 1, 2, 3, 5 fill 1 to 2
    // and 3 to 5 and leave the gap between. Descending order gives the same pairs with their ends
    // exchanged.
    for (int k = 0; k + 1 < n; k += 2) {
        if (cross[k] == cross[k + 1])
            continue;
        cross[kept++] = cross[k];
        cross[kept++] = cross[k + 1];
    }
    n = kept;
    if (n == 0)
        return TRUE;
    *pArea = true;
    // The result is held apart from m_pFill, so on failure the old block is still owned and
    // CalcScanLineFill can free it.
    void* grown = realloc(m_pFill, sizeof(tagFPOINT) * static_cast<size_t>(m_nFillPts + n));
    if (!grown) {
        ReportAssert("m_pFill != NULL", "Cannot allocate fill array", "src/Polyline", __LINE__);
        return FALSE;
    }
    m_pFill = static_cast<tagFPOINT*>(grown);
    // Whole pairs are appended, so even indexes stay starts and odd ones ends; DrawFill switches
    // the laser by that.
    for (int k = 0; k < n; ++k)
        m_pFill[m_nFillPts++] = alongX ? tagFPOINT{line, cross[k]} : tagFPOINT{cross[k], line};
    return TRUE;
}

BOOL CPolyline::CalcScanLineFill()
{
    FreeFill();
    // The resolution must be positive because the step divides by it, and the node limit keeps
    // FillLine within its fixed array.
    BOOL ok = m_nNodes > 0 && m_nNodes <= MAX_SCAN_LINE_POINTS && m_MarkProps.iResolution > 0 &&
              PointsFinite(m_pNodes, m_nNodes);
    bool area = false;
    if (ok) {
        const bool alongX = (m_dwFlags & ENTITY_RASTER_SCAN_DIR) != 0;
        const bool bidi = (m_dwFlags & ENTITY_BIDI_RASTER) != 0;
        const float step = 1.0f / static_cast<float>(m_MarkProps.iResolution);
        float lo = alongX ? m_pNodes[0].fX : m_pNodes[0].fY, hi = lo;
        for (int i = 1; i < m_nNodes; ++i) {
            float v = alongX ? m_pNodes[i].fX : m_pNodes[i].fY;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // Across x the scan runs up to the largest x itself.
        const float top = alongX ? hi : hi - step;
        bool descending = false;
        // Checked before the loop, as it bounds the number of lines the loop can run.
        ok = FillLinesFit(lo, hi, m_MarkProps.iResolution, alongX);
        for (long k = 0; ok; ++k) {
            // Worked out from k rather than by adding up steps, so rounding errors do not
            // accumulate. With lo 0, hi 1 and resolution 4 the lines are 0.25, 0.5 and 0.75;
            // across x 1.0 is tried too, where the half-open edge test finds no crossing.
            float line = lo + step + static_cast<float>(k) * step;
            if (!(line <= top))
                break;
            // Flipped before use, so a bidirectional fill runs its first line descending and its
            // second ascending.
            if (bidi)
                descending = !descending;
            ok = FillLine(line, alongX, descending, &area);
        }
    }
    // An outline without area (a line, a path traced forth and back) has
    // nothing to fill.
    if (ok && area)
        return TRUE;
    // Drops the lines gathered before the failure, so no partial fill is left behind.
    FreeFill();
    LogError("Could not fill %s, fill calculation error", m_strObjectName.m_pData);
    return FALSE;
}

// The fill is not recalculated after reading, so its points and the canvas have to move along with
// the nodes.
void CPolyline::Translate(const tagFPOINT& d)
{
    for (int i = 0; i < m_nNodes; ++i) {
        m_pNodes[i].fX += d.fX;
        m_pNodes[i].fY += d.fY;
    }
    for (int i = 0; i < m_nFillPts; ++i) {
        m_pFill[i].fX += d.fX;
        m_pFill[i].fY += d.fY;
    }
    m_FillBitmap.Translate(d);
}

int CPolyline::DrawFill(CMarkPen& pen)
{
    if (!m_bFillValid)
        return 0;
    if (!m_pFill) {
        // The canvas marks one pass with the laser block as it is now: the
        // passes and their delay are the polyline's.
        CBitmapEntity& canvas = m_FillBitmap;
        canvas.m_ServoParams = m_ServoParams;
        canvas.m_MarkProps.iMarkPasses = 1;
        canvas.m_fArrayOffsetX = m_fArrayOffsetX;
        canvas.m_fArrayOffsetY = m_fArrayOffsetY;
        canvas.DrawTranslated();
        return GetAbortFlag();
    }
    for (int i = 0; i < m_nFillPts; ++i) {
        // Even points are reached with the laser off and odd ones with it on, so each pair marks
        // one stroke.
        pen.To(m_pFill[i].fX + m_fArrayOffsetX, m_pFill[i].fY + m_fArrayOffsetY, i & 1);
        if (GetAbortFlag())
            return GetAbortFlag();
    }
    return 0;
}

int CPolyline::DrawOutline(CMarkPen& pen)
{
    CMarkEngine* engine = g_pMarkEngine;
    if (m_nNodes <= 0 || !engine)
        return 0;
    const float ox = m_fArrayOffsetX, oy = m_fArrayOffsetY;
    // Moves to the first node with the laser off. In a window no move is sent, since the pen was
    // built with that node as its previous point.
    if (!pen.InWindow())
        engine->LineTo(m_ServoParams, m_pNodes[0].fX + ox, m_pNodes[0].fY + oy, 0);
    // A closed outline of 4 nodes has 4 segments, the last ending at node 0; an open one has 3.
    const int segments = (m_dwFlags & ENTITY_PLINE_CLOSED) ? m_nNodes : m_nNodes - 1;
    for (int j = 1; j <= segments; ++j) {
        const tagFPOINT& p = m_pNodes[j == m_nNodes ? 0 : j];
        if (m_MarkProps.iWobbleOn)
            engine->WobbleLine(m_ServoParams, p.fX + ox, p.fY + oy, m_MarkProps.fWobbleStepSize,
                               m_MarkProps.fWobbleThickness, m_MarkProps.iWobbleStyle);
        else
            pen.To(p.fX + ox, p.fY + oy, 1);
        if (GetAbortFlag())
            return GetAbortFlag();
    }
    return 0;
}

int CPolyline::DrawTranslated()
{
    m_iPassCount = m_MarkProps.iMarkPasses;
    tagFPOINT start = {m_fArrayOffsetX, m_fArrayOffsetY};
    if (m_nNodes > 0)
        start = tagFPOINT{m_pNodes[0].fX + m_fArrayOffsetX, m_pNodes[0].fY + m_fArrayOffsetY};
    // One pen serves all passes, so in a window the previous point carries over from one pass to
    // the next.
    CMarkPen pen(m_ServoParams, m_pTrackingWindow, start);
    for (int pass = 0; pass < m_iPassCount; ++pass) {
        int result = (m_dwFlags & ENTITY_FILLED) ? DrawFill(pen) : DrawOutline(pen);
        if (result)
            return result;
        // The delay lies between passes: 3 passes wait twice.
        if (pass + 1 < m_iPassCount)
            WaitMarkPassDelay();
    }
    return 0;
}

BOOL CPolyline::SetProperty(const CString& name, const CString& value)
{
    if (CEntity::SetProperty(name, value))
        return TRUE;
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return RefuseProperty("Polyline", name);
    // A name that is registered but belongs to another type returns FALSE without going through
    // RefuseProperty.
    if (id != PROP_PLINE_CLOSED && id != PROP_POLYLINE_FILLED)
        return FALSE;
    unsigned bit = id == PROP_PLINE_CLOSED ? ENTITY_PLINE_CLOSED : ENTITY_FILLED;
    int on = 0;
    // The value is read before a flag is touched, so a failed read leaves the polyline as it was.
    if (!ReadIntProperty(name, value, &on))
        return FALSE;
    if (on)
        m_dwFlags |= bit;
    else
        m_dwFlags &= ~bit;
    return TRUE;
}

CString CPolyline::GetProperty(const CString& name)
{
    CString text = CEntity::GetProperty(name);
    int id = 0;
    // Non-empty text from the base class wins; an unknown name returns the empty text.
    if (text.m_iLength > 0 || !LookupPropertyId(name, &id))
        return text;
    if (id == PROP_PLINE_CLOSED)
        text = (m_dwFlags & ENTITY_PLINE_CLOSED) ? "1" : "0";
    else if (id == PROP_POLYLINE_FILLED)
        text = (m_dwFlags & ENTITY_FILLED) ? "1" : "0";
    return text;
}
