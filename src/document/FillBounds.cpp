/*
 * Turns the field size, the resolution and the count range into an upper limit on scan lines,
 * which fill code tests before it loops or allocates.
 */
#include "FillBounds.h"

#include <algorithm>
#include <cmath>

#include "CountLimit.h"
#include "LensField.h"
#include "MarkEngine.h"

float FieldExtent(bool alongX)
{
    const CMarkEngine* e = g_pMarkEngine;
    if (e)
        return alongX ? e->m_fFieldWidth : e->m_fFieldHeight;
    return alongX ? DEFAULT_FIELD_WIDTH : DEFAULT_FIELD_HEIGHT;
}

double FillLineLimit(int resolution, bool alongX)
{
    // The whole counts from -COUNT_LIMIT to COUNT_LIMIT, zero included.
    const double counts = 2.0 * COUNT_LIMIT + 1.0;
    return std::min(counts, static_cast<double>(FieldExtent(alongX)) * resolution);
}

bool FillLinesFit(double lo, double hi, int resolution, bool alongX)
{
    // Infinite or NaN bounds, or a difference that overflows, fail the finite test.
    const double lines = (hi - lo) * resolution;
    return std::isfinite(lines) && lines <= FillLineLimit(resolution, alongX);
}

bool PointsFinite(const tagFPOINT* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(p[i].fX) || !std::isfinite(p[i].fY))
            return false;
    return true;
}
