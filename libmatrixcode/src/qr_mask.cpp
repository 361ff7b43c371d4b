// Mask patterns, format information and the mask choice (the two-stage rule
// for QR, the edge sums for Micro QR).
#include "qr_internal.h"

#include <cstdlib>

namespace mc {

// Masks a placed symbol and chooses the mask. estimate_pattern drives the rest: make_pattern
// writes the format bits into wcell and fills wmcell with wcell XOR the mask, then the check
// functions score wmcell. Data modules in wcell stay unmasked, so candidates can be tried one
// after another. The symbol must already be placed, with wicell marking the modules open to
// masking and Csize, modelNo, Cver and Clvl set. pat_num keeps the chosen mask number.
int pat_num = 0;
int point[8];

namespace {

// i is the row and j the column. A pattern outside 0 to 7 flips nothing.
constexpr bool maskHolds(int pattern, int i, int j) {
    switch (pattern) {
        case 0: return (i + j) % 2 == 0;
        case 1: return i % 2 == 0;
        case 2: return j % 3 == 0;
        case 3: return (i + j) % 3 == 0;
        case 4: return ((i / 2) + (j / 3)) % 2 == 0;
        case 5: return (i * j) % 2 + (i * j) % 3 == 0;
        case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
        case 7: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
        default: return false;
    }
}

// Row patterns: every pattern repeats after 12 rows; a row is three 64-bit words.
struct MaskRows {
    // The rules repeat after 1, 2, 3, 4 or 6 rows, so 12 rows serve them all. Along a row a period
    // of 3 or 6 does not divide 64, so every word is stored.
    uint64_t w[8][12][kWords];
};
constexpr MaskRows makeMaskRows() {
    MaskRows m{};
    for (int p = 0; p < 8; ++p)
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 64 * kWords; ++j)
                if (maskHolds(p, i, j)) m.w[p][i][j >> 6] |= uint64_t(1) << (j & 63);
    return m;
}
constexpr MaskRows kMask = makeMaskRows();

// First copy of the QR format bits 0 to 14 (row, column).
const uint8_t kFmtRowA[15] = {0, 1, 2, 3, 4, 5, 7, 8, 8, 8, 8, 8, 8, 8, 8};
const uint8_t kFmtColA[15] = {8, 8, 8, 8, 8, 8, 8, 8, 7, 5, 4, 3, 2, 1, 0};

inline int popcount64(uint64_t v) {
#if defined(__POPCNT__) || defined(__ARM_FEATURE_SVE)
    return __builtin_popcountll(v);
#else
    // no population-count instruction: SWAR instead of a libgcc call
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    // The product adds the eight byte counts into the top byte; their sum is at most 64, so it
    // fits.
    return static_cast<int>((v * 0x0101010101010101ull) >> 56);
#endif
}

// Bits from..from+63 of a row (three words, zero beyond).
inline uint64_t shiftedWord(const uint64_t* row, int w, int by) {
    uint64_t lo = row[w] >> by;
    // With by = 0 the left shift would be by 64, which is undefined, hence the test.
    if (by && w + 1 < kWords) lo |= row[w + 1] << (64 - by);
    return lo;
}

// 64 x 64 bit matrix transpose (bit j of word i <-> bit i of word j).
void transpose64(uint64_t a[64]) {
    uint64_t m = 0x00000000FFFFFFFFull;
    // Each round swaps the off-diagonal quarters of 2j x 2j blocks, j halving from 32 to 1. m
    // selects the low j bits of each 2j-bit group, and k skips the words whose index has bit j
    // set.
    for (int j = 32; j != 0; j >>= 1, m ^= m << j) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k] ^= t << j;
            a[k | j] ^= t;
        }
    }
}

uint64_t colBuf[kWords * 64][kWords];  // transposed symbol

}  // namespace

// Level and mask form a 5-bit value that bch_format extends to 15 bits. For QR, Clvl 0 with mask 5
// gives 1 * 8 + 5 = 13; for Micro QR, Cver 2, Clvl 1 and mask 2 give (3 + 1) * 4 + 2 = 18. A mask
// outside 0 to 7 gives 0, which add_mask writes as light modules.
uint32_t format_word(int formatMask) {
    if (formatMask < 0 || formatMask >= 8) return 0;
    if (modelNo == MC_MODEL_MICRO) {
        static const uint8_t kSymbolBase[4] = {0, 1, 3, 5};  // symbol number of level L per version
        const int number = kSymbolBase[Cver] + (Cver == 0 ? 0 : Clvl);
        return bch_format(static_cast<uint32_t>(number * 4 + formatMask)) ^ 0x4445;
    }
    static const uint8_t kLevelBits[4] = {1, 0, 3, 2};
    const uint32_t code = bch_format(static_cast<uint32_t>(kLevelBits[Clvl] * 8 + formatMask));
    return code ^ (modelNo == MC_MODEL_QR2 ? 0x5412 : 0x2825);
}

void add_mask(int formatMask) {
    const uint32_t f = format_word(formatMask);
    const int s = Csize;
    // Light bits are cleared explicitly because wcell still holds the format bits of the previous
    // candidate.
    auto put = [](int r, int c, bool dark) {
        if (dark)
            setbit(wcell, r, c);
        else
            clrbit(wcell, r, c);
    };
    if (modelNo == MC_MODEL_MICRO) {
        for (int i = 0; i < 8; ++i) put(i + 1, 8, (f >> i) & 1);
        for (int i = 8; i < 15; ++i) put(8, 15 - i, (f >> i) & 1);
        return;
    }
    for (int i = 0; i < 15; ++i) {
        const bool b = (f >> i) & 1;
        put(kFmtRowA[i], kFmtColA[i], b);
        // Second copy: bits 0 to 7 run leftwards along row 8 from the right edge, bits 8 to 14
        // down column 8 from row s - 7, so the dark module at (s - 8, 8) stays untouched.
        if (i < 8)
            put(8, s - 1 - i, b);
        else
            put(s - 15 + i, 8, b);
    }
}

void mkmask_pattern(int pattern) {
    const int s = Csize;
    if (pattern < 0 || pattern > 7) {
        for (int r = 0; r < s; ++r)
            for (int w = 0; w < kWords; ++w) wmcell[r][w] = 0;
        return;
    }
    for (int r = 0; r < s; ++r) {
        const uint64_t* p = kMask.w[pattern][r % 12];
        // The AND keeps the mask off function patterns and format modules, and off the bits beyond
        // the side.
        for (int w = 0; w < kWords; ++w) wmcell[r][w] = p[w] & wicell[r][w];
    }
}

void make_pattern(int pattern, int formatMask) {
    // Must precede the XOR below, which copies the format bits from wcell into wmcell.
    add_mask(formatMask);
    mkmask_pattern(pattern);
    const int s = Csize;
    for (int r = 0; r < s; ++r)
        for (int w = 0; w < kWords; ++w) wmcell[r][w] ^= wcell[r][w];
}

int check_block() {
    const int s = Csize;
    int count = 0;
    // valid positions x = 0 .. s - 2
    uint64_t valid[kWords];
    for (int w = 0; w < kWords; ++w) {
        const int n = (s - 1) - w * 64;
        valid[w] = n >= 64 ? ~uint64_t(0) : n > 0 ? (uint64_t(1) << n) - 1 : 0;
    }
    for (int y = 0; y + 1 < s; ++y) {
        const uint64_t* a = wmcell[y];
        const uint64_t* b = wmcell[y + 1];
        for (int w = 0; w < kWords; ++w) {
            if (!valid[w]) break;
            // A 2 x 2 block at column j has one colour when the two rows agree at j and at j + 1
            // and the upper row does not change between them. Overlapping blocks count separately.
            const uint64_t eqv = ~(a[w] ^ b[w]);
            const uint64_t eqvNext = ~(shiftedWord(a, w, 1) ^ shiftedWord(b, w, 1));
            const uint64_t eqh = ~(a[w] ^ shiftedWord(a, w, 1));
            count += popcount64(eqv & eqvNext & eqh & valid[w]);
        }
    }
    return count;
}

// Runs and finder-like penalty of one line of side modules (three words, zero beyond).
int line_penalty(const uint64_t* line, int side) {
    // Run boundaries are the colour changes: bit j of t is set when module j differs from
    // module j - 1 (module -1 taken as light), so the first run is light.
    int runs[kMaxSide + 3];
    int n = 0;
    int last = 0;
    uint64_t carry = 0;
    for (int w = 0; w < kWords && w * 64 < side; ++w) {
        const uint64_t v = line[w];
        // carry is the last module of the previous word, so a run across the word boundary stays
        // whole.
        uint64_t t = v ^ ((v << 1) | carry);
        carry = v >> 63;
        const int bitsHere = side - w * 64;
        // After a dark last module the zero bit beyond the side would count as a change, so it is
        // cut off.
        if (bitsHere < 64) t &= (uint64_t(1) << bitsHere) - 1;
        while (t) {
            const int p = w * 64 + __builtin_ctzll(t);
            runs[n++] = p - last;
            last = p;
            t &= t - 1;
        }
    }
    runs[n++] = side - last;
    if ((n & 1) == 0) runs[n++] = 0;  // the line ends dark: an empty light run behind it
    int penalty = 0;
    for (int i = 0; i < n; ++i)
        if (runs[i] >= 5) penalty += runs[i] - 2;
    // The area outside the line counts as a wide light margin. In 192 modules a 1:1:3:1:1 pattern
    // has u of at most 27, and 4 * 27 = 108 is still below 127.
    runs[0] = 127;
    runs[n - 1] = 127;
    int finders = 0;
    // Odd indices are the dark runs; runs[0] is light, with length 0 before it is overwritten if
    // the line starts dark.
    for (int i = 1; i + 5 < n; i += 2) {  // without branches: the outcomes are random
        const int u = runs[i];
        finders += (runs[i + 1] == u) & (runs[i + 3] == u) & (runs[i + 4] == u) & (runs[i + 2] == 3 * u) &
                   ((runs[i - 1] >= 4 * u) | (runs[i + 5] >= 4 * u));
    }
    return penalty + 40 * finders;
}

int check_pattern() {
    const int s = Csize;
    int penalty = 0;
    int dark = 0;
    for (int r = 0; r < s; ++r) {
        penalty += line_penalty(wmcell[r], s);
        for (int w = 0; w < kWords; ++w) dark += popcount64(wmcell[r][w]);
    }
    // columns: transpose 64 x 64 blocks
    const int blocks = (s + 63) / 64;
    for (int cb = 0; cb < blocks; ++cb) {
        for (int rb = 0; rb < blocks; ++rb) {
            uint64_t a[64];
            for (int i = 0; i < 64; ++i) {
                const int r = rb * 64 + i;
                // Rows past the side enter as zeros, so the column lines are zero beyond the side
                // as well.
                a[i] = r < s ? wmcell[r][cb] : 0;
            }
            transpose64(a);
            for (int i = 0; i < 64; ++i) colBuf[cb * 64 + i][rb] = a[i];
        }
        for (int rb = blocks; rb < kWords; ++rb)
            for (int i = 0; i < 64; ++i) colBuf[cb * 64 + i][rb] = 0;
    }
    for (int c = 0; c < s; ++c) penalty += line_penalty(colBuf[c], s);
    const int dataCell = s * s;
    const int p = dark / (dataCell / 100);
    // The division truncates towards zero: p from 46 to 54 costs nothing, 45 or 55 costs 10.
    const int k = (p - 50) / 5;
    penalty += 10 * std::abs(k);
    return penalty;
}

// Counts dark modules in the right column and the bottom row, without index 0, which belongs to
// the timing patterns. The smaller sum weighs 16 times: 5 and 9 give 5 * 16 + 9 = 89. A higher
// score is better.
int check_microQR_mask() {
    const int s = Csize;
    int sum1 = 0, sum2 = 0;
    for (int i = 1; i < s; ++i) {
        sum1 += getbit(wmcell, i, s - 1);
        sum2 += getbit(wmcell, s - 1, i);
    }
    return sum1 <= sum2 ? sum1 * 16 + sum2 : sum2 * 16 + sum1;
}

// A negative mask asks for the automatic choice; otherwise the given number is used without
// scoring.
void estimate_pattern(int mask) {
    static const int kMicroPattern[4] = {1, 4, 6, 7};
    if (modelNo == MC_MODEL_MICRO) {
        if (mask < 0) {
            int best = 0, bestScore = -1;
            for (int m = 0; m < 4; ++m) {
                make_pattern(kMicroPattern[m], m);
                const int score = check_microQR_mask();
                if (score > bestScore) {
                    bestScore = score;
                    best = m;
                }
            }
            mask = best;
        }
        pat_num = mask;
        make_pattern(mask < 4 ? kMicroPattern[mask] : 8, mask);
        return;
    }
    if (mask >= 0) {
        pat_num = mask;
        make_pattern(mask, mask);
        return;
    }
    const int fullMark = 20888;
    int rank[3] = {-1, -1, -1};
    for (int m = 0; m < 8; ++m) {
        make_pattern(m, m);
        // The first stage scores blocks alone. The result may be negative: 7000 blocks give 20888
        // - 21000 = -112, so empty places are marked in rank, not in point.
        point[m] = fullMark - 3 * check_block();
        for (int r = 0; r < 3; ++r) {
            // Keeps the three best in descending order: points 100, 300, 200 for masks 0, 1, 2
            // lead to rank 1, 2, 0. On a tie the lower mask number stays ahead.
            if (rank[r] < 0 || point[m] > point[rank[r]]) {
                for (int q = 2; q > r; --q) rank[q] = rank[q - 1];
                rank[r] = m;
                break;
            }
        }
    }
    for (int r = 0; r < 3; ++r) {
        make_pattern(rank[r], rank[r]);
        point[rank[r]] -= check_pattern();
    }
    int best = rank[0];
    for (int r = 1; r < 3; ++r)
        if (point[rank[r]] > point[best]) best = rank[r];
    pat_num = best;
    // wmcell and the format bits in wcell still belong to the last candidate scored, so the winner
    // is built again.
    make_pattern(best, best);
}

}  // namespace mc
