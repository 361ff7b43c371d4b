// A point or pair of single-precision coordinates (inches or counts).
#pragma once

struct SPointF {
    float fX;
    float fY;
};
