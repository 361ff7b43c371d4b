// Bounds that keep the work of a fill finite whatever a mark file says:
// no scan line beyond the field, none finer than a count of it.
#pragma once

#include "Entity.h"

// The field across x (alongX) or y, in inches: the engine's, or the default
// field without an engine.
float FieldExtent(bool alongX);
// The most scan lines a fill at this resolution may take when its lines
// step along x (alongX) or y.
double FillLineLimit(int resolution, bool alongX);
// Lines from lo to hi at the resolution; false when that is not finite or
// beyond FillLineLimit.
bool FillLinesFit(double lo, double hi, int resolution, bool alongX);
bool PointsFinite(const tagFPOINT* pPoints, int count);
