// Drawing of an encoded 2D symbol: the drawn grid (quiet zone, rotation),
// each position looked up through the rotation and mirror table as it is
// drawn, and either one shape per marked module or raster lines over runs
// of marked modules.
#include <cmath>

#include "C2DBarcodeEntity.h"
#include "MarkEngine.h"
#include "MarkPen.h"
#include "SymbolField.h"
#include "TrackingWindow.h"
#include "general.h"
#include "matrixcode.h"

namespace {

// Turns degrees into radians for the cosine and sine in DrawRoundedSquare; the arc angles passed
// to the engine stay in degrees.
const float kDegree = 3.14159265f / 180.0f;

// Quiet zone width in modules on each side. MakeGrid adds it twice to the symbol size and
// GetModule takes it off again, so the two must agree; GetModule's Data Matrix branch has the
// width of 1 built into its index tests.
enum {
    QR_QUIET_MODULES = 4,
    DM_QUIET_MODULES = 1,
};

// Modules are packed eight to a byte, so column 10 is read from byte 1 of its row with bitpos[2].
// Nothing is range-checked here; callers pass positions inside the symbol.
bool QrDark(int row, int col)
{
    return (mcell[MC_ROW_BYTES * row + (col >> 3)] & bitpos[col & 7]) != 0;
}

}  // namespace

// Needs the symbol size the encoder left behind, so it may run only after encoding. A 21-module QR
// symbol with a marked quiet zone counts 21 + 2 * 4 = 29 modules, and a box 14.5 wide then gives a
// pitch of 0.5. Only the box's width enters: modules are square, and the drawn height follows from
// the row count.
S2DGrid C2DBarcodeEntity::MakeGrid() const
{
    S2DGrid g;
    g.nSymbolRows = m_nSymbolRows;
    g.nSymbolCols = m_nSymbolCols;
    if ((m_dw2DFlags & BARCODE2D_INVERTED) && (m_dw2DFlags & BARCODE2D_QUIET_ZONE)) {
        const int ring = 2 * (m_i2DStyle == BARCODE2D_DATA_MATRIX ? DM_QUIET_MODULES : QR_QUIET_MODULES);
        g.nSymbolRows += ring;
        g.nSymbolCols += ring;
    }
    // A quarter turn swaps the drawn counts: an 8 x 18 symbol is drawn as 18 rows of 8, so the box
    // width is divided by 8.
    const bool across = m_iRotation == 90 || m_iRotation == 270;
    g.nRows = across ? g.nSymbolCols : g.nSymbolRows;
    g.nCols = across ? g.nSymbolRows : g.nSymbolCols;
    g.fPitch = (m_dw2DFlags & BARCODE2D_FIXED_CELL) ? m_fCellSize
               : g.nCols > 0                      ? (m_fMaxX - m_fMinX) / static_cast<float>(g.nCols)
                                                  : 0.0f;
    g.ptOrigin = tagFPOINT{m_fMinX + m_fArrayOffsetX, m_fMinY + m_fArrayOffsetY};
    // A pitch too big to count in lines leaves none; the field refuses it.
    if (!LinesOfSize(g.fPitch * static_cast<float>(m_MarkProps.iResolution), &g.nLines))
        g.nLines = 0;
    // Derived back from the whole line count, so that the raster lines divide the pitch evenly and
    // the spacing carries on across module borders.
    g.fSpacing = g.nLines > 0 ? g.fPitch / static_cast<float>(g.nLines) : 0.0f;
    return g;
}

int C2DBarcodeEntity::DrawSymbol()
{
    // Symbols are never wobbled.
    m_MarkProps.iWobbleOn = 0;
    const S2DGrid grid = MakeGrid();
    // The engine test has to come first, because GridInField dereferences the engine pointer.
    if (g_pMarkEngine && !ActiveBannerWindow(m_pTrackingWindow) && !GridInField(grid))
        return RefuseSymbolOutsideField(*g_pMarkEngine);
    // Keeps the vectors out of the engine's no-cross blanking.
    m_ServoParams.wMode |= SERVOMODE_NO_BLANKING;
    return (m_dw2DFlags & BARCODE2D_RASTER) ? DrawRasterLines(grid) : DrawModules(grid);
}

// The drawn grid's box, checked before any module is drawn. Under a banner
// window the coordinates move with the material and are not checked.
bool C2DBarcodeEntity::GridInField(const S2DGrid& g) const
{
    const float w = g.fPitch * static_cast<float>(g.nCols), h = g.fPitch * static_cast<float>(g.nRows);
    const float x = g.ptOrigin.fX, y = g.ptOrigin.fY;
    const SPointF corners[4] = {{x, y}, {x + w, y}, {x, y + h}, {x + w, y + h}};
    return SymbolInField(*g_pMarkEngine, corners);
}

// Turns a drawn position into symbol position (a, b). NR and NC are the unrotated symbol's size,
// quiet zone included. Mirroring is applied first, in drawn coordinates, so X always flips the
// drawn columns whatever the rotation.
int C2DBarcodeEntity::GetModule(int i, int j, int NR, int NC) const
{
    const bool mirrorX = (m_dw2DFlags & BARCODE2D_MIRROR_X) != 0;
    const bool mirrorY = (m_dw2DFlags & BARCODE2D_MIRROR_Y) != 0;
    int a = i, b = j;
    switch (m_iRotation) {
    case 0:
        if (mirrorX) j = NC - 1 - j;
        if (mirrorY) i = NR - 1 - i;
        a = i;
        b = j;
        break;
    case 90:
        // Drawn columns run over the symbol's rows here, hence NR for j and NC for i. Unmirrored,
        // an 8 x 18 symbol gives (7, 0) for drawn (0, 0) and (7, 17) for drawn (17, 0).
        if (mirrorX) j = NR - 1 - j;
        if (mirrorY) i = NC - 1 - i;
        a = NR - 1 - j;
        b = i;
        break;
    case 180:
        if (mirrorX) j = NC - 1 - j;
        if (mirrorY) i = NR - 1 - i;
        a = NR - 1 - i;
        b = NC - 1 - j;
        break;
    case 270:
        if (mirrorX) j = NR - 1 - j;
        if (mirrorY) i = NC - 1 - i;
        a = j;
        b = NC - 1 - i;
        break;
    default:  // stored files may hold other angles: drawn unrotated and unmirrored
        break;
    }
    const bool inverted = (m_dw2DFlags & BARCODE2D_INVERTED) != 0;
    // Must be the same condition as in MakeGrid; otherwise the ring would be counted in NR and NC
    // but not taken off here, or the reverse.
    const bool quiet = inverted && (m_dw2DFlags & BARCODE2D_QUIET_ZONE) != 0;
    bool dark;
    if (m_i2DStyle == BARCODE2D_QR || m_i2DStyle == BARCODE2D_MICRO_QR) {
        const int q = QR_QUIET_MODULES;
        if (quiet)
            dark = a >= q && b >= q && a < NR - q && b < NC - q && QrDark(a - q, b - q);
        else
            dark = QrDark(a, b);
    } else if (quiet) {
        // The kit counts from 1, so the ring's inner positions are its own.
        dark = a != 0 && b != 0 && a != NR - 1 && b != NC - 1 && get_dm_cell(a, b) != 0;
    } else {
        // Without a ring the positions start at 0, and the kit's at 1.
        dark = get_dm_cell(a + 1, b + 1) != 0;
    }
    // Ring positions count as light, so the inversion is what gets them marked.
    return dark != inverted ? 1 : 0;
}

// Lines are grid rows, or columns with the raster direction flag. Reversing depends on the motion
// direction and applies only while the engine is tracking.
C2DBarcodeEntity::SLineOrder C2DBarcodeEntity::LineOrder(const S2DGrid& grid)
{
    SLineOrder order;
    order.bColumns = (m_dwFlags & ENTITY_RASTER_SCAN_DIR) != 0;
    order.nLines = order.bColumns ? grid.nCols : grid.nRows;
    order.nPositions = order.bColumns ? grid.nRows : grid.nCols;
    order.bReversed = false;
    if (g_pMarkEngine && g_pMarkEngine->IsTracking()) {
        const int direction = GetMotionDirection();
        order.bReversed = direction == 0 || direction == 1;
    }
    return order;
}

// Swaps line and position back into row and column. GetModule gets the symbol's own size, not the
// rotated nRows and nCols.
int C2DBarcodeEntity::IsMarked(const S2DGrid& grid, const SLineOrder& order, int line, int pos) const
{
    return order.bColumns ? GetModule(pos, line, grid.nSymbolRows, grid.nSymbolCols)
                          : GetModule(line, pos, grid.nSymbolRows, grid.nSymbolCols);
}

// Sizes are percentages of the pitch: Rm is half the module's drawn width, r the corner radius and
// h the half side between corner centres, so h + r = Rm. With pitch 0.5, size 80 and rounding 25,
// Rm is 0.2, r 0.05 and h 0.15.
int C2DBarcodeEntity::DrawModules(const S2DGrid& grid)
{
    const float p = grid.fPitch;
    const float Rm = m_fCircleRadius * p / 200.0f;
    const float d = p * m_fCircleRadius / 100.0f;
    const float r = Rm * m_fRounding / 100.0f;
    const float h = d / 2.0f - r;
    const SLineOrder order = LineOrder(grid);
    for (int k = 0; k < order.nLines; ++k) {
        const int line = order.bReversed ? order.nLines - 1 - k : k;
        // Alternates with the drawing order k, not with the line number, so the first line drawn
        // runs forward even when the lines are reversed, and each next line starts at the end
        // where the last one stopped.
        const bool forward = k % 2 == 0;
        for (int q = 0; q < order.nPositions; ++q) {
            const int pos = forward ? q : order.nPositions - 1 - q;
            if (!IsMarked(grid, order, line, pos))
                continue;
            const int i = order.bColumns ? pos : line, j = order.bColumns ? line : pos;
            const tagFPOINT c = {grid.ptOrigin.fX + (static_cast<float>(j) + 0.5f) * p,
                                 grid.ptOrigin.fY + (static_cast<float>(i) + 0.5f) * p};
            DrawModuleShape(c, Rm, h, r);
        }
        // Asked once per line, so an abort takes effect after the current line's modules.
        if (int aborted = GetAbortFlag())
            return aborted;
    }
    return 0;
}

// Picks the shape by case, and the order matters: a banner window takes circles whatever the
// rounding, then come dotted marking of zero size, plain squares, full circles and rounded
// squares.
void C2DBarcodeEntity::DrawModuleShape(const tagFPOINT& c, float Rm, float h, float r)
{
    CMarkEngine* engine = g_pMarkEngine;
    if (!engine)
        return;
    const tagFPOINT S = (m_dwFlags & ENTITY_RASTER_SCAN_DIR) ? tagFPOINT{c.fX + Rm, c.fY} : tagFPOINT{c.fX, c.fY + Rm};
    const tagARCPARAMS circle = {S, c, Rm, Rm, 0.0f, 0.0f, 0.0f};
    if (const CTrackingWindow* w = ActiveBannerWindow(m_pTrackingWindow)) {
        // Clipped shapes other than circles are not available in the window.
        engine->ArcInWindow(m_ServoParams, w, S.fX, S.fY, S.fX, S.fY, w->m_ptCorner1.fX, w->m_ptCorner2.fY,
                            w->m_ptCorner2.fX, w->m_ptCorner1.fY, 0.0f, 0.0f, 1, 0, 0, circle, c.fX - Rm, c.fY - Rm,
                            c.fX + Rm, c.fY + Rm, 0);
        return;
    }
    // A module of zero size has no outline to trace, so it becomes one spot, held for 100 times
    // the spot duration.
    if ((m_ServoParams.wMode & SERVOMODE_DOTTED) && Rm == 0.0f) {
        engine->LineTo(m_ServoParams, c.fX, c.fY, 0);
        engine->MarkSpot(m_ServoParams, c.fX, c.fY, m_ServoParams.wSpotDuration * 100u);
        return;
    }
    // Rounding near 0 leaves r near 0 and h near Rm, so four straight lines make the square.
    if (std::fabs(m_fRounding) < 0.0005f) {
        engine->LineTo(m_ServoParams, c.fX - h, c.fY - h, 0);
        engine->LineTo(m_ServoParams, c.fX + h, c.fY - h, 1);
        engine->LineTo(m_ServoParams, c.fX + h, c.fY + h, 1);
        engine->LineTo(m_ServoParams, c.fX - h, c.fY + h, 1);
        engine->LineTo(m_ServoParams, c.fX - h, c.fY - h, 1);
        return;
    }
    // Rounding near 100 brings h to about 0: the four corner arcs would share one centre, so a
    // single circle replaces them.
    if (std::fabs(m_fRounding - 100.0f) < 0.0005f) {
        engine->LineTo(m_ServoParams, S.fX, S.fY, 0);
        engine->Arc(m_ServoParams, circle, 1, 0);
        return;
    }
    DrawRoundedSquare(c, h, r);
}

// Draws one closed outline of four arcs, each followed by a straight side. The caller has already
// checked the engine pointer, which is used here untested.
void C2DBarcodeEntity::DrawRoundedSquare(const tagFPOINT& c, float h, float r)
{
    CMarkEngine* engine = g_pMarkEngine;
    // Corners in drawing order with the line that follows each corner arc;
    // angle t on the arc around k lies at (k.x + r cos t, k.y - r sin t).
    struct SCorner {
        float fKx, fKy;    // in units of h from the centre
        float fLineX, fLineY;  // line end: h units plus r units
        float fLineRX, fLineRY;
    };
    // Each side must end where the next corner's arc starts. The first one ends at (-h, -h - r)
    // from the centre, which is the second corner's point at 90 degrees; the last one returns to
    // the starting point.
    const SCorner corners[4] = {
        {1, -1, -1, -1, 0, -1},
        {-1, -1, -1, 1, -1, 0},
        {-1, 1, 1, 1, 0, 1},
        {1, 1, 1, -1, 1, 0},
    };
    engine->LineTo(m_ServoParams, c.fX + h + r, c.fY - h, 0);
    for (int k = 0; k < 4; ++k) {
        const SCorner& q = corners[k];
        const tagFPOINT centre = {c.fX + q.fKx * h, c.fY + q.fKy * h};
        const float from = 90.0f * static_cast<float>(k);
        const float rad = from * kDegree;
        const tagFPOINT start = {centre.fX + r * std::cos(rad), centre.fY - r * std::sin(rad)};
        const tagARCPARAMS arc = {start, centre, r, r, from, from + 90.0f, 0.0f};
        engine->Arc(m_ServoParams, arc, 1, 0);
        engine->LineTo(m_ServoParams, c.fX + q.fLineX * h + q.fLineRX * r, c.fY + q.fLineY * h + q.fLineRY * r, 1);
    }
}

// Joins neighbouring marked modules of a line into one run and fills the run with nLines parallel
// laser lines before looking for the next run.
int C2DBarcodeEntity::DrawRasterLines(const S2DGrid& grid)
{
    if (grid.nLines <= 0 || !g_pMarkEngine)
        return 0;
    const SLineOrder order = LineOrder(grid);
    const bool bidi = (m_dwFlags & ENTITY_BIDI_RASTER) != 0;
    // Reversed drawing starts each module line at its far edge and steps back with negative
    // spacing, so the hatch lines advance in the same direction as the module lines.
    const float p = grid.fPitch, s = order.bReversed ? -grid.fSpacing : grid.fSpacing;
    // Line axis and walking axis origins.
    const float lineOrigin = order.bColumns ? grid.ptOrigin.fX : grid.ptOrigin.fY;
    const float walkOrigin = order.bColumns ? grid.ptOrigin.fY : grid.ptOrigin.fX;
    CMarkPen pen(m_ServoParams, m_pTrackingWindow, grid.ptOrigin);
    auto to = [&](float walk, float across, int laserOn) {
        if (order.bColumns)
            pen.To(across, walk, laserOn);
        else
            pen.To(walk, across, laserOn);
    };
    for (int k = 0; k < order.nLines; ++k) {
        const int line = order.bReversed ? order.nLines - 1 - k : k;
        const bool forward = !bidi || k % 2 == 0;
        const float L = lineOrigin + static_cast<float>(order.bReversed ? line + 1 : line) * p;
        int runFirst = -1;
        // Goes one step past the last position: that step counts as unmarked and closes a run
        // reaching the end of the line. The test on q keeps IsMarked from being asked about it.
        for (int q = 0; q <= order.nPositions; ++q) {
            const int pos = forward ? q : order.nPositions - 1 - q;
            const bool marked = q < order.nPositions && IsMarked(grid, order, line, pos);
            if (marked && runFirst < 0)
                runFirst = q;
            if (marked || runFirst < 0)
                continue;
            // The run covers walk positions runFirst .. q - 1.
            const int first = forward ? runFirst : order.nPositions - 1 - runFirst;
            // runFirst and q count in walking order and are turned into grid positions here.
            // Walking backward over 10 positions, a run of q = 2 to 4 covers positions 7 down to
            // 5, so the beam goes from 8 pitches to 5.
            const int last = forward ? q - 1 : order.nPositions - q;
            const float start = walkOrigin + static_cast<float>(forward ? first : first + 1) * p;
            const float end = walkOrigin + static_cast<float>(forward ? last + 1 : last) * p;
            runFirst = -1;
            to(start, L, 0);
            float from = start, toEnd = end;
            for (int hatch = 0; hatch < grid.nLines; ++hatch) {
                to(toEnd, L + static_cast<float>(hatch) * s, 1);
                if (int aborted = GetAbortFlag())
                    return aborted;
                if (hatch + 1 == grid.nLines)
                    break;
                // In both directions the next hatch line starts at the end just reached; otherwise
                // the laser-off move returns to the run's start.
                if (bidi) {
                    const float swap = from;
                    from = toEnd;
                    toEnd = swap;
                }
                to(from, L + static_cast<float>(hatch + 1) * s, 0);
            }
        }
    }
    return 0;
}
