// The TrueType font cache: the faces opened from the ".ttf" files of the
// network share and of the file store, network rows first. A text entity
// finds its face here by name and style bits before every layout.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include "Types.h"

class CString;

enum {
    TRUETYPE_LOCATION_NETWORK = 1,    // anything else is the file store
    TRUETYPE_LOCATION_FILESTORE = 2,
    TRUETYPE_NETWORK_ROWS = 100,
    TRUETYPE_FILESTORE_ROWS = 32,
    TRUETYPE_CACHE_ROWS = TRUETYPE_NETWORK_ROWS + TRUETYPE_FILESTORE_ROWS,
};

enum {
    TRUETYPE_STYLE_ITALIC = 1,
    TRUETYPE_STYLE_BOLD = 2,
};

struct TTFONTENTRY {
    char* path;   // own copy of the file's path
    char* name;   // family, then " " and the style unless that is "Regular" or "Light"
    int style;    // TRUETYPE_STYLE_ITALIC | TRUETYPE_STYLE_BOLD
    FT_Face face;
};

// The library every face is opened in; made at start-up, released by
// ClearTrueTypeCache.
extern FT_Library g_ftLibrary;
extern TTFONTENTRY g_TrueTypeCache[TRUETYPE_CACHE_ROWS];
extern int g_nNetworkTrueTypeFonts;
extern int g_nFilestoreTrueTypeFonts;

// Location 1 adds a network row, anything else a file-store row. A file-store
// path already cached has its row replaced.
BOOL AddTrueTypeFontFile(const CString& path, int location);
void SelectTrueTypeCharmap(FT_Face face);
// The first row whose name equals name exactly and whose style equals style; -1 when none.
int FindTrueTypeFont(const CString& name, int style);
// Only file-store rows are removed.
BOOL RemoveTrueTypeFontFile(const char* path);
// Replaces the network rows by the files of the list; the file-store rows stay after them.
void ReloadTrueTypeFonts(const CString list[], int count, int location);
// Closes every face, empties the cache and releases g_ftLibrary.
void ClearTrueTypeCache();

// The row's face, or NULL when the row is not in use.
FT_Face GetTrueTypeFace(int row);
