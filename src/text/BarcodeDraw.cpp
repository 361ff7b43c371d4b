// Marking of one barcode copy: the style's encoder, the passes of bars and
// the human-readable text through a temporary text entity.
#include <cmath>

#include "BarCode128.h"
#include "BarCode3of9.h"
#include "BarCodeI2of5.h"
#include "BarcodeEntity.h"
#include "EntityList.h"
#include "MarkEngine.h"
#include "MarkPen.h"
#include "TextEntity.h"
#include "TrackingWindow.h"
#include "general.h"

namespace {

enum {
    TEXT_POINT_SIZE = 64,
    ANCHOR_BOX_CENTRE = 8,  // FixedToPosition: the middle of the text box
    // Same limit as in the renderer. Both must change together, or the text band and the bars
    // would be put on the same side of the box.
    HIGH_TEXT_LAST = 3,     // text positions 0-3 put the text band on the high side
};

const int kDefaultFontResolution = 300;
const float kDegree = 3.14159265358979f / 180.0f;

// Right angles give exact matrix entries, so the text is not skewed by rounding.
float Snapped(float v)
{
    // The cosine of 90 degrees comes out as about -4e-8 in float and becomes zero; the values for
    // 45 degrees pass unchanged.
    const float r = std::round(v);
    return std::fabs(v - r) < 1e-6f ? r : v;
}

bool IsElementStyle(int style)
{
    return style == BARCODE_CODE39 || style == BARCODE_CODE39_FULL_ASCII || style == BARCODE_I2OF5;
}

bool IsCode128Style(int style)
{
    return style == BARCODE_CODE128_AUTO || style == BARCODE_UCC_EAN128 || style == BARCODE_CODE128_A ||
           style == BARCODE_CODE128_B || style == BARCODE_CODE128_C;
}

bool Encode128(int style, const CString& text, bool bChecksum, SymbolValueString& out)
{
    switch (style) {
    case BARCODE_CODE128_AUTO: return EncodeCode128Auto(text, out);
    case BARCODE_CODE128_A: return EncodeCode128A(text, out);
    case BARCODE_CODE128_B: return EncodeCode128B(text, out);
    case BARCODE_CODE128_C: return EncodeCode128C(text, out);
    // Only UCC/EAN-128 arrives here, since DrawBars has turned away unsupported styles before. A
    // new Code 128 style needs a case here as well as an entry in IsCode128Style, or it would be
    // encoded as this one.
    default: return EncodeUccEan128(text, bChecksum, out);
    }
}

// Text positions 1 and 4 left-justify, 2 and 5 centre, 3 and 6
// right-justify; 0 and 7 keep the text entity's left justification.
int Justification(unsigned where)
{
    switch (where) {
    case 2:
    case 5: return 1;
    case 3:
    case 6: return 2;
    default: return 0;
    }
}

}  // namespace

SBarSettings CBarcodeEntity::BarSettings() const
{
    SBarSettings s;
    s.fMinX = m_fMinX;
    s.fMinY = m_fMinY;
    s.fMaxX = m_fMaxX;
    s.fMaxY = m_fMaxY;
    s.fHeight = m_fBarcodeHeight;
    s.fThinWidth = m_fThinWidth;
    s.fQuietZone = m_fQuietZoneSize;
    s.fTextSize = m_fTextSize;
    s.iRotation = m_iRotation;
    s.dwBarcodeFlags = m_dwBarcodeFlags;
    s.iResolution = m_MarkProps.iResolution;
    s.bBiDirectional = (m_dwFlags & ENTITY_BIDI_RASTER) != 0;
    s.params = m_ServoParams;
    // The box is handed over unshifted with the offset beside it, because the renderer mirrors
    // about the box before it adds the offset.
    s.fOffsetX = m_fArrayOffsetX;
    s.fOffsetY = m_fArrayOffsetY;
    s.pWindow = ActiveBannerWindow(m_pTrackingWindow);
    return s;
}

int CBarcodeEntity::DrawTranslated()
{
    m_iPassCount = m_MarkProps.iMarkPasses;
    // A copy classified as outside the active window counts as done: the result is 0, with neither
    // bars nor text.
    if (const CTrackingWindow* w = ActiveBannerWindow(m_pTrackingWindow))
        if (w->ClassifySegment(m_fMinX, m_fMinY, m_fMaxX, m_fMaxY) == BAND_OUTSIDE)
            return 0;
    if (!g_pMarkEngine)
        return 0;
    // Keeps the bars out of the no-cross blanking; a dotted line gets its closing dot.
    if (m_ServoParams.wMode & SERVOMODE_DOTTED)
        m_ServoParams.wMode |= SERVOMODE_DOT_END;
    // The mode bits must be set before DrawBars, whose call to BarSettings copies m_ServoParams.
    // They stay set in this entity; SetUpText takes the closing dot out again for the text's copy.
    m_ServoParams.wMode |= SERVOMODE_NO_BLANKING;
    int result = DrawBars();
    // A symbol refused for the field, a failed encoding or an abort skips the text.
    if (result == 0 && m_bShowText) {
        CTextEntity text;
        SetUpText(text);
        result = text.DrawArray();
    }
    return result;
}

// Styles, rotations and thick-to-thin codes without a geometry have no
// drawing: the line names which, with its value. The text is still drawn.
bool CBarcodeEntity::ReportNoDrawing(const CBarRenderer& renderer, bool bElement) const
{
    CString line;
    // The rotation is tested before the ratio because CanDraw also fails on a bad rotation, and
    // the line would then blame the ratio.
    const int code = static_cast<int>((m_dwBarcodeFlags & BARCODE_RATIO_MASK) >> BARCODE_RATIO_SHIFT);
    if (!bElement && !IsCode128Style(Style()))
        line.Format("BC style %d not supported", Style());
    else if (!renderer.CanRotate())
        line.Format("BC rotation %d not supported", m_iRotation);
    else if (!renderer.CanDraw(bElement))
        line.Format("BC thick to thin ratio code %d not supported", code);
    else
        return false;
    WriteMarkLog(0, TRUE, line.m_pData);
    return true;
}

int CBarcodeEntity::DrawBars()
{
    const int style = Style();
    const bool element = IsElementStyle(style);
    const SBarSettings s = BarSettings();
    CBarRenderer renderer(*g_pMarkEngine, s);
    // Has to come before the encoding, because Encode128 takes any style it does not list for
    // UCC/EAN-128.
    if (ReportNoDrawing(renderer, element))
        return 0;
    const bool check = (m_dwBarcodeFlags & BARCODE_CHECKSUM) != 0;
    ElementPattern pattern;
    SymbolValueString symbols;
    // Only one of the two outputs is filled, and the same element flag picks that one again in the
    // pass loop.
    const bool encoded = style == BARCODE_I2OF5 ? EncodeI2of5(m_strText, check, pattern)
                         : element ? EncodeCode39(m_strText, style == BARCODE_CODE39_FULL_ASCII, check, pattern)
                                   : Encode128(style, m_strText, check, symbols);
    if (!encoded) {
        SetMarkFailureCause(CString::Formatted("the data cannot be encoded in BC style %d", style).m_pData);
        return 1;
    }
    // The symbol is encoded once and drawn anew for each pass. The delay falls between passes
    // only, so 3 passes wait twice; a count of 0 draws nothing and still returns 0.
    for (int pass = 0; pass < m_iPassCount; ++pass) {
        const int result = element ? renderer.DrawBarPattern(pattern) : renderer.DrawCode128(symbols);
        if (result != 0)
            return result;
        if (pass + 1 < m_iPassCount)
            WaitMarkPassDelay();
    }
    return 0;
}

void CBarcodeEntity::SetUpText(CTextEntity& t) const
{
    t.m_fTextHeight = m_fTextSize;
    t.m_fTextWidth = m_fTextSize;
    // The data as stored: no start, stop, check character or added FNC1.
    t.m_strCaption = m_strText;
    t.m_strText = m_strText;
    t.m_nFontType = FONTTYPE_TRUETYPE;
    t.m_strTrueTypeFont = m_strTextFont;
    t.m_nTrueTypePointSize = TEXT_POINT_SIZE;
    t.m_MarkProps = m_MarkProps;
    t.m_ServoParams = m_ServoParams;
    t.m_ServoParams.wMode = static_cast<uint16_t>(t.m_ServoParams.wMode & ~SERVOMODE_DOT_END);
    t.m_nFontResolution = m_ServoParams.wResolution ? m_ServoParams.wResolution : kDefaultFontResolution;
    t.m_dwFlags = m_dwFlags;
    // Under an active banner window the text keeps the barcode's own fill flag; otherwise it is
    // filled regardless.
    if (!ActiveBannerWindow(m_pTrackingWindow))
        t.m_dwFlags |= ENTITY_FILLED;
    t.m_nInvertFilledText = (m_dwBarcodeFlags & BARCODE_INVERTED) ? 1 : 0;
    t.m_fInvertedTextBorder = 0;
    t.m_pTrackingWindow = m_pTrackingWindow;
    t.m_bBarcodeFit = 1;
    t.m_nFixedToPosition = ANCHOR_BOX_CENTRE;
    t.m_nTextJustification = Justification((m_dwBarcodeFlags & BARCODE_TEXT_WHERE_MASK) >> BARCODE_TEXT_WHERE_SHIFT);
    // Must come before the Translate call, since PlaceText assigns the box edges outright and
    // would overwrite a shift made earlier.
    PlaceText(t);
    // Its own array loop starts from offset 0: the box carries this copy's offset.
    t.Translate(tagFPOINT{m_fArrayOffsetX, m_fArrayOffsetY});
}

void CBarcodeEntity::PlaceText(CTextEntity& t) const
{
    const float H = m_fBarcodeHeight, T = m_fTextSize;
    const float minX = m_fMinX, minY = m_fMinY, maxX = m_fMaxX, maxY = m_fMaxY;
    const bool high = ((m_dwBarcodeFlags & BARCODE_TEXT_WHERE_MASK) >> BARCODE_TEXT_WHERE_SHIFT) <= HIGH_TEXT_LAST;
    const bool mirrorX = (m_dwBarcodeFlags & BARCODE_MIRROR_X) != 0;
    const bool mirrorY = (m_dwBarcodeFlags & BARCODE_MIRROR_Y) != 0;
    const bool across = m_iRotation == 90 || m_iRotation == 270;
    // The depth that bars and text leave over. On the high side the text box takes it in, on the
    // low side the box is exactly T deep. A Y extent from 0 to 0.5 with H 0.25 and T 0.2 leaves
    // 0.05: at rotation 0 the text gets 0.25 to 0.5 when high and 0 to 0.2 when low.
    const float gap = (across ? maxX - minX : maxY - minY) - H - T;
    t.m_fBoxLeft = minX;
    t.m_fBoxRight = maxX;
    t.m_fBoxTop = minY;
    t.m_fBoxBottom = maxY;
    // The extent along the symbol: Y at 90 and 270, X otherwise.
    t.m_fBarcodeFitLength = across ? maxY - minY : maxX - minX;
    if (m_iRotation == 90) {
        t.m_bBarcodeFitHorizontal = 0;
        if (high)
            t.m_fBoxRight = maxX - H;
        else
            t.m_fBoxLeft = minX + H + gap;
    } else if (m_iRotation == 270) {
        t.m_bBarcodeFitHorizontal = 0;
        t.m_bBarcodeFitDirection = 0;
        if (high)
            t.m_fBoxLeft = minX + H;
        else
            t.m_fBoxRight = maxX - (H + gap);
    } else {
        // At 0 the band lies above the bars, at 180 below; Mirror Y swaps the sides.
        const bool above = (m_iRotation == 180) == mirrorY;
        // This is 1 at rotation 0 and 0 at 180, and Mirror X reverses either.
        t.m_bBarcodeFitDirection = m_iRotation == 180 ? (mirrorX ? 1 : 0) : (mirrorX ? 0 : 1);
        if (above && high)
            t.m_fBoxTop = minY + H;
        else if (above)
            t.m_fBoxBottom = maxY - (H + gap);
        else if (high)
            t.m_fBoxBottom = maxY - H;
        else
            t.m_fBoxTop = minY + H + gap;
    }
    // A rotation that has no bars, such as 45, still has its text drawn: the last branch above
    // places the box as it does at 0, and the matrix turns the text by the real angle.
    const float c = Snapped(std::cos(static_cast<float>(m_iRotation) * kDegree));
    const float s = Snapped(std::sin(static_cast<float>(m_iRotation) * kDegree));
    t.m_Matrix = SAffineMatrix{c, s, -s, c, 0, 0, 0};
    t.m_nMatrixFlag = 0;
    // Each mirror negates one pair of entries on top of the rotation. The flag only records that
    // there was a mirror, so both together leave it at 1 as well.
    if (mirrorX) {
        t.m_Matrix.m11 = -t.m_Matrix.m11;
        t.m_Matrix.m12 = -t.m_Matrix.m12;
        t.m_nMatrixFlag = 1;
    }
    if (mirrorY) {
        t.m_Matrix.m21 = -t.m_Matrix.m21;
        t.m_Matrix.m22 = -t.m_Matrix.m22;
        t.m_nMatrixFlag = 1;
    }
}
