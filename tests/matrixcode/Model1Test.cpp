// QR Code model 1 (model argument 0). No reader on this machine decodes it, so its table,
// bit stream, error correction, block placement and masking are checked against the
// placement and masking rules directly: a version 2 symbol (25 x 25) whose layout was
// worked out by hand from the model 1 rules is written out literally below, and every version's
// block walk is checked to fill exactly the free modules.
#include "qr_internal.h"
#include "GfReference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace mc;
using namespace gfref;

namespace {

int Encode(int model, const std::string& text) {
    std::vector<unsigned char> b(text.begin(), text.end());
    return QRmain(model, b.data(), static_cast<int>(text.size()));
}

bool CellBit(const unsigned char* m, int r, int c) { return (m[23 * r + (c >> 3)] & bitpos[c & 7]) != 0; }


// A placement block: V = 2 columns x 4 rows, H = 4 columns x 2 rows, with its
// bottom-right module at (row y, column x); bit i (0 the most significant) at
// V: (y - i / 2, x - i % 2), H: (y - i / 4, x - i % 4).
struct Block {
    char shape;
    int x, y;
    int source;  // codeword index, or -1 for 0xAA, -2 for 0xF0
};
std::pair<int, int> BitPos(const Block& b, int i) {
    return b.shape == 'V' ? std::make_pair(b.y - i / 2, b.x - i % 2) : std::make_pair(b.y - i / 4, b.x - i % 4);
}

// The block walk for side s, written out independently.
std::vector<Block> Walk(int s) {
    std::vector<Block> out;
    int k = 0;
    for (int y = s - 1; y > 8; y -= 4) {
        bool codeword = y == s - 1 || y <= 12 || ((s - y - 1) / 4) % 2 == 1;
        out.push_back({'V', s - 1, y, codeword ? k++ : -1});
    }
    for (int y = s - 1; y > 8; y -= 4) out.push_back({'V', s - 3, y, k++});
    for (int y = s - 1; y > 8; y -= 2) out.push_back({'H', s - 5, y, k++});
    int x = s - 9;
    for (; x > 8; x -= 4) {
        bool fixed = x > 12 && ((s - x - 1) / 4) % 2 == 0;
        out.push_back({'H', x, s - 1, fixed ? -2 : k++});
        for (int y = s - 3; y > 0; y -= 2) {
            if (y == 6) y = 5;
            out.push_back({'H', x, y, k++});
        }
    }
    for (; x > 0; x -= 2) {
        if (x == 6) x = 5;
        for (int y = s - 9; y > 8; y -= 4) out.push_back({'V', x, y, k++});
    }
    return out;
}

}  // namespace

// Table rows of model 1: data codewords split evenly into the blocks, EC per block a
// degree that the generator table holds, fewer filler codewords than blocks, and the
// placement walk holding exactly the total.
TEST(QrModel1, TableRowsAddUp) {
    const int realData[14][4] = {
        {19, 16, 13, 9},     {36, 30, 24, 16},    {57, 44, 36, 24},    {80, 60, 50, 34},
        {108, 82, 68, 46},   {136, 106, 86, 58},  {170, 132, 108, 72}, {208, 160, 128, 87},
        {246, 186, 156, 102}, {290, 222, 183, 124}, {336, 256, 208, 145}, {384, 292, 244, 165},
        {432, 332, 276, 192}, {489, 368, 310, 210},
    };
    for (int v = 1; v <= 14; ++v) {
        const VersionInfo& vi = vinfo[MC_MODEL_QR1][v - 1];
        const int s = 4 * v + 17;
        int codewords = 0;
        for (const Block& b : Walk(s))
            if (b.source >= 0) ++codewords;
        EXPECT_EQ(codewords, vi.total) << "version " << v;
        for (int l = 0; l < 4; ++l) {
            const int d = vi.data[l] + 1;  // stored one less
            EXPECT_EQ(d, realData[v - 1][l]);
            const int blocks = vi.blocks[l];
            EXPECT_EQ(d % blocks, 0) << v << " " << l;
            const int ec = (vi.total - d) / blocks;
            const int filler = vi.total - d - blocks * ec;
            EXPECT_EQ(vi.total, d + blocks * ec + filler);
            EXPECT_LT(filler, blocks);
            EXPECT_TRUE(ec >= 2 && ec <= kMaxEcDegree);
            const bool inTable = (ec <= 18 && ec != 3 && ec != 4 && ec != 9 && ec != 11 && ec != 12) ||
                                 (ec >= 20 && ec % 2 == 0);
            EXPECT_TRUE(inTable) << "degree " << ec;
        }
    }
}

// Every version: the blocks never overlap, codeword blocks cover every free module and
// of the reserved ones only the 2 x 2 corner, the fixed blocks cover the extension
// areas; and the library puts each codeword's bits where the walk says.
TEST(QrModel1, PlacementOfEveryVersion) {
    std::mt19937 rng(1);
    for (int v = 1; v <= 14; ++v) {
        const int s = 4 * v + 17;
        const int level = v % 4;
        // digits enough for this version at this level
        std::string text = std::string(1, "LMQH"[level]) + "2M,N";
        const int d = vinfo[MC_MODEL_QR1][v - 1].data[level];
        const int prev = v > 1 ? vinfo[MC_MODEL_QR1][v - 2].data[level] : 0;
        const int digits = ((prev + d) / 2 * 8 - 14 - 8) * 3 / 10;
        for (int i = 0; i < digits; ++i) text.push_back(static_cast<char>('0' + rng() % 10));
        ASSERT_EQ(Encode(MC_MODEL_QR1, text), 0) << v;
        ASSERT_EQ(Csize, s) << "version " << v << " digits " << digits;

        std::vector<int> cover(static_cast<size_t>(s * s), 0);
        for (const Block& b : Walk(s)) {
            const uint8_t byte = b.source >= 0 ? Ccode[b.source] : b.source == -1 ? 0xAA : 0xF0;
            for (int i = 0; i < 8; ++i) {
                auto p = BitPos(b, i);
                ASSERT_TRUE(p.first >= 0 && p.second >= 0 && p.first < s && p.second < s);
                ++cover[p.first * s + p.second];
                const bool free = CellBit(icell, p.first, p.second);
                const bool corner = p.first >= s - 2 && p.second >= s - 2;
                if (b.source >= 0) {
                    EXPECT_TRUE(free || corner) << v << " block at " << b.x << "," << b.y;
                } else {
                    EXPECT_FALSE(free) << v << " extension at " << b.x << "," << b.y;
                }
                const bool bit = (byte >> (7 - i)) & 1;
                const bool dark = CellBit(cell, p.first, p.second);
                if (p.first == s - 1 && p.second == s - 1)
                    EXPECT_TRUE(dark);  // the dark corner module
                else
                    EXPECT_EQ(dark, bit) << v << " block " << b.shape << b.x << "," << b.y << " bit " << i;
            }
        }
        for (int r = 0; r < s; ++r)
            for (int c = 0; c < s; ++c) {
                EXPECT_LE(cover[r * s + c], 1) << v << " " << r << "," << c;
                if (CellBit(icell, r, c)) {
                    EXPECT_EQ(cover[r * s + c], 1) << v << " " << r << "," << c;
                }
            }
        EXPECT_EQ(pat_num, 2);
    }
}

// Version 2, level L, mask 5, 60 digits, worked out by hand from the encoding rules.
TEST(QrModel1, HandComputedVersion2) {
    const std::string digits = "012345678901234567890123456789012345678901234567890123456789";
    ASSERT_EQ(Encode(MC_MODEL_QR1, "L5M,N" + digits), 0);
    ASSERT_EQ(Csize, 25);
    const int S = 25;

    // Bit stream: 4 zero bits, mode 0001, count 60 in 10 bits, 20 groups of 10 bits,
    // terminator, zero fill to 224 bits (28 bytes), pads to 36 data codewords; one
    // block, 10 EC codewords, no filler (46 = 36 + 10).
    Bits b;
    b.put(0, 4);
    b.put(1, 4);
    b.put(60, 10);
    for (int i = 0; i < 60; i += 3) b.put(static_cast<uint32_t>(std::stoi(digits.substr(i, 3))), 10);
    b.put(0, 4);
    while (b.n % 8) b.put(0, 1);
    ASSERT_EQ(b.bytes.size(), 28u);
    for (int k = 0; b.bytes.size() < 36; ++k) b.bytes.push_back(k % 2 ? 0x11 : 0xEC);
    std::vector<uint8_t> ec = RefEcc(b.bytes, 10);
    std::vector<uint8_t> all = b.bytes;
    all.insert(all.end(), ec.begin(), ec.end());
    ASSERT_EQ(std::vector<uint8_t>(Ccode, Ccode + 46), all);

    // Function patterns (dark) and reserved modules, by hand for S = 25.
    std::vector<std::vector<int>> dark(S, std::vector<int>(S, 0)), reserved(S, std::vector<int>(S, 0));
    auto finder = [&](int r0, int c0) {
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 7; ++c)
                dark[r0 + r][c0 + c] = (r == 0 || r == 6 || c == 0 || c == 6 || (r >= 2 && r <= 4 && c >= 2 && c <= 4));
    };
    finder(0, 0);
    finder(0, 18);
    finder(18, 0);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) reserved[r][c] = reserved[r][17 + c] = reserved[17 + r][c] = 1;
    for (int i = 8; i <= 16; ++i) {
        reserved[6][i] = reserved[i][6] = 1;
        dark[6][i] = dark[i][6] = (i % 2 == 0);
    }
    for (int i = 0; i <= 8; ++i) reserved[8][i] = 1;
    for (int i = 17; i <= 24; ++i) reserved[8][i] = reserved[i][8] = 1;
    for (int i = 0; i <= 7; ++i) reserved[i][8] = 1;
    dark[17][8] = 1;
    dark[24][24] = 1;
    for (int r = 23; r <= 24; ++r)
        for (int c = 23; c <= 24; ++c) reserved[r][c] = 1;
    for (int i = 13; i <= 16; ++i)  // extension areas at y = 16
        for (int j = 23; j <= 24; ++j) reserved[i][j] = reserved[j][i] = 1;

    // Format: level L (01), mask 5: ISO code word 0x6318 is 0x370A before its XOR with
    // 0x5412; model 1 XORs 0x2825 instead: 0x1F2F.
    const uint32_t fmt = 0x1F2F;
    const int rowsA[8] = {0, 1, 2, 3, 4, 5, 7, 8};
    const int colsA[7] = {7, 5, 4, 3, 2, 1, 0};
    for (int i = 0; i < 15; ++i) {
        const int bit = (fmt >> i) & 1;
        if (i < 8) {
            dark[rowsA[i]][8] = bit;
            dark[8][S - 1 - i] = bit;
        } else {
            dark[8][colsA[i - 8]] = bit;
            dark[S - 15 + i][8] = bit;
        }
    }

    // The 46 codeword blocks and the two extension blocks, in the order model 1 places them.
    const std::vector<Block> blocks = {
        {'V', 24, 24, 0},  {'V', 24, 20, 1},  {'V', 24, 16, -1}, {'V', 24, 12, 2},
        {'V', 22, 24, 3},  {'V', 22, 20, 4},  {'V', 22, 16, 5},  {'V', 22, 12, 6},
        {'H', 20, 24, 7},  {'H', 20, 22, 8},  {'H', 20, 20, 9},  {'H', 20, 18, 10},
        {'H', 20, 16, 11}, {'H', 20, 14, 12}, {'H', 20, 12, 13}, {'H', 20, 10, 14},
        {'H', 16, 24, -2}, {'H', 16, 22, 15}, {'H', 16, 20, 16}, {'H', 16, 18, 17},
        {'H', 16, 16, 18}, {'H', 16, 14, 19}, {'H', 16, 12, 20}, {'H', 16, 10, 21},
        {'H', 16, 8, 22},  {'H', 16, 5, 23},  {'H', 16, 3, 24},  {'H', 16, 1, 25},
        {'H', 12, 24, 26}, {'H', 12, 22, 27}, {'H', 12, 20, 28}, {'H', 12, 18, 29},
        {'H', 12, 16, 30}, {'H', 12, 14, 31}, {'H', 12, 12, 32}, {'H', 12, 10, 33},
        {'H', 12, 8, 34},  {'H', 12, 5, 35},  {'H', 12, 3, 36},  {'H', 12, 1, 37},
        {'V', 8, 16, 38},  {'V', 8, 12, 39},  {'V', 5, 16, 40},  {'V', 5, 12, 41},
        {'V', 3, 16, 42},  {'V', 3, 12, 43},  {'V', 1, 16, 44},  {'V', 1, 12, 45},
    };
    for (const Block& bl : blocks) {
        const uint8_t byte = bl.source >= 0 ? all[bl.source] : bl.source == -1 ? 0xAA : 0xF0;
        for (int i = 0; i < 8; ++i)
            if ((byte >> (7 - i)) & 1) {
                auto p = BitPos(bl, i);
                dark[p.first][p.second] = 1;
            }
    }

    // cell: unmasked with the format; icell: the free modules; mcell: cell XOR mask 5
    // over the free modules.
    for (int r = 0; r < S; ++r)
        for (int c = 0; c < S; ++c) {
            EXPECT_EQ(CellBit(cell, r, c), dark[r][c] != 0) << "cell " << r << "," << c;
            EXPECT_EQ(CellBit(icell, r, c), reserved[r][c] == 0) << "icell " << r << "," << c;
            const bool m5 = (r * c) % 2 + (r * c) % 3 == 0;
            const bool expect = (dark[r][c] != 0) != (m5 && reserved[r][c] == 0);
            EXPECT_EQ(CellBit(mcell, r, c), expect) << "mcell " << r << "," << c;
        }
}

// Structured append and error correction with filler codewords (version 7, level H:
// 3 blocks of 24 data and 46 EC codewords, 2 filler codewords).
TEST(QrModel1, StructuredAppendAndFiller) {
    ASSERT_EQ(Encode(MC_MODEL_QR1, "D0203A5,LM,N1"), 0);
    EXPECT_EQ(Ccode[0], 0x03);
    EXPECT_EQ(Ccode[1], 0x12);
    EXPECT_EQ(Ccode[2], 0xA5);
    EXPECT_EQ(Ccode[3] >> 4, 1);  // numeric mode indicator

    std::string digits(150, '9');
    ASSERT_EQ(Encode(MC_MODEL_QR1, "HM,N" + digits), 0);
    ASSERT_EQ(Csize, 45);
    for (int b = 0; b < 3; ++b) {
        std::vector<uint8_t> d(Ccode + 24 * b, Ccode + 24 * (b + 1));
        EXPECT_EQ(std::vector<uint8_t>(Ccode + 72 + 46 * b, Ccode + 72 + 46 * (b + 1)), RefEcc(d, 46)) << b;
    }
    EXPECT_EQ(Ccode[210], 0xEC);
    EXPECT_EQ(Ccode[211], 0x11);
}
