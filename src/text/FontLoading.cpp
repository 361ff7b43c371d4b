/*
 * Fills the stroke and TrueType font tables from the font folders and updates them as files
 * change. CTrueTypeFont::AddFont empties both tables, starts FreeType, loads each folder and then
 * registers ReloadNetworkFonts as a hook. UpdateFontFile applies the storing or deletion of a
 * single filestore file, while ReloadNetworkFonts hands over fresh lists of the network folder. A
 * font's full path and location number go with it into the tables.
 */
#include "FontLoading.h"

#include <cstring>
#include <vector>

#include "CTrueTypeFont.h"
#include "EntityList.h"
#include "Log.h"
#include "NetworkMount.h"
#include "OutsideName.h"
#include "StrokeFontTable.h"
#include "SysParams.h"
#include "TrueTypeCache.h"
#include "general.h"

namespace {

// Indexed by location number. The TRUETYPE_LOCATION values index it too, so they must agree with
// the stroke ones.
const char* const FONT_FOLDERS[STROKE_LOCATIONS] = {"/home/fonts", "/network/Talvex Fonts", "/filestore/Talvex Fonts"};
const char FILESTORE[] = "/filestore";

// The files of a folder and its subfolders whose names hold ext or its upper case.
std::vector<CString> ListFonts(int location, const char* ext)
{
    std::vector<CString*> found;
    FindFiles(TRUE, FONT_FOLDERS[location], ext, &found);
    std::vector<CString> list;
    // FindFiles hands over heap strings; each is copied into the list and then deleted here.
    for (CString* path : found) {
        list.push_back(*path);
        delete path;
    }
    return list;
}

void ReportLoad(const CString& path, BOOL bLoaded)
{
    CString line;
    line.Format(bLoaded ? "font %s successfully loaded" : "Unable to load font %s", path.m_pData ? path.m_pData : "");
    WriteMarkLog(3, TRUE, line.m_pData);
}

// A file that fails to load is logged and the rest still load.
void LoadAll(int location, const char* ext, BOOL (*add)(const CString&, int))
{
    for (const CString& path : ListFonts(location, ext))
        ReportLoad(path, add(path, location));
}

// Matches ext anywhere in p and is case-sensitive, which is why upper case needs its own test.
bool HasExtension(const char* p, const char* ext) { return strstr(p, ext) != nullptr; }

// A stroke font stored again under its path replaces its row, so the new
// file is used at once.
BOOL StoreStrokeFont(const CString& path)
{
    RemoveStrokeFontFile(path.m_pData);
    return AddStrokeFontFile(path, STROKE_LOCATION_FILESTORE);
}

}  // namespace

int CTrueTypeFont::AddFont()
{
    ClearFontTables();
    // Without FreeType the stroke fonts still load; only the TrueType pass is skipped.
    const bool freetype = FT_Init_FreeType(&g_ftLibrary) == 0;
    if (!freetype) {
        g_ftLibrary = nullptr;
        LogError("CTrueTypeFont::AddFont   Could not initialize Freetype");
    }
    for (int location = 0; location < STROKE_LOCATIONS; ++location)
        LoadAll(location, ".kvf", AddStrokeFontFile);
    if (freetype)
        for (int location : {TRUETYPE_LOCATION_NETWORK, TRUETYPE_LOCATION_FILESTORE})
            LoadAll(location, ".ttf", AddTrueTypeFontFile);
    SetReloadNetworkFontsHook(ReloadNetworkFonts);
    return 1;
}

// path is relative to the filestore root, so the root is put in front before the folder check.
// Other actions, paths outside the font folder and the folder itself change nothing.
void UpdateFontFile(const CString& path, int action)
{
    if (!path.m_pData || (action != FONT_FILE_STORED && action != FONT_FILE_DELETED))
        return;
    CString full(FILESTORE);
    full += path.m_pData;
    CString normalised;
    const char* folder = FONT_FOLDERS[STROKE_LOCATION_FILESTORE];
    if (!IsPathInside(full.m_pData, folder, normalised) || strcmp(normalised.m_pData, folder) == 0)
        return;
    // Only the part below the font folder is searched for an extension.
    const char* tail = normalised.m_pData + strlen(folder);
    if (HasExtension(tail, ".ttf") || HasExtension(tail, ".TTF")) {
        if (action == FONT_FILE_STORED)
            AddTrueTypeFontFile(normalised, TRUETYPE_LOCATION_FILESTORE);
        else
            RemoveTrueTypeFontFile(normalised.m_pData);
    } else if (HasExtension(tail, ".kvf")) {
        if (action == FONT_FILE_STORED)
            StoreStrokeFont(normalised);
        else
            RemoveStrokeFontFile(normalised.m_pData);
    }
}

// Returns 0 only when the link is down; an unmounted share returns 1 with the tables untouched.
int ReloadNetworkFonts()
{
    if (!IsEthernetLinkUp())
        return 0;
    CSysParams* params = GetSysParams();
    // Tested before listing, so that an unmounted folder is not taken for the current set of
    // fonts.
    if (!params || !params->m_NetworkMount.m_bMounted)
        return 1;
    std::vector<CString> trueType = ListFonts(STROKE_LOCATION_NETWORK, ".ttf");
    ReloadTrueTypeFonts(trueType.data(), static_cast<int>(trueType.size()), TRUETYPE_LOCATION_NETWORK);
    std::vector<CString> stroke = ListFonts(STROKE_LOCATION_NETWORK, ".kvf");
    ReloadStrokeFonts(stroke.data(), static_cast<int>(stroke.size()), STROKE_LOCATION_NETWORK);
    return 1;
}

void ClearFontTables()
{
    ClearStrokeFontTable();
    ClearTrueTypeCache();
}
