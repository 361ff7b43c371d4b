// Expansion of the %-commands of a date format against one reading of the
// clock, moved by a day, hour and minute offset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CMyObject.h"
#include "DateCodes.h"
#include "SystemClock.h"

namespace {

// Tried in this order at every '%'; id 0 ends the table.
const DATECOMMAND s_Commands[] = {
    {4, "%%"},   {1, "%d2"},  {2, "%m2"},  {3, "%y4"},  {5, "%y2"},  {10, "%y1"}, {12, "%ya"},
    {28, "%yc"}, {6, "%ma"},  {7, "%ap"},  {8, "%w2"},  {15, "%wa"}, {11, "%wb"}, {9, "%tm"},
    {13, "%dy"}, {14, "%dw"}, {17, "%sh"}, {18, "%tn"}, {19, "%q1"}, {20, "%mz"}, {21, "%mi"},
    {22, "%e2"}, {27, "%ew"}, {23, "%t1"}, {24, "%t2"}, {25, "%t3"}, {29, "%wi"}, {0, ""},
};

const char* const kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

int Mod(int a, int m) { return ((a % m) + m) % m; }

// Weekday (0 Sunday) of the 1st of January of a year.
int Jan1Weekday(int year)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    mktime(&t);
    return t.tm_wday;
}

int YearLength(int year) { return year % 4 == 0 ? 366 : 365; }

// Week of day n (1-based) with weeks starting on the first Sunday
// (monday 0) or Monday (1); 0 for the days before the first such day.
int WeekOf(int year, int n, int monday)
{
    int w = Mod(Jan1Weekday(year) - monday, 7);
    int d = (7 - w) % 7;
    return n <= d ? 0 : (n - d - 1) / 7 + 1;
}

int SimpleWeek(int year, int n, int monday)
{
    int week = WeekOf(year, n, monday);
    return week ? week : WeekOf(year - 1, YearLength(year - 1), monday);
}

int IsoWeek(int year, int n)
{
    int w = Mod(Jan1Weekday(year) - 1, 7);  // 0 Monday
    int week = WeekOf(year, n, 1);
    if (w >= 1 && w <= 3)
        ++week;  // the 1st of January lies in week 1
    if (week == 0)
        return IsoWeek(year - 1, YearLength(year - 1));
    int next = Mod(Jan1Weekday(year + 1) - 1, 7);
    if (week == 53 && next <= 3)
        week = 1;
    return week;
}

std::string Printf(const char* fmt, int a, int b = 0, int c = 0)
{
    char buf[32];
    snprintf(buf, sizeof(buf), fmt, a, b, c);
    return buf;
}

std::string CommandText(int id, const struct tm& t)
{
    int year = t.tm_year + 1900, month = t.tm_mon + 1, yday = t.tm_yday + 1;
    switch (id) {
    case 4: return "%";
    case 1: return Printf("%02d", t.tm_mday);
    case 2: return Printf("%02d", month);
    case 3: return Printf("%04d", year);
    case 5: return Printf("%02d", Mod(year, 100));
    case 10: return Printf("%d", Mod(year, 10));
    case 12: return std::string(1, kLetters[Mod(year - 1981, 26)]);
    case 6: return std::string(1, "ABCDEFGHIJKLMNO"[month - 1]);
    case 7: return t.tm_hour < 12 ? "a" : "p";
    case 8: return Printf("%02d", SimpleWeek(year, yday, 0));
    case 15: return Printf("%02d", (yday - 1) / 7 + 1);
    case 11: return Printf("%02d", 2 * ((yday - 1 + Jan1Weekday(year)) / 14) + 2);
    case 9: return Printf("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    case 13: return Printf("%03d", yday);
    case 14: return Printf("%d", t.tm_wday + 1);
    case 17: {
        CString code = GetShiftCode(t.tm_hour);
        return code.m_pData ? code.m_pData : "";
    }
    case 18: return Printf("%02d:%02d", t.tm_hour, t.tm_min);
    case 19: return Printf("%d", (month - 1) / 3 + 1);
    case 20: return std::string(1, "123456789XYZ"[month - 1]);
    case 21: return std::string(1, "ABCDEFGHJKLMNOP"[month - 1]);
    case 22: return Printf("%02d", SimpleWeek(year, yday, 1));
    case 27: return Printf("%d", (t.tm_wday + 6) % 7 + 1);
    case 23: return Printf("%02d", t.tm_hour);
    case 24: return Printf("%02d", t.tm_min);
    case 25: return Printf("%02d", t.tm_sec);
    case 29: return Printf("%02d", IsoWeek(year, yday));
    default: ReportAssert("FALSE", "Invalid Date Code", "src/DateCodes", 0); return "";
    }
}

// The local time now, moved by the offsets.
struct tm MovedNow(int days, int hours, int minutes)
{
    time_t now = GetSystemClock();
    struct tm t;
    localtime_r(&now, &t);
    t.tm_min += minutes;
    t.tm_hour += hours;
    t.tm_mday += days;
    t.tm_isdst = -1;
    mktime(&t);
    return t;
}

}  // namespace

int _ProcessYearCode(const char* pszAt, int year, CString& out)
{
    // A year of four digits above 1980 written after the code is the base
    // year of this one letter and is consumed.
    int base = 1981;
    int used = 3;
    if (strnlen(pszAt + 3, 4) == 4) {
        char digits[5] = {pszAt[3], pszAt[4], pszAt[5], pszAt[6], 0};
        if (atoi(digits) > 1980) {
            base = atoi(digits);
            used += 4;
        }
    }
    out += kLetters[Mod(year - base, 26)];
    return used;
}

char* _ProcessFormatCommand(int id, int days, int hours, int minutes)
{
    return strdup(CommandText(id, MovedNow(days, hours, minutes)).c_str());
}

CString ProcessDateFormat(const char* pszFormat, int days, int hours, int minutes)
{
    // One reading of the clock for the whole text, so its parts agree.
    struct tm t = MovedNow(days, hours, minutes);
    CString out;
    const char* p = pszFormat ? pszFormat : "";
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const DATECOMMAND* match = nullptr;
        for (const DATECOMMAND* c = s_Commands; c->id != 0 && !match; ++c)
            if (strncmp(p, c->code, strlen(c->code)) == 0)
                match = c;
        if (!match) {
            ++p;  // an unknown command drops its '%'
        } else if (match->id == 28) {
            p += _ProcessYearCode(p, t.tm_year + 1900, out);
        } else {
            std::string text = CommandText(match->id, t);
            out += text.c_str();
            p += strlen(match->code);
        }
    }
    return out;
}
