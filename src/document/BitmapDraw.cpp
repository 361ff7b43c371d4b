// Marking a bitmap through the raster marker: the scan mode from the scan
// settings, rows or columns in order, reversed against the part motion or
// at random, with the radial hand-shake and within a banner window.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "BannerClip.h"
#include "BitmapEntity.h"
#include "FieldClamp.h"
#include "MarkEngine.h"
#include "MarkFuncs.h"
#include "RasterMarker.h"
#include "TrackingWindow.h"
#include "general.h"

namespace {

const char kNotAcross[] = "ERROR: Rastering for Banner Bitmaps must be perpendicular to part motion";
const char kNoRandomBanner[] = "ERROR: Randomized Rastering for Banner Bitmaps is not supported";

// What one mark of the image needs besides the marker.
struct SRasterPlan {
    CRasterMarker* pMarker;
    // One pointer per image row, top row first, into pixels the entity owns, so the plan must not
    // outlive the entity's buffer or the vector behind it.
    const unsigned char* const* ppRows;
    bool bColumns;
    bool bBidi;
    float fX0, fY0;
    float fPx, fPy;
    int nWidth, nHeight;
    int Lines() const { return bColumns ? nWidth : nHeight; }
    // Marks line i. The start point is the same in both directions and only the sign of the pixel
    // count tells the marker which way to run: with a 300-pixel row and bBidi set, successive
    // calls pass 300, -300, 300. The flip follows the order of the calls, not the line number, so
    // it also alternates properly for lines taken at random.
    int Mark(int i) const
    {
        CRasterMarker& m = *pMarker;
        int result = bColumns ? m.MarkColumn(fX0 + static_cast<float>(i) * fPx, fY0, ppRows, m.m_iDirection * nHeight, i)
                              : m.MarkRow(fX0, fY0 + static_cast<float>(i) * fPy, ppRows[i], m.m_iDirection * nWidth);
        if (bBidi)
            m.m_iDirection = -m.m_iDirection;
        return result;
    }
};

// The mode word raised by the scan settings; a 1-bit image never goes to the
// grey workers, and keeps its black pixels lit.
void ApplyScanMode(CBitmapEntity& b, bool grey, bool* pBidi, int* pInvert)
{
    // A reference into the entity itself, so the changed mode stays after the mark. That is why
    // the branches clear bits before setting them.
    uint16_t& w8 = b.m_ServoParams.wMode;
    const uint16_t dots = grey ? (RASTER_DOTS | RASTER_GREY) : RASTER_DOTS;
    if (b.m_iScanType == BITMAP_SCAN_DOTS) {
        w8 = static_cast<uint16_t>((w8 & ~RASTER_GREY) | RASTER_DOTS);
        *pBidi = false;
    } else if (b.m_iScanType == BITMAP_SCAN_GREY) {
        // On a 1-bit image dots lacks RASTER_GREY, so the grey scan type falls back to plain dots
        // and the inversion below is left alone.
        w8 = static_cast<uint16_t>((w8 & ~RASTER_GREY) | dots);
        *pBidi = false;
        if (grey)
            *pInvert = !*pInvert;
    } else if (b.m_iScanType == BITMAP_SCAN_RUNS) {
        w8 = static_cast<uint16_t>(w8 & ~(RASTER_DOTS | RASTER_GREY));
    }
    // Runs after the scan type and overrules it: a runs setting with grey conversion still ends up
    // as dots, in one direction only.
    if (b.m_iMonoConversion == BITMAP_MONO_GREY) {
        w8 = static_cast<uint16_t>((w8 & ~RASTER_GREY) | dots);
        *pBidi = false;
    }
}

tagRADIALIO RadialBlock(const CBitmapEntity& b)
{
    tagRADIALIO r = {};
    r.dwStepOutput = static_cast<uint32_t>(PatternToIOBits(b.m_strStepCommandOutput, PATTERN_SET_OUTPUTS, FALSE));
    // The same input pattern gives both wait masks; only the last argument differs between the
    // stopped and the moving wait. Both waits share one timeout.
    r.dwStoppedWait = static_cast<uint32_t>(PatternToIOBits(b.m_strPartMovingInput, PATTERN_WAIT_INPUTS, TRUE));
    r.iStoppedTimeout = b.m_iBitmapTimeout;
    r.dwMovingWait = static_cast<uint32_t>(PatternToIOBits(b.m_strPartMovingInput, PATTERN_WAIT_INPUTS, FALSE));
    r.iMovingTimeout = b.m_iBitmapTimeout;
    // The pass count travels in this block because MarkOrdered goes over the lines only once for a
    // radial bitmap.
    r.nPasses = b.m_MarkProps.iMarkPasses;
    return r;
}

// Lines in order (or reversed) over the passes; 0 when a line stopped.
int MarkOrdered(CBitmapEntity& b, SRasterPlan& plan, int first, int last, bool reverse)
{
    const int passes = b.m_bBitmapRadial ? 1 : b.m_MarkProps.iMarkPasses;
    for (int pass = 0; pass < passes; ++pass) {
        // The range is half open. With first 2 and last 5 the lines are 2, 3, 4, or 4, 3, 2 when
        // reversed; an empty range marks nothing and still counts as success.
        for (int k = 0; k < last - first; ++k)
            if (!plan.Mark(reverse ? last - 1 - k : first + k))
                return 0;
        if (pass + 1 < b.m_MarkProps.iMarkPasses)
            b.WaitMarkPassDelay();
    }
    return 1;
}

// The order is drawn once and reused for every pass. Needs at least one line, since count is the
// divisor of the remainder below; DrawTranslated has refused empty images by then.
void MarkRandom(CBitmapEntity& b, SRasterPlan& plan)
{
    const int count = plan.Lines();
    std::vector<int> order(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j)
        order[static_cast<size_t>(j)] = j;
    // Swapping keeps the vector a permutation, so each line is still marked exactly once per pass.
    for (int twice = 0; twice < 2; ++twice)
        for (int j = 0; j < count; ++j)
            std::swap(order[static_cast<size_t>(j)], order[static_cast<size_t>(rand() % count)]);
    const int passes = b.m_MarkProps.iMarkPasses;
    for (int pass = 0; pass < passes; ++pass) {
        for (int line : order)
            plan.Mark(line);
        if (pass + 1 < passes)
            b.WaitMarkPassDelay();
    }
}

// The power of the PowerThreshold percentage, truncated: the percentage is
// limited to 0..100 and takes the factor the entity's Power took, and the
// power is at most the packed one, so every grey dot lies between the two.
int ThresholdPower(float percent, float factor, int packedPower)
{
    // At 50 percent and factor 1 this is 50, and 50 * 40.96 + 0.5 = 2048.5 gives 2048. If the
    // packed power is only 1500, the result is 1500.
    const double scaled = ClampToRange(percent, 0.0, 100.0) * factor;
    return static_cast<int>(ClampToRange(scaled * 40.96 + 0.5, 0.0, packedPower));
}

}  // namespace

// The copy marked in this entity's place follows it: its array offset, the
// laser block and the settings of the moment; its own pixels and their
// resolution stay.
void CBitmapEntity::SyncResampled()
{
    // m_pResampled must be another entity, neither null nor this one; DrawTranslated tests that
    // before calling.
    CBitmapEntity& c = *m_pResampled;
    // Saved first, because the assignment of the whole property block overwrites it.
    const int dpi = c.m_MarkProps.iResolution;
    c.m_MarkProps = m_MarkProps;
    c.m_MarkProps.iResolution = dpi;
    // Refreshed before each mark, which also discards the mode bits ApplyScanMode left in the copy
    // the last time.
    c.m_ServoParams = m_ServoParams;
    c.m_dwFlags = m_dwFlags;
    c.m_dwBitmapFlags = m_dwBitmapFlags;
    c.m_iScanType = m_iScanType;
    c.m_iMonoConversion = m_iMonoConversion;
    c.m_bRandomize = m_bRandomize;
    c.m_bBitmapRadial = m_bBitmapRadial;
    c.m_strPartMovingInput = m_strPartMovingInput;
    c.m_strStepCommandOutput = m_strStepCommandOutput;
    c.m_iBitmapTimeout = m_iBitmapTimeout;
    c.m_fPowerThreshold = m_fPowerThreshold;
    c.m_fPowerFactor = m_fPowerFactor;
    c.m_fArrayOffsetX = m_fArrayOffsetX;
    c.m_fArrayOffsetY = m_fArrayOffsetY;
    c.m_pTrackingWindow = m_pTrackingWindow;
}

// Returns 0 on every path, whether the image was marked, skipped, refused or stopped, so the
// caller learns nothing from the result.
int CBitmapEntity::DrawTranslated()
{
    CMarkEngine* e = g_pMarkEngine;
    if (!e)
        return 0;
    const float wb = m_fImageRight - m_fImageLeft, hb = m_fImageBottom - m_fImageTop;
    const bool columns = (m_dwFlags & ENTITY_RASTER_SCAN_DIR) != 0;
    // Lines are reversed only while tracking, and only for motion directions 0 and 1.
    const bool reverse = e->IsTracking() && (GetMotionDirection() == 0 || GetMotionDirection() == 1);
    tagRASTERWINDOW window = {};
    int bannerClass = 0;
    if (m_pTrackingWindow && e->IsTracking() && m_pTrackingWindow->m_bBannerActive) {
        const CTrackingWindow& t = *m_pTrackingWindow;
        // The image size has not been checked yet at this point, so the line pitches guard against
        // division by zero themselves.
        window = tagRASTERWINDOW{&t, 0, columns ? m_nWidth : m_nHeight, m_fImageLeft, m_fImageTop, m_fImageRight,
                                 m_fImageBottom, m_fImageLeft + m_fArrayOffsetX, m_fImageTop + m_fArrayOffsetY,
                                 m_nWidth ? wb / m_nWidth : 0.0f, m_nHeight ? hb / m_nHeight : 0.0f, columns,
                                 reverse, SPointF{t.m_ptCorner1.fX, t.m_ptCorner2.fY},
                                 SPointF{t.m_ptCorner2.fX, t.m_ptCorner1.fY}};
        bannerClass = t.ClassifySegment(m_fImageLeft, m_fImageTop, m_fImageRight, m_fImageBottom);
        if (bannerClass == BAND_OUTSIDE)
            return 0;
    }
    // The copy goes through this whole method again with the tracking window it was just given, so
    // the window is rebuilt from the copy's own pixel counts.
    if (m_pResampled && m_pResampled != this) {
        SyncResampled();
        return m_pResampled->DrawTranslated();
    }
    if (!m_pBits || m_nWidth <= 0 || m_nHeight <= 0)
        return 0;
    const bool grey = m_InfoHeader.biBitCount == 8 && !m_bTopDown;
    // An 8-bit image is forced to grey whatever its properties say. The settings are changed in
    // the entity, so GetProperty reports the forced values afterwards.
    if (grey) {
        m_iScanType = BITMAP_SCAN_GREY;
        m_iMonoConversion = BITMAP_MONO_GREY;
    }
    // A canvas carries its own stride, while file rows are padded to 32 bits: 100 pixels at 1 bit
    // take (100 + 31) / 32 * 4 = 16 bytes.
    const int stride = m_bTopDown ? m_nStride : RowBytes(m_nWidth, grey ? 8 : 1);
    const int dpi = m_bTopDown ? m_iCanvasDpi : m_MarkProps.iResolution;
    bool bidi = (m_dwFlags & ENTITY_BIDI_RASTER) != 0;
    int invert = (m_dwBitmapFlags & BITMAP_INVERTED) ? 1 : 0;
    std::vector<const unsigned char*> rows(static_cast<size_t>(m_nHeight));
    // BMP pixels are stored bottom row first, so with a height of 3 rows[0] points at stored row
    // 2. A top-down canvas is taken as it lies.
    for (int k = 0; k < m_nHeight; ++k)
        rows[static_cast<size_t>(k)] = m_pBits + static_cast<size_t>(m_bTopDown ? k : m_nHeight - 1 - k) * stride;
    // Must come before the marker is built, because it settles the mode word, the inversion and
    // the direction flag the marker and the plan are given.
    ApplyScanMode(*this, grey, &bidi, &invert);
    const int power = m_ServoParams.wPower;
    // The span left for grey above the threshold: a power of 3000 with a threshold power of 2048
    // leaves 952.
    const int greyRange = power - ThresholdPower(m_fPowerThreshold, m_fPowerFactor, power);
    const tagRADIALIO radial = RadialBlock(*this);
    CRasterMarker marker(e, m_ServoParams, dpi, greyRange, invert, m_bBitmapRadial, &radial);
    if (m_bBitmapRadial)
        marker.m_bAlternate = bidi;
    SRasterPlan plan = {&marker, rows.data(), columns, bidi, m_fImageLeft + m_fArrayOffsetX,
                        m_fImageTop + m_fArrayOffsetY, wb / m_nWidth, hb / m_nHeight, m_nWidth, m_nHeight};
    if (m_bRandomize) {
        if (bannerClass)
            WriteMarkLog(0, TRUE, kNoRandomBanner);
        else
            MarkRandom(*this, plan);
        return 0;
    }
    marker.m_fRadialOvershoot = columns ? plan.fPx : plan.fPy;
    int first = 0, last = plan.Lines();
    bool backward = reverse;
    // Only the coordinate along which the lines advance takes the window's offset; the other one
    // stays as planned.
    if (bannerClass) {
        if (!CMarkEngine::ClipRasterToWindow(&window)) {
            WriteMarkLog(0, TRUE, kNotAcross);
            return 0;
        }
        // Other banner classes keep all lines. For a crossing band of 100 rows with nLastLine 40,
        // forward marking ends on row 39, while reversed marking raises last to 41 and so begins
        // on row 40. Columns in a crossing band are marked forward even when the motion asks for
        // reversal.
        if (bannerClass == BAND_CROSSES) {
            first = window.nFirstLine;
            last = window.nLastLine > plan.Lines() ? plan.Lines() : window.nLastLine;
            if (columns)
                backward = false;
            else if (backward && window.nLastLine < plan.Lines())
                last = window.nLastLine + 1;  // the reversed band starts on its last line
        }
        (columns ? plan.fX0 : plan.fY0) += columns ? m_pTrackingWindow->m_ptOffset.fX : m_pTrackingWindow->m_ptOffset.fY;
    }
    MarkOrdered(*this, plan, first < 0 ? 0 : first, last, backward);
    return 0;
}
