// What the banner clipping tests share: the window of one banner step in
// each direction, laid out as the mark session lays it out, and an engine
// on the servo path whose marked moves are read at the hand-over.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "BannerClip.h"
#include "EngineTestTools.h"
#include "PacketTap.h"
#include "TrackingWindow.h"
#include "sim/ServoSim.h"

// The band [lower, lower + interval] along the motion axis of direction,
// across the cross range [-cross, cross].
inline CTrackingWindow BannerWindow(int direction, float lower, float interval, float cross)
{
    CTrackingWindow w;
    w.m_nDirection = direction;
    w.m_fInterval = interval;
    const float upper = lower + interval;
    // Corners as the session sets them from the box, the field and the interval.
    switch (direction) {
    case 0:
        w.m_ptCorner1 = {lower, -cross};
        w.m_ptCorner2 = {upper, cross};
        break;
    case 1:
        w.m_ptCorner1 = {-cross, upper};
        w.m_ptCorner2 = {cross, lower};
        break;
    case 2:
        w.m_ptCorner1 = {upper, -cross};
        w.m_ptCorner2 = {lower, cross};
        break;
    default:
        w.m_ptCorner1 = {-cross, lower};
        w.m_ptCorner2 = {cross, upper};
        break;
    }
    return w;
}

inline SPointF LowerLeft(const CTrackingWindow& w) { return {w.m_ptCorner1.fX, w.m_ptCorner2.fY}; }
inline SPointF UpperRight(const CTrackingWindow& w) { return {w.m_ptCorner2.fX, w.m_ptCorner1.fY}; }

// Marking at 100 inches per second (0.0025 inch steps), jumps at 200.
inline tagSERVOPARAMS BannerParams()
{
    tagSERVOPARAMS p = {};
    p.wVelocity = 10000;
    p.wJumpVelocity = 20000;
    p.wBreakAngle = 3000;
    p.wPlineEndDelay = 100;
    p.wIntersegDelay = 50;
    p.wOffVectorDelay = 50;
    p.wPower = 2000;
    return p;
}

class CBannerEngineTest : public CEngineTest {
protected:
    void SetUp() override
    {
        MakeEngine(SERVO_PATH);
        m_pEngine->SetFieldParams(nullptr);
        CServoSim::Instance().SetDrainRate(1e9);
        m_pTap.reset(new CPacketTap);
    }
    void TearDown() override { m_pTap.reset(); }

    // The beam back at the origin with the chain closed, and the packets
    // from here on counted afresh.
    void Rest()
    {
        m_pEngine->LineTo(BannerParams(), 0.0f, 0.0f, 0);
        m_pEngine->FlushPackets();
        m_uFirst = CPacketTap::Packets().size();
        SPointF here = m_pEngine->FieldToCounts(m_pEngine->m_fCurX, m_pEngine->m_fCurY, 0);
        m_iRestX = static_cast<int>(here.fX);
        m_iRestY = static_cast<int>(here.fY);
    }
    std::vector<SMarkedSegment> Marked()
    {
        m_pEngine->FlushPackets();
        return MarkedSegments(m_uFirst, m_iRestX, m_iRestY);
    }
    float CountX(float x) const { return x * m_pEngine->m_fCountsPerInchX; }
    float CountY(float y) const { return -y * m_pEngine->m_fCountsPerInchY; }

    std::unique_ptr<CPacketTap> m_pTap;
    size_t m_uFirst = 0;
    int m_iRestX = 0;
    int m_iRestY = 0;
};
