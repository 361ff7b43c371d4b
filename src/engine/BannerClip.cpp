// Banner-window clipping: the band tests against the window's edges, the
// part of a line or an arc inside the band, and the engine's banner entry
// points that mark it, moved by the window's translation.
#include "BannerClip.h"

#include <cmath>

#include "MarkEngine.h"

namespace {

// The arc runs are split at crossings, so one closer than this to an end
// of the walk changes nothing.
constexpr double kAngleEpsilon = 1e-6;
constexpr double kPiFloat = 3.1415927f;
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Travel of the segment along the motion axis, counted in the direction of
// motion (the band's edge 1 is met first when it is positive).
float MotionTravel(int direction, SPointF p0, SPointF p1)
{
    switch (direction) {
    case 0:
        return p0.fX - p1.fX;
    case 1:
        return p0.fY - p1.fY;
    case 2:
        return p1.fX - p0.fX;
    default:
        return p1.fY - p0.fY;
    }
}

int ClipToEdge(const CTrackingWindow& window, SPointF* pOut, SPointF p0, SPointF p1, SPointF from, SPointF to)
{
    float out[2] = {0, 0};
    int result = CMarkEngine::ClipLineToWindow(&window, out, p0.fX, p0.fY, p1.fX, p1.fY, from.fX, from.fY, to.fX,
                                               to.fY);
    *pOut = SPointF{out[0], out[1]};
    return result;
}

// One crossing of the ellipse with a band edge, placed along the arc's walk.
struct SCrossing {
    double dWalk;  // degrees walked from the start angle
    float fAngle;
    SPointF pt;
};

// Walk offset of an angle from the start angle, in [0, 360).
double WalkOffset(double startDeg, double angle, bool clockwise)
{
    double d = clockwise ? startDeg - angle : angle - startDeg;
    return d - 360.0 * std::floor(d / 360.0);
}

// The arc generator takes angles in whole hundredths and walks equal ones
// as a full turn: true when the run's ends come out equal there.
bool EndsMeetInHundredths(float phi, float a, float b)
{
    double s = std::trunc(static_cast<double>((a - phi) * 100.0f));
    double e = std::trunc(static_cast<double>((b - phi) * 100.0f));
    return std::fmod(e - s, 36000.0) == 0.0;
}

class CArcRunBuilder {
public:
    CArcRunBuilder(const CTrackingWindow& window, const tagARCPARAMS& arc, SPointF start, float startDeg,
                   float endDeg, double sweep, bool full, SArcPlan* pPlan)
        : m_Window(window), m_Arc(arc), m_ptStart(start), m_fStartDeg(startDeg), m_fEndDeg(endDeg),
          m_dSweep(sweep), m_bFull(full), m_bClockwise(arc.fRadiusAA < 0), m_pPlan(pPlan)
    {
    }

    void Add(const SPointF& pt, float angle)
    {
        double walk = WalkOffset(m_fStartDeg, angle, m_bClockwise);
        if (walk <= kAngleEpsilon || walk >= m_dSweep - kAngleEpsilon || m_nCrossings == MAX_CROSSINGS)
            return;
        int i = m_nCrossings++;
        for (; i > 0 && m_aCrossings[i - 1].dWalk > walk; --i)
            m_aCrossings[i] = m_aCrossings[i - 1];
        m_aCrossings[i] = SCrossing{walk, angle, pt};
    }

    // The pieces between crossings whose middle lies in the band become runs.
    void Build()
    {
        const int pieces = m_nCrossings + 1;
        bool inside[MAX_CROSSINGS + 1];
        int nInside = 0;
        for (int k = 0; k < pieces; ++k) {
            double mid = 0.5 * (PieceStart(k) + PieceEnd(k));
            SPointF p = ArcPointAt(m_Arc, m_fStartDeg + (m_bClockwise ? -mid : mid));
            inside[k] = m_Window.ClassifyPoint(p.fX, p.fY) == BAND_INSIDE;
            nInside += inside[k];
        }
        if (nInside == pieces) {
            m_pPlan->bWhole = 1;
            return;
        }
        // On a full turn the pieces on both sides of the start point are one
        // run: the one that ends the walk goes on into the first.
        bool wrap = m_bFull && inside[0] && inside[pieces - 1];
        int wrapEnd = 0;
        while (wrap && wrapEnd + 1 < pieces && inside[wrapEnd + 1])
            ++wrapEnd;
        int k = wrap ? wrapEnd + 1 : 0;
        while (k < pieces) {
            if (!inside[k]) {
                ++k;
                continue;
            }
            int first = k;
            while (k + 1 < pieces && inside[k + 1])
                ++k;
            int last = k++;
            if (wrap && last == pieces - 1)
                AddRun(first, wrapEnd);
            else
                AddRun(first, last);
        }
    }

private:
    enum { MAX_CROSSINGS = 4 };

    double PieceStart(int k) const { return k == 0 ? 0.0 : m_aCrossings[k - 1].dWalk; }
    double PieceEnd(int k) const { return k == m_nCrossings ? m_dSweep : m_aCrossings[k].dWalk; }

    // A run from the start of piece first to the end of piece last (on past
    // the start point when last comes before first).
    void AddRun(int first, int last)
    {
        SArcRun run;
        if (first == 0) {
            run.ptJump = m_ptStart;
            run.fAngleStart = m_fStartDeg;
        } else {
            run.ptJump = m_aCrossings[first - 1].pt;
            run.fAngleStart = m_aCrossings[first - 1].fAngle;
        }
        // A whole turn ends where it started.
        float end = last < m_nCrossings ? m_aCrossings[last].fAngle : m_bFull ? m_fStartDeg : m_fEndDeg;
        run.fAngleEnd = IntoTurn(end, run.fAngleStart);
        double length = PieceEnd(last) - PieceStart(first);
        if (length < 0.0)
            length += m_dSweep;
        // A run too short for a hundredth of a degree is left out rather than
        // walked as a turn; one that falls short of a turn by that little is
        // walked as the turn.
        if (EndsMeetInHundredths(m_Arc.fPhi, run.fAngleStart, run.fAngleEnd) && length < 180.0)
            return;
        if (m_pPlan->nRuns < MAX_ARC_RUNS)
            m_pPlan->aRuns[m_pPlan->nRuns++] = run;
    }

    // The generator walks at most one turn from a start angle: the end is
    // taken into the turn that follows the start in the walking direction.
    float IntoTurn(float angle, float from) const
    {
        double d = WalkOffset(from, angle, m_bClockwise);
        if (d <= 0.0)
            d = 360.0;
        double turns = std::round(((m_bClockwise ? from - d : from + d) - angle) / 360.0);
        return static_cast<float>(angle + 360.0 * turns);
    }

    const CTrackingWindow& m_Window;
    const tagARCPARAMS& m_Arc;
    SPointF m_ptStart;
    float m_fStartDeg;
    float m_fEndDeg;
    double m_dSweep;
    bool m_bFull;
    bool m_bClockwise;
    SArcPlan* m_pPlan;
    SCrossing m_aCrossings[MAX_CROSSINGS];
    int m_nCrossings = 0;
};

// The raster line of a crossing point; a number that cannot be placed (a
// pitch of 0, out of range) leaves the line as it was.
void SetRasterLine(const tagRASTERWINDOW& rec, bool alongY, const float point[2], int* pLine)
{
    float v = alongY ? (point[1] - rec.fOriginY) / rec.fPitchY : (point[0] - rec.fOriginX) / rec.fPitchX;
    v += 0.5f;
    if (std::isfinite(v) && v < 2147483647.0f && v > -2147483648.0f)
        *pLine = static_cast<int>(v);
}

SPointF Offset(SPointF p, SPointF offset) { return SPointF{p.fX + offset.fX, p.fY + offset.fY}; }

bool IsZero(SPointF p) { return p.fX == 0.0f && p.fY == 0.0f; }

}  // namespace

SBandEdges GetBandEdges(const CTrackingWindow& window, SPointF lowerLeft, SPointF upperRight)
{
    SBandEdges edges;
    if (window.MovesAlongY()) {
        edges.ptFrom1 = window.m_ptCorner1;
        edges.ptFrom2 = window.m_ptCorner2;
    } else {
        edges.ptFrom1 = window.m_ptCorner2;
        edges.ptFrom2 = window.m_ptCorner1;
    }
    edges.ptTo1 = upperRight;
    edges.ptTo2 = lowerLeft;
    return edges;
}

SPointF ArcPointAt(const tagARCPARAMS& arc, double degrees)
{
    double t = (degrees - arc.fPhi) * kDegToRad;
    double phi = arc.fPhi * kDegToRad;
    double r1 = std::fabs(arc.fRadiusAA);
    double r2 = arc.fRadiusBB;
    double x = arc.ptCenter.fX + r1 * std::cos(t) * std::cos(phi) - r2 * std::sin(t) * std::sin(phi);
    double y = arc.ptCenter.fY - (r1 * std::cos(t) * std::sin(phi) + r2 * std::sin(t) * std::cos(phi));
    return SPointF{static_cast<float>(x), static_cast<float>(y)};
}

int CMarkEngine::ClipLineToWindow(const CTrackingWindow* pWindow, float out[2], float x0, float y0, float x1,
                                  float y1, float edgeFromX, float edgeFromY, float edgeToX, float edgeToY)
{
    int band = pWindow->ClassifySegment(x0, y0, x1, y1);
    if (band != BAND_CROSSES)
        return band;
    float den = (edgeToY - edgeFromY) * (x1 - x0) - (edgeToX - edgeFromX) * (y1 - y0);
    float na = (edgeToX - edgeFromX) * (y0 - edgeFromY) - (edgeToY - edgeFromY) * (x0 - edgeFromX);
    float nb = (x1 - x0) * (y0 - edgeFromY) - (y1 - y0) * (x0 - edgeFromX);
    if (den == 0.0f)
        return (na == 0.0f && nb == 0.0f) ? EDGE_COLLINEAR : EDGE_PARALLEL;
    float ua = na / den;
    float ub = nb / den;
    if (!(ua >= 0.0f && ua <= 1.0f && ub >= 0.0f && ub <= 1.0f))
        return EDGE_MISSED;
    out[0] = x0 + ua * (x1 - x0);
    out[1] = y0 + ua * (y1 - y0);
    return EDGE_CROSSED;
}

// The ellipse against the edge's whole line. The edge is taken relative to
// the centre along the motion axis only: it stays the same axis-parallel
// line, which is all the intersection needs.
int CMarkEngine::ArcWindowIntersections(const CTrackingWindow* pWindow, float out1[2], float out2[2], float* pAngle1,
                                        float* pAngle2, tagARCPARAMS arc, float edgeFromX, float edgeFromY,
                                        float edgeToX, float edgeToY)
{
    const double theta = -static_cast<double>(arc.fPhi) * kPiFloat / 180.0;
    const double a = std::fabs(arc.fRadiusAA);
    const double b = arc.fRadiusBB;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    double px[2] = {edgeFromX, edgeToX};
    double py[2] = {edgeFromY, edgeToY};
    float rx[2];
    float ry[2];
    for (int i = 0; i < 2; ++i) {
        if (pWindow->MovesAlongY())
            py[i] -= arc.ptCenter.fY;
        else
            px[i] -= arc.ptCenter.fX;
        rx[i] = static_cast<float>(px[i] * c + py[i] * s);
        ry[i] = static_cast<float>(-px[i] * s + py[i] * c);
    }
    const double dx = static_cast<double>(rx[1]) - rx[0];
    const double dy = static_cast<double>(ry[1]) - ry[0];
    const double qa = b * b * dx * dx + a * a * dy * dy;
    const double qb = 2.0 * (b * b * rx[0] * dx + a * a * ry[0] * dy);
    const double qc = b * b * rx[0] * rx[0] + a * a * ry[0] * ry[0] - a * a * b * b;
    const double disc = qb * qb - 4.0 * qa * qc;
    // A degenerate edge or ellipse meets nothing.
    if (!(qa > 0.0) || !(disc >= 0.0))
        return ELLIPSE_MISSED;
    auto place = [&](double t, float out[2], float* pAngle) {
        double xr = rx[0] + t * dx;
        double yr = ry[0] + t * dy;
        out[0] = static_cast<float>(xr * c - yr * s + arc.ptCenter.fX);
        out[1] = static_cast<float>(xr * s + yr * c + arc.ptCenter.fY);
        if (pAngle) {
            double angle = arc.fPhi - std::atan2(a * yr, b * xr) / (kPiFloat / 180.0);
            *pAngle = static_cast<float>(angle < 0.0 ? angle + 360.0 : angle);
        }
    };
    if (disc == 0.0) {
        place(-qb / (2.0 * qa), out1, nullptr);
        return ELLIPSE_TANGENT;
    }
    const double root = std::sqrt(disc);
    place((root - qb) / (2.0 * qa), out1, pAngle1);
    place((-qb - root) / (2.0 * qa), out2, pAngle2);
    return ELLIPSE_CROSSED;
}

void PlanLineInWindow(const CTrackingWindow& window, SPointF p0, SPointF p1, SPointF lowerLeft, SPointF upperRight,
                      int moveToStart, SLinePlan* pPlan)
{
    *pPlan = SLinePlan{0, {0, 0}, 0, {0, 0}};
    SBandEdges edges = GetBandEdges(window, lowerLeft, upperRight);
    SPointF i1 = {0, 0};
    SPointF i2 = {0, 0};
    auto plan = [pPlan](int jump, SPointF from, SPointF to) {
        *pPlan = SLinePlan{jump, from, 1, to};
    };
    int r1 = ClipToEdge(window, &i1, p0, p1, edges.ptFrom1, edges.ptTo1);
    if (r1 == BAND_OUTSIDE)
        return;
    if (r1 == BAND_INSIDE) {
        plan(1, p0, p1);
        return;
    }
    bool forward = MotionTravel(window.m_nDirection, p0, p1) > 0.0f;
    if (r1 == EDGE_CROSSED) {
        int r2 = ClipToEdge(window, &i2, p0, p1, edges.ptFrom2, edges.ptTo2);
        if (r2 == EDGE_CROSSED)
            plan(1, i1, i2);
        else if (r2 == EDGE_MISSED)
            plan(1, i1, forward ? p1 : p0);
        return;
    }
    if (r1 == EDGE_MISSED) {
        int r2 = ClipToEdge(window, &i2, p0, p1, edges.ptFrom2, edges.ptTo2);
        if (r2 == EDGE_CROSSED)
            plan(1, forward ? p0 : p1, i2);
        else if (r2 != EDGE_PARALLEL)
            plan(moveToStart, p0, p1);
        return;
    }
    plan(moveToStart, p0, p1);
}

void PlanArcInWindow(const CTrackingWindow& window, SPointF start, SPointF lowerLeft, SPointF upperRight,
                     float startDeg, float endDeg, int fullCircle, const tagARCPARAMS& arc, const float extent[4],
                     SArcPlan* pPlan)
{
    pPlan->bWhole = 0;
    pPlan->nRuns = 0;
    int band = window.ClassifySegment(extent[0], extent[1], extent[2], extent[3]);
    if (band == BAND_OUTSIDE)
        return;
    if (band == BAND_INSIDE) {
        pPlan->bWhole = 1;
        return;
    }
    if (arc.fRadiusAA == 0.0f || arc.fRadiusBB == 0.0f || !std::isfinite(startDeg) || !std::isfinite(endDeg))
        return;
    const bool clockwise = arc.fRadiusAA < 0;
    double sweep = 360.0;
    if (!fullCircle) {
        sweep = WalkOffset(startDeg, endDeg, clockwise);
        if (sweep <= 0.0)
            sweep = 360.0;  // equal angles walk a full turn
    }
    const bool full = sweep >= 360.0;
    CArcRunBuilder runs(window, arc, start, startDeg, endDeg, sweep, full, pPlan);
    SBandEdges edges = GetBandEdges(window, lowerLeft, upperRight);
    const SPointF from[2] = {edges.ptFrom1, edges.ptFrom2};
    const SPointF to[2] = {edges.ptTo1, edges.ptTo2};
    int crossedEdges = 0;
    for (int e = 0; e < 2; ++e) {
        float p1[2], p2[2], angle1 = 0, angle2 = 0;
        int result = CMarkEngine::ArcWindowIntersections(&window, p1, p2, &angle1, &angle2, arc, from[e].fX,
                                                         from[e].fY, to[e].fX, to[e].fY);
        if (result != ELLIPSE_CROSSED)
            continue;
        ++crossedEdges;
        runs.Add(SPointF{p1[0], p1[1]}, angle1);
        runs.Add(SPointF{p2[0], p2[1]}, angle2);
    }
    // An ellipse that meets no edge lies wholly inside the band or wholly
    // outside it, as its centre does.
    if (crossedEdges == 0) {
        pPlan->bWhole = window.ClassifyPoint(arc.ptCenter.fX, arc.ptCenter.fY) == BAND_INSIDE;
        return;
    }
    runs.Build();
}

void CMarkEngine::JumpInWindow(tagSERVOPARAMS params, SPointF point)
{
    // The beam's position is in the field: the point is compared there.
    float field[2] = {point.fX, point.fY};
    TransformToField(field, 1);
    if (field[0] == m_fCurX && field[1] == m_fCurY)
        return;
    LineTo(params, point.fX, point.fY, 0);
}

void CMarkEngine::LineToInWindow(tagSERVOPARAMS params, const CTrackingWindow* pWindow, float x0, float y0, float x1,
                                 float y1, float lowerLeftX, float lowerLeftY, float upperRightX, float upperRightY,
                                 int moveToStart, int laserOn)
{
    SLinePlan plan;
    PlanLineInWindow(*pWindow, SPointF{x0, y0}, SPointF{x1, y1}, SPointF{lowerLeftX, lowerLeftY},
                     SPointF{upperRightX, upperRightY}, moveToStart, &plan);
    if (plan.bJump)
        JumpInWindow(params, Offset(plan.ptJump, pWindow->m_ptOffset));
    if (plan.bMark) {
        SPointF to = Offset(plan.ptMark, pWindow->m_ptOffset);
        LineTo(params, to.fX, to.fY, laserOn);
    }
}

void CMarkEngine::ArcInWindow(tagSERVOPARAMS params, const CTrackingWindow* pWindow, float startX, float startY,
                              float, float, float lowerLeftX, float lowerLeftY, float upperRightX, float upperRightY,
                              float startDeg, float endDeg, int fullCircle, int, int, tagARCPARAMS arc,
                              float extentX0, float extentY0, float extentX1, float extentY1, int)
{
    const float extent[4] = {extentX0, extentY0, extentX1, extentY1};
    SArcPlan plan;
    PlanArcInWindow(*pWindow, SPointF{startX, startY}, SPointF{lowerLeftX, lowerLeftY},
                    SPointF{upperRightX, upperRightY}, startDeg, endDeg, fullCircle, arc, extent, &plan);
    const SPointF offset = pWindow->m_ptOffset;
    if (!IsZero(offset)) {
        arc.ptStart = Offset(arc.ptStart, offset);
        arc.ptCenter = Offset(arc.ptCenter, offset);
    }
    if (plan.bWhole) {
        JumpInWindow(params, Offset(SPointF{startX, startY}, offset));
        Arc(params, arc, 1, 0);
        return;
    }
    // The centre's coordinate along the motion axis is left unclamped.
    const int centerClamp = pWindow->MovesAlongY() ? 2 : 1;
    for (int i = 0; i < plan.nRuns; ++i) {
        const SArcRun& run = plan.aRuns[i];
        JumpInWindow(params, Offset(run.ptJump, offset));
        tagARCPARAMS piece = arc;
        piece.fAngleStart = run.fAngleStart;
        piece.fAngleEnd = run.fAngleEnd;
        Arc(params, piece, 1, centerClamp);
    }
}

int CMarkEngine::ClipRasterToWindow(tagRASTERWINDOW* pRecord)
{
    if (!pRecord || !pRecord->pWindow)
        return 0;
    const CTrackingWindow& window = *pRecord->pWindow;
    const bool alongY = window.MovesAlongY();
    // The raster lines must run across the motion.
    if ((pRecord->bColumns != 0) == alongY)
        return 0;
    SBandEdges edges = GetBandEdges(window, pRecord->ptLowerLeft, pRecord->ptUpperRight);
    float i1[2] = {0, 0};
    float i2[2] = {0, 0};
    int r1 = ClipLineToWindow(&window, i1, pRecord->fX0, pRecord->fY0, pRecord->fX1, pRecord->fY1,
                              edges.ptFrom1.fX, edges.ptFrom1.fY, edges.ptTo1.fX, edges.ptTo1.fY);
    int r2 = ClipLineToWindow(&window, i2, pRecord->fX0, pRecord->fY0, pRecord->fX1, pRecord->fY1,
                              edges.ptFrom2.fX, edges.ptFrom2.fY, edges.ptTo2.fX, edges.ptTo2.fY);
    int* pEdge1Line = pRecord->bReversed ? &pRecord->nLastLine : &pRecord->nFirstLine;
    int* pEdge2Line = pRecord->bReversed ? &pRecord->nFirstLine : &pRecord->nLastLine;
    if (r1 == EDGE_CROSSED)
        SetRasterLine(*pRecord, alongY, i1, pEdge1Line);
    if ((r1 == EDGE_CROSSED || r1 == EDGE_MISSED) && r2 == EDGE_CROSSED)
        SetRasterLine(*pRecord, alongY, i2, pEdge2Line);
    return BAND_CROSSES;
}
