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

// One position rolled by sign within [base, base + range); TRUE when the
// step ended there without a carry.
bool Roll(char* pc, char base, int range, int sign)
{
    int v = (*pc - base) + sign;
    *pc = static_cast<char>(base + ((v % range) + range) % range);
    return v >= 0 && v < range;
}

// TRUE when the step ended at this position.
bool StepDecimal(char* pc, int sign, BOOL reset)
{
    char c = *pc;
    if (c >= '0' && c <= '9') {
        if (reset) {
            *pc = '0';
            return false;
        }
        return Roll(pc, '0', 10, sign);
    }
    if (c >= 'a' && c <= 'z')
        return Roll(pc, 'a', 26, sign);
    if (c >= 'A' && c <= 'Z')
        return Roll(pc, 'A', 26, sign);
    return false;
}

bool StepHex(char* pc, int sign, BOOL reset)
{
    int value = HexValue(*pc);
    if (value < 0)
        return false;
    if (reset) {
        *pc = '0';
        return false;
    }
    int v = value + sign;
    *pc = "0123456789ABCDEF"[((v % 16) + 16) % 16];
    return v >= 0 && v < 16;
}

void StepOnce(char* p, int n, int sign, BOOL hex, const CString& mask, BOOL reset)
{
    for (int j = n - 1; j >= 0; --j) {
        if (j < mask.m_iLength && mask.m_pData[j] == 'F')
            continue;
        if (hex ? StepHex(p + j, sign, reset) : StepDecimal(p + j, sign, reset))
            return;
    }
}

}  // namespace

BOOL IncrementSerialNumber(CString& text, int delta, BOOL hex, const CString& mask, BOOL reset)
{
    if (delta == 0 || text.m_iLength == 0)
        return TRUE;
    int sign = delta > 0 ? 1 : -1;
    long long steps = delta > 0 ? static_cast<long long>(delta) : -static_cast<long long>(delta);
    for (long long i = 0; i < steps; ++i)
        StepOnce(text.m_pData, text.m_iLength, sign, hex, mask, reset);
    return TRUE;
}
