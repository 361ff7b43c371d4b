/*
 * Checks the order, naming, lookup, replacement and removal of rows in the shared font table. Each
 * test puts font files under m_Root, adds them by path and reads the result through the global
 * table and its two row counts. Network rows fill the front of the array and filestore rows follow
 * directly, so a filestore row's index moves when network rows come or go. The expected counts and
 * indexes hold only if the table is empty when a test starts.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CString.h"
#include "TrueTypeCache.h"
#include "TrueTypeTestTools.h"

namespace {

class TrueTypeCacheTest : public CTrueTypeTest {
protected:
    // The folder needs its trailing slash, because it is joined to the file name as it stands. The
    // copy comes first, since adding a path with no file fails.
    BOOL AddDejaVu(const char* file, const std::string& folder, int location)
    {
        CopyDejaVu(m_Root, file, folder + file);
        return AddTrueTypeFontFile(CString((folder + file).c_str()), location);
    }

    static std::vector<std::string> Paths()
    {
        std::vector<std::string> paths;
        for (int row = 0; row < g_nNetworkTrueTypeFonts + g_nFilestoreTrueTypeFonts; ++row)
            paths.push_back(g_TrueTypeCache[row].path);
        return paths;
    }

    // Turns the -1 of a failed lookup into text, so a miss shows as an ordinary mismatch instead
    // of reading before the start of the table.
    static std::string PathOf(int row) { return row >= 0 ? g_TrueTypeCache[row].path : "(none)"; }
};

TEST_F(TrueTypeCacheTest, RowsAreNamedByFamilyAndStyleAndFoundWithTheirStyleBits)
{
    const std::string dir = FILESTORE_FONT_DIR;
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf", "DejaVuSansMono.ttf"})
        ASSERT_TRUE(AddDejaVu(file, dir, TRUETYPE_LOCATION_FILESTORE)) << file;
    MakeRenamedFont(m_Root, "DejaVuSerif-Bold.ttf", dir + "serif-bi.ttf", "DejaVu Serif", "Bold Italic", 3);
    MakeOutlineFont(m_Root, dir + "light.ttf", "Test Light", "Light");
    MakeOutlineFont(m_Root, dir + "regular.ttf", "Test Regular", "Regular");
    for (const char* file : {"serif-bi.ttf", "light.ttf", "regular.ttf"})
        ASSERT_TRUE(AddTrueTypeFontFile(CString((dir + file).c_str()), TRUETYPE_LOCATION_FILESTORE)) << file;
    // A row's name is the family, a space and the style: family "DejaVu Sans" with style "Book" is
    // found as "DejaVu Sans Book". The near misses change the bits, the style word or the letter
    // case.
    const struct {
        const char* pszName;
        int iStyle;
        const char* pszFile;  // nullptr: not found
    } cases[] = {
        {"DejaVu Sans Book", 0, "DejaVuSans.ttf"},
        {"DejaVu Sans Bold", TRUETYPE_STYLE_BOLD, "DejaVuSans-Bold.ttf"},
        {"DejaVu Sans Bold", 0, nullptr},  // the style bits must match too
        {"DejaVu Sans", 0, nullptr},       // the regular face is "Book"
        {"dejavu sans book", 0, nullptr},  // names compare exactly
        {"DejaVu Serif Bold", TRUETYPE_STYLE_BOLD, "DejaVuSerif-Bold.ttf"},
        {"DejaVu Serif Bold Italic", TRUETYPE_STYLE_BOLD | TRUETYPE_STYLE_ITALIC, "serif-bi.ttf"},
        {"DejaVu Sans Mono Book", 0, "DejaVuSansMono.ttf"},
        {"Test Light", 0, "light.ttf"},  // "Light" and "Regular" faces go by the family alone
        {"Test Light Light", 0, nullptr},
        {"Test Regular", 0, "regular.ttf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        int row = FindTrueTypeFont(CString(c.pszName), c.iStyle);
        EXPECT_EQ(c.pszFile ? dir + c.pszFile : "(none)", PathOf(row));
    }
}

TEST_F(TrueTypeCacheTest, EachLocationRefusesTheFontPastItsLimit)
{
    const struct {
        int iLocation;
        const char* pszFolder;
        int iLimit;
        const char* pszMessage;
    } cases[] = {
        {TRUETYPE_LOCATION_NETWORK, NETWORK_FONT_DIR, 100, "The maximum number of cached network True Type fonts has been exceeded.\n"},
        {TRUETYPE_LOCATION_FILESTORE, FILESTORE_FONT_DIR, 32, "The maximum number of cached filestore True Type fonts has been exceeded.\n"},
    };
    CopyDejaVu(m_Root, "DejaVuSansMono.ttf", "/tmp/mono.ttf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszFolder);
        // The loop includes the limit and so makes one link more than fits: 0.ttf to 100.ttf for
        // the network, 101 files. The last add then has a good file and can fail only for the
        // limit.
        for (int i = 0; i <= c.iLimit; ++i)
            LinkFont(m_Root, "/tmp/mono.ttf", std::string(c.pszFolder) + std::to_string(i) + ".ttf");
        for (int i = 0; i < c.iLimit; ++i)
            ASSERT_TRUE(AddTrueTypeFontFile(CString((std::string(c.pszFolder) + std::to_string(i) + ".ttf").c_str()), c.iLocation)) << i;
        // Filling up to the limit logs nothing. Taking the log here also empties it, so the next
        // check sees the refusal alone.
        EXPECT_EQ("", TakeMarkLog());
        EXPECT_FALSE(AddTrueTypeFontFile(CString((std::string(c.pszFolder) + std::to_string(c.iLimit) + ".ttf").c_str()), c.iLocation));
        EXPECT_EQ(c.pszMessage, TakeMarkLog());
    }
    EXPECT_EQ(100, g_nNetworkTrueTypeFonts);
    EXPECT_EQ(32, g_nFilestoreTrueTypeFonts);
    // Network rows come first, whatever the order of adding.
    EXPECT_EQ(std::string(NETWORK_FONT_DIR) + "99.ttf", PathOf(99));
    // With network rows at 0 to 99, the first filestore row is 100.
    EXPECT_EQ(std::string(FILESTORE_FONT_DIR) + "0.ttf", PathOf(100));
}

TEST_F(TrueTypeCacheTest, NetworkRowsGoInFrontOfFilestoreRows)
{
    // With the filestore font in first, the network font added next has to push it from row 0 to
    // row 1.
    ASSERT_TRUE(AddDejaVu("DejaVuSans.ttf", FILESTORE_FONT_DIR, TRUETYPE_LOCATION_FILESTORE));
    ASSERT_TRUE(AddDejaVu("DejaVuSans.ttf", NETWORK_FONT_DIR, TRUETYPE_LOCATION_NETWORK));
    ASSERT_TRUE(AddDejaVu("DejaVuSerif.ttf", FILESTORE_FONT_DIR, 0));  // anything but 1 is the file store
    const std::string net = NETWORK_FONT_DIR, store = FILESTORE_FONT_DIR;
    EXPECT_EQ((std::vector<std::string>{net + "DejaVuSans.ttf", store + "DejaVuSans.ttf", store + "DejaVuSerif.ttf"}), Paths());
    // The same face in both: the network row is found first.
    EXPECT_EQ(0, FindTrueTypeFont(CString("DejaVu Sans Book"), 0));
}

TEST_F(TrueTypeCacheTest, AFileThatIsNoFontIsReportedAndLeftOut)
{
    m_Root.WriteFile(std::string(FILESTORE_FONT_DIR) + "broken.ttf", "not a font");
    EXPECT_FALSE(AddTrueTypeFontFile(CString("/filestore/Talvex Fonts/broken.ttf"), TRUETYPE_LOCATION_FILESTORE));
    EXPECT_FALSE(AddTrueTypeFontFile(CString("/filestore/Talvex Fonts/missing.ttf"), TRUETYPE_LOCATION_FILESTORE));
    EXPECT_EQ("Unable to load font /filestore/Talvex Fonts/broken.ttf\nUnable to load font /filestore/Talvex Fonts/missing.ttf\n", TakeMarkLog());
    EXPECT_EQ(0, g_nFilestoreTrueTypeFonts);
}

TEST_F(TrueTypeCacheTest, AFilestoreFileStoredAgainReplacesItsRow)
{
    const std::string path = std::string(FILESTORE_FONT_DIR) + "face.ttf";
    // The three paths take rows 0, 1 and 2. With face.ttf in the middle, a replacement that
    // removed its row and appended a new one would show as a changed index.
    ASSERT_TRUE(AddDejaVu("DejaVuSans.ttf", FILESTORE_FONT_DIR, TRUETYPE_LOCATION_FILESTORE));
    CopyDejaVu(m_Root, "DejaVuSans.ttf", path);
    ASSERT_TRUE(AddTrueTypeFontFile(CString(path.c_str()), TRUETYPE_LOCATION_FILESTORE));
    ASSERT_TRUE(AddDejaVu("DejaVuSerif.ttf", FILESTORE_FONT_DIR, TRUETYPE_LOCATION_FILESTORE));
    // The same path now holds another face. Adding it again must keep the count at 3 and the row
    // at index 1, yet give that row the new name and style bits.
    CopyDejaVu(m_Root, "DejaVuSans-Bold.ttf", path);
    ASSERT_TRUE(AddTrueTypeFontFile(CString(path.c_str()), TRUETYPE_LOCATION_FILESTORE));
    EXPECT_EQ(3, g_nFilestoreTrueTypeFonts);
    EXPECT_EQ(path, PathOf(1));
    EXPECT_EQ(1, FindTrueTypeFont(CString("DejaVu Sans Bold"), TRUETYPE_STYLE_BOLD));
    // Stored again as something that is no font: the row goes.
    m_Root.WriteFile(path, "gone");
    // For a path already in the table, a failed add still has an effect: it returns false and
    // drops the old row, so the count goes from 3 to 2.
    EXPECT_FALSE(AddTrueTypeFontFile(CString(path.c_str()), TRUETYPE_LOCATION_FILESTORE));
    EXPECT_EQ(2, g_nFilestoreTrueTypeFonts);
    EXPECT_EQ(-1, FindTrueTypeFont(CString("DejaVu Sans Bold"), TRUETYPE_STYLE_BOLD));
}

TEST_F(TrueTypeCacheTest, RemovalTakesOnlyFilestoreRows)
{
    ASSERT_TRUE(AddDejaVu("DejaVuSans.ttf", NETWORK_FONT_DIR, TRUETYPE_LOCATION_NETWORK));
    ASSERT_TRUE(AddDejaVu("DejaVuSans.ttf", FILESTORE_FONT_DIR, TRUETYPE_LOCATION_FILESTORE));
    ASSERT_TRUE(AddDejaVu("DejaVuSerif.ttf", FILESTORE_FONT_DIR, TRUETYPE_LOCATION_FILESTORE));
    const std::string net = NETWORK_FONT_DIR, store = FILESTORE_FONT_DIR;
    // A network path is refused although its row exists, and a filestore path must match in letter
    // case, so neither of these two calls changes the table.
    EXPECT_FALSE(RemoveTrueTypeFontFile((net + "DejaVuSans.ttf").c_str()));
    EXPECT_FALSE(RemoveTrueTypeFontFile((store + "dejavusans.ttf").c_str()));
    EXPECT_TRUE(RemoveTrueTypeFontFile((store + "DejaVuSans.ttf").c_str()));
    EXPECT_EQ((std::vector<std::string>{net + "DejaVuSans.ttf", store + "DejaVuSerif.ttf"}), Paths());
    EXPECT_EQ(1, g_nNetworkTrueTypeFonts);
    EXPECT_EQ(1, g_nFilestoreTrueTypeFonts);
    // Removal closes the gap, which moves the serif row from index 2 to 1. An index kept from
    // before a removal may be out of date.
    EXPECT_EQ(1, FindTrueTypeFont(CString("DejaVu Serif Book"), 0));
}

TEST_F(TrueTypeCacheTest, ANetworkReloadReplacesTheNetworkRowsAndKeepsTheFilestoreRowsAfterThem)
{
    const std::string net = NETWORK_FONT_DIR, store = FILESTORE_FONT_DIR;
    ASSERT_TRUE(AddDejaVu("DejaVuSansMono.ttf", NETWORK_FONT_DIR, TRUETYPE_LOCATION_NETWORK));
    ASSERT_TRUE(AddDejaVu("DejaVuSerif.ttf", FILESTORE_FONT_DIR, TRUETYPE_LOCATION_FILESTORE));
    CopyDejaVu(m_Root, "DejaVuSans.ttf", net + "a.ttf");
    CopyDejaVu(m_Root, "DejaVuSans-Bold.ttf", net + "b.ttf");
    m_Root.WriteFile(net + "broken.ttf", "nothing");
    // The unreadable file stands between two good ones: the reload has to go on after it and leave
    // no empty row in its place.
    const CString list[] = {CString((net + "a.ttf").c_str()), CString((net + "broken.ttf").c_str()), CString((net + "b.ttf").c_str())};
    ReloadTrueTypeFonts(list, 3, TRUETYPE_LOCATION_NETWORK);
    EXPECT_EQ((std::vector<std::string>{net + "a.ttf", net + "b.ttf", store + "DejaVuSerif.ttf"}), Paths());
    EXPECT_EQ(-1, FindTrueTypeFont(CString("DejaVu Sans Mono Book"), 0));
    // One network row became two, so the kept filestore row moves from index 1 to 2.
    EXPECT_EQ(2, FindTrueTypeFont(CString("DejaVu Serif Book"), 0));
    // Once from the add, once more from the reload.
    EXPECT_EQ("Unable to load font " + net + "broken.ttf\nUnable to load font " + net + "broken.ttf\n", TakeMarkLog());
    // A file-store font added afterwards goes after the kept rows.
    ASSERT_TRUE(AddDejaVu("DejaVuSans.ttf", FILESTORE_FONT_DIR, TRUETYPE_LOCATION_FILESTORE));
    EXPECT_EQ(store + "DejaVuSans.ttf", PathOf(3));
}

}  // namespace
