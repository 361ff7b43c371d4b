// Function patterns and module placement for QR model 2, QR model 1 and
// Micro QR.
#include "qr_internal.h"

#include <cstring>

namespace mc {

// Builds the unmasked symbol as bit rows, column c being bit c & 63 of word c >> 6. set_pattern
// clears the matrices, draws the function patterns into wcell and then places the codeword bits.
// wicell holds 1 for each module still open to data; drawing takes modules out of it, and both the
// zigzag placement and the later masking go by it. wmcell is only defined here and receives the
// masked result.
uint64_t wcell[kMaxSide][kWords];
uint64_t wicell[kMaxSide][kWords];
uint64_t wmcell[kMaxSide][kWords];

namespace {
// Only colours the module; it stays open to data and mask until reserve takes it out of wicell.
inline void setDark(int r, int c) { setbit(wcell, r, c); }
inline void reserve(int r, int c) { clrbit(wicell, r, c); }
void reserveRect(int r0, int c0, int rows, int cols) {
    for (int r = r0; r < r0 + rows; ++r)
        for (int c = c0; c < c0 + cols; ++c) reserve(r, c);
}
}  // namespace

void clrcell() {
    const int side = Csize;
    std::memset(wcell, 0, sizeof wcell);
    std::memset(wicell, 0, sizeof wicell);
    for (int r = 0; r < side; ++r)
        for (int w = 0; w < kWords; ++w) {
            const int from = w * 64;
            const int n = side - from;
            // For side 21 word 0 becomes 2^21 - 1 and the others 0. Bits beyond the side stay 0,
            // which keeps data and mask inside the symbol.
            wicell[r][w] = n >= 64 ? ~uint64_t(0) : n > 0 ? (uint64_t(1) << n) - 1 : 0;
        }
}

// x is the column and y the row of the top left module. Nothing is reserved here, so the caller
// must do it.
void k1mark(int x, int y) {
    for (int i = 0; i < 7; ++i) {
        setDark(y, x + i);
        setDark(y + 6, x + i);
        setDark(y + i, x);
        setDark(y + i, x + 6);
    }
    for (int r = 2; r <= 4; ++r)
        for (int c = 2; c <= 4; ++c) setDark(y + r, x + c);
}

void k3mark() {
    const int s = Csize;
    k1mark(0, 0);
    k1mark(s - 7, 0);
    k1mark(0, s - 7);
    // Eight modules a side, not seven, so that the light separator is kept free too.
    reserveRect(0, 0, 8, 8);
    reserveRect(0, s - 8, 8, 8);
    reserveRect(s - 8, 0, 8, 8);
    for (int i = 8; i <= s - 8; ++i) {
        if ((i & 1) == 0) {
            setDark(6, i);
            setDark(i, 6);
        }
        if (i <= s - 9) {
            reserve(6, i);
            reserve(i, 6);
        }
    }
    // Row 8 and column 8 are reserved next to the finders because add_mask writes the format bits
    // there after the data is placed.
    for (int i = 0; i <= 8; ++i) reserve(8, i);
    for (int i = s - 8; i < s; ++i) reserve(8, i);
    for (int i = 0; i <= 7; ++i) reserve(i, 8);
    for (int i = s - 8; i < s; ++i) reserve(i, 8);
    setDark(s - 8, 8);
}

// Draws a dark ring and centre and reserves all 25 modules. The light ring is never cleared, so
// wcell must still be empty there.
void alpmark(int row, int col) {
    for (int r = -2; r <= 2; ++r)
        for (int c = -2; c <= 2; ++c) {
            if (r == -2 || r == 2 || c == -2 || c == 2 || (r == 0 && c == 0)) setDark(row + r, col + c);
            reserve(row + r, col + c);
        }
}

// Fills centres in ascending order and returns their number. For side 45, a = 1, d = 30 and step =
// 16, so 38 and 22 are collected from the far edge and the result is 6, 22, 38. Side 177 needs
// room for 7 entries.
int alignment_centres(int side, int* centres) {
    const int a = (side - 14) / 28;
    const int d = ((side - (a + 1)) * 2 - 26) / (a + 1);
    const int step = ((d + 1) / 4) * 2 + 2;
    int n = 0;
    centres[n++] = 6;
    int tmp[8];
    int m = 0;
    for (int p = side - 7; p > 11; p -= step) tmp[m++] = p;
    for (int i = m - 1; i >= 0; --i) centres[n++] = tmp[i];
    return n;
}

void make_inst() {
    const int s = Csize;
    const int ver = Cver + 1;
    if (modelNo == MC_MODEL_QR2) {
        if (ver >= 2) {
            const int a = (s - 14) / 28;
            const int d = ((s - (a + 1)) * 2 - 26) / (a + 1);
            const int step = ((d + 1) / 4) * 2 + 2;
            for (int p = s - 7; p > 11; p -= step)
                for (int q = s - 7; q > 11; q -= step) alpmark(p, q);
            // Centres on the timing row and column. The walk starts one step in from s - 7 and
            // stops before 6, because those places are covered by finders. For side 45 only 22
            // remains.
            for (int p = s - 7 - step; p >= step / 2 + 7; p -= step) {
                alpmark(6, p);
                alpmark(p, 6);
            }
        }
        if (ver >= 7) {
            const uint32_t v = verInfo.v[ver - 1];
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 3; ++j) {
                    if ((v >> (3 * i + j)) & 1) {
                        setDark(i, s - 11 + j);
                        setDark(s - 11 + j, i);
                    }
                    // Reserved whether the bit is dark or light, otherwise data would fill the
                    // light ones.
                    reserve(i, s - 11 + j);
                    reserve(s - 11 + j, i);
                }
        }
    } else if (modelNo == MC_MODEL_QR1) {
        setDark(s - 1, s - 1);
        reserveRect(s - 2, s - 2, 2, 2);
        // These areas match the fixed blocks that placeModel1 draws along the right and bottom
        // edges; reserving them keeps the mask off.
        for (int y = s - 9; y > 12; y -= 8) {
            reserveRect(y - 3, s - 2, 4, 2);
            reserveRect(s - 2, y - 3, 2, 4);
        }
    } else {
        k1mark(0, 0);
        // Covers the finder, its separator and the format modules in row 8 and column 8.
        reserveRect(0, 0, 9, 9);
        for (int i = 8; i < s; ++i) {
            if ((i & 1) == 0) {
                setDark(0, i);
                setDark(i, 0);
            }
            reserve(0, i);
            reserve(i, 0);
        }
    }
}

// Model 1 blocks: bit i (0 the most significant) of the byte.
void set_Vptn(uint8_t byte, int x, int y) {
    // (x, y) is the lower right module of a block 2 wide and 4 high, filled leftwards and then
    // upwards. 0xAA therefore darkens column x only.
    for (int i = 0; i < 8; ++i)
        if (byte & (0x80 >> i)) setDark(y - i / 2, x - i % 2);
}

void set_Hptn(uint8_t byte, int x, int y) {
    // The same for a block 4 wide and 2 high; 0xF0 darkens its lower row.
    for (int i = 0; i < 8; ++i)
        if (byte & (0x80 >> i)) setDark(y - i / 4, x - i % 4);
}

namespace {

// Zigzag walk of QR model 2 and Micro QR over the free modules of icell: column pairs
// from the right, up and down in turn, the stream's bits most significant first.
void placeZigzag(const uint8_t* stream, int nbits, bool timingColumnRule) {
    const int s = Csize;
    if (nbits <= 0) return;
    uint32_t cur = 0;
    int curBits = 0;
    int x = s - 1;
    bool up = true;
    while (x > 0) {
        for (int k = 0; k < s; ++k) {
            const int y = up ? s - 1 - k : k;
            const uint64_t* irow = wicell[y];
            uint64_t* crow = wcell[y];
            for (int c = x; c >= x - 1; --c) {
                const int w = c >> 6, b = c & 63;
                if (!((irow[w] >> b) & 1)) continue;
                // A byte is fetched only when a free module needs it, so nothing past the last of
                // the nbits bits is read.
                if (curBits == 0) {
                    cur = *stream++;
                    curBits = 8;
                }
                --curBits;
                // The OR can only darken, so free modules must still be 0 in wcell. Those left
                // over after nbits stay light.
                crow[w] |= static_cast<uint64_t>((cur >> curBits) & 1) << b;
                if (--nbits == 0) return;
            }
        }
        up = !up;
        x -= 2;
        // Steps over the timing column 6, so the pairs go on as 5 and 4, 3 and 2, 1 and 0. Micro
        // QR has its timing in column 0, where the walk ends by itself.
        if (timingColumnRule && x == 6) x = 5;
    }
}

// Places whole blocks at fixed positions without consulting wicell. For side 21 the steps take 3,
// 3, 6, 10 and 4 codewords, 26 in all. Once Ccode is used up, next gives 0 and the blocks stay
// light.
void placeModel1() {
    const int s = Csize;
    int k = 0;
    auto next = [&]() -> uint8_t { return k < CodeWordLen ? Ccode[k++] : 0; };
    int x = s - 1;
    for (int y = s - 1; y > 8; y -= 4) {
        if (y == s - 1 || y <= 12 || ((s - y - 1) / 4) % 2 == 1)
            set_Vptn(next(), x, y);
        else
            set_Vptn(0xAA, x, y);
    }
    x = s - 3;
    for (int y = s - 1; y > 8; y -= 4) set_Vptn(next(), x, y);
    x = s - 5;
    for (int y = s - 1; y > 8; y -= 2) set_Hptn(next(), x, y);
    for (x = s - 9; x > 8; x -= 4) {
        if (x > 12 && ((s - x - 1) / 4) % 2 == 0)
            set_Hptn(0xF0, x, s - 1);
        else
            set_Hptn(next(), x, s - 1);
        for (int y = s - 3; y > 0; y -= 2) {
            // Steps over the timing row 6; the blocks above it then start at rows 5, 3 and 1.
            if (y == 6) y = 5;
            set_Hptn(next(), x, y);
        }
    }
    // x arrives here as 8, since the side is 1 more than a multiple of 4. Only the rows between
    // the two left finders are left to fill.
    for (; x > 0; x -= 2) {
        if (x == 6) x = 5;
        for (int y = s - 9; y > 8; y -= 4) set_Vptn(next(), x, y);
    }
}

}  // namespace

void set_pattern() {
    // Clearing comes first and placement last: the patterns need an empty wcell, and the zigzag
    // needs the finished wicell.
    clrcell();
    if (modelNo == MC_MODEL_MICRO) {
        make_inst();
        // Counts data in bits because the last data codeword can be 4 bits long: the M1 figures
        // 20, 5 and 3 give 20 + 8 * 2 = 36.
        placeZigzag(Ccode, DataBits + 8 * (CodeWordLen - DataWordLen), false);
    } else {
        k3mark();
        make_inst();
        if (modelNo == MC_MODEL_QR2)
            placeZigzag(iCcode, CodeWordLen * 8, true);
        else
            placeModel1();
    }
}

}  // namespace mc
