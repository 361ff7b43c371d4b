// The arc block of the arc generators: nine floats, taken by value.
#pragma once

#include <cmath>

#include "PointF.h"

struct tagARCPARAMS {
    SPointF ptStart;   // drawing inches; the caller has already moved the beam there
    SPointF ptCenter;  // drawing inches
    float fRadiusAA;   // along the ellipse's own x axis; negative walks clockwise
    float fRadiusBB;   // along the ellipse's own y axis
    float fAngleStart; // degrees
    float fAngleEnd;   // degrees; equal to the start for a full turn
    float fPhi;        // rotation of the ellipse, degrees
};

static_assert(sizeof(tagARCPARAMS) == 9 * sizeof(float), "the arc block is nine floats");

// The centre, radii and angles are all numbers; an arc that is not has no
// place on the field (the start point is the caller's, already moved to).
inline bool IsFiniteArc(const tagARCPARAMS& arc)
{
    return std::isfinite(arc.ptCenter.fX) && std::isfinite(arc.ptCenter.fY) && std::isfinite(arc.fRadiusAA) &&
           std::isfinite(arc.fRadiusBB) && std::isfinite(arc.fAngleStart) && std::isfinite(arc.fAngleEnd) &&
           std::isfinite(arc.fPhi);
}
