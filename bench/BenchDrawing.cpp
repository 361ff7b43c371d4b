#include "BenchDrawing.h"

namespace {

tagARCPARAMS Circle(float cx, float cy, float radius)
{
    tagARCPARAMS arc = {};
    arc.ptStart = {cx + radius, cy};
    arc.ptCenter = {cx, cy};
    arc.fRadiusAA = radius;
    arc.fRadiusBB = radius;
    return arc;
}

// Each arc starts where the beam is: jump to its start point first.
void MarkArc(CMarkEngine& engine, const tagSERVOPARAMS& params, const tagARCPARAMS& arc)
{
    engine.LineTo(params, arc.ptStart.fX, arc.ptStart.fY, 0);
    engine.Arc(params, arc, 1, 0);
}

}  // namespace

tagSERVOPARAMS BenchParams()
{
    tagSERVOPARAMS params = {};
    params.wVelocity = 20000;
    params.wJumpVelocity = 20000;
    params.wBreakAngle = 3000;
    params.wPlineStartDelay = 100;
    params.wPlineEndDelay = 450;
    params.wIntersegDelay = 300;
    params.wOffVectorDelay = 350;
    params.wResolution = 300;
    params.wMode = SERVOMODE_LASER_ON;
    params.wPower = 2048;
    params.wFrequency = 20000;
    return params;
}

void MarkBenchDrawing(CMarkEngine& engine)
{
    const tagSERVOPARAMS p = BenchParams();
    // Long lines: 21 rows of 4 inches, marked back and forth.
    for (int i = 0; i <= 20; ++i) {
        float y = -2.0f + 0.2f * static_cast<float>(i);
        float x = (i & 1) ? 2.0f : -2.0f;
        engine.LineTo(p, x, y, 0);
        engine.LineTo(p, -x, y, 1);
    }
    // Short lines: a zigzag of 600 strokes of about 0.02 inch, every one a corner.
    engine.LineTo(p, -2.0f, 2.2f, 0);
    for (int i = 1; i <= 600; ++i)
        engine.LineTo(p, -2.0f + 0.0066f * static_cast<float>(i), (i & 1) ? 2.22f : 2.2f, 1);
    // Full circles of 0.2 to 2 inches.
    for (int i = 1; i <= 10; ++i)
        MarkArc(engine, p, Circle(0.0f, 0.0f, 0.2f * static_cast<float>(i)));
    // Small arcs: 200 quarter turns of 0.05 inch in a row.
    for (int i = 0; i < 200; ++i) {
        tagARCPARAMS arc = Circle(-2.0f + 0.02f * static_cast<float>(i), -2.6f, 0.05f);
        arc.fAngleStart = 90.0f * static_cast<float>(i % 4);
        arc.fAngleEnd = arc.fAngleStart + 90.0f;
        arc.ptStart = {arc.ptCenter.fX + 0.05f * engine.CosDeg(arc.fAngleStart),
                       arc.ptCenter.fY - 0.05f * engine.SinDeg(arc.fAngleStart)};
        MarkArc(engine, p, arc);
    }
    // Rotated ellipses, clockwise.
    for (int i = 0; i < 6; ++i) {
        tagARCPARAMS arc = Circle(0.0f, 0.0f, -1.5f);
        arc.fRadiusBB = 0.5f;
        arc.fPhi = 30.0f * static_cast<float>(i);
        arc.fAngleStart = arc.fPhi;
        arc.fAngleEnd = arc.fPhi;
        arc.ptStart = {1.5f * engine.CosDeg(arc.fPhi), -1.5f * engine.SinDeg(arc.fPhi)};
        MarkArc(engine, p, arc);
    }
    engine.LineTo(p, 0.0f, 0.0f, 0);
}

int DiscardPackets(CMarkEngine& engine, int, int)
{
    engine.m_MarkBuffer.m_iPacketCount += engine.m_iBufCount;
    engine.ConsumePackets(engine.m_iBufCount);
    return 0;
}
