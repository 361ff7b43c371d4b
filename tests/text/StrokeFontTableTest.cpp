/*
 * Checks the table of stroke fonts by writing font files into a temporary root, loading them and
 * looking at rows, counts, name lookups and log lines. The table outlives a single test, so the
 * fixture empties it before and after each one. Its rows form one sequence grouped by location,
 * home, then network, then file store, whatever the order of loading, and lookups take the first
 * match. The later tests feed damaged images from CKvfWriter to the loader, which has to refuse
 * the whole file and add no row.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "CString.h"
#include "KvfWriter.h"
#include "Log.h"
#include "MarkLogFile.h"
#include "StrokeFontTable.h"
#include "TempRoot.h"

namespace {

// The folders end in a slash because Load joins folder and file name as they stand.
const char HOME_FONTS[] = "/home/fonts/";
const char NETWORK_FONTS[] = "/network/Talvex Fonts/";
const char FILESTORE_FONTS[] = "/filestore/Talvex Fonts/";

class StrokeFontTableTest : public CTempRootTest {
protected:
    void SetUp() override { ClearStrokeFontTable(); }
    void TearDown() override { ClearStrokeFontTable(); }

    // Writes the font at folder + file and adds it to the location.
    BOOL Load(const CKvfWriter& font, const std::string& folder, const std::string& file, int location)
    {
        // One path serves both sides: the writer places it under m_Root, and the loader gets it as
        // the program would.
        std::string path = folder + file;
        font.WriteTo(m_Root, path);
        return AddStrokeFontFile(CString(path.c_str()), location);
    }

    static std::string RowPath(int row)
    {
        // A missing row yields an empty string, so a comparison with an expected path fails
        // instead of reading through null.
        const KVFFONTENTRY* entry = GetStrokeFontEntry(row);
        return entry ? entry->pszPath : "";
    }

    static std::vector<std::string> Paths()
    {
        // Relies on the rows having no holes: the first null entry ends the list.
        std::vector<std::string> paths;
        for (int row = 0; GetStrokeFontEntry(row); ++row)
            paths.push_back(RowPath(row));
        return paths;
    }
};

std::string Named(int i) { return "F" + std::to_string(i); }

TEST_F(StrokeFontTableTest, SameNameInTwoLocationsLoadsTwiceAndHomeWins)
{
    // The file-store copy is loaded first on purpose, so that row 0 going to the home copy shows
    // that location, not load order, sets the place.
    ASSERT_TRUE(Load(TestStrokeFont("Shared"), FILESTORE_FONTS, "shared.kvf", STROKE_LOCATION_FILESTORE));
    ASSERT_TRUE(Load(TestStrokeFont("Shared"), HOME_FONTS, "shared.kvf", STROKE_LOCATION_HOME));
    EXPECT_EQ(1, GetStrokeFontCount(STROKE_LOCATION_HOME));
    EXPECT_EQ(1, GetStrokeFontCount(STROKE_LOCATION_FILESTORE));
    EXPECT_EQ((std::vector<std::string>{"/home/fonts/shared.kvf", "/filestore/Talvex Fonts/shared.kvf"}), Paths());
    EXPECT_EQ(0, FindStrokeFont(CString("Shared")));
    EXPECT_EQ(-1, FindStrokeFont(CString("shared")));  // names compare exactly
    EXPECT_EQ(-1, FindStrokeFont(CString("Share")));
}

TEST_F(StrokeFontTableTest, TheSameFileTwiceIsAlreadyLoaded)
{
    ASSERT_TRUE(Load(TestStrokeFont("Twice"), HOME_FONTS, "twice.kvf", STROKE_LOCATION_HOME));
    CLogCapture log;
    // Adding a loaded file again counts as success, yet the count below stays at 1.
    EXPECT_TRUE(AddStrokeFontFile(CString("/home/fonts/twice.kvf"), STROKE_LOCATION_HOME));
    EXPECT_TRUE(log.Contains("Font Twice in file /home/fonts/twice.kvf is already loaded", LOGTO_SYSLOG));
    EXPECT_TRUE(log.Contains("Font Twice in file /home/fonts/twice.kvf is already loaded", LOGTO_STDOUT));
    EXPECT_EQ(1, GetStrokeFontCount(STROKE_LOCATION_HOME));
}

TEST_F(StrokeFontTableTest, EachLocationHasItsLimit)
{
    const struct {
        int iLocation;
        const char* pszFolder;
        int iLimit;
    } cases[] = {{STROKE_LOCATION_HOME, HOME_FONTS, 13}, {STROKE_LOCATION_NETWORK, NETWORK_FONTS, 50}, {STROKE_LOCATION_FILESTORE, FILESTORE_FONTS, 20}};
    // The table is not cleared between the cases, so the three groups fill up side by side. The
    // names F0, F1 and so on recur in each folder without being taken for duplicates.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszFolder);
        for (int i = 0; i < c.iLimit; ++i)
            ASSERT_TRUE(Load(TestStrokeFont(Named(i)), c.pszFolder, Named(i) + ".kvf", c.iLocation));
        // Capturing starts only after the group is full, so the log holds just what the one font
        // too many causes.
        CLogCapture log;
        std::string extra = Named(c.iLimit);
        EXPECT_FALSE(Load(TestStrokeFont(extra), c.pszFolder, extra + ".kvf", c.iLocation));
        // For home this gives "Font F13 in file /home/fonts/F13.kvf is being added which is too
        // many fonts 13, 13 max".
        std::string message = "Font " + extra + " in file " + c.pszFolder + extra + ".kvf is being added which is too many fonts " +
                              std::to_string(c.iLimit) + ", " + std::to_string(c.iLimit) + " max";
        EXPECT_TRUE(log.Contains(message, LOGTO_STDERR)) << message;
        EXPECT_EQ(c.iLimit, GetStrokeFontCount(c.iLocation));
    }
    // 13 + 50 + 20 = 83 rows, so the last one is 82.
    EXPECT_NE(nullptr, GetStrokeFontEntry(82));
    EXPECT_EQ(nullptr, GetStrokeFontEntry(83));
    // Every group kept its rows in place: location 0, then 1, then 2.
    EXPECT_EQ("/home/fonts/F12.kvf", RowPath(12));
    // Each group starts where the one before it ends: network at 13, file store at 13 + 50 = 63.
    EXPECT_EQ("/network/Talvex Fonts/F0.kvf", RowPath(13));
    EXPECT_EQ("/filestore/Talvex Fonts/F0.kvf", RowPath(63));
}

TEST_F(StrokeFontTableTest, RemovalMovesTheLaterFileStoreRowsUp)
{
    ASSERT_TRUE(Load(TestStrokeFont("Home"), HOME_FONTS, "home.kvf", STROKE_LOCATION_HOME));
    for (const char* name : {"One", "Two", "Three"})
        ASSERT_TRUE(Load(TestStrokeFont(name), FILESTORE_FONTS, std::string(name) + ".kvf", STROKE_LOCATION_FILESTORE));
    EXPECT_FALSE(RemoveStrokeFontFile("/home/fonts/home.kvf"));  // only file-store rows go
    // Paths compare with case: the file was loaded as One.kvf.
    EXPECT_FALSE(RemoveStrokeFontFile("/filestore/Talvex Fonts/one.kvf"));
    EXPECT_TRUE(RemoveStrokeFontFile("/filestore/Talvex Fonts/One.kvf"));
    EXPECT_EQ((std::vector<std::string>{"/home/fonts/home.kvf", "/filestore/Talvex Fonts/Two.kvf", "/filestore/Talvex Fonts/Three.kvf"}), Paths());
    EXPECT_EQ(2, GetStrokeFontCount(STROKE_LOCATION_FILESTORE));
    // Home keeps row 0 and Two moves from row 2 to row 1, so row numbers held from before a
    // removal no longer fit.
    EXPECT_EQ(1, FindStrokeFont(CString("Two")));
    EXPECT_EQ(-1, FindStrokeFont(CString("One")));
}

TEST_F(StrokeFontTableTest, NetworkReloadKeepsFileStoreRowsAfterIt)
{
    CMarkLogFile markLog(8, 8);
    // The reload reports failures through this global. It points at a local object, so it is set
    // back to null as soon as the reload is done; the text can still be read from markLog itself.
    g_pMarkLog = &markLog;
    ASSERT_TRUE(Load(TestStrokeFont("Home"), HOME_FONTS, "home.kvf", STROKE_LOCATION_HOME));
    ASSERT_TRUE(Load(TestStrokeFont("OldNet"), NETWORK_FONTS, "old.kvf", STROKE_LOCATION_NETWORK));
    ASSERT_TRUE(Load(TestStrokeFont("Store"), FILESTORE_FONTS, "store.kvf", STROKE_LOCATION_FILESTORE));
    TestStrokeFont("NetA").WriteTo(m_Root, "/network/Talvex Fonts/a.kvf");
    TestStrokeFont("NetB").WriteTo(m_Root, "/network/Talvex Fonts/b.kvf");
    // The broken file stands between two good ones in the list, to show that a failure does not
    // stop the fonts after it from loading.
    CKvfWriter("Broken").SetMagic("NOTAFONT").WriteTo(m_Root, "/network/Talvex Fonts/broken.kvf");
    const CString list[] = {CString("/network/Talvex Fonts/a.kvf"), CString("/network/Talvex Fonts/broken.kvf"), CString("/network/Talvex Fonts/b.kvf")};
    ReloadStrokeFonts(list, 3, STROKE_LOCATION_NETWORK);
    g_pMarkLog = nullptr;
    // OldNet is gone because a reload replaces the location's rows instead of adding to them.
    // Store is pushed from row 2 to row 3, behind the two new network rows.
    EXPECT_EQ((std::vector<std::string>{"/home/fonts/home.kvf", "/network/Talvex Fonts/a.kvf", "/network/Talvex Fonts/b.kvf", "/filestore/Talvex Fonts/store.kvf"}), Paths());
    EXPECT_EQ(-1, FindStrokeFont(CString("OldNet")));
    EXPECT_EQ(3, FindStrokeFont(CString("Store")));
    int size = 0;
    // The caller owns the returned buffer and releases it with free. The string is built from the
    // reported size, not from a terminator.
    char* text = markLog.GetLogText(&size);
    EXPECT_EQ("Unable to load font /network/Talvex Fonts/broken.kvf\n", std::string(text, size));
    free(text);
}

TEST_F(StrokeFontTableTest, ClearingEmptiesEveryGroup)
{
    ASSERT_TRUE(Load(TestStrokeFont("A1"), HOME_FONTS, "a1.kvf", STROKE_LOCATION_HOME));
    ASSERT_TRUE(Load(TestStrokeFont("A2"), FILESTORE_FONTS, "a2.kvf", STROKE_LOCATION_FILESTORE));
    ClearStrokeFontTable();
    EXPECT_EQ(nullptr, GetStrokeFontEntry(0));
    EXPECT_EQ(-1, FindStrokeFont(CString("A1")));
    EXPECT_EQ(0, GetStrokeFontCount(STROKE_LOCATION_FILESTORE));
    // A group can be filled again after clearing, even from the same file.
    EXPECT_TRUE(Load(TestStrokeFont("A2"), FILESTORE_FONTS, "a2.kvf", STROKE_LOCATION_FILESTORE));
}

TEST_F(StrokeFontTableTest, MissingFileAndUnknownLocationLoadNothing)
{
    EXPECT_FALSE(AddStrokeFontFile(CString("/home/fonts/none.kvf"), STROKE_LOCATION_HOME));
    // This file is a good one, so only the location can be the cause of the refusals; 3 and -1 lie
    // just outside the valid 0 to 2.
    TestStrokeFont().WriteTo(m_Root, "/home/fonts/t.kvf");
    EXPECT_FALSE(AddStrokeFontFile(CString("/home/fonts/t.kvf"), 3));
    EXPECT_FALSE(AddStrokeFontFile(CString("/home/fonts/t.kvf"), -1));
    EXPECT_EQ(nullptr, GetStrokeFontEntry(0));
}

// A glyph record the header promises but the file does not hold, or holds
// wrongly, fails the whole file.
SKvfGlyph WithHead(int headLength)
{
    SKvfGlyph g = TestGlyphA();
    g.iHeadLength = headLength;
    return g;
}

// Without padding the file does not hold the bytes that the head length promises, so a length of
// 32000 points past its end.
SKvfGlyph WithUnpaddedHead(int headLength)
{
    SKvfGlyph g = WithHead(headLength);
    g.bPadHead = false;
    return g;
}

// Only the stored count changes; the strokes of the glyph stay, so the two disagree.
SKvfGlyph WithStrokeCount(int count)
{
    SKvfGlyph g = TestGlyphA();
    g.iStrokeCount = count;
    return g;
}

// The header has one presence byte per character code from offset 48, so 'Z' (90) sets byte 138.
// No record is added for it.
std::string WithPresence(std::string image, char code)
{
    image[48 + code] = 1;
    return image;
}

TEST_F(StrokeFontTableTest, MalformedFilesFailToLoad)
{
    // The glyph is entered under 'A' while its own record says 'B'.
    SKvfGlyph wrongCode = TestGlyphA();
    wrongCode.iStoredCode = 'B';
    SKvfGlyph noStrokes = TestGlyphA();
    noStrokes.strokes.clear();
    // Several cases sit right at a limit: 307 bytes is one short of the 308-byte header, 6 strokes
    // is one more than the glyph has, and a glyph count of 257 is one above the largest accepted.
    const struct {
        const char* pszWhat;
        std::string strImage;
    } cases[] = {
        {"bad magic", CKvfWriter("Bad").Add(TestGlyphA()).SetMagic("KVFFONT-").Image()},
        {"shorter than the header", CKvfWriter("Short").Image().substr(0, 307)},
        {"wrong code", CKvfWriter("Code").Add(wrongCode).Image()},
        {"0 strokes", CKvfWriter("Zero").Add(noStrokes).Image()},
        {"negative strokes", CKvfWriter("Neg").Add(WithStrokeCount(-5)).Image()},
        {"head length 0", CKvfWriter("H0").Add(WithHead(0)).Image()},
        {"head length 9", CKvfWriter("H9").Add(WithHead(9)).Image()},
        {"head length -10", CKvfWriter("Hm10").Add(WithHead(-10)).Image()},
        {"head length past the end", CKvfWriter("Hbig").Add(WithUnpaddedHead(32000)).Image()},
        {"strokes past the end", CKvfWriter("Sbig").Add(WithStrokeCount(32767)).Image()},
        {"one stroke too many", CKvfWriter("S6").Add(WithStrokeCount(6)).Image()},
        {"glyph count below the present codes", TestStrokeFont("Few").SetGlyphCount(1).Image()},
        {"glyph count 257", TestStrokeFont("Many").SetGlyphCount(257).Image()},
        {"glyph count negative", TestStrokeFont("Minus").SetGlyphCount(-1).Image()},
        {"glyph count huge", TestStrokeFont("Huge").SetGlyphCount(0x7FFFFFFF).Image()},
        {"box width 0", CKvfWriter("W0", 0, 1000).Add(TestGlyphA()).Image()},
        {"box height 0", CKvfWriter("Hgt0", 1000, 0).Add(TestGlyphA()).Image()},
        {"box width negative", CKvfWriter("Wneg", -1000, 1000).Add(TestGlyphA()).Image()},
        {"presence without record", WithPresence(TestStrokeFont("Cut").Image(), 'Z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // Each case starts from an empty table, so a font wrongly accepted in one cannot upset the
        // count in the next.
        ClearStrokeFontTable();
        m_Root.WriteFile("/home/fonts/bad.kvf", c.strImage);
        EXPECT_FALSE(AddStrokeFontFile(CString("/home/fonts/bad.kvf"), STROKE_LOCATION_HOME));
        EXPECT_EQ(0, GetStrokeFontCount(STROKE_LOCATION_HOME));
    }
}

TEST_F(StrokeFontTableTest, ALargerGlyphCountOnlySizesTheTable)
{
    // The glyph count is an upper bound, not an exact number: 256 passes with far fewer glyphs
    // present, and so does a font with none at all.
    EXPECT_TRUE(Load(TestStrokeFont("Roomy").SetGlyphCount(256), HOME_FONTS, "roomy.kvf", STROKE_LOCATION_HOME));
    EXPECT_TRUE(Load(CKvfWriter("Empty"), HOME_FONTS, "empty.kvf", STROKE_LOCATION_HOME));
    EXPECT_EQ(2, GetStrokeFontCount(STROKE_LOCATION_HOME));
}

TEST_F(StrokeFontTableTest, ALongerHeadIsSkippedAfterTheStrokes)
{
    CKvfWriter font("Long");
    font.Add(WithHead(12)).Add(SKvfGlyph{'B', 600, {{KVF_MOVE, 1, 2, 0, 0}}});
    ASSERT_TRUE(Load(font, HOME_FONTS, "long.kvf", STROKE_LOCATION_HOME));
    const KVFFONTENTRY* entry = GetStrokeFontEntry(0);
    ASSERT_NE(nullptr, entry);
    // Glyphs are found in two steps: the character map turns the code into an index, and ppGlyphs
    // turns that into a pointer into the loaded image.
    const unsigned char* b = entry->ppGlyphs[entry->aCharMap['B']];
    EXPECT_EQ('B', b[0]);
    // The second record starts at 370: the 308-byte header, the 12-byte head of the first glyph
    // and its 5 strokes of 10 bytes. Any other offset means the longer head was not stepped over
    // correctly.
    EXPECT_EQ(308 + 12 + 50, b - entry->pImage);
}

TEST_F(StrokeFontTableTest, NotAStrokeFontIsRefusedQuietly)
{
    m_Root.MakeDir("/home/fonts");
    for (const std::string& content : {std::string(), std::string("KVFFONT_"), std::string(400, 'x')}) {
        m_Root.WriteFile("/home/fonts/other.kvf", content);
        // A fresh capture in each round, so a line logged for one content is not blamed on
        // another.
        CLogCapture log;
        EXPECT_FALSE(AddStrokeFontFile(CString("/home/fonts/other.kvf"), STROKE_LOCATION_HOME));
        EXPECT_TRUE(log.Lines().empty());
    }
}

// Every cut of a good file fails cleanly; only the whole file loads.
TEST_F(StrokeFontTableTest, EveryCutOfAFileFailsCleanly)
{
    CKvfWriter font("Cuts");
    // The glyphs differ in head length, stroke count and stroke kind, so the cuts fall inside
    // records of varied shape.
    SKvfGlyph longHead = WithHead(14);
    longHead.iCode = 'B';
    font.Add(TestGlyphA()).Add(longHead).Add(SKvfGlyph{'z', 300, {{KVF_ARC, 10, 0, 5, 0}}});
    font.Add(SKvfGlyph{'q', 300, {{KVF_LINE, 3, 4, 0, 0}, {KVF_ARC_OTHER, 10, 0, 5, 0}}});
    std::string image = font.Image();
    m_Root.MakeDir("/home/fonts");
    // Runs from the empty file to one byte short of the whole. A refused file leaves no row, so
    // the table needs no clearing between cuts, and a failure prints the length at which it
    // happened.
    for (size_t n = 0; n < image.size(); ++n) {
        m_Root.WriteFile("/home/fonts/cut.kvf", image.substr(0, n));
        ASSERT_FALSE(AddStrokeFontFile(CString("/home/fonts/cut.kvf"), STROKE_LOCATION_HOME)) << n;
    }
    m_Root.WriteFile("/home/fonts/cut.kvf", image);
    EXPECT_TRUE(AddStrokeFontFile(CString("/home/fonts/cut.kvf"), STROKE_LOCATION_HOME));
}

TEST_F(StrokeFontTableTest, ANameWithoutTerminatorIsReadToItsField)
{
    // The name fills its 32-byte field to the last byte, leaving no room for a terminator. Reading
    // on into the bytes behind it would spoil the exact match below, and a 33-character name must
    // not match either.
    std::string name(32, 'N');
    ASSERT_TRUE(Load(TestStrokeFont(name), HOME_FONTS, "n.kvf", STROKE_LOCATION_HOME));
    EXPECT_EQ(0, FindStrokeFont(CString(name.c_str())));
    EXPECT_EQ(-1, FindStrokeFont(CString((name + "N").c_str())));
}

}  // namespace
