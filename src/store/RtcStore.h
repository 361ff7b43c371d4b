// Named serial numbers and the lifetime mark count, kept across power cycles
// in the battery-backed memory of the clock chip (/dev/rtc). The layout is a
// storage format: fixed offsets, sizes and magics, integers little-endian.
// Only the main marking thread uses the store.
#pragma once

#include <cstdint>
#include <ctime>

#include "CString.h"
#include "Types.h"

enum {
    SERIAL_STORE_CAPACITY = 32,
    SERIAL_TEXT_BYTES = 52,  // a NUL-terminated text of at most 51 characters
    SERIAL_HEADER_OFFSET = 0,
    SERIAL_RECORD_OFFSET = 16,
    SERIAL_SUPPLEMENT_OFFSET = 14928,
    // The spare copy of a store in progress, in bytes the layout leaves unused.
    SERIAL_JOURNAL_OFFSET = 4096,
    // The spare copy of the mark count on its way to the record, also in
    // unused bytes: after the supplements, before the record.
    MARK_COUNT_SPARE_OFFSET = 32448,
    MARK_COUNT_OFFSET = 32480,
};
enum : uint32_t {
    SERIAL_RECORD_MAGIC = 0x78673624,
    MARK_COUNT_MAGIC = 0x6A75C086,
    SERIAL_JOURNAL_MAGIC = 0x4A726E6C,
};

struct SerialStoreHeader {
    int32_t iCount;     // records 0 to count-1 are in use
    int32_t iCapacity;  // always 32
    int32_t iReserved[2];
};

struct SerialStoreRecord {
    uint32_t uMagic;
    int32_t iTime;  // seconds since 1970
    uint32_t uNameCrc;
    char szName[SERIAL_TEXT_BYTES];
    char szValue[SERIAL_TEXT_BYTES];
};

// The second text of record i: the text feature's current saved value.
struct SerialStoreSupplement {
    uint32_t uNameCrc;
    int32_t iTime;
    char szText[SERIAL_TEXT_BYTES];
};

// A record and its supplement on their way to a slot: written whole first,
// then over the slot, then cleared. A whole copy found at start is a store
// a cut interrupted, and is finished.
struct SerialStoreJournal {
    uint32_t uMagic;
    int32_t iSlot;
    int32_t iCount;       // the header's count once the record is in place
    int32_t bSupplement;  // 0: the slot's supplement stays as it is
    SerialStoreRecord record;
    SerialStoreSupplement supplement;
    uint32_t uCheck;  // CRC-32 of the bytes before it
};

struct MarkCountRecord {
    uint32_t uMagic;
    uint32_t uMarks;            // lifetime marks
    uint32_t uMarksAtClearing;  // lifetime marks at the last clearing mark
};

// The mark count on its way to its record: written whole first, then over
// the record, then its magic cleared. A whole copy found when the store is
// opened is a write a cut interrupted, and goes over the record.
struct MarkCountSpare {
    MarkCountRecord record;
    uint32_t uCheck;  // CRC-32 of the record
};

static_assert(sizeof(SerialStoreHeader) == 16, "stored layout");
static_assert(sizeof(SerialStoreRecord) == 116, "stored layout");
static_assert(sizeof(SerialStoreSupplement) == 60, "stored layout");
static_assert(sizeof(MarkCountRecord) == 12, "stored layout");
static_assert(sizeof(SerialStoreJournal) == 196, "stored layout");
static_assert(SERIAL_JOURNAL_OFFSET >= SERIAL_RECORD_OFFSET + SERIAL_STORE_CAPACITY * 116 &&
                  SERIAL_JOURNAL_OFFSET + 196 <= SERIAL_SUPPLEMENT_OFFSET,
              "the spare copy lies between the records and the supplements");
static_assert(sizeof(MarkCountSpare) == 16, "stored layout");
static_assert(MARK_COUNT_SPARE_OFFSET >= SERIAL_SUPPLEMENT_OFFSET + SERIAL_STORE_CAPACITY * 60 &&
                  MARK_COUNT_SPARE_OFFSET + 16 <= MARK_COUNT_OFFSET,
              "the mark count's spare copy lies between the supplements and the record");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records are stored as they lie in memory");

BOOL RTC_Init();
// Closes the descriptor and forgets what was read; the next call starts afresh.
void RTC_Close();
BOOL RTC_Set_Time(struct tm t);

// FALSE when the name has no record; value and *pTime are delivered even when
// the supplement (text) then turns out missing.
BOOL RTC_Load_Serial(const CString& name, CString& value, CString& text, int* pTime);
// time 0 keeps an existing record's stamp (the current time for a new one);
// an empty text leaves the supplement as it was.
BOOL RTC_Store_Serial(const CString& name, const CString& value, const CString& text, int time);
int RTC_Find_Oldest_Serial();

void RTC_Read_MarkCount(MarkCountRecord* p);
BOOL RTC_Write_MarkCount(uint32_t magic, uint32_t marks, uint32_t marksAtClearing);
void RTC_Inc_MarkCount();
void RTC_Clearing_Done();
BOOL RTC_Clearing_Due(unsigned interval);
