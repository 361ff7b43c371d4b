// Code 39 and Code 39 full ASCII encoders.
#pragma once

#include "CString.h"
#include "ElementPattern.h"

// '*', the data characters, the optional modulo-43 check character and '*'.
// Data with a byte of 128 or more is refused (false, no elements).
bool EncodeCode39(const CString& text, bool bFullAscii, bool bChecksum, ElementPattern& out);
// The modulo-43 check character of the data as it is encoded; 0 for data
// the encoder refuses.
char Code39CheckValue(const CString& text, bool bFullAscii);
