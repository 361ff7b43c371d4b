// The pen of the graphic entities: every move and mark of one draw goes
// through it, to the engine's LineTo or, while banner marking is active, to
// LineToInWindow with the previous point and the window's corners.
#pragma once

#include "Entity.h"

class CMarkPen {
public:
    // start is where the previous point begins in banner marking.
    CMarkPen(const tagSERVOPARAMS& params, const CTrackingWindow* pWindow, tagFPOINT start);

    bool InWindow() const { return m_pWindow != nullptr; }
    void To(float x, float y, int laserOn);

private:
    const tagSERVOPARAMS& m_Params;
    const CTrackingWindow* m_pWindow;  // null outside banner marking
    tagFPOINT m_ptPrev;
    int m_bFirst;
};

// The window when banner marking is active, else null.
const CTrackingWindow* ActiveBannerWindow(const CTrackingWindow* pWindow);
