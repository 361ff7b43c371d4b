// Code 128 and UCC/EAN-128 encoders. The function characters are written
// into the data text as the single bytes 0x80 (SHIFT), 0x81 (FNC1), 0x82
// (FNC2), 0x83 (FNC3) and 0x84 (FNC4). Each encoder returns false, with the
// output cleared, for a text its code set cannot hold.
#pragma once

#include "CString.h"
#include "SymbolValueString.h"

enum : unsigned char {
    CODE128_SHIFT_BYTE = 0x80,
    CODE128_FNC1_BYTE = 0x81,
    CODE128_FNC4_BYTE = 0x84,
    CODE128_LAST_BYTE = 0x84,
};

// Value 0-105 to its 11-module pattern, the first module in bit 10.
uint16_t Code128Pattern(int value);

bool EncodeCode128A(const CString& text, SymbolValueString& out);
bool EncodeCode128B(const CString& text, SymbolValueString& out);
// Digits and FNC1 only; a digit run of odd length starts with its first
// digit alone.
bool EncodeCode128C(const CString& text, SymbolValueString& out);
// Set C for every two adjacent digits, otherwise set B, set A for the
// control bytes (and while the bytes fit it once it is entered).
bool EncodeCode128Auto(const CString& text, SymbolValueString& out);
// The UCC/EAN-128 check digit ('0'-'9') over the data text.
char CalcMod10CheckDigit(const CString& text);
// UCC/EAN-128: FNC1, the digits and, when bChecksum, their check digit, in
// set C. Data with a byte that is neither a digit nor FNC1 is refused.
bool EncodeUccEan128(const CString& text, bool bChecksum, SymbolValueString& out);
