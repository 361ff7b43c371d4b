// Auto text of the real text kinds in whole mark sessions of drawings read
// from mark-file records, marked through the engine on the servo stand-in:
// a saved serial number over two sessions and a reload, a date code, lines
// of a file under /filestore, and a serial number in a barcode read back by
// ZXingReader. The glyphs marked are compared with those of a plain text of
// the expected value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AutoTextTools.h"
#include "BarTestTools.h"
#include "BarcodeEntity.h"
#include "EntityFactory.h"
#include "FontLoading.h"
#include "KvfWriter.h"
#include "MarkFileWriter.h"
#include "RtcStore.h"
#include "StrokeFontTable.h"
#include "TextEntity.h"
#include "TextRecords.h"
#include "general.h"
#include "sim/FpgaSim.h"

namespace {

// One line pitch, also used as the pixel size of the barcode image, so neighbouring bar lines fill
// neighbouring pixels and a bar comes out solid.
const float kPitch = 1.0f / 300.0f;

// Appends the caller's pairs to a markable text record. Without extra pairs the record is plain
// text, which is how PlainText builds its reference.
Pairs DigitText(const char* caption, Pairs more = {})
{
    Pairs p = {{"MarkObject", "1"}, {"Power", "50"},       {"StrokeFont", "Digits"},   {"FontType", "1"},
               {"TextHeight", "0.25"}, {"TextWidth", "0.2"}, {"FixedToPosition", "0"}, {"TextCaption", caption}};
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// The counter steps before it marks, so a start of 0001 first marks 0002. Loading again with the
// same start goes on from the stored value, while a different start begins afresh.
Pairs SavedSerial(const char* start)
{
    return {{"AutoTextType", "1"}, {"SaveLastSerial", "1"}, {"SaveSerialName", "Lot"}, {"CurrentSavedValue", start}};
}

// Compares exactly and in marking order. No tolerance is needed because both sides run through the
// same engine and are turned from integer counts into inches by the same division. Two empty lists
// count as equal, so a caller must first know that its reference holds lines.
bool SameLines(const std::vector<SMarkLine>& a, const std::vector<SMarkLine>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ptFrom.fX != b[i].ptFrom.fX || a[i].ptFrom.fY != b[i].ptFrom.fY || a[i].ptTo.fX != b[i].ptTo.fX ||
            a[i].ptTo.fY != b[i].ptTo.fY)
            return false;
    return true;
}

class AutoTextKindsTest : public CBarTest {
protected:
    // The base class goes first because the files below are written through m_Root. Font tables
    // are process-wide, so they are emptied before the two fonts are added. The fixed time zone
    // keeps the date codes independent of the machine.
    void SetUp() override
    {
        CBarTest::SetUp();
        SetTimeZone("UTC");
        CFpgaSim::Reset();
        m_Root.WriteFile("/sim/inputs", "00000000\n");
        RegisterTextEntityClass();
        ASSERT_TRUE(RegisterBarcodeEntity());
        ClearFontTables();
        DigitStrokeFont().WriteTo(m_Root, "/home/fonts/Digits.kvf");
        ASSERT_TRUE(AddStrokeFontFile(CString("/home/fonts/Digits.kvf"), STROKE_LOCATION_HOME));
        SimplexStrokeFont().WriteTo(m_Root, "/home/fonts/Simplex.kvf");
        ASSERT_TRUE(AddStrokeFontFile(CString("/home/fonts/Simplex.kvf"), STROKE_LOCATION_HOME));
        g_bFontsComplete = 1;
    }
    // The serial store keeps its file under m_Root, so it is closed before the base class tears
    // down. Registering nullptr takes the two entity classes out again for later tests.
    void TearDown() override
    {
        RTC_Close();
        ClearFontTables();
        RegisterEntityClass(ENTITY_CLASS_TEXT, nullptr);
        RegisterEntityClass(ENTITY_CLASS_BARCODE, nullptr);
        CFpgaSim::Reset();
        CBarTest::TearDown();
    }
    // Builds a drawing of one entity whose session marks markCount pieces. A failed load is
    // reported but does not end the test, so callers check the pointer themselves.
    std::unique_ptr<CDrawing> Load(const Bytes& entity, int markCount = 1)
    {
        SDrawingParts parts;
        parts.properties = DrawingProperties({{"ObjectName", "Auto"}, {"MarkCount", std::to_string(markCount)}});
        parts.entities = EntityList({entity});
        SLoadResult r = LoadDrawing(m_Log, Drawing(parts));
        EXPECT_EQ(1, r.iResult) << ::testing::PrintToString(r.stored);
        return std::move(r.pDrawing);
    }
    // One whole session of the drawing; the laser-on lines the servo took.
    std::vector<SMarkLine> Session(CDrawing& d, int* pResult = nullptr)
    {
        m_Log.Clear();
        // Drops packets left by earlier marking; otherwise MarkedLines would count them as part of
        // this session.
        Taken();
        const int result = d.MarkSession(nullptr);
        if (pResult)
            *pResult = result;
        return MarkedLines();
    }
    // The lines of a plain text, marked the same way.
    std::vector<SMarkLine> PlainText(const char* caption)
    {
        std::unique_ptr<CDrawing> d = Load(TextRecord(DigitText(caption)));
        return d ? Session(*d) : std::vector<SMarkLine>{};
    }
    // Reads the value straight from the store rather than from the drawing, so it shows what a
    // later load would find. A name with no value gives an empty string.
    static std::string Stored(const char* name)
    {
        CString value, text;
        int time = 0;
        RTC_Load_Serial(name, value, text, &time);
        return value.m_pData ? value.m_pData : "";
    }
    // The text the first entity holds now, used only in failure messages. An entity of another
    // kind gives an empty string.
    static std::string Working(CDrawing& d)
    {
        auto* e = dynamic_cast<CTextFeatureEntity*>(d.m_EntityList.m_arrayEntity[0]);
        return e && e->m_strText.m_pData ? e->m_strText.m_pData : "";
    }

    CDocumentLog m_Log;
};

TEST_F(AutoTextKindsTest, SavedSerialTextMarksTheNextValueInEachSession)
{
    // The references have no auto text, so marking them does not step the serial number.
    const std::vector<SMarkLine> plain2 = PlainText("0002"), plain3 = PlainText("0003"), plain4 = PlainText("0004");
    // Guards the comparisons below: with no lines, or with the same glyph for 2 and 3, SameLines
    // would hold for a wrong value too.
    ASSERT_FALSE(plain2.empty());
    ASSERT_FALSE(SameLines(plain2, plain3)) << "the font tells the digits apart";

    const Bytes record = TextRecord(DigitText("0001", SavedSerial("0001")));
    std::unique_ptr<CDrawing> d = Load(record);
    ASSERT_TRUE(d);
    EXPECT_TRUE(SameLines(plain2, Session(*d))) << Working(*d);
    EXPECT_EQ("0002", Stored("Lot"));
    // The new value must be in the backing file while the drawing is still open, not only after a
    // close.
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/rtc.nvram").find("0002"));
    EXPECT_TRUE(SameLines(plain3, Session(*d))) << Working(*d);
    EXPECT_EQ("0003", Stored("Lot"));
    EXPECT_TRUE(Contains(m_Log.StoredLines(), "Inc Ser# [0003]")) << ::testing::PrintToString(m_Log.StoredLines());

    // The drawing opened again after a power cycle goes on from the store.
    d.reset();
    // Closing the store stands in for the power cycle. The record loaded next still says 0001, so
    // marking 0004 proves that the stored 0003 was taken up.
    RTC_Close();
    std::unique_ptr<CDrawing> again = Load(record);
    ASSERT_TRUE(again);
    EXPECT_TRUE(SameLines(plain4, Session(*again))) << Working(*again);
    EXPECT_EQ("0004", Stored("Lot"));
}

// A mark count of 3 gives three pieces in one session, and each must step the number: 0002, 0003,
// 0004. Their lines arrive as one list, so the references are joined in the same order.
TEST_F(AutoTextKindsTest, SavedSerialStepsOncePerPieceAndRestartsFromANewStart)
{
    std::unique_ptr<CDrawing> d = Load(TextRecord(DigitText("0001", SavedSerial("0001"))), 3);
    ASSERT_TRUE(d);
    std::vector<SMarkLine> three = Session(*d);
    std::vector<SMarkLine> expected;
    for (const char* text : {"0002", "0003", "0004"}) {
        std::vector<SMarkLine> one = PlainText(text);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(SameLines(expected, three)) << Working(*d);
    EXPECT_EQ("0004", Stored("Lot"));

    // The store now holds 0004 from start 0001. The new start 0500 wins over it and gives 0501.
    // The caption stays 0001, which shows that the count does not come from the caption.
    std::unique_ptr<CDrawing> restarted = Load(TextRecord(DigitText("0001", SavedSerial("0500"))));
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(SameLines(PlainText("0501"), Session(*restarted))) << Working(*restarted);
    EXPECT_EQ("0501", Stored("Lot"));
}

TEST_F(AutoTextKindsTest, DateCodeTextMarksTheClocksDate)
{
    // Day 5 and month 3 differ, so swapped fields would show: the European form gives 05.03.24.
    SetClock(Local(2024, 3, 5, 14, 7, 9));
    std::unique_ptr<CDrawing> d =
        Load(TextRecord(DigitText("x", {{"AutoTextType", "2"}, {"AssignDateFormat", "European Standard (DD.MM.YY)"}})));
    ASSERT_TRUE(d);
    EXPECT_TRUE(SameLines(PlainText("05.03.24"), Session(*d))) << Working(*d);

    // The one-day offset moves 5 March to 6 March before formatting, giving 03/06/24. The caption
    // x must be replaced in both drawings.
    std::unique_ptr<CDrawing> tomorrow = Load(TextRecord(DigitText(
        "x", {{"AutoTextType", "2"}, {"AssignDateFormat", "American Standard (MM/DD/YY)"}, {"TimeOffset:Days", "1"}})));
    ASSERT_TRUE(tomorrow);
    EXPECT_TRUE(SameLines(PlainText("03/06/24"), Session(*tomorrow))) << Working(*tomorrow);
}

// Three pieces from a two-line file: the third finds no line left and wraps to the first, giving
// 11, 22, 11. The references hold digits alone, so the CR LF endings must not reach the marked
// text.
TEST_F(AutoTextKindsTest, FileLineTextMarksALinePerPieceAndWraps)
{
    m_Root.WriteFile("/filestore/lines.txt", "11\r\n22\r\n");
    std::unique_ptr<CDrawing> d = Load(
        TextRecord(DigitText("x", {{"AutoTextType", "3"}, {"TextSourceFilename", "lines.txt"}, {"AutoTextFileWrap", "1"}})),
        3);
    ASSERT_TRUE(d);
    std::vector<SMarkLine> expected;
    for (const char* text : {"11", "22", "11"}) {
        std::vector<SMarkLine> one = PlainText(text);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(SameLines(expected, Session(*d))) << Working(*d);
}

// Without the wrap setting the third piece has no line to take, so the session keeps the two
// pieces already marked and returns a nonzero result.
TEST_F(AutoTextKindsTest, FileLineTextStopsAtTheEndOrOutsideTheStore)
{
    m_Root.WriteFile("/filestore/lines.txt", "11\r\n22\r\n");
    // This file does exist where the relative path below leads, so the refusal is due to its place
    // outside /filestore and not to a missing file.
    m_Root.WriteFile("/home/secret.txt", "99\n");
    std::unique_ptr<CDrawing> d =
        Load(TextRecord(DigitText("x", {{"AutoTextType", "3"}, {"TextSourceFilename", "lines.txt"}})), 3);
    ASSERT_TRUE(d);
    std::vector<SMarkLine> expected = PlainText("11");
    std::vector<SMarkLine> second = PlainText("22");
    expected.insert(expected.end(), second.begin(), second.end());
    int result = 0;
    EXPECT_TRUE(SameLines(expected, Session(*d, &result))) << Working(*d);
    EXPECT_NE(0, result);
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "End of File reached on ["));
    // Cleared so that a stop left over from this session cannot be the reason why the next one
    // marks nothing.
    SetAbortFlag(0);

    std::unique_ptr<CDrawing> outside =
        Load(TextRecord(DigitText("x", {{"AutoTextType", "3"}, {"TextSourceFilename", "../home/secret.txt"}})));
    ASSERT_TRUE(outside);
    EXPECT_TRUE(Session(*outside).empty());
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "Failed to open file"));
    SetAbortFlag(0);
}

// The same serial logic seen from the barcode side: the letter stays and the digits step, A0001 to
// A0002 to A0003. Decoding the image checks the bars themselves, and the store must agree after
// each session.
TEST_F(AutoTextKindsTest, BarcodeSerialReadsTheNextValueInEachSession)
{
    const Bytes record = BarcodeRecord({{"MarkObject", "1"}, {"Power", "50"}, {"BarcodeStyle", "7"},
                                        {"BarcodeNumber", "A0001"}, {"BarcodeShowText", "0"},
                                        {"AutoTextType", "1"}, {"SaveLastSerial", "1"}, {"SaveSerialName", "Bar"},
                                        {"CurrentSavedValue", "A0001"}});
    std::unique_ptr<CDrawing> d = Load(record);
    ASSERT_TRUE(d);
    int n = 0;
    for (const char* expected : {"A0002", "A0003"}) {
        std::vector<SMarkLine> lines = Session(*d);
        // The unlit jump ends the chain the session left open. The lines are already collected,
        // and the next Session drops the jump's packets.
        m_pEngine->LineTo(GenParams(), 1.9f, 1.9f, 0);
        // The counter gives each session its own image file, serial0 and then serial1.
        EXPECT_EQ(expected, Decode(WriteImage(lines, kPitch, "serial" + std::to_string(n++), false), "Code128"));
        EXPECT_EQ(expected, Stored("Bar"));
    }
}

}  // namespace
