// Tables: version data, indicator lengths, the alphanumeric table, GF(256),
// the generator polynomials (computed from their roots) and the version information
// (computed by BCH(18,6) with generator 0x1F25).
#include "qr_internal.h"

namespace mc {

// clang-format off
const VersionInfo vinfo[3][40] = {
    // Model 0, QR Code model 1 ; data counts stored as data - 1.
    {
        {26,  {18, 15, 12, 8},     {1, 1, 1, 1}},
        {46,  {35, 29, 23, 15},    {1, 1, 1, 1}},
        {72,  {56, 43, 35, 23},    {1, 1, 1, 1}},
        {100, {79, 59, 49, 33},    {1, 1, 1, 1}},
        {134, {107, 81, 67, 45},   {1, 1, 1, 2}},
        {170, {135, 105, 85, 57},  {1, 2, 2, 2}},
        {212, {169, 131, 107, 71}, {1, 2, 2, 3}},
        {256, {207, 159, 127, 86}, {2, 2, 2, 3}},
        {306, {245, 185, 155, 101},{2, 2, 3, 3}},
        {358, {289, 221, 182, 123},{2, 2, 3, 4}},
        {416, {335, 255, 207, 144},{2, 4, 4, 5}},
        {476, {383, 291, 243, 164},{2, 4, 4, 5}},
        {542, {431, 331, 275, 191},{3, 4, 4, 6}},
        {610, {488, 367, 309, 209},{3, 4, 5, 6}},
        // versions 15 to 40 do not exist in model 1
    },
    // Model 1, QR Code model 2, ISO/IEC 18004 Table 9: total codewords, data codewords
    // and number of error-correction blocks per level.
    {
        {26,   {19, 16, 13, 9},          {1, 1, 1, 1}},
        {44,   {34, 28, 22, 16},         {1, 1, 1, 1}},
        {70,   {55, 44, 34, 26},         {1, 1, 2, 2}},
        {100,  {80, 64, 48, 36},         {1, 2, 2, 4}},
        {134,  {108, 86, 62, 46},        {1, 2, 4, 4}},
        {172,  {136, 108, 76, 60},       {2, 4, 4, 4}},
        {196,  {156, 124, 88, 66},       {2, 4, 6, 5}},
        {242,  {194, 154, 110, 86},      {2, 4, 6, 6}},
        {292,  {232, 182, 132, 100},     {2, 5, 8, 8}},
        {346,  {274, 216, 154, 122},     {4, 5, 8, 8}},
        {404,  {324, 254, 180, 140},     {4, 5, 8, 11}},
        {466,  {370, 290, 206, 158},     {4, 8, 10, 11}},
        {532,  {428, 334, 244, 180},     {4, 9, 12, 16}},
        {581,  {461, 365, 261, 197},     {4, 9, 16, 16}},
        {655,  {523, 415, 295, 223},     {6, 10, 12, 18}},
        {733,  {589, 453, 325, 253},     {6, 10, 17, 16}},
        {815,  {647, 507, 367, 283},     {6, 11, 16, 19}},
        {901,  {721, 563, 397, 313},     {6, 13, 18, 21}},
        {991,  {795, 627, 445, 341},     {7, 14, 21, 25}},
        {1085, {861, 669, 485, 385},     {8, 16, 20, 25}},
        {1156, {932, 714, 512, 406},     {8, 17, 23, 25}},
        {1258, {1006, 782, 568, 442},    {9, 17, 23, 34}},
        {1364, {1094, 860, 614, 464},    {9, 18, 25, 30}},
        {1474, {1174, 914, 664, 514},    {10, 20, 27, 32}},
        {1588, {1276, 1000, 718, 538},   {12, 21, 29, 35}},
        {1706, {1370, 1062, 754, 596},   {12, 23, 34, 37}},
        {1828, {1468, 1128, 808, 628},   {12, 25, 34, 40}},
        {1921, {1531, 1193, 871, 661},   {13, 26, 35, 42}},
        {2051, {1631, 1267, 911, 701},   {14, 28, 38, 45}},
        {2185, {1735, 1373, 985, 745},   {15, 29, 40, 48}},
        {2323, {1843, 1455, 1033, 793},  {16, 31, 43, 51}},
        {2465, {1955, 1541, 1115, 845},  {17, 33, 45, 54}},
        {2611, {2071, 1631, 1171, 901},  {18, 35, 48, 57}},
        {2761, {2191, 1725, 1231, 961},  {19, 37, 51, 60}},
        {2876, {2306, 1812, 1286, 986},  {19, 38, 53, 63}},
        {3034, {2434, 1914, 1354, 1054}, {20, 40, 56, 66}},
        {3196, {2566, 1992, 1426, 1096}, {21, 43, 59, 70}},
        {3362, {2702, 2102, 1502, 1142}, {22, 45, 62, 74}},
        {3532, {2812, 2216, 1582, 1222}, {24, 47, 65, 77}},
        {3706, {2956, 2334, 1666, 1276}, {25, 49, 68, 81}},
    },
    // Model 2, Micro QR M1 to M4 (ISO/IEC 18004 Table 9; M1 and M3 count their 4-bit
    // last data codeword as a whole codeword); levels a version lacks hold 0.
    {
        {5,  {3, 0, 0, 0},    {1, 0, 0, 0}},
        {10, {5, 4, 0, 0},    {1, 1, 0, 0}},
        {17, {11, 9, 0, 0},   {1, 1, 0, 0}},
        {24, {16, 14, 10, 0}, {1, 1, 1, 0}},
    },
};
// clang-format on

const uint8_t nch_indicate[3][4] = {{10, 9, 8, 8}, {12, 11, 16, 10}, {14, 13, 16, 12}};
const uint8_t micro_indicate[4][5] = {{3, 2, 2, 1, 0}, {4, 3, 3, 2, 1}, {5, 4, 4, 3, 2}, {6, 5, 5, 4, 3}};
const uint16_t micro_nbit[4][4] = {{20, 0, 0, 0}, {40, 32, 0, 0}, {84, 68, 0, 0}, {128, 112, 80, 0}};
const uint8_t numrem[3] = {0, 4, 7};
const uint8_t c_byte[5] = {1, 1, 1, 2, 0};

// ISO/IEC 18004 alphanumeric values of 0x20 to 0x5A; other bytes of the range 0.
const uint8_t bcwtbl[0x5B - 0x20] = {
    36, 0,  0,  0,  37, 38, 0,  0,  0,  0,  39, 40, 0,  41, 42, 43,  // 0x20 - 0x2F
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  44, 0,  0,  0,  0,  0,   // 0x30 - 0x3F
    0,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,  // 0x40 - 0x4F
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,                      // 0x50 - 0x5A
};

namespace {
constexpr Gf makeGf() {
    Gf g{};
    int x = 1;
    for (int i = 0; i < 255; ++i) {
        g.exp[i] = static_cast<uint8_t>(x);
        g.log[x] = static_cast<uint16_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;  // x^8 + x^4 + x^3 + x^2 + 1
    }
    for (int i = 255; i < 512; ++i) g.exp[i] = g.exp[i - 255];
    g.log[0] = 256;
    return g;
}

// prod (x - alpha^i), i = 0..d-1, for every degree d, as exponents of alpha.
constexpr GenPolys makeGen(const Gf& g) {
    GenPolys t{};
    for (int d = 0; d <= kMaxEcDegree; ++d) {
        uint8_t c[kMaxEcDegree + 1] = {};  // normal form, c[0] the x^d coefficient
        c[0] = 1;
        for (int i = 0; i < d; ++i) {
            // multiply by (x + alpha^i): c'[j] = c[j] + alpha^i c[j - 1]
            for (int j = i + 1; j >= 1; --j) {
                uint8_t prod = (c[j - 1] == 0) ? 0 : g.exp[g.log[c[j - 1]] + i];
                c[j] = static_cast<uint8_t>(c[j] ^ prod);
            }
        }
        for (int j = 0; j <= d; ++j) t.p[d][j] = static_cast<uint8_t>(g.log[c[j]]);  // c[j] != 0
    }
    return t;
}

constexpr uint32_t bchRemainder(uint32_t value, int valueBits, uint32_t gen, int genDegree) {
    for (int i = valueBits - 1; i >= genDegree; --i)
        if (value & (uint32_t(1) << i)) value ^= gen << (i - genDegree);
    return value;
}

constexpr VersionCodes makeVer() {
    VersionCodes t{};
    for (uint32_t ver = 1; ver <= 40; ++ver)
        t.v[ver - 1] = (ver << 12) | bchRemainder(ver << 12, 18, 0x1F25, 12);
    return t;
}
}  // namespace

constexpr Gf gf = makeGf();
constexpr GenPolys genpoly = makeGen(gf);
constexpr VersionCodes verInfo = makeVer();

uint32_t bch_format(uint32_t data5) { return (data5 << 10) | bchRemainder(data5 << 10, 15, 0x537, 10); }
uint32_t bch_version(uint32_t data6) { return (data6 << 12) | bchRemainder(data6 << 12, 18, 0x1F25, 12); }

}  // namespace mc
