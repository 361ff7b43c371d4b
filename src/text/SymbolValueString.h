// An encoded Code 128 symbol: its symbol characters in order (start, data
// and code-set changes, check), as values 0-105. The renderer takes each
// character's 11-module pattern from the symbol table; the stop character
// is the renderer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SymbolValueString {
public:
    enum { START_A = 103, START_B = 104, START_C = 105 };

    void Clear() { m_Values.clear(); }
    void Reserve(int n) { m_Values.reserve(static_cast<size_t>(n)); }
    void Append(int value) { m_Values.push_back(static_cast<uint8_t>(value)); }
    int Count() const { return static_cast<int>(m_Values.size()); }
    int Value(int i) const { return m_Values[static_cast<size_t>(i)]; }
    // Bits 10..0: the modules of character i, the first in bit 10, 1 = bar.
    uint16_t Pattern(int i) const;

private:
    std::vector<uint8_t> m_Values;
};
