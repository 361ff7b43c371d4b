// Angles of text set on an arc, in hundredths of a degree.
#pragma once

#include <cmath>

// Truncated; the turn is taken off first so a tiny radius or a wild size
// from a mark file cannot leave the int range.
inline int TextArcAngle(double hundredths)
{
    if (!std::isfinite(hundredths))
        return 0;
    return static_cast<int>(std::fmod(hundredths, 36000.0));
}
