// Whether a whole barcode or 2D symbol lies in the marking field, checked
// before any of it is drawn, so sizes from a mark file that put a symbol
// beyond the field refuse it whole instead of piling lines on the edge.
#pragma once

#include "PointF.h"

class CMarkEngine;

// The four corners of the symbol's box in drawing inches lie in the field
// (NaN does not).
bool SymbolInField(CMarkEngine& engine, const SPointF (&corners)[4]);
// The refusal of a symbol beyond the field: "The Mark is outside the field
// boundary", then the engine's refusal (which aborts a standalone mark).
// The result for the entity: the abort flag, or 1.
int RefuseSymbolOutsideField(CMarkEngine& engine);
// A size times the resolution as a count of lines, truncated; false when
// the product is no count (NaN, or beyond int). Negative sizes give 0.
bool LinesOfSize(double product, int* pLines);
