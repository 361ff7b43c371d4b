#include "SysTime.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "CStdioFile.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "ReplaceFile.h"
#include "RtcStore.h"
#include "SystemClock.h"

namespace {

const char* const TIME_ZONE_FILE = "/etc/TZ";
const int TIME_ZONE_MAX = 64;

// The host's text becomes the C library's TZ: one line of printable text,
// and no ':' form that reads a file of its choosing (an absolute path or a
// way up out of the zone folder).
bool IsSafeTimeZone(const CString& tz)
{
    if (tz.m_iLength > TIME_ZONE_MAX)
        return false;
    for (int i = 0; i < tz.m_iLength; ++i) {
        unsigned char c = static_cast<unsigned char>(tz.m_pData[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    if (tz.m_iLength == 0)
        return true;
    const char* name = tz.m_pData[0] == ':' ? tz.m_pData + 1 : tz.m_pData;
    return name[0] != '/' && strstr(name, "..") == nullptr;
}

void PutWord(unsigned char* p, int index, int value)
{
    p[2 * index] = static_cast<unsigned char>(value & 0xFF);
    p[2 * index + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

}  // namespace

BOOL CSysTime::GetTime(void* pOut)
{
    time_t now = GetSystemClock();
    struct tm fields;
    if (g_Platform != 0)
        gmtime_r(&now, &fields);
    else
        localtime_r(&now, &fields);
    unsigned char* p = static_cast<unsigned char*>(pOut);
    PutWord(p, 0, fields.tm_year + 1900);
    PutWord(p, 1, fields.tm_mon + 1);
    PutWord(p, 2, 0);
    PutWord(p, 3, fields.tm_mday);
    PutWord(p, 4, fields.tm_hour);
    PutWord(p, 5, fields.tm_min);
    PutWord(p, 6, fields.tm_sec);
    PutWord(p, 7, 0);
    return TRUE;
}

BOOL CSysTime::SetTime(tagDATETIME dateTime)
{
    if (g_Platform == 0)
        return TRUE;
    struct tm fields = {};
    fields.tm_sec = dateTime.wSecond + (dateTime.wMilliseconds > 500 ? 1 : 0);
    fields.tm_min = dateTime.wMinute;
    fields.tm_hour = dateTime.wHour;
    fields.tm_mday = dateTime.wDay;
    fields.tm_mon = dateTime.wMonth - 1;
    fields.tm_year = dateTime.wYear - 1900;
    // The fields are UTC: no local-time conversion, so no daylight-saving gap
    // or fold can move them. timegm normalises them (second 60 is the next minute).
    time_t t = timegm(&fields);
    if (t == static_cast<time_t>(-1) || SetSystemClock(t) != 0) {
        LogError("Could not set the system clock, err:%d", errno);
        return FALSE;
    }
    struct tm normalised;
    gmtime_r(&t, &normalised);
    if (!RTC_Set_Time(normalised)) {
        LogSyslog(LOG_WARNING, "Error on RTC_SET_TIME ioctl");
        LogStdout("Error on RTC_SET_TIME ioctl\n");
        return FALSE;
    }
    return TRUE;
}

CString CSysTime::GetTimeZone()
{
    CString tz;
    CStdioFile file;
    if (file.Open(TIME_ZONE_FILE, O_RDONLY))
        file.ReadString(tz);
    return tz;
}

BOOL CSysTime::SetTimeZone(CString tz)
{
    if (!IsSafeTimeZone(tz)) {
        LogError("Time zone text of %d bytes refused", tz.m_iLength);
        return FALSE;
    }
    // Replaced whole: an emptied file would start the next run on UTC.
    CString line = tz + "\n";
    const int error = CReplaceFile::Replace(TIME_ZONE_FILE, line.m_pData, static_cast<size_t>(line.m_iLength), 0666);
    if (error != 0) {
        LogError("Could not store the time zone in %s: %s", TIME_ZONE_FILE, strerror(error));
        return FALSE;
    }
    return TRUE;
}
