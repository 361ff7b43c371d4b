/*
 * Checks that CSysTime sets and reads the time and keeps the time zone text, using files under a
 * temporary root in place of the real clocks and /etc/TZ. A set goes to the system clock first,
 * seen as seconds in the sim file clock, and then to the chip, seen as text in rtc.time. The
 * fixture puts the global g_Platform at 1 and the process in a zone off UTC, so a stray local
 * conversion would shift the results. Both are process-wide, so TearDown has to undo them for
 * later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Device.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "RtcStore.h"
#include "SysTime.h"
#include "TempRoot.h"

namespace {

class SysTimeTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        g_Platform = 1;
        // A zone with a daylight-saving change, so that a local conversion shows.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // localtime_r need not look at TZ again by itself, so tzset has to follow each change of
        // the variable.
        tzset();
    }
    void TearDown() override
    {
        RTC_Close();
        g_Platform = 0;
        unsetenv("TZ");
        tzset();
    }

    // The day of the week stays 0 from the empty initializer; a test that wants another value sets
    // it afterwards.
    static tagDATETIME Block(int year, int month, int day, int hour, int minute, int second, int ms)
    {
        tagDATETIME b = {};
        b.wYear = static_cast<unsigned short>(year);
        b.wMonth = static_cast<unsigned short>(month);
        b.wDay = static_cast<unsigned short>(day);
        b.wHour = static_cast<unsigned short>(hour);
        b.wMinute = static_cast<unsigned short>(minute);
        b.wSecond = static_cast<unsigned short>(second);
        b.wMilliseconds = static_cast<unsigned short>(ms);
        return b;
    }

    // The seconds the desk clock was set to.
    long long ClockSetTo() const { return atoll(ReadHostFile(m_Root.SimFile("clock")).c_str()); }
    std::string ChipTime() const
    {
        std::string text = ReadHostFile(m_Root.SimFile("rtc.time"));
        return text.substr(0, text.find('\n'));
    }

    // Reads 16-bit word i, low byte first, from single bytes, so p may have any alignment. The
    // bytes EF 07 give 239 + 7 * 256 = 2031.
    static int Word(const unsigned char* p, int i) { return p[2 * i] | (p[2 * i + 1] << 8); }

    CSysTime m_Time;
};

TEST_F(SysTimeTest, SetTimeTakesTheFieldsAsUtc)
{
    // Milliseconds round to the nearest second, and exactly 500 rounds down: 02:29:59.501 becomes
    // 02:30:00, while 02:30:00.500 stays there. The last case carries the extra second through
    // minute, hour, day, month and year.
    struct SCase {
        tagDATETIME block;
        long long llSeconds;
        const char* pszChip;
    } cases[] = {
        // In the local zone 02:30 on that day does not exist; as UTC it does.
        {Block(2024, 3, 31, 2, 30, 0, 0), 1711852200, "2024-03-31 02:30:00"},
        {Block(2024, 3, 31, 2, 29, 59, 501), 1711852200, "2024-03-31 02:30:00"},
        {Block(2024, 3, 31, 2, 30, 0, 500), 1711852200, "2024-03-31 02:30:00"},
        {Block(2023, 12, 31, 23, 59, 59, 999), 1704067200, "2024-01-01 00:00:00"},
    };
    for (const SCase& c : cases) {
        EXPECT_TRUE(m_Time.SetTime(c.block));
        EXPECT_EQ(c.llSeconds, ClockSetTo()) << c.pszChip;
        EXPECT_EQ(c.pszChip, ChipTime());
    }
}

TEST_F(SysTimeTest, GetTimeAfterSetTimeGivesTheSameFields)
{
    tagDATETIME set = Block(2031, 7, 14, 9, 5, 10, 0);
    // Deliberately wrong, since that day is a Monday (1). The checks below expect 0 in the block
    // read back and 1 in the chip.
    set.wDayOfWeek = 3;
    ASSERT_TRUE(m_Time.SetTime(set));
    // Eight words take 16 bytes, and one more allows the shift to an odd address.
    unsigned char out[17] = {};
    // Any alignment: the block starts at an odd address.
    ASSERT_TRUE(m_Time.GetTime(out + 1));
    const unsigned char* p = out + 1;
    EXPECT_EQ(2031, Word(p, 0));
    EXPECT_EQ(7, Word(p, 1));
    EXPECT_EQ(0, Word(p, 2));
    EXPECT_EQ(14, Word(p, 3));
    EXPECT_EQ(9, Word(p, 4));
    EXPECT_EQ(5, Word(p, 5));
    // The clock may tick once between the set and the read, so second 11 is accepted too.
    EXPECT_GE(Word(p, 6), 10);
    EXPECT_LE(Word(p, 6), 11);
    EXPECT_EQ(0, Word(p, 7));

    // The chip runs on from the time it was given.
    int fd = DevOpen("/dev/rtc", O_RDWR);
    ASSERT_GE(fd, 0);
    struct rtc_time chip = {};
    ASSERT_EQ(0, DevIoctl(fd, RTC_RD_TIME, reinterpret_cast<intptr_t>(&chip)));
    DevClose(fd);
    // tm_year counts from 1900 and tm_mon from 0, so 2031 reads 131 and July reads 6.
    EXPECT_EQ(131, chip.tm_year);
    EXPECT_EQ(6, chip.tm_mon);
    EXPECT_EQ(14, chip.tm_mday);
    EXPECT_EQ(9, chip.tm_hour);
    EXPECT_EQ(1, chip.tm_wday) << "14 July 2031 is a Monday, whatever the block said";
}

TEST_F(SysTimeTest, ADeskBuildChangesNothing)
{
    // With the platform at 0 the set still answers TRUE, but neither clock file may appear.
    g_Platform = 0;
    EXPECT_TRUE(m_Time.SetTime(Block(2031, 7, 14, 9, 5, 10, 0)));
    EXPECT_FALSE(m_Root.Exists("/sim/clock"));
    EXPECT_FALSE(m_Root.Exists("/sim/rtc.time"));

    // Local time there, which in this zone is never the UTC hour.
    unsigned char out[16];
    // Taken on both sides of GetTime, because the hour may change during the call; either local
    // hour is then right.
    time_t before = time(nullptr);
    ASSERT_TRUE(m_Time.GetTime(out));
    time_t after = time(nullptr);
    struct tm localBefore, localAfter, utc;
    localtime_r(&before, &localBefore);
    localtime_r(&after, &localAfter);
    gmtime_r(&before, &utc);
    EXPECT_TRUE(Word(out, 4) == localBefore.tm_hour || Word(out, 4) == localAfter.tm_hour);
    // Local time is one or two hours ahead of UTC, so even an hour change during the call cannot
    // make the two equal.
    EXPECT_NE(utc.tm_hour, Word(out, 4));
}

TEST_F(SysTimeTest, AClockThatRefusesTheTimeFailsTheSet)
{
    CLogCapture log;
    m_Root.WriteFile("/sim/rtc.fault", "settime-error");
    EXPECT_FALSE(m_Time.SetTime(Block(2024, 5, 1, 12, 0, 0, 0)));
    bool bWarned = false;
    // The syslog text must match exactly, without a line feed; the copy on stdout carries one.
    for (const SLogLine& line : log.Lines())
        bWarned = bWarned || (line.iTarget == LOGTO_SYSLOG && line.iPriority == LOG_WARNING &&
                              line.strText == "Error on RTC_SET_TIME ioctl");
    EXPECT_TRUE(bWarned);
    EXPECT_TRUE(log.Contains("Error on RTC_SET_TIME ioctl\n", LOGTO_STDOUT));

    m_Root.WriteFile("/sim/rtc.fault", "");
    // The chip refuses a year before 1970.
    EXPECT_FALSE(m_Time.SetTime(Block(1969, 5, 1, 12, 0, 0, 0)));

    // The system clock refuses: its file cannot be written.
    remove(m_Root.SimFile("clock").c_str());
    // A directory under the file's name makes opening it for writing fail.
    m_Root.MakeDir("/sim/clock");
    EXPECT_FALSE(m_Time.SetTime(Block(2024, 5, 1, 12, 0, 0, 0)));
    EXPECT_EQ("", ChipTime()) << "the chip is not set when the system clock was not";
}

TEST_F(SysTimeTest, TheTimeZoneIsTheFirstLineOfItsFile)
{
    CLogCapture log;
    // m_pData may be null for an empty text, and a std::string must not be built from a null
    // pointer.
    EXPECT_EQ("", std::string(m_Time.GetTimeZone().m_pData ? m_Time.GetTimeZone().m_pData : ""));
    EXPECT_TRUE(log.Contains("Could not open file /etc/TZ", LOGTO_SYSLOG));

    ASSERT_TRUE(m_Time.SetTimeZone("EST5EDT"));
    EXPECT_EQ("EST5EDT\n", m_Root.ReadFile("/etc/TZ"));
    EXPECT_TRUE(m_Time.GetTimeZone() == "EST5EDT");
    ASSERT_TRUE(m_Time.SetTimeZone("UTC"));
    EXPECT_EQ("UTC\n", m_Root.ReadFile("/etc/TZ")) << "the old text is replaced";

    // The carriage return is cut off along with the line feed and the second line.
    m_Root.WriteFile("/etc/TZ", "CET-1CEST\r\nsecond line\n");
    EXPECT_TRUE(m_Time.GetTimeZone() == "CET-1CEST");

    remove(m_Root.HostPath("/etc/TZ").c_str());
    // rmdir removes only an empty directory, so the file goes first. Without the folder the zone
    // file cannot be created.
    rmdir(m_Root.HostPath("/etc").c_str());
    EXPECT_FALSE(m_Time.SetTimeZone("UTC"));
}

// The text becomes the C library's TZ: what could read another file or
// break the line is refused, and /etc/TZ keeps what it held.
TEST_F(SysTimeTest, TimeZoneTextsThatAreNoZoneAreRefused)
{
    struct SCase {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"POSIX rule", "CET-1CEST,M3.5.0,M10.5.0/3", true},
        {"zone name", ":Europe/Berlin", true},
        {"64 bytes", std::string(64, 'A'), true},
        {"65 bytes", std::string(65, 'A'), false},
        {"line feed", "UTC\nEST5EDT", false},
        {"carriage return", "UTC\r", false},
        {"tab", "UTC\t0", false},
        {"NUL inside", std::string("UTC\0x", 5), false},
        {"delete", "UTC\x7f", false},
        {"absolute path", ":/etc/shadow", false},
        {"path without colon", "/home/talvex.config", false},
        {"up out of the zone folder", ":../../home/talvex.config", false},
        {"up inside a name", ":Europe/../../x", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same known text, so a refused zone shows as an unchanged
        // file.
        m_Root.WriteFile("/etc/TZ", "UTC\n");
        // The length is passed along because the text with a NUL inside would otherwise end at
        // "UTC" and be accepted.
        CString text(c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(c.accepted, m_Time.SetTimeZone(text) != FALSE);
        EXPECT_EQ(c.accepted ? c.text + "\n" : std::string("UTC\n"), m_Root.ReadFile("/etc/TZ"));
    }
}

}  // namespace
