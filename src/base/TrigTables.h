// The integer cosine table: hundredths of a degree to cosine x 16384.
// The marking engine owns the table; these are its lookups.
#pragma once

#include <cstdint>

enum { COS_TABLE_ENTRIES = 36001 };

// The table itself, entries 0..36000, for the engine's direct lookups.
const int* CosTableData();

// The lookup of the arc walk's every point, inline: within one turn (the
// usual case) no division is spent.
inline int CosLookup(const int* table, int64_t hundredths)
{
    uint64_t i = hundredths < 0 ? 0 - static_cast<uint64_t>(hundredths) : static_cast<uint64_t>(hundredths);
    if (i >= 36000)
        i %= 36000;
    return table[i];
}

inline int CosTable(int hundredths) { return CosLookup(CosTableData(), hundredths); }
inline int SinTable(int hundredths) { return CosLookup(CosTableData(), static_cast<int64_t>(hundredths) - 9000); }
