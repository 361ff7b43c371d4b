// Marking one copy of a laid-out text entity: every node of every line, once
// per pass, as jumps, lines, curve chords, elliptical arcs and glyph bitmaps.
#include <cmath>

#include "BitmapEntity.h"
#include "CSmartFont.h"
#include "EntityList.h"
#include "MarkEngine.h"
#include "MarkFuncs.h"
#include "MarkPen.h"
#include "StrokeFontTable.h"
#include "TextEntity.h"
#include "TrackingWindow.h"
#include "general.h"

// What one DrawTranslated call works out once and hands to the node drawers; ptPrev and
// bMoveToStart change as the nodes go by.
struct STextDrawState {
    enum { MAX_CHORDS = 4 };
    int nChords;
    double t[MAX_CHORDS];
    float t2[MAX_CHORDS];
    const CTrackingWindow* pWindow;  // the banner window when active
    SPointF ptPrev;                  // where the previous window segment ended
    int bMoveToStart;
    CBitmapEntity* pGlyph;
    CBitmapEntity* pCanvas;  // inverted filled text only
};

namespace {

// Radians to hundredths of a degree, truncated: a quarter turn gives 9000.
int Centi(double radians) { return static_cast<int>(radians * 5729.578); }

float Distance(float ax, float ay, float bx, float by) { return std::hypot(ax - bx, ay - by); }

// The angle of a point on the ellipse, hundredths of a degree from its axis.
int EllipseAngle(float px, float py, float kx, float ky, int theta0, int phi, float a, float b)
{
    const SPointF v = RotateVector(SPointF{px - kx, ky - py}, SPointF{0, 0}, theta0);
    // Scaling by the radii gives the ellipse's parameter, not the plain direction: for v = (a cos
    // t, b sin t) both arguments carry the factor ab and the result is t. On a circle with phi 0,
    // -13500 becomes -4500 and then 31500.
    int angle = Centi(std::atan2(v.fY * a, v.fX * b)) - phi + 9000;
    return angle < 0 ? angle + 36000 : angle;
}

// Glyphs and canvas are marked with the text's own settings; the array offset is left out because
// the callers put it into the box.
void SetUpBitmap(CBitmapEntity& bitmap, const CEntity& from)
{
    bitmap.m_ServoParams = from.m_ServoParams;
    bitmap.m_dwFlags = from.m_dwFlags;
    bitmap.m_MarkProps = from.m_MarkProps;
    bitmap.m_pTrackingWindow = from.m_pTrackingWindow;
}

}  // namespace

void CTextEntity::DrawLineNode(float x, float y, STextDrawState& s)
{
    CMarkEngine* engine = g_pMarkEngine;
    if (s.pWindow) {
        const CTrackingWindow& w = *s.pWindow;
        engine->LineToInWindow(m_ServoParams, s.pWindow, s.ptPrev.fX, s.ptPrev.fY, x, y, w.m_ptCorner1.fX,
                               w.m_ptCorner2.fY, w.m_ptCorner2.fX, w.m_ptCorner1.fY, s.bMoveToStart, 1);
        s.bMoveToStart = 0;
        // The window call takes both ends of a segment, so this end is kept as the start of the
        // next one.
        s.ptPrev = SPointF{x, y};
        return;
    }
    if (m_MarkProps.iWobbleOn)
        engine->WobbleLine(m_ServoParams, x, y, m_MarkProps.fWobbleStepSize, m_MarkProps.fWobbleThickness,
                           m_MarkProps.iWobbleStyle);
    engine->LineTo(m_ServoParams, x, y, 1);
}

void CTextEntity::DrawArcNode(const TEXTNODE& n, const STextDrawState& s)
{
    CMarkEngine* engine = g_pMarkEngine;
    const float ox = m_fArrayOffsetX, oy = m_fArrayOffsetY;
    const float sx = n.fStartX + ox, sy = n.fStartY + oy, ex = n.fX + ox, ey = n.fY + oy;
    const float kx = n.fCentreX + ox, ky = n.fCentreY + oy;
    const float f1x = n.fFocus1X + ox, f1y = n.fFocus1Y + oy, f2x = n.fFocus2X + ox, f2y = n.fFocus2Y + oy;
    // The distances from a point on an ellipse to its foci add up to 2a. With foci 6 apart and
    // distances of 5 and 5, a is 5, bb is 25 - 9 = 16 and b is 4.
    const float a = (Distance(f1x, f1y, ex, ey) + Distance(ex, ey, f2x, f2y)) / 2;
    const float f = Distance(f1x, f1y, f2x, f2y);
    const float bb = a * a - f * f / 4;
    // Rounding can push bb of a flat ellipse below 0, where sqrt would give NaN.
    const float b = bb > 0 ? std::sqrt(bb) : 0.0f;
    const int phi = Centi(std::atan2(f1y - f2y, f1x - f2x));
    const int theta0 = 9000 - phi;
    const int start = EllipseAngle(sx, sy, kx, ky, theta0, phi, a, b);
    const int end = EllipseAngle(ex, ey, kx, ky, theta0, phi, a, b);
    const bool reverse = (n.nKind & TEXTNODE_ARC_REVERSE) != 0;
    const SPointF v = RotateVector(SPointF{sx - kx, ky - sy}, SPointF{0, 0}, theta0);
    // The sign of the first radius carries the direction; the angles go from hundredths to
    // degrees, 9000 to 90.
    tagARCPARAMS arc = {v, SPointF{kx, ky}, reverse ? -a : a, b, start / 100.0f, end / 100.0f, -phi / 100.0f};
    if (s.pWindow) {
        const CTrackingWindow& w = *s.pWindow;
        const tagFBOX box = CalcArcExtents(arc, reverse ? 1 : 0);
        int reversed = reverse ? 1 : 0;
        // Directions 0 and 1 flip the flag and the others keep it, so a forward arc in direction 0
        // is passed as reversed.
        if (w.m_nDirection == 0 || w.m_nDirection == 1)
            reversed = !reversed;
        engine->ArcInWindow(m_ServoParams, s.pWindow, sx, sy, ex, ey, w.m_ptCorner1.fX, w.m_ptCorner2.fY,
                            w.m_ptCorner2.fX, w.m_ptCorner1.fY, arc.fAngleStart, arc.fAngleEnd,
                            end - start >= 36000 ? 1 : 0, reversed, 0, arc, box.fLeft, box.fTop, box.fRight,
                            box.fBottom, 0);
    } else if (m_MarkProps.iWobbleOn) {
        engine->WobbleArc(m_ServoParams, arc, m_MarkProps.fWobbleStepSize, m_MarkProps.fWobbleThickness,
                          m_MarkProps.iWobbleStyle);
    } else {
        engine->Arc(m_ServoParams, arc, 1, 0);
    }
}

// The glyph bitmap entity borrows the node's pixels for one draw or merge.
void CTextEntity::DrawGlyphNode(const TEXTNODE& n, STextDrawState& s)
{
    if (n.nRows <= 0 && n.nWidth <= 0)
        return;
    // A space has no rows, and a glyph that could not be rendered or copied has no pixels; the
    // line goes on without it.
    if (n.nRows <= 0 || n.nWidth <= 0 || !n.pPixels)
        return;
    CBitmapEntity& g = *s.pGlyph;
    g.m_nWidth = g.m_InfoHeader.biWidth = n.nWidth;
    g.m_nHeight = g.m_InfoHeader.biHeight = n.nRows;
    g.m_nStride = n.nPitch;
    g.m_InfoHeader.biBitCount = 1;
    g.m_bTopDown = 1;
    g.m_iCanvasDpi = g.m_MarkProps.iResolution = m_nFontResolution;
    g.m_fImageLeft = n.fLeft + m_fArrayOffsetX;
    g.m_fImageTop = n.fTop + m_fArrayOffsetY;
    g.m_fImageRight = n.fRight + m_fArrayOffsetX;
    g.m_fImageBottom = n.fBottom + m_fArrayOffsetY;
    g.m_fArrayOffsetX = g.m_fArrayOffsetY = 0;
    g.m_pBits = n.pPixels;
    // With a canvas the glyphs are only collected here; DrawBlocks marks them together after the
    // last line.
    if (s.pCanvas)
        s.pCanvas->MergeBitmap(&g);
    else
        g.DrawTranslated();
    // The pixels stay the node's: later passes and copies draw them again, and FreeTextNodes frees
    // them.
    g.m_pBits = nullptr;
}

int CTextEntity::DrawBlocks(STextDrawState& s)
{
    const float ox = m_fArrayOffsetX, oy = m_fArrayOffsetY;
    CMarkEngine* engine = g_pMarkEngine;
    for (TEXTBLOCK* b = m_pTextBlocks; b; b = b->pNext) {
        s.bMoveToStart = 1;
        for (int i = 0; i < b->nNodes; ++i) {
            const TEXTNODE& n = b->pTextNodes[i];
            const float x = n.fX + ox, y = n.fY + oy;
            const unsigned kind = n.nKind & TEXTNODE_KIND_MASK;
            // With a window, a line's first node only gives the starting point of its first
            // segment.
            if (s.pWindow && i == 0) {
                s.ptPrev = SPointF{x, y};
            } else if (kind == TEXTNODE_MOVE) {
                if (s.pWindow) {
                    const CTrackingWindow& w = *s.pWindow;
                    engine->LineToInWindow(m_ServoParams, s.pWindow, s.ptPrev.fX, s.ptPrev.fY, x, y, w.m_ptCorner1.fX,
                                           w.m_ptCorner2.fY, w.m_ptCorner2.fX, w.m_ptCorner1.fY, s.bMoveToStart, 0);
                    s.bMoveToStart = 0;
                    s.ptPrev = SPointF{x, y};
                } else {
                    engine->LineTo(m_ServoParams, x, y, 0);
                }
            } else if (kind == TEXTNODE_LINE) {
                DrawLineNode(x, y, s);
            } else if (kind == TEXTNODE_CURVE && i > 0 && i + 1 < b->nNodes) {
                // The current node is the control point, between the start before it and the end
                // after it, so the font has to put an end point after each curve node.
                const TEXTNODE& p0n = b->pTextNodes[i - 1];
                const TEXTNODE& p2n = b->pTextNodes[i + 1];
                const float p0x = p0n.fX + ox, p0y = p0n.fY + oy, p2x = p2n.fX + ox, p2y = p2n.fY + oy;
                for (int c = 0; c < s.nChords; ++c) {
                    const float t = static_cast<float>(s.t[c]), t2 = s.t2[c];
                    // A quadratic curve in powers of t: with both ends at 0 and the control point
                    // at 1, t = 0.5 gives 0.5 * 2 + 0.25 * -2 = 0.5. At t = 1 the sum comes out at
                    // the end point.
                    DrawLineNode(p0x + t * (2 * x - 2 * p0x) + t2 * (p0x + p2x - 2 * x),
                                 p0y + t * (2 * y - 2 * p0y) + t2 * (p0y + p2y - 2 * y), s);
                }
                ++i;  // the end point went with the curve
            } else if (kind == TEXTNODE_ARC) {
                DrawArcNode(n, s);
            } else if (kind == TEXTNODE_GLYPH) {
                DrawGlyphNode(n, s);
            }
            // Asked after each node, so an abort does not wait for the end of the text; a canvas
            // is then left undrawn.
            if (GetAbortFlag())
                return GetAbortFlag();
        }
    }
    if (s.pCanvas)
        s.pCanvas->DrawTranslated();
    return GetAbortFlag();
}

// Why a text has no laid-out lines to mark: no font at all (not even the
// fallback), or a line that lays out no nodes.
const char* CTextEntity::NoLinesCause() const
{
    // The row is looked up again, because removing or reloading fonts can leave an index without a
    // row.
    const bool stroke = m_pFont && m_pFont->m_iFontKind == FONTKIND_STROKE;
    if (!m_pFont || (stroke && !GetStrokeFontEntry(m_pFont->m_iFontIndex)))
        return "no font for the text";
    return "a line of the text lays out no strokes";
}

int CTextEntity::DrawTranslated()
{
    // This test comes before the one for missing lines: OnBeforeMarkObject builds none for a text
    // outside the window, and that is no failure.
    if (IsOutsideWindow())
        return 0;
    if (!g_pMarkEngine)
        return 0;
    STextDrawState s = {};
    // Held to 1 to 4, the room in t and t2; 4 chords give t = 0.25, 0.5, 0.75 and 1.
    s.nChords = m_nCurveSegments < 1 ? 1 : (m_nCurveSegments > 4 ? 4 : m_nCurveSegments);
    for (int i = 1; i <= s.nChords; ++i) {
        s.t[i - 1] = static_cast<double>(i) / s.nChords;
        s.t2[i - 1] = static_cast<float>(s.t[i - 1] * s.t[i - 1]);
    }
    s.pWindow = ActiveBannerWindow(m_pTrackingWindow);
    CBitmapEntity glyph;
    SetUpBitmap(glyph, *this);
    s.pGlyph = &glyph;
    CBitmapEntity canvas;
    // When the canvas cannot be made, pCanvas stays NULL and the glyphs are drawn one by one.
    if ((m_dwFlags & ENTITY_FILLED) && m_nInvertFilledText && m_nFontType == FONTTYPE_TRUETYPE) {
        SetUpBitmap(canvas, *this);
        // The copy's offset goes into the canvas box, so each copy lands at its own place.
        if (canvas.CreateBitmap(m_fBoxLeft + m_fArrayOffsetX, m_fBoxTop + m_fArrayOffsetY,
                                m_fBoxRight + m_fArrayOffsetX, m_fBoxBottom + m_fArrayOffsetY,
                                m_fInvertedTextBorder, m_nFontResolution, 0, 1))
            s.pCanvas = &canvas;
        canvas.m_fArrayOffsetX = canvas.m_fArrayOffsetY = 0;
    }
    if (!m_pTextBlocks) {
        SetMarkFailureCause(NoLinesCause());
        return 1;
    }
    m_iPassCount = m_MarkProps.iMarkPasses;
    for (int pass = 0; pass < m_iPassCount; ++pass) {
        int result = DrawBlocks(s);
        if (result)
            return result;
        // The delay falls between passes: 3 passes wait twice.
        if (pass + 1 < m_iPassCount)
            WaitMarkPassDelay();
    }
    return 0;
}
