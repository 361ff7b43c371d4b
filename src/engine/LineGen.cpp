// Straight lines, spots and raster runs as servo packets. A line is cut into
// micro-vectors of one tick each; inside the loop the position advances in
// 18.14 fixed point by a constant step, so floating point is spent once per
// line and never per packet.
#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

#include "MarkEngine.h"
#include "general.h"

namespace {

constexpr float POSITION_TOLERANCE = 1e-4f;  // inches, per axis, exclusive
constexpr float MIN_LINE_LENGTH = 0.001f;    // inches
constexpr float HALF_PI = 1.5707964f;
enum {
    DWELL_PACKET_US = 1000,
    RASTER_POINT_US = 5,
    OUTSIDE_FIELD_CODE = 28,
    YIELD_EVERY = 20,  // dwell packets between yields of the processor
};

// Set while a connecting move runs inside VectorTo: its start is the
// current position, already in field coordinates.
int g_bNestedVector = 0;

bool Near(float ax, float ay, float bx, float by)
{
    return std::fabs(ax - bx) < POSITION_TOLERANCE && std::fabs(ay - by) < POSITION_TOLERANCE;
}

// PlineStartDelay is signed: a negative value asks for a start spot of its
// magnitude instead of a laser-on delay.
uint16_t LaserOnDelayOf(uint16_t w3, unsigned* pSpotUs)
{
    int value = static_cast<int16_t>(w3);
    *pSpotUs = value < 0 ? static_cast<unsigned>(-value) : 0;
    return static_cast<uint16_t>(value < 0 ? 0 : value);
}

// trunc(length / step + 0.5), at least 1; a count beyond int saturates.
int StepCount(float length, float step)
{
    float q = length / step + 0.5f;
    if (!(q < static_cast<float>(INT_MAX / 2)))
        return q != q ? 1 : INT_MAX / 2;
    int n = static_cast<int>(q);
    return n < 1 ? 1 : n;
}

// Counts that were not limited yet, as an int that still shows them outside
// the field (a NaN counts as outside).
int UnlimitedCount(float v)
{
    if (!(v < 1.0e9f))
        return 1000000000;
    if (!(v > -1.0e9f))
        return -1000000000;
    return static_cast<int>(v);
}

}  // namespace

int CMarkEngine::LineTo(tagSERVOPARAMS params, float x, float y, int laserOn)
{
    if (laserOn && (params.wMode & SERVOMODE_DOTTED))
        return DotLine(params, m_fCurX, m_fCurY, x, y, 1);
    if (params.wMode & SERVOMODE_NO_BLANKING)
        m_bNoCrossActive = 0;
    int result = VectorTo(params, m_fCurX, m_fCurY, x, y, laserOn, 1);
    m_bNoCrossActive = 1;
    return result;
}

int CMarkEngine::HostVector(tagSERVOPARAMS params, float x0, float y0, float x1, float y1, int laserOn)
{
    if (laserOn && (params.wMode & SERVOMODE_DOTTED))
        return DotLine(params, x0, y0, x1, y1, 0);
    if (params.wMode & SERVOMODE_NO_BLANKING)
        m_bNoCrossActive = 0;
    if (!laserOn && Near(x0, y0, x1, y1)) {
        m_bNoCrossActive = 1;
        m_iDotCounter = 0;
        return 1;
    }
    int result = VectorTo(params, x0, y0, x1, y1, laserOn, 0);
    m_bNoCrossActive = 1;
    return result;
}

int CMarkEngine::MarkSpot(tagSERVOPARAMS params, float x, float y, unsigned durationUs)
{
    return MarkDot(params, x, y, durationUs, 0, 0);
}

int CMarkEngine::RefuseOutsideField()
{
    ++m_uOutsideRefusals;
    if (m_bStandalone) {
        SetAbortFlag(1);
        AbortNow();
        ResetAfterAbort();
    } else if (m_pfnError) {
        m_pfnError(OUTSIDE_FIELD_CODE);
    }
    return 0;
}

// A step below the lens's minimum keeps the minimum and stretches the tick
// instead. Ticks beyond the 12-bit time field are divided by the time scale
// + 1; a stretch that no scale covers (a velocity of 0 among them) saturates
// at scale 15 and 4095 microseconds.
void CMarkEngine::StepTiming(float* pStep, int* pTick, int* pScale) const
{
    float scale = 1.0f;
    if (*pStep < m_fMinStep) {
        scale = m_fMinStep / *pStep;
        *pStep = m_fMinStep;
    }
    const float tick = scale * TICK_SECONDS;
    *pScale = 0;
    float micro = tick * 1000000.0f;
    if (micro < SERVO_TIME_MAX + 1) {
        *pTick = static_cast<int>(micro);
        return;
    }
    for (int d = 2; d <= 16; ++d) {
        micro = tick * (1000000.0f / static_cast<float>(d));
        if (micro < SERVO_TIME_MAX + 1) {
            *pTick = static_cast<int>(micro);
            *pScale = d - 1;
            return;
        }
    }
    *pTick = SERVO_TIME_MAX;
    *pScale = 15;
}

int CMarkEngine::VectorTo(tagSERVOPARAMS params, float x0, float y0, float x1, float y1, int laserOn, int startInField)
{
    m_iDotCounter = 0;
    unsigned spotUs = 0;
    uint16_t delay = LaserOnDelayOf(params.wPlineStartDelay, &spotUs);
    float start[2] = {x0, y0};
    if (!startInField && !g_bNestedVector)
        TransformToField(start, 1);
    if (!Near(start[0], start[1], m_fCurX, m_fCurY)) {
        // The gap to the start: marked when the chain before it was marked.
        g_bNestedVector = 1;
        if (!laserOn) {
            int result = VectorTo(params, m_fCurX, m_fCurY, x1, y1, 0, 0);
            g_bNestedVector = 0;
            return result;
        }
        VectorTo(params, m_fCurX, m_fCurY, x0, y0, m_bChainOpen, 0);
        g_bNestedVector = 0;
    }
    float s[2] = {m_fCurX, m_fCurY};
    float e[2] = {x1, y1};
    TransformToField(e, 1);
    const float endX = e[0], endY = e[1];
    if (!ClampToField(s, e) || !std::isfinite(s[0] + s[1] + e[0] + e[1]))
        return RefuseOutsideField();
    int x = static_cast<int>(s[0] * FIXED_ONE);
    int y = static_cast<int>(s[1] * FIXED_ONE);
    float step = (laserOn ? params.wVelocity : params.wJumpVelocity) * 0.01f * TICK_SECONDS;
    SetLaserOnDelay(delay);
    int tick = 0, scale = 0;
    StepTiming(&step, &tick, &scale);
    int dx = static_cast<int>(e[0] - s[0]);
    int dy = static_cast<int>(e[1] - s[1]);
    float length = FastLength(std::fabs(endX - m_fCurX), std::fabs(endY - m_fCurY));
    SegmentJoin(params, laserOn, static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(e[0]),
                static_cast<int>(e[1]), FastLengthInt(dx, dy));
    m_iCurrentPower = laserOn ? params.wPower : 0;
    ApplyFrequency(params);
    if (length < MIN_LINE_LENGTH) {
        m_bPrevLaserOn = laserOn;
        return 1;
    }
    int n = StepCount(length, step);
    int sx = static_cast<int>(static_cast<float>(dx) / static_cast<float>(n) * FIXED_ONE);
    int sy = static_cast<int>(static_cast<float>(dy) / static_cast<float>(n) * FIXED_ONE);
    if (scale != 0)
        SetTimeScale(scale);
    // The start spot marks where a marked line begins after a jump.
    if (spotUs != 0 && laserOn == 1 && m_bPrevLaserOn != 1)
        MarkDot(params, m_fCurX, m_fCurY, spotUs, 1, 1);
    AppendSteps(x, y, sx, sy, n, static_cast<int>(e[0]), static_cast<int>(e[1]), tick, m_iCurrentPower);
    m_fCurX = endX;
    m_fCurY = endY;
    if (scale != 0)
        SetTimeScale(0);
    m_bPrevLaserOn = laserOn;
    return 1;
}

// *pPoint turned into the field (unless it lies there already) and into
// counts; false, reported, when it lies beyond the field.
bool CMarkEngine::DotCounts(float pPoint[2], int pointInField, int* pX, int* pY)
{
    if (!pointInField)
        TransformToField(pPoint, 0);
    *pX = UnlimitedCount(pPoint[0] * m_fCountsPerInchX);
    *pY = UnlimitedCount(-pPoint[1] * m_fCountsPerInchY);
    return ClampCounts(pX, pY) != 0;
}

// A dwell at one point: a laser-off settle packet, then one packet per
// millisecond, each handed to the servo at once so that a long dwell never
// fills the buffer. An abort ends a long dwell early. A point beyond the
// field is refused before the beam moves: pulled onto the edge, every such
// dot would burn the same spot.
int CMarkEngine::MarkDot(tagSERVOPARAMS params, float x, float y, unsigned durationUs, int jumpAtMarkSpeed,
                         int pointInField)
{
    if (durationUs == 0)
        return 0;
    float p[2] = {x, y};
    int cx = 0, cy = 0;
    if (!DotCounts(p, pointInField, &cx, &cy))
        return RefuseOutsideField();
    if (!Near(p[0], p[1], m_fCurX, m_fCurY)) {
        tagSERVOPARAMS jump = params;
        if (jumpAtMarkSpeed)
            jump.wJumpVelocity = params.wVelocity;
        float target[2] = {x, y};
        if (pointInField)
            TransformFromField(target);
        if (!VectorTo(jump, m_fCurX, m_fCurY, target[0], target[1], 0, 1))
            return 0;
    }
    m_iCurrentPower = params.wPower;
    const unsigned ms = durationUs / DWELL_PACKET_US;
    const unsigned rest = durationUs % DWELL_PACKET_US;
    ApplyFrequency(params);
    AddVector(params.wOffVectorDelay, cx, cy, 0);
    const tagSERVOPACKET dwell = MakeVectorPacket(SERVO_CMD_VECTOR, DWELL_PACKET_US, cx, cy, m_iCurrentPower);
    int stopped = 0;
    for (unsigned i = 0; i < ms; ++i) {
        if (GetAbortFlag() || !AppendUnlessAborting(dwell)) {
            stopped = 1;
            break;
        }
        CallOutput(1, 0);
        if (i % YIELD_EVERY == YIELD_EVERY - 1) {
            const struct timespec pause = {0, 5};
            nanosleep(&pause, nullptr);
        }
    }
    if (!stopped && rest != 0)
        AppendUnlessAborting(MakeVectorPacket(SERVO_CMD_VECTOR, static_cast<int>(rest), cx, cy, m_iCurrentPower));
    CallOutput(1, 0);
    return stopped ? 0 : 1;
}

// Dots one spacing apart in drawing coordinates; below 200 dpi only one in
// m_iDotStride is marked, and the phase runs on across lines. The first dot
// beyond the field ends the line, whether it is marked or not: one refusal
// for the line, not one per dot, and a line to a far point ends at the edge
// instead of counting its dots out. An abort ends it at the next dot.
int CMarkEngine::DotLine(tagSERVOPARAMS params, float x0, float y0, float x1, float y1, int startInField)
{
    if (Near(x1, y1, x0, y0))
        return 0;
    float c[2] = {m_fCurX, m_fCurY};
    if (params.wResolution != m_iResolution)
        SetResolution(params.wResolution);
    const float spacing = GetDotSpacing();
    SetLaserOnDelay(params.wPlineStartDelay);
    float s[2] = {x0, y0};
    if (startInField)
        TransformFromField(s);
    float length = FastLength(std::fabs(x1 - s[0]), std::fabs(y1 - s[1]));
    if (length < spacing) {
        TransformFromField(c);
        length = FastLength(std::fabs(x1 - c[0]), std::fabs(y1 - c[1]));
        if (length < spacing)
            return 1;
        s[0] = c[0];
        s[1] = c[1];
    }
    const int m = StepCount(length, spacing);
    const float stepX = (x1 - s[0]) / static_cast<float>(m);
    const float stepY = (y1 - s[1]) / static_cast<float>(m);
    const int dots = m + ((params.wMode & SERVOMODE_DOT_END) ? 1 : 0);
    if (m_iDotCounter == 0) {
        m_bChainOpen = 0;
        AddVectorHere(params.wOffVectorDelay, 0, 0);
    }
    // The dots are a chain of this block: it ends with this block's dwell.
    m_wChainStep = params.wPlineEndDelay;
    const unsigned durationUs = params.wSpotDuration * 100u;
    float dx = s[0], dy = s[1];
    const unsigned refusals = m_uOutsideRefusals;
    for (int i = 0; i < dots; ++i, dx += stepX, dy += stepY) {
        float p[2] = {dx, dy};
        int cx = 0, cy = 0;
        if (m_bAborting)
            return 0;
        if (!DotCounts(p, 0, &cx, &cy)) {
            RefuseOutsideField();
            m_bChainOpen = 1;
            return 0;
        }
        if (m_iDotCounter == 0)
            MarkDot(params, dx, dy, durationUs, 1, 0);
        if (m_uOutsideRefusals != refusals) {
            m_bChainOpen = 1;
            return 0;
        }
        m_iDotCounter = (m_iDotCounter + 1) % m_iDotStride;
    }
    m_bChainOpen = 1;
    int phase = m_iDotCounter;
    VectorTo(params, m_fCurX, m_fCurY, dx, dy, 0, 1);
    m_iDotCounter = phase;
    return 1;
}

float CMarkEngine::MinWobbleStep() const
{
    const float perInch = std::min(m_fCountsPerInchX, m_fCountsPerInchY);
    return perInch > 0.0f ? 1.0f / perInch : 0.0f;
}

// Rungs across the line, thickness wide and stepSize apart, in one of three
// patterns. A step of 0 or less makes one rung; a step below one count of
// the field is one count, so that a tiny step cannot make millions of rungs.
int CMarkEngine::WobbleLine(tagSERVOPARAMS params, float x1, float y1, float stepSize, float thickness, int style)
{
    if (stepSize > 0.0f)
        stepSize = std::max(stepSize, MinWobbleStep());
    float s[2] = {m_fCurX, m_fCurY};
    TransformFromField(s);
    SetLaserOnDelay(params.wPlineStartDelay);
    float length = FastLength(std::fabs(x1 - s[0]), std::fabs(y1 - s[1]));
    const int n = stepSize > 0.0f ? StepCount(length, stepSize) : 1;
    const float dx = (x1 - s[0]) / static_cast<float>(n);
    const float dy = (y1 - s[1]) / static_cast<float>(n);
    const double a = atan2(static_cast<double>(dy), static_cast<double>(dx));
    const double h = thickness * 0.5;
    float ax = static_cast<float>(s[0] + h * cos(a + HALF_PI));
    float ay = static_cast<float>(s[1] + h * sin(a + HALF_PI));
    float bx = static_cast<float>(s[0] + h * cos(a - HALF_PI));
    float by = static_cast<float>(s[1] + h * sin(a - HALF_PI));
    for (int i = 0; i < n; ++i) {
        int done;
        if (style == 1 && (i & 1))
            done = VectorTo(params, m_fCurX, m_fCurY, bx, by, 0, 1) && VectorTo(params, bx, by, ax, ay, 1, 0);
        else if (style == 2)
            done = VectorTo(params, m_fCurX, m_fCurY, ax, ay, i > 0, 1) && VectorTo(params, ax, ay, bx, by, 1, 0);
        else
            done = VectorTo(params, m_fCurX, m_fCurY, ax, ay, 0, 1) && VectorTo(params, ax, ay, bx, by, 1, 0);
        if (!done)
            return 0;
        ax += dx;
        ay += dy;
        bx += dx;
        by += dy;
    }
    return VectorTo(params, m_fCurX, m_fCurY, x1, y1, 0, 1);
}

int CMarkEngine::RasterRunLine(tagSERVOPARAMS params, int x0, int y0, int x1, int y1, int laserOn)
{
    m_iDotCounter = 0;
    if (x0 == x1 && y0 == y1)
        return 1;
    const SPointF e = CountsToField(static_cast<float>(x1), static_cast<float>(y1));
    m_bNoCrossActive = 0;
    const int x = x0 * 16384;
    const int y = y0 * 16384;
    float step = (laserOn ? params.wVelocity : params.wJumpVelocity) * 0.01f * TICK_SECONDS;
    SetLaserOnDelay(params.wPlineStartDelay);
    int tick = 0, scale = 0;
    StepTiming(&step, &tick, &scale);
    float length = FastLength(std::fabs(e.fX - m_fCurX), std::fabs(e.fY - m_fCurY));
    SegmentJoin(params, laserOn, x0, y0, x1, y1, FastLengthInt(x1 - x0, y1 - y0));
    m_iCurrentPower = laserOn ? params.wPower : 0;
    ApplyFrequency(params);
    if (length < MIN_LINE_LENGTH) {
        AddVectorHere(RASTER_POINT_US, m_iCurrentPower, 0);
    } else {
        int n = StepCount(length, step);
        int sx = static_cast<int>(static_cast<float>(x1 - x0) / static_cast<float>(n) * FIXED_ONE);
        int sy = static_cast<int>(static_cast<float>(y1 - y0) / static_cast<float>(n) * FIXED_ONE);
        if (scale != 0)
            SetTimeScale(scale);
        AppendSteps(x, y, sx, sy, n, x1, y1, tick, m_iCurrentPower);
        m_fCurX = e.fX;
        m_fCurY = e.fY;
        if (scale != 0)
            SetTimeScale(0);
    }
    m_bNoCrossActive = 1;
    return 1;
}

// A lit run as dots, both ends dotted; the phase runs on into the next run.
int CMarkEngine::RasterRunDots(tagSERVOPARAMS params, int x0, int y0, int x1, int y1, int laserOn)
{
    if (!laserOn)
        return RasterRunLine(params, x0, y0, x1, y1, 0);
    if (params.wResolution != m_iResolution)
        SetResolution(params.wResolution);
    const float spacing = GetDotSpacing();
    m_bNoCrossActive = 0;
    SetLaserOnDelay(params.wPlineStartDelay);
    SPointF sc = CountsToField(static_cast<float>(x0), static_cast<float>(y0));
    SPointF ec = CountsToField(static_cast<float>(x1), static_cast<float>(y1));
    float s[2] = {sc.fX, sc.fY};
    float e[2] = {ec.fX, ec.fY};
    TransformFromField(s);
    TransformFromField(e);
    StartLaser(params);
    const int m = StepCount(FastLength(std::fabs(e[0] - s[0]), std::fabs(e[1] - s[1])), spacing);
    const float stepX = (e[0] - s[0]) / static_cast<float>(m);
    const float stepY = (e[1] - s[1]) / static_cast<float>(m);
    const unsigned durationUs = params.wSpotDuration * 100u;
    float dx = s[0], dy = s[1];
    for (int i = 0; i <= m; ++i, dx += stepX, dy += stepY) {
        if (m_iDotCounter == 0 && !MarkDot(params, dx, dy, durationUs, 1, 0))
            break;
        m_iDotCounter = (m_iDotCounter + 1) % m_iDotStride;
    }
    m_bChainOpen = 1;
    int phase = m_iDotCounter;
    VectorTo(params, m_fCurX, m_fCurY, e[0] + stepX, e[1] + stepY, 0, 1);
    m_iDotCounter = phase;
    m_bNoCrossActive = 1;
    return 1;
}
