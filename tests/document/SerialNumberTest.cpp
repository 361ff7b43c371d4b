// Serial numbers: the odometer, values kept in the RTC stand-in's memory
// (sim/rtc.nvram) across sessions, and the resets of every interval with
// injected local times, daylight-saving days included.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include "AutoTextTools.h"
#include "RtcStore.h"
#include "SerialNumber.h"
#include "TempRoot.h"

namespace {

// Checks serial counting at three levels. IncrementSerialNumber is first called directly, against
// fixed results and against StepOnce, a slow model that moves one step at a time. A CAutoTextProbe
// is then driven through OnBeforeMarkSession, DrawArray and OnAfterMarkSession, and the texts it
// drew are compared with what the store kept. Last, CheckSerialReset runs against an injected
// clock, alone and then through draws inside a session. The store, time zone and clock are shared
// state, so they are set before the calls that depend on them, and the store is closed after use.
TEST(IncrementSerialNumberTest, Table)
{
    // A carry runs leftwards through digits and letters alike and is dropped at the left end, so
    // "Zz9" plus 1 gives "Aa0".
    struct {
        const char* text;
        int delta;
        BOOL hex;
        // An F holds the character at the same index fixed, counted from the left. With "FF",
        // "AB999" becomes "AB000" because the carry finds no free place.
        const char* mask;
        // With reset, digits go to 0 and the step moves on to the nearest letter: "LOT-A1234"
        // gives "LOT-B0000". A delta of 0 changes nothing, even with reset.
        BOOL reset;
        const char* result;
    } cases[] = {
        {"0099", 1, FALSE, "", FALSE, "0100"},    {"A9", 1, FALSE, "", FALSE, "B0"},
        {"Zz9", 1, FALSE, "", FALSE, "Aa0"},      {"000", -1, FALSE, "", FALSE, "999"},
        {"AB001", 1, FALSE, "FF", FALSE, "AB002"}, {"AB999", 1, FALSE, "FF", FALSE, "AB000"},
        {"AB999", 1, FALSE, "", FALSE, "AC000"},  {"00fF", 1, TRUE, "", FALSE, "0100"},
        {"0a", 1, TRUE, "", FALSE, "0B"},         {"LOT-A1234", 1, FALSE, "", TRUE, "LOT-B0000"},
        {"1234", 1, FALSE, "", TRUE, "0000"},     {"1A2F", 1, TRUE, "", TRUE, "0000"},
        {"08", 3, FALSE, "", FALSE, "11"},        {"0815", 0, FALSE, "", FALSE, "0815"},
        {"0815", 0, FALSE, "", TRUE, "0815"},
    };
    for (const auto& c : cases) {
        CString text(c.text);
        EXPECT_TRUE(IncrementSerialNumber(text, c.delta, c.hex, CString(c.mask), c.reset));
        EXPECT_STREQ(c.result, text.m_pData) << c.text << " " << c.delta << " reset " << c.reset;
    }
}

// A plain odometer of single steps, the reference for small deltas.
void StepOnce(std::string& t, int sign, bool hex, const std::string& mask, bool reset)
{
    const std::string digits = "0123456789ABCDEF";
    for (int j = static_cast<int>(t.size()) - 1; j >= 0; --j) {
        // A mask shorter than the text leaves the places beyond its end free to count.
        if (j < static_cast<int>(mask.size()) && mask[static_cast<size_t>(j)] == 'F')
            continue;
        char& c = t[static_cast<size_t>(j)];
        // Looked up in upper case, so "a" and "A" both have the value 10. The result is also
        // written from the upper-case table, which is why "0a" steps to "0B".
        const size_t hexAt = digits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        int value, radix;
        char base;
        // A character that cannot count is passed over without ending the carry, so a step can
        // cross the hyphen in "LOT-A1234".
        if (hex ? hexAt == std::string::npos : !std::isalnum(static_cast<unsigned char>(c)))
            continue;
        if (hex || std::isdigit(static_cast<unsigned char>(c))) {
            if (reset) {
                // The digit is cleared but the step is not used up; it goes on to the left until a
                // letter takes it or the text ends.
                c = '0';
                continue;
            }
            value = hex ? static_cast<int>(hexAt) : c - '0';
            radix = hex ? 16 : 10;
            base = '0';
        } else {
            // Upper and lower case are separate wheels of 26, so a letter keeps its case when it
            // rolls over.
            base = std::islower(static_cast<unsigned char>(c)) ? 'a' : 'A';
            value = c - base;
            radix = 26;
        }
        const int v = value + sign;
        // The remainder of a negative number is negative in C++, so the radix is added before the
        // second remainder: 0 minus 1 in decimal gives -1, then 9.
        const int rolled = (v % radix + radix) % radix;
        c = hex ? digits[static_cast<size_t>(rolled)] : static_cast<char>(base + rolled);
        // No wrap means no carry, so the places further left stay as they are.
        if (v >= 0 && v < radix)
            return;
    }
}

// Deltas of any size take one short pass: whole turns of the odometer drop
// out, and every position a step touches is written as stepping writes it.
TEST(IncrementSerialNumberTest, AnyDeltaAtOnce)
{
    // Expected values follow from the length of a full turn. "X9" turns over after 26 * 10 = 260
    // steps; 2147483648 leaves 128, and 239 - 128 = 111 is "L1". The lowest int is written as a
    // subtraction because its positive part does not fit an int.
    struct {
        const char* text;
        int delta;
        BOOL hex;
        const char* mask;
        const char* result;
    } cases[] = {
        {"00000000", 2000000000, FALSE, "", "00000000"},
        {"00000000", 2000000001, FALSE, "", "00000001"},
        {"00000000", -2000000001, FALSE, "", "99999999"},
        {"000000", 2147483647, FALSE, "", "483647"},
        {"0000000000", 2147483647, FALSE, "", "2147483647"},
        {"AB00000000", 2000000001, FALSE, "FF", "AB00000001"},
        {"0000000", 2000000000, TRUE, "", "7359400"},
        {"00ff", 3 * 65536, TRUE, "", "00FF"},
        {"A00", 2600, FALSE, "", "A00"},
        {"LOT-A1234", 2000000000, FALSE, "", "WYP-I1234"},
        {"X9", -2147483647 - 1, FALSE, "", "L1"},
    };
    for (const auto& c : cases) {
        CString text(c.text);
        const auto start = std::chrono::steady_clock::now();
        IncrementSerialNumber(text, c.delta, c.hex, CString(c.mask), FALSE);
        // The time limit is part of the check: a loop over two billion single steps would give the
        // right text but take far too long.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << c.text;
        EXPECT_STREQ(c.result, text.m_pData) << c.text << " " << c.delta;
    }
    // Against single steps for small deltas, every mode.
    const char* texts[] = {"0a9F", "Zz-9", "A1b2", "00", "--", "FfFf"};
    // The three masks fix nothing, the first place, or the second place only. The deltas include
    // some above a full turn of the short texts, so whole turns are compared with real stepping
    // too.
    for (const char* t : texts)
        for (int hex = 0; hex < 2; ++hex)
            for (int reset = 0; reset < 2; ++reset)
                for (const char* mask : {"", "F", "-F"})
                    for (int delta : {1, -1, 7, -7, 25, 260, -677, 4099, -5000}) {
                        std::string expected = t;
                        // The sign is handed to StepOnce separately, so the loop count is the size
                        // of the delta. These deltas are kept small because this loop really runs
                        // that often.
                        for (int i = 0; i < std::abs(delta); ++i)
                            StepOnce(expected, delta > 0 ? 1 : -1, hex, mask, reset);
                        CString text(t);
                        IncrementSerialNumber(text, delta, hex, CString(mask), reset);
                        ASSERT_EQ(expected, std::string(text.m_pData))
                            << t << " " << delta << " hex " << hex << " reset " << reset << " mask " << mask;
                    }
}

class CSavedSerialTest : public CTempRootTest {
protected:
    void SetUp() override { SetTimeZone("UTC"); }
    void TearDown() override { RTC_Close(); }

    // A saving serial entity of one session marking `objects` objects.
    std::vector<std::string> Session(CAutoTextProbe& e, int objects)
    {
        e.OnBeforeMarkSession();
        for (int i = 0; i < objects; ++i)
            e.DrawArray();
        e.OnAfterMarkSession();
        // The draws are returned as a copy of the probe's list, which is not cleared here; the
        // tests use a new probe for every session.
        return e.m_Draws;
    }
    static void MakeSaving(CAutoTextProbe& e, const char* text, const char* start = "")
    {
        e.m_strText = text;
        e.SetProperty("AutoTextType", "1");
        e.SetProperty("SaveLastSerial", "1");
        // Probes set up here share this name, which is how a later probe continues an earlier
        // one's count. Stored must read the same name.
        e.SetProperty("SaveSerialName", "Lot");
        e.SetProperty("CurrentSavedValue", start);
    }
    static std::string Stored()
    {
        CString value, text;
        int time = 0;
        RTC_Load_Serial("Lot", value, text, &time);
        // A std::string must not be built from a null pointer, so a value without data is returned
        // as empty text.
        return value.m_pData ? value.m_pData : "";
    }
    CDocumentLog m_Log;
};

TEST_F(CSavedSerialTest, ValueIsKeptAcrossSessionsAndRestarts)
{
    CAutoTextProbe first("S");
    MakeSaving(first, "0001", "0001");
    // The number advances before it is drawn, so a start of "0001" first marks "0002". The store
    // then holds the last number marked, not the next one.
    EXPECT_EQ((std::vector<std::string>{"0002", "0003", "0004"}), Session(first, 3));
    EXPECT_EQ("0004", Stored());
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/rtc.nvram").find("0004"));

    RTC_Close();  // a power cycle: the store reads its memory afresh
    CAutoTextProbe second("S");
    MakeSaving(second, "0001", "0001");
    // The same start value as before does not restart the count; the stored "0004" wins and the
    // next object is "0005".
    EXPECT_EQ((std::vector<std::string>{"0005"}), Session(second, 1));

    CAutoTextProbe changed("S");
    MakeSaving(changed, "0001", "1000");
    EXPECT_EQ((std::vector<std::string>{"1001", "1002"}), Session(changed, 2))
        << "a new start value restarts the count";
    CAutoTextProbe after("S");
    MakeSaving(after, "0001", "1000");
    // Once "1000" has been taken up, giving it again continues from the stored "1002".
    EXPECT_EQ((std::vector<std::string>{"1003"}), Session(after, 1));
}

TEST_F(CSavedSerialTest, StoreThatCannotBeWrittenFailsEachObject)
{
    // Put in place before the session begins, so both saves in it fail.
    m_Root.WriteFile("/sim/rtc.offline", "");
    CAutoTextProbe e("S");
    MakeSaving(e, "10");
    EXPECT_EQ((std::vector<std::string>{"11", "12"}), Session(e, 2)) << "the value goes on counting";
    // One message per object drawn, not one per session.
    EXPECT_EQ(2, Count(m_Log.SentTexts(), "Save Serial Failed"));
    EXPECT_EQ(0, e.OnBeforeMarkObject());
}

class CSerialResetTest : public CTempRootTest {
protected:
    // Local and LocalText work in local time, so the zone has to be set before the stamps are
    // built.
    void SetUp() override { SetTimeZone("Europe/Berlin"); }
    void TearDown() override { SetTimeZone("UTC"); }
};

struct SResetCase {
    const char* what;
    // The month counts from 0, so 2 is March, unlike the month passed to Local. Week is a weekday,
    // with 1 for Monday.
    int interval, month, week, day, hour, min;
    // Time of the last reset; the forced cases start from 0.
    time_t stamp;
    time_t now;
    bool force;
    bool due;
    // The scheduled moment, not the time of the check: a weekly reset noticed on Thursday 14 March
    // is stamped Monday 11 March, 08:00.
    const char* newStamp;  // local time after a reset
    const char* next;      // intervals 5-8: the next reset
};

TEST_F(CSerialResetTest, EveryIntervalAtInjectedTimes)
{
    SetTimeZone("Europe/Berlin");
    // Daily resets follow the wall clock, not 24 elapsed hours. In spring 23 hours and 1 minute
    // are enough, while in autumn 24 hours and 15 minutes are still too early. A day the month
    // lacks runs over into the next, so the 31st after 31 May falls on 1 July.
    const SResetCase cases[] = {
        {"hourly early", 1, 0, 0, 0, 0, 15, Local(2024, 3, 5, 10, 15), Local(2024, 3, 5, 11, 14), false, false, "", ""},
        {"hourly", 1, 0, 0, 0, 0, 15, Local(2024, 3, 5, 10, 15), Local(2024, 3, 5, 11, 16), false, true,
         "2024-03-05 11:15:00", ""},
        {"hourly ahead", 1, 0, 0, 0, 0, 15, Local(2024, 3, 6, 10, 15), Local(2024, 3, 5, 11, 16), false, false, "", ""},
        {"daily early", 2, 0, 0, 0, 6, 30, Local(2024, 3, 4, 6, 30), Local(2024, 3, 5, 6, 29), false, false, "", ""},
        {"daily", 2, 0, 0, 0, 6, 30, Local(2024, 3, 4, 6, 30), Local(2024, 3, 5, 6, 31), false, true,
         "2024-03-05 06:30:00", ""},
        {"daily spring change", 2, 0, 0, 0, 6, 30, Local(2024, 3, 30, 6, 30), Local(2024, 3, 31, 6, 31), false, true,
         "2024-03-31 06:30:00", ""},
        {"daily autumn change early", 2, 0, 0, 0, 6, 30, Local(2024, 10, 26, 6, 30), Local(2024, 10, 27, 5, 45), false,
         false, "", ""},
        {"daily autumn change", 2, 0, 0, 0, 6, 30, Local(2024, 10, 26, 6, 30), Local(2024, 10, 27, 6, 31), false, true,
         "2024-10-27 06:30:00", ""},
        {"daily forced", 2, 0, 0, 0, 6, 30, 0, Local(2024, 3, 5, 6, 0), true, true, "2024-03-04 06:30:00", ""},
        {"weekly early", 3, 0, 1, 0, 8, 0, Local(2024, 3, 4, 8, 0), Local(2024, 3, 10, 23, 0), false, false, "", ""},
        {"weekly", 3, 0, 1, 0, 8, 0, Local(2024, 3, 4, 8, 0), Local(2024, 3, 11, 8, 1), false, true,
         "2024-03-11 08:00:00", ""},
        {"weekly late", 3, 0, 1, 0, 8, 0, Local(2024, 3, 4, 8, 0), Local(2024, 3, 14, 9, 0), false, true,
         "2024-03-11 08:00:00", ""},
        {"two weeks early", 4, 0, 1, 0, 8, 0, Local(2024, 3, 4, 8, 0), Local(2024, 3, 11, 9, 0), false, false, "", ""},
        {"two weeks", 4, 0, 1, 0, 8, 0, Local(2024, 3, 18, 8, 0), Local(2024, 4, 1, 8, 1), false, true,
         "2024-04-01 08:00:00", ""},
        {"monthly early", 5, 0, 0, 5, 8, 0, Local(2024, 2, 5, 8, 0), Local(2024, 3, 5, 7, 0), false, false, "", ""},
        {"monthly missed", 5, 0, 0, 5, 8, 0, Local(2024, 2, 5, 8, 0), Local(2024, 4, 6, 9, 0), false, true,
         "2024-04-05 08:00:00", "2024-05-05 08:00:00"},
        {"monthly before the day", 5, 0, 0, 20, 8, 0, Local(2024, 2, 20, 8, 0), Local(2024, 4, 6, 9, 0), false, true,
         "2024-03-20 08:00:00", "2024-04-20 08:00:00"},
        {"monthly 31st", 5, 0, 0, 31, 8, 0, Local(2024, 5, 1, 8, 0), Local(2024, 5, 31, 8, 1), false, true,
         "2024-05-31 08:00:00", "2024-07-01 08:00:00"},
        {"monthly 31st early", 5, 0, 0, 31, 8, 0, Local(2024, 5, 1, 8, 0), Local(2024, 5, 30, 8, 1), false, false, "",
         ""},
        {"quarterly", 6, 0, 0, 1, 0, 0, Local(2024, 1, 1, 0, 0), Local(2024, 4, 1, 0, 1), false, true,
         "2024-04-01 00:00:00", "2024-07-01 00:00:00"},
        {"half-yearly early", 7, 0, 0, 1, 0, 0, Local(2024, 1, 1, 0, 0), Local(2024, 6, 30, 0, 0), false, false, "",
         ""},
        {"yearly early", 8, 2, 0, 5, 14, 0, Local(2023, 3, 5, 14, 0), Local(2024, 3, 5, 13, 59), false, false, "", ""},
        {"yearly", 8, 2, 0, 5, 14, 0, Local(2023, 3, 5, 14, 0), Local(2024, 3, 5, 14, 1), false, true,
         "2024-03-05 14:00:00", "2025-03-05 14:00:00"},
        {"yearly forced before the day", 8, 2, 0, 5, 14, 0, 0, Local(2024, 3, 1, 0, 0), true, true,
         "2023-03-05 14:00:00", "2024-03-05 14:00:00"},
    };
    for (const SResetCase& c : cases) {
        CAutoTextProbe e("S");
        e.m_nSnInterval = c.interval;
        e.m_nSnMonth = static_cast<unsigned short>(c.month);
        e.m_nSnWeek = static_cast<unsigned short>(c.week);
        e.m_nSnDay = static_cast<unsigned short>(c.day);
        e.m_nSnHour = static_cast<unsigned short>(c.hour);
        e.m_nSnMin = static_cast<unsigned short>(c.min);
        e.m_tSerialStamp = c.stamp;
        // Takes no arguments, so the interval fields and the stamp must be in place before it is
        // called.
        e.AdvanceIntervalMonth();
        SetClock(c.now);
        EXPECT_EQ(c.due, e.CheckSerialReset(c.force) != FALSE) << c.what;
        if (!c.due)
            continue;
        EXPECT_EQ(c.newStamp, LocalText(e.m_tSerialStamp)) << c.what;
        // Shorter intervals have no expected next reset in the table, so m_tNextReset is compared
        // only from 5 upwards.
        if (c.interval >= 5) {
            EXPECT_EQ(c.next, LocalText(e.m_tNextReset)) << c.what;
        }
    }
}

// The clock passes 06:30 between two draws of one session. The next draw clears the digits and
// carries into the letter, "A0042" to "B0000", and the one after counts on normally, so the reset
// happens once.
TEST_F(CSerialResetTest, ResetReachedDuringASessionZeroesTheNextObject)
{
    CDocumentLog log;
    CAutoTextProbe e("S");
    e.m_strText = "A0041";
    e.SetProperty("AutoTextType", "1");
    e.SetProperty("SaveLastSerial", "1");
    e.SetProperty("SaveSerialName", "Daily");
    e.SetProperty("SnInterval", "2");
    e.SetProperty("SnHour", "6");
    e.SetProperty("SnMin", "30");
    SetClock(Local(2024, 3, 5, 6, 0, 10));
    e.OnBeforeMarkSession();
    e.DrawArray();
    SetClock(Local(2024, 3, 5, 6, 40, 10));
    e.DrawArray();
    e.DrawArray();
    EXPECT_EQ((std::vector<std::string>{"A0042", "B0000", "B0001"}), e.m_Draws);
    // This fixture's TearDown restores only the time zone, so the store used here is closed by the
    // test itself.
    RTC_Close();
}

}  // namespace
