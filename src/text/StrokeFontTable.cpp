/*
 * Loads stroke-font files into one fixed array and finds them by name. AddStrokeFontFile checks
 * the header, refuses a full group, reads the whole file and has IndexGlyphs check and index its
 * records before InsertRow puts the entry in place. The groups lie one after another without gaps,
 * so a group's first row follows from the counts in g_Table, and adding or removing a font shifts
 * the rows after it. Row numbers and entry pointers therefore hold only until the table next
 * changes.
 */
#include "StrokeFontTable.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "ByteOrder.h"
#include "CFile.h"
#include "CString.h"
#include "Log.h"
#include "general.h"

namespace {

// The limits add up to STROKE_FONT_ROWS (13 + 50 + 20 = 83), so a group below its limit leaves a
// free row for InsertRow.
const int LOCATION_LIMITS[STROKE_LOCATIONS] = {13, 50, 20};
const char KVF_MAGIC[] = "KVFFONT_";
const int KVF_MAGIC_SIZE = 8;

struct SStrokeFontTable {
    KVFFONTENTRY aRows[STROKE_FONT_ROWS];
    int anCount[STROKE_LOCATIONS];
};

SStrokeFontTable g_Table;

int TotalRows() { return g_Table.anCount[0] + g_Table.anCount[1] + g_Table.anCount[2]; }

// With counts of 13, 5 and 2, location 2 starts at row 18.
int FirstRowOf(int location)
{
    int row = 0;
    for (int i = 0; i < location; ++i)
        row += g_Table.anCount[i];
    return row;
}

// Works on a half-filled entry too, as free ignores NULL; the zeroing makes a second release do
// nothing.
void ReleaseEntry(KVFFONTENTRY& entry)
{
    free(entry.pImage);
    free(entry.ppGlyphs);
    free(entry.pszPath);
    memset(&entry, 0, sizeof(entry));
}

// Needs the count as it was before the insertion; the caller raises it afterwards. The row takes
// over the entry's buffers, so the caller must not release them.
void InsertRow(int row, const KVFFONTENTRY& entry)
{
    int total = TotalRows();
    memmove(&g_Table.aRows[row + 1], &g_Table.aRows[row], sizeof(KVFFONTENTRY) * (total - row));
    g_Table.aRows[row] = entry;
}

// Releases the row and moves the later rows up; the caller lowers the count.
void DeleteRow(int row)
{
    int total = TotalRows();
    ReleaseEntry(g_Table.aRows[row]);
    // Only the rows move: the glyph pointers lead into heap images that stay where they are.
    memmove(&g_Table.aRows[row], &g_Table.aRows[row + 1], sizeof(KVFFONTENTRY) * (total - row - 1));
    // Otherwise the last row would still own the same buffers as the row above it, and
    // ClearStrokeFontTable would free them twice.
    memset(&g_Table.aRows[total - 1], 0, sizeof(KVFFONTENTRY));
}

bool SameName(const unsigned char* pImage, const char* name, int length)
{
    // The lengths are compared first, so memcmp stays within the 32-byte name field.
    return KvfNameLength(pImage) == length && memcmp(pImage + KVF_NAME_OFFSET, name, length) == 0;
}

int ReadFully(CFile& file, unsigned char* pBuf, int n)
{
    int done = 0;
    // One Read may return less than asked; 0 or a negative result ends the loop, and the caller
    // compares the count.
    while (done < n) {
        int got = file.Read(pBuf + done, n - done);
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

// Every record and its stroke items must lie inside the image: fonts come from
// the host and from shares.
BOOL IndexGlyphs(KVFFONTENTRY& entry)
{
    const unsigned char* pImage = entry.pImage;
    const long long length = entry.iImageLength;
    if (length < KVF_HEADER_SIZE)
        return FALSE;
    if (KvfS16(pImage + KVF_BOX_WIDTH_OFFSET) <= 0 || KvfS16(pImage + KVF_BOX_HEIGHT_OFFSET) <= 0)
        return FALSE;
    int glyphCount = static_cast<int32_t>(GetU32(pImage + KVF_GLYPH_COUNT_OFFSET));
    if (glyphCount < 0 || glyphCount > KVF_MAX_GLYPHS)
        return FALSE;
    // IndexStrokeFontGlyphs runs this on a loaded row, so the old array goes first and pointers to
    // it end here.
    free(entry.ppGlyphs);
    // At least one element, so that NULL can only mean no memory.
    entry.ppGlyphs = static_cast<const unsigned char**>(calloc(glyphCount > 0 ? glyphCount : 1, sizeof(unsigned char*)));
    if (!entry.ppGlyphs)
        return FALSE;
    long long offset = KVF_HEADER_SIZE;
    int i = 0;
    for (int c = 0; c < 256; ++c) {
        if (!pImage[KVF_PRESENCE_OFFSET + c])
            continue;
        // More present codes than the header's count would write past ppGlyphs.
        if (i >= glyphCount || offset + KVF_GLYPH_HEAD_SIZE > length)
            return FALSE;
        const unsigned char* pRecord = pImage + offset;
        int headLength = KvfS16(pRecord + 2);
        int strokes = KvfS16(pRecord + 8);
        if (pRecord[0] != c || strokes <= 0 || headLength < KVF_GLYPH_HEAD_SIZE)
            return FALSE;
        long long itemsEnd = offset + KVF_GLYPH_HEAD_SIZE + static_cast<long long>(strokes) * KVF_STROKE_SIZE;
        if (itemsEnd > length || offset + headLength > length)
            return FALSE;
        // Codes that are not present keep 0, which is also the index of the first glyph, so the
        // presence byte has to be asked first.
        entry.aCharMap[c] = static_cast<unsigned char>(i);
        entry.ppGlyphs[i++] = pRecord;
        // A head length of 10 with 3 strokes puts the next record 40 bytes on: the first at 308,
        // the second at 348.
        offset += headLength + static_cast<long long>(strokes) * KVF_STROKE_SIZE;
    }
    return TRUE;
}

// The header of a stroke font, or FALSE when the file is none.
BOOL ReadHeader(CFile& file, unsigned char* pHeader)
{
    return ReadFully(file, pHeader, KVF_HEADER_SIZE) == KVF_HEADER_SIZE && memcmp(pHeader, KVF_MAGIC, KVF_MAGIC_SIZE) == 0;
}

// Looks in one group only; the same name may be loaded from another location, and FindStrokeFont
// then returns the row of the lower one.
BOOL IsLoadedIn(int location, const unsigned char* pHeader)
{
    int first = FirstRowOf(location);
    const char* name = reinterpret_cast<const char*>(pHeader + KVF_NAME_OFFSET);
    int length = KvfNameLength(pHeader);
    for (int row = first; row < first + g_Table.anCount[location]; ++row)
        if (SameName(g_Table.aRows[row].pImage, name, length))
            return TRUE;
    return FALSE;
}

// The whole file in a new buffer of the entry; FALSE after its message.
BOOL ReadImage(CFile& file, const CString& fontName, const CString& path, KVFFONTENTRY& entry)
{
    int length = file.GetLength();
    entry.pImage = static_cast<unsigned char*>(malloc(length > 0 ? length : 1));
    if (!entry.pImage) {
        LogError("Out of Memory, while trying to add %s font", fontName.m_pData);
        return FALSE;
    }
    // ReadHeader has moved the position past the header.
    file.SeekToBegin();
    int got = length > 0 ? ReadFully(file, entry.pImage, length) : 0;
    if (length <= 0 || got < length) {
        LogError("Font %s in file %s file read error, read %d out of %d bytes", fontName.m_pData, path.m_pData, got, length);
        return FALSE;
    }
    entry.iImageLength = length;
    return TRUE;
}

}  // namespace

int KvfNameLength(const unsigned char* pImage)
{
    const void* pEnd = memchr(pImage + KVF_NAME_OFFSET, 0, KVF_NAME_SIZE);
    return pEnd ? static_cast<int>(static_cast<const unsigned char*>(pEnd) - (pImage + KVF_NAME_OFFSET)) : KVF_NAME_SIZE;
}

BOOL AddStrokeFontFile(const CString& path, int location)
{
    if (location < 0 || location >= STROKE_LOCATIONS || !path.m_pData)
        return FALSE;
    CFile file;
    if (!file.Open(path.m_pData, O_RDONLY))
        return FALSE;
    unsigned char header[KVF_HEADER_SIZE];
    // Anything else with the font extension is refused, so start-up names it.
    if (!ReadHeader(file, header))
        return FALSE;
    CString fontName(reinterpret_cast<const char*>(header + KVF_NAME_OFFSET), KvfNameLength(header));
    if (IsLoadedIn(location, header)) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Font %s in file %s is already loaded\n", fontName.m_pData, path.m_pData);
        // Counts as success, so ReloadStrokeFonts does not log the file as one it could not load.
        return TRUE;
    }
    int limit = LOCATION_LIMITS[location];
    if (g_Table.anCount[location] >= limit) {
        LogError("Font %s in file %s is being added which is too many fonts %d, %d max", fontName.m_pData, path.m_pData, g_Table.anCount[location], limit);
        return FALSE;
    }
    KVFFONTENTRY entry;
    memset(&entry, 0, sizeof(entry));
    // On failure the entry still owns what was read so far, hence the release; the table has not
    // been touched.
    if (!ReadImage(file, fontName, path, entry) || !IndexGlyphs(entry) || !(entry.pszPath = strdup(path.m_pData))) {
        ReleaseEntry(entry);
        return FALSE;
    }
    InsertRow(FirstRowOf(location) + g_Table.anCount[location], entry);
    ++g_Table.anCount[location];
    return TRUE;
}

BOOL RemoveStrokeFontFile(const char* path)
{
    if (!path)
        return FALSE;
    int first = FirstRowOf(STROKE_LOCATION_FILESTORE);
    for (int row = first; row < first + g_Table.anCount[STROKE_LOCATION_FILESTORE]; ++row) {
        if (strcmp(g_Table.aRows[row].pszPath, path) != 0)
            continue;
        DeleteRow(row);
        --g_Table.anCount[STROKE_LOCATION_FILESTORE];
        return TRUE;
    }
    return FALSE;
}

// The rows of the later groups stay after the reloaded group.
void ReloadStrokeFonts(const CString list[], int count, int location)
{
    if (location < 0 || location >= STROKE_LOCATIONS)
        return;
    int first = FirstRowOf(location);
    while (g_Table.anCount[location] > 0) {
        // Deleting moves the next row up into this place, so the index stays the same.
        DeleteRow(first);
        --g_Table.anCount[location];
    }
    for (int i = 0; i < count; ++i) {
        if (AddStrokeFontFile(list[i], location))
            continue;
        CString line;
        line.Format("Unable to load font %s", list[i].m_pData ? list[i].m_pData : "");
        WriteMarkLog(2, TRUE, line.m_pData);
    }
}

void ClearStrokeFontTable()
{
    for (KVFFONTENTRY& entry : g_Table.aRows)
        ReleaseEntry(entry);
    for (int& n : g_Table.anCount)
        n = 0;
}

// Whole names are compared byte for byte, so case counts.
int FindStrokeFont(const CString& name)
{
    int length = name.m_iLength;
    const char* pszName = name.m_pData ? name.m_pData : "";
    for (int row = 0; row < TotalRows(); ++row)
        if (SameName(g_Table.aRows[row].pImage, pszName, length))
            return row;
    return -1;
}

BOOL IndexStrokeFontGlyphs(int row)
{
    if (row < 0 || row >= TotalRows())
        return FALSE;
    return IndexGlyphs(g_Table.aRows[row]);
}

const KVFFONTENTRY* GetStrokeFontEntry(int row)
{
    if (row < 0 || row >= TotalRows())
        return nullptr;
    return &g_Table.aRows[row];
}

int GetStrokeFontCount(int location)
{
    if (location < 0 || location >= STROKE_LOCATIONS)
        return 0;
    return g_Table.anCount[location];
}
