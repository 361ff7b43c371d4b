// Draws an encoded 1D symbol as parallel laser lines through the marking
// engine: placed in the barcode's box by rotation, mirror flags and text
// position, spaces and quiet zones instead of bars when inverted, and
// stopped by an abort. One call draws one pass of one copy.
#pragma once

#include <cstdint>

#include "ElementPattern.h"
#include "PointF.h"
#include "ServoParams.h"
#include "SymbolValueString.h"

class CMarkEngine;
class CTrackingWindow;

// Bits of the barcode flag word that the bars depend on.
enum : uint32_t {
    BARCODE_TEXT_WHERE_SHIFT = 5,
    BARCODE_TEXT_WHERE_MASK = 0x7u << BARCODE_TEXT_WHERE_SHIFT,
    BARCODE_MIRROR_X = 0x100,
    BARCODE_MIRROR_Y = 0x200,
    BARCODE_CHECKSUM = 0x400,
    BARCODE_INVERTED = 0x800,
    BARCODE_RATIO_SHIFT = 12,
    BARCODE_RATIO_MASK = 0x3u << BARCODE_RATIO_SHIFT,
};

// What the barcode entity hands the renderer for one copy.
struct SBarSettings {
    float fMinX = 0, fMinY = 0, fMaxX = 0, fMaxY = 0;  // the box, inches
    float fHeight = 0.25f;                              // of every bar
    float fThinWidth = 0.02f;                           // narrow element or module
    float fQuietZone = 0.1f;                            // each side, inverted only
    float fTextSize = 0.2f;                             // depth of the text band
    int iRotation = 0;                                  // 0, 90, 180 or 270
    uint32_t dwBarcodeFlags = 0;
    int iResolution = 300;  // lines per inch
    bool bBiDirectional = false;
    tagSERVOPARAMS params = {};
    float fOffsetX = 0, fOffsetY = 0;           // the array copy's offset
    const CTrackingWindow* pWindow = nullptr;  // set while the window is active
};

// The wide-to-narrow ratio of a thick-to-thin code; negative for code 3,
// which has none.
float ThickToThinRatio(int code);

class CBarRenderer {
public:
    CBarRenderer(CMarkEngine& engine, const SBarSettings& settings);

    // Whether the settings have a geometry: a right-angle rotation and, for
    // the element styles, a thick-to-thin ratio.
    bool CanDraw(bool bElementStyle) const;
    bool CanRotate() const;
    // 0, or the abort flag's non-zero value when an abort ended the symbol.
    // A symbol whose sizes put it beyond the field is refused whole
    // ("The Mark is outside the field boundary"): the abort flag, or 1.
    int DrawCode128(const SymbolValueString& symbols);
    int DrawBarPattern(const ElementPattern& pattern);

private:
    // Placement of the first line: bElementStyle picks the element
    // renderer's low position (bars beside the text band).
    void Place(bool bElementStyle);
    // A run of k lines from the element start; bStepAfter adds the jump
    // past the last line. Returns the abort flag when bPollEachLine is set
    // and it rises.
    int Stripe(SPointF start, int k, bool bStepAfter, bool bPollEachLine);
    void Jump(SPointF to);
    void Mark(SPointF to);
    void Segment(SPointF to, int laserOn);
    SPointF Advance(SPointF from, int lines) const;
    int DrawModules(unsigned pattern, int modules, int lines, bool bPollEachModule);
    bool FitsField(double span) const;
    double SpanOf(double symbolLines, int quiet) const;

    CMarkEngine& m_Engine;
    const SBarSettings& m_S;
    float m_fPitch;
    SPointF m_ptBar = {0, 0};    // base of a bar to its far end
    SPointF m_ptPitch = {0, 0};  // one line to the next
    SPointF m_ptStart = {0, 0};  // of the next element or module
    bool m_bFarSide = false;     // the serpentine stands at the bars' far end
    SPointF m_ptPrev = {0, 0};   // last point handed to the window path
    bool m_bFirstSegment = true;
};
