// Reference pieces for checking the encoders: a bit writer, arithmetic of
// GF(256) with the QR polynomial 0x11D (or another one, as Data Matrix's
// 0x12D), a long-division Reed-Solomon remainder and a syndrome check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gfref {

constexpr unsigned kQrPoly = 0x11D;
constexpr unsigned kDmPoly = 0x12D;

inline uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly = kQrPoly) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        b >>= 1;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? (poly & 0xFF) : 0));
    }
    return r;
}
inline uint8_t GfPow2(int e, unsigned poly = kQrPoly) {
    uint8_t r = 1;
    for (int i = 0; i < e; ++i) r = GfMul(r, 2, poly);
    return r;
}
// True when the code word (data then error codewords, highest power first) has the roots
// alpha^first to alpha^(first + deg - 1), that is, when its error codewords are right.
inline bool RsValid(const std::vector<uint8_t>& word, int first, int deg, unsigned poly) {
    for (int j = first; j < first + deg; ++j) {
        const uint8_t x = GfPow2(j, poly);
        uint8_t s = 0;
        for (uint8_t c : word) s = static_cast<uint8_t>(GfMul(s, x, poly) ^ c);
        if (s) return false;
    }
    return true;
}
// Remainder of data(x) * x^deg divided by the generator (normal-form coefficients).
inline std::vector<uint8_t> RefEcc(const std::vector<uint8_t>& data, int deg) {
    std::vector<uint8_t> g(1, 1);
    for (int i = 0; i < deg; ++i) {
        std::vector<uint8_t> n(g.size() + 1, 0);
        for (std::size_t j = 0; j < g.size(); ++j) {
            n[j] ^= g[j];
            n[j + 1] ^= GfMul(g[j], GfPow2(i));
        }
        g = n;
    }
    std::vector<uint8_t> r(data);
    r.resize(data.size() + static_cast<std::size_t>(deg), 0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        uint8_t c = r[i];
        if (!c) continue;
        for (std::size_t j = 0; j < g.size(); ++j) r[i + j] ^= GfMul(g[j], c);
    }
    return std::vector<uint8_t>(r.end() - deg, r.end());
}

// Bits written most significant first into bytes, as a symbol's stream.
struct Bits {
    std::vector<uint8_t> bytes;
    int n = 0;
    void put(uint32_t v, int len) {
        for (int i = len - 1; i >= 0; --i) {
            if (n % 8 == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
            ++n;
        }
    }
};

}  // namespace gfref
