// Internal interface of the Data Matrix kit: the zint and libdmtx wrappers and the module
// layout. Nothing here is exported from the shared library (only the five kit functions
// of matrixcode.h are); no zint type leaves dm_zint.cpp and no libdmtx type leaves
// dm_encode.cpp.
#pragma once

#include "matrixcode.h"

#include <cstdint>

namespace mc {

constexpr int kDmMaxSide = MC_DM_MAX_SIDE;
constexpr int kDmModuleBytes = MC_DM_MODULE_BYTES;
// No ECC 200 symbol holds more characters than 144 x 144 holds digits.
constexpr int kDmMaxChars = 3116;

enum class DmScheme { Best, Ascii };

inline int dm_row_bytes(int cols) { return (cols + 7) / 8; }
inline int dm_bytes(int rows, int cols) { return rows * dm_row_bytes(cols); }
inline bool dm_dark(const uint8_t* modules, int cols, int r, int c) {
    return (modules[r * dm_row_bytes(cols) + (c >> 3)] & (0x80u >> (c & 7))) != 0;
}

// The libdmtx size request for an ECC 200 symbol of exactly rows x cols, or for the
// smallest square with 0 x 0; false when there is no such symbol.
bool dm_size_request(int rows, int cols, int& request);

// Encodes data with libdmtx. On success returns 0 and fills rows, cols and the first
// dm_bytes(rows, cols) bytes of modules (row 0 at the top as printed); on failure
// returns -1 and writes nothing.
int dm_encode(const uint8_t* data, int len, int sizeRequest, DmScheme scheme, int& rows, int& cols,
              uint8_t* modules);

// Result of the zint encoder.
enum class DmZintResult {
    Done,          // the symbol is in the caller's buffer
    Refused,       // the data do not fit the size asked, or a bad argument; nothing written
    NeedsLargest,  // the smallest square was asked and only 144 x 144 (or none) holds the data
};

// Encodes data with zint's default encodation into exactly rows x cols (any ECC 200 size
// but 144 x 144), or into the smallest square with 0 x 0. Done fills rows, cols and the
// first dm_bytes(rows, cols) bytes of modules as dm_encode does; otherwise nothing is
// written. zint lays out 144 x 144 otherwise than the standard, so that size is never
// made here: a text that needs it gives NeedsLargest, for dm_encode to make.
DmZintResult dm_encode_zint(const uint8_t* data, int len, int rows, int cols, int& gotRows, int& gotCols,
                            uint8_t* modules);

// The self test's text and the symbol it must give (10 x 10, two bytes a row).
struct DmReference {
    const char* text;
    int rows;
    int cols;
    uint8_t modules[20];
};
extern const DmReference dm_reference;

}  // namespace mc
