// The elements of a width-modulated symbol (Code 39, Interleaved 2 of 5):
// one bit per bar or space from the first bar of the start character, 1 for
// a wide element. Even elements are bars, odd ones spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ElementPattern {
public:
    // count elements, all narrow.
    void Reset(int count)
    {
        m_nCount = count;
        m_Bits.assign(static_cast<size_t>(count / 8 + 1), 0);
    }
    int Count() const { return m_nCount; }
    bool IsWide(int k) const { return (m_Bits[static_cast<size_t>(k / 8)] >> (k % 8)) & 1; }
    void SetWide(int k) { m_Bits[static_cast<size_t>(k / 8)] |= static_cast<uint8_t>(1u << (k % 8)); }

private:
    std::vector<uint8_t> m_Bits;
    int m_nCount = 0;
};
