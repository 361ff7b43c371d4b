/*
 * Prepares a context for marking raster lines and passes the lines on. The constructor stores the
 * radial set-up, records it in the engine and lets SelectWorkers turn the mode word into member
 * pointers. MarkRow and MarkColumn then call through those pointers, or return 0 when the context
 * cannot mark. The workers call RadialHandshake before and after a radial line to keep beam and
 * moving part in step.
 */
#include "RasterMarker.h"

#include <cstring>

#include "Device.h"
#include "FieldClamp.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "general.h"

namespace {

enum { DEFAULT_LASER_DELAY = 200, TIMED_OUT = -99 };

const char kRadialTimeout[] = "ERROR: Radial Marking IO Timeout";

// The workers and run outputs, reached only through this read-only table.
struct SWorkerPair {
    CRasterMarker::RowFn pfnRow;
    CRasterMarker::ColumnFn pfnColumn;
};
struct SWorkerTable {
    SWorkerPair aWorkers[4];
    CRasterMarker::RunFn apfnRuns[2];
};
// These index aWorkers and apfnRuns, so their order must match the initialiser below.
enum { WORKERS_PLAIN, WORKERS_GREY, WORKERS_DOTS, WORKERS_RADIAL };
enum { RUN_DOTS, RUN_LINE };

const SWorkerTable s_Workers = {
    {{&CRasterMarker::RowPlain, &CRasterMarker::ColumnPlain},
     {&CRasterMarker::RowDotsGrey, &CRasterMarker::ColumnDotsGrey},
     {&CRasterMarker::RowDots, &CRasterMarker::ColumnDots},
     {&CRasterMarker::RowRadial, &CRasterMarker::ColumnRadial}},
    {&CMarkEngine::RasterRunDots, &CMarkEngine::RasterRunLine},
};

}  // namespace

CRasterMarker::CRasterMarker(CMarkEngine* pEngine, tagSERVOPARAMS params, int dotsPerInch, int greyRange,
                             int invert, int radial, const tagRADIALIO* pRadial)
    : m_fRadialOvershoot(0.0f), m_iDirection(1), m_bAlternate(0), m_pEngine(pEngine), m_Params(params),
      m_iDotsPerInch(0), m_fPitch(0.0f), m_iGreyRange(4096), m_iGreyBase(0), m_bSpotStyle(0),
      m_iLaserDelay(DEFAULT_LASER_DELAY), m_bRadial(radial), m_RadialIO(), m_nRepeats(1), m_bInvert(invert),
      m_pfnRow(nullptr), m_pfnColumn(nullptr), m_pfnRun(nullptr), m_bSelected(0)
{
    if (pRadial)
        m_RadialIO = *pRadial;
    if (m_pEngine) {
        m_pEngine->m_aiRadialRecord[0] = radial;
        memcpy(&m_pEngine->m_aiRadialRecord[1], &m_RadialIO, sizeof(m_RadialIO));
    }
    // Radial without a block leaves nPasses at 0: the hand-shakes still run, but the workers' pass
    // loops mark nothing.
    m_nRepeats = radial ? m_RadialIO.nPasses : 1;
    m_bSelected = SelectWorkers(params, dotsPerInch, greyRange);
}

int CRasterMarker::SelectWorkers(tagSERVOPARAMS params, int dotsPerInch, int greyRange)
{
    m_Params = params;
    m_iDotsPerInch = dotsPerInch;
    // A resolution of 0 or less leaves the pitch at 0: nothing is marked.
    if (dotsPerInch > 0)
        m_fPitch = 1.0f / static_cast<float>(dotsPerInch);
    const SWorkerPair* pair = nullptr;
    if (params.wMode & RASTER_DOTS) {
        // Dots and run workers exclude each other. The 0 returned here becomes m_bSelected in the
        // constructor, so Marks() refuses later lines.
        if (params.wMode & RASTER_RUN_WORKERS) {
            pair = &s_Workers.aWorkers[WORKERS_PLAIN];
            m_pfnRow = pair->pfnRow;
            m_pfnColumn = pair->pfnColumn;
            m_pfnRun = nullptr;
            return 0;
        }
        if (GetSysParams()->GetValue("BitmapLaserDelay", &m_iLaserDelay) != 0)
            m_iLaserDelay = DEFAULT_LASER_DELAY;
        if (params.wMode & RASTER_GREY) {
            // From the threshold power (0 at the lowest) up to the packed power.
            m_iGreyRange = static_cast<int>(ClampToRange(greyRange, 0.0, params.wPower));
            // Level 0 gives the base and 255 nearly full power: with power 4000 and range 3000 the
            // base is 1000, and level 255 gives 1000 + 2988 = 3988.
            m_iGreyBase = params.wPower - m_iGreyRange;
            pair = &s_Workers.aWorkers[WORKERS_GREY];
        } else {
            pair = &s_Workers.aWorkers[WORKERS_DOTS];
        }
    } else {
        // Only the run workers have a separate radial form; the dot workers test m_bRadial
        // themselves and need no run output.
        pair = &s_Workers.aWorkers[m_bRadial ? WORKERS_RADIAL : WORKERS_PLAIN];
        m_bSpotStyle = (params.wMode & RASTER_SPOT_STYLE) ? 1 : 0;
        m_pfnRun = s_Workers.apfnRuns[m_bSpotStyle ? RUN_DOTS : RUN_LINE];
    }
    m_pfnRow = pair->pfnRow;
    m_pfnColumn = pair->pfnColumn;
    return 1;
}

// Marks() also rejects a velocity of 0, by which DotLine divides, and the engine test covers a
// context built with a null engine.
int CRasterMarker::MarkRow(float x, float y, const unsigned char* pRow, int count)
{
    if (!m_pfnRow || !Marks() || !m_pEngine)
        return 0;
    return (this->*m_pfnRow)(x, y, pRow, count);
}

// The pixel is a bit index for 1-bit rows but a byte index for grey ones: pixel 10 is bit 5 of
// byte 1, or byte 10.
int CRasterMarker::MarkColumn(float x, float y, const unsigned char* const* ppRows, int count, int pixel)
{
    if (!m_pfnColumn || !Marks() || !m_pEngine)
        return 0;
    return (this->*m_pfnColumn)(x, y, ppRows, count, pixel);
}

namespace {

// Waits for an input word; true on a time-out, which is reported.
bool WaitTimedOut(uint32_t word, int timeout)
{
    // The second word goes in as the timeout and is read back as the result.
    int pair[2] = {static_cast<int>(word), timeout};
    WaitIOSignalHandler(-1, nullptr, pair);
    if (pair[1] != TIMED_OUT)
        return false;
    WriteMarkLog(0, TRUE, kRadialTimeout);
    return true;
}

// The present outputs with the step lines set or cleared.
void WriteStepOutput(uint32_t stepBits, bool on)
{
    int present = DevIoctl(fdXil, FPGA_READ_IO, 0);
    // Writing back a failed read would switch on every output line.
    if (present < 0)
        return;
    // Keeps the other output lines as they are: 0x1234 with step bit 0x0400 becomes 0x1600 when
    // on, and 0x1200 when off again.
    int word = present & 0xFF00;
    if (on)
        word |= static_cast<int>(stepBits);
    else
        word &= ~static_cast<int>(stepBits);
    AddHeadReadyBit(&word, g_bHeadReadyOutput.load());
    DevIoctl(fdXil, FPGA_WRITE_OUTPUTS, word);
}

}  // namespace

// Step 0 waits, before a line, until the part stands still. Any other value, used once the engine
// is idle, holds the step output on until the part reports moving or the wait times out. A result
// of 1 makes the worker return 0.
int CRasterMarker::RadialHandshake(int step)
{
    if (step == 0)
        return WaitTimedOut(m_RadialIO.dwStoppedWait, m_RadialIO.iStoppedTimeout) ? 1 : 0;
    WriteStepOutput(m_RadialIO.dwStepOutput, true);
    int result = WaitTimedOut(m_RadialIO.dwMovingWait, m_RadialIO.iMovingTimeout) ? 1 : 0;
    // The step output is switched off again whatever the wait gave.
    WriteStepOutput(m_RadialIO.dwStepOutput, false);
    return result;
}
