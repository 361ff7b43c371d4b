// The Data Matrix kit's exported functions and its current symbol.
#include "dm_internal.h"

#include <atomic>
#include <cstring>

namespace mc {

namespace {

// The symbol get_dm_cell reads: a copy, so that freeing the caller's record leaves
// nothing dangling.
struct CurrentSymbol {
    int rows = 0;
    int cols = 0;
    uint8_t modules[kDmModuleBytes];
};
CurrentSymbol g_current;

bool isSymbol(const IDM_Data_Matrix* rec) {
    int request = 0;
    return rec && rec->modules && rec->rows > 0 && dm_size_request(rec->rows, rec->cols, request);
}

// zint for every size but the largest, which it lays out otherwise than the standard:
// a text that needs 144 x 144 goes to libdmtx's best scheme.
int EncodeSymbol(const uint8_t* data, int len, int rows, int cols, int request, int& gotRows, int& gotCols,
                 uint8_t* modules) {
    if (rows != kDmMaxSide) {
        const DmZintResult r = dm_encode_zint(data, len, rows, cols, gotRows, gotCols, modules);
        if (r != DmZintResult::NeedsLargest) return r == DmZintResult::Done ? 0 : -1;
    }
    return dm_encode(data, len, request, DmScheme::Best, gotRows, gotCols, modules);
}

bool IsReference(int rows, int cols, const uint8_t* modules) {
    return rows == dm_reference.rows && cols == dm_reference.cols &&
           std::memcmp(modules, dm_reference.modules, sizeof dm_reference.modules) == 0;
}

// Both encoders must give the stored symbol: zint serves every size but the largest,
// libdmtx that one.
bool EncodersGiveReference() {
    const auto* text = reinterpret_cast<const uint8_t*>(dm_reference.text);
    const int len = static_cast<int>(std::strlen(dm_reference.text));
    uint8_t modules[kDmModuleBytes];
    int rows = 0, cols = 0;
    if (dm_encode_zint(text, len, dm_reference.rows, dm_reference.cols, rows, cols, modules) != DmZintResult::Done ||
        !IsReference(rows, cols, modules))
        return false;
    // ASCII at a fixed size: the same symbol as the best scheme gives for this text, at a
    // fraction of its cost.
    int request = 0;
    rows = cols = 0;
    return dm_size_request(dm_reference.rows, dm_reference.cols, request) &&
           dm_encode(text, len, request, DmScheme::Ascii, rows, cols, modules) == 0 && IsReference(rows, cols, modules);
}

}  // namespace

// "123456" in ASCII digit pairs: data 142 164 186, error correction 114 25 5 88 102.
const DmReference dm_reference = {
    "123456", 10, 10,
    {0xAA, 0x80, 0xCB, 0x40, 0xC1, 0x00, 0xC7, 0x40, 0xC2, 0x00,
     0x83, 0xC0, 0xEC, 0x00, 0xF6, 0x40, 0x9D, 0x00, 0xFF, 0xC0},
};

}  // namespace mc

using namespace mc;

extern "C" {

int IDM_initialize(int /*type*/) { return 0; }

int IDM_self_test(void) {
    // The text and both encoders are fixed for the life of the process, so a pass stays a pass:
    // only the first encodes (the test runs before every encoding). A failure is tried
    // again next time.
    static std::atomic<bool> s_passed{false};
    if (s_passed.load(std::memory_order_acquire)) return 0;
    if (!EncodersGiveReference()) return -1;
    s_passed.store(true, std::memory_order_release);
    return 0;
}

int IDM_enc_complete(int /*format*/, int ecc, int rows, int cols, int /*style*/, int /*flags*/,
                     const unsigned char* data, int len, IDM_Data_Matrix* rec) {
    if (ecc != MC_DM_ECC200 || !rec || !rec->modules) return -1;
    int request = 0;
    if (!dm_size_request(rows, cols, request)) return -1;
    int gotRows = 0, gotCols = 0;
    if (EncodeSymbol(data, len, rows, cols, request, gotRows, gotCols, rec->modules) != 0) return -1;
    rec->rows = static_cast<unsigned short>(gotRows);
    rec->cols = static_cast<unsigned short>(gotCols);
    return 0;
}

void set_default_input_dm(IDM_Data_Matrix* rec) {
    if (!isSymbol(rec)) {
        g_current.rows = g_current.cols = 0;
        return;
    }
    g_current.rows = rec->rows;
    g_current.cols = rec->cols;
    std::memcpy(g_current.modules, rec->modules, static_cast<size_t>(dm_bytes(rec->rows, rec->cols)));
}

int get_dm_cell(int row, int col) {
    if (row < 1 || col < 1 || row > g_current.rows || col > g_current.cols) return 0;
    return dm_dark(g_current.modules, g_current.cols, row - 1, col - 1) ? 1 : 0;
}

}  // extern "C"
