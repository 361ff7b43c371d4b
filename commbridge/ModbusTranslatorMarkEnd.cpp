/*
 * Keeps the outward views of the mark record, as registers and as a payload, and looks after the
 * host clock. ReportEndOfMark copies the record to the image and can send it to the request in
 * hand; AnswerEndOfMarkWait does so for requests held until the end of a mark by putting each in
 * hand for a moment. A record taken over from a running session also ends the time during which
 * peers are not yet served. Time is read and set through the same eight image registers.
 */
#include "CModbusTranslator.h"

#include <chrono>
#include <cstring>

#include "ModbusTranslatorCodes.h"
#include "SystemClock.h"

// ---------------------------------------------------------------------------
// End of mark, time.

void CModbusTranslator::EndOfMarkPayload(unsigned char* p) const
{
    // The status takes two bytes and the next field starts at byte 4, so bytes 2 and 3 stay zero:
    // status 2 goes out as 00 02 00 00.
    memset(p, 0, MB_EOM_PAYLOAD_SIZE);
    PutBE16(p, m_Record.uStatus);
    PutBE32(p + 4, m_Record.uServoStatus);
    PutBE32(p + 8, m_Record.uCurrentPiece);
    PutBE32(p + 12, m_Record.uTicks);
    PutBE32(p + 16, m_Record.uMarkCount);
    PutBE32(p + 20, m_Record.uTickMin);
    PutBE32(p + 24, m_Record.uTickMax);
}

void CModbusTranslator::ReportEndOfMark(bool bSend)
{
    m_Image.Put16(MB_MARK_STATUS, m_Record.uStatus);
    m_Image.Put32(MB_MARK_COUNT, m_Record.uMarkCount);
    m_Image.Put32(MB_CURRENT_PIECE, m_Record.uCurrentPiece);
    m_Image.Put32(MB_TICKS, m_Record.uTicks);
    m_Image.Put32(MB_TICK_MIN, m_Record.uTickMin);
    m_Image.Put32(MB_TICK_MAX, m_Record.uTickMax);
    m_Image.Put32(MB_SERVO_STATUS, m_Record.uServoStatus);
    // Without sending, the caller either answers in its own way or has nobody to answer.
    if (!bSend)
        return;
    unsigned char payload[MB_EOM_PAYLOAD_SIZE];
    EndOfMarkPayload(payload);
    SendUserPayload(payload, sizeof(payload));
}

void CModbusTranslator::RestartRecord(uint32_t uMarkCount)
{
    m_bAbortKept = 0;
    m_Record = SModbusMarkRecord();
    // Status 1 stands until the last piece, a good end or an abort changes it.
    m_Record.uStatus = 1;
    m_Record.uMarkCount = uMarkCount;
}

// The session ran on while this bridge was launched: its record stands in
// for the blank image, and a running one is a mark of this bridge's, which
// an abort ends with status 2 and whose last piece ends with status 0. A
// session whose last piece is in has ended, whatever its flag still said.
void CModbusTranslator::OnMarkHandedOver(const uint32_t* pWords)
{
    // Zero means no hand-over is awaited, so peers are served from now on.
    m_llHandOverBoundMs = 0;
    m_bAbortKept = 0;
    m_Record.uServoStatus = pWords[1];
    m_Record.uCurrentPiece = pWords[2];
    // Taken as it stands, where OnEndOfMark adds to the sum; later pieces are added on top.
    m_Record.uTicks = pWords[3];
    m_Record.uMarkCount = pWords[4];
    m_Record.uTickMin = pWords[5];
    m_Record.uTickMax = pWords[6];
    const bool bWhole = m_Record.uMarkCount != 0 && m_Record.uMarkCount == m_Record.uCurrentPiece;
    // With the flag set and a count of 5, piece 3 leaves the mark running with status 1, and piece
    // 5 makes it done with status 0. With the flag clear the mark is done at any piece.
    m_bMarkDone = pWords[7] != 0 && !bWhole ? 0 : 1;
    m_Record.uStatus = bWhole ? 0 : 1;
    ReportEndOfMark(false);
}

namespace {

long long SteadyMs()
{
    // A steady clock, because SetHostClock can move the system time and a bound measured on that
    // would jump with it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void CModbusTranslator::AwaitHandOver(int iMillis) { m_llHandOverBoundMs = SteadyMs() + iMillis; }

// Once the bound has passed, peers are served even if no record was ever handed over.
bool CModbusTranslator::ServesPeers() const { return m_llHandOverBoundMs == 0 || SteadyMs() >= m_llHandOverBoundMs; }

void CModbusTranslator::PutTimeFields(const struct tm& t, int iMillis)
{
    // The order of the fields is that of the registers, weekday before day. Years are counted from
    // 1900 and months from 0 in struct tm: 5 March 2024 is held as 124 and 2, and stored as 2024
    // and 3.
    const int fields[8] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_wday, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, iMillis};
    for (int i = 0; i < 8; ++i)
        m_Image.Put16(MB_TIME + 2 * i, static_cast<uint32_t>(fields[i]));
}

void CModbusTranslator::ReportHostTime()
{
    const time_t now = GetSystemClock();
    struct tm t = {};
    localtime_r(&now, &t);
    const uint32_t year = static_cast<uint32_t>(t.tm_year + 1900), month = static_cast<uint32_t>(t.tm_mon + 1);
    // Packed two fields to a word as OnGetTime unpacks them, so one path fills the image and
    // answers user requests. The milliseconds, the upper half of the last word, are 0.
    OnGetTime(HOST_TIME_CODE, year | (month << 16), static_cast<uint32_t>(t.tm_wday) | (static_cast<uint32_t>(t.tm_mday) << 16),
              static_cast<uint32_t>(t.tm_hour) | (static_cast<uint32_t>(t.tm_min) << 16), static_cast<uint32_t>(t.tm_sec));
}

namespace {

bool IsLeapYear(int iYear) { return (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0; }

}  // namespace

// mktime would carry a month 13 or a day 40 into the next year or month.
bool CModbusTranslator::IsRealDate(const unsigned char* pFields)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = static_cast<int>(GetBE16(pFields));
    const int month = static_cast<int>(GetBE16(pFields + 2));
    // Bytes 4 and 5 hold the weekday, which is not checked.
    const int day = static_cast<int>(GetBE16(pFields + 6));
    if (month < 1 || month > 12 || day < 1)
        return false;
    // February 2023 has 28 days and February 2024 has 29.
    const int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day <= days && GetBE16(pFields + 8) <= 23 && GetBE16(pFields + 10) <= 59 && GetBE16(pFields + 12) <= 59;
}

bool CModbusTranslator::SetHostClock(const unsigned char* pFields)
{
    // Reads up to byte 13, so the caller must have at least that many; HandleWriteMultipleReg
    // refuses shorter writes beforehand.
    if (!IsRealDate(pFields))
        return false;
    struct tm t = {};
    t.tm_year = static_cast<int>(GetBE16(pFields)) - 1900;
    t.tm_mon = static_cast<int>(GetBE16(pFields + 2)) - 1;
    t.tm_mday = static_cast<int>(GetBE16(pFields + 6));
    t.tm_hour = static_cast<int>(GetBE16(pFields + 8));
    t.tm_min = static_cast<int>(GetBE16(pFields + 10));
    t.tm_sec = static_cast<int>(GetBE16(pFields + 12));
    // Lets mktime work out whether summer time applies; a 0 would shift summer times where the
    // zone has them.
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1) || SetSystemClock(when) != 0)
        return false;
    struct tm utc = {};
    gmtime_r(&when, &utc);
    // The image now holds the moment in UTC, until the next report of the host time overwrites it
    // with local time.
    PutTimeFields(utc, 0);
    return true;
}

// The record of the mark each sub 32 waits for, under that request's header.
void CModbusTranslator::AnswerEndOfMarkWait(int iCode)
{
    for (int i = 0; i < MB_PEERS_MAX; ++i) {
        SModbusRequest* pHeld = m_Queue.Held(i, MB_HELD_END_OF_MARK);
        if (!pHeld)
            continue;
        // The reply functions take their header from the request in hand, so the held one is
        // swapped in. The saved one must return, as the caller may still have to answer it.
        const SModbusRequest saved = m_Request;
        m_Request = *pHeld;
        if (iCode == 0)
            ReportEndOfMark(true);
        else
            SendUserReply(iCode);
        m_Request = saved;
    }
}

bool CModbusTranslator::IsWaitingForEndOfMark()
{
    for (int i = 0; i < MB_PEERS_MAX; ++i)
        if (m_Queue.Held(i, MB_HELD_END_OF_MARK))
            return true;
    return false;
}
