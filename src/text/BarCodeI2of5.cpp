// Interleaved 2 of 5: five-element digit masks, the first element in bit 4,
// 1 = wide.
#include "BarCodeI2of5.h"

#include <cstddef>
#include <vector>

namespace {

const unsigned kDigitMasks[10] = {0x06, 0x11, 0x09, 0x18, 0x05, 0x14, 0x0C, 0x03, 0x12, 0x0A};

enum { START_ELEMENTS = 4 };

bool AllDigits(const CString& text)
{
    for (int i = 0; i < text.m_iLength; ++i)
        if (text.m_pData[i] < '0' || text.m_pData[i] > '9')
            return false;
    return true;
}

// Weight 3 on the last data digit, alternating to the front.
int CheckDigit(const std::vector<int>& digits)
{
    // EncodeI2of5 pads so that the count here is odd, which puts the last digit on an even index:
    // 1234 arrives as 0 1 2 3 4, sums to 0 + 1 + 6 + 3 + 12 = 22 and gives 8.
    int sum = 0;
    for (size_t i = 0; i < digits.size(); ++i)
        sum += digits[i] * (i % 2 == 0 ? 3 : 1);
    return (10 - sum % 10) % 10;
}

}  // namespace

void PutI2of5Pair(ElementPattern& out, unsigned firstMask, unsigned secondMask, int firstDigit)
{
    // firstDigit is even, so the pair with index 2 fills elements 14 to 23, bars on the even
    // positions.
    const int base = 5 * firstDigit + START_ELEMENTS;
    for (int i = 0; i < 5; ++i) {
        if (firstMask & (1u << (4 - i)))
            out.SetWide(base + 2 * i);
        if (secondMask & (1u << (4 - i)))
            out.SetWide(base + 1 + 2 * i);
    }
}

bool EncodeI2of5(const CString& text, bool bChecksum, ElementPattern& out)
{
    // Empty text is accepted: it gives start and stop alone, or with a checksum the pair 00.
    if (!AllDigits(text)) {
        out.Reset(0);
        return false;
    }
    std::vector<int> digits;
    digits.reserve(static_cast<size_t>(text.m_iLength) + 2);
    if ((text.m_iLength + (bChecksum ? 1 : 0)) % 2 == 1)
        digits.push_back(0);
    for (int i = 0; i < text.m_iLength; ++i)
        digits.push_back(text.m_pData[i] - '0');
    if (bChecksum)
        digits.push_back(CheckDigit(digits));
    const int count = static_cast<int>(digits.size());
    // Four start elements, five per digit and three for the stop, whose first is wide: 6 digits
    // give 37 elements with that wide one at 34.
    out.Reset(5 * count + 7);
    for (int c = 0; c < count; c += 2)
        PutI2of5Pair(out, kDigitMasks[digits[c]], kDigitMasks[digits[c + 1]], c);
    out.SetWide(5 * count + START_ELEMENTS);
    return true;
}
