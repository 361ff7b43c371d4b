// The field block, the drawing-to-field transform and the conversions
// between field inches and DAC counts.
#include <cmath>

#include "CountLimit.h"
#include "FieldClamp.h"
#include "LensField.h"
#include "Log.h"
#include "MarkEngine.h"
#include "NoCross.h"
#include "ProgramFlags.h"
#include "general.h"

namespace {

constexpr float COUNTS_SPAN = 65535.0f;
const char kOutsideField[] = "The Mark is outside the field boundary";

float LimitFloat(float v, float lo, float hi)
{
    if (v < lo)
        return lo;
    if (v > hi)
        return hi;
    return v;
}

bool IsIdentityBlock(const tagFIELDPARAMS& b)
{
    return !(b.wFlags & (FIELDFLAG_INVERT_X | FIELDFLAG_INVERT_Y)) && b.wRotation == 0 && b.sOriginX == 0 &&
           b.sOriginY == 0 && b.sOffsetX == 0 && b.sOffsetY == 0 && b.wScaleX == FIELD_SCALE_FULL &&
           b.wScaleY == FIELD_SCALE_FULL;
}

// The other packed values keep their low 16 bits; a value beyond 32 bits
// (from a damaged file) packs as 0 rather than overflowing the conversion.
uint16_t Low16(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return 0;
    return static_cast<uint16_t>(static_cast<int32_t>(v));
}

// Degrees reduced to 0 <= r < 360, so that a negative rotation packs as the
// same turn instead of wrapping in 16 bits.
float ReduceDegrees(float degrees)
{
    if (!std::isfinite(degrees))
        return 0.0f;
    float r = std::fmod(degrees, 360.0f);
    if (r < 0.0f)
        r += 360.0f;
    if (r >= 360.0f)
        r = 0.0f;
    return r;
}

// A field scale in percent as its word of 1/100 percent: limited to
// 0..65535 (655.35 %), never wrapped. A scale that is not a number or not
// above 0 would mirror or collapse the whole drawing: it is 100 %.
uint16_t PackScale(const char* key, float percent)
{
    if (!(std::isfinite(percent) && percent > 0.0f)) {
        LogError("%s %f is not a usable scale, 100 %% is used", key, static_cast<double>(percent));
        return FIELD_SCALE_FULL;
    }
    return static_cast<uint16_t>(ClampToRange(std::trunc(static_cast<double>(percent * 100.0f)), 0.0, 65535.0));
}

struct STransformTerms {
    float u;  // origin and offset unit, inches
    float s;  // scale unit
    float c;
    float n;
};

}  // namespace

tagFIELDPARAMS PackFieldParams(const SFieldSettings& f)
{
    tagFIELDPARAMS block = {};
    block.wMagic = FIELDPARAMS_MAGIC;
    block.wFlags = FIELDFLAG_FINE_SCALE | FIELDFLAG_FINE_OFFSET;
    if (f.bInvertX)
        block.wFlags |= FIELDFLAG_INVERT_X;
    if (f.bInvertY)
        block.wFlags |= FIELDFLAG_INVERT_Y;
    if (f.bNoCross)
        block.wFlags |= FIELDFLAG_NOCROSS;
    block.sOriginX = static_cast<int16_t>(Low16(f.fOriginX * 1000.0f));
    block.sOriginY = static_cast<int16_t>(Low16(f.fOriginY * 1000.0f));
    block.sOffsetX = static_cast<int16_t>(Low16(f.fOffsetX * 1000.0f));
    block.sOffsetY = static_cast<int16_t>(Low16(f.fOffsetY * 1000.0f));
    block.wScaleX = PackScale("FieldScaleX", f.fScaleX);
    block.wScaleY = PackScale("FieldScaleY", f.fScaleY);
    block.wRotation = Low16(ReduceDegrees(f.fRotation) * 100.0f);
    block.wGap = Low16(f.fNoCrossGap * 10000.0f);
    return block;
}

void CMarkEngine::SetFieldParams(const tagFIELDPARAMS* pBlock)
{
    if (pBlock) {
        m_FieldParams = *pBlock;
        m_bFieldParamsSet = 1;
        int code = 0;
        if (!ReadConfiguredLens(&code))
            code = FieldLensCode(*pBlock);
        if (code == m_iLensCode)
            RefreshWorkingDistance();
        else
            SwitchLens(code);
    } else {
        m_FieldParams = DefaultFieldParams();
        ApplyStartupLens();
    }
    m_bIdentityTransform = IsIdentityBlock(m_FieldParams) ? 1 : 0;
    m_fCountsPerInchX = COUNTS_SPAN / m_fFieldWidth;
    m_fCountsPerInchY = COUNTS_SPAN / m_fFieldHeight;
    if (m_pNoCross)
        m_pNoCross->Setup(m_FieldParams);
    if (g_Platform != 0)
        m_pfnOutput = s_apfnOutputs[(m_FieldParams.wFlags & FIELDFLAG_NOCROSS) ? OUTPUT_NOCROSS : OUTPUT_SERVO];
}

void CMarkEngine::SetFieldParamsFromDrawing(const SFieldSettings* pSettings)
{
    if (!pSettings) {
        SetFieldParams(nullptr);
        return;
    }
    tagFIELDPARAMS block = PackFieldParams(*pSettings);
    SetFieldParams(&block);
}

namespace {

STransformTerms TermsOf(const tagFIELDPARAMS& b, const CMarkEngine& engine)
{
    STransformTerms t;
    t.u = (b.wFlags & FIELDFLAG_FINE_OFFSET) ? 0.001f : 0.01f;
    t.s = (b.wFlags & FIELDFLAG_FINE_SCALE) ? 0.0001f : 0.01f;
    float angle = static_cast<float>(b.wRotation) * 0.01f;
    t.c = engine.CosDeg(angle);
    t.n = engine.SinDeg(angle);
    return t;
}

}  // namespace

// A point beyond the field is pulled onto its edge; that it moved is noted
// for the caller's mark-log line. A coordinate that is not a number stays
// one (the generators refuse it) and is no clamp.
void CMarkEngine::ClampToHalfField(float p[2])
{
    const float x = LimitFloat(p[0], -m_fFieldWidth / 2, m_fFieldWidth / 2);
    const float y = LimitFloat(p[1], -m_fFieldHeight / 2, m_fFieldHeight / 2);
    if ((x != p[0] && !std::isnan(p[0])) || (y != p[1] && !std::isnan(p[1])))
        m_bEdgeClamped = 1;
    p[0] = x;
    p[1] = y;
}

int CMarkEngine::TakeEdgeClamp()
{
    const int clamped = m_bEdgeClamped;
    m_bEdgeClamped = 0;
    return clamped;
}

void CMarkEngine::TransformToField(float p[2], int clampToHalfField)
{
    // The identity block moves nothing, but a point beyond the field is
    // pulled onto its edge on every field alike.
    if (m_bIdentityTransform) {
        if (clampToHalfField)
            ClampToHalfField(p);
        return;
    }
    const tagFIELDPARAMS& b = m_FieldParams;
    STransformTerms t = TermsOf(b, *this);
    float ox = b.sOriginX * t.u, oy = b.sOriginY * t.u;
    float dx = p[0] - ox;
    float dy = p[1] - oy;
    float rx = dx * t.c - dy * t.n;
    float ry = dx * t.n + dy * t.c;
    rx = rx * b.wScaleX * t.s;
    ry = ry * b.wScaleY * t.s;
    rx = rx + b.sOffsetX * t.u + ox;
    ry = ry + b.sOffsetY * t.u + oy;
    if (b.wFlags & FIELDFLAG_INVERT_X)
        rx = -rx;
    if (b.wFlags & FIELDFLAG_INVERT_Y)
        ry = -ry;
    p[0] = rx;
    p[1] = ry;
    if (clampToHalfField)
        ClampToHalfField(p);
}

void CMarkEngine::TransformFromField(float p[2])
{
    if (m_bIdentityTransform)
        return;
    const tagFIELDPARAMS& b = m_FieldParams;
    STransformTerms t = TermsOf(b, *this);
    float ox = b.sOriginX * t.u, oy = b.sOriginY * t.u;
    float px = p[0], py = p[1];
    if (b.wFlags & FIELDFLAG_INVERT_X)
        px = -px;
    if (b.wFlags & FIELDFLAG_INVERT_Y)
        py = -py;
    float x = px - ox - b.sOffsetX * t.u;
    float y = py - oy - b.sOffsetY * t.u;
    x = x / (b.wScaleX * t.s);
    y = y / (b.wScaleY * t.s);
    float rx = x * t.c + y * t.n;
    float ry = -x * t.n + y * t.c;
    p[0] = rx + ox;
    p[1] = ry + oy;
}

SPointF CMarkEngine::FieldToCounts(float x, float y, int mode)
{
    SPointF c = {x * m_fCountsPerInchX, -y * m_fCountsPerInchY};
    if (mode != 1)
        LimitCount(c.fX);
    if (mode != 2)
        LimitCount(c.fY);
    return c;
}

int CMarkEngine::ClampToField(float p1[2], float p2[2])
{
    bool limited = false;
    float* points[2] = {p1, p2};
    for (float* p : points) {
        p[0] = p[0] * m_fCountsPerInchX;
        p[1] = p[1] * -m_fCountsPerInchY;
        // A point pulled onto the field's edge lands half a count beyond
        // 32767; it is on the field and is marked up to the edge.
        bool x = !(fabsf(p[0]) < COUNT_LIMIT + 1.0f);
        bool y = !(fabsf(p[1]) < COUNT_LIMIT + 1.0f);
        LimitCount(p[0]);
        LimitCount(p[1]);
        limited = limited || x || y;
    }
    if (!limited)
        return 1;
    ReportOutsideField();
    return 0;
}

int CMarkEngine::ClampCounts(int* x, int* y)
{
    bool limitedX = LimitCount(*x);
    bool limitedY = LimitCount(*y);
    if (!limitedX && !limitedY)
        return 1;
    ReportOutsideField();
    return 0;
}

void CMarkEngine::ReportOutsideField() { WriteMarkLog(0, TRUE, kOutsideField); }

SPointF CMarkEngine::CountsToField(float cx, float cy)
{
    float k = static_cast<float>(m_iLensFactor);
    float f = 1.0f / static_cast<float>(static_cast<int64_t>(m_iLensFactor) * 65535);
    SPointF p;
    p.fX = cx * m_fFieldWidth * k * f;
    p.fY = -cy * m_fFieldHeight * k * f;
    return p;
}
