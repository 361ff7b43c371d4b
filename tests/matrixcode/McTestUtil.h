// Helpers of the libmatrixcode tests: calling QRmain with an exact-size buffer, rendering
// a module grid (the symbol in mcell, or any other) to a PGM with a quiet zone, decoding
// PGMs in one batch with the independent reader ZXingReader (zxing-cpp), and seeded
// random texts.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "RunCapture.h"

namespace mctest {

// QRmain over a heap buffer of exactly text.size() bytes (no NUL behind it), so that
// AddressSanitizer sees any read beyond the length.
int Encode(int model, const std::string& text);

// Module (r, c) of the last symbol, read the way the caller of the library reads it.
bool Dark(int r, int c);

// A temporary folder (mkdtemp) removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

private:
    std::string m_path;
};

// Writes a grid of rows x cols modules as a binary PGM: quiet zone of `quiet` modules,
// `scale` pixels per module, dark(r, c) for the module in row r (0 at the top), column c.
// Returns the file name.
std::string WriteGridPgm(const std::string& path, int rows, int cols, const std::function<bool(int, int)>& dark,
                         int quiet, int scale);

// Writes the last symbol (Csize, mcell) as WriteGridPgm does.
std::string WritePgm(const std::string& path, int quiet, int scale);

using ::RunCapture;

struct Decoded {
    bool found = false;
    std::string bytes;        // the decoded bytes
    std::string format;       // "QRCode", "MicroQRCode", "DataMatrix"
    std::string ecLevel;      // "L", "M", "Q", "H"
    std::string structured;   // the "Structured Append" line, empty when none
    std::string rotation;     // the "Rotation" line, "0 deg" for a symbol read upright
    std::string mirrored;     // the "IsMirrored" line, "false" or "true"
};

// Path of ZXingReader, empty when CMake did not find it.
std::string ReaderPath();

// Decodes every file in one ZXingReader run. A crash or failure of the reader counts as
// "not found" for every file of the batch.
std::vector<Decoded> DecodeAll(const std::vector<std::string>& files, const std::string& format);

// ---- data ---------------------------------------------------------------------------
enum class Kind { Numeric, Alnum, Byte, Kanji };

// Bits of n characters (bytes for Kanji) of a kind, without mode and count indicators.
int DataBits(Kind k, int n);

// Count-indicator lengths of QR model 2 (ISO/IEC 18004 Table 3).
int QrCountBits(int version, Kind k);
// Micro QR count-indicator and mode-indicator lengths, version 1 to 4 (M1 to M4).
int MicroCountBits(int version, Kind k);
int MicroModeBits(int version);

// ISO/IEC 18004 Table 7: data codewords of QR model 2, version 1 to 40, level 0 to 3.
int QrDataCodewords(int version, int level);
// Micro QR data capacity in bits (Table 7), version 1 to 4, level 0 to 2; 0 when absent.
int MicroDataBits(int version, int level);

// Largest number of characters (Kanji: bytes) of one segment of kind k that fits.
int QrCapacity(int version, int level, Kind k);
int MicroCapacity(int version, int level, Kind k);

// Seeded random texts of one kind; Kanji: n bytes (n even) of valid Shift JIS pairs.
// Alnum texts without digits when noDigits (so that automatic segmentation keeps them
// in one alphanumeric run); byte texts of lower-case letters when lowerOnly.
std::string RandomText(std::mt19937& rng, Kind k, int n, bool noDigits = false, bool lowerOnly = false);
// Random runs of all four kinds with random bytes, total about n bytes.
std::string RandomMixed(std::mt19937& rng, int n);

}  // namespace mctest
