/*
 * Reads an arc or ellipse, derives its geometry and marks it as an outline or as a fill of
 * parallel lines. ReadEntity takes the points and then the property pairs, and CalcArcGeometry
 * turns both into the rotation, the end points, the conic coefficients and the fill box that
 * drawing relies on. Drawing adds the array offset to copies and leaves the stored points alone.
 * Angles are kept as integers in hundredths of a degree and cut to whole degrees for the engine.
 */
#include "EllipseEntity.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "CArchive.h"
#include "FillBounds.h"
#include "MarkEngine.h"
#include "MarkPen.h"
#include "PropertyIds.h"
#include "TrackingWindow.h"
#include "general.h"

namespace {

const SPropertyName s_ArcNames[] = {
    {"ArcRadius", PROP_ARC_RADIUS},     {"ArcStart", PROP_ARC_START},   {"ArcEnd", PROP_ARC_END},
    {"ArcClockwise", PROP_ARC_CLOCKWISE}, {"ArcFilled", PROP_ARC_FILLED}, {"ArcMinorRadius", PROP_ARC_MINOR_RADIUS},
};
const int s_nArcNames = RegisterPropertyNames(s_ArcNames, sizeof(s_ArcNames) / sizeof(s_ArcNames[0]));

const double kPi = 3.14159265358979323846;

// A radius of 0 is never stored.
float RadiusFrom(float r) { return r == 0 ? 0.001f : r; }

// Degrees to hundredths, rounded half away from zero; an angle beyond the
// int range is limited to it, so it never wraps into another angle. False
// for one that is not finite.
bool HundredthsFrom(float degrees, int* pHundredths)
{
    if (!std::isfinite(degrees))
        return false;
    // The first limit lies just outside the int range and keeps llround within its own; the second
    // brings the result into int. 45.5 degrees become 4550, and a billion degrees become INT_MAX.
    const double h = std::max(-3.0e9, std::min(3.0e9, static_cast<double>(degrees) * 100.0));
    const long long rounded = std::llround(h);
    *pHundredths = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, rounded)));
    return true;
}

// 36000 minus an angle (the version-1 records' mirror), limited as above.
int MirroredHundredths(int hundredths)
{
    // Taken in 64 bits because 36000 minus a large negative angle does not fit an int.
    const long long m = 36000LL - hundredths;
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, m)));
}

// The whole degrees the arc block is given. A pair within one turn of 0
// stands as it is. The sweep rule walks every turn between start and end,
// so a pair with an angle beyond is brought nearer by whole turns: the
// start to within one turn of 0, the end to within two turns of the start,
// keeping a sweep of more than one turn above one turn and every sweep of
// at most one turn as it was.
void WholeDegrees(int startHundredths, int endHundredths, int* pStart, int* pEnd)
{
    // Division cuts towards zero: 4550 gives 45 and -4550 gives -45.
    int s = startHundredths / 100, e = endHundredths / 100;
    if (s >= -360 && s <= 360 && e >= -360 && e <= 360) {
        *pStart = s;
        *pEnd = e;
        return;
    }
    // Start 400 and end 1200 sweep 800, which becomes (800 - 361) % 360 + 361 = 440, still more
    // than one turn. The start becomes 40 and the end 480. A sweep of up to 720 either way is
    // kept.
    long long d = static_cast<long long>(e) - s;
    if (d > 720)
        d = (d - 361) % 360 + 361;
    else if (d < -720)
        d = -((-d - 361) % 360 + 361);
    s %= 360;
    *pStart = s;
    *pEnd = static_cast<int>(s + d);
}

}  // namespace

// A full circle of radius 1 about the origin; the start and end points already agree with that.
CEllipseEntity::CEllipseEntity()
    : m_fRadius(1.0f), m_fMinorRadius(1.0f), m_iArcStart(0), m_iArcEnd(36000), m_iRotation(0), m_ptCenter{0, 0},
      m_ptAxis{0, 0}, m_ptAxis2{0, 0}, m_ptStart{1, 0}, m_ptEnd{1, 0}, m_fConicA(0), m_fConicB(0), m_fConicC(0),
      m_fConicD(0), m_rcFill{0, 0, 0, 0}
{
    m_iEntityType = ENTITY_TYPE_ARC;
}

CString CEllipseEntity::MakePropertyList()
{
    CString items;
    // The literals are split after \x1e because the A that follows is a hex digit and would be
    // taken into the escape. Angles are listed in degrees, so 36000 appears as 360.000000.
    items.Format("\x1e" "ArcClockwise=%d\x1e" "ArcFilled=%d\x1e" "ArcRadius=%f\x1e" "ArcMinorRadius=%f\x1e"
                 "ArcStart=%f\x1e" "ArcEnd=%f",
                 (m_dwFlags & ENTITY_ARC_CLOCKWISE) ? 1 : 0, (m_dwFlags & ENTITY_FILLED) ? 1 : 0, m_fRadius,
                 m_fMinorRadius, m_iArcStart / 100.0, m_iArcEnd / 100.0);
    return CEntity::MakePropertyList() + items;
}

// Writing is not supported: the call fails and leaves the archive untouched.
BOOL CEllipseEntity::WriteEntity(CArchive&) const { return FALSE; }

BOOL CEllipseEntity::ReadEntity(CArchive& ar)
{
    unsigned magic = 0;
    int version = 0;
    ar >> magic;
    if (ar.IsFailed() || magic != ARC_RECORD_MAGIC)
        return FALSE;
    ar >> version;
    if (ar.IsFailed())
        return FALSE;
    if (version > 3) {
        LogEntityVersionError(static_cast<unsigned>(version), 3, m_strObjectName.m_pData);
        return FALSE;
    }
    // The pairs bring the radii and angles, so the version adjustments and CalcArcGeometry have to
    // come after them.
    if (!ReadBody(ar, version) || !ReadPropertyPairs(ar))
        return FALSE;
    if (version == 1) {
        // Mirroring reverses the direction, so the ends also change places: 3000 to 12000 becomes
        // 24000 to 33000. The old start is saved because the next line overwrites it.
        int start = m_iArcStart;
        m_iArcStart = MirroredHundredths(m_iArcEnd);
        m_iArcEnd = MirroredHundredths(start);
    } else if (version == 2) {
        // Version 2 has circles only, so the minor radius follows ArcRadius whatever it was
        // before.
        m_fMinorRadius = m_fRadius;
    }
    CalcArcGeometry();
    return TRUE;
}

BOOL CEllipseEntity::ReadBody(CArchive& ar, int version)
{
    int count = 0;
    // Version 3 reads its three points without looking at this count; the older versions need at
    // least 3.
    ar >> count;
    if (ar.IsFailed())
        return FALSE;
    // Such a record has no points, and the entity keeps those it has.
    if (version <= 0)
        return TRUE;
    if (version == 3) {
        ar >> m_ptAxis.fX >> m_ptAxis.fY >> m_ptCenter.fX >> m_ptCenter.fY >> m_ptAxis2.fX >> m_ptAxis2.fY;
        return !ar.IsFailed();
    }
    // A box corner, the centre and the opposite corner; points beyond the
    // third are read and dropped.
    if (count < 3 || !CountFits(ar, count, 8))
        return FALSE;
    tagFPOINT pts[3];
    // All points are read, even the unused ones, so that the archive stands at the property pairs
    // afterwards.
    for (int i = 0; i < count; ++i) {
        tagFPOINT p;
        ar >> p.fX >> p.fY;
        if (ar.IsFailed())
            return FALSE;
        if (i < 3)
            pts[i] = p;
    }
    // Half the box width, so x from 1 to 5 gives 2. It only places the axis points, level with and
    // above the centre in y, which makes the rotation 0; the radius used for marking comes from
    // the pairs.
    float r = std::fabs(pts[2].fX - pts[0].fX) / 2;
    m_ptCenter = pts[1];
    m_ptAxis = tagFPOINT{m_ptCenter.fX + r, m_ptCenter.fY};
    m_ptAxis2 = tagFPOINT{m_ptCenter.fX, m_ptCenter.fY + r};
    return TRUE;
}

// The point at angle t, in hundredths of a degree. Positive angles run towards negative y: radius
// 1 about the origin with t = 9000 gives (0, -1). When both radii are equal the rotation cancels
// out, so t is measured from the x axis and not from the ellipse's own axis.
tagFPOINT CEllipseEntity::PointAt(int t) const
{
    int r = m_iRotation;
    float a = m_fRadius, b = m_fMinorRadius;
    // An angle near the int limit plus the rotation would leave int: such a
    // sum is taken within one turn first.
    long long sum = static_cast<long long>(t) + r;
    if (sum > (1 << 30) || sum < -(1 << 30))
        sum %= 36000;
    const int tr = static_cast<int>(sum);
    float ct = GetCosine(tr), st = GetSine(tr), cr = GetCosine(r), sr = GetSine(r);
    return tagFPOINT{m_ptCenter.fX + a * ct * cr + b * st * sr, m_ptCenter.fY + a * ct * sr - b * st * cr};
}

void CEllipseEntity::CalcArcGeometry()
{
    double rotation = std::atan2(static_cast<double>(m_ptAxis.fY - m_ptCenter.fY),
                                 static_cast<double>(m_ptAxis.fX - m_ptCenter.fX));
    // Radians to hundredths of a degree: a quarter turn gives 9000. An axis point equal to the
    // centre gives 0.
    m_iRotation = static_cast<int>(std::lround(rotation * 18000.0 / kPi));
    // Takes off one turn at most: 45000 becomes 9000, while 36000 stays, being the same point as
    // 0.
    int s = m_iArcStart > 36000 ? m_iArcStart - 36000 : m_iArcStart;
    int e = m_iArcEnd > 36000 ? m_iArcEnd - 36000 : m_iArcEnd;
    m_ptStart = PointAt(s);
    m_ptEnd = PointAt(e);

    // Coefficients of B*x*x + C*x*y + A*y*y + D = 0 about the centre; note that A belongs to y.
    // Radii 2 and 1 without rotation give A = 4, B = 1, C = 0 and D = -4, which is x*x + 4*y*y =
    // 4.
    float a2 = m_fRadius * m_fRadius, b2 = m_fMinorRadius * m_fMinorRadius;
    float c = GetCosine(-m_iRotation), sn = GetSine(-m_iRotation);
    m_fConicA = a2 * c * c + b2 * sn * sn;
    m_fConicB = a2 * sn * sn + b2 * c * c;
    m_fConicC = 2 * (a2 - b2) * sn * c;
    m_fConicD = -a2 * b2;
    // Computed on every read, so an outline marked in banner marking has a
    // box too; later property changes do not recompute it.
    if (ActiveBannerWindow(m_pTrackingWindow)) {
        // In banner marking the entity's own position box is used in place of computed extents.
        m_rcFill = tagFBOX{m_fObjectLeftPos, m_fObjectTopPos, m_fObjectRightPos, m_fObjectBottomPos};
        return;
    }
    // A full turn whatever the arc's angles, so the box encloses the whole ellipse.
    tagARCPARAMS whole = {};
    whole.ptCenter = m_ptCenter;
    whole.fRadiusAA = m_fRadius;
    whole.fRadiusBB = m_fMinorRadius;
    whole.fAngleEnd = 360.0f;
    whole.fPhi = static_cast<float>(-rotation * 180.0 / kPi);
    m_rcFill = CalcArcExtents(whole, 0);
}

void CEllipseEntity::Translate(const tagFPOINT& d)
{
    // The conic coefficients are relative to the centre, so they remain valid after the move.
    tagFPOINT* points[] = {&m_ptCenter, &m_ptAxis, &m_ptAxis2, &m_ptStart, &m_ptEnd};
    for (tagFPOINT* p : points) {
        p->fX += d.fX;
        p->fY += d.fY;
    }
}

tagARCPARAMS CEllipseEntity::ArcBlock(const tagFPOINT& start, const tagFPOINT& centre) const
{
    tagARCPARAMS arc;
    arc.ptStart = start;
    arc.ptCenter = centre;
    // The sign of the first radius carries the direction: negative is clockwise.
    arc.fRadiusAA = (m_dwFlags & ENTITY_ARC_CLOCKWISE) ? -m_fRadius : m_fRadius;
    arc.fRadiusBB = m_fMinorRadius;
    // Whole degrees: the generators step in them.
    int startDeg = 0, endDeg = 0;
    WholeDegrees(m_iArcStart, m_iArcEnd, &startDeg, &endDeg);
    arc.fAngleStart = static_cast<float>(startDeg);
    arc.fAngleEnd = static_cast<float>(endDeg);
    // The sign is turned as for the extents in CalcArcGeometry, and the fraction of a degree is
    // cut off.
    arc.fPhi = static_cast<float>(-m_iRotation / 100);
    return arc;
}

// Marks the entity once per pass, either filled or as an outline, and returns the abort flag. A
// pass count of 0 marks nothing.
int CEllipseEntity::DrawTranslated()
{
    m_iPassCount = m_MarkProps.iMarkPasses;
    const float ox = m_fArrayOffsetX, oy = m_fArrayOffsetY;
    const tagFPOINT start = {m_ptStart.fX + ox, m_ptStart.fY + oy};
    const tagFPOINT centre = {m_ptCenter.fX + ox, m_ptCenter.fY + oy};
    const tagFPOINT end = {m_ptEnd.fX + ox, m_ptEnd.fY + oy};
    const tagARCPARAMS arc = ArcBlock(start, centre);
    for (int pass = 0; pass < m_iPassCount; ++pass) {
        if (m_dwFlags & ENTITY_FILLED) {
            if (DrawFill(centre))
                return GetAbortFlag();
        } else {
            DrawOutline(arc, end);
        }
        // The delay falls between passes only: three passes have two delays.
        if (pass + 1 < m_iPassCount)
            WaitMarkPassDelay();
        if (GetAbortFlag())
            return GetAbortFlag();
    }
    return GetAbortFlag();
}

void CEllipseEntity::DrawOutline(const tagARCPARAMS& arc, const tagFPOINT& end)
{
    CMarkEngine* engine = g_pMarkEngine;
    if (!engine)
        return;
    // Wobble is tested first and therefore wins over the banner window.
    if (m_MarkProps.iWobbleOn) {
        engine->WobbleArc(m_ServoParams, arc, m_MarkProps.fWobbleStepSize, m_MarkProps.fWobbleThickness,
                          m_MarkProps.iWobbleStyle);
        return;
    }
    const CTrackingWindow* w = ActiveBannerWindow(m_pTrackingWindow);
    if (!w) {
        engine->LineTo(m_ServoParams, arc.ptStart.fX, arc.ptStart.fY, 0);
        engine->Arc(m_ServoParams, arc, 1, 0);
        return;
    }
    // A negative end angle is raised by one turn, -90 to 270. The full-circle test below uses the
    // angles as they were before that.
    float endDeg = arc.fAngleEnd < 0 ? arc.fAngleEnd + 360.0f : arc.fAngleEnd;
    int full = arc.fAngleEnd - arc.fAngleStart >= 360.0f;
    int reversed = (m_dwFlags & ENTITY_ARC_CLOCKWISE) ? 1 : 0;
    // Window directions 0 and 1 turn the sense round, so a clockwise arc is then passed as not
    // reversed.
    if (w->m_nDirection == 0 || w->m_nDirection == 1)
        reversed = !reversed;
    engine->ArcInWindow(m_ServoParams, w, arc.ptStart.fX, arc.ptStart.fY, end.fX, end.fY, w->m_ptCorner1.fX,
                        w->m_ptCorner2.fY, w->m_ptCorner2.fX, w->m_ptCorner1.fY, arc.fAngleStart, endDeg, full,
                        reversed, 0, arc, m_rcFill.fLeft, m_rcFill.fTop, m_rcFill.fRight, m_rcFill.fBottom, 0);
}

// Fills the whole ellipse, whatever the start and end angles, with lines spaced by the resolution.
// Returns non-zero only on an abort.
int CEllipseEntity::DrawFill(const tagFPOINT& centre)
{
    // A resolution of 0 or less has no line spacing: no fill.
    if (m_MarkProps.iResolution <= 0)
        return 0;
    const float d = 1.0f / static_cast<float>(m_MarkProps.iResolution);
    const float A = m_fConicA, B = m_fConicB, C = m_fConicC, D = m_fConicD;
    const bool vertical = (m_dwFlags & ENTITY_RASTER_SCAN_DIR) != 0;
    // Half the box across the lines; v below runs from -half to half about the centre.
    const float half = vertical ? (m_rcFill.fRight - m_rcFill.fLeft) / 2 : (m_rcFill.fBottom - m_rcFill.fTop) / 2;
    // Across the line, the denominator and the constant of the quadratic.
    const float across = vertical ? A : B;
    const float constant = vertical ? 4 * A * D : 4 * B * D;
    // Checked before the first line is drawn. A refusal is logged and returns 0, so the session
    // goes on.
    if (!FillLinesFit(-half, half, m_MarkProps.iResolution, vertical)) {
        CString text;
        text.Format("%s could not be filled.", m_strObjectName.m_pData);
        WriteMarkLog(0, TRUE, text.m_pData);
        return 0;
    }
    CMarkPen pen(m_ServoParams, m_pTrackingWindow, centre);
    for (long line = 0;; ++line) {
        // Computed from the line number, so rounding does not add up. With resolution 10 and half
        // 1 the lines lie at -0.95, -0.85 and so on to 0.95, twenty in all.
        float v = d / 2 - half + static_cast<float>(line) * d;
        // Written as a negation so that a value that is not a number also ends the loop.
        if (!(v < half))
            return 0;
        if (GetAbortFlag())
            return GetAbortFlag();
        // Where the line meets the ellipse. For radii 2 and 1 without rotation, a horizontal line
        // at v = 0 has disc 16 and root 4, so its ends are -2 and 2.
        float disc = (C * C - 4 * A * B) * v * v - constant;
        // Rounding at the very edge of the box can make it slightly negative.
        float root = disc > 0 ? std::sqrt(disc) : 0.0f;
        // Every second line runs the other way, so the pen moves on from the near end instead of
        // crossing back.
        if (line & 1)
            root = -root;
        float u1 = (-C * v - root) / 2 / across, u2 = (-C * v + root) / 2 / across;
        if (vertical) {
            pen.To(v + centre.fX, u1 + centre.fY, 0);
            pen.To(v + centre.fX, u2 + centre.fY, 1);
        } else {
            pen.To(u1 + centre.fX, v + centre.fY, 0);
            pen.To(u2 + centre.fX, v + centre.fY, 1);
        }
    }
}

BOOL CEllipseEntity::SetProperty(const CString& name, const CString& value)
{
    // The base class is asked first; only names it does not take are looked up here.
    if (CEntity::SetProperty(name, value))
        return TRUE;
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return RefuseProperty("Ellipse", name);
    float f = 0;
    int on = 0;
    switch (id) {
    case PROP_ARC_RADIUS:
    case PROP_ARC_MINOR_RADIUS:
    case PROP_ARC_START:
    case PROP_ARC_END:
        if (!ReadFloatProperty(name, value, &f))
            return FALSE;
        // Only the radius or angle is stored; the geometry from CalcArcGeometry stays as it was.
        if (id == PROP_ARC_RADIUS)
            m_fRadius = RadiusFrom(f);
        else if (id == PROP_ARC_MINOR_RADIUS)
            m_fMinorRadius = RadiusFrom(f);
        else if (!HundredthsFrom(f, id == PROP_ARC_START ? &m_iArcStart : &m_iArcEnd))
            return RefuseNumberText(m_strObjectName, name, value);
        return TRUE;
    case PROP_ARC_CLOCKWISE:
    case PROP_ARC_FILLED: {
        unsigned bit = id == PROP_ARC_CLOCKWISE ? ENTITY_ARC_CLOCKWISE : ENTITY_FILLED;
        if (!ReadIntProperty(name, value, &on))
            return FALSE;
        if (on)
            m_dwFlags |= bit;
        else
            m_dwFlags &= ~bit;
        return TRUE;
    }
    // A name registered by another class, such as FieldWidth, ends here and is refused without a
    // line of its own.
    default:
        return FALSE;
    }
}

CString CEllipseEntity::GetProperty(const CString& name)
{
    CString text = CEntity::GetProperty(name);
    int id = 0;
    // An empty text from the base class means the name may be one of the arc's; a known name of
    // another class leaves it empty.
    if (text.m_iLength > 0 || !LookupPropertyId(name, &id))
        return text;
    switch (id) {
    case PROP_ARC_RADIUS:
        text.Format("%f", m_fRadius);
        break;
    case PROP_ARC_MINOR_RADIUS:
        text.Format("%f", m_fMinorRadius);
        break;
    case PROP_ARC_START:
        text.Format("%f", m_iArcStart / 100.0);
        break;
    case PROP_ARC_END:
        text.Format("%f", m_iArcEnd / 100.0);
        break;
    case PROP_ARC_CLOCKWISE:
        text = (m_dwFlags & ENTITY_ARC_CLOCKWISE) ? "1" : "0";
        break;
    case PROP_ARC_FILLED:
        text = (m_dwFlags & ENTITY_FILLED) ? "1" : "0";
        break;
    default:
        break;
    }
    return text;
}
