// The one place that speaks to zint: its Data Matrix encoder with its default (smallest
// symbol) encodation, and its bit-packed rows turned into the kit's layout.
#include "dm_internal.h"

#include <zint.h>

#include <array>
#include <cstring>

namespace mc {

namespace {

struct SymbolSize {
    int rows;
    int cols;
};

// The ECC 200 sizes in zint's numbering: option_2 is the index plus one.
constexpr SymbolSize kSizes[] = {
    {10, 10},   {12, 12},   {14, 14},   {16, 16}, {18, 18}, {20, 20}, {22, 22}, {24, 24},
    {26, 26},   {32, 32},   {36, 36},   {40, 40}, {44, 44}, {48, 48}, {52, 52}, {64, 64},
    {72, 72},   {80, 80},   {88, 88},   {96, 96}, {104, 104}, {120, 120}, {132, 132}, {144, 144},
    {8, 18},    {8, 32},    {12, 26},   {12, 36}, {16, 36}, {16, 48},
};

// zint's option_2 for exactly rows x cols, 0 for the automatic choice; -1 when there is
// no such size or it is the largest.
int SizeOption(int rows, int cols) {
    if (rows == 0 && cols == 0) return 0;
    if (rows == kDmMaxSide) return -1;
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i)
        if (kSizes[i].rows == rows && kSizes[i].cols == cols) return static_cast<int>(i) + 1;
    return -1;
}

// zint packs a row's modules from the low bit of each byte, the kit from the high bit.
constexpr std::array<uint8_t, 256> ReversedBits() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= 0x80 >> i;
        t[static_cast<size_t>(b)] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kReversed = ReversedBits();

// One zint symbol per thread, kept for the thread's life, so that an encoding allocates
// nothing (a symbol is some 30 KB).
class CZintSymbol {
public:
    CZintSymbol() : m_symbol(ZBarcode_Create()) {}
    ~CZintSymbol() {
        if (m_symbol) ZBarcode_Delete(m_symbol);
    }
    CZintSymbol(const CZintSymbol&) = delete;
    CZintSymbol& operator=(const CZintSymbol&) = delete;
    zint_symbol* Get() const { return m_symbol; }

private:
    zint_symbol* m_symbol;
};

// ZBarcode_Clear keeps the options, so every one the encoder reads is set each time.
void SetOptions(zint_symbol* s, int sizeOpt) {
    ZBarcode_Clear(s);
    s->symbology = BARCODE_DATAMATRIX;
    s->input_mode = DATA_MODE;  // every byte is data: no UTF-8, GS1, escapes or FAST_MODE
    s->eci = 0;
    s->option_1 = 0;
    s->option_2 = sizeOpt;
    s->option_3 = sizeOpt == 0 ? DM_SQUARE : 0;
    s->output_options = 0;  // no reader initialisation, no GS separators
    s->structapp = zint_structapp{};
    s->warn_level = WARN_DEFAULT;
    s->debug = 0;
}

void CopyModules(const zint_symbol* s, int rows, int cols, uint8_t* modules) {
    const int rowBytes = dm_row_bytes(cols);
    for (int r = 0; r < rows; ++r) {
        const unsigned char* from = s->encoded_data[r];
        uint8_t* line = modules + r * rowBytes;
        for (int b = 0; b < rowBytes; ++b) line[b] = kReversed[from[b]];
    }
}

}  // namespace

DmZintResult dm_encode_zint(const uint8_t* data, int len, int rows, int cols, int& gotRows, int& gotCols,
                            uint8_t* modules) {
    const int sizeOpt = SizeOption(rows, cols);
    if (!data || len < 1 || len > kDmMaxChars || !modules || sizeOpt < 0) return DmZintResult::Refused;
    static thread_local CZintSymbol t_symbol;
    zint_symbol* s = t_symbol.Get();
    if (!s) return DmZintResult::Refused;
    SetOptions(s, sizeOpt);
    const bool encoded = ZBarcode_Encode(s, data, len) < ZINT_ERROR;
    if (sizeOpt == 0 && (!encoded || s->rows == kDmMaxSide)) return DmZintResult::NeedsLargest;
    const int r = s->rows, c = s->width;
    const bool sizeAsked = sizeOpt == 0 ? r == c : r == rows && c == cols;
    if (!encoded || !sizeAsked || r < 1 || r >= kDmMaxSide || c >= kDmMaxSide) return DmZintResult::Refused;
    CopyModules(s, r, c, modules);
    gotRows = r;
    gotCols = c;
    return DmZintResult::Done;
}

}  // namespace mc
