// The drawing's tracking and banner window: the band across the direction
// of part motion that one banner step marks, and the translation that puts
// that band where it is marked in the field. The mark session sets it up
// and moves it; the engine's banner clipping reads it.
#pragma once

#include "PointF.h"

// Results of the band tests.
enum {
    BAND_CROSSES = 3,
    BAND_OUTSIDE = 4,
    BAND_INSIDE = 5,
};

class CTrackingWindow {
public:
    // 1 when the drawing has both BannerMarkingObject and TrackMarkingObject.
    int m_bBannerActive = 0;
    float m_fInterval = 0;  // inches the window moves per banner step
    float m_fBannerAngleAdjust = 0;  // degrees, BannerAngleAdjust of each banner session
    // Direction of part motion: 0 along +x, 1 along +y, 2 along -x, 3 along -y.
    int m_nDirection = 0;
    SPointF m_ptCorner1 = {0, 0};  // drawing inches
    SPointF m_ptCorner2 = {0, 0};
    // The drawing's extent, widened by every box property an entity gets;
    // they start inverted so that the first entity sets them.
    float m_fBoxLeft = 9999.0f;
    float m_fBoxBottom = -9999.0f;  // the larger y
    float m_fBoxRight = -9999.0f;
    float m_fBoxTop = 9999.0f;  // the smaller y
    SPointF m_ptOffset = {0, 0};  // added to every point marked through the window

    // Directions 1 and 3 move along y, 0 and 2 along x.
    bool MovesAlongY() const { return (m_nDirection & 1) != 0; }
    float MotionCoordinate(float x, float y) const { return MovesAlongY() ? y : x; }
    // The band's bounds along the motion axis.
    float LowerBound() const;
    float UpperBound() const;

    // BAND_OUTSIDE strictly beyond a bound, BAND_INSIDE within both (bounds
    // included), BAND_CROSSES for an unordered value.
    int ClassifyPoint(float x, float y) const;
    // BAND_OUTSIDE with both ends beyond the same bound, BAND_INSIDE with
    // both within, else BAND_CROSSES.
    int ClassifySegment(float x0, float y0, float x1, float y1) const;
};

inline float CTrackingWindow::LowerBound() const
{
    switch (m_nDirection) {
    case 0:
        return m_ptCorner1.fX;
    case 1:
        return m_ptCorner2.fY;
    case 2:
        return m_ptCorner2.fX;
    default:
        return m_ptCorner1.fY;
    }
}

inline float CTrackingWindow::UpperBound() const
{
    switch (m_nDirection) {
    case 0:
        return m_ptCorner2.fX;
    case 1:
        return m_ptCorner1.fY;
    case 2:
        return m_ptCorner1.fX;
    default:
        return m_ptCorner2.fY;
    }
}

inline int CTrackingWindow::ClassifyPoint(float x, float y) const
{
    float v = MotionCoordinate(x, y);
    if (v < LowerBound() || v > UpperBound())
        return BAND_OUTSIDE;
    if (v >= LowerBound() && v <= UpperBound())
        return BAND_INSIDE;
    return BAND_CROSSES;
}

inline int CTrackingWindow::ClassifySegment(float x0, float y0, float x1, float y1) const
{
    float v0 = MotionCoordinate(x0, y0);
    float v1 = MotionCoordinate(x1, y1);
    float lower = LowerBound();
    float upper = UpperBound();
    if ((v0 < lower && v1 < lower) || (v0 > upper && v1 > upper))
        return BAND_OUTSIDE;
    if (v0 >= lower && v0 <= upper && v1 >= lower && v1 <= upper)
        return BAND_INSIDE;
    return BAND_CROSSES;
}
