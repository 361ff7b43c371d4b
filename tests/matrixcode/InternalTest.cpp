// White-box tests of the encoder's steps against ISO/IEC 18004 facts and against
// straightforward reference implementations of the Parts' rules written here.
#include "qr_internal.h"
#include "GfReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace mc;
using namespace gfref;

namespace {

// Calls QRmain with a writable copy of the text that is exactly as long as the text. The tests
// then read the encoder's globals, which hold the state of the latest call only.
int Encode(int model, const std::string& text) {
    std::vector<unsigned char> b(text.begin(), text.end());
    // data() of an empty vector may be null. One spare byte gives a real pointer, while the length
    // passed below stays 0.
    if (b.empty()) b.push_back(0);
    return QRmain(model, b.data(), static_cast<int>(text.size()));
}

// ISO/IEC 18004 Table 9: error-correction codewords per block, QR model 2, per level.
const int kEcPerBlock[4][40] = {
    {7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
// Remainder bits per version (ISO/IEC 18004 Table 1).
int RemainderBits(int v) {
    // These are the modules left over when the data area is not a multiple of 8. Version 2, for
    // example, has 359 free modules: 44 codewords of 8 bits and 7 bits more.
    if (v == 1) return 0;
    if (v <= 6) return 7;
    if (v <= 13) return 0;
    if (v <= 20) return 3;
    if (v <= 27) return 4;
    if (v <= 34) return 3;
    return 0;
}
// Degrees of the generator polynomials that coef_tbl holds.
bool InCoefTable(int d) {
    // Lists the degrees that follow no simple rule, even ones among them; the return below adds
    // the even degrees from 20 to 68.
    static const int kOdd[] = {2, 5, 6, 7, 8, 10, 13, 14, 15, 16, 17, 18};
    for (int x : kOdd)
        if (x == d) return true;
    return d >= 20 && d <= 68 && d % 2 == 0;
}

// Plain GF(256) arithmetic for the references.

std::vector<std::vector<int>> Matrix() {
    // Copies the working matrix wmcell into plain integers, as [row][column] with 1 for dark, so
    // that the reference counts share no bit handling with the code under test. Csize must already
    // belong to the symbol in wmcell.
    const int s = Csize;
    std::vector<std::vector<int>> m(static_cast<size_t>(s), std::vector<int>(static_cast<size_t>(s)));
    for (int r = 0; r < s; ++r)
        for (int c = 0; c < s; ++c) m[r][c] = getbit(wmcell, r, c);
    return m;
}

// Counts 2 by 2 squares of one colour, overlapping ones included: a 3 by 3 area of one colour
// counts 4. The result is a bare count, and callers apply the weight of 3.
int RefBlocks(const std::vector<std::vector<int>>& m) {
    const int s = static_cast<int>(m.size());
    int n = 0;
    for (int y = 0; y + 1 < s; ++y)
        for (int x = 0; x + 1 < s; ++x)
            if (m[y][x] == m[y][x + 1] && m[y][x] == m[y + 1][x] && m[y][x] == m[y + 1][x + 1]) ++n;
    return n;
}

// Scores one row or column from its run lengths. The list starts and ends with a light run, of
// length 0 if need be, so even positions are light and odd ones dark. The line ##..######..##
// becomes 0, 2, 2, 6, 2, 2, 0.
int RefLine(const std::vector<int>& line) {
    std::vector<int> runs;
    // Starting with light and length 0 makes a line that begins dark record an empty light run
    // first, which keeps dark runs at odd positions.
    int colour = 0, len = 0;
    for (int v : line) {
        if (v == colour) {
            ++len;
        } else {
            runs.push_back(len);
            colour = v;
            len = 1;
        }
    }
    runs.push_back(len);
    // A line that ends dark gets an empty light run, so that a finder-like pattern touching the
    // far edge still has a light neighbour to test.
    if (colour == 1) runs.push_back(0);
    int p = 0;
    // Long runs are scored before the edge runs are overwritten; afterwards each edge would count
    // as a run of 127 and add 125. A run of 5 gives 3, a run of 26 gives 24.
    for (int r : runs)
        if (r >= 5) p += r - 2;
    // The light area outside the symbol counts as part of the edge runs, and 127 stands in for its
    // width. When the line is one single light run, both statements write the same element.
    runs.front() = 127;
    runs.back() = 127;
    // Steps over the dark runs only. The bound leaves room for the five runs of the pattern and
    // the light run behind it at i + 5.
    for (size_t i = 1; i + 5 < runs.size(); i += 2) {
        // The first dark run sets the unit u for the ratio 1:1:3:1:1, and one light neighbour of
        // at least 4u is enough for the 40 points. In 0, 2, 2, 6, 2, 2, 0 the unit is 2 and the
        // middle run is 3 times 2.
        int u = runs[i];
        if (runs[i + 1] == u && runs[i + 3] == u && runs[i + 4] == u && runs[i + 2] == 3 * u &&
            (runs[i - 1] >= 4 * u || runs[i + 5] >= 4 * u))
            p += 40;
    }
    return p;
}

int RefBalance(const std::vector<std::vector<int>>& m) {
    const int s = static_cast<int>(m.size());
    int dark = 0;
    for (auto& row : m)
        for (int v : row) dark += v;
    // The order of the integer divisions matters. For side 21, 441 / 100 is cut to 4, so 220 dark
    // modules give 55 and not the true 49 percent.
    int p = dark / (s * s / 100);
    // Division truncates towards zero, so values from 46 to 54 cost nothing: 54 gives 0, 55 gives
    // 1 and 43 gives -1.
    int k = (p - 50) / 5;
    return 10 * std::abs(k);
}

// Adds the line scores of rows and columns to the balance. The 2 by 2 squares are left out because
// check_pattern, which this mirrors, does not count them either.
int RefPenalty(const std::vector<std::vector<int>>& m) {
    const int s = static_cast<int>(m.size());
    int p = 0;
    for (int r = 0; r < s; ++r) p += RefLine(m[r]);
    for (int c = 0; c < s; ++c) {
        std::vector<int> col(static_cast<size_t>(s));
        for (int r = 0; r < s; ++r) col[r] = m[r][c];
        p += RefLine(col);
    }
    return p + RefBalance(m);
}

// Sets up the matrices of a model and version without codewords.
void BuildFunctionPatterns(int model, int verIndex) {
    // The drawing steps below take no arguments and work on globals, so model, version index and
    // size are set before them. A test that calls this replaces whatever symbol an earlier Encode
    // left there.
    modelNo = model;
    Cver = verIndex;
    // The index counts from 0: Micro QR runs from 11 for index 0 to 17 for index 3, and QR from 21
    // to 177 for index 39.
    Csize = model == MC_MODEL_MICRO ? 2 * verIndex + 11 : 4 * verIndex + 21;
    clrcell();
    if (model != MC_MODEL_MICRO) k3mark();
    make_inst();
}

// Counts the set bits of wicell. A set bit marks a module open to codewords, and function patterns
// have theirs cleared.
int FreeModules() {
    int n = 0;
    for (int r = 0; r < Csize; ++r)
        for (int c = 0; c < Csize; ++c) n += getbit(wicell, r, c);
    return n;
}

}  // namespace

// ---- tables -------------------------------------------------------------------------

TEST(QrTables, Model2RowsAddUp) {
    for (int v = 1; v <= 40; ++v) {
        const VersionInfo& vi = vinfo[MC_MODEL_QR2][v - 1];
        for (int l = 0; l < 4; ++l) {
            const int ec = kEcPerBlock[l][v - 1];
            // Ties the table to the standard: in version 5 at Q, 62 data codewords and 4 blocks of
            // 18 make 134 in total.
            EXPECT_EQ(vi.total, vi.data[l] + vi.blocks[l] * ec) << "version " << v << " level " << l;
            EXPECT_EQ((vi.total - vi.data[l]) % vi.blocks[l], 0) << "version " << v << " level " << l;
            // The encoder needs a generator polynomial for each degree the table calls for, so the
            // degree must be one of those known to be held.
            EXPECT_TRUE(InCoefTable(ec)) << "degree " << ec;
        }
        BuildFunctionPatterns(MC_MODEL_QR2, v - 1);
        // Compares the table with the drawn matrix: version 1 has 26 codewords and no remainder,
        // so 208 modules must stay free. A pattern drawn one module too large or too small shows
        // up here.
        EXPECT_EQ(FreeModules(), vi.total * 8 + RemainderBits(v)) << "version " << v;
    }
    EXPECT_EQ(vinfo[MC_MODEL_QR2][39].total, 3706);
    // The largest symbol has to fit the codeword arrays.
    EXPECT_LE(3706, MC_CODE_BYTES);
}

TEST(QrTables, MicroRowsAddUp) {
    for (int v = 0; v < 4; ++v) {
        const VersionInfo& vi = vinfo[MC_MODEL_MICRO][v];
        BuildFunctionPatterns(MC_MODEL_MICRO, v);
        for (int l = 0; l < 4; ++l) {
            // A data count of 0 marks a level that this version does not offer, and the bit table
            // must agree. Going on would divide the symbol by rules that do not apply to it.
            if (vi.data[l] == 0) {
                EXPECT_EQ(micro_nbit[v][l], 0);
                continue;
            }
            const int bits = micro_nbit[v][l];
            // In M1 and M3 the last data codeword has only 4 bits. M1 has 3 data codewords and 24
            // - 4 = 20 bits; M2 and M4 use whole bytes.
            EXPECT_EQ(bits, (v % 2 == 0) ? 8 * vi.data[l] - 4 * (v == 0 || v == 2) : 8 * vi.data[l]);
            EXPECT_EQ(vi.blocks[l], 1);
            const int ec = vi.total - vi.data[l];
            EXPECT_TRUE(InCoefTable(ec)) << "degree " << ec;
            // Micro QR has no remainder bits, so data and error correction fill the free modules
            // exactly: M1 has 20 + 8 * 2 = 36.
            EXPECT_EQ(FreeModules(), bits + 8 * ec) << "M" << v + 1 << " level " << l;
        }
    }
}

TEST(QrTables, IndicatorTables) {
    // Widths of the character count. The rows are versions 1 to 9, 10 to 26 and 27 to 40, the
    // columns numeric, alphanumeric, byte and Kanji.
    const uint8_t nch[3][4] = {{10, 9, 8, 8}, {12, 11, 16, 10}, {14, 13, 16, 12}};
    EXPECT_EQ(0, std::memcmp(nch, nch_indicate, sizeof nch));
    // The rows are M1 to M4. The first four columns are count widths in the mode order above, the
    // fifth is the width of the mode indicator, which M1 lacks. Entries for modes that a version
    // does not offer, such as Kanji in M1, are compared as well.
    const uint8_t mi[4][5] = {{3, 2, 2, 1, 0}, {4, 3, 3, 2, 1}, {5, 4, 4, 3, 2}, {6, 5, 5, 4, 3}};
    EXPECT_EQ(0, std::memcmp(mi, micro_indicate, sizeof mi));
    const char* set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    // The table is indexed from the space character, so a space is found at index 0 and has the
    // value 36.
    for (int i = 0; i < 45; ++i) EXPECT_EQ(bcwtbl[set[i] - 0x20], i) << set[i];
}

TEST(QrTables, GaloisField) {
    // Zero has no logarithm. The entry 256 lies outside the real range of 0 to 254 and so cannot
    // be mistaken for one.
    EXPECT_EQ(gf.log[0], 256);
    // Stops at 254 because the powers of 2 repeat from 255 on, where the logarithm would no longer
    // be unique.
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(gf.exp[i], GfPow2(i));
        EXPECT_EQ(gf.log[gf.exp[i]], i);
    }
}

TEST(QrTables, GeneratorPolynomialsFromTheirRoots) {
    for (int d = 1; d <= kMaxEcDegree; ++d) {
        // A polynomial is stored as exponents of alpha, highest power first, with d + 1 entries.
        // The leading entry 0 therefore means the coefficient 1.
        const uint8_t* g = genpoly.p[d];
        EXPECT_EQ(g[0], 0) << "monic, degree " << d;
        // g(alpha^i) = 0 for i = 0 .. d - 1, and not at alpha^d
        for (int i = 0; i <= d; ++i) {
            uint8_t x = GfPow2(i), acc = 0;
            // Evaluates the polynomial at x by Horner's rule. XOR is the addition of this field,
            // and GfPow2 turns the stored exponent back into a coefficient.
            for (int j = 0; j <= d; ++j) acc = static_cast<uint8_t>(GfMul(acc, x) ^ GfPow2(g[j]));
            // The d roots and a non-root next to them pin down the polynomial: one with a missing
            // factor fails the first check, and one with the following factor in place of another
            // fails the second.
            if (i < d)
                EXPECT_EQ(acc, 0) << "degree " << d << " root " << i;
            else
                EXPECT_NE(acc, 0) << "degree " << d;
        }
    }
    // ISO/IEC 18004 Annex A, degrees 7 and 10.
    const uint8_t g7[] = {0, 87, 229, 146, 149, 238, 102, 21};
    EXPECT_EQ(0, std::memcmp(genpoly.p[7], g7, sizeof g7));
    const uint8_t g10[] = {0, 251, 67, 46, 61, 118, 70, 64, 94, 32, 45};
    EXPECT_EQ(0, std::memcmp(genpoly.p[10], g10, sizeof g10));
}

TEST(QrTables, VersionInformation) {
    // Entries are indexed by version less one. Only versions from 7 on carry this information, so
    // the loop below starts there too.
    EXPECT_EQ(verInfo.v[6], 0x07C94u);
    EXPECT_EQ(verInfo.v[7], 0x085BCu);
    EXPECT_EQ(verInfo.v[8], 0x09A99u);
    EXPECT_EQ(verInfo.v[9], 0x0A4D3u);
    EXPECT_EQ(verInfo.v[39], 0x28C69u);
    for (uint32_t v = 7; v <= 40; ++v) {
        uint32_t code = verInfo.v[v - 1];
        EXPECT_EQ(code >> 12, v);
        // Long division over bits: wherever a bit from 17 down to 12 is set, the generator is
        // shifted under it and subtracted by XOR. What remains is the 12-bit remainder, which is 0
        // for a valid code.
        for (int i = 17; i >= 12; --i)  // divisible by the generator 0x1F25
            if (code & (1u << i)) code ^= 0x1F25u << (i - 12);
        EXPECT_EQ(code, 0u) << "version " << v;
    }
}

TEST(QrTables, FormatInformation) {
    // ISO/IEC 18004 Annex C: format information of QR model 2 by level and mask.
    const uint16_t iso[4][8] = {
        {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976},  // L
        {0x5412, 0x5125, 0x5E7C, 0x5B4B, 0x45F9, 0x40CE, 0x4F97, 0x4AA0},  // M
        {0x355F, 0x3068, 0x3F31, 0x3A06, 0x24B4, 0x2183, 0x2EDA, 0x2BED},  // Q
        {0x1689, 0x13BE, 0x1CE7, 0x19D0, 0x0762, 0x0255, 0x0D0C, 0x083B},  // H
    };
    // format_word takes only the mask and finds model and level in globals, so the test sets these
    // itself.
    modelNo = MC_MODEL_QR2;
    for (int l = 0; l < 4; ++l)
        for (int m = 0; m < 8; ++m) {
            Clvl = l;
            EXPECT_EQ(format_word(m), iso[l][m]) << "level " << l << " mask " << m;
        }
    modelNo = MC_MODEL_QR1;
    for (int l = 0; l < 4; ++l)
        for (int m = 0; m < 8; ++m) {
            Clvl = l;
            // Model 1 masks the same 15-bit code with 0x2825 in place of 0x5412. The first XOR
            // removes the model 2 mask and the second applies the other: for L and mask 0, 0x77C4
            // becomes 0x23D6 and then 0x0BF3.
            EXPECT_EQ(format_word(m), iso[l][m] ^ 0x5412u ^ 0x2825u);
        }
    Clvl = 0;
    // A mask number past the last pattern must give 0.
    EXPECT_EQ(format_word(8), 0u);
}

TEST(QrTables, AlignmentPatternPositions) {
    // ISO/IEC 18004 Annex E, versions 2 to 40.
    const std::vector<std::vector<int>> iso = {
        {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34}, {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50},
        {6, 30, 54}, {6, 32, 58}, {6, 34, 62}, {6, 26, 46, 66}, {6, 26, 48, 70}, {6, 26, 50, 74},
        {6, 30, 54, 78}, {6, 30, 56, 82}, {6, 30, 58, 86}, {6, 34, 62, 90}, {6, 28, 50, 72, 94},
        {6, 26, 50, 74, 98}, {6, 30, 54, 78, 102}, {6, 28, 54, 80, 106}, {6, 32, 58, 84, 110},
        {6, 30, 58, 86, 114}, {6, 34, 62, 90, 118}, {6, 26, 50, 74, 98, 122}, {6, 30, 54, 78, 102, 126},
        {6, 26, 52, 78, 104, 130}, {6, 30, 56, 82, 108, 134}, {6, 34, 60, 86, 112, 138},
        {6, 30, 58, 86, 114, 142}, {6, 34, 62, 90, 118, 146}, {6, 30, 54, 78, 102, 126, 150},
        {6, 24, 50, 76, 102, 128, 154}, {6, 28, 54, 80, 106, 132, 158}, {6, 32, 58, 84, 110, 136, 162},
        {6, 26, 54, 82, 110, 138, 166}, {6, 30, 58, 86, 114, 142, 170},
    };
    for (int v = 2; v <= 40; ++v) {
        int c[8];
        // The centres are written to c and their number is returned. Version 40 has seven, so the
        // eight entries suffice.
        int n = alignment_centres(4 * v + 17, c);
        EXPECT_EQ(std::vector<int>(c, c + n), iso[v - 2]) << "version " << v;
        // the matrix holds a pattern at each pair not on a finder: its centre dark, the
        // ring around the centre light
        BuildFunctionPatterns(MC_MODEL_QR2, v - 1);
        const int s = Csize;
        int patterns = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const int r = iso[v - 2][i], col = iso[v - 2][j];
                // Of the n * n pairs of centres, three would fall on the finder patterns in the
                // top left, top right and bottom left corners. No pattern is drawn there.
                const bool onFinder = (r < 9 && col < 9) || (r < 9 && col > s - 9) || (r > s - 9 && col < 9);
                if (onFinder) continue;
                ++patterns;
                EXPECT_TRUE(getbit(wcell, r, col)) << v;
                EXPECT_FALSE(getbit(wcell, r - 1, col)) << v;
                EXPECT_TRUE(getbit(wcell, r - 2, col - 2)) << v;
                // The centre must also be closed to codewords, or data would be written over the
                // pattern.
                EXPECT_FALSE(getbit(wicell, r, col)) << v;
            }
        // Guards the skipping above: version 2 has 4 - 3 = 1 pattern and version 7 has 9 - 3 = 6.
        EXPECT_EQ(patterns, n * n - 3) << v;
    }
    // version 7 information in both blocks
    BuildFunctionPatterns(MC_MODEL_QR2, 6);
    for (int i = 0; i < 18; ++i) {
        // Bit 0 is the lowest bit and sits in the corner at row 0, column 34. Three bits fill a
        // row, so bit 17 ends at row 5, column 36. The second block is the first with rows and
        // columns swapped.
        const bool b = (0x07C94 >> i) & 1;
        EXPECT_EQ(getbit(wcell, i / 3, 45 - 11 + i % 3), b);
        EXPECT_EQ(getbit(wcell, 45 - 11 + i % 3, i / 3), b);
    }
}

// ---- bit stream and error correction ------------------------------------------------


TEST(QrBitStream, FourteenDigitsLevelM) {
    // Rebuilds the stream by hand: mode 1, the count 14 in 10 bits, four groups of three digits in
    // 10 bits each and the last two digits in 7, which makes 61. The group 012 is the number 12.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "MM,N01234567890123"), 0);
    EXPECT_EQ(Csize, 21);
    Bits b;
    b.put(1, 4);
    b.put(14, 10);
    b.put(12, 10);
    b.put(345, 10);
    b.put(678, 10);
    b.put(901, 10);
    b.put(23, 7);
    EXPECT_EQ(b.n, 61);
    b.put(0, 4);  // terminator
    while (b.n % 8) b.put(0, 1);
    // With the terminator the stream has 65 bits and fills 9 bytes. The remaining 7 of the 16 data
    // codewords alternate, starting with 0xEC.
    for (int k = 0; b.bytes.size() < 16; ++k) b.bytes.push_back(k % 2 ? 0x11 : 0xEC);
    EXPECT_EQ(std::vector<uint8_t>(Ccode, Ccode + 16), b.bytes);
    // Ccode holds the codewords in plain order, error correction directly behind the data.
    EXPECT_EQ(std::vector<uint8_t>(Ccode + 16, Ccode + 26), RefEcc(b.bytes, 10));
}

TEST(QrBitStream, HelloWorldOneM) {
    // The example of ISO/IEC 18004 (1-M "HELLO WORLD"), as widely reproduced.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "MM,HELLO WORLD"), 0);
    // The first two values show the head: mode 0010 and the count 11 in 9 bits, 000001011, give
    // 00100000 (32) and the start of 01011011 (91).
    const uint8_t data[16] = {32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17};
    const uint8_t ec[10] = {196, 35, 39, 119, 235, 215, 231, 226, 93, 23};
    EXPECT_EQ(0, std::memcmp(Ccode, data, 16));
    EXPECT_EQ(0, std::memcmp(Ccode + 16, ec, 10));
}

TEST(QrBitStream, StructuredAppendHead) {
    // The 20-bit head comes before the first segment: 3 as its mode, position less one, total less
    // one, then the parity byte. The stream begins 0x31, 0x2A.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "D0203A5,LM,N1"), 0);
    Bits b;
    b.put(3, 4);
    b.put(1, 4);
    b.put(2, 4);
    b.put(0xA5, 8);
    b.put(1, 4);
    b.put(1, 10);
    b.put(1, 4);
    ASSERT_EQ(b.n, 38);
    // Only the four full bytes are compared. The last 6 of the 38 bits share their byte with the
    // terminator, which the reference does not write.
    EXPECT_EQ(0, std::memcmp(Ccode, b.bytes.data(), 4));
}

TEST(QrBitStream, MicroTwoAndFiveDigits) {
    // M1, two digits: 3 + 7 bits, terminator 3, zero fill; the 4-bit third codeword is
    // 0000; the two EC codewords follow the 20 data bits and straddle bytes.
    ASSERT_EQ(Encode(MC_MODEL_MICRO, "LM,N12"), 0);
    EXPECT_EQ(Csize, 11);
    EXPECT_EQ(Ccode[0], 0x43);  // 010 0001100 000 ...
    EXPECT_EQ(Ccode[1], 0x00);
    // The error correction treats the 4-bit codeword as a whole byte, here 0x00.
    std::vector<uint8_t> ec = RefEcc({0x43, 0x00, 0x00}, 2);
    // The data ends at bit 20, in the middle of a byte, so each error codeword is split: its high
    // half completes one byte and its low half opens the next.
    EXPECT_EQ(Ccode[2], ec[0] >> 4);
    EXPECT_EQ(Ccode[3], static_cast<uint8_t>((ec[0] << 4) | (ec[1] >> 4)));
    EXPECT_EQ(Ccode[4], static_cast<uint8_t>(ec[1] << 4));

    // M1, five digits: 3 + 17 = 20 bits fill the capacity, no terminator.
    ASSERT_EQ(Encode(MC_MODEL_MICRO, "LM,N12345"), 0);
    Bits b;
    b.put(5, 3);
    b.put(123, 10);
    b.put(45, 7);
    // The last 4 data bits enter the calculation as the high half of a byte whose low half is
    // zero, though in the symbol only those 4 bits are stored.
    ec = RefEcc({b.bytes[0], b.bytes[1], static_cast<uint8_t>(b.bytes[2] & 0xF0)}, 2);
    EXPECT_EQ(Ccode[0], b.bytes[0]);
    EXPECT_EQ(Ccode[1], b.bytes[1]);
    EXPECT_EQ(Ccode[2], static_cast<uint8_t>((b.bytes[2] & 0xF0) | (ec[0] >> 4)));
}

TEST(QrBitStream, MicroM3PadsAndLastNibble) {
    // M3-M with one byte: 2 + 4 + 8 bits, terminator 7 bits, zero fill, pad codewords,
    // and the 4-bit ninth codeword is 0000; the EC codewords follow at bit 68.
    ASSERT_EQ(Encode(MC_MODEL_MICRO, "MM,B0001a"), 0);
    ASSERT_EQ(Csize, 15);
    Bits b;
    b.put(2, 2);
    b.put(1, 4);
    b.put('a', 8);
    b.put(0, 7);
    while (b.n % 8) b.put(0, 1);
    // The stream is 14 bits, 21 with the terminator and 24 after the fill, so 5 pad codewords
    // bring it to 8 bytes. The short ninth codeword gets no pad pattern but zeros.
    for (int k = 0; b.bytes.size() < 8; ++k) b.bytes.push_back(k % 2 ? 0x11 : 0xEC);
    b.bytes.push_back(0);  // 4-bit last data codeword
    EXPECT_EQ(std::vector<uint8_t>(Ccode, Ccode + 8), std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + 8));
    std::vector<uint8_t> ec = RefEcc(b.bytes, 8);
    EXPECT_EQ(Ccode[8], ec[0] >> 4);
    // Eight full bytes and 4 bits make 68, so each byte from here on joins the low half of one
    // error codeword to the high half of the next.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(Ccode[8 + i], static_cast<uint8_t>((ec[i - 1] << 4) | (ec[i] >> 4))) << i;
    EXPECT_EQ(Ccode[16], static_cast<uint8_t>(ec[7] << 4));
}

TEST(QrErrorCorrection, BlocksAndInterleavingVersion5Q) {
    std::mt19937 rng(5);
    std::string t;
    // Lower-case letters keep the text in one byte segment of 4 + 8 + 440 = 452 bits. Version 4 at
    // Q holds 384 and version 5 holds 496, which forces the block layout under test.
    for (int i = 0; i < 55; ++i) t.push_back(static_cast<char>('a' + rng() % 26));
    ASSERT_EQ(Encode(MC_MODEL_QR2, "QA," + t), 0);
    ASSERT_EQ(Csize, 37);
    // 2 blocks of 15, 2 of 16 data codewords, 18 EC codewords each
    const int len[4] = {15, 15, 16, 16};
    int start[4] = {0, 15, 30, 46};
    for (int b = 0; b < 4; ++b) {
        std::vector<uint8_t> d(Ccode + start[b], Ccode + start[b] + len[b]);
        // In Ccode the error codewords of the blocks follow all 62 data codewords, 18 per block
        // and in block order.
        EXPECT_EQ(std::vector<uint8_t>(Ccode + 62 + 18 * b, Ccode + 62 + 18 * (b + 1)), RefEcc(d, 18)) << b;
    }
    // iCcode takes one codeword from each block in turn. The short blocks come first and run out
    // after 15 rounds, so round 16 draws on the last two blocks only; the error codewords follow
    // in the same way. That is 60 + 2 + 72 = 134.
    int k = 0;
    for (int i = 0; i < 15; ++i)
        for (int b = 0; b < 4; ++b) EXPECT_EQ(iCcode[k++], Ccode[start[b] + i]);
    EXPECT_EQ(iCcode[k++], Ccode[start[2] + 15]);
    EXPECT_EQ(iCcode[k++], Ccode[start[3] + 15]);
    for (int i = 0; i < 18; ++i)
        for (int b = 0; b < 4; ++b) EXPECT_EQ(iCcode[k++], Ccode[62 + 18 * b + i]);
    EXPECT_EQ(k, 134);
}

TEST(QrErrorCorrection, RsEncodeMatchesLongDivision) {
    std::mt19937 rng(11);
    for (int deg : {2, 5, 7, 10, 13, 17, 18, 22, 30, 44, 68}) {
        // Lengths from 1 to 120 include data shorter than the degree, where the division still has
        // to run over the appended zeros.
        std::vector<uint8_t> d(1 + rng() % 120);
        for (auto& x : d) x = static_cast<uint8_t>(rng());
        std::vector<uint8_t> e(static_cast<size_t>(deg));
        rs_encode(d.data(), static_cast<int>(d.size()), e.data(), deg);
        EXPECT_EQ(e, RefEcc(d, deg)) << deg;
    }
}

// ---- version choice and segmentation ------------------------------------------------

TEST(QrVersionChoice, CountIndicatorRanges) {
    // The version functions are called directly here, without QRmain to set the model and the
    // append mode. A leftover structured append mode would add its head and shift the limits.
    modelNo = MC_MODEL_QR2;
    Jmode = 0;
    std::string digits(7089, '1');
    qrdata s{0, 0, reinterpret_cast<unsigned char*>(&digits[0])};
    // 552 digits L: version 9 (index 8); 553: index 9 with the 12-bit count
    s.length = 552;
    // The result is an index, so 8 is version 9: 4 + 10 + 1840 = 1854 bits fit its 1856, and one
    // digit more needs 1858.
    EXPECT_EQ(getversion12(1, &s, 0), 8);
    s.length = 553;
    EXPECT_EQ(getversion12(1, &s, 0), 9);
    // The argument is a version index as well: 9 and 26 are the first versions of the second and
    // third count ranges.
    EXPECT_EQ(getNumcharBitLen(9, MODE_NUM), 12);
    EXPECT_EQ(getNumcharBitLen(26, MODE_NUM), 14);
    s.length = 7089;
    EXPECT_EQ(getversion12(1, &s, 0), 39);
    s.length = 7090;
    EXPECT_EQ(getversion12(1, &s, 0), -1);
    EXPECT_EQ(getversion12(0, &s, 0), 0);  // no segment: the smallest version

    modelNo = MC_MODEL_MICRO;
    s.length = 5;
    EXPECT_EQ(getversionMicro(1, &s, 0), 0);
    EXPECT_EQ(getversionMicro(1, &s, 3), -1);  // no Micro version has level H
    EXPECT_EQ(getversionMicro(0, &s, 2), 3);   // Q only in M4, even without data
    s.mode = MODE_BYTE;
    s.length = 1;
    EXPECT_EQ(getversionMicro(1, &s, 0), 2);   // byte mode skips M1 and M2
}

TEST(QrSegmentation, CostsAndMergedModes) {
    modelNo = MC_MODEL_QR2;
    // The merged mode is one that can carry both runs: digits fit into alphanumeric, but Kanji
    // next to another mode leaves only byte. With the end marker nothing is merged.
    EXPECT_EQ(gouseiMode(MODE_NUM, MODE_ALNUM), MODE_ALNUM);
    EXPECT_EQ(gouseiMode(MODE_KANJI, MODE_KANJI), MODE_KANJI);
    EXPECT_EQ(gouseiMode(MODE_KANJI, MODE_NUM), MODE_BYTE);
    EXPECT_EQ(gouseiMode(MODE_ALNUM, MODE_BYTE), MODE_BYTE);
    EXPECT_EQ(gouseiMode(MODE_ALNUM, MODE_END), MODE_END);
    // Bits of a whole segment: mode indicator, count and data. Three alphanumeric characters are a
    // pair in 11 bits and a single one in 6. The last argument is the version index.
    EXPECT_EQ(bit_calc(MODE_ALNUM, 3, 0), 4 + 9 + 17);
    EXPECT_EQ(bit_calc(MODE_NUM, 3, 0), 4 + 10 + 10);
    EXPECT_EQ(bit_calc(MODE_ALNUM, 6, 0), 46);
    EXPECT_EQ(bit_calc(MODE_BYTE, 6, 0), 60);
    // The length of a Kanji segment is in bytes, so 4 means two characters of 13 bits.
    EXPECT_EQ(bit_calc(MODE_KANJI, 4, 0), 4 + 8 + 26);
    // Index 9 is version 10, where the byte count grows from 8 to 16 bits. Costs depend on the
    // version in this way, and so may the best segmentation.
    EXPECT_EQ(bit_calc(MODE_BYTE, 6, 9), 4 + 16 + 48);
    modelNo = MC_MODEL_MICRO;
    // In Micro QR a version of -1 is costed like M1: a 3-bit count and no mode indicator.
    EXPECT_EQ(bit_indicator(MODE_NUM, -1), 3);
    EXPECT_EQ(bit_indicator(MODE_BYTE, 3), 5 + 3);
    const uint8_t k[2] = {0xEB, 0xC0};
    // 0xEBBF is the last pair accepted as Kanji and 0xEBC0 the first beyond it. A single byte left
    // over is never a pair, and 0x7F is not a valid trail byte even behind a valid lead.
    EXPECT_EQ(chk_mode(k, 2), MODE_BYTE);
    const uint8_t k2[2] = {0xEB, 0xBF};
    EXPECT_EQ(chk_mode(k2, 2), MODE_KANJI);
    EXPECT_EQ(chk_mode(k2, 1), MODE_BYTE);
    const uint8_t k3[2] = {0x81, 0x7F};
    EXPECT_EQ(chk_mode(k3, 2), MODE_BYTE);
    const uint8_t lower[1] = {'a'};
    EXPECT_EQ(chk_mode(lower, 1), MODE_BYTE);
}

TEST(QrSegmentation, LongTextTakesAtMost7366) {
    modelNo = MC_MODEL_QR2;
    Clvl = 0;
    Jmode = 0;
    std::string t(8000, '5');
    // The return value is the number of characters taken, cut to what cdata holds. That is still
    // more than the 7089 digits of version 40, so no version is found.
    EXPECT_EQ(auto_conv(qdata, reinterpret_cast<const uint8_t*>(t.data()), cdata, 8000), 7366);
    EXPECT_EQ(Cver, -1);
}

TEST(QrSegmentation, VersionAboveNineRescans) {
    // 700 digits and letters: the first scan assumes versions 1-9; the result lies
    // above, the second scan uses the longer count indicators and is accepted.
    std::string t;
    // Each round costs 114 bits for the digits and 68 for the letters, so 20 rounds need about
    // 3640 bits, well above the 1856 of version 9 at L.
    for (int i = 0; i < 20; ++i) t += std::string(30, '7') + "ABCDEFGHIJ";
    ASSERT_EQ(Encode(MC_MODEL_QR2, "LA," + t), 0);
    EXPECT_GE(Cver, 9);
    // The lengths must add up to the text: a second scan that added to the first one's segments,
    // or resumed midway, would give another sum.
    int total = 0;
    for (int i = 0; i < Blksu; ++i) total += qdata[i].length;
    EXPECT_EQ(total, static_cast<int>(t.size()));
}

// ---- masks --------------------------------------------------------------------------

TEST(QrMask, PatternsFollowTheFormulas) {
    modelNo = MC_MODEL_QR2;
    // The largest size covers each coordinate that a mask can meet, including the word borders
    // inside a row.
    Csize = 177;
    clrcell();
    for (int p = 0; p < 8; ++p) {
        mkmask_pattern(p);
        for (int i = 0; i < 177; ++i)
            for (int j = 0; j < 177; ++j) {
                // The conditions are those of the standard with i as row and j as column. Patterns
                // 1 and 2 use one coordinate each, so they would expose swapped axes.
                bool e = false;
                switch (p) {
                    case 0: e = (i + j) % 2 == 0; break;
                    case 1: e = i % 2 == 0; break;
                    case 2: e = j % 3 == 0; break;
                    case 3: e = (i + j) % 3 == 0; break;
                    case 4: e = ((i / 2) + (j / 3)) % 2 == 0; break;
                    case 5: e = (i * j) % 2 + (i * j) % 3 == 0; break;
                    case 6: e = ((i * j) % 2 + (i * j) % 3) % 2 == 0; break;
                    case 7: e = ((i + j) % 2 + (i * j) % 3) % 2 == 0; break;
                }
                // ASSERT stops at the first wrong module; a wrong pattern could otherwise report
                // thousands of the 31329.
                ASSERT_EQ(getbit(wmcell, i, j), e) << p << " " << i << " " << j;
            }
    }
}

TEST(QrMask, FormatPlacement) {
    ASSERT_EQ(Encode(MC_MODEL_QR2, "Q6A,FORMAT"), 0);
    const int s = Csize;
    const uint32_t f = 0x2EDA;  // Q, mask 6
    // Both lists step over 6, because row 6 and column 6 belong to the timing patterns.
    const int rowsA[8] = {0, 1, 2, 3, 4, 5, 7, 8};
    const int colsA[7] = {7, 5, 4, 3, 2, 1, 0};
    for (int i = 0; i < 8; ++i) {
        // Bit 0 is the lowest bit. The first copy runs down column 8 from the top, the second
        // along row 8 from the right edge, so each bit appears twice in the symbol.
        EXPECT_EQ(getbit(wmcell, rowsA[i], 8), ((f >> i) & 1) != 0) << i;
        EXPECT_EQ(getbit(wmcell, 8, s - 1 - i), ((f >> i) & 1) != 0) << i;
    }
    for (int i = 8; i < 15; ++i) {
        EXPECT_EQ(getbit(wmcell, 8, colsA[i - 8]), ((f >> i) & 1) != 0) << i;
        // The second copy continues at row s - 7. Row s - 8 of this column is the dark module
        // checked below and holds no format bit.
        EXPECT_EQ(getbit(wmcell, s - 15 + i, 8), ((f >> i) & 1) != 0) << i;
    }
    EXPECT_TRUE(getbit(wmcell, s - 8, 8));  // dark module
}

TEST(QrMask, BlockCountAndPenaltyMatchReferences) {
    std::mt19937 rng(3);
    for (int t = 0; t < 12; ++t) {
        // Picks one of the 40 QR sizes, 21 to 177, so that rows of one, two and three 64-bit words
        // can occur.
        const int side = 21 + 4 * static_cast<int>(rng() % 40);
        modelNo = MC_MODEL_QR2;
        Csize = side;
        clrcell();
        std::memset(wmcell, 0, sizeof wmcell);
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                // runs of random lengths, so that long runs and finder-like patterns occur
                bool dark = (rng() % 7) < 3 || (r % 11 == 0 && c % 13 < 7);
                // Three modules in seven are dark at random, and each eleventh row also gets dark
                // stretches of 7, long enough for the run rule.
                if (dark) setbit(wmcell, r, c); else clrbit(wmcell, r, c);
            }
        auto m = Matrix();
        EXPECT_EQ(check_block(), RefBlocks(m)) << side;
        EXPECT_EQ(check_pattern(), RefPenalty(m)) << side;
    }
}

TEST(QrMask, LinePenaltyExamples) {
    // Packs a drawn line as the matrix rows are packed: module i is bit i % 64 of word i / 64, and
    // # is dark. The three words have room for the 177 modules of the widest symbol.
    auto line = [](const std::string& s) {
        uint64_t w[kWords] = {0, 0, 0};
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == '#') w[i >> 6] |= uint64_t(1) << (i & 63);
        return line_penalty(w, static_cast<int>(s.size()));
    };
    EXPECT_EQ(line(".........................."), 24);           // one light run of 26
    EXPECT_EQ(line("#.###.#"), 40);                               // finder at both edges
    EXPECT_EQ(line("....#.###.#...."), 40);                       // light 4 on both sides
    EXPECT_EQ(line(".#.###.#..."), 40);                           // the edge run counts as 127
    EXPECT_EQ(line("##.#.###.#.##"), 0);                          // light 1 on both sides
    EXPECT_EQ(line("##..######..##"), 40 + 4);                    // u = 2, edges count as 127
    EXPECT_EQ(line("#####"), 3);
    EXPECT_EQ(line("#.#.#.#"), 0);
}

TEST(QrMask, DarkBalance) {
    modelNo = MC_MODEL_QR2;
    Csize = 21;
    // The dark modules fill the rows from the top. With 441 / 100 cut to 4, the counts give 54,
    // 55, 66 and 43, hence penalties of 0, 10, 30 and 10.
    for (int darkCount : {218, 220, 265, 175}) {
        clrcell();
        std::memset(wmcell, 0, sizeof wmcell);
        for (int i = 0; i < darkCount; ++i) setbit(wmcell, i / 21, i % 21);
        int lines = 0;
        for (int r = 0; r < 21; ++r) lines += line_penalty(wmcell[r], 21);
        auto m = Matrix();
        for (int c = 0; c < 21; ++c) {
            uint64_t w[kWords] = {0, 0, 0};
            for (int r = 0; r < 21; ++r)
                if (m[r][c]) w[0] |= uint64_t(1) << r;
            lines += line_penalty(w, 21);
        }
        // The balance has no function of its own, so it is what check_pattern adds beyond the
        // scores of the rows and columns.
        const int balance = check_pattern() - lines;
        const int p = darkCount / 4;
        EXPECT_EQ(balance, 10 * std::abs((p - 50) / 5)) << darkCount;
        if (darkCount == 220) {
            EXPECT_EQ(balance, 10);
        }
        if (darkCount == 218) {
            EXPECT_EQ(balance, 0);
        }
    }
}

// The two-stage mask choice, recomputed from its rules with the reference
// counts, over many symbols; ties and a fourth-best winner are looked for on the way.
TEST(QrMask, TwoStageChoice) {
    std::mt19937 rng(2024);
    int ties = 0, fourthWouldWin = 0;
    for (int t = 0; t < 150; ++t) {
        std::string data;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) data.push_back(static_cast<char>(' ' + rng() % 90));
        // Level and model rotate with periods 4 and 3, so the 12 combinations are all met.
        const std::string text = std::string(1, "LMQH"[t % 4]) + "A," + data;
        ASSERT_EQ(Encode(t % 3 == 0 ? MC_MODEL_QR1 : MC_MODEL_QR2, text), 0);
        const int chosen = pat_num;
        // Result and matrix are saved now, because the loop below redraws the working matrix and
        // export_matrices later writes mcell again.
        std::vector<uint8_t> finalSymbol(mcell, mcell + Csize * MC_ROW_BYTES);

        int pts[8], full[8];
        for (int m = 0; m < 8; ++m) {
            make_pattern(m, m);
            auto mat = Matrix();
            // First-stage points depend on the 2 by 2 squares alone; the second line subtracts the
            // other penalties. More points are better in both.
            pts[m] = 20888 - 3 * RefBlocks(mat);
            full[m] = pts[m] - RefPenalty(mat);
        }
        // Keeps the three best masks of the first stage in order. The strict comparison lets the
        // lower mask number win a tie: points 10, 12, 12, 11 for masks 0 to 3 leave the order 1,
        // 2, 3.
        int rank[3] = {-1, -1, -1};
        for (int m = 0; m < 8; ++m)
            for (int r = 0; r < 3; ++r)
                if (rank[r] < 0 || pts[m] > pts[rank[r]]) {
                    // Moves the lower ranks down from the end, so none is overwritten before it is
                    // copied; the last one drops out.
                    for (int q = 2; q > r; --q) rank[q] = rank[q - 1];
                    rank[r] = m;
                    break;
                }
        for (int a = 0; a < 8; ++a)
            for (int b = a + 1; b < 8; ++b)
                if (pts[a] == pts[b]) ++ties;
        // Among the three, full points decide, and an equal score does not displace the mask
        // ranked higher in the first stage.
        int best = rank[0];
        for (int r = 1; r < 3; ++r)
            if (full[rank[r]] > full[best]) best = rank[r];
        EXPECT_EQ(chosen, best) << text;
        int globalBest = 0;
        for (int m = 1; m < 8; ++m)
            if (full[m] > full[globalBest]) globalBest = m;
        // Counts symbols where a mask dropped in the first stage has the best full score. An
        // encoder that evaluated all eight in full would choose differently there.
        if (full[globalBest] > full[best]) ++fourthWouldWin;

        make_pattern(chosen, chosen);
        export_matrices();
        // The exported symbol must be the chosen mask drawn once more, not what was left from the
        // last mask tried.
        EXPECT_EQ(0, std::memcmp(mcell, finalSymbol.data(), finalSymbol.size())) << text;
    }
    // These two guard the sample itself: without a tie and without such a dropped winner, the
    // rules for them would pass untested.
    EXPECT_GT(ties, 0);
    EXPECT_GT(fourthWouldWin, 0);
}

TEST(QrMask, MicroScore) {
    modelNo = MC_MODEL_MICRO;
    Csize = 13;
    std::memset(wmcell, 0, sizeof wmcell);
    // Only the right column and the bottom row count in Micro QR, and the smaller sum is weighted
    // by 16: 3 * 16 + 5 = 53.
    for (int r : {1, 4, 7}) setbit(wmcell, r, 12);       // SUM1 = 3
    for (int c : {2, 3, 5, 8, 10}) setbit(wmcell, 12, c);  // SUM2 = 5
    EXPECT_EQ(check_microQR_mask(), 53);
    // One module more on the right and one fewer below make both sums 4, so 4 * 16 + 4 = 68. The
    // total stays 8 but the even split scores higher.
    setbit(wmcell, 9, 12);
    clrbit(wmcell, 12, 10);
    EXPECT_EQ(check_microQR_mask(), 68);
}

TEST(QrMask, MicroChoiceIsTheHighestScore) {
    // The texts need M1, M2, M3, M4 and M4 in turn, so each Micro size is covered.
    for (const char* text : {"LA,1", "MA,HELLO", "LA,micro", "QA,ABCDEFGHIJKLM", "MA,12345678901234567890"}) {
        ASSERT_EQ(Encode(MC_MODEL_MICRO, text), 0) << text;
        const int chosen = pat_num;
        // Micro QR numbers its four masks 0 to 3 but draws them with QR patterns 1, 4, 6 and 7.
        // Hence make_pattern gets both the pattern and the number for the format information, and
        // pat_num is compared with the latter.
        static const int kPattern[4] = {1, 4, 6, 7};
        int best = -1, bestScore = -1;
        for (int m = 0; m < 4; ++m) {
            make_pattern(kPattern[m], m);
            int s = check_microQR_mask();
            // Here the highest score wins, unlike a penalty, and the strict comparison keeps the
            // lowest mask number on a tie.
            if (s > bestScore) {
                bestScore = s;
                best = m;
            }
        }
        EXPECT_EQ(chosen, best) << text;
    }
}

TEST(QrMask, ManualMaskRunsNoEvaluation) {
    ASSERT_EQ(Encode(MC_MODEL_QR2, "L5A,HELLO"), 0);
    EXPECT_EQ(pat_num, 5);
    // HELLO at L is version 1, so 21 rows are saved. Drawing mask 5 directly must give the same
    // bytes, which shows that the header's mask reached the symbol unchanged.
    std::vector<uint8_t> sym(mcell, mcell + 21 * MC_ROW_BYTES);
    make_pattern(5, 5);
    export_matrices();
    EXPECT_EQ(0, std::memcmp(mcell, sym.data(), sym.size()));
}
