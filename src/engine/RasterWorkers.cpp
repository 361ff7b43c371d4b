// The row and column workers of the raster marker: run workers that cut a
// line into runs of equal pixels for the run output, their radial form
// wrapped in the part-stepping hand-shake, and the dot workers that write
// one packet per pixel straight into the engine's packet buffer.
#include <cstdint>
#include <cstdlib>

#include "CountLimit.h"
#include "MarkEngine.h"
#include "RasterMarker.h"

struct CRasterMarker::SLine {
    int iX, iY;    // start, 18.14 counts
    int iEX, iEY;  // end
    int iSX, iSY;  // step per pixel
};

namespace {

enum { FIXED_SHIFT = 14, FIXED = 1 << FIXED_SHIFT, LEAD_TIME = 800, MIN_DOT_TIME = 5, MAX_TIME_SCALE = 15 };

inline int Fixed(float counts) { return static_cast<int>(counts) * FIXED; }
inline int Counts(int fixed) { return fixed >> FIXED_SHIFT; }

// A dot packet at an 18.14 position; the lead and delay run up to the
// field's edge and stay there, never past it.
tagSERVOPACKET DotPacket(int t, int64_t x, int64_t y, int power)
{
    int64_t cx = x >> FIXED_SHIFT, cy = y >> FIXED_SHIFT;
    LimitCount(cx);
    LimitCount(cy);
    return MakeVectorPacket(SERVO_CMD_VECTOR, t, static_cast<int>(cx), static_cast<int>(cy), power);
}

inline bool OnField(int64_t fixed) { return std::llabs(fixed >> FIXED_SHIFT) <= COUNT_LIMIT; }

// Lit pixels of a 1-bit row: bit 7 - (k mod 8) of byte k / 8, lit when 0
// (when 1 if inverted).
struct SRowBits {
    const unsigned char* pRow;
    int iFlip;
    int operator()(int k) const { return ((pRow[k >> 3] >> (7 - (k & 7))) & 1) ^ iFlip; }
};
// Pixel i of every row of a table.
struct SColumnBits {
    const unsigned char* const* ppRows;
    int iByte, iShift, iFlip;
    int operator()(int k) const { return ((ppRows[k][iByte] >> iShift) & 1) ^ iFlip; }
};

// Powers of the dot workers.
struct SBitPower {
    SRowBits bits;
    int iPower;
    int operator()(int k) const { return bits(k) ? iPower : 0; }
};
struct SColumnBitPower {
    SColumnBits bits;
    int iPower;
    int operator()(int k) const { return bits(k) ? iPower : 0; }
};
// A grey level's power; a threshold outside 0..100 % gives powers beyond the
// 12 bits of a packet, which are limited rather than wrapped.
inline int GreyPower(int base, int range, int level)
{
    const int64_t power = base + ((static_cast<int64_t>(range) * level * 256) >> 16);
    const int64_t most = SERVO_POWER_MAX;
    return static_cast<int>(power < 0 ? 0 : power > most ? most : power);
}
struct SGreyPower {
    const unsigned char* pRow;
    int iInvert, iBase, iRange;
    int operator()(int k) const { return GreyPower(iBase, iRange, iInvert ? 255 - pRow[k] : pRow[k]); }
};
struct SColumnGreyPower {
    const unsigned char* const* ppRows;
    int iPixel, iInvert, iBase, iRange;
    int operator()(int k) const
    {
        int level = ppRows[k][iPixel];
        if (iInvert)
            level = 255 - level;
        return GreyPower(iBase, iRange, level);
    }
};

SColumnBits ColumnOf(const unsigned char* const* ppRows, int pixel, int invert)
{
    return SColumnBits{ppRows, pixel >> 3, 7 - (pixel & 7), invert ? 0 : 1};
}

}  // namespace

bool CRasterMarker::PrepareLine(float x, float y, bool alongY, int n, SLine* pLine)
{
    CMarkEngine& e = *m_pEngine;
    const float length = static_cast<float>(n) * m_fPitch;
    float s[2] = {x, y};
    float end[2] = {alongY ? x : x + length, alongY ? y + length : y};
    // A raster line is not squeezed onto the field: its pixels would land
    // in other places. Beyond the field it is refused.
    e.TransformToField(s, 0);
    e.TransformToField(end, 0);
    if (!e.ClampToField(s, end)) {
        e.RefuseOutsideField();
        return false;
    }
    const int sx = static_cast<int>(s[0]), sy = static_cast<int>(s[1]);
    const int ex = static_cast<int>(end[0]), ey = static_cast<int>(end[1]);
    const int64_t d = n > 0 ? n : 1;
    *pLine = SLine{sx * FIXED, sy * FIXED, ex * FIXED, ey * FIXED,
                   static_cast<int>(static_cast<int64_t>(ex - sx) * FIXED / d),
                   static_cast<int>(static_cast<int64_t>(ey - sy) * FIXED / d)};
    return true;
}

// Runs of one line from the beam's position: 0 aborted, 1 ended dark, 2
// ended lit (the last run sent); *pX, *pY get the running position.
template <class Pixels>
int CRasterMarker::RunLine(const SLine& line, const Pixels& lit, int n, bool backward, int* pX, int* pY)
{
    CMarkEngine& e = *m_pEngine;
    const SPointF here = e.FieldToCounts(e.m_fCurX, e.m_fCurY, 0);
    int runX = Fixed(here.fX), runY = Fixed(here.fY);
    int x = backward ? line.iEX : line.iX, y = backward ? line.iEY : line.iY;
    const int sx = backward ? -line.iSX : line.iSX, sy = backward ? -line.iSY : line.iSY;
    int prev = 0;
    for (int i = 0; i < n; ++i) {
        const int state = lit(backward ? n - 1 - i : i);
        if (state != prev) {
            if (e.m_bAborting)
                return 0;
            (e.*m_pfnRun)(m_Params, Counts(runX), Counts(runY), Counts(x), Counts(y), prev);
            runX = x;
            runY = y;
            prev = state;
        }
        x += sx;
        y += sy;
    }
    *pX = x;
    *pY = y;
    if (!prev)
        return 1;
    if (e.m_bAborting)
        return 0;
    (e.*m_pfnRun)(m_Params, Counts(runX), Counts(runY), Counts(x), Counts(y), 1);
    return 2;
}

template <class Pixels>
int CRasterMarker::RunWorker(float x, float y, bool alongY, const Pixels& lit, int count)
{
    const int n = std::abs(count);
    SLine line;
    if (!m_pfnRun || !PrepareLine(x, y, alongY, n, &line))
        return 0;
    int ex = 0, ey = 0;
    return RunLine(line, lit, n, count < 0, &ex, &ey) ? 1 : 0;
}

template <class Pixels>
int CRasterMarker::RadialWorker(float x, float y, bool rows, bool alongY, const Pixels& lit, int count)
{
    CMarkEngine& e = *m_pEngine;
    // Every radial line lies on the same field line; the part steps.
    if (rows && !alongY)
        y = 0.0f;
    else
        x = 0.0f;
    if (!m_pfnRun || RadialHandshake(0))
        return 0;
    const int n = std::abs(count);
    bool backward = count < 0;
    for (int r = 0; r < m_nRepeats; ++r) {
        SLine line;
        if (!PrepareLine(x, y, alongY, n, &line))
            return 0;
        int ex = 0, ey = 0;
        const int ended = RunLine(line, lit, n, backward, &ex, &ey);
        if (ended == 0)
            return 0;
        if (ended == 2) {
            int mx = ex, my = ey;
            if (!rows) {
                mx += backward ? static_cast<int>(m_fRadialOvershoot * FIXED)
                               : static_cast<int>(m_fRadialOvershoot) * FIXED;
            } else {
                const int shift = static_cast<int>(m_fRadialOvershoot * FIXED) * (backward ? -1 : 1);
                (alongY ? my : mx) += shift;
            }
            (e.*m_pfnRun)(m_Params, Counts(ex), Counts(ey), Counts(mx), Counts(my), 0);
        }
        e.FlushPackets();
        if (m_bAlternate)
            backward = !backward;
    }
    e.WaitForIdle();
    if (e.m_bAborting)
        return 0;
    return RadialHandshake(1) ? 0 : 1;
}

// One dot line: lead-in, laser delay, one packet per pixel, lead-out, all
// at the pixel pitch and the step time of the speed word.
template <class Pixels>
int CRasterMarker::DotLine(float x, float y, bool alongY, const Pixels& power, int n)
{
    CMarkEngine& e = *m_pEngine;
    const int v = m_Params.wVelocity;
    const double pitchTime = static_cast<double>(m_fPitch) * 100000000.0;
    int t = static_cast<int>(static_cast<int64_t>(pitchTime) / v);
    if (t < MIN_DOT_TIME)
        t = MIN_DOT_TIME;
    int scale = 0;
    while (t > SERVO_TIME_MAX) {
        if (++scale > MAX_TIME_SCALE) {
            scale = MAX_TIME_SCALE;
            t = SERVO_TIME_MAX;
            break;
        }
        t = static_cast<int>(static_cast<int64_t>(pitchTime / (scale + 1)) / v);
    }
    const int lead = LEAD_TIME / t + ((t < LEAD_TIME && LEAD_TIME % t) ? 1 : 0);
    const float back = static_cast<float>(lead) * m_fPitch;
    float p[2] = {alongY ? x : x - back, alongY ? y - back : y};
    e.LineTo(m_Params, p[0], p[1], 0);
    // The jump keeps its own timing; the scale stretches the dots only.
    if (scale)
        e.SetTimeScale(scale);
    SLine line;
    if (!PrepareLine(x, y, alongY, n, &line))
        return 0;
    e.TransformToField(p, 1);
    const SPointF lead0 = e.FieldToCounts(p[0], p[1], 0);
    e.ApplyFrequency(m_Params);
    e.SetLaserOnDelay(0);
    const int delay = m_iLaserDelay > 0 ? m_iLaserDelay / t : 0;
    // The pixels land delay steps past the start: all of them on the field,
    // or the line is refused as one beyond it.
    const int64_t lastX = line.iX + static_cast<int64_t>(delay + n - 1) * line.iSX;
    const int64_t lastY = line.iY + static_cast<int64_t>(delay + n - 1) * line.iSY;
    if (n > 0 && (!OnField(lastX) || !OnField(lastY))) {
        e.ReportOutsideField();
        e.RefuseOutsideField();
        return 0;
    }
    int64_t px = Fixed(lead0.fX), py = Fixed(lead0.fY);
    for (int k = 0; k < lead; ++k, px += line.iSX, py += line.iSY)
        if (!e.AppendUnlessAborting(DotPacket(t, px, py, 0)))
            return 0;
    px = line.iX;
    py = line.iY;
    for (int k = 0; k < delay; ++k, px += line.iSX, py += line.iSY)
        if (!e.AppendUnlessAborting(DotPacket(t, px, py, 0)))
            return 0;
    for (int k = 0; k < n; ++k, px += line.iSX, py += line.iSY)
        if (!e.AppendUnlessAborting(DotPacket(t, px, py, power(k))))
            return 0;
    for (int k = 0; k < lead; ++k, px += line.iSX, py += line.iSY)
        if (!e.AppendUnlessAborting(DotPacket(t, px, py, 0)))
            return 0;
    e.m_pfnOutput(e, 0, 0);
    px -= line.iSX;
    py -= line.iSY;
    int64_t cx = px >> FIXED_SHIFT, cy = py >> FIXED_SHIFT;
    LimitCount(cx);
    LimitCount(cy);
    const SPointF last = e.CountsToField(static_cast<float>(cx), static_cast<float>(cy));
    e.m_fCurX = last.fX;
    e.m_fCurY = last.fY;
    if (scale)
        e.SetTimeScale(0);
    return 1;
}

template <class Pixels>
int CRasterMarker::DotWorker(float x, float y, bool rows, bool alongY, const Pixels& power, int count)
{
    // Dot lines are always marked forward.
    if (count < 0)
        return 0;
    CMarkEngine& e = *m_pEngine;
    if (m_bRadial) {
        if (rows && !alongY)
            y = 0.0f;
        else
            x = 0.0f;
        if (RadialHandshake(0))
            return 0;
    }
    for (int r = 0; r < m_nRepeats; ++r)
        if (!DotLine(x, y, alongY, power, count))
            return 0;
    if (m_bRadial) {
        e.WaitForIdle();
        if (e.m_bAborting || RadialHandshake(1))
            return 0;
    }
    return 1;
}

int CRasterMarker::RowPlain(float x, float y, const unsigned char* pRow, int count)
{
    return RunWorker(x, y, RowsAlongY(), SRowBits{pRow, m_bInvert ? 0 : 1}, count);
}

int CRasterMarker::ColumnPlain(float x, float y, const unsigned char* const* ppRows, int count, int pixel)
{
    return RunWorker(x, y, true, ColumnOf(ppRows, pixel, m_bInvert), count);
}

int CRasterMarker::RowRadial(float x, float y, const unsigned char* pRow, int count)
{
    return RadialWorker(x, y, true, RowsAlongY(), SRowBits{pRow, m_bInvert ? 0 : 1}, count);
}

int CRasterMarker::ColumnRadial(float x, float y, const unsigned char* const* ppRows, int count, int pixel)
{
    return RadialWorker(x, y, false, true, ColumnOf(ppRows, pixel, m_bInvert), count);
}

int CRasterMarker::RowDots(float x, float y, const unsigned char* pRow, int count)
{
    return DotWorker(x, y, true, RowsAlongY(), SBitPower{SRowBits{pRow, m_bInvert ? 0 : 1}, m_Params.wPower}, count);
}

int CRasterMarker::ColumnDots(float x, float y, const unsigned char* const* ppRows, int count, int pixel)
{
    return DotWorker(x, y, false, true, SColumnBitPower{ColumnOf(ppRows, pixel, m_bInvert), m_Params.wPower},
                     count);
}

int CRasterMarker::RowDotsGrey(float x, float y, const unsigned char* pRow, int count)
{
    return DotWorker(x, y, true, RowsAlongY(), SGreyPower{pRow, m_bInvert, m_iGreyBase, m_iGreyRange}, count);
}

int CRasterMarker::ColumnDotsGrey(float x, float y, const unsigned char* const* ppRows, int count, int pixel)
{
    return DotWorker(x, y, false, true, SColumnGreyPower{ppRows, pixel, m_bInvert, m_iGreyBase, m_iGreyRange},
                     count);
}
