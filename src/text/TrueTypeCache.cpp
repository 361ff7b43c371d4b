/*
 * Keeps FreeType faces for font files open in one table, so that text can find a face by name and
 * style and use it by row number. Network rows come first and file-store rows follow without a
 * gap; the two counts alone mark where each group ends. Adding a file opens, sizes and names its
 * face and puts it at the end of its group, and a lookup gives the row that GetTrueTypeFace turns
 * into a face. Inserting, deleting or reloading rows can shift later ones, so a row number holds
 * only until the table changes. Loading needs g_ftLibrary to be set beforehand.
 */
#include "TrueTypeCache.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "CString.h"
#include "Log.h"
#include "SysPath.h"
#include "general.h"

FT_Library g_ftLibrary = nullptr;
TTFONTENTRY g_TrueTypeCache[TRUETYPE_CACHE_ROWS];
int g_nNetworkTrueTypeFonts = 0;
int g_nFilestoreTrueTypeFonts = 0;

namespace {

const int LOAD_RENDER = 4;  // FT_LOAD_RENDER
// FreeType takes character sizes in 1/64 point, so this is 6144. At 300 dots per inch, 96 points
// make an em of 96 * 300 / 72 = 400 pixels.
const int SIZE_96_POINTS = 96 * 64;
const int DOTS_PER_INCH = 300;

// Also the first free row: with 2 network and 3 file-store fonts, rows 0 to 1 and 2 to 4 are in
// use and this gives 5.
int UsedRows() { return g_nNetworkTrueTypeFonts + g_nFilestoreTrueTypeFonts; }

void MarkLog(int level, const char* fmt, const char* text)
{
    CString line;
    line.Format(fmt, text ? text : "");
    WriteMarkLog(level, TRUE, line.m_pData);
}

void ReleaseRow(TTFONTENTRY& entry)
{
    if (entry.face)
        FT_Done_Face(entry.face);
    free(entry.path);
    free(entry.name);
    // A zeroed row can be released again without effect, which ClearTrueTypeCache relies on when
    // it walks the unused rows.
    memset(&entry, 0, sizeof(entry));
}

// The family, then the style unless it is "Regular" or "Light".
char* RowName(FT_Face face)
{
    std::string name = face->family_name ? face->family_name : "";
    const char* style = face->style_name;
    // Family "Demo" with style "Bold" becomes "Demo Bold", while "Regular" and "Light" both leave
    // plain "Demo".
    if (style && strcmp(style, "Regular") != 0 && strcmp(style, "Light") != 0)
        name += std::string(" ") + style;
    return strdup(name.c_str());
}

// The face of a font file, sized and warmed up; NULL after its message.
FT_Face OpenFace(const CString& path)
{
    FT_Face face = nullptr;
    if (!g_ftLibrary || FT_New_Face(g_ftLibrary, MapPath(path.m_pData).c_str(), 0, &face) != 0) {
        MarkLog(3, "Unable to load font %s", path.m_pData);
        return nullptr;
    }
    SelectTrueTypeCharmap(face);
    FT_Set_Char_Size(face, SIZE_96_POINTS, SIZE_96_POINTS, DOTS_PER_INCH, DOTS_PER_INCH);
    // The results are ignored, so a face that lacks these letters is still accepted.
    for (const char* p = "Test"; *p; ++p)
        FT_Load_Char(face, static_cast<unsigned char>(*p), LOAD_RENDER);
    return face;
}

BOOL FillRow(TTFONTENTRY& entry, const CString& path, FT_Face face)
{
    // The low two style bits of FreeType are italic (1) and bold (2), the same values as
    // TEXT_STYLE_ITALIC and TEXT_STYLE_BOLD, so styles compare directly.
    TTFONTENTRY row = {strdup(path.m_pData), RowName(face), static_cast<int>(face->style_flags & 3), face};
    if (!row.path || !row.name) {
        ReleaseRow(row);
        return FALSE;
    }
    entry = row;
    return TRUE;
}

// The file-store row holding path, or -1.
int FilestoreRowOf(const char* path)
{
    // The search starts behind the network rows, so the same path cached as a network font is not
    // a match.
    for (int row = g_nNetworkTrueTypeFonts; row < UsedRows(); ++row)
        if (strcmp(g_TrueTypeCache[row].path, path) == 0)
            return row;
    return -1;
}

// Releases the row and moves the later rows up; the caller lowers the count.
void DeleteRow(int row)
{
    // The count must still include the row being deleted. With 5 rows in use and row 2 going, rows
    // 3 and 4 move to 2 and 3.
    int used = UsedRows();
    ReleaseRow(g_TrueTypeCache[row]);
    memmove(&g_TrueTypeCache[row], &g_TrueTypeCache[row + 1], sizeof(TTFONTENTRY) * (used - row - 1));
    // After the move the last row is a second copy of the one before it; unless cleared, its
    // pointers would be released twice.
    memset(&g_TrueTypeCache[used - 1], 0, sizeof(TTFONTENTRY));
}

// A file stored again under a cached path replaces its row, so the new file
// is used at once; one that no longer loads takes its row with it.
BOOL ReplaceFilestoreRow(int row, const CString& path)
{
    FT_Face face = OpenFace(path);
    TTFONTENTRY fresh;
    if (!face || !FillRow(fresh, path, face)) {
        if (face)
            FT_Done_Face(face);
        DeleteRow(row);
        --g_nFilestoreTrueTypeFonts;
        return FALSE;
    }
    // The old row is released only once the new one is complete, and the new one takes its place,
    // so no other row changes its number.
    ReleaseRow(g_TrueTypeCache[row]);
    g_TrueTypeCache[row] = fresh;
    return TRUE;
}

}  // namespace

BOOL AddTrueTypeFontFile(const CString& path, int location)
{
    if (!path.m_pData)
        return FALSE;
    const bool network = location == TRUETYPE_LOCATION_NETWORK;
    if (!network) {
        int row = FilestoreRowOf(path.m_pData);
        if (row >= 0)
            return ReplaceFilestoreRow(row, path);
    }
    if (network && g_nNetworkTrueTypeFonts >= TRUETYPE_NETWORK_ROWS) {
        WriteMarkLog(3, TRUE, "The maximum number of cached network True Type fonts has been exceeded.");
        return FALSE;
    }
    if (!network && g_nFilestoreTrueTypeFonts >= TRUETYPE_FILESTORE_ROWS) {
        WriteMarkLog(3, TRUE, "The maximum number of cached filestore True Type fonts has been exceeded.");
        return FALSE;
    }
    // With 2 network and 3 file-store rows, a network font goes to row 2 and pushes the file-store
    // rows to 3 to 5; a file-store font goes to row 5 and moves nothing.
    int row = network ? g_nNetworkTrueTypeFonts : UsedRows();
    FT_Face face = OpenFace(path);
    if (!face)
        return FALSE;
    TTFONTENTRY entry;
    if (!FillRow(entry, path, face)) {
        FT_Done_Face(face);
        return FALSE;
    }
    // A network row goes in front of the file-store rows.
    memmove(&g_TrueTypeCache[row + 1], &g_TrueTypeCache[row], sizeof(TTFONTENTRY) * (UsedRows() - row));
    g_TrueTypeCache[row] = entry;
    if (network)
        ++g_nNetworkTrueTypeFonts;
    else
        ++g_nFilestoreTrueTypeFonts;
    return TRUE;
}

void SelectTrueTypeCharmap(FT_Face face)
{
    // The first charmap that can be selected wins, Unicode before the others. If none can, that is
    // only logged and the face stays in use.
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0 || FT_Select_Charmap(face, FT_ENCODING_APPLE_ROMAN) == 0 ||
        FT_Select_Charmap(face, FT_ENCODING_MS_SYMBOL) == 0)
        return;
    LogError("No acceptable mapping table found");
}

int FindTrueTypeFont(const CString& name, int style)
{
    const char* wanted = name.m_pData ? name.m_pData : "";
    // Name and style must both match exactly. The first hit is returned, so a network font comes
    // before a file-store font of the same name.
    for (int row = 0; row < UsedRows(); ++row)
        if (g_TrueTypeCache[row].style == style && strcmp(g_TrueTypeCache[row].name, wanted) == 0)
            return row;
    return -1;
}

BOOL RemoveTrueTypeFontFile(const char* path)
{
    // Only file-store rows can be removed here; a null path or a path known only as a network font
    // gives FALSE.
    int row = path ? FilestoreRowOf(path) : -1;
    if (row < 0)
        return FALSE;
    DeleteRow(row);
    --g_nFilestoreTrueTypeFonts;
    return TRUE;
}

void ReloadTrueTypeFonts(const CString list[], int count, int location)
{
    // Only the network rows are ever reloaded; the file-store rows stay.
    if (location != TRUETYPE_LOCATION_NETWORK)
        return;
    TTFONTENTRY kept[TRUETYPE_FILESTORE_ROWS];
    const int nKept = g_nFilestoreTrueTypeFonts;
    // The file-store rows are set aside as plain copies, which keep their faces and strings alive
    // while the table is rebuilt.
    memcpy(kept, &g_TrueTypeCache[g_nNetworkTrueTypeFonts], sizeof(TTFONTENTRY) * nKept);
    for (int row = 0; row < g_nNetworkTrueTypeFonts; ++row)
        ReleaseRow(g_TrueTypeCache[row]);
    // This wipes the file-store rows without releasing them, since kept now holds their pointers.
    memset(g_TrueTypeCache, 0, sizeof(g_TrueTypeCache));
    g_nNetworkTrueTypeFonts = 0;
    // With a count of zero, AddTrueTypeFontFile has no file-store rows to push back while the
    // network rows fill up from row 0.
    g_nFilestoreTrueTypeFonts = 0;
    for (int i = 0; i < count; ++i)
        if (!AddTrueTypeFontFile(list[i], location))
            MarkLog(2, "Unable to load font %s", list[i].m_pData);
    // The kept rows go right behind the new network rows: if the network fonts drop from 3 to 1,
    // the first file-store font moves from row 3 to row 1.
    memcpy(&g_TrueTypeCache[g_nNetworkTrueTypeFonts], kept, sizeof(TTFONTENTRY) * nKept);
    g_nFilestoreTrueTypeFonts = nKept;
}

void ClearTrueTypeCache()
{
    // The faces go before the library, because FT_Done_FreeType destroys any faces left and they
    // could not be released after it.
    for (TTFONTENTRY& entry : g_TrueTypeCache)
        ReleaseRow(entry);
    g_nNetworkTrueTypeFonts = 0;
    g_nFilestoreTrueTypeFonts = 0;
    if (g_ftLibrary)
        FT_Done_FreeType(g_ftLibrary);
    // With no library, OpenFace refuses to load anything until it is set again, and a second clear
    // does nothing.
    g_ftLibrary = nullptr;
}

FT_Face GetTrueTypeFace(int row)
{
    if (row < 0 || row >= UsedRows())
        return nullptr;
    return g_TrueTypeCache[row].face;
}
