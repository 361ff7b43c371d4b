// The fixed drawing of the packet-generation benchmark: long and short
// lines, corners, full circles, small arcs and rotated ellipses on the
// default field. The packet-count test marks the same drawing, so the rate
// the benchmark reports is about this work.
#pragma once

#include "MarkEngine.h"

// Marking at 200 inches per second, jumps at 200 inches per second.
tagSERVOPARAMS BenchParams();

// Marks the drawing once, from wherever the beam is, and jumps back to the
// origin at the end.
void MarkBenchDrawing(CMarkEngine& engine);

// The benchmark's output: drops what it is handed, counted in the servo
// link's packet count.
int DiscardPackets(CMarkEngine& engine, int flush, int active);
