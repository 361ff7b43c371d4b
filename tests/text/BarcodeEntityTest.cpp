// The 1D barcode entity read from mark-file records and marked through the
// real engine on the servo stand-in: the bars read back from the packets
// decode with ZXingReader, the human-readable text lies beside each copy's
// bars, and refusals mark nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "BarTestTools.h"
#include "BarcodeEntity.h"
#include "DocumentLoader.h"
#include "EntityFactory.h"
#include "EntityList.h"
#include "FontLoading.h"
#include "KvfWriter.h"
#include "StrokeFontTable.h"
#include "TextEntity.h"
#include "TextRecords.h"
#include "TrackingWindow.h"
#include "general.h"

namespace {

// Loads barcode records as drawings, marks them through the engine and judges the result from the
// packets and the log. Load builds a drawing with a single record; Mark empties the log and the
// packets, runs the entity list and returns the laser-on lines; MarkAndRead makes an image of them
// for the decoder. Three suites share one fixture: one for records and properties, one for marked
// symbols, one for refusals. The class registration, the font tables and the abort flag are
// global, so TearDown resets them after each test.
const float kPitch = 1.0f / 300.0f;
const float kMinX = kBarMinX, kMinY = kBarMinY;
const float kH = kBarH;
// Starts with a space because it follows the property name in the log line; Has can look for it
// without knowing the name.
const std::string kNotSupported = " is not supported by this version of firmware";

// a is a copy, so a list shared by several cases can be extended for one of them and used again.
// The pairs of b go last.
Pairs With(Pairs a, const Pairs& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Style(int style) { return std::to_string(style); }

// Matches a part of a line, so a caller can leave out the text around it.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class CBarcodeEntityTest : public CBarTest {
protected:
    void SetUp() override
    {
        CBarTest::SetUp();
        // The loader can make a barcode entity only once the class is registered, so this comes
        // before any Load.
        ASSERT_TRUE(RegisterBarcodeEntity());
        // Without TrueType faces the text falls back to the Simplex stroke font.
        ClearFontTables();
        // The file is written below m_Root but registered under its plain /home/fonts path.
        SimplexStrokeFont().WriteTo(m_Root, "/home/fonts/Simplex.kvf");
        ASSERT_TRUE(AddStrokeFontFile(CString("/home/fonts/Simplex.kvf"), STROKE_LOCATION_HOME));
        // Says that the fonts are loaded; a missing face sets it back to 0, which the font test
        // looks for.
        g_bFontsComplete = 1;
    }
    void TearDown() override
    {
        // The abort test leaves the flag set, and it would stop the marks of the tests after it.
        SetAbortFlag(0);
        ClearFontTables();
        // Registering nullptr takes back what SetUp registered.
        RegisterEntityClass(ENTITY_CLASS_BARCODE, nullptr);
        CBarTest::TearDown();
    }
    // The box does not follow the rotation by itself: a caller that passes 90 or 270 must also
    // pass BoxFor with that rotation, or the box for rotation 0 is used.
    SLoadResult Load(const Pairs& pairs, int rotation = 0, int mirrorX = 0, int mirrorY = 0,
                     SBox box = BoxFor(2.5f, 0))
    {
        SDrawingParts parts;
        // MarkObject and Power come first, then the case's own pairs. The 2 is the record version,
        // the highest the entity accepts; the refusal test passes 3.
        parts.entities = EntityList({BarcodeRecord(With({{"MarkObject", "1"}, {"Power", "50"}}, pairs), rotation,
                                                   mirrorX, mirrorY, 2, box)});
        return LoadDrawing(m_Log, Drawing(parts));
    }
    static CBarcodeEntity* Barcode(SLoadResult& r)
    {
        // Null both when the load gave no drawing and when the first entity is of another class.
        // The list must hold at least one entity.
        return r.pDrawing ? dynamic_cast<CBarcodeEntity*>(r.pDrawing->m_EntityList.m_arrayEntity[0]) : nullptr;
    }
    // Marks the drawing's list; the laser-on lines the servo took.
    std::vector<SMarkLine> Mark(SLoadResult& r, int* pResult = nullptr)
    {
        // Lines logged by the load and packets left from an earlier mark are dropped first, so
        // what a test finds afterwards comes from this mark alone.
        m_Log.Clear();
        Taken();
        const int result = r.pDrawing->m_EntityList.Mark(0, nullptr);
        if (pResult)
            *pResult = result;
        // This move goes out after the mark and before the packets are read. Tests that read lines
        // after calling DrawTranslated themselves repeat it.
        m_pEngine->LineTo(GenParams(), 1.9f, 1.9f, 0);
        return MarkedLines();
    }
    std::string MarkAndRead(SLoadResult& r, const std::string& format, bool bNegate = false)
    {
        std::vector<SMarkLine> lines = Mark(r);
        // One pixel is one line pitch at 300 lines per inch, so a 0.02 inch module is 6 pixels
        // wide. The counter gives each image of a test its own file.
        return Decode(WriteImage(lines, kPitch, "barcode" + std::to_string(m_nImages++), bNegate), format);
    }

    CDocumentLog m_Log;
    int m_nImages = 0;
};

class BarcodeRecordTest : public CBarcodeEntityTest {};
class BarcodeMarkTest : public CBarcodeEntityTest {};
class BarcodeRefusalTest : public CBarcodeEntityTest {};

TEST_F(BarcodeRecordTest, ANewEntityHasTheDefaults)
{
    CBarcodeEntity e;
    EXPECT_EQ(ENTITY_TYPE_BARCODE, e.GetEntityType());
    // Style 11 in the low five bits and text position 2 just above them: 11 + 2 x 32 = 75.
    EXPECT_EQ(75u, e.m_dwBarcodeFlags);
    const std::pair<const char*, const char*> expected[] = {
        {"BarcodeStyle", "11"},          {"BarcodeTextWhere", "2"},         {"BarcodeShowText", "1"},
        {"BarcodeHeight", "0.250000"},   {"BarcodeThinWidth", "0.020000"},  {"BarcodeQuietZoneSize", "0.100000"},
        {"BarcodeTextSize", "0.200000"}, {"BarcodeThickToThin", "0"},       {"BCRotation", "0"},
        {"BarcodeChecksum", "0"},        {"BarcodeInverted", "0"},          {"Mirror X", "0"},
        {"Mirror Y", "0"},               {"BarcodeTextFont", ""},           {"BarcodeNumber", ""},
        {"BarcodeResolution", ""},
    };
    // m_pData may be null for an empty property, so null is compared as an empty string.
    for (const auto& p : expected)
        EXPECT_STREQ(p.second, e.GetProperty(CString(p.first)).m_pData ? e.GetProperty(CString(p.first)).m_pData : "")
            << p.first;
}

TEST_F(BarcodeRecordTest, RecordPairsReadBackAsProperties)
{
    // The record names the thin width BardodeThinWidth, and it reads back as BarcodeThinWidth.
    // Sizes come back with six decimals, so 0.03 is expected as 0.030000.
    SLoadResult r = Load({{"BarcodeNumber", "AB12"},
                          {"BarcodeStyle", "19"},
                          {"BardodeThinWidth", "0.03"},
                          {"BarcodeTextWhere", "5"},
                          {"BarcodeThickToThin", "2"},
                          {"BarcodeInverted", "1"},
                          {"BarcodeTextFont", "DejaVu Sans"},
                          {"BarcodeTextSize", "0.15"}},
                         90, 1, 0, BoxFor(2.0f, 90));
    ASSERT_EQ(1, r.iResult);
    EXPECT_FALSE(Has(r.stored, kNotSupported));
    CBarcodeEntity* e = Barcode(r);
    ASSERT_NE(nullptr, e);
    const std::pair<const char*, const char*> expected[] = {
        {"BarcodeNumber", "AB12"},   {"BarcodeStyle", "19"},     {"BarcodeThinWidth", "0.030000"},
        {"BarcodeTextWhere", "5"},   {"BarcodeThickToThin", "2"}, {"BarcodeInverted", "1"},
        {"BarcodeTextFont", "DejaVu Sans"}, {"BarcodeTextSize", "0.150000"}, {"BCRotation", "90"},
        {"Mirror X", "1"},           {"Mirror Y", "0"},
    };
    for (const auto& p : expected)
        EXPECT_EQ(std::string(p.second), std::string(e->GetProperty(CString(p.first)).m_pData)) << p.first;
    EXPECT_EQ(kMinX, e->m_fMinX);
    // At rotation 90 the 2.0 inch length runs along Y, so it shows in the maximum Y. The tolerance
    // allows for float rounding.
    EXPECT_NEAR(kMinY + 2.0f, e->m_fMaxY, 1e-6f);
    EXPECT_EQ("AB12", std::string(e->m_strText.m_pData));
}

TEST_F(BarcodeRecordTest, ValuesWiderThanTheirFieldAreRefused)
{
    // The flags word gives the style 5 bits, the text position 3 and the ratio code 2, so the
    // first values that do not fit are 32, 8 and 4. Stored unmasked, style 32 would turn up as the
    // lowest bit of the text position.
    const std::pair<const char*, const char*> wide[] = {
        {"BarcodeStyle", "32"},       {"BarcodeStyle", "-1"},      {"BarcodeTextWhere", "8"},
        {"BarcodeTextWhere", "-2"},   {"BarcodeThickToThin", "4"}, {"BarcodeResolution", "300"},
    };
    CBarcodeEntity e;
    for (const auto& p : wide) {
        EXPECT_FALSE(e.SetProperty(CString(p.first), CString(p.second))) << p.first << "=" << p.second;
        // A refusal must leave the whole word at its default, not just the field that was named.
        EXPECT_EQ(75u, e.m_dwBarcodeFlags) << p.first << "=" << p.second;
    }
    // The largest values that fit fill their fields: 31 from bit 0, 7 from bit 5 and 3 from bit
    // 12, together 31 + 224 + 12288 = 12543.
    EXPECT_TRUE(e.SetProperty(CString("BarcodeStyle"), CString("31")));
    EXPECT_TRUE(e.SetProperty(CString("BarcodeTextWhere"), CString("7")));
    EXPECT_TRUE(e.SetProperty(CString("BarcodeThickToThin"), CString("3")));
    EXPECT_EQ(31u | (7u << 5) | (3u << 12), e.m_dwBarcodeFlags);
}

TEST_F(BarcodeRecordTest, AnUnknownNameIsLoggedOnceAndAnotherClassesNameNotAtAll)
{
    SLoadResult r = Load({{"NoSuchBarcodeThing", "1"}, {"TextCaption", "x"}});
    ASSERT_EQ(1, r.iResult);
    const std::string line = "Barcode Entity - Property NoSuchBarcodeThing" + kNotSupported;
    // Compares whole lines, so one that is logged twice or worded otherwise fails.
    EXPECT_EQ(1, std::count(r.stored.begin(), r.stored.end(), line)) << ::testing::PrintToString(r.stored);
    EXPECT_FALSE(Has(r.stored, "TextCaption"));
    // The line is kept in the stored log but not sent.
    EXPECT_FALSE(Has(r.sent, "NoSuchBarcodeThing"));
}

TEST_F(BarcodeRecordTest, NewerOrDamagedRecordsAreRefused)
{
    SDrawingParts parts;
    parts.entities = EntityList({BarcodeRecord({}, 0, 0, 0, 3)});
    SLoadResult r = LoadDrawing(m_Log, Drawing(parts));
    EXPECT_NE(1, r.iResult);
    EXPECT_TRUE(Has(r.stored, "Incompatible Mark File Entity Version, got:3, expected: <=2"));
    Bytes cut = BarcodeRecord({{"BarcodeNumber", "A"}});
    // With half its bytes gone the record ends before its content does, and the load must fail.
    cut.resize(cut.size() / 2);
    parts.entities = EntityList({cut});
    EXPECT_NE(1, LoadDrawing(m_Log, Drawing(parts)).iResult);
}

// more holds pairs added after the usual ones. expected is what the reader returns, which can
// differ from data.
struct SDecodeCase {
    int style;
    std::string data;
    Pairs more;
    std::string format;
    std::string expected;
};

TEST_F(BarcodeMarkTest, MarkedSymbolsDecodeToTheirData)
{
    // The expected text follows the symbol, not the input. Style 20 pairs 12345 as 01, 23, 45, so
    // the reader returns a leading 0. The reader hands on the Code 39 check character as data,
    // hence ABL, and does not fold full ASCII back, hence +A. For 012345678 the check digit comes
    // from 3 x 20 + 16 = 76, so a 4 makes ten digits and set C holds them in pairs.
    const SDecodeCase cases[] = {
        {7, "AB12CD", {}, "Code128", "AB12CD"},
        {18, "CODE A", {}, "Code128", "CODE A"},
        {19, "set b", {}, "Code128", "set b"},
        {20, "12345", {}, "Code128", "012345"},
        {13, "0123456789", {}, "Code128", "0123456789"},
        // Eleven digits with the check: the last one in set B, the data unchanged.
        {13, "0123456789", {{"BarcodeChecksum", "1"}}, "Code128", "01234567895"},
        {13, "012345678", {{"BarcodeChecksum", "1"}}, "Code128", "0123456784"},
        {13, "011234567890123", {}, "Code128", "011234567890123"},
        {13, "1", {}, "Code128", "1"},
        {4, "AB", {}, "Code39", "AB"},
        {4, "AB", {{"BarcodeChecksum", "1"}}, "Code39", "ABL"},
        {5, "a", {}, "Code39", "+A"},
        {6, "123456", {}, "ITF", "123456"},
    };
    for (const SDecodeCase& c : cases) {
        // The text is switched off so that the image given to the decoder holds only bars.
        SLoadResult r = Load(With({{"BarcodeStyle", Style(c.style)}, {"BarcodeNumber", c.data}, {"BarcodeShowText", "0"}},
                                  c.more));
        EXPECT_EQ(c.expected, MarkAndRead(r, c.format)) << c.style << " " << c.data;
    }
}

// A barcode's text takes the default face unless BarcodeTextFont names
// one: only a named face that is missing is reported (and has the fonts
// loaded again before the next mark).
TEST_F(BarcodeMarkTest, TheTextWithoutAFontNameTakesTheDefaultFaceSilently)
{
    // A null line means that no font report may appear.
    const struct {
        const char* name;
        Pairs more;
        const char* line;
    } cases[] = {
        {"no BarcodeTextFont", {}, nullptr},
        {"a missing face", {{"BarcodeTextFont", "No Such Face"}}, "Unable to find font No Such Face."},
    };
    for (const auto& c : cases) {
        SLoadResult r = Load(With({{"BarcodeStyle", "7"}, {"BarcodeNumber", "AB12"}, {"BarcodeShowText", "1"}}, c.more));
        ASSERT_NE(nullptr, Barcode(r)) << c.name;
        // Set again for each case, because a missing face clears it and the check below needs a
        // known start.
        g_bFontsComplete = 1;
        std::vector<SMarkLine> lines = Mark(r);
        // A missing face must not stop the mark.
        EXPECT_FALSE(lines.empty()) << c.name;
        // Searched for without a face name, so a report that names an unexpected face counts too.
        const bool reported = Has(m_Log.SentTexts(), "Unable to find font") || Has(m_Log.StoredLines(), "Unable to find font");
        if (c.line) {
            EXPECT_TRUE(Has(m_Log.SentTexts(), c.line)) << c.name;
            EXPECT_EQ(0, g_bFontsComplete.load()) << c.name;
        } else {
            EXPECT_FALSE(reported) << c.name << ": " << ::testing::PrintToString(m_Log.SentTexts());
            EXPECT_EQ(1, g_bFontsComplete.load()) << c.name;
        }
    }
}

// An even digit count marks exactly what set C always marked for it: the
// style-20 symbol of the same data behind an FNC1, while style 20 keeps its
// leading 0 for an odd count.
TEST_F(BarcodeMarkTest, EvenUccSymbolsMarkTheSetCSymbolOfTheirData)
{
    // Style 13 puts the FNC1 in itself and adds the check digit on request, while style 20 takes
    // both from its data: 012345678 with its check digit 4 has to mark like FNC1 0123456784.
    const struct {
        std::string ucc;
        Pairs more;
        std::string setC;
    } cases[] = {
        {"0123456789", {}, "\x81" "0123456789"},
        {"012345678", {{"BarcodeChecksum", "1"}}, "\x81" "0123456784"},
        {"12\x81" "3456", {}, "\x81" "12\x81" "3456"},
    };
    for (const auto& c : cases) {
        const Pairs text = {{"BarcodeShowText", "0"}};
        SLoadResult ucc = Load(With(With({{"BarcodeStyle", "13"}, {"BarcodeNumber", c.ucc}}, text), c.more));
        SLoadResult setC = Load(With({{"BarcodeStyle", "20"}, {"BarcodeNumber", c.setC}}, text));
        const std::vector<SMarkLine> a = Mark(ucc), b = Mark(setC);
        // Fatal, because the loop indexes both lists by the size of a.
        ASSERT_EQ(b.size(), a.size()) << c.ucc;
        for (size_t i = 0; i < a.size(); ++i) {
            // Compared without a tolerance: the same symbol in the same box must give the same
            // coordinates.
            EXPECT_EQ(b[i].ptFrom.fX, a[i].ptFrom.fX) << c.ucc << " " << i;
            EXPECT_EQ(b[i].ptTo.fY, a[i].ptTo.fY) << c.ucc << " " << i;
        }
    }
}

TEST_F(BarcodeMarkTest, SymbolsDecodeAtEveryRotationAndMirrorAndInverted)
{
    const SDecodeCase cases[] = {
        {7, "Ab12", {}, "Code128", "Ab12"},
        {4, "R90", {}, "Code39", "R90"},
        {6, "246810", {}, "ITF", "246810"},
    };
    for (const SDecodeCase& c : cases) {
        const Pairs pairs = {{"BarcodeStyle", Style(c.style)}, {"BarcodeNumber", c.data}, {"BarcodeShowText", "0"}};
        // Mirror 0 is none, 1 is X and 2 is Y, never both at once. The box is built for the
        // rotation because it is transposed at 90 and 270.
        for (int rotation : {0, 90, 180, 270})
            for (int mirror = 0; mirror < 3; ++mirror) {
                SLoadResult r = Load(pairs, rotation, mirror == 1, mirror == 2, BoxFor(2.0f, rotation));
                EXPECT_EQ(c.expected, MarkAndRead(r, c.format)) << c.data << " at " << rotation << " mirror " << mirror;
            }
        // An inverted symbol marks the spaces and the quiet zone in place of the bars, so the
        // image is negated before it is read. The 0.25 inch zone is 12.5 modules of 0.02 inch; the
        // default of 0.1 would be only 5, and Code 128 calls for 10.
        SLoadResult r = Load(With(pairs, {{"BarcodeInverted", "1"}, {"BarcodeQuietZoneSize", "0.25"}}));
        EXPECT_EQ(c.expected, MarkAndRead(r, c.format, true)) << c.data << " inverted";
    }
}

TEST_F(BarcodeMarkTest, Code128ModulesAreSixLinesOfTheEntitysResolution)
{
    for (int resolution : {300, 600}) {
        SLoadResult r = Load({{"BarcodeStyle", "19"},
                              {"BarcodeNumber", "A"},
                              {"BarcodeShowText", "0"},
                              {"Resolution", std::to_string(resolution)}});
        const std::vector<SMarkLine> lines = Mark(r);
        // One module is a fiftieth of an inch, so 300 lines per inch give 6 lines and 600 give 12.
        // The first bar is then 12 or 24 lines wide.
        const int perModule = resolution / 50;  // 0.02 inch modules
        // Start B begins with a bar of two modules.
        ASSERT_GT(lines.size(), static_cast<size_t>(2 * perModule));
        for (int i = 0; i < 2 * perModule; ++i) {
            // Line i lies i pitches from the box edge, so the two modules join without a gap or a
            // doubled line. The lines of the bar run the same way, from the minimum Y up, not back
            // and forth.
            EXPECT_NEAR(kMinX + static_cast<float>(i) / static_cast<float>(resolution), lines[i].ptFrom.fX, 1e-4f);
            EXPECT_NEAR(kMinY, lines[i].ptFrom.fY, 1e-4f);
            EXPECT_NEAR(kMinY + kH, lines[i].ptTo.fY, 1e-4f);
        }
    }
}

TEST_F(BarcodeMarkTest, PassesRepeatTheBarsAndTheModeKeepsThemOutOfBlanking)
{
    const Pairs pairs = {{"BarcodeStyle", "4"}, {"BarcodeNumber", "AB"}, {"BarcodeShowText", "0"}};
    SLoadResult one = Load(pairs);
    const size_t lines = Mark(one).size();
    ASSERT_GT(lines, 0u);
    EXPECT_NE(0, Barcode(one)->m_ServoParams.wMode & SERVOMODE_NO_BLANKING);
    SLoadResult two = Load(With(pairs, {{"MarkPasses", "2"}}));
    // The record differs only in its passes, so twice the count means that the second pass
    // repeated the bars in full.
    EXPECT_EQ(2 * lines, Mark(two).size());
}

// A speed beyond the word marks the bars at the fastest the word carries,
// as 655.35 in/s does, never at the wrapped rest (1000 would be 344.8).
TEST_F(BarcodeMarkTest, SpeedBeyondTheWordMarksAtTheFastest)
{
    double speeds[2] = {0, 0};
    // 655.35 is 65535 hundredths, the most a 16-bit word holds; 1000 would need 100000.
    const char* velocities[2] = {"655.35", "1000"};
    for (int k = 0; k < 2; ++k) {
        SLoadResult r = Load({{"BarcodeStyle", "4"}, {"BarcodeNumber", "AB"}, {"BarcodeShowText", "0"},
                              {"Velocity", velocities[k]}});
        // Drops earlier packets so that MoveSpeed sees only this mark. The fixture's Mark is not
        // used here because it reads the packets itself and would leave none for MoveSpeed.
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        speeds[k] = MoveSpeed(Taken(), m_pEngine->m_fCountsPerInchX, true);
    }
    // Without this floor two speeds of 0 would agree and the next check would pass.
    EXPECT_GT(speeds[0], 500.0);
    EXPECT_NEAR(speeds[0], speeds[1], speeds[0] * 0.01);
}

// The text band lies on the maxY side of the bars at rotation 0 with text
// position 2: every marked point beyond the bars belongs to the text.
std::vector<SMarkLine> TextLines(const std::vector<SMarkLine>& lines, float barsEndY)
{
    std::vector<SMarkLine> text;
    // One end beyond the bars is enough. The margin of 0.001 inch keeps out bars that end on the
    // limit itself, and the lines stay in the order they were marked.
    for (const SMarkLine& l : lines)
        if (l.ptFrom.fY > barsEndY + 1e-3f || l.ptTo.fY > barsEndY + 1e-3f)
            text.push_back(l);
    return text;
}

TEST_F(BarcodeMarkTest, TheTextOfEachArrayCopyLiesBesideThatCopysBars)
{
    const float spacing = 3.0f;
    SLoadResult r = Load({{"BarcodeStyle", "7"},
                          {"BarcodeNumber", "A1"},
                          {"MarkArray", "1"},
                          {"ArrayColumns", "2"},
                          {"ArrayRows", "1"},
                          {"ColumnSpacing", std::to_string(spacing)}});
    int result = -1;
    std::vector<SMarkLine> lines = Mark(r, &result);
    const std::vector<SMarkLine> text = TextLines(lines, kMinY + kH);
    ASSERT_FALSE(text.empty());
    // The same box that Load uses by default, with X from -1.5 to 1.0.
    const SBox box = BoxFor(2.5f, 0);
    int perCopy[2] = {0, 0};
    for (const SMarkLine& l : text) {
        // Copy 0 ends at 1.0 and copy 1 starts at -1.5 + 3 = 1.5, so a limit of 1.25 separates
        // them. Taking the spacing off again lets one box serve for both.
        const int copy = l.ptFrom.fX > box.maxX + 0.25f ? 1 : 0;
        ++perCopy[copy];
        const float x = l.ptFrom.fX - copy * spacing;
        EXPECT_GE(x, box.minX - 1e-3f);
        EXPECT_LE(x, box.maxX + 1e-3f);
        EXPECT_LE(l.ptFrom.fY, box.maxY + 0.05f);
    }
    // The same text must give the same number of lines twice. As the text is not empty, this also
    // shows that neither copy went without it.
    EXPECT_EQ(perCopy[0], perCopy[1]);
}

TEST_F(BarcodeMarkTest, TextJustificationFollowsTheTextPosition)
{
    const SBox box = BoxFor(2.5f, 0);
    const float middle = (box.minX + box.maxX) / 2;
    float lefts[3], rights[3];
    for (int where = 1; where <= 3; ++where) {
        SLoadResult r = Load({{"BarcodeStyle", "7"}, {"BarcodeNumber", "A1"}, {"BarcodeTextWhere", std::to_string(where)}});
        const std::vector<SMarkLine> text = TextLines(Mark(r), kMinY + kH);
        ASSERT_FALSE(text.empty()) << where;
        // Start values far outside the field, so the first line replaces both.
        lefts[where - 1] = 1e9f;
        rights[where - 1] = -1e9f;
        for (const SMarkLine& l : text) {
            lefts[where - 1] = std::min({lefts[where - 1], l.ptFrom.fX, l.ptTo.fX});
            rights[where - 1] = std::max({rights[where - 1], l.ptFrom.fX, l.ptTo.fX});
        }
    }
    // Position 1 starts at the left edge, 2 is centred and 3 ends at the right edge. Centring is
    // judged by the midpoint of the text, here (-1.5 + 1.0) / 2 = -0.25, so the width of the text
    // does not matter.
    EXPECT_NEAR(box.minX, lefts[0], 0.05f);
    EXPECT_NEAR(middle, (lefts[1] + rights[1]) / 2, 0.05f);
    EXPECT_NEAR(box.maxX, rights[2], 0.05f);
}

TEST_F(BarcodeRefusalTest, DataTheStyleCannotHoldGivesOneAndMarksNothing)
{
    // Each entry breaks the character set of its style: a byte above 127 in Code 39, a letter
    // among digits, or lower case in set A.
    const std::pair<int, std::string> refused[] = {
        {4, "A\xE9"}, {5, "a\xE9"}, {6, "12a4"}, {13, "12A4"}, {18, "lower"}, {20, "12x"},
    };
    for (const auto& c : refused) {
        SLoadResult r = Load({{"BarcodeStyle", Style(c.first)}, {"BarcodeNumber", c.second}});
        // DrawTranslated is called without the list's Mark around it, so the offsets of the copy
        // are set by hand.
        Barcode(r)->m_fArrayOffsetX = Barcode(r)->m_fArrayOffsetY = 0;
        Taken();
        EXPECT_EQ(1, Barcode(r)->DrawTranslated()) << c.first << " " << c.second;
        m_pEngine->LineTo(GenParams(), 1.9f, 1.9f, 0);
        EXPECT_TRUE(MarkedLines().empty()) << c.first << " " << c.second;
    }
}

// Sizes from a mark file that put the symbol beyond the field refuse it
// whole: the field line, result 1, and no line of it piled on the edge.
TEST_F(BarcodeRefusalTest, SizesBeyondTheFieldRefuseTheWholeSymbol)
{
    // Quiet zone, thin width and height can each put the symbol out of the field. The negative
    // width carries it the other way, and nan makes both less-than and greater-than false, so a
    // test for too large alone would let it through. Style 7 draws 12 as three characters of 11
    // modules and a stop of 13, 46 in all, hence the 4.6 inches.
    const Pairs cases[] = {
        {{"BarcodeStyle", "4"}, {"BarcodeInverted", "1"}, {"BarcodeQuietZoneSize", "1e7"}},
        {{"BarcodeStyle", "7"}, {"BarcodeInverted", "1"}, {"BarcodeQuietZoneSize", "1e7"}},
        {{"BarcodeStyle", "4"}, {"BarcodeThinWidth", "1e7"}},
        {{"BarcodeStyle", "6"}, {"BarcodeThinWidth", "1e7"}},
        {{"BarcodeStyle", "7"}, {"BarcodeThinWidth", "1e7"}},
        {{"BarcodeStyle", "4"}, {"BarcodeThinWidth", "-1e10"}, {"BarcodeHeight", "1e7"}},
        {{"BarcodeStyle", "7"}, {"BarcodeHeight", "1e7"}},
        {{"BarcodeStyle", "4"}, {"BarcodeHeight", "nan"}},
        {{"BarcodeStyle", "7"}, {"BarcodeThinWidth", "0.1"}},  // 4.6 inches of bars from x = -1.5
    };
    for (const Pairs& c : cases) {
        const std::string name = ::testing::PrintToString(c);
        // 12 is valid data for styles 4, 6 and 7, so only the size can cause the refusal.
        SLoadResult r = Load(With(c, {{"BarcodeNumber", "12"}}));
        int result = -1;
        EXPECT_TRUE(Mark(r, &result).empty()) << name;
        EXPECT_EQ(1, result) << name;
        EXPECT_TRUE(Has(m_Log.SentTexts(), "The Mark is outside the field boundary")) << name;
    }
    // The same symbol within the field marks.
    SLoadResult r = Load({{"BarcodeStyle", "4"}, {"BarcodeNumber", "AB"}, {"BarcodeInverted", "1"}});
    // Mark also clears the log, so a field line left by the cases above cannot upset the next
    // check.
    EXPECT_FALSE(Mark(r).empty());
    EXPECT_FALSE(Has(m_Log.SentTexts(), "The Mark is outside the field boundary"));
}

TEST_F(BarcodeRefusalTest, StylesWithoutADrawingAreReportedAndMarkOnlyTheText)
{
    // Styles 7 and 4 can be drawn, so in the last three cases the rotation or the ratio code is to
    // blame, and the line must name that and not the style.
    const struct {
        Pairs pairs;
        std::string line;
    } cases[] = {
        {{}, "BC style 0 not supported"},  // a record that names no style
        {{{"BarcodeStyle", "25"}}, "BC style 25 not supported"},
        {{{"BarcodeStyle", "7"}, {"BCRotation", "45"}}, "BC rotation 45 not supported"},
        {{{"BarcodeStyle", "4"}, {"BCRotation", "45"}}, "BC rotation 45 not supported"},
        {{{"BarcodeStyle", "4"}, {"BarcodeThickToThin", "3"}}, "BC thick to thin ratio code 3 not supported"},
    };
    for (const auto& c : cases) {
        SLoadResult r = Load(With(c.pairs, {{"BarcodeNumber", "AB"}}));
        const std::string& line = c.line;
        EXPECT_FALSE(Has(m_Log.StoredLines(), "BC style 4 ")) << line;
        int result = -1;
        std::vector<SMarkLine> lines = Mark(r, &result);
        // Mark cleared the log, so the line was written while marking. It has to be both stored
        // and sent.
        EXPECT_TRUE(Has(m_Log.StoredLines(), line)) << line;
        EXPECT_TRUE(Has(m_Log.SentTexts(), line)) << line;
        // Nothing but text: no line runs the whole bar height.
        for (const SMarkLine& l : lines)
            EXPECT_FALSE(std::fabs(std::fabs(l.ptTo.fY - l.ptFrom.fY) - kH) < 1e-3f && std::fabs(l.ptTo.fX - l.ptFrom.fX) < 1e-4f)
                << line;
        // An empty list would pass the loop above unnoticed, so this makes sure that the text was
        // marked.
        EXPECT_FALSE(lines.empty()) << line;
    }
}

TEST_F(BarcodeRefusalTest, ABarcodeOutsideTheBannerWindowMarksNothing)
{
    SLoadResult r = Load({{"BarcodeStyle", "7"}, {"BarcodeNumber", "A1"}});
    CTrackingWindow window;
    window.m_bBannerActive = 1;
    window.m_nDirection = 0;
    // The window covers X from 1.0 to 1.5. The bars start at -1.5 and run for (4 x 11 + 13) x 0.02
    // = 1.14 inches, so they end well before it.
    window.m_ptCorner1 = SPointF{1.0f, 1.0f};
    window.m_ptCorner2 = SPointF{1.5f, -1.0f};
    CBarcodeEntity* e = Barcode(r);
    e->m_pTrackingWindow = &window;
    Taken();
    // Lying outside the window is no error: the result is 0, and not a single packet goes out.
    EXPECT_EQ(0, e->DrawTranslated());
    EXPECT_TRUE(Taken().empty());
    // window is declared after r and so destroyed before it; the entity must not keep the pointer.
    e->m_pTrackingWindow = nullptr;
}

TEST_F(BarcodeRefusalTest, AnAbortEndsTheBarsAndDrawsNoText)
{
    SLoadResult r = Load({{"BarcodeStyle", "4"}, {"BarcodeNumber", "ABCDEF"}});
    // Set after the load, so that only the drawing meets it.
    SetAbortFlag(1);
    Taken();
    // The result must not be 0, or the caller would take the cut-off symbol for a finished one.
    EXPECT_NE(0, Barcode(r)->DrawTranslated());
    m_pEngine->LineTo(GenParams(), 1.9f, 1.9f, 0);
    const std::vector<SMarkLine> lines = MarkedLines();
    EXPECT_LE(lines.size(), 10u);  // at most one wide element
    EXPECT_TRUE(TextLines(lines, kMinY + kH).empty());
}

}  // namespace
