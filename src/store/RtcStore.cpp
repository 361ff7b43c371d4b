#include "RtcStore.h"

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/rtc.h>

#include "Device.h"
#include "Log.h"
#include "SystemClock.h"
#include "general.h"

namespace {

const char* const RTC_DEVICE = "/dev/rtc";

struct SRtcStore {
    int fd = -1;
    BOOL bInitDone = FALSE;
    int iCount = 0;
    // A slot's state is kept apart from its name's CRC: any CRC, 0 among them,
    // is a valid name ("SN_LFEILABJ" has CRC 0).
    bool abInUse[SERIAL_STORE_CAPACITY] = {};
    uint32_t auNameCrc[SERIAL_STORE_CAPACITY] = {};
    MarkCountRecord markCount = {};                  // valid once its magic is set
};

SRtcStore g_Rtc;

int RecordOffset(int slot) { return SERIAL_RECORD_OFFSET + slot * static_cast<int>(sizeof(SerialStoreRecord)); }
int SupplementOffset(int slot) { return SERIAL_SUPPLEMENT_OFFSET + slot * static_cast<int>(sizeof(SerialStoreSupplement)); }

// Every operation seeks first: the descriptor's position is shared.
int ReadAt(int offset, void* p, int n)
{
    if (DevLseek(g_Rtc.fd, offset, SEEK_SET) != offset)
        return -1;
    return static_cast<int>(DevRead(g_Rtc.fd, p, static_cast<size_t>(n)));
}

int WriteAt(int offset, const void* p, int n)
{
    if (DevLseek(g_Rtc.fd, offset, SEEK_SET) != offset)
        return -1;
    return static_cast<int>(DevWrite(g_Rtc.fd, p, static_cast<size_t>(n)));
}

unsigned NameCrc(const CString& name)
{
    return CalcCRC32(0, name.m_pData, static_cast<int>(strlen(name.m_pData)));
}

// Copies at most 51 characters and always terminates.
void PutText(char* dst, const char* src)
{
    memset(dst, 0, SERIAL_TEXT_BYTES);
    if (src)
        strncpy(dst, src, SERIAL_TEXT_BYTES - 1);
}

// A text read from the memory may lack its terminator.
CString GetText(const char* src) { return CString(src, static_cast<int>(strnlen(src, SERIAL_TEXT_BYTES))); }

void ForgetSlots()
{
    memset(g_Rtc.abInUse, 0, sizeof(g_Rtc.abInUse));
    memset(g_Rtc.auNameCrc, 0, sizeof(g_Rtc.auNameCrc));
}

void SetSlot(int slot, uint32_t crc)
{
    g_Rtc.abInUse[slot] = true;
    g_Rtc.auNameCrc[slot] = crc;
}

void ClearSlot(int slot)
{
    g_Rtc.abInUse[slot] = false;
    g_Rtc.auNameCrc[slot] = 0;
}

bool SlotHolds(int slot, uint32_t crc) { return g_Rtc.abInUse[slot] && g_Rtc.auNameCrc[slot] == crc; }

void FinishJournal();

// Opens when closed, reads and repairs the header and refreshes the name
// cache. A record with a wrong magic leaves its slot empty (a write cut off
// by a power loss), and the records after it stay reachable.
BOOL RTC_Read_Index()
{
    if (g_Rtc.fd < 0) {
        g_Rtc.fd = DevOpen(RTC_DEVICE, O_RDWR);
        if (g_Rtc.fd < 0) {
            LogError("Could not open %s to load/store serial numbers!", RTC_DEVICE);
            return FALSE;
        }
    }
    ForgetSlots();
    FinishJournal();
    SerialStoreHeader header;
    int got = ReadAt(SERIAL_HEADER_OFFSET, &header, sizeof(header));
    if (got < static_cast<int>(sizeof(header))) {
        LogError("Could not read %s to load/store serial numbers. Read %d, expected %d", RTC_DEVICE, got,
                 static_cast<int>(sizeof(header)));
        return FALSE;
    }
    if (header.iCapacity != SERIAL_STORE_CAPACITY || header.iCount < 0 || header.iCount > SERIAL_STORE_CAPACITY) {
        header = SerialStoreHeader{0, SERIAL_STORE_CAPACITY, {0, 0}};
        WriteAt(SERIAL_HEADER_OFFSET, &header, sizeof(header));
    }
    g_Rtc.iCount = header.iCount;
    for (int i = 0; i < g_Rtc.iCount; ++i) {
        SerialStoreRecord record;
        if (ReadAt(RecordOffset(i), &record, sizeof(record)) < static_cast<int>(sizeof(record)))
            break;
        if (record.uMagic == SERIAL_RECORD_MAGIC)
            SetSlot(i, record.uNameCrc);
    }
    DevLseek(g_Rtc.fd, 0, SEEK_SET);
    return TRUE;
}

enum { SLOT_NONE = -1, SLOT_UNREADABLE = -2 };

// The name's slot, SLOT_NONE, or SLOT_UNREADABLE when the index could not be
// read again. An empty cache entry may be stale, so the index is read again
// once before the name counts as absent.
int FindSlot(uint32_t crc)
{
    bool bSawEmpty = false;
    for (int i = 0; i < g_Rtc.iCount; ++i) {
        if (SlotHolds(i, crc))
            return i;
        bSawEmpty = bSawEmpty || !g_Rtc.abInUse[i];
    }
    if (!bSawEmpty)
        return SLOT_NONE;
    if (!RTC_Read_Index())
        return SLOT_UNREADABLE;
    for (int i = 0; i < g_Rtc.iCount; ++i)
        if (SlotHolds(i, crc))
            return i;
    return SLOT_NONE;
}

// Where a name without a record goes: a damaged slot first, then the next
// free one (*pbNew), and when all are taken the oldest record.
int ChooseSlot(bool* pbNew)
{
    *pbNew = false;
    for (int i = 0; i < g_Rtc.iCount; ++i)
        if (!g_Rtc.abInUse[i])
            return i;
    if (g_Rtc.iCount < SERIAL_STORE_CAPACITY) {
        *pbNew = true;
        return g_Rtc.iCount;
    }
    return RTC_Find_Oldest_Serial();
}

// The stamp an existing record keeps for a store with time 0.
int StoredTime(int slot, int fallback)
{
    SerialStoreRecord record;
    if (ReadAt(RecordOffset(slot), &record, sizeof(record)) < static_cast<int>(sizeof(record)) ||
        record.uMagic != SERIAL_RECORD_MAGIC)
        return fallback;
    return record.iTime;
}

BOOL WriteHeader(int count)
{
    SerialStoreHeader header = {count, SERIAL_STORE_CAPACITY, {0, 0}};
    return WriteAt(SERIAL_HEADER_OFFSET, &header, sizeof(header)) == static_cast<int>(sizeof(header));
}

uint32_t JournalCheck(const SerialStoreJournal& j)
{
    return CalcCRC32(0, &j, static_cast<int>(offsetof(SerialStoreJournal, uCheck)));
}

bool WriteWhole(int offset, const void* p, int n, const char* pszWhat)
{
    int written = WriteAt(offset, p, n);
    if (written == n)
        return true;
    LogStdout("numWritten = %d %s = %d\n", written, pszWhat, n);
    return false;
}

// The slot takes the copy's record, supplement and count.
bool ApplyJournal(const SerialStoreJournal& j)
{
    if (!WriteWhole(RecordOffset(j.iSlot), &j.record, sizeof(j.record), "SerialStoreRecord"))
        return false;
    if (j.bSupplement && !WriteWhole(SupplementOffset(j.iSlot), &j.supplement, sizeof(j.supplement), "ssSupplement"))
        return false;
    SerialStoreHeader header;
    if (ReadAt(SERIAL_HEADER_OFFSET, &header, sizeof(header)) == static_cast<int>(sizeof(header)) &&
        header.iCapacity == SERIAL_STORE_CAPACITY && header.iCount >= j.iCount)
        return true;
    if (!WriteHeader(j.iCount)) {
        LogError("Could not write the serial number header of %s", RTC_DEVICE);
        return false;
    }
    return true;
}

bool ClearJournal()
{
    const uint32_t none = 0;
    return WriteAt(SERIAL_JOURNAL_OFFSET, &none, sizeof(none)) == static_cast<int>(sizeof(none));
}

// A whole spare copy is a store that a cut interrupted: it goes into its slot.
void FinishJournal()
{
    SerialStoreJournal j;
    if (ReadAt(SERIAL_JOURNAL_OFFSET, &j, sizeof(j)) < static_cast<int>(sizeof(j)) || j.uMagic != SERIAL_JOURNAL_MAGIC ||
        j.uCheck != JournalCheck(j) || j.iSlot < 0 || j.iSlot >= SERIAL_STORE_CAPACITY || j.iCount <= j.iSlot ||
        j.iCount > SERIAL_STORE_CAPACITY)
        return;
    if (ApplyJournal(j))
        ClearJournal();
}

uint32_t MarkCountCheck(const MarkCountRecord& record)
{
    return CalcCRC32(0, &record, static_cast<int>(sizeof(record)));
}

// The whole copy goes, its check too: a later spare write cut after its
// magic must never complete an old copy's count and check into a whole one.
bool ClearMarkCountSpare()
{
    const MarkCountSpare none = {};
    return WriteAt(MARK_COUNT_SPARE_OFFSET, &none, sizeof(none)) == static_cast<int>(sizeof(none));
}

// A whole spare copy is a mark count that a cut kept from its record: it
// goes over the record, which the cut may have torn. Any other copy is
// cleared whole (an older store cleared only its magic), so that no torn
// write can later complete it.
void FinishMarkCount()
{
    MarkCountSpare spare;
    if (ReadAt(MARK_COUNT_SPARE_OFFSET, &spare, sizeof(spare)) < static_cast<int>(sizeof(spare)))
        return;
    if (spare.record.uMagic != MARK_COUNT_MAGIC || spare.uCheck != MarkCountCheck(spare.record)) {
        const MarkCountSpare none = {};
        if (memcmp(&spare, &none, sizeof(spare)) != 0)
            ClearMarkCountSpare();
        return;
    }
    if (WriteAt(MARK_COUNT_OFFSET, &spare.record, sizeof(spare.record)) == static_cast<int>(sizeof(spare.record)))
        ClearMarkCountSpare();
}

// The module's copy of the mark count, loaded on first use.
BOOL LoadMarkCount()
{
    if (g_Rtc.markCount.uMagic != MARK_COUNT_MAGIC)
        RTC_Read_MarkCount(&g_Rtc.markCount);
    return g_Rtc.markCount.uMagic == MARK_COUNT_MAGIC;
}

BOOL StoreMarkCount()
{
    return RTC_Write_MarkCount(g_Rtc.markCount.uMagic, g_Rtc.markCount.uMarks, g_Rtc.markCount.uMarksAtClearing);
}

}  // namespace

BOOL RTC_Init()
{
    if (g_Rtc.bInitDone)
        return TRUE;
    if (!RTC_Read_Index())
        return FALSE;
    FinishMarkCount();
    g_Rtc.bInitDone = TRUE;
    return TRUE;
}

void RTC_Close()
{
    if (g_Rtc.fd >= 0)
        DevClose(g_Rtc.fd);
    g_Rtc = SRtcStore();
}

BOOL RTC_Set_Time(struct tm t)
{
    if (!RTC_Init())
        return FALSE;
    struct rtc_time rt = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon,
                          t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
    return DevIoctl(g_Rtc.fd, RTC_SET_TIME, reinterpret_cast<intptr_t>(&rt)) == 0;
}

BOOL RTC_Load_Serial(const CString& name, CString& value, CString& text, int* pTime)
{
    if (!RTC_Init() || name.m_iLength == 0 || g_Rtc.iCount == 0)
        return FALSE;
    uint32_t crc = NameCrc(name);
    int slot = FindSlot(crc);
    if (slot < 0)
        return FALSE;
    SerialStoreRecord record;
    if (ReadAt(RecordOffset(slot), &record, sizeof(record)) < static_cast<int>(sizeof(record)) ||
        record.uMagic != SERIAL_RECORD_MAGIC)
        return FALSE;
    value = GetText(record.szValue);
    if (pTime)
        *pTime = record.iTime;
    SerialStoreSupplement supplement;
    if (ReadAt(SupplementOffset(slot), &supplement, sizeof(supplement)) < static_cast<int>(sizeof(supplement)) ||
        supplement.uNameCrc != crc)
        return FALSE;
    text = GetText(supplement.szText);
    return TRUE;
}

BOOL RTC_Store_Serial(const CString& name, const CString& value, const CString& text, int time)
{
    if (!RTC_Init() || name.m_iLength == 0) {
        LogStdout("RTC not Initialized\n");
        return FALSE;
    }
    uint32_t crc = NameCrc(name);
    bool bNew = false;
    int slot = FindSlot(crc);
    if (slot == SLOT_UNREADABLE)
        return FALSE;
    bool bExisting = slot >= 0;
    if (!bExisting)
        slot = ChooseSlot(&bNew);
    int now = static_cast<int>(GetSystemClock());
    int stamp = time != 0 ? time : bExisting ? StoredTime(slot, now) : now;

    SerialStoreJournal j = {};
    j.uMagic = SERIAL_JOURNAL_MAGIC;
    j.iSlot = slot;
    j.iCount = bNew ? g_Rtc.iCount + 1 : g_Rtc.iCount;
    j.bSupplement = text.m_iLength > 0;
    j.record.uMagic = SERIAL_RECORD_MAGIC;
    j.record.iTime = stamp;
    j.record.uNameCrc = crc;
    PutText(j.record.szName, name.m_pData);
    PutText(j.record.szValue, value.m_pData);
    j.supplement.uNameCrc = crc;
    j.supplement.iTime = stamp;
    PutText(j.supplement.szText, text.m_pData);
    j.uCheck = JournalCheck(j);
    // Until the copy is whole the slot is untouched; from then on a cut is
    // finished at the next start.
    if (!WriteWhole(SERIAL_JOURNAL_OFFSET, &j, sizeof(j), "SerialStoreJournal"))
        return FALSE;
    if (!ApplyJournal(j)) {
        // What the slot holds now is unknown; the next look-up reads it again.
        ClearSlot(slot);
        return FALSE;
    }
    ClearJournal();
    SetSlot(slot, crc);
    g_Rtc.iCount = j.iCount;
    return TRUE;
}

int RTC_Find_Oldest_Serial()
{
    int oldest = 0;
    bool bFound = false;
    SerialStoreRecord record;
    SerialStoreRecord chosen = {};
    for (int i = 0; i < SERIAL_STORE_CAPACITY; ++i) {
        if (ReadAt(RecordOffset(i), &record, sizeof(record)) < static_cast<int>(sizeof(record)))
            continue;
        if (!bFound || record.iTime < chosen.iTime) {
            oldest = i;
            chosen = record;
            bFound = true;
        }
    }
    LogError("Adding a serial number and head is at its limit of %d serial number entries", SERIAL_STORE_CAPACITY);
    CString chosenName = GetText(chosen.szName);
    CString chosenValue = GetText(chosen.szValue);
    LogError("Replacing serial number record: name:%s, value:%s", chosenName.m_pData ? chosenName.m_pData : "",
             chosenValue.m_pData ? chosenValue.m_pData : "");
    return oldest;
}

void RTC_Read_MarkCount(MarkCountRecord* p)
{
    *p = MarkCountRecord{};
    if (!RTC_Init())
        return;
    MarkCountRecord stored;
    // A failed read says nothing about the record: it is not reset over it.
    if (ReadAt(MARK_COUNT_OFFSET, &stored, sizeof(stored)) < static_cast<int>(sizeof(stored)))
        return;
    if (stored.uMagic != MARK_COUNT_MAGIC) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDERR, LOG_INFO, "MarkCount Magic is wrong %d != %d (correct)",
                 static_cast<int>(stored.uMagic), static_cast<int>(MARK_COUNT_MAGIC));
        stored = MarkCountRecord{MARK_COUNT_MAGIC, 0, 0};
        RTC_Write_MarkCount(stored.uMagic, stored.uMarks, stored.uMarksAtClearing);
    }
    *p = stored;
}

BOOL RTC_Write_MarkCount(uint32_t magic, uint32_t marks, uint32_t marksAtClearing)
{
    if (!RTC_Init())
        return FALSE;
    // The memory takes a write byte by byte: until the copy is whole the
    // record is untouched, and from then on a cut is finished at the next
    // opening of the store.
    MarkCountSpare spare = {{magic, marks, marksAtClearing}, 0};
    spare.uCheck = MarkCountCheck(spare.record);
    if (WriteAt(MARK_COUNT_SPARE_OFFSET, &spare, sizeof(spare)) != static_cast<int>(sizeof(spare)) ||
        WriteAt(MARK_COUNT_OFFSET, &spare.record, sizeof(spare.record)) != static_cast<int>(sizeof(spare.record)))
        return FALSE;
    ClearMarkCountSpare();
    return TRUE;
}

void RTC_Inc_MarkCount()
{
    if (!RTC_Init() || !LoadMarkCount())
        return;
    ++g_Rtc.markCount.uMarks;
    StoreMarkCount();
}

void RTC_Clearing_Done()
{
    if (!RTC_Init() || !LoadMarkCount())
        return;
    g_Rtc.markCount.uMarksAtClearing = g_Rtc.markCount.uMarks;
    StoreMarkCount();
}

BOOL RTC_Clearing_Due(unsigned interval)
{
    if (interval == 0 || !RTC_Init() || !LoadMarkCount())
        return FALSE;
    return interval < g_Rtc.markCount.uMarks - g_Rtc.markCount.uMarksAtClearing;
}
