#include "SerialNumber.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One position of the odometer: its radix and value. Radix 1 is a digit
// that reset mode sets to '0' and passes the carry through.
struct SPlace {
    int iRadix;
    int iValue;
    char cBase;
};

// FALSE for a position the odometer passes over (not a counting character).
bool PlaceOf(char c, BOOL hex, BOOL reset, SPlace* p)
{
    if (hex) {
        const int v = HexValue(c);
        *p = SPlace{reset ? 1 : 16, v, '0'};
        return v >= 0;
    }
    if (c >= '0' && c <= '9')
        *p = SPlace{reset ? 1 : 10, c - '0', '0'};
    else if (c >= 'a' && c <= 'z')
        *p = SPlace{26, c - 'a', 'a'};
    else if (c >= 'A' && c <= 'Z')
        *p = SPlace{26, c - 'A', 'A'};
    else
        return false;
    return true;
}

char CharOf(const SPlace& p, int v, BOOL hex)
{
    if (p.iRadix == 1)
        return '0';
    return hex ? "0123456789ABCDEF"[v] : static_cast<char>(p.cBase + v);
}

}  // namespace

// The |delta| single steps added at once, position by position from the
// right: what reaches a position is the number of steps whose carry reached
// it, so every position a step would touch is rewritten as stepping would
// (hex letters in upper case, reset digits to '0'), and what leaves the
// leftmost position is the whole turns of the odometer's period, dropped.
BOOL IncrementSerialNumber(CString& text, int delta, BOOL hex, const CString& mask, BOOL reset)
{
    if (delta == 0 || text.m_iLength == 0)
        return TRUE;
    const int sign = delta > 0 ? 1 : -1;
    long long reaching = delta > 0 ? static_cast<long long>(delta) : -static_cast<long long>(delta);
    for (int j = text.m_iLength - 1; j >= 0 && reaching > 0; --j) {
        SPlace p;
        if ((j < mask.m_iLength && mask.m_pData[j] == 'F') || !PlaceOf(text.m_pData[j], hex, reset, &p))
            continue;
        if (p.iRadix == 1) {
            text.m_pData[j] = '0';
            continue;
        }
        const long long r = p.iRadix;
        const long long total = p.iValue + sign * reaching;
        const int value = static_cast<int>(((total % r) + r) % r);
        reaching = sign > 0 ? total / r : (total < 0 ? (r - 1 - total) / r : 0);
        text.m_pData[j] = CharOf(p, value, hex);
    }
    return TRUE;
}
