/*
 * Checks how font files get into the stroke and TrueType tables at start-up, on a file-store
 * update and on a reload of the network share. Each test writes fonts into a temporary root, runs
 * one of these entry points and then reads the rows, the counts per location and the log. The
 * tables, the system parameters and the flag for missing fonts are shared by the whole process, so
 * the fixture resets state around each test. Row numbers matter as well as counts: TrueType rows
 * from the network stand before those from the file store.
 */
#include <gtest/gtest.h>
#include <string>

#include "CString.h"
#include "CTrueTypeFont.h"
#include "EntityList.h"
#include "FontLoading.h"
#include "KvfWriter.h"
#include "Log.h"
#include "StrokeFontTable.h"
#include "SysParams.h"
#include "TrueTypeCache.h"
#include "TrueTypeTestTools.h"

namespace {

class FontLoadingTest : public CTrueTypeTest {
protected:
    void SetUp() override
    {
        CTrueTypeTest::SetUp();
        ResetSysParams();
    }
    // Undoes SetUp in reverse order. The flag goes back to 1 because a test that stops early after
    // clearing it would otherwise leave a reload pending for the next one.
    void TearDown() override
    {
        ResetSysParams();
        g_bFontsComplete = 1;
        CTrueTypeTest::TearDown();
    }

    // Writes the link state that ReloadNetworkFonts depends on; without this file it returns 0.
    void SetLink(const char* state) { m_Root.WriteFile("/proc/driver/talvex", state); }

    // The share mounted the way the configuration store mounts it.
    void MountShare()
    {
        SetLink("ethernet\n");
        CNetworkMount& share = GetSysParams()->m_NetworkMount;
        share.SetShare(CString(""), CString("Fonts"), CString("srv1"), CString("user"), CString("pw"), 0);
        ASSERT_TRUE(share.Mount());
    }

    // Gives -1 when no row matches. The style is part of the search, so a bold face has to be
    // asked for with TRUETYPE_STYLE_BOLD.
    static int TrueTypeRow(const char* name, int style = 0) { return FindTrueTypeFont(CString(name), style); }
    static int StrokeRow(const char* name) { return FindStrokeFont(CString(name)); }
};

const std::string STORE = FILESTORE_FONT_DIR;
const std::string NET = NETWORK_FONT_DIR;

TEST_F(FontLoadingTest, StartUpLoadsEveryLocationAndReportsEachFile)
{
    TestStrokeFont("Home").WriteTo(m_Root, "/home/fonts/home.kvf");
    // A sound font in the wrong place: the home folder supplies stroke fonts only, so this file
    // must neither get a row nor be named in the log.
    CopyDejaVu(m_Root, "DejaVuSans.ttf", "/home/fonts/never.ttf");
    TestStrokeFont("Net").WriteTo(m_Root, NET + "deep/net.kvf");
    CopyDejaVu(m_Root, "DejaVuSerif.ttf", NET + "deep/serif.ttf");
    TestStrokeFont("Upper").WriteTo(m_Root, STORE + "UPPER.KVF");
    CopyDejaVu(m_Root, "DejaVuSans-Bold.ttf", STORE + "sub/BOLD.TTF");
    // A file that is no font costs one log line. AddFont still returns 1 and the other files still
    // load.
    m_Root.WriteFile(STORE + "broken.ttf", "no font");
    CLogCapture log;
    EXPECT_EQ(1, CTrueTypeFont::AddFont());
    EXPECT_EQ(1, GetStrokeFontCount(STROKE_LOCATION_HOME));
    EXPECT_EQ(1, GetStrokeFontCount(STROKE_LOCATION_NETWORK));
    EXPECT_EQ(1, GetStrokeFontCount(STROKE_LOCATION_FILESTORE));
    EXPECT_NE(-1, StrokeRow("Upper"));  // the listing takes the upper-case extension too
    EXPECT_EQ(1, g_nNetworkTrueTypeFonts);
    EXPECT_EQ(1, g_nFilestoreTrueTypeFonts);
    // The network's serif takes row 0 and the file store's bold face row 1, so the locations are
    // not simply sorted by name or load result.
    EXPECT_EQ(0, TrueTypeRow("DejaVu Serif Book"));
    EXPECT_EQ(1, TrueTypeRow("DejaVu Sans Bold", TRUETYPE_STYLE_BOLD));
    EXPECT_EQ(-1, TrueTypeRow("DejaVu Sans Book"));  // never from /home/fonts
    const std::string markLog = TakeMarkLog();
    for (const std::string& path : {std::string("/home/fonts/home.kvf"), NET + "deep/net.kvf", NET + "deep/serif.ttf", STORE + "UPPER.KVF", STORE + "sub/BOLD.TTF"})
        EXPECT_NE(std::string::npos, markLog.find("font " + path + " successfully loaded\n")) << path;
    EXPECT_NE(std::string::npos, markLog.find("Unable to load font " + STORE + "broken.ttf\n"));
    EXPECT_EQ(std::string::npos, markLog.find("never.ttf"));
}

TEST_F(FontLoadingTest, FilestoreUpdatesTakeOnlyFontsInsideTheFontFolder)
{
    CopyDejaVu(m_Root, "DejaVuSans.ttf", STORE + "a.ttf");
    CopyDejaVu(m_Root, "DejaVuSerif.ttf", STORE + "sub/B.TTF");
    // Both outside fonts are real files, so when their steps leave the counts alone it is because
    // of where they lie and not because they are missing. The second folder merely begins with the
    // name of the font folder, which a plain prefix comparison without the separator would let
    // through.
    CopyDejaVu(m_Root, "DejaVuSansMono.ttf", "/filestore/outside.ttf");
    CopyDejaVu(m_Root, "DejaVuSansMono.ttf", "/filestore/Talvex Fontsx/c.ttf");
    TestStrokeFont("Lower").WriteTo(m_Root, STORE + "lower.kvf");
    TestStrokeFont("Upper").WriteTo(m_Root, STORE + "upper.KVF");
    // The steps build on each other, so their order counts. The paths are relative to the file
    // store. Storing a.ttf and sub/B.TTF brings the TrueType count to 2, the refused files leave
    // it there, and the two deletions take it back to 0. Action 3 is neither stored nor deleted
    // and changes nothing.
    const struct {
        const char* pszPath;
        int iAction;
        int iTrueType;  // file-store TrueType rows afterwards
        int iStroke;    // file-store stroke rows afterwards
    } steps[] = {
        {"/Talvex Fonts/a.ttf", FONT_FILE_STORED, 1, 0},
        {"/Talvex Fonts/sub/B.TTF", FONT_FILE_STORED, 2, 0},
        {"/Talvex Fonts/../outside.ttf", FONT_FILE_STORED, 2, 0},  // resolves outside the folder
        {"/Talvex Fontsx/c.ttf", FONT_FILE_STORED, 2, 0},
        {"/Talvex Fonts/upper.KVF", FONT_FILE_STORED, 2, 0},  // ignored by updates
        {"/Talvex Fonts/lower.kvf", FONT_FILE_STORED, 2, 1},
        {"/Talvex Fonts/a.ttf", 3, 2, 1},
        {"/Talvex Fonts/sub/B.TTF", FONT_FILE_DELETED, 1, 1},
        {"/Talvex Fonts/lower.kvf", FONT_FILE_DELETED, 1, 0},
        {"/Talvex Fonts/a.ttf", FONT_FILE_DELETED, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.pszPath);
        UpdateFontFile(CString(s.pszPath), s.iAction);
        EXPECT_EQ(s.iTrueType, g_nFilestoreTrueTypeFonts);
        EXPECT_EQ(s.iStroke, GetStrokeFontCount(STROKE_LOCATION_FILESTORE));
    }
    EXPECT_EQ(0, g_nNetworkTrueTypeFonts);
}

TEST_F(FontLoadingTest, AStrokeFontStoredAgainUnderItsPathIsUsedAtOnce)
{
    const std::string path = STORE + "font.kvf";
    TestStrokeFont("Same").WriteTo(m_Root, path);
    UpdateFontFile(CString("/Talvex Fonts/font.kvf"), FONT_FILE_STORED);
    ASSERT_NE(-1, StrokeRow("Same"));
    // The length is copied as a number before the file is stored again, because the entry itself
    // is replaced by the second update.
    const int oldLength = GetStrokeFontEntry(StrokeRow("Same"))->iImageLength;
    CKvfWriter bigger("Same");
    // A second glyph makes the image longer, so the length shows which of the two files is in use.
    bigger.Add(TestGlyphA()).Add(SKvfGlyph('B', 800, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_LINE, 800, 0, 0, 0}}));
    bigger.WriteTo(m_Root, path);
    UpdateFontFile(CString("/Talvex Fonts/font.kvf"), FONT_FILE_STORED);
    EXPECT_EQ(1, GetStrokeFontCount(STROKE_LOCATION_FILESTORE));
    const KVFFONTENTRY* entry = GetStrokeFontEntry(StrokeRow("Same"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(static_cast<int>(bigger.Image().size()), entry->iImageLength);
    EXPECT_NE(oldLength, entry->iImageLength);
}

TEST_F(FontLoadingTest, NetworkFontsReloadOnlyWithTheLinkUpAndTheShareMounted)
{
    CopyDejaVu(m_Root, "DejaVuSerif.ttf", STORE + "store.ttf");
    UpdateFontFile(CString("/Talvex Fonts/store.ttf"), FONT_FILE_STORED);
    CopyDejaVu(m_Root, "DejaVuSans.ttf", NET + "sans.ttf");
    TestStrokeFont("NetStroke").WriteTo(m_Root, NET + "net.kvf");
    // The result tells whether the link allows a reload, not whether fonts were found: with "both"
    // it is 1 although nothing is mounted and no row appears.
    EXPECT_EQ(0, ReloadNetworkFonts());  // no link state at all
    SetLink("usb\n");
    EXPECT_EQ(0, ReloadNetworkFonts());
    SetLink("both\n");
    EXPECT_EQ(1, ReloadNetworkFonts());  // not mounted
    EXPECT_EQ(0, g_nNetworkTrueTypeFonts);
    MountShare();
    EXPECT_EQ(1, ReloadNetworkFonts());
    EXPECT_EQ(0, TrueTypeRow("DejaVu Sans Book"));
    EXPECT_EQ(1, TrueTypeRow("DejaVu Serif Book"));
    EXPECT_NE(-1, StrokeRow("NetStroke"));
    // The share's files changed: the network rows follow, the file-store row stays last.
    CopyDejaVu(m_Root, "DejaVuSans-Bold.ttf", NET + "sans.ttf");
    // The share now has two fonts, and sans.ttf holds the bold face. After the reload the old sans
    // row must be gone, the network fills rows 0 and 1, and the serif from the file store moves
    // from row 1 to row 2.
    CopyDejaVu(m_Root, "DejaVuSansMono.ttf", NET + "mono.ttf");
    EXPECT_EQ(1, ReloadNetworkFonts());
    EXPECT_EQ(2, g_nNetworkTrueTypeFonts);
    EXPECT_EQ(-1, TrueTypeRow("DejaVu Sans Book"));
    EXPECT_NE(-1, TrueTypeRow("DejaVu Sans Bold", TRUETYPE_STYLE_BOLD));
    EXPECT_EQ(2, TrueTypeRow("DejaVu Serif Book"));
}

TEST_F(FontLoadingTest, AMarkAfterAMissingFontReloadsTheNetworkFontsOnce)
{
    MountShare();
    ASSERT_EQ(1, CTrueTypeFont::AddFont());  // installs the reload
    CopyDejaVu(m_Root, "DejaVuSans.ttf", NET + "sans.ttf");
    CEntityList list;
    list.Mark(0, nullptr);  // nothing missing: no reload
    EXPECT_EQ(0, g_nNetworkTrueTypeFonts);
    // Zero says that a font was missing. The next Mark reloads the share once and sets the flag
    // back to 1, so the serif added afterwards stays unknown at the Mark that follows.
    g_bFontsComplete = 0;
    list.Mark(0, nullptr);
    EXPECT_EQ(1, g_bFontsComplete.load());
    EXPECT_EQ(0, TrueTypeRow("DejaVu Sans Book"));
    CopyDejaVu(m_Root, "DejaVuSerif.ttf", NET + "serif.ttf");
    list.Mark(0, nullptr);
    EXPECT_EQ(-1, TrueTypeRow("DejaVu Serif Book"));
}

}  // namespace
