// The tracking and banner set-up of a session and the banner window's moves.
#include <cmath>

#include "Drawing.h"
#include "Log.h"
#include "MarkEngine.h"
#include "SessionState.h"
#include "SysParams.h"
#include "general.h"

namespace {

// Syslog at error priority, standard error, and the mark log, sent.
int SetupFailed(const char* text)
{
    // The result 1 is the failure value of the set-up methods, so a caller can report and leave in
    // one statement.
    LogError("%s", text);
    WriteMarkLog(0, TRUE, text);
    return 1;
}

float Grown(float edge, double by) { return static_cast<float>(static_cast<double>(edge) + by); }

}  // namespace

// The box is grown by 0.05 on each side as values of this session only, so
// the drawing's box stays as loaded and every session gets the same steps.
int CDrawing::SetupBanner(SSessionState& s)
{
    CTrackingWindow& w = m_TrackingWindow;
    CSysParams* params = GetSysParams();
    int angle = w.m_nDirection;
    // The variable starts with the drawing's own value, and the parameter replaces it only when
    // the read succeeds.
    if (params->GetValue("BannerAngle", &angle) == SYSPARAM_OK)
        w.m_nDirection = angle;
    float adjust = w.m_fBannerAngleAdjust;
    if (params->GetValue("BannerAngleAdjust", &adjust) == SYSPARAM_OK)
        w.m_fBannerAngleAdjust = adjust;
    float bottom = Grown(w.m_fBoxBottom, 0.05), left = Grown(w.m_fBoxLeft, -0.05);
    float top = Grown(w.m_fBoxTop, -0.05), right = Grown(w.m_fBoxRight, 0.05);
    // The sign of the interval is dropped; the direction alone decides which way the window
    // travels.
    s.interval = std::fabs(w.m_fInterval);
    // The slant is the sideways shift that goes with each step: an interval of 2 at 30 degrees
    // gives about 1.
    s.slant = s.interval * g_pMarkEngine->SinDeg(w.m_fBannerAngleAdjust);
    float halfW = static_cast<float>(static_cast<double>(g_pMarkEngine->m_fFieldWidth) / 2);
    float halfH = static_cast<float>(static_cast<double>(g_pMarkEngine->m_fFieldHeight) / 2);
    float extent = 0;
    switch (w.m_nDirection) {
    // The first window is a strip one interval wide on the edge where marking begins, here the
    // right one, and spans the whole field across the travel. Directions 1, 2 and 3 begin at the
    // bottom, left and top.
    case 0:
        w.m_ptCorner1 = {right - s.interval, -halfH};
        w.m_ptCorner2 = {right, halfH};
        extent = right - left;
        break;
    case 1:
        w.m_ptCorner1 = {-halfW, bottom};
        w.m_ptCorner2 = {halfW, bottom - s.interval};
        extent = bottom - top;
        break;
    case 2:
        w.m_ptCorner1 = {left + s.interval, -halfH};
        w.m_ptCorner2 = {left, halfH};
        extent = right - left;
        break;
    case 3:
        w.m_ptCorner1 = {-halfW, top};
        w.m_ptCorner2 = {halfW, top + s.interval};
        extent = bottom - top;
        break;
    case 4:
        return SetupFailed("Invalid Banner Tracking Angle!");
    default:
        break;
    }
    // An interval of 0 would divide by zero: one step marks the whole box.
    if (w.m_nDirection >= 0 && w.m_nDirection <= 3 && s.interval > 0) {
        // Adding 0.9999 rounds up but forgives float noise: 10 / 2 gives 5.9999 and so 5 steps,
        // while 10.1 / 2 gives 6.
        s.steps = static_cast<int>(static_cast<double>(extent / s.interval) + 0.9999);
        if (s.steps <= 0)
            s.steps = 1;
    }
    s.corner1 = w.m_ptCorner1;
    s.corner2 = w.m_ptCorner2;
    w.m_ptOffset = {0, 0};
    return 0;
}

int CDrawing::SetupTracking(SSessionState& s)
{
    // The banner comes first because its step count and interval are handed to the tracker below.
    if (s.bBanner && SetupBanner(s))
        return 1;
    tagFPOINT origin = m_EntityList.GetMotionOrigin();
    float point[2] = {origin.fX, origin.fY};
    g_pMarkEngine->TransformToField(point, 1);
    s.tracker.SetMotionVector(point[0], point[1]);
    if (!s.tracker.ReadConfig(1 + s.bBanner))
        return SetupFailed("Could not setup Tracking Parameters from config file in Standalone!");
    // The step count goes in the upper 16 bits and bit 0 is set: 5 steps give 0x00050001. A count
    // above 65535 loses its high bits.
    uint32_t bannerWord = (static_cast<uint32_t>(s.steps & 0xFFFF) << 16) | 1u;
    if (s.bBanner && !s.tracker.SetupBanner(bannerWord, s.interval))
        return SetupFailed("Could not setup Banner Marking Parameters from config file in Standalone!");
    // Sent last, so a failure in any earlier step leaves without sending.
    s.tracker.SendToServo();
    return 0;
}

void CDrawing::MoveBannerWindow(const SSessionState& s)
{
    // SetupBanner must have filled the interval and slant. Corners and offset move by the same
    // amount in opposite directions: in direction 0 with interval 2, a window at x 8 to 10 goes to
    // 6 to 8 while the offset grows from 0 to 2. The slant is added on the other axis. The
    // session's own corners keep the starting window.
    CTrackingWindow& w = m_TrackingWindow;
    switch (w.m_nDirection) {
    case 0:
        w.m_ptCorner1.fX -= s.interval;
        w.m_ptCorner2.fX -= s.interval;
        w.m_ptOffset.fX += s.interval;
        w.m_ptOffset.fY += s.slant;
        break;
    case 1:
        w.m_ptCorner1.fY -= s.interval;
        w.m_ptCorner2.fY -= s.interval;
        w.m_ptOffset.fY += s.interval;
        w.m_ptOffset.fX += s.slant;
        break;
    case 2:
        w.m_ptCorner1.fX += s.interval;
        w.m_ptCorner2.fX += s.interval;
        w.m_ptOffset.fX -= s.interval;
        w.m_ptOffset.fY += s.slant;
        break;
    case 3:
        w.m_ptCorner1.fY += s.interval;
        w.m_ptCorner2.fY += s.interval;
        w.m_ptOffset.fY -= s.interval;
        w.m_ptOffset.fX += s.slant;
        break;
    default:
        break;
    }
}
