/*
 * Sends each point of a draw to the engine, choosing plain or windowed lines once at construction
 * and tracking the previous point for the latter.
 */
#include "MarkPen.h"

#include "MarkEngine.h"
#include "TrackingWindow.h"

const CTrackingWindow* ActiveBannerWindow(const CTrackingWindow* pWindow)
{
    return pWindow && pWindow->m_bBannerActive ? pWindow : nullptr;
}

// The parameters are held by reference and must outlive the pen.
CMarkPen::CMarkPen(const tagSERVOPARAMS& params, const CTrackingWindow* pWindow, tagFPOINT start)
    : m_Params(params), m_pWindow(ActiveBannerWindow(pWindow)), m_ptPrev(start), m_bFirst(1)
{
}

void CMarkPen::To(float x, float y, int laserOn)
{
    CMarkEngine* engine = g_pMarkEngine;
    if (!engine)
        return;
    if (!m_pWindow) {
        engine->LineTo(m_Params, x, y, laserOn);
        return;
    }
    const CTrackingWindow& w = *m_pWindow;
    engine->LineToInWindow(m_Params, m_pWindow, m_ptPrev.fX, m_ptPrev.fY, x, y, w.m_ptCorner1.fX, w.m_ptCorner2.fY,
                           w.m_ptCorner2.fX, w.m_ptCorner1.fY, m_bFirst, laserOn);
    // Later lines of this pen are no longer the first; the flag is never set again.
    m_bFirst = 0;
    m_ptPrev = tagFPOINT{x, y};
}
