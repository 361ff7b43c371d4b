// Fonts for the TrueType tests: DejaVu files copied under the test root, and
// fonts made with fontTools (renamed faces, special outlines). A fixture
// gives each case a fresh root, an open FreeType library, empty font tables
// and a mark log to read.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <string>
#include <vector>

#include "MarkLogFile.h"
#include "TempRoot.h"

extern const char FILESTORE_FONT_DIR[];  // "/filestore/Talvex Fonts/"
extern const char NETWORK_FONT_DIR[];    // "/network/Talvex Fonts/"

// Copies a file of fonts-dejavu-core ("DejaVuSans.ttf") to sysPath below the root.
void CopyDejaVu(const CTempRoot& root, const char* file, const std::string& sysPath);
// A DejaVu face with another family and style name and the style bits set.
void MakeRenamedFont(const CTempRoot& root, const char* file, const std::string& sysPath, const char* family,
                     const char* style, int bits);
// The tiny font with special outlines (glyphs 'A' to 'E').
void MakeOutlineFont(const CTempRoot& root, const std::string& sysPath, const char* family, const char* style);
// Another directory entry for an existing file below the root (big sets of fonts stay cheap).
void LinkFont(const CTempRoot& root, const std::string& fromSysPath, const std::string& toSysPath);

struct STextLayoutParams;

// FreeType's own monochrome rendering of a glyph at the layout's resolution,
// scaled and moved to the pen (26.6 units, y up); the face keeps the
// glyph's advance.
struct SRendered {
    int left, top, width, rows, pitch;
    std::vector<unsigned char> pixels;
    bool Dark(int col, int row) const { return (pixels[static_cast<size_t>(row * pitch + col / 8)] >> (7 - col % 8)) & 1; }
};
SRendered RenderedByFreeType(FT_Face face, FT_ULong code, const STextLayoutParams& p, FT_Vector pen);

class CTrueTypeTest : public CTempRootTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The mark-log lines written since the last call.
    std::string TakeMarkLog();

    CMarkLogFile m_MarkLog{64, 2};
    size_t m_nTaken = 0;
};
