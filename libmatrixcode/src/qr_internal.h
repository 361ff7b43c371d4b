// Internal interface of libmatrixcode: the step functions and
// their tables. Nothing here is exported from the shared library (only QRmain and the
// globals of matrixcode.h are); the tests reach these through the static build.
#pragma once

#include "matrixcode.h"

#include <cstdint>

namespace mc {

enum : int { MODE_NUM = 0, MODE_ALNUM = 1, MODE_BYTE = 2, MODE_KANJI = 3, MODE_END = 4 };

constexpr int kMaxSide = MC_MAX_SIDE;
constexpr int kRowBytes = MC_ROW_BYTES;
constexpr int kMaxChars = MC_MAX_CHARS;
constexpr int kMaxSegments = MC_MAX_SEGMENTS;
constexpr int kWords = 3;  // 64-bit words per matrix row (192 >= 177 modules)

// ---- tables -----------------------------------------------------------------------
struct VersionInfo {
    uint16_t total;
    uint16_t data[4];    // per level L, M, Q, H (model 0: data codewords - 1)
    uint16_t blocks[4];  // error-correction blocks per level
};
extern const VersionInfo vinfo[3][40];
extern const uint8_t nch_indicate[3][4];
extern const uint8_t micro_indicate[4][5];
extern const uint16_t micro_nbit[4][4];
extern const uint8_t numrem[3];
extern const uint8_t bcwtbl[0x5B - 0x20];  // alphanumeric values of 0x20 to 0x5A
extern const uint8_t c_byte[5];
struct VersionCodes {
    uint32_t v[40];  // 18-bit version information, index version - 1
};
extern const VersionCodes verInfo;

// GF(256), field polynomial x^8 + x^4 + x^3 + x^2 + 1.
struct Gf {
    uint8_t exp[512];   // alpha^i, doubled so that exp[a + b] needs no reduction
    uint16_t log[256];  // log[0] = 256 (as `trans`)
};
extern const Gf gf;
constexpr int kMaxEcDegree = 68;
// Generator polynomial of degree d, prod (x - alpha^i), i = 0..d-1, as exponents of
// alpha: genpoly[d][0] is the leading coefficient (x^d), genpoly[d][d] the constant term.
struct GenPolys {
    uint8_t p[kMaxEcDegree + 1][kMaxEcDegree + 1];
};
extern const GenPolys genpoly;

uint32_t bch_format(uint32_t data5);    // 15-bit BCH(15,5) code word, generator 0x537
uint32_t bch_version(uint32_t data6);   // 18-bit BCH(18,6) code word, generator 0x1F25

// ---- encoder state beyond the exported globals --------------------------------------
extern int CodeWordLen;   // total codewords of the version
extern int DataWordLen;   // data codewords (real count)
extern int BlockCount;    // error-correction blocks
extern int DataBits;      // data capacity in bits
extern int pat_num;       // chosen mask
extern int point[8];      // mask scores (first stage, then minus the second-stage penalty)

// Working matrices: row r, column c is bit c & 63 of word c >> 6. Exported to cell,
// icell and mcell (in their exported byte layout) at the end of qrcode.
extern uint64_t wcell[kMaxSide][kWords];
extern uint64_t wicell[kMaxSide][kWords];
extern uint64_t wmcell[kMaxSide][kWords];

inline bool getbit(const uint64_t (*m)[kWords], int r, int c) {
    return (m[r][c >> 6] >> (c & 63)) & 1u;
}
inline void setbit(uint64_t (*m)[kWords], int r, int c) { m[r][c >> 6] |= uint64_t(1) << (c & 63); }
inline void clrbit(uint64_t (*m)[kWords], int r, int c) { m[r][c >> 6] &= ~(uint64_t(1) << (c & 63)); }

// ---- entry and header -------------------------------------------------------------------
int joint(const uint8_t* text, int length, int& pos);
int data_read(qrdata* rec, const uint8_t* text, int length, int& pos, int room);
int qrcode();
void export_matrices();

// ---- automatic segmentation -------------------------------------------------------------------
int chk_mode(const uint8_t* p, int left);
int gouseiMode(int a, int b);
int bit_indicator(int mode, int assumedVer);
int bit_calc(int mode, int length, int assumedVer);
int auto_conv(qrdata* seg, const uint8_t* text, uint8_t* buf, int length);

// ---- bit stream, version, error correction -------------------------------------------------------------------
int data_bits(int mode, int length);
int getversion12(int n, const qrdata* seg, int level);
int getversionMicro(int n, const qrdata* seg, int level);
int getModeBitLen(int ver);
int getModeBitData(int mode);
int getNumcharBitLen(int ver, int mode);
int conv2bin(int n, const qrdata* seg, uint8_t* out, int ver);
void add_correction_code();
void interLeave();
void rs_encode(const uint8_t* data, int dlen, uint8_t* ecc, int degree);

// ---- matrix and placement -------------------------------------------------------------------
void set_pattern();
void clrcell();
void make_inst();
void k1mark(int x, int y);
void k3mark();
void alpmark(int row, int col);
void set_Vptn(uint8_t byte, int x, int y);
void set_Hptn(uint8_t byte, int x, int y);
int alignment_centres(int side, int* centres);  // the centre coordinates of make_inst

// ---- masks -------------------------------------------------------------------
void estimate_pattern(int mask);
void make_pattern(int pattern, int formatMask);
void add_mask(int formatMask);
void mkmask_pattern(int pattern);
uint32_t format_word(int formatMask);  // the 15 format bits add_mask writes
int check_block();
int check_pattern();
int check_microQR_mask();
int line_penalty(const uint64_t* line, int side);  // runs and finder-like part of one line

}  // namespace mc
