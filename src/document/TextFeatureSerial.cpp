// Serial numbers of the auto text: the step, the record in the RTC store
// that keeps the value across sessions, and its reset at a configured
// interval. Reset points are local calendar times made with mktime, so a
// day with a daylight-saving change is a day like any other.
#include "Log.h"
#include "RtcStore.h"
#include "SerialNumber.h"
#include "SystemClock.h"
#include "TextFeature.h"
#include "general.h"

namespace {

const int kWeekDays = 7;

struct tm LocalTime(time_t t)
{
    struct tm out;
    localtime_r(&t, &out);
    return out;
}

// The local time of the fields, normalised; seconds are 0.
time_t MakeLocal(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return mktime(&t);
}

int MonthsOf(int interval)
{
    switch (interval) {
    case SERIAL_RESET_MONTHLY: return 1;
    case SERIAL_RESET_QUARTERLY: return 3;
    case SERIAL_RESET_HALF_YEARLY: return 6;
    default: return 12;
    }
}

// The reset points of one entity's settings.
struct SResetGrid {
    int iInterval, iMonth, iWeek, iDay, iHour, iMin;

    bool IsMonthly() const { return iInterval >= SERIAL_RESET_MONTHLY; }

    // The point of a month counted from year 0 (intervals 5-8).
    time_t MonthPoint(long long month) const
    {
        int year = static_cast<int>(month / 12), mon = static_cast<int>(month % 12);
        if (iInterval == SERIAL_RESET_YEARLY)
            mon = iMonth;
        return MakeLocal(year, mon, iDay, iHour, iMin);
    }
    long long MonthStep() const { return MonthsOf(iInterval); }

    // The month whose point is the latest not after t.
    long long MonthAtOrBefore(time_t t) const
    {
        struct tm n = LocalTime(t);
        long long month = (n.tm_year + 1900LL) * 12 + n.tm_mon;
        if (iInterval == SERIAL_RESET_YEARLY)
            month = (n.tm_year + 1900LL) * 12 + iMonth;
        for (int i = 0; i < 3 && MonthPoint(month) > t; ++i)
            month -= MonthStep();
        return month;
    }

    // The latest point not after t (intervals 1-4; weekly for 4).
    time_t LatestPoint(time_t t) const
    {
        struct tm n = LocalTime(t);
        int year = n.tm_year + 1900;
        if (iInterval == SERIAL_RESET_HOURLY) {
            time_t p = MakeLocal(year, n.tm_mon, n.tm_mday, n.tm_hour, iMin);
            return p > t ? MakeLocal(year, n.tm_mon, n.tm_mday, n.tm_hour - 1, iMin) : p;
        }
        int day = n.tm_mday;
        int step = 1;
        if (iInterval != SERIAL_RESET_DAILY) {
            day += iWeek - n.tm_wday;
            step = kWeekDays;
        }
        time_t p = MakeLocal(year, n.tm_mon, day, iHour, iMin);
        return p > t ? MakeLocal(year, n.tm_mon, day - step, iHour, iMin) : p;
    }
};

SResetGrid GridOf(const CTextFeatureEntity& e)
{
    return SResetGrid{e.m_nSnInterval, e.m_nSnMonth, e.m_nSnWeek, e.m_nSnDay, e.m_nSnHour, e.m_nSnMin};
}

// Two weeks on from a time, by the calendar.
time_t TwoWeeksAfter(time_t t)
{
    struct tm n = LocalTime(t);
    return MakeLocal(n.tm_year + 1900, n.tm_mon, n.tm_mday + 2 * kWeekDays, n.tm_hour, n.tm_min);
}

}  // namespace

CString CTextFeatureEntity::IncrementSerial(BOOL reset)
{
    IncrementSerialNumber(m_strText, m_nSerialNumberDelta, (m_nAutoTextFlags & AUTOTEXT_HEX_COUNT) != 0,
                          m_strSerialNumberMask, reset);
    return m_strText;
}

CString CTextFeatureEntity::RestoreSerial(time_t* pStamp)
{
    m_strSavedStartValue.Empty();
    CString value;
    int stamp = 0;
    if (!RTC_Load_Serial(m_strSaveSerialName, value, m_strSavedStartValue, &stamp))
        LogError("Could not restore %s", m_strSaveSerialName.m_pData ? m_strSaveSerialName.m_pData : "");
    if (pStamp && value.m_iLength > 0)
        *pStamp = static_cast<time_t>(stamp);
    return value;
}

BOOL CTextFeatureEntity::SaveSerial(time_t stamp, BOOL withStart)
{
    if (RTC_Store_Serial(m_strSaveSerialName, m_strText, withStart ? m_strCurrentSavedValue : CString(),
                         static_cast<int>(stamp)))
        return TRUE;
    LogError("Could not save %s value to %s", m_strText.m_pData ? m_strText.m_pData : "",
             m_strSaveSerialName.m_pData ? m_strSaveSerialName.m_pData : "");
    return FALSE;
}

void CTextFeatureEntity::AdvanceIntervalMonth()
{
    SResetGrid grid = GridOf(*this);
    if (!grid.IsMonthly())
        return;
    m_tNextReset = grid.MonthPoint(grid.MonthAtOrBefore(m_tSerialStamp) + grid.MonthStep());
}

BOOL CTextFeatureEntity::IsSavedSerialStale()
{
    if (m_strSavedStartValue != m_strCurrentSavedValue) {
        m_strText = m_strCurrentSavedValue;
        return TRUE;
    }
    SResetGrid grid = GridOf(*this);
    struct tm s = LocalTime(m_tSerialStamp);
    switch (m_nSnInterval) {
    case SERIAL_RESET_HOURLY: return !(s.tm_min == m_nSnMin && s.tm_sec == 0);
    case SERIAL_RESET_DAILY:
    case SERIAL_RESET_WEEKLY:
    case SERIAL_RESET_TWO_WEEKS: return !(s.tm_hour == m_nSnHour && s.tm_min == m_nSnMin && s.tm_sec == 0);
    case SERIAL_RESET_MONTHLY:
    case SERIAL_RESET_QUARTERLY:
    case SERIAL_RESET_HALF_YEARLY:
    case SERIAL_RESET_YEARLY:
        // A stamp that is one of the current settings' points; a day past
        // the month's end counts as the point it becomes.
        return grid.MonthPoint(grid.MonthAtOrBefore(m_tSerialStamp)) != m_tSerialStamp;
    default: return TRUE;
    }
}

BOOL CTextFeatureEntity::CheckSerialReset(BOOL force)
{
    if (m_nSnInterval < SERIAL_RESET_HOURLY || m_nSnInterval > SERIAL_RESET_YEARLY)
        return FALSE;
    time_t now = GetSystemClock();
    SResetGrid grid = GridOf(*this);
    if (grid.IsMonthly()) {
        if (!force && now < m_tNextReset)
            return FALSE;
        long long month = grid.MonthAtOrBefore(now);
        m_tSerialStamp = grid.MonthPoint(month);
        m_tNextReset = grid.MonthPoint(month + grid.MonthStep());
        return TRUE;
    }
    time_t latest = grid.LatestPoint(now);
    if (!force) {
        // A stamp ahead of the clock (the clock was set back) is due, except
        // for the hourly reset.
        bool ahead = m_tSerialStamp > now;
        if (m_nSnInterval == SERIAL_RESET_HOURLY && ahead)
            return FALSE;
        bool due = ahead || (m_nSnInterval == SERIAL_RESET_TWO_WEEKS ? now >= TwoWeeksAfter(m_tSerialStamp)
                                                                       : latest > m_tSerialStamp);
        if (!due)
            return FALSE;
    }
    m_tSerialStamp = latest;
    return TRUE;
}

void CTextFeatureEntity::StartSerialSession()
{
    if (!(m_nAutoTextFlags & AUTOTEXT_SAVE_LAST_SERIAL))
        return;
    CString value = RestoreSerial(&m_tSerialStamp);
    if (value.m_iLength == 0) {
        m_bSerialRestart = 1;
        return;
    }
    m_strText = value;
    AdvanceIntervalMonth();
    if (IsSavedSerialStale()) {
        m_bSerialRestart = 1;
        return;
    }
    if (CheckSerialReset(FALSE)) {
        IncrementSerial(TRUE);
        if (!SaveSerial(m_tSerialStamp, FALSE))
            WriteMarkLog(0, TRUE, "Save Serial Failed");
    }
}

BOOL CTextFeatureEntity::SaveSteppedSerial()
{
    if (m_bSerialRestart) {
        CheckSerialReset(TRUE);
        BOOL ok = SaveSerial(m_tSerialStamp, TRUE);
        if (ok)
            m_bSerialRestart = 0;
        return ok;
    }
    if (CheckSerialReset(FALSE)) {
        IncrementSerial(TRUE);
        return SaveSerial(m_tSerialStamp, FALSE);
    }
    return SaveSerial(0, FALSE);
}
