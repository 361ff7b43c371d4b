// Date codes seen from outside: the texts a format expands to against the
// desk clock (sim/clock), the code table's lookups, and the custom file
// /filestore/CustomDate.dat as it is read and written in a temporary root.
// The table lives for the whole process: every case starts again from the
// built-in codes, so a case run twice or in any order sees the same table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DateCodes.h"
#include "Log.h"
#include "SystemClock.h"
#include "TempRoot.h"

namespace {

// A CString without data gives an empty string, so a null pointer does not reach the std::string
// constructor.
std::string Text(const CString& s) { return s.m_pData ? std::string(s.m_pData, s.m_iLength) : std::string(); }

// timegm reads the fields as UTC whatever TZ says. The default of midday keeps a clock that runs
// on during a case far from a change of day.
time_t Utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// '?' in the expected text stands for any digit: the desk clock runs on
// from the time set, so seconds may have moved on.
bool MatchesWithDigits(const std::string& expected, const std::string& text)
{
    // Equal lengths come first, since the loop indexes both strings with one counter.
    if (expected.size() != text.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (expected[i] == '?' ? !isdigit(static_cast<unsigned char>(text[i])) : expected[i] != text[i])
            return false;
    return true;
}

// The whole division h / 8 gives A for hours 0 to 7, B for 8 to 15 and C for 16 to 23. Each code
// is closed by \x1e, also the last, which makes the 24 separators a list needs. The line end is
// left to the caller.
std::string DefaultShiftLine()
{
    std::string line = ";ShiftCodes=";
    for (int h = 0; h < 24; ++h)
        line += std::string(1, static_cast<char>('A' + h / 8)) + "\x1e";
    return line;
}

// The save test compares these lines byte by byte, including the blank at the end of the first.
// Their number is also the 8 in the line count it expects from SaveCustomDateCodes.
const char* const kComments[8] = {
    "#This file can be changed by hand.  Make sure the filename is saved as ",
    "#CustomDate.dat, it is case sensitive!  When this is saved only the Custom",
    "#Date Codes below this will be saved, any comments will be overwritten.",
    "#The format is Ident=Format==Label.  The Ident is what it is stored and",
    "#referenced as, usually _USERX, with X being some number 1-100.  Then,",
    "#after the '=' sign is the format.  You can have an '=' in the format,",
    "#you just can't have a '==' in the format. Finally is the Label, which",
    "#is the name that is selected in the Assign Date Format Property.",
};

std::string CommentBlock()
{
    std::string text;
    for (const char* c : kComments)
        text += std::string(c) + "\r\n";
    return text;
}

class DateCodesTest : public CTempRootTest {
protected:
    // The order matters: the time zone and the directories are in place before the table is built.
    // InitDateCodes does not bring back the default shift codes for a case, so they are reset on
    // their own; an empty list has no separators and is refused, which restores the defaults.
    void SetUp() override
    {
        // With UTC as local time, the expanded texts match the times that Utc() builds. tzset
        // makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        m_Root.MakeDir("/sim");
        m_Root.MakeDir("/filestore");
        InitDateCodes();
        SetShiftCodes(CString(""));  // back to the defaults
    }
    // A failed ASSERT in here leaves this helper and not the calling case, which then runs on with
    // the failure recorded.
    void SetClock(time_t t) { ASSERT_EQ(0, SetSystemClock(t)); }
    // The three offsets are added to the clock before the format is expanded, and they may be
    // negative.
    static std::string Expand(const char* format, int days = 0, int hours = 0, int minutes = 0)
    {
        return Text(ProcessDateFormat(format, days, hours, minutes));
    }
    std::string CustomFile() const { return m_Root.ReadFile("/filestore/CustomDate.dat"); }
};

TEST_F(DateCodesTest, BuiltInCodesHaveTheirExactTexts)
{
    InitDateCodes();
    // Some literals are split after \x1e or \x1d because a hex escape takes in all hex digits that
    // follow: "\x1e06" would be read as one character. "\x1dS" needs no split, as S is not a hex
    // digit.
    const struct {
        const char* ident;
        const char* format;
        const char* label;
    } codes[] = {
        {"AMERICAN", "%m2/%d2/%y2", "American Standard (MM/DD/YY)"},
        {"EUROPEAN", "%d2.%m2.%y2", "European Standard (DD.MM.YY)"},
        {"WEEKYEAR", "%w2%y2", "Week-Year (WWYY)"},
        {"JULIANDY", "%dy%y1", "Julian (DDDY)"},
        {"ANS_MH10_#1_(18S)", "[)>\x1e" "06\x1d" "18S%L<EID>%L<SN>\x1e\x04", "ANS MH10 #1 (18S)"},
        {"ANS_MH10_#1_(18S)_SEP_ID",
         "[)>\x1e" "06\x1d" "18S%L<EID>%L<SN>\x1d%L<DIDD>\x1d" "1P%L<OPN>\x1dS%L<SN>\x1e\x04",
         "ANS MH10 #1 (18S, Separate ID)"},
        {"ANS_MH10_#2_(12V)", "[)>\x1e" "06\x1d" "12V%L<EID>\x1d" "1P%L<OPN>\x1dS%L<SN>\x1e\x04", "ANS MH10 #2 (12V)"},
        {"EAN.UCC_#1_(8004)", "[)>\x1e" "05\x1d" "8004%L<GIAI>\x1e\x04", "EAN.UCC #1 (8004)"},
        {"EAN.UCC_#1_(8004)_SEP_ID",
         "[)>\x1e" "05\x1d" "8004%L<GIAI>\x1d" "95%L<EAN.UCC>\x1d" "01%L<GTIN>\x1d" "21%L<SN>\x1e\x04",
         "EAN.UCC #1 (8004, Separate ID)"},
        {"EAN.UCC_#2_(01)", "[)>\x1e" "05\x1d" "01%L<GTIN>\x1d" "21%L<SN>\x1e\x04", "EAN.UCC #2 (01)"},
        {"TEI_#1_(MFR)", "[)>\x1e" "12\x1dMFR %L<CAGE>\x1dSER %L<SN>\x1e\x04", "TEI #1 (MFR)"},
    };
    // Each code is looked up in all directions, ident to format and label, and label to ident and
    // format. It is then overwritten both by ident and by label, and looked up again to show that
    // neither call changed it.
    for (const auto& c : codes) {
        EXPECT_EQ(c.format, Text(GetDateFormat(c.ident))) << c.ident;
        EXPECT_EQ(c.label, Text(GetDateLabel(c.ident))) << c.ident;
        ASSERT_NE(nullptr, GetDateIdent(c.label)) << c.label;
        EXPECT_STREQ(c.ident, GetDateIdent(c.label));
        EXPECT_EQ(c.format, Text(GetDateFormatByLabel(c.label))) << c.label;
        // Built-in codes never change.
        SetDateCode(c.ident, "%y4", "Changed label");
        // FALSE here means that nothing changed, although the format given differs from the one
        // stored.
        EXPECT_FALSE(SetCustomDateCode(c.label, "%y4")) << c.label;
        EXPECT_EQ(c.format, Text(GetDateFormat(c.ident))) << c.ident;
        EXPECT_STREQ(c.ident, GetDateIdent(c.label));
    }
    EXPECT_FALSE(m_Root.Exists("/filestore/CustomDate.dat")) << "a missing file is not created";
    SaveCustomDateCodes("/filestore/CustomDate.dat");
    EXPECT_EQ(std::string::npos, CustomFile().find("AMERICAN")) << "built-in codes are never saved";
}

TEST_F(DateCodesTest, UnknownNamesAreUndefined)
{
    // The last name differs from a built-in ident only in case, so it shows that idents are
    // matched with case.
    for (const char* name : {"NoSuchCode", "", "american"}) {
        EXPECT_EQ("undefined", Text(GetDateFormat(name))) << name;
        EXPECT_EQ("undefined", Text(GetDateLabel(name))) << name;
        EXPECT_EQ("undefined", Text(GetDateFormatByLabel(name))) << name;
        EXPECT_EQ(nullptr, GetDateIdent(name)) << name;
    }
    EXPECT_EQ("undefined", Text(GetDateFormat(nullptr)));
    EXPECT_EQ("undefined", Text(GetDateLabel(nullptr)));
    EXPECT_EQ("undefined", Text(GetDateFormatByLabel(nullptr)));
    EXPECT_EQ(nullptr, GetDateIdent(nullptr));
    EXPECT_EQ(nullptr, GetDateIdent("NoSuchCode")) << "lookups add nothing";
    SetClock(Utc(2024, 3, 5));
    // The word has no % in it and so comes out of the expansion as it went in. A label with an
    // unknown code prints "undefined" rather than nothing.
    EXPECT_EQ("undefined", Expand(Text(GetDateFormat("NoSuchCode")).c_str()));
}

// Tuesday 5 March 2024, 14:07:30; the 1st of January 2024 was a Monday.
TEST_F(DateCodesTest, EveryCommandOnOneClock)
{
    SetClock(Utc(2024, 3, 5, 14, 7, 30));
    // The year letter counts from 2007 as A, modulo 26: 2024 is 17 years on, which is R. Four
    // digits after %yc can set another base: 2000 gives 24 and Y, 1990 gives 34 - 26 = 8 and I,
    // 1981 gives 43 - 26 = 17 and R again. Digits not taken as a base, such as 1975 or the short
    // 19, stay in the text after the default letter. An unknown command loses its % and keeps its
    // letters, and a lone % at the end disappears.
    const struct {
        const char* format;
        const char* text;
    } cases[] = {
        {"%%", "%"},     {"%d2", "05"},  {"%m2", "03"}, {"%y4", "2024"}, {"%y2", "24"},
        {"%y1", "4"},    {"%ya", "R"},   {"%yc", "R"},  {"%ma", "C"},    {"%ap", "p"},
        {"%w2", "09"},   {"%wa", "10"},  {"%wb", "10"}, {"%tm", "14:07:3?"},
        {"%dy", "065"},  {"%dw", "3"},   {"%sh", "B"},  {"%tn", "14:07"}, {"%q1", "1"},
        {"%mz", "3"},    {"%mi", "C"},   {"%e2", "10"}, {"%ew", "2"},    {"%t1", "14"},
        {"%t2", "07"},   {"%t3", "3?"},  {"%wi", "10"},
        // The codes in their surroundings.
        {"%m2/%d2/%y2", "03/05/24"},
        {"%x", "x"},
        {"100%%", "100%"},
        {"50%", "50"},
        {"%D2", "D2"},
        {"%yc2000", "Y"},
        {"%yc1975", "R1975"},
        {"%yc1990%d2", "I05"},
        {"%yc19", "R19"},
        {"%yc19%d2", "R1905"},
        {"%yc1981x", "Rx"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(MatchesWithDigits(c.text, Expand(c.format))) << c.format << " gave " << Expand(c.format);
}

TEST_F(DateCodesTest, MonthTexts)
{
    const char* const ma = "ABCDEFGHIJKL";
    // October to December take X, Y and Z, so that each month stays one character wide.
    const char* const mz = "123456789XYZ";
    const char* const mi = "ABCDEFGHJKLM";
    const char* const q1 = "111222333444";
    for (int month = 1; month <= 12; ++month) {
        SetClock(Utc(2023, month, 15));
        EXPECT_EQ(std::string(1, ma[month - 1]), Expand("%ma")) << month;
        EXPECT_EQ(std::string(1, mz[month - 1]), Expand("%mz")) << month;
        EXPECT_EQ(std::string(1, mi[month - 1]), Expand("%mi")) << month;
        EXPECT_EQ(std::string(1, q1[month - 1]), Expand("%q1")) << month;
    }
}

TEST_F(DateCodesTest, DatesOfTheEdgeCases)
{
    // In the first row, 1 February is day 032 and the year digit is 4, hence 0324. Friday 1
    // January 2021 still lies in ISO week 53 of 2020, and Tuesday 31 December 2024 already in week
    // 01 of 2025. Going back 65 days from 5 March 2024, the 65th day of its year, lands on the
    // last day of 2023. For 1975 the year letter is -32 + 52 = 20, U, from 2007, and -25 + 26 = 1,
    // B, from 2000.
    const struct {
        time_t clock;
        const char* format;
        int days, hours, minutes;
        const char* text;
    } cases[] = {
        {Utc(2024, 2, 1), "%dy%y1", 0, 0, 0, "0324"},
        {Utc(2021, 1, 1), "%wi", 0, 0, 0, "53"},
        {Utc(2024, 12, 31), "%wi", 0, 0, 0, "01"},
        {Utc(2023, 1, 1), "%e2", 0, 0, 0, "52"},
        {Utc(2024, 12, 31), "%dy", 0, 0, 0, "366"},
        // The offsets, normalised across month, year and day ends.
        {Utc(2024, 3, 5), "%y4%m2%d2", -65, 0, 0, "20231231"},
        {Utc(2024, 2, 28), "%m2%d2", 1, 0, 0, "0229"},
        {Utc(2024, 3, 5, 14, 7), "%tn", 0, 0, 53, "15:00"},
        {Utc(2024, 3, 5, 14, 7), "%d2 %tn", 0, 10, 0, "06 00:07"},
        {Utc(2024, 3, 5, 0, 10), "%d2 %ap %tn", 0, 0, -11, "04 p 23:59"},
        // A year letter before the base year counts back through the alphabet.
        {Utc(1975, 6, 1), "%ya", 0, 0, 0, "U"},
        {Utc(1975, 6, 1), "%yc2000", 0, 0, 0, "B"},
        {Utc(1975, 6, 1), "%y2%y1", 0, 0, 0, "755"},
        {Utc(2007, 6, 1), "%ya", 0, 0, 0, "A"},
    };
    for (const auto& c : cases) {
        // Times start at second 0, so the minutes expected below hold even when the clock has
        // moved on by some seconds.
        SetClock(c.clock);
        EXPECT_EQ(c.text, Expand(c.format, c.days, c.hours, c.minutes))
            << c.format << " days " << c.days << " hours " << c.hours << " minutes " << c.minutes;
    }
}

// Week numbers and day numbers against the C library's own strftime, every
// day of twelve years.
TEST_F(DateCodesTest, WeeksAndDaysAgreeWithStrftime)
{
    const time_t start = Utc(2019, 1, 1);
    // The clock is set once and the days are reached through the offset, so the loop also tests
    // large day offsets: up to 4379 days, across the leap days of 2020, 2024 and 2028.
    SetClock(start);
    auto Strftime = [](const char* fmt, time_t t) {
        struct tm tm;
        gmtime_r(&t, &tm);
        // The longest text asked for is a date of the form %Y-%m-%d, ten characters and the
        // closing zero.
        char buf[16];
        strftime(buf, sizeof(buf), fmt, &tm);
        return std::string(buf);
    };
    // Week 0 takes the last week of the previous year.
    auto Simple = [&](const char* fmt, time_t t) {
        // Example: 1 January 2021 is a Friday before the first Sunday, so %U gives 00. The result
        // is then the %U of 31 December 2020, which is 52.
        std::string week = Strftime(fmt, t);
        if (week != "00")
            return week;
        struct tm tm;
        gmtime_r(&t, &tm);
        // tm_year counts from 1900, so adding 1900 and taking off 1 gives the calendar year
        // before.
        return Strftime(fmt, Utc(tm.tm_year + 1900 - 1, 12, 31));
    };
    for (int day = 0; day < 12 * 365; ++day) {
        // Adding whole days of 86400 seconds keeps the time at midday, as UTC has no summer time.
        time_t t = start + static_cast<time_t>(day) * 86400;
        std::string got = Expand("%wi %w2 %e2 %dy %dw %ew", day);
        // strftime counts Sunday as 0, while %dw counts it as 1: a Tuesday is 2 there and 3 here.
        // %ew needs no such shift, as it matches %u with Monday 1 to Sunday 7.
        std::string dw = std::to_string(atoi(Strftime("%w", t).c_str()) + 1);
        std::string want = Strftime("%V", t) + " " + Simple("%U", t) + " " + Simple("%W", t) + " " +
                           Strftime("%j", t) + " " + dw + " " + Strftime("%u", t);
        // ASSERT stops at the first wrong day, so that one error does not report thousands of
        // days.
        ASSERT_EQ(want, got) << Strftime("%Y-%m-%d", t);
    }
}

TEST_F(DateCodesTest, TwoWeekAndFromJanuaryWeeks)
{
    // 2022 began on a Saturday (W 6), 2023 on a Sunday (W 0).
    const struct {
        time_t clock;
        // Blocks of seven days counted from 1 January, whatever weekday that is: 1 to 7 January is
        // 01, the 8th starts 02, and 31 December 2022, 364 days after the first, is 364 / 7 + 1 =
        // 53.
        const char* wa;
        // Weeks starting on Sunday, taken in pairs and named by the even number. In 2022 the lone
        // Saturday and the week after it, 1 to 8 January, make 02, and Sunday the 9th starts 04.
        // In 2023, which starts on a Sunday, the first pair lasts until the 14th.
        const char* wb;
    } cases[] = {
        {Utc(2022, 1, 1), "01", "02"},  {Utc(2022, 1, 7), "01", "02"},  {Utc(2022, 1, 8), "02", "02"},
        {Utc(2022, 1, 9), "02", "04"},  {Utc(2022, 12, 31), "53", "54"}, {Utc(2023, 1, 1), "01", "02"},
        {Utc(2023, 1, 14), "02", "02"}, {Utc(2023, 1, 15), "03", "04"},
    };
    for (const auto& c : cases) {
        SetClock(c.clock);
        EXPECT_EQ(c.wa, Expand("%wa")) << c.clock;
        EXPECT_EQ(c.wb, Expand("%wb")) << c.clock;
    }
}

TEST_F(DateCodesTest, LongFormatsExpandWhole)
{
    // The format grows to 400 characters and its text to 500, so a result cut to a shorter fixed
    // size would show here.
    SetClock(Utc(2024, 3, 5));
    std::string format, text;
    for (int i = 0; i < 100; ++i) {
        format += "%y4-";
        text += "2024-";
    }
    EXPECT_EQ(text, Expand(format.c_str()));
    // No format and an empty one both expand to an empty text, not to "undefined".
    EXPECT_EQ("", Expand(nullptr));
    EXPECT_EQ("", Expand(""));
}

TEST_F(DateCodesTest, ShiftCodes)
{
    // The shift is chosen by the hour after the offset is added: 7:30 plus one hour is 8:30 and B,
    // and 23:30 plus one hour passes midnight to A.
    const struct {
        int hour, minute, hours;
        const char* text;
    } defaults[] = {
        {0, 0, 0, "A"},  {7, 59, 0, "A"},  {8, 0, 0, "B"},  {15, 59, 0, "B"},
        {16, 0, 0, "C"}, {23, 59, 0, "C"}, {7, 30, 1, "B"}, {23, 30, 1, "A"},
    };
    for (const auto& c : defaults) {
        SetClock(Utc(2024, 3, 5, c.hour, c.minute));
        EXPECT_EQ(c.text, Expand("%sh", 0, c.hours)) << c.hour << ":" << c.minute << " +" << c.hours;
    }

    std::string list;
    for (int h = 0; h < 24; ++h)
        list += "S" + std::to_string(h) + "\x1e";
    // Text after the 24th separator is dropped, and the list still counts as good.
    EXPECT_TRUE(SetShiftCodes(CString((list + "ignored").c_str())));
    SetClock(Utc(2024, 3, 5, 14, 7));
    EXPECT_EQ("S14", Expand("%sh"));
    EXPECT_EQ("S23", Text(GetShiftCode(23)));

    // Cutting at S23 removes the last code together with its separator, which leaves S0 to S22
    // with 23 separators.
    std::string short23 = list.substr(0, list.rfind("S23"));
    // A refused list does not leave the former codes in force: the S codes set above are gone and
    // the defaults apply.
    EXPECT_FALSE(SetShiftCodes(CString(short23.c_str()))) << "23 separators";
    EXPECT_EQ("B", Expand("%sh")) << "the defaults are back";

    // Bare separators make 24 empty codes. They are accepted, unlike an empty list, and %sh then
    // adds nothing to the text.
    EXPECT_TRUE(SetShiftCodes(CString(std::string(24, '\x1e').c_str())));
    EXPECT_EQ("", Expand("%sh")) << "empty codes are codes";
}

TEST_F(DateCodesTest, CustomLines)
{
    // The ident ends at the first = and the label starts after the first ==, so the format may
    // hold a single = and the label may hold a further ==. In LineZ the == follows the ident
    // directly and the format is empty. A line with no == is refused, even when it has one =.
    const struct {
        const char* line;
        bool ok;
        const char* ident;
        const char* format;
        const char* label;
    } cases[] = {
        {"LineX=a=b==Lab==el", true, "LineX", "a=b", "Lab==el"},
        {"LineY=%y4==Line year", true, "LineY", "%y4", "Line year"},
        {"LineZ==Line empty format", true, "LineZ", "", "Line empty format"},
        {"LineW=%d2==", true, "LineW", "%d2", ""},
        {"LineNoSeparator", false, nullptr, nullptr, nullptr},
        {"LineOne=Separator", false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ok, ParseCustomDateLine(CString(c.line)) != FALSE) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(c.format, Text(GetDateFormat(c.ident))) << c.line;
        EXPECT_EQ(c.label, Text(GetDateLabel(c.ident))) << c.line;
        // An empty label is stored with its code, but it is not used here as a name to look up.
        if (*c.label) {
            EXPECT_STREQ(c.ident, GetDateIdent(c.label)) << c.line;
        }
    }
    EXPECT_EQ("undefined", Text(GetDateFormat("LineNoSeparator")));
}

TEST_F(DateCodesTest, SetDateCodeMovesLabels)
{
    SetDateCode("MoveA", "%y4", "Move label one");
    // Setting an ident again replaces both format and label, and the old label must stop leading
    // to it.
    SetDateCode("MoveA", "%m2", "Move label two");
    EXPECT_EQ(nullptr, GetDateIdent("Move label one")) << "the old label is gone";
    EXPECT_STREQ("MoveA", GetDateIdent("Move label two"));
    EXPECT_EQ("%m2", Text(GetDateFormatByLabel("Move label two")));

    // Two codes now have the same label and the later call wins it. Loading a file works the other
    // way round: there the first code to name a label keeps it.
    SetDateCode("MoveB", "%d2", "Move label two");
    EXPECT_STREQ("MoveB", GetDateIdent("Move label two")) << "a label belongs to the newest entry";
    // MoveA loses the label lookup but stays reachable by its ident, with its own format.
    EXPECT_EQ("%m2", Text(GetDateFormat("MoveA")));
}

TEST_F(DateCodesTest, SetCustomDateCodeReportsChanges)
{
    // The label comes first in this call and the ident is made by the table. The result tells
    // whether anything changed, so a repeated format gives FALSE.
    EXPECT_TRUE(SetCustomDateCode("Custom change", "%y4")) << "a new label";
    const char* ident = GetDateIdent("Custom change");
    ASSERT_NE(nullptr, ident);
    // The ident is copied before the table changes again, so the comparison below does not depend
    // on the pointer staying valid.
    std::string first = ident;
    EXPECT_EQ(0u, first.find("_USER"));
    EXPECT_FALSE(SetCustomDateCode("Custom change", "%y4")) << "the same format";
    EXPECT_TRUE(SetCustomDateCode("Custom change", "%m2")) << "another format";
    // A new format goes into the existing entry; a second ident for the same label would break
    // formats that are referenced by ident.
    EXPECT_EQ(first, GetDateIdent("Custom change"));
    EXPECT_EQ("%m2", Text(GetDateFormatByLabel("Custom change")));
}

TEST_F(DateCodesTest, NewCustomCodeTakesTheFirstFreeNumber)
{
    // Idents _USER500 to _USER599 make sure that the number a count of the
    // custom entries gives is taken, however many entries exist already.
    for (int k = 500; k < 600; ++k) {
        std::string ident = "_USER" + std::to_string(k);
        SetDateCode(ident.c_str(), ("%y4-" + std::to_string(k)).c_str(), ("Numbered " + std::to_string(k)).c_str());
    }
    ASSERT_TRUE(SetCustomDateCode("Numbered new", "%d2"));
    // A new code that reused a taken ident would have replaced the format or the label of one of
    // these entries.
    for (int k = 500; k < 600; ++k) {
        std::string label = "Numbered " + std::to_string(k);
        EXPECT_EQ("%y4-" + std::to_string(k), Text(GetDateFormatByLabel(label.c_str()))) << label;
    }
    const char* ident = GetDateIdent("Numbered new");
    ASSERT_NE(nullptr, ident);
    std::string made = ident;
    ASSERT_EQ(0u, made.find("_USER"));
    // The 5 skips the letters of _USER and leaves the number.
    int n = atoi(made.c_str() + 5);
    EXPECT_TRUE(n < 500 || n >= 600) << made;
    EXPECT_EQ("%d2", Text(GetDateFormat(ident)));
}

TEST_F(DateCodesTest, SaveWritesCommentsShiftsAndTheCodesAFileCanHold)
{
    // This code has a single = in its format and == in its label, and still fits on one line,
    // because the first == is the one that splits it.
    ParseCustomDateLine(CString("SaveX=a=b==Save Lab==el"));
    SetCustomDateCode("Save plain", "%y4%m2");
    // Codes that cannot be one "Ident=Format==Label" line stay in memory only.
    SetDateCode("Save=Eq", "%y4", "Save eq ident");
    // Written to a line, this format would be split at its own == and read back as a.
    SetCustomDateCode("Save double", "a==b");
    // The line break would cut the entry in two, and a reader would take each half as a line of
    // its own.
    SetCustomDateCode("Save\nbreak", "%y4");
    SetCustomDateCode("Save cr", "%y4\r");
    // The line would hold %y4===Save trailing, which splits at the first == into the format %y4
    // and the label "=Save trailing".
    SetCustomDateCode("Save trailing", "%y4=");
    // Lookups return this same word for a missing code, so a saved one could not be told from
    // none.
    SetCustomDateCode("Save undefined", "undefined");
    SetCustomDateCode("Save empty", "");

    int lines = SaveCustomDateCodes("/filestore/CustomDate.dat");
    std::string file = CustomFile();
    std::string head = CommentBlock() + DefaultShiftLine() + "\r\n";
    // ASSERT guards the substr below, which needs a file at least as long as the head.
    ASSERT_EQ(head, file.substr(0, head.size()));
    std::string rest = file.substr(head.size());
    int entries = 0;
    // Each line end after the head stands for one saved code; the step of 2 moves past the \r\n
    // just found.
    for (size_t at = 0; (at = rest.find("\r\n", at)) != std::string::npos; at += 2)
        ++entries;
    // The result counts the comment lines and the codes, while the shift code line is left out.
    EXPECT_EQ(8 + entries, lines);
    // The search starts one character early, at the \n that ends the shift code line, so SaveX is
    // found at the start of a line even when it is the first code.
    EXPECT_NE(std::string::npos, file.find("\nSaveX=a=b==Save Lab==el\r\n", head.size() - 1));
    // The table chose the ident, so the check begins at the = after it.
    EXPECT_NE(std::string::npos, rest.find("=%y4%m2==Save plain\r\n"));
    for (const char* label : {"Save eq ident", "Save double", "Save\nbreak", "Save cr", "Save trailing",
                              "Save undefined", "Save empty"}) {
        EXPECT_EQ(std::string::npos, rest.find(label)) << label;
        EXPECT_NE(nullptr, GetDateIdent(label)) << label << " stays in memory";
    }
    EXPECT_EQ("%y4", Text(GetDateFormat("Save=Eq")));
    EXPECT_EQ("a==b", Text(GetDateFormatByLabel("Save double")));

    // What was written reads back as the same codes.
    EXPECT_EQ(entries, LoadCustomDateCodes("/filestore/CustomDate.dat"));
    EXPECT_EQ("a=b", Text(GetDateFormat("SaveX")));
    EXPECT_EQ("Save Lab==el", Text(GetDateLabel("SaveX")));
    // A load adds to the table and does not clear it, so the codes that could not be saved are
    // still there.
    EXPECT_EQ("%y4=", Text(GetDateFormatByLabel("Save trailing")));
}

TEST_F(DateCodesTest, SaveKeepsTheShiftCodesSet)
{
    std::string list;
    for (int h = 0; h < 24; ++h)
        list += std::string(1, static_cast<char>('a' + h)) + "\x1e";
    ASSERT_TRUE(SetShiftCodes(CString(list.c_str())));
    SaveCustomDateCodes("/filestore/CustomDate.dat");
    // The \r\n in front shows that the list has a line of its own after the comments.
    EXPECT_NE(std::string::npos, CustomFile().find("\r\n;ShiftCodes=" + list + "\r\n"));
    // With the defaults back in memory, the x for hour 23 can come from nothing but the file.
    SetShiftCodes(CString(""));
    LoadCustomDateCodes("/filestore/CustomDate.dat");
    EXPECT_EQ("x", Text(GetShiftCode(23)));
    // A save that fails returns 0, which a good save cannot do, as it counts at least the eight
    // comment lines.
    EXPECT_EQ(0, SaveCustomDateCodes("/nodir/CustomDate.dat")) << "a file that cannot be made";
}

TEST_F(DateCodesTest, LoadReadsUpToTheFirstEmptyLine)
{
    std::string shift;
    for (int h = 0; h < 24; ++h)
        shift += "L" + std::to_string(h) + "\x1e";
    // The line of _LOAD2 ends in a bare \n, so the \r\n behind it is the empty line at which
    // reading stops. The line without separators before it is passed over and does not end the
    // load.
    m_Root.WriteFile("/filestore/CustomDate.dat", "#a comment\r\n;ShiftCodes=" + shift +
                                                      "\r\n_LOAD1=%y4==Load one\r\nnot a code\r\n"
                                                      "_LOAD2=%m2==Load two\n\r\n_LOAD3=%d2==Load after\r\n");
    CLogCapture capture;
    // The count covers the codes that were taken, not the comment, the shift codes or the refused
    // line.
    EXPECT_EQ(2, LoadCustomDateCodes("/filestore/CustomDate.dat"));
    EXPECT_EQ("%y4", Text(GetDateFormatByLabel("Load one")));
    EXPECT_EQ("%m2", Text(GetDateFormatByLabel("Load two")));
    EXPECT_EQ("undefined", Text(GetDateFormat("_LOAD3"))) << "read after the empty line";
    EXPECT_EQ("L5", Text(GetShiftCode(5)));
    // The refused line is reported to both targets, and the text for stdout brings its own line
    // end.
    EXPECT_TRUE(capture.Contains("Could not load not a code as Custom Date Code", LOGTO_SYSLOG));
    EXPECT_TRUE(capture.Contains("Could not load not a code as Custom Date Code\n", LOGTO_STDOUT));
    for (const SLogLine& line : capture.Lines()) {
        if (line.iTarget == LOGTO_SYSLOG) {
            EXPECT_EQ(LOG_WARNING, line.iPriority) << line.strText;
        }
    }
}

TEST_F(DateCodesTest, LoadOfFilesWithoutCodes)
{
    // These codes differ from the defaults, so a load that left the old shift codes in place would
    // be noticed.
    std::string custom;
    for (int h = 0; h < 24; ++h)
        custom += "Q\x1e";
    // An existing file with no content is filled with the comment block, while the others stay
    // byte for byte as they were. In the 23 separators row, substr(2) takes one Q and its
    // separator off the list, which makes it invalid.
    const struct {
        const char* what;
        bool exists;
        std::string content;
        std::string after;  // the file afterwards
    } cases[] = {
        {"missing", false, "", ""},
        {"empty", true, "", CommentBlock()},
        {"first line empty", true, "\r\n_FIRST=%y4==First empty\r\n", "\r\n_FIRST=%y4==First empty\r\n"},
        {"23 separators", true, ";ShiftCodes=" + custom.substr(2) + "\r\n", ";ShiftCodes=" + custom.substr(2) + "\r\n"},
        {"comments only", true, "#one\r\n#two\r\n", "#one\r\n#two\r\n"},
    };
    for (const auto& c : cases) {
        // The codes are set anew in each round, since the load in the round before has put the
        // defaults back.
        SetShiftCodes(CString(custom.c_str()));
        if (c.exists)
            m_Root.WriteFile("/filestore/CustomDate.dat", c.content);
        else
            unlink(m_Root.HostPath("/filestore/CustomDate.dat").c_str());
        // A missing file and one without codes give the same 0, so the result alone does not tell
        // them apart.
        EXPECT_EQ(0, LoadCustomDateCodes("/filestore/CustomDate.dat")) << c.what;
        EXPECT_EQ(c.exists, m_Root.Exists("/filestore/CustomDate.dat")) << c.what;
        if (c.exists) {
            EXPECT_EQ(c.after, CustomFile()) << c.what;
        }
        EXPECT_EQ("A", Text(GetShiftCode(0))) << c.what << ": the default shift codes";
        EXPECT_EQ("C", Text(GetShiftCode(23))) << c.what;
    }
    // The code after the empty first line was not read, although its line is well formed.
    EXPECT_EQ("undefined", Text(GetDateFormat("_FIRST")));
}

TEST_F(DateCodesTest, LoadReplacesWhatItNamesAndKeepsTheRest)
{
    SetDateCode("_KEEP1", "%y4", "Keep one");
    SetDateCode("_KEEP2", "%m2", "Keep two");
    m_Root.WriteFile("/filestore/CustomDate.dat", DefaultShiftLine() + "\r\n_KEEP2=%d2==Keep two again\r\n");
    // The count is 1 although more codes are in the table: it tells what this file gave.
    EXPECT_EQ(1, LoadCustomDateCodes("/filestore/CustomDate.dat"));
    EXPECT_EQ("%y4", Text(GetDateFormatByLabel("Keep one")));
    EXPECT_EQ("%d2", Text(GetDateFormatByLabel("Keep two again")));
    // The file gave _KEEP2 a new label, and the old one is removed just as with SetDateCode.
    EXPECT_EQ(nullptr, GetDateIdent("Keep two"));
}

TEST_F(DateCodesTest, InitLoadsTheFileStoreFile)
{
    m_Root.WriteFile("/filestore/CustomDate.dat", "_INIT=%t1==Init code\r\n");
    // SetUp has already run this once without a file. The second call takes no path and reads the
    // file now in place, with the built-in codes still there beside it.
    InitDateCodes();
    EXPECT_EQ("%t1", Text(GetDateFormatByLabel("Init code")));
    EXPECT_EQ("%m2/%d2/%y2", Text(GetDateFormat("AMERICAN")));
}

// Counts the openings of sim/clock: every reading of the desk clock opens it.
class CClockReads {
public:
    // The watched file must exist when the object is made. IN_NONBLOCK lets Take() return when no
    // event waits, where a plain read would block the test.
    explicit CClockReads(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK))
    {
        if (m_fd >= 0)
            inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
    }
    ~CClockReads()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // The openings since the last call.
    int Take()
    {
        int n = 0;
        // The bytes are read through inotify_event pointers, so the buffer needs the alignment of
        // that struct.
        alignas(struct inotify_event) char buf[4096];
        // Reading goes on until no event is left, so the next call starts from zero. One read can
        // return several events of different sizes, and each step is the struct plus the length of
        // the name behind it.
        for (ssize_t got; (got = read(m_fd, buf, sizeof(buf))) > 0;)
            for (char* p = buf; p < buf + got; p += sizeof(struct inotify_event) + reinterpret_cast<struct inotify_event*>(p)->len)
                n += (reinterpret_cast<struct inotify_event*>(p)->mask & IN_OPEN) != 0;
        return n;
    }

private:
    int m_fd;
};

TEST_F(DateCodesTest, OneClockReadingPerFormat)
{
    // The clock is set before the watch starts, so the file exists and setting it is not counted.
    // One minute before the new year, separate readings could mix parts of two years in one text.
    SetClock(Utc(2024, 12, 31, 23, 59, 0));
    CClockReads reads(m_Root.SimFile("clock"));
    ASSERT_EQ(0, reads.Take());
    std::string text = Expand("%y4%m2%d2 %tm %wi %dy %sh");
    // The ? covers the last digit of the seconds, so up to nine seconds may pass before the format
    // is expanded.
    EXPECT_TRUE(MatchesWithDigits("20241231 23:59:0? 01 366 C", text)) << text;
    EXPECT_EQ(1, reads.Take()) << "seven commands, one reading";
    Expand("%d2");
    // Take() above emptied the queue, so this is the reading for the second format alone: a
    // reading is not kept from one format to the next.
    EXPECT_EQ(1, reads.Take());
}

}  // namespace
