// Elliptic arcs as servo packets. The fixed-point walk steps the angle in
// 1/100 degree by an amount that depends on the local radius, so the points
// stay about one step length apart along the curve. Each point is the
// centre plus the axes' share in counts, kept with their fractions and cut
// to whole counts once, toward zero as lines cut theirs: cutting the centre
// and every product on its own put the points of a 0.5-inch circle up to
// 3.7 counts off it, once per turn like a moved centre. A large arc or one
// far from its centre is limited at the field's edge and never wraps back
// into the field.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Log.h"
#include "MarkEngine.h"
#include "TrigTables.h"

namespace {

constexpr float FIXED_ONE = CMarkEngine::FIXED_ONE;
constexpr float ANGLE_TOLERANCE = 1e-4f;  // degrees
const char kNoField[] = "Lens width or height is set to zero!";

enum : int64_t {
    FULL_TURN = 36000,
    HALF_TURN = 18000,
    QUARTER_TURN = 9000,
};
constexpr int ARC_STEP_LAST = CMarkEngine::ARC_STEP_ENTRIES - 1;

// Floats from records and host messages as ints: saturated, a NaN as 0.
int64_t Saturate(float v, float limit)
{
    if (!(v == v))
        return 0;
    if (v >= limit)
        return static_cast<int64_t>(limit);
    if (v <= -limit)
        return -static_cast<int64_t>(limit);
    return static_cast<int64_t>(v);
}

// Whole counts toward zero, as lines have them; far beyond the field a
// point is held at the int range, which the field's clamp then limits.
int CutToCount(double v)
{
    const double limit = static_cast<double>(INT32_MAX);
    return static_cast<int>(std::max(-limit, std::min(limit, v)));
}

int SinOf(const int* table, int64_t hundredths) { return CosLookup(table, hundredths - QUARTER_TURN); }
int CosOf(const int* table, int64_t hundredths) { return CosLookup(table, hundredths); }

// What the fixed-point walk needs, formed once per arc.
struct SArcWalk {
    double fCx, fCy;  // centre, counts
    int64_t llS, llE;    // angles in 1/100 degree, the sweep applied
    int bClockwise;
    int64_t llE214;  // 1 - (r / R)^2 in 2.14
    int64_t llK;     // step / R in 2.14
    // Counts per unit of the 2.14 cosine and sine of the walk's angle.
    double fC1, fC2, fC3, fC4;
};

enum { ARC_EMPTY, ARC_NO_FIELD, ARC_NOT_A_NUMBER, ARC_READY };

// Angles start from the ellipse's own axes. centreMode is the count
// conversion's mode for the centre.
int PrepareArc(CMarkEngine& engine, const tagARCPARAMS& arc, int centreMode, float stepLength, SArcWalk* w)
{
    // A centre, radius or angle that is not a number has no place on the
    // field: refused like a line to such a point.
    if (!IsFiniteArc(arc))
        return ARC_NOT_A_NUMBER;
    const float angleLimit = 1.0e9f;  // hundredths: far more turns than any arc
    int64_t e = Saturate((arc.fAngleEnd - arc.fPhi) * 100.0f, angleLimit);
    int64_t s = Saturate((arc.fAngleStart - arc.fPhi) * 100.0f, angleLimit);
    int64_t p = Saturate(arc.fPhi * 100.0f, angleLimit);
    int64_t a = Saturate(arc.fRadiusAA * FIXED_ONE, 2147483647.0f);
    int64_t b = Saturate(arc.fRadiusBB * FIXED_ONE, 2147483647.0f);
    float centre[2] = {arc.ptCenter.fX, arc.ptCenter.fY};
    engine.TransformToField(centre, 0);
    SPointF counts = engine.FieldToCounts(centre[0], centre[1], centreMode);
    w->fCx = counts.fX;
    w->fCy = counts.fY;
    if (a == 0 || b == 0)
        return ARC_EMPTY;
    int cw = arc.fRadiusAA < 0;
    // A negative minor radius is the same ellipse walked the other way.
    if (b < 0) {
        b = -b;
        s = -s;
        e = -e;
        cw = !cw;
    }
    const tagFIELDPARAMS& field = engine.m_FieldParams;
    const int invertX = (field.wFlags & FIELDFLAG_INVERT_X) != 0;
    const int invertY = (field.wFlags & FIELDFLAG_INVERT_Y) != 0;
    if (invertY && !invertX) {
        s = -s;
        e = -e;
        p = -p;
        cw = !cw;
    } else if (invertX && !invertY) {
        s = -s;
        e = -e;
        p = HALF_TURN - p;
        cw = !cw;
    } else if (invertX && invertY) {
        p += HALF_TURN;
    }
    a = std::llabs(a);
    p -= field.wRotation;
    int64_t big = a, small = b;
    if (a < b) {
        big = b;
        small = a;
        p += QUARTER_TURN;
        s -= QUARTER_TURN;
        e -= QUARTER_TURN;
    }
    w->llK = static_cast<int64_t>(stepLength * 268435456.0f / static_cast<float>(big));
    if (cw) {
        while (s <= e)
            s += FULL_TURN;
    } else {
        while (e <= s)
            e += FULL_TURN;
    }
    w->llS = s;
    w->llE = e;
    w->bClockwise = cw;
    const int64_t sinP = SinOf(engine.m_pCosTable, p), cosP = CosOf(engine.m_pCosTable, p);
    // The field scale, as the drawing transform applies it to lines; the
    // identity block leaves them unscaled whatever its scale unit says.
    float sx = 1.0f, sy = 1.0f;
    if (!engine.m_bIdentityTransform) {
        const float unit = (field.wFlags & FIELDFLAG_FINE_SCALE) ? 0.0001f : 0.01f;
        sx = field.wScaleX * unit;
        sy = field.wScaleY * unit;
    }
    w->llE214 = 16384 - (small * ((small * 16384) / big)) / big;
    const int64_t n = engine.m_iLensFactor;
    const int64_t width = Saturate(engine.m_fFieldWidth * static_cast<float>(n), 2147483647.0f);
    const int64_t height = Saturate(engine.m_fFieldHeight * static_cast<float>(n), 2147483647.0f);
    if (width <= 0 || height <= 0)
        return ARC_NO_FIELD;
    // 2.14 cosine and sine times radii of 1/16384 inch times 2.14 angle terms.
    const double shift42 = 1.0 / static_cast<double>(int64_t(1) << 42);
    const double kx = static_cast<double>(n * 65535) / static_cast<double>(width) * sx * shift42;
    const double ky = static_cast<double>(n * 65535) / static_cast<double>(height) * sy * shift42;
    w->fC1 = static_cast<double>(cosP * big) * kx;
    w->fC2 = static_cast<double>(sinP * small) * kx;
    w->fC3 = static_cast<double>(big * sinP) * ky;
    w->fC4 = static_cast<double>(cosP * small) * ky;
    return ARC_READY;
}

// The ends of a walk for the join of the next segment.
struct SArcEnds {
    int bAny;
    int iPrevX, iPrevY;
    int iLastX, iLastY;
};

// How a walk ends: on the end angle, or as the dotted walk does (a partial
// arc ends on the last point before the end angle; a full turn ends before a
// point that would land within one step of the first one).
enum { WALK_TO_END, WALK_DOTS, WALK_DOTS_FULL_TURN };

// Walks the arc from its start angle to its end angle; point(x, y, c) takes
// each point in counts and answers whether to go on. A point beyond the
// field is limited, reported as outside, and ends the walk.
template <class FPoint>
SArcEnds WalkArc(CMarkEngine& engine, const SArcWalk& w, int mode, FPoint point)
{
    const int* table = engine.m_pCosTable;
    SPointF here = engine.FieldToCounts(engine.m_fCurX, engine.m_fCurY, 0);
    SArcEnds ends = {0, 0, 0, static_cast<int>(here.fX), static_cast<int>(here.fY)};
    const int* steps = engine.m_pArcStepTable;
    int64_t t = w.llS;
    for (int c = 0;; ++c) {
        bool last = mode == WALK_TO_END && t == w.llE && c > 0;
        const int64_t ct = CosOf(table, t), st = SinOf(table, t);
        const int64_t idx = std::min<int64_t>(((ct * ct >> 14) * w.llE214) >> 17, ARC_STEP_LAST);
        const int64_t dT = (steps[idx] * w.llK) >> 14;
        if (dT <= 0)
            break;
        if (mode == WALK_DOTS_FULL_TURN && c > 0 && std::llabs(w.llE - t) < dT)
            break;
        t = w.bClockwise ? std::max(t - dT, w.llE) : std::min(t + dT, w.llE);
        if (mode == WALK_DOTS && t == w.llE && c > 0)
            last = true;
        int x = CutToCount(w.fCx + static_cast<double>(ct) * w.fC1 - static_cast<double>(st) * w.fC2);
        int y = CutToCount(w.fCy + static_cast<double>(ct) * w.fC3 + static_cast<double>(st) * w.fC4);
        const bool inside = engine.ClampCounts(&x, &y) != 0;
        ends.bAny = 1;
        ends.iPrevX = ends.iLastX;
        ends.iPrevY = ends.iLastY;
        ends.iLastX = x;
        ends.iLastY = y;
        if (!inside) {
            engine.RefuseOutsideField();
            break;
        }
        if (!point(x, y, c) || last)
            break;
    }
    return ends;
}

}  // namespace

void CMarkEngine::Arc(tagSERVOPARAMS params, tagARCPARAMS arc, int laserOn, int centerClamp)
{
    if (laserOn && (params.wMode & SERVOMODE_DOTTED)) {
        ArcDots(params, arc);
        return;
    }
    if (params.wMode & SERVOMODE_NO_BLANKING)
        m_bNoCrossActive = 0;
    ArcVectors(params, arc, laserOn, centerClamp);
    m_bNoCrossActive = 1;
}

// Always marked; laserOn only arms the start spot of a negative
// PlineStartDelay.
void CMarkEngine::ArcVectors(tagSERVOPARAMS params, tagARCPARAMS arc, int laserOn, int centerClamp)
{
    m_iDotCounter = 0;
    const int startDelay = static_cast<int16_t>(params.wPlineStartDelay);
    SetLaserOnDelay(static_cast<uint16_t>(startDelay < 0 ? 0 : startDelay));
    float step = params.wVelocity * 0.01f * TICK_SECONDS;
    int tick = 0, scale = 0;
    StepTiming(&step, &tick, &scale);
    SArcWalk walk;
    const int ready = PrepareArc(*this, arc, centerClamp, step, &walk);
    if (ready == ARC_NOT_A_NUMBER) {
        ReportOutsideField();
        RefuseOutsideField();
        return;
    }
    if (ready == ARC_EMPTY)
        return;
    m_iCurrentPower = params.wPower;
    if (ready == ARC_NO_FIELD) {
        LogError("%s", kNoField);
        return;
    }
    SArcEnds ends = WalkArc(*this, walk, WALK_TO_END, [&](int x, int y, int c) {
        if (c == 0) {
            StartLaser(params);
            if (scale != 0)
                SetTimeScale(scale);
            ApplyFrequency(params);
            if (laserOn == 1 && startDelay < 0) {
                SPointF f = CountsToField(static_cast<float>(x), static_cast<float>(y));
                MarkDot(params, f.fX, f.fY, static_cast<unsigned>(-startDelay), 1, 1);
            }
        }
        return AppendUnlessAborting(MakeVectorPacket(SERVO_CMD_VECTOR, tick, x, y, m_iCurrentPower));
    });
    if (ends.bAny) {
        m_iPrevX = ends.iPrevX;
        m_iPrevY = ends.iPrevY;
        SPointF f = CountsToField(static_cast<float>(ends.iLastX), static_cast<float>(ends.iLastY));
        m_fCurX = f.fX;
        m_fCurY = f.fY;
        SetSegmentLength(params, ends.iLastX, ends.iLastY);
    }
    if (scale != 0)
        SetTimeScale(0);
}

// The same walk with the dot spacing as its step; one point in
// m_iDotStride is dotted. A partial arc's last dot is the last point before
// its end angle, and a full turn does not dot its start twice. Each dot is a
// dwell of its own, not a chain: the arc's end dwell comes once, at its end,
// and the chain it opened is closed there, so neither the jump to the first
// dot nor the move after the arc dwells it again.
void CMarkEngine::ArcDots(tagSERVOPARAMS params, tagARCPARAMS arc)
{
    m_iDotCounter = 0;
    if (params.wResolution != m_iResolution)
        SetResolution(params.wResolution);
    m_bNoCrossActive = 0;
    SetLaserOnDelay(params.wPlineStartDelay);
    SArcWalk walk;
    const int ready = PrepareArc(*this, arc, 0, GetDotSpacing(), &walk);
    if (ready == ARC_NOT_A_NUMBER) {
        ReportOutsideField();
        RefuseOutsideField();
    } else if (ready != ARC_EMPTY) {
        m_iCurrentPower = params.wPower;
    }
    if (ready == ARC_NO_FIELD)
        LogError("%s", kNoField);
    if (ready != ARC_READY) {
        m_bNoCrossActive = 1;
        return;
    }
    const int fullTurn = std::llabs(walk.llE - walk.llS) == FULL_TURN;
    const unsigned durationUs = params.wSpotDuration * 100u;
    int opened = 0;
    SArcEnds ends = WalkArc(*this, walk, fullTurn ? WALK_DOTS_FULL_TURN : WALK_DOTS, [&](int x, int y, int c) {
        if (c == 0) {
            // A chain open before the arc still ends at the first dot's jump,
            // with its own dwell.
            const int wasOpen = m_bChainOpen;
            StartLaser(params);
            ApplyFrequency(params);
            m_bChainOpen = wasOpen;
            opened = 1;
        }
        if (m_iDotCounter == 0) {
            SPointF f = CountsToField(static_cast<float>(x), static_cast<float>(y));
            MarkDot(params, f.fX, f.fY, durationUs, 1, 1);
        }
        m_iDotCounter = (m_iDotCounter + 1) % m_iDotStride;
        return !m_bAborting;
    });
    if (ends.bAny) {
        m_iPrevX = ends.iPrevX;
        m_iPrevY = ends.iPrevY;
        SPointF f = CountsToField(static_cast<float>(ends.iLastX), static_cast<float>(ends.iLastY));
        m_fCurX = f.fX;
        m_fCurY = f.fY;
        // No dwell where no dot was made (the first point beyond the field).
        if (opened) {
            AddVectorHere(params.wPlineEndDelay, m_iCurrentPower, 0);
            m_bChainOpen = 0;
        }
        SetSegmentLength(params, ends.iLastX, ends.iLastY);
    }
    m_bNoCrossActive = 1;
}

namespace {

// Non-negative hundredths of a degree within one turn.
int64_t TurnPosition(float degrees)
{
    int64_t h = Saturate(degrees * 100.0f, 1.0e9f) % FULL_TURN;
    return h < 0 ? h + FULL_TURN : h;
}

// The smallest v + 360 k above floor (k >= 0), without a loop per turn.
float UnwindAbove(float v, float floor)
{
    if (v > floor)
        return v;
    v += 360.0f * std::floor((floor - v) / 360.0f + 1.0f);
    for (int i = 0; i < 4 && v <= floor; ++i)
        v += 360.0f;
    return v;
}

}  // namespace

// Rungs across the arc between an inner and an outer ellipse, in drawing
// coordinates: the drawing transform places (and mirrors) them like every
// other point, so the field's axis inversion is not applied here as well.
void CMarkEngine::WobbleArc(tagSERVOPARAMS params, tagARCPARAMS arc, float stepSize, float thickness, int style)
{
    m_iDotCounter = 0;
    float s = arc.fAngleStart - arc.fPhi;
    float e = arc.fAngleEnd - arc.fPhi;
    const SPointF c = arc.ptCenter;
    SetLaserOnDelay(params.wPlineStartDelay);
    if (arc.fRadiusAA == 0.0f || arc.fRadiusBB == 0.0f)
        return;
    if (!std::isfinite(s) || !std::isfinite(e) || !std::isfinite(arc.fRadiusAA) || !std::isfinite(arc.fRadiusBB))
        return;
    const bool cw = arc.fRadiusAA < 0;
    const float a = std::fabs(arc.fRadiusAA), b = arc.fRadiusBB;
    // The step follows the longer axis, as the fixed-point walk's exchange
    // of axes does; a step of 0 or less makes one rung.
    const bool oneRung = !(stepSize > 0.0f);
    // As for lines, a step below one count of the field is one count.
    if (!oneRung)
        stepSize = std::max(stepSize, MinWobbleStep());
    const bool bLonger = std::fabs(b) > a;
    const float k = stepSize / (bLonger ? std::fabs(b) : a);
    const float ecc = bLonger ? 1.0f - (a / b) * (a / b) : 1.0f - (b / a) * (b / a);
    m_iCurrentPower = params.wPower;
    if (cw)
        s = UnwindAbove(s, e);
    else
        e = UnwindAbove(e, s);
    const bool full = TurnPosition(s) == TurnPosition(e);
    const float h = thickness * 0.5f;
    const float aIn = a - h, bIn = b - h;
    const float aOut = aIn + thickness, bOut = bIn + thickness;
    const float sinPhi = SinDeg(arc.fPhi), cosPhi = CosDeg(arc.fPhi);
    if (m_fFieldWidth == 0.0f || m_fFieldHeight == 0.0f) {
        LogError("%s", kNoField);
        return;
    }
    float t = s;
    for (int rung = 0;; ++rung) {
        bool last = rung > 0 && std::fabs(t - e) < ANGLE_TOLERANCE;
        if (last && full)
            break;
        const float ct = CosDeg(t), st = SinDeg(t);
        const float along = bLonger ? st : ct;
        const int idx = std::max(0, std::min(ARC_STEP_LAST, static_cast<int>(along * along * ecc * 2048.0f)));
        const float dT = m_pArcStepTable[idx] * k * 0.01f;
        if (oneRung)
            last = true;
        else if (!(dT > 0.0f))
            break;
        else
            t = cw ? std::max(t - dT, e) : std::min(t + dT, e);
        const float ix = c.fX + aIn * ct * cosPhi - bIn * st * sinPhi;
        const float iy = c.fY - aIn * ct * sinPhi - bIn * st * cosPhi;
        const float ox = c.fX + aOut * ct * cosPhi - bOut * st * sinPhi;
        const float oy = c.fY - aOut * ct * sinPhi - bOut * st * cosPhi;
        int done;
        if (style == 1 && (rung & 1))
            done = VectorTo(params, m_fCurX, m_fCurY, ox, oy, 0, 1) && VectorTo(params, m_fCurX, m_fCurY, ix, iy, 1, 1);
        else if (style == 2)
            done = VectorTo(params, m_fCurX, m_fCurY, ix, iy, rung > 0, 1) && VectorTo(params, m_fCurX, m_fCurY, ox, oy, 1, 1);
        else
            done = VectorTo(params, m_fCurX, m_fCurY, ix, iy, 0, 1) && VectorTo(params, m_fCurX, m_fCurY, ox, oy, 1, 1);
        if (!done || last)
            break;
    }
}
