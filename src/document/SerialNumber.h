// The odometer that steps serial numbers, shared by the IncSerial event
// function and the text kinds' serial auto text.
#pragma once

#include "CString.h"
#include "Types.h"

// Steps text in place |delta| times, up for delta > 0 and down for
// delta < 0, each step from the last character with a carry to the left;
// the steps are added at once, so any delta takes the same short time.
// Decimal mode rolls digits and both letter cases over; hexadecimal mode
// counts 0-9 and A-F (a-f read as A-F). A mask character 'F' fixes its
// position. reset sets counting digits to '0' instead of stepping them
// (letters still step in decimal mode). Always TRUE.
BOOL IncrementSerialNumber(CString& text, int delta, BOOL hex, const CString& mask, BOOL reset);
