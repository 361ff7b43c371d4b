/*
 * Loads drawings built in memory and checks the result code, the fields and properties of the
 * drawing, the log lines and the custom date code file. Apart from one drawing given as raw bytes,
 * a test describes its drawing in an SDrawingParts, has Drawing turn it into bytes and passes
 * these to LoadDrawing. The result carries the drawing along with the lines stored and sent during
 * the load. Properties are then reached by object name, "Drawing" for the drawing itself or the
 * name of an entity in it. Tests that count log lines clear the log after loading, so that only
 * their own calls count.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "DateCodes.h"
#include "DocumentLoader.h"
#include "ProgramFlags.h"
#include "TempRoot.h"

namespace {

// Compares whole lines, so a message has to match in full and not just contain the text.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class DrawingTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        // The directory has to exist before a load that saves custom date codes to a file in it.
        m_Root.MakeDir("/filestore");
        InitDateCodes();
    }
    CDocumentLog m_Log;
};

TEST_F(DrawingTest, SmallestVersionSixDrawingLoadsWithDefaults)
{
    const Bytes bytes = {0xca, 0x1f, 0xf6, 0x94, 6, 0, 0, 0, 0, 0x30, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                         0x23, 0x91, 0x53, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SLoadResult r = LoadDrawing(m_Log, bytes);
    ASSERT_EQ(1, r.iResult);
    CDrawing& d = *r.pDrawing;
    // None of these properties is set by the test, so the texts are those of a freshly loaded
    // drawing. NoCrossGap reads as empty, with or without a buffer.
    struct {
        const char* name;
        const char* text;
    } cases[] = {{"MarkCount", "1"},           {"FieldWidth", "5.275600"}, {"FieldHeight", "6.496100"},
                 {"FieldScaleX", "100.000000"}, {"NoCrossGap", ""}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, d.GetProperty("Drawing", c.name).m_pData ? d.GetProperty("Drawing", c.name).m_pData : "")
            << c.name;
    EXPECT_STREQ("/filestore/test.mrk", d.m_strPathName.m_pData);
}

TEST_F(DrawingTest, VersionsAndBuilds)
{
    SDrawingParts p;
    // One above the highest version accepted: the load fails, and the reason is both stored and
    // sent.
    p.version = 7;
    SLoadResult r = LoadDrawing(m_Log, Drawing(p));
    EXPECT_EQ(0, r.iResult);
    const char* v7 = "Incompatible Mark File Entity Version, got:7, expected: <=6, name:Drawing";
    EXPECT_TRUE(Has(r.stored, v7));
    EXPECT_TRUE(Has(r.sent, v7));

    p.version = 6;
    // 0x3501 is 13569, one above the highest build of 13568. Unlike a newer version, a newer build
    // is only reported and the drawing still loads.
    p.build = 0x3501;
    r = LoadDrawing(m_Log, Drawing(p));
    EXPECT_EQ(1, r.iResult);
    EXPECT_TRUE(Has(r.sent, "Attempting to open future build number:13569, the highest that can be opened "
                            "successfully:13568"));

    // The build goes back to an accepted one, so the magic is the only reason left for the
    // refusal, which stores no line at all.
    p.build = 0x3000;
    p.magic = 0x94F61FCB;
    r = LoadDrawing(m_Log, Drawing(p));
    EXPECT_EQ(0, r.iResult);
    EXPECT_TRUE(r.stored.empty());
}

TEST_F(DrawingTest, EveryVersionReadsTheSameDrawing)
{
    Pairs props = {{"ObjectName", "Dwg"}, {"MarkCount", "7"}, {"FieldOffsetX", "0.25"}, {"MotionVector", "90"}};
    // The same parts are written for each of the six versions, and the loaded fields must not
    // depend on which one it was.
    for (int version = 1; version <= 6; ++version) {
        SDrawingParts p;
        p.version = version;
        p.properties = DrawingProperties(props);
        p.entities = EntityList({GroupRecord({}, {{"ObjectName", "G"}, {"MarkObject", "1"}})});
        SLoadResult r = LoadDrawing(m_Log, Drawing(p));
        ASSERT_EQ(1, r.iResult) << "version " << version;
        EXPECT_STREQ("Dwg", r.pDrawing->m_strDrawingName.m_pData);
        EXPECT_EQ(7, r.pDrawing->m_iMarkCount);
        EXPECT_FLOAT_EQ(0.25f, r.pDrawing->m_fFieldOffsetX);
        // The property is given in degrees and held in radians: 90 becomes 1.5707964.
        EXPECT_EQ(1.5707964f, r.pDrawing->m_fMotionVector);
        EXPECT_EQ(1, r.pDrawing->m_EntityList.m_nEntities);
        EXPECT_STREQ("1", r.pDrawing->GetProperty("G", "MarkObject").m_pData);
    }
}

TEST_F(DrawingTest, BannerStateFollowsTheOrderOfThePairs)
{
    // The pairs are applied in the order they are stored. TrackMarkingObject clears the banner
    // state when it comes second, so the same two pairs end in 1 or 0.
    struct {
        Pairs pairs;
        int active;
    } cases[] = {{{{"TrackMarkingObject", "1"}, {"BannerMarkingObject", "1"}}, 1},
                 {{{"BannerMarkingObject", "1"}, {"TrackMarkingObject", "1"}}, 0}};
    for (const auto& c : cases) {
        SDrawingParts p;
        p.properties = DrawingProperties(c.pairs);
        SLoadResult r = LoadDrawing(m_Log, Drawing(p));
        ASSERT_EQ(1, r.iResult);
        EXPECT_EQ(c.active, r.pDrawing->m_TrackingWindow.m_bBannerActive);
        // Set on the loaded drawing, the property turns the banner on from either state.
        r.pDrawing->SetProperty("Drawing", "BannerMarkingObject", "1");
        EXPECT_EQ(1, r.pDrawing->m_TrackingWindow.m_bBannerActive);
    }
}

TEST_F(DrawingTest, SetAndGetColumns)
{
    SDrawingParts p;
    // An interval of 0 is raised to 0.1, both on loading and through SetProperty, which still
    // reports success.
    p.properties = DrawingProperties({{"BannerInterval", "0"}});
    SLoadResult r = LoadDrawing(m_Log, Drawing(p));
    CDrawing& d = *r.pDrawing;
    EXPECT_FLOAT_EQ(0.1f, d.m_TrackingWindow.m_fInterval);
    EXPECT_TRUE(d.SetProperty("Drawing", "BannerInterval", "0"));
    EXPECT_STREQ("0.100000", d.GetProperty("Drawing", "BannerInterval").m_pData);
    // The rows run in order on one drawing, so NoCross goes to 1 and back to 0. A refused property
    // returns 0 and reads as empty. SetDigitalBeforePiece can be set but reads as empty too.
    struct {
        const char* name;
        const char* value;
        int set;
        const char* get;
    } cases[] = {
        {"FieldWidth", "3.5", 1, "3.500000"}, {"MarkCount", "12", 1, "12"},    {"NoCross", "1", 1, "1"},
        {"NoCross", "0", 1, "0"},             {"NoCrossGap", "0.5", 0, ""},    {"MotionVector", "45", 0, ""},
        {"OnBeforeMarkPiece", "x", 0, ""},    {"SetDigitalBeforePiece", "1-------", 1, ""},
        {"OptimalFieldWidth", "4", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.set, d.SetProperty("Drawing", c.name, c.value)) << c.name;
        CString got = d.GetProperty("Drawing", c.name);
        EXPECT_STREQ(c.get, got.m_pData ? got.m_pData : "") << c.name;
    }
    // Object names are case sensitive, so "drawing" does not reach the drawing.
    EXPECT_EQ(0, d.SetProperty("drawing", "FieldWidth", "1"));
}

TEST_F(DrawingTest, UnknownDrawingPropertyIsLoggedUnsent)
{
    SLoadResult r = LoadDrawing(m_Log, Drawing(SDrawingParts()));
    m_Log.Clear();
    EXPECT_EQ(0, r.pDrawing->SetProperty("Drawing", "Foo", "1"));
    // This name is refused as well, but without a line saying so, hence three lines for the two
    // calls.
    EXPECT_EQ(0, r.pDrawing->SetProperty("Drawing", "OnBeforeMarkPiece", "1"));
    std::vector<std::string> stored = m_Log.StoredLines();
    EXPECT_TRUE(Has(stored, "Drawing Entity - Property Foo is not supported by this version of firmware"));
    EXPECT_TRUE(Has(stored, "Setting Drawing.Foo to 1"));
    EXPECT_EQ(3u, stored.size());  // two Setting lines and the refusal
    EXPECT_TRUE(m_Log.SentTexts().empty());
}

TEST_F(DrawingTest, RawAccessKeepsEveryStoredValue)
{
    SDrawingParts p;
    // Values that the ordinary text access would lose: NoCrossGap and MotionVector read as empty
    // there, and 0.123456789 has more digits than the six decimals it prints.
    p.properties = DrawingProperties({{"NoCrossGap", "0.123456789"}, {"MotionVector", "30"},
                                      {"WaitDigitalBeforePiece", "10------"}, {"FieldScaleX", "99.123457"}});
    p.entities = EntityList({GroupRecord({}, {{"ObjectName", "G"}, {"Power", "37.25"}})});
    SLoadResult r = LoadDrawing(m_Log, Drawing(p));
    ASSERT_EQ(1, r.iResult);
    CDrawing& d = *r.pDrawing;
    // Velocity is not among the properties given to the group, so a value that was never set has
    // to survive the round trip too.
    const char* targets[][2] = {{"Drawing", "NoCrossGap"},       {"Drawing", "MotionVector"},
                                {"Drawing", "WaitDigitalBeforePiece"}, {"Drawing", "FieldScaleX"},
                                {"G", "Power"},                   {"G", "Velocity"}};
    for (const auto& t : targets) {
        CString saved = d.GetRawProperty(t[0], t[1]);
        ASSERT_GT(saved.m_iLength, 0) << t[1];
        // The result is not checked because some of these names refuse SetProperty. The raw write
        // has to restore the saved text either way.
        d.SetProperty(t[0], t[1], "0");
        d.SetRawProperty(t[0], t[1], saved);
        CString back = d.GetRawProperty(t[0], t[1]);
        EXPECT_STREQ(saved.m_pData, back.m_pData) << t[1];
    }
    EXPECT_FLOAT_EQ(37.25f, d.m_EntityList.m_arrayEntity[0]->m_MarkProps.fPower);
    // The host reads 3725 where the block holds 37.25. Raw access leaves both forms as they were.
    EXPECT_STREQ("3725", d.GetProperty("G", "Power").m_pData) << "the host's text stays";
}

TEST_F(DrawingTest, CustomDateCodesRewriteTheFileOnlyOnAChange)
{
    std::string shift;
    for (int h = 0; h < 24; ++h)
        shift += std::string(1, static_cast<char>('A' + h / 8)) + "\x1e";
    SDrawingParts p;
    p.dateCodes = DateCodeSections({{"Label one", "%y4"}, {"Label two", "%m2"}}, shift, {});
    ASSERT_EQ(1, LoadDrawing(m_Log, Drawing(p)).iResult);
    ASSERT_TRUE(m_Root.Exists("/filestore/CustomDate.dat"));
    // The marker makes any rewrite visible. Loading the same labels again has to leave it alone,
    // while the new label further down replaces it.
    m_Root.WriteFile("/filestore/CustomDate.dat", "marker");
    ASSERT_EQ(1, LoadDrawing(m_Log, Drawing(p)).iResult);
    EXPECT_EQ("marker", m_Root.ReadFile("/filestore/CustomDate.dat")) << "nothing changed";
    p.dateCodes = DateCodeSections({{"Label three", "%d2"}}, shift, {});
    ASSERT_EQ(1, LoadDrawing(m_Log, Drawing(p)).iResult);
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/filestore/CustomDate.dat").find("=%d2==Label three"));
}

TEST_F(DrawingTest, SettingLineStaysInTheLogWhileTheBridgeRuns)
{
    SLoadResult r = LoadDrawing(m_Log, Drawing(SDrawingParts()));
    for (int bridge : {0, 1}) {
        g_CommBridgeRunning = bridge;
        m_Log.Clear();
        // At this level the Setting line is sent as well as stored, so the bridge flag alone
        // decides between one sent line and none.
        g_pMarkLog->SetLogLevel(3);
        r.pDrawing->SetProperty("Drawing", "MarkCount", "2");
        EXPECT_EQ(bridge ? 0u : 1u, m_Log.SentTexts().size());
    }
    // The flag is global and would otherwise stay set for the tests that follow.
    g_CommBridgeRunning = 0;
}

}  // namespace
