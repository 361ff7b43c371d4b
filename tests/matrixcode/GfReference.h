// Reference pieces for checking the encoder: a bit writer, arithmetic of
// GF(256) with the QR polynomial 0x11D and a long-division Reed-Solomon
// remainder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gfref {

inline uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        b >>= 1;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    }
    return r;
}
inline uint8_t GfPow2(int e) {
    uint8_t r = 1;
    for (int i = 0; i < e; ++i) r = GfMul(r, 2);
    return r;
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
