// Which font files go into the stroke-font table and the TrueType cache, and
// when: all of them at start-up (CTrueTypeFont::AddFont), one file-store
// file when the host stores or deletes it, the network fonts again when the
// share comes up or a text missed a font.
#pragma once

#include "CString.h"
#include "Types.h"

enum {
    FONT_FILE_STORED = 1,
    FONT_FILE_DELETED = 2,
};

// path is relative to /filestore ("/Talvex Fonts/x.ttf"); only files that
// stay inside /filestore/Talvex Fonts are loaded or removed.
void UpdateFontFile(const CString& path, int action);
// 0 with the Ethernet link down, else 1; the network rows are replaced only
// while the share is mounted.
int ReloadNetworkFonts();
void ClearFontTables();
