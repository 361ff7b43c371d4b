// Angles of text set on an arc, in hundredths of a degree.
#pragma once

#include <cmath>

// Every finite radius but 0 sets a line on an arc: a negative one along the
// bottom of its circle, still left to right with its glyphs upright.
inline bool IsArcRadius(float radius) { return radius != 0 && std::isfinite(radius); }

// Truncated; the turn is taken off first so a tiny radius or a wild size
// from a mark file cannot leave the int range.
inline int TextArcAngle(double hundredths)
{
    if (!std::isfinite(hundredths))
        return 0;
    return static_cast<int>(std::fmod(hundredths, 36000.0));
}
