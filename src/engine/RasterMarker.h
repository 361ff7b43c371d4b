// One bitmap mark (or one host raster row) as a sequence of raster lines:
// a short-lived context over the engine that picks a row worker, a column
// worker and a run output by the raster flags of the mode word, then marks
// the lines it is handed, as runs of equal pixels or dot by dot.
#pragma once

#include <cstdint>

#include "ServoParams.h"

class CMarkEngine;

// The radial hand-shake: the part is stepped under the head between lines.
// The host's radial set-up carries the same six words.
struct tagRADIALIO {
    uint32_t dwStepOutput;   // output lines of the step command, bits 8-15
    uint32_t dwStoppedWait;  // input wait word: the part stands still
    int32_t iStoppedTimeout;  // ms, -1 waits for ever
    uint32_t dwMovingWait;   // input wait word: the part moves
    int32_t iMovingTimeout;
    int32_t nPasses;  // marks of every line
};

static_assert(sizeof(tagRADIALIO) == 24, "the radial block is six words");

// Raster flags of the mode word w8.
enum : uint16_t {
    RASTER_SPOT_STYLE = 0x0004,
    RASTER_ROWS_ALONG_Y = 0x0800,
    RASTER_RUN_WORKERS = 0x1000,
    RASTER_DOTS = 0x2000,
    RASTER_GREY = 0x4000,
};

class CRasterMarker {
public:
    typedef int (CRasterMarker::*RowFn)(float x, float y, const unsigned char* pRow, int count);
    typedef int (CRasterMarker::*ColumnFn)(float x, float y, const unsigned char* const* ppRows, int count,
                                           int pixel);
    typedef int (CMarkEngine::*RunFn)(tagSERVOPARAMS params, int x0, int y0, int x1, int y1, int laserOn);

    CRasterMarker(CMarkEngine* pEngine, tagSERVOPARAMS params, int dotsPerInch, int greyRange, int invert,
                  int radial, const tagRADIALIO* pRadial);
    ~CRasterMarker() {}

    // 1 when the workers were chosen; a context that failed marks nothing.
    int IsSelected() const { return m_bSelected; }
    int SelectWorkers(tagSERVOPARAMS params, int dotsPerInch, int greyRange);

    // 1 marked, 0 stopped. A negative count marks from the far end back.
    int MarkRow(float x, float y, const unsigned char* pRow, int count);
    int MarkColumn(float x, float y, const unsigned char* const* ppRows, int count, int pixel);

    // 0 done, 1 time-out.
    int RadialHandshake(int step);

    // The workers; reached only through the selection table.
    int RowPlain(float x, float y, const unsigned char* pRow, int count);
    int ColumnPlain(float x, float y, const unsigned char* const* ppRows, int count, int pixel);
    int RowRadial(float x, float y, const unsigned char* pRow, int count);
    int ColumnRadial(float x, float y, const unsigned char* const* ppRows, int count, int pixel);
    int RowDots(float x, float y, const unsigned char* pRow, int count);
    int ColumnDots(float x, float y, const unsigned char* const* ppRows, int count, int pixel);
    int RowDotsGrey(float x, float y, const unsigned char* pRow, int count);
    int ColumnDotsGrey(float x, float y, const unsigned char* const* ppRows, int count, int pixel);

    float m_fRadialOvershoot;
    int m_iDirection;
    int m_bAlternate;
    CMarkEngine* m_pEngine;
    tagSERVOPARAMS m_Params;
    int m_iDotsPerInch;
    float m_fPitch;  // inches along a line; 0 until a resolution is known
    int m_iGreyRange;
    int m_iGreyBase;
    int m_bSpotStyle;
    int m_iLaserDelay;
    int m_bRadial;
    tagRADIALIO m_RadialIO;
    int m_nRepeats;
    int m_bInvert;
    RowFn m_pfnRow;
    ColumnFn m_pfnColumn;
    RunFn m_pfnRun;

private:
    CRasterMarker(const CRasterMarker&) = delete;
    CRasterMarker& operator=(const CRasterMarker&) = delete;

    struct SLine;
    template <class Pixels>
    int RunLine(const SLine& line, const Pixels& lit, int n, bool backward, int* pX, int* pY);
    template <class Pixels>
    int RunWorker(float x, float y, bool alongY, const Pixels& lit, int count);
    template <class Pixels>
    int RadialWorker(float x, float y, bool rows, bool alongY, const Pixels& lit, int count);
    template <class Pixels>
    int DotWorker(float x, float y, bool rows, bool alongY, const Pixels& power, int count);
    template <class Pixels>
    int DotLine(float x, float y, bool alongY, const Pixels& pixels, int n);
    // Start and end in 18.14 counts and the step per pixel; false (and the
    // refusal done) when the line leaves the field.
    bool PrepareLine(float x, float y, bool alongY, int n, SLine* pLine);
    bool Marks() const { return m_bSelected && m_fPitch > 0.0f && m_Params.wVelocity != 0; }
    bool RowsAlongY() const { return (m_Params.wMode & RASTER_ROWS_ALONG_Y) != 0; }

    int m_bSelected;
};
