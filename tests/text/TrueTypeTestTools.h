// Fonts for the TrueType tests: DejaVu files copied under the test root, and
// fonts made with fontTools (renamed faces, special outlines). A fixture
// gives each case a fresh root, an open FreeType library, empty font tables
// and a mark log to read.
#pragma once

#include <string>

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

class CTrueTypeTest : public CTempRootTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The mark-log lines written since the last call.
    std::string TakeMarkLog();

    CMarkLogFile m_MarkLog{64, 2};
    size_t m_nTaken = 0;
};
