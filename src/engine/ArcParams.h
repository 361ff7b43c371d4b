// The arc block of the arc generators: nine floats, taken by value.
#pragma once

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
