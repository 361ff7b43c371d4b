// The integer cosine table: hundredths of a degree to cosine x 16384.
// The marking engine owns the table; these are its lookups.
#pragma once

enum { COS_TABLE_ENTRIES = 36001 };

int CosTable(int hundredths);
// The table itself, entries 0..36000, for the engine's direct lookups.
const int* CosTableData();
inline int SinTable(int hundredths) { return CosTable(hundredths - 9000); }
