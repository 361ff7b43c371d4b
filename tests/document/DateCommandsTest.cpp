// Date codes: the %-commands against the desk clock set through sim/clock,
// and the custom file /filestore/CustomDate.dat on a temporary root.
#include <gtest/gtest.h>

#include <cstdlib>

#include "AutoTextTools.h"
#include "DateCodes.h"
#include "TempRoot.h"

namespace {

// Expected text of the comment block, compared byte for byte with the file on disk. Its double
// blanks, the blank before some line ends and the CR LF pairs are therefore part of the check.
const char kComments[] =
    "#This file can be changed by hand.  Make sure the filename is saved as \r\n"
    "#CustomDate.dat, it is case sensitive!  When this is saved only the Custom\r\n"
    "#Date Codes below this will be saved, any comments will be overwritten.\r\n"
    "#The format is Ident=Format==Label.  The Ident is what it is stored and\r\n"
    "#referenced as, usually _USERX, with X being some number 1-100.  Then,\r\n"
    "#after the '=' sign is the format.  You can have an '=' in the format,\r\n"
    "#you just can't have a '==' in the format. Finally is the Label, which\r\n"
    "#is the name that is selected in the Assign Date Format Property.\r\n";

// The date codes are reached through free functions and not through the fixture, so SetUp
// initialises them anew for each test, after the directory of their file exists.
class CDateCodesTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        // A fixed zone keeps the expected hours and dates independent of the zone of the PC that
        // runs the tests.
        SetTimeZone("UTC");
        m_Root.MakeDir("/filestore");
        InitDateCodes();
    }
    // Copies the text before the CString goes away. A result without a buffer becomes "", because
    // building a std::string from a null pointer is undefined.
    static std::string Expand(const char* format, int days = 0, int hours = 0, int minutes = 0)
    {
        CString s = ProcessDateFormat(format, days, hours, minutes);
        return s.m_pData ? s.m_pData : "";
    }
    // The shift line as saved with nothing assigned: 24 entries, each a letter followed by 0x1e,
    // the last one too. h / 8 gives A for hours 0 to 7, B for 8 to 15 and C for 16 to 23.
    static std::string DefaultShiftLine()
    {
        std::string line = ";ShiftCodes=";
        for (int h = 0; h < 24; ++h)
            line += std::string(1, static_cast<char>('A' + h / 8)) + "\x1e";
        return line + "\r\n";
    }
};

TEST_F(CDateCodesTest, CommandsOnTheFifthOfMarch2024)
{
    // A Tuesday, day 31 + 29 + 5 = 65 of a leap year. %dw gives 3 and %ew gives 2, as the first
    // counts from Sunday and the second from Monday. Hour 14 lies in the second shift, hence B.
    SetClock(Local(2024, 3, 5, 14, 7, 9));
    struct {
        const char* format;
        const char* text;
    } cases[] = {
        {"%m2/%d2/%y2", "03/05/24"}, {"%d2.%m2.%y4", "05.03.2024"}, {"%dy", "065"}, {"%dw", "3"},
        {"%ew", "2"},    {"%w2", "09"},   {"%e2", "10"},   {"%wi", "10"},   {"%wa", "10"},
        {"%wb", "10"},   {"%q1", "1"},    {"%ma", "C"},    {"%mz", "3"},    {"%mi", "C"},
        {"%ya", "R"},    {"%yc2000", "Y"}, {"%yc1975", "R1975"}, {"%sh", "B"}, {"%ap", "p"},
        {"100%%", "100%"}, {"%x", "x"},   {"%y1", "4"},    {"%t1", "14"},   {"%t2", "07"},
        {"%tn", "14:07"}, {"plain", "plain"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, Expand(c.format)) << c.format;
    // The clock keeps running after it is set, so the second may turn before the format is
    // expanded.
    std::string tm = Expand("%tm");
    EXPECT_TRUE(tm == "14:07:09" || tm == "14:07:10") << tm;
    EXPECT_EQ("06", Expand("%d2", 1));
    EXPECT_EQ("04", Expand("%d2", -1));
    // The caller owns the returned buffer and releases it with free.
    char* one = _ProcessFormatCommand(2, 0, 0, 0);
    EXPECT_STREQ("03", one);
    free(one);
}

TEST_F(CDateCodesTest, ShiftCodesAndWeeksAtTheirEdges)
{
    // Hour 7:59 is still shift A and 8:00 is B, while 7:30 with an offset of one hour counts as
    // 8:30. By ISO weeks 1 January 2021 belongs to week 53 of 2020 and 31 December 2024 to week 1
    // of 2025. 1 February is day 032, and the year digit 4 follows it directly.
    struct {
        int y, m, d, h, mi;
        int hours;
        const char* format;
        const char* text;
    } cases[] = {
        {2024, 3, 5, 8, 0, 0, "%sh", "B"},   {2024, 3, 5, 7, 59, 0, "%sh", "A"},
        {2024, 3, 5, 7, 30, 1, "%sh", "B"},  {2021, 1, 1, 12, 0, 0, "%wi", "53"},
        {2024, 12, 31, 12, 0, 0, "%wi", "01"}, {2023, 1, 1, 12, 0, 0, "%e2", "52"},
        {2024, 2, 1, 12, 0, 0, "%dy%y1", "0324"}, {1975, 6, 1, 12, 0, 0, "%ya", "U"},
    };
    for (const auto& c : cases) {
        SetClock(Local(c.y, c.m, c.d, c.h, c.mi, 10));
        EXPECT_EQ(c.text, Expand(c.format, 0, c.hours)) << c.format << " " << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST_F(CDateCodesTest, EmptyFileGetsTheCommentLines)
{
    m_Root.WriteFile("/filestore/CustomDate.dat", "");
    // A null path stands for the file in /filestore. No codes are loaded, yet the empty file is
    // filled.
    EXPECT_EQ(0, LoadCustomDateCodes(nullptr));
    EXPECT_EQ(kComments, m_Root.ReadFile("/filestore/CustomDate.dat"));
}

TEST_F(CDateCodesTest, DrawingCodeIsSavedByteForByte)
{
    EXPECT_TRUE(SetCustomDateCode("Lot Date", "%y2%dy"));
    // The result tells whether anything changed, not whether the code exists.
    EXPECT_FALSE(SetCustomDateCode("Lot Date", "%y2%dy")) << "no change";
    EXPECT_EQ(9, SaveCustomDateCodes("/filestore/CustomDate.dat"));
    EXPECT_EQ(std::string(kComments) + DefaultShiftLine() + "_USER0=%y2%dy==Lot Date\r\n",
              m_Root.ReadFile("/filestore/CustomDate.dat"));
}

TEST_F(CDateCodesTest, CodesThatWouldNotReadBackAreNotSaved)
{
    SetCustomDateCode("Good", "%d2");
    SetDateCode("X", "a=", "L");      // would read back as format "a", label "=L"
    SetDateCode("Y", "a==b", "M");    // would read back as format "a", label "b==M"
    SetDateCode("#Z", "%d2", "N");    // would read back as a comment
    EXPECT_EQ("a=", std::string(GetDateFormatByLabel("L").m_pData)) << "kept in memory";
    // Four codes are in memory but one is written, and the result equals that of the test above,
    // which also writes one.
    EXPECT_EQ(9, SaveCustomDateCodes("/filestore/CustomDate.dat"));
    std::string file = m_Root.ReadFile("/filestore/CustomDate.dat");
    EXPECT_NE(std::string::npos, file.find("=%d2==Good\r\n"));
    // The search may cover the whole file, because the comment block has _USERX followed by a
    // comma, never by an equals sign.
    EXPECT_EQ(std::string::npos, file.find("X=")) << file;
}

TEST_F(CDateCodesTest, ReadingRules)
{
    // The first = ends the ident and the first == after it ends the format, so the rest, with its
    // own ==, is the label. The broken line is skipped without ending the reading, which leaves
    // two codes.
    m_Root.WriteFile("/filestore/CustomDate.dat",
                     std::string(kComments) + "X=a=b==Lab==el\r\nbroken line\r\n_USER5=%m2==Five\r\n");
    EXPECT_EQ(2, LoadCustomDateCodes(nullptr));
    EXPECT_EQ("a=b", std::string(GetDateFormat("X").m_pData));
    EXPECT_EQ("Lab==el", std::string(GetDateLabel("X").m_pData));
    EXPECT_STREQ("_USER5", GetDateIdent("Five"));
    // An unknown label gives the text "undefined", whereas an ident that is not found is a null
    // pointer.
    EXPECT_EQ("undefined", std::string(GetDateFormatByLabel("Nobody").m_pData));
    EXPECT_EQ(nullptr, GetDateIdent(""));

    // New labels take the first free number: _USER5 stays Five.
    EXPECT_TRUE(SetCustomDateCode("New one", "%y2"));
    EXPECT_TRUE(SetCustomDateCode("New two", "%y4"));
    EXPECT_STREQ("_USER5", GetDateIdent("Five"));
    EXPECT_NE(std::string("_USER5"), GetDateIdent("New one"));
    EXPECT_NE(std::string("_USER5"), GetDateIdent("New two"));

    // Built-in codes never change.
    SetDateCode("AMERICAN", "%y4", "Other");
    EXPECT_EQ("%m2/%d2/%y2", std::string(GetDateFormat("AMERICAN").m_pData));
}

TEST_F(CDateCodesTest, ShiftLinesAndEmptyFirstLine)
{
    std::string codes;
    for (int h = 0; h < 24; ++h)
        codes += std::string(1, static_cast<char>('a' + h)) + "\x1e";
    // Hour 3 selects the fourth entry, d.
    SetClock(Local(2024, 3, 5, 3, 0, 0));
    m_Root.WriteFile("/filestore/CustomDate.dat", ";ShiftCodes=" + codes + "\r\n");
    LoadCustomDateCodes(nullptr);
    EXPECT_EQ("d", Expand("%sh"));

    // Dropping the last letter and its separator leaves 23 entries. Such a line is refused as a
    // whole: hour 3 gives the default A and not the d loaded before.
    std::string short23 = codes.substr(0, codes.size() - 2);  // 23 separators
    m_Root.WriteFile("/filestore/CustomDate.dat", ";ShiftCodes=" + short23 + "\r\n");
    LoadCustomDateCodes(nullptr);
    EXPECT_EQ("A", Expand("%sh")) << "the defaults";

    // An empty first line ends the reading, so the valid code after it is not loaded.
    m_Root.WriteFile("/filestore/CustomDate.dat", "\r\nQ=%d2==Q label\r\n");
    EXPECT_EQ(0, LoadCustomDateCodes(nullptr));
    EXPECT_EQ(nullptr, GetDateIdent("Q label"));
}

}  // namespace
