/*
 * Turns an element pattern or a string of Code 128 symbols into jumps and marks for the marking
 * engine. A draw call converts the sizes to whole line counts, tests the whole symbol against the
 * field and then walks along it with m_ptStart, which moves past each element or module whether or
 * not it is marked. Place has to run before all of this: it sets the bar and pitch vectors that
 * the later steps add up, and resets the serpentine and window state for the new pass. Stripe
 * draws the runs of lines, and Segment chooses between plain engine moves and moves within a
 * tracking window.
 */
#include "BarRenderer.h"

#include "MarkEngine.h"
#include "SymbolField.h"
#include "TrackingWindow.h"
#include "general.h"

namespace {

enum {
    CODE128_MODULES = 11,
    STOP_MODULES = 13,
    STOP_PATTERN = 0x18EB,
    HIGH_TEXT_LAST = 3,  // text positions 0-3 put the text band on the high side
};

SPointF Add(SPointF a, SPointF b) { return {a.fX + b.fX, a.fY + b.fY}; }
SPointF Sub(SPointF a, SPointF b) { return {a.fX - b.fX, a.fY - b.fY}; }

}  // namespace

float ThickToThinRatio(int code)
{
    switch (code) {
    case 0:
        return 2.0f;
    case 1:
        return 2.5f;
    case 2:
        return 3.0f;
    default:
        return -1.0f;
    }
}

// m_S is a reference, so the settings must outlive the renderer. The pitch is computed before the
// resolution is checked; for a resolution of 0 or less the draw calls return before using it.
CBarRenderer::CBarRenderer(CMarkEngine& engine, const SBarSettings& settings)
    : m_Engine(engine), m_S(settings), m_fPitch(1.0f / static_cast<float>(settings.iResolution))
{
}

bool CBarRenderer::CanRotate() const
{
    const int r = m_S.iRotation;
    return r == 0 || r == 90 || r == 180 || r == 270;
}

bool CBarRenderer::CanDraw(bool bElementStyle) const
{
    if (!CanRotate())
        return false;
    const int code = static_cast<int>((m_S.dwBarcodeFlags & BARCODE_RATIO_MASK) >> BARCODE_RATIO_SHIFT);
    return !bElementStyle || ThickToThinRatio(code) > 0.0f;
}

void CBarRenderer::Place(bool bElementStyle)
{
    const float H = m_S.fHeight, T = m_S.fTextSize, r = m_fPitch;
    const float minX = m_S.fMinX, minY = m_S.fMinY, maxX = m_S.fMaxX, maxY = m_S.fMaxY;
    const unsigned where = (m_S.dwBarcodeFlags & BARCODE_TEXT_WHERE_MASK) >> BARCODE_TEXT_WHERE_SHIFT;
    // On the high side the bars start at the box edge itself. On the low side elements start one
    // text depth in, while modules end at the far edge: at rotation 0, a box from 0 to 0.5 in Y
    // with H 0.25 and T 0.2 gives starts of 0.2 and 0.25.
    const bool high = where <= HIGH_TEXT_LAST;
    switch (m_S.iRotation) {
    case 90:
        m_ptBar = {-H, 0};
        m_ptPitch = {0, r};
        m_ptStart = high ? SPointF{maxX, minY} : bElementStyle ? SPointF{maxX - T, minY} : SPointF{minX + H, minY};
        break;
    case 180:
        m_ptBar = {0, -H};
        m_ptPitch = {-r, 0};
        m_ptStart = high ? SPointF{maxX, maxY} : bElementStyle ? SPointF{maxX, maxY - T} : SPointF{maxX, minY + H};
        break;
    case 270:
        m_ptBar = {H, 0};
        m_ptPitch = {0, -r};
        m_ptStart = high ? SPointF{minX, maxY} : bElementStyle ? SPointF{minX + T, maxY} : SPointF{maxX - H, maxY};
        break;
    default:
        m_ptBar = {0, H};
        m_ptPitch = {r, 0};
        m_ptStart = high ? SPointF{minX, minY} : bElementStyle ? SPointF{minX, minY + T} : SPointF{minX, maxY - H};
        break;
    }
    // A mirror reflects the start about the middle of the box and reverses the vectors. The copy's
    // offset is added afterwards, otherwise it would be reflected too.
    if (m_S.dwBarcodeFlags & BARCODE_MIRROR_X) {
        m_ptBar.fX = -m_ptBar.fX;
        m_ptPitch.fX = -m_ptPitch.fX;
        m_ptStart.fX = minX + maxX - m_ptStart.fX;
    }
    if (m_S.dwBarcodeFlags & BARCODE_MIRROR_Y) {
        m_ptBar.fY = -m_ptBar.fY;
        m_ptPitch.fY = -m_ptPitch.fY;
        m_ptStart.fY = minY + maxY - m_ptStart.fY;
    }
    m_ptStart = Add(m_ptStart, SPointF{m_S.fOffsetX, m_S.fOffsetY});
    m_bFarSide = false;
    m_bFirstSegment = true;
}

// Steps one pitch at a time, like Stripe, rather than multiplying. A count of 0 or less, as after
// a quiet zone of no lines, leaves the point where it is.
SPointF CBarRenderer::Advance(SPointF from, int lines) const
{
    for (int i = 0; i < lines; ++i)
        from = Add(from, m_ptPitch);
    return from;
}

void CBarRenderer::Segment(SPointF to, int laserOn)
{
    if (!m_S.pWindow) {
        m_Engine.LineTo(m_S.params, to.fX, to.fY, laserOn);
        return;
    }
    // The window call is given both ends of a segment, so m_ptPrev has to follow every move made
    // here.
    const CTrackingWindow& w = *m_S.pWindow;
    m_Engine.LineToInWindow(m_S.params, &w, m_ptPrev.fX, m_ptPrev.fY, to.fX, to.fY, w.m_ptCorner1.fX,
                            w.m_ptCorner2.fY, w.m_ptCorner2.fX, w.m_ptCorner1.fY, m_bFirstSegment ? 1 : 0, laserOn);
    m_bFirstSegment = false;
    m_ptPrev = to;
}

void CBarRenderer::Jump(SPointF to) { Segment(to, 0); }

void CBarRenderer::Mark(SPointF to) { Segment(to, 1); }

// In bidirectional mode a line begins at the end where the last one stopped, so an odd k flips
// m_bFarSide and the next run starts at the far end. Otherwise the jump goes back to the base of
// the next line.
int CBarRenderer::Stripe(SPointF start, int k, bool bStepAfter, bool bPollEachLine)
{
    SPointF line = m_bFarSide ? Add(start, m_ptBar) : start;
    if (m_S.pWindow)
        m_ptPrev = line;
    else
        Jump(line);
    for (int i = 0; i < k; ++i) {
        const SPointF end = m_bFarSide ? Sub(line, m_ptBar) : Add(line, m_ptBar);
        Mark(end);
        if (m_S.bBiDirectional) {
            line = end;
            m_bFarSide = !m_bFarSide;
        }
        if (i + 1 < k || bStepAfter) {
            line = Add(line, m_ptPitch);
            Jump(line);
        }
        if (bPollEachLine && GetAbortFlag())
            return GetAbortFlag();
    }
    return 0;
}

// A symbol's lines run from the start over span pitches, each a bar long.
// Without a banner window (whose coordinates move with the material) the
// whole symbol must lie in the field before any of it is drawn.
bool CBarRenderer::FitsField(double span) const
{
    if (m_S.pWindow)
        return true;
    const float steps = static_cast<float>(span > 0 ? span : 0);
    const SPointF last = {m_ptStart.fX + steps * m_ptPitch.fX, m_ptStart.fY + steps * m_ptPitch.fY};
    const SPointF corners[4] = {m_ptStart, last, Add(m_ptStart, m_ptBar), Add(last, m_ptBar)};
    return SymbolInField(m_Engine, corners);
}

// From the first line to the last: the quiet zones around the symbol when inverted.
double CBarRenderer::SpanOf(double symbolLines, int quiet) const
{
    // The draw calls advance by quiet - 1, so the first element starts on the last line of the
    // leading quiet zone. With 30 quiet lines and 200 symbol lines the span is 29 + 200 + 29 =
    // 258; without inversion it is 199.
    const bool inverted = (m_S.dwBarcodeFlags & BARCODE_INVERTED) != 0;
    return inverted ? 2.0 * (quiet - 1) + symbolLines : symbolLines - 1;
}

int CBarRenderer::DrawBarPattern(const ElementPattern& pattern)
{
    if (!CanDraw(true) || m_S.iResolution <= 0)
        return 0;
    Place(true);
    const float R = static_cast<float>(m_S.iResolution);
    const int code = static_cast<int>((m_S.dwBarcodeFlags & BARCODE_RATIO_MASK) >> BARCODE_RATIO_SHIFT);
    int narrow = 0, wide = 0, quiet = 0;
    // The wide count is derived from the narrow line count, not from inches: 6 narrow lines at
    // code 1 ask for 15.
    if (!LinesOfSize(static_cast<double>(m_S.fThinWidth) * static_cast<double>(R), &narrow) ||
        !LinesOfSize(static_cast<float>(narrow) * ThickToThinRatio(code), &wide) ||
        !LinesOfSize(m_S.fQuietZone * R, &quiet))
        return RefuseSymbolOutsideField(m_Engine);
    double lines = 0;
    for (int k = 0; k < pattern.Count(); ++k)
        lines += pattern.IsWide(k) ? wide : narrow;
    if (!FitsField(SpanOf(lines, quiet)))
        return RefuseSymbolOutsideField(m_Engine);
    const bool inverted = (m_S.dwBarcodeFlags & BARCODE_INVERTED) != 0;
    if (inverted) {
        if (int aborted = Stripe(m_ptStart, quiet, false, true))
            return aborted;
        m_ptStart = Advance(m_ptStart, quiet - 1);
    }
    for (int k = 0; k < pattern.Count(); ++k) {
        const int width = pattern.IsWide(k) ? wide : narrow;
        // Even elements are bars and odd ones spaces; inverting marks the spaces instead. The
        // start moves on in both cases.
        if ((k % 2 == 1) == inverted)
            Stripe(m_ptStart, width, true, false);
        m_ptStart = Advance(m_ptStart, width);
        if (int aborted = GetAbortFlag())
            return aborted;
    }
    return inverted ? Stripe(m_ptStart, quiet, false, true) : 0;
}

int CBarRenderer::DrawModules(unsigned pattern, int modules, int lines, bool bPollEachModule)
{
    // The highest bit is the first module. Each set bit is a run of its own, with no step after
    // it, because the next run finds its own start.
    for (int m = modules - 1; m >= 0; --m) {
        if (pattern & (1u << m))
            Stripe(m_ptStart, lines, false, false);
        m_ptStart = Advance(m_ptStart, lines);
        if (bPollEachModule && GetAbortFlag())
            return GetAbortFlag();
    }
    return 0;
}

int CBarRenderer::DrawCode128(const SymbolValueString& symbols)
{
    if (!CanDraw(false) || m_S.iResolution <= 0)
        return 0;
    Place(false);
    const float R = static_cast<float>(m_S.iResolution);
    int lines = 0, quiet = 0;
    if (!LinesOfSize(m_S.fThinWidth * R, &lines) || !LinesOfSize(m_S.fQuietZone * R, &quiet))
        return RefuseSymbolOutsideField(m_Engine);
    // The stop is drawn apart from the symbols and is 13 modules wide: 4 symbols give 4 * 11 + 13
    // = 57 modules.
    const double modules = static_cast<double>(symbols.Count()) * CODE128_MODULES + STOP_MODULES;
    if (!FitsField(SpanOf(modules * lines, quiet)))
        return RefuseSymbolOutsideField(m_Engine);
    const bool inverted = (m_S.dwBarcodeFlags & BARCODE_INVERTED) != 0;
    const unsigned charMask = (1u << CODE128_MODULES) - 1, stopMask = (1u << STOP_MODULES) - 1;
    const unsigned stop = STOP_PATTERN;
    if (inverted) {
        if (int aborted = Stripe(m_ptStart, quiet, false, true))
            return aborted;
        m_ptStart = Advance(m_ptStart, quiet - 1);
    }
    for (int i = 0; i < symbols.Count(); ++i) {
        const unsigned pattern = symbols.Pattern(i);
        // The complement also sets the bits above the pattern; the mask cuts it back to the module
        // width.
        DrawModules(inverted ? ~pattern & charMask : pattern, CODE128_MODULES, lines, false);
        if (int aborted = GetAbortFlag())
            return aborted;
    }
    if (int aborted = DrawModules(inverted ? ~stop & stopMask : stop, STOP_MODULES, lines, true))
        return aborted;
    return inverted ? Stripe(m_ptStart, quiet, false, true) : 0;
}
