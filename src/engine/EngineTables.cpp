// The engine's lookup tables: the shared integer cosine table, the arc
// generator's angle steps and the ratio table behind the fast lengths.
#include <climits>
#include <cmath>
#include <cstdlib>

#include "MarkEngine.h"
#include "TrigTables.h"

void CMarkEngine::BuildTables()
{
    FreeTables();
    // One cosine table serves the whole program.
    m_pCosTable = CosTableData();
    m_pArcStepTable = new int[ARC_STEP_ENTRIES];
    for (int i = 0; i < ARC_STEP_ENTRIES; ++i)
        m_pArcStepTable[i] = static_cast<int>(5729.57763671875 / sqrt(1.0 - i / 2048.0));
    m_pLengthTable = new float[LENGTH_ENTRIES];
    for (int i = 0; i < LENGTH_ENTRIES; ++i)
        m_pLengthTable[i] = static_cast<float>(sqrt(1.0 + (i + 1) / 8192.0));
}

void CMarkEngine::FreeTables()
{
    m_pCosTable = nullptr;
    delete[] m_pArcStepTable;
    m_pArcStepTable = nullptr;
    delete[] m_pLengthTable;
    m_pLengthTable = nullptr;
}

float CMarkEngine::CosDeg(float degrees) const
{
    if (!std::isfinite(degrees))
        degrees = 0.0f;
    // Far beyond a turn the hundredths would not fit an int.
    if (std::fabs(degrees) > 1.0e7f)
        degrees = std::fmod(degrees, 360.0f);
    float rounded = degrees + (degrees >= 0.0f ? 0.005f : -0.005f);
    int i = abs(static_cast<int>(rounded * 100.0f)) % 36000;
    const int* table = m_pCosTable ? m_pCosTable : CosTableData();
    return static_cast<float>(table[i]) / 16384.0f;
}

namespace {

// Index into the ratio table for the smaller and larger component.
int LengthIndex(uint64_t smaller, uint64_t larger)
{
    uint64_t q = (smaller * 8192) / larger;
    int index = static_cast<int>((q * q) >> 13);
    return index != 0 ? index - 1 : 0;
}

}  // namespace

// Components beyond this (and NaN) are not converted to integers.
constexpr float FAST_LENGTH_LIMIT = 1.0e15f;

float CMarkEngine::FastLength(float dx, float dy) const
{
    if (!(std::fabs(dx) < FAST_LENGTH_LIMIT && std::fabs(dy) < FAST_LENGTH_LIMIT))
        return static_cast<float>(std::hypot(static_cast<double>(dx), static_cast<double>(dy)));
    uint64_t a = static_cast<uint64_t>(std::fabs(dx) * 4096.0f);
    uint64_t b = static_cast<uint64_t>(std::fabs(dy) * 4096.0f);
    if (a == 0 && b == 0)
        return 0.0f;
    if (a > b)
        return std::fabs(dx) * m_pLengthTable[LengthIndex(b, a)];
    return std::fabs(dy) * m_pLengthTable[LengthIndex(a, b)];
}

int CMarkEngine::FastLengthInt(int dx, int dy) const
{
    uint64_t a = static_cast<uint64_t>(std::llabs(static_cast<long long>(dx)));
    uint64_t b = static_cast<uint64_t>(std::llabs(static_cast<long long>(dy)));
    if (a == 0)
        return static_cast<int>(b);
    if (b == 0)
        return static_cast<int>(a);
    const float length = a > b ? static_cast<float>(a) * m_pLengthTable[LengthIndex(b, a)]
                               : static_cast<float>(b) * m_pLengthTable[LengthIndex(a, b)];
    // Two components near the int range give a length beyond it.
    return length < 2147483520.0f ? static_cast<int>(length) : INT_MAX;
}
