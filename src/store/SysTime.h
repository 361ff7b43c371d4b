// The head's clock and time zone for the host's clock messages. The system
// clock and the clock chip both hold UTC; the time zone is the first line of
// /etc/TZ.
#pragma once

#include "CString.h"
#include "Types.h"

// The clock messages' date-time block: eight 16-bit little-endian words.
struct tagDATETIME {
    unsigned short wYear;       // e.g. 2024
    unsigned short wMonth;      // 1 to 12
    unsigned short wDayOfWeek;  // 0 = Sunday; 0 in every block the head sends
    unsigned short wDay;        // 1 to 31
    unsigned short wHour;
    unsigned short wMinute;
    unsigned short wSecond;
    unsigned short wMilliseconds;  // 0 in every block the head sends
};
static_assert(sizeof(tagDATETIME) == 16, "the clock messages' block");

class CSysTime {
public:
    CSysTime() {}
    ~CSysTime() {}

    // Fills 16 bytes at pOut, byte by byte (no alignment needed): UTC on a
    // head, local time on a desk build. Always TRUE.
    BOOL GetTime(void* pOut);
    // Sets the system clock and the clock chip on a head; a desk build
    // changes nothing. FALSE when either clock refuses the time.
    BOOL SetTime(tagDATETIME dateTime);
    CString GetTimeZone();
    // FALSE when /etc/TZ could not be written, and for a text that is no
    // time zone: over 64 bytes, control characters, or a path to a file.
    BOOL SetTimeZone(CString tz);
};
