// Interleaved 2 of 5 encoder.
#pragma once

#include "CString.h"
#include "ElementPattern.h"

// Start, the digit pairs (a leading 0 makes the count even), the optional
// modulo-10 check digit, stop. Data with a byte that is not a digit is
// refused (false, no elements).
bool EncodeI2of5(const CString& text, bool bChecksum, ElementPattern& out);
// The ten elements of the pair whose first digit has index firstDigit: the
// first digit in the bars, the second in the spaces.
void PutI2of5Pair(ElementPattern& out, unsigned firstMask, unsigned secondMask, int firstDigit);
