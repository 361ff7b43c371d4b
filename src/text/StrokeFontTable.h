// The table of loaded stroke fonts (.kvf files): 83 rows in three groups, one
// per font location, each row holding a whole file image and an index of its
// glyph records. Rows of location 0 come first, then 1, then 2.
#pragma once

#include <cstdint>

#include "Types.h"

class CString;

enum {
    STROKE_LOCATION_HOME = 0,       // /home/fonts
    STROKE_LOCATION_NETWORK = 1,    // the network share
    STROKE_LOCATION_FILESTORE = 2,  // the file store
    STROKE_LOCATIONS = 3,
    STROKE_FONT_ROWS = 83,
};

// The .kvf layout: a 308-byte header, then one glyph record per present code.
enum {
    KVF_HEADER_SIZE = 308,
    KVF_NAME_OFFSET = 12,
    KVF_NAME_SIZE = 32,
    KVF_GLYPH_COUNT_OFFSET = 44,
    KVF_PRESENCE_OFFSET = 48,
    KVF_BOX_WIDTH_OFFSET = 304,
    KVF_BOX_HEIGHT_OFFSET = 306,
    KVF_GLYPH_HEAD_SIZE = 10,  // the stroke items follow these bytes, whatever the head length says
    KVF_STROKE_SIZE = 10,
    KVF_MAX_GLYPHS = 256,
};

struct KVFFONTENTRY {
    unsigned char* pImage;            // the whole file
    int iImageLength;
    const unsigned char** ppGlyphs;   // glyph records inside the image, in code order
    unsigned char aCharMap[256];      // present code -> its index in ppGlyphs
    char* pszPath;
};

BOOL AddStrokeFontFile(const CString& path, int location);
BOOL RemoveStrokeFontFile(const char* path);
void ReloadStrokeFonts(const CString list[], int count, int location);
void ClearStrokeFontTable();
// The first row, in table order, whose font name equals name; -1 when none.
int FindStrokeFont(const CString& name);
// Builds the glyph table and character map of a freshly read image, checking
// that every record lies inside it.
BOOL IndexStrokeFontGlyphs(int row);

// The row, or NULL when the index is not a loaded row.
const KVFFONTENTRY* GetStrokeFontEntry(int row);
int GetStrokeFontCount(int location);

// Fields of a loaded image.
inline int KvfS16(const unsigned char* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
// The font name, at most KVF_NAME_SIZE bytes long when it lacks its terminator.
int KvfNameLength(const unsigned char* pImage);
