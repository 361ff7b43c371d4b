/*
 * Tests the store of serial numbers and mark counts in the clock chip's memory, through the RTC_
 * calls and by looking at the bytes in the file that stands for that memory. The fixture reads the
 * image with U32 and Text, plants earlier contents with Poke and shortens transfers with SetFault.
 * The store keeps state between calls, so a test that wants to know what really reached the chip
 * calls Restart before it loads. The last two tests put CCutRtc in front of the simulated chip to
 * stop a store at a chosen write; its global counters have to be set back before the result is
 * read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Device.h"
#include "Log.h"
#include "RtcStore.h"
#include "sim/RtcSim.h"
#include "TempRoot.h"
#include "general.h"

namespace {

const char* const NVRAM = "rtc.nvram";

class RtcStoreTest : public CTempRootTest {
protected:
    // The store is shared by the whole process, so without this the next test would go on with the
    // chip opened here.
    void TearDown() override { RTC_Close(); }

    // Read from the file on each call, so the checks see what was written and not what the store
    // remembers.
    std::string Nvram() const { return ReadHostFile(m_Root.SimFile(NVRAM)); }

    // Reads a word in the machine's own byte order. An image that is too short fails the test and
    // yields 0xDEADBEEF, as EXPECT_LE alone would not stop the read past the end. memcpy is used
    // because the offset need not be aligned.
    uint32_t U32(int offset) const
    {
        std::string m = Nvram();
        EXPECT_LE(static_cast<size_t>(offset + 4), m.size());
        if (m.size() < static_cast<size_t>(offset + 4))
            return 0xDEADBEEF;
        uint32_t v;
        memcpy(&v, m.data() + offset, 4);
        return v;
    }

    // Takes the bytes up to the first zero. Unlike U32 it does not check the offset, which must
    // lie inside the image.
    std::string Text(int offset) const { return std::string(Nvram().c_str() + offset); }

    // Writes bytes straight into the chip's memory, as an earlier run left them.
    void Poke(int offset, const void* p, size_t n) const
    {
        std::string path = m_Root.SimFile(NVRAM);
        std::string m = Nvram();
        // Before the chip was ever written the image may be short or empty. It is filled up with
        // zeros so that high offsets such as 32480 exist.
        if (m.size() < 32768)
            m.resize(32768, '\0');
        m.replace(static_cast<size_t>(offset), n, static_cast<const char*>(p), n);
        m_Root.WriteFile("/sim/rtc.nvram", m);
    }

    // Works on a store that is already open as well; an empty text lifts the fault. The limits
    // used here are in bytes.
    void SetFault(const std::string& text) const { m_Root.WriteFile("/sim/rtc.fault", text); }

    // A restart of the program: the store reads the memory afresh.
    static void Restart() { RTC_Close(); }

    // Value and time are handed over also when the result is false, because a record without text
    // delivers them and still fails. A CString without data becomes an empty string.
    static bool Load(const char* name, std::string* pValue, std::string* pText, int* pTime)
    {
        CString value, text;
        BOOL ok = RTC_Load_Serial(name, value, text, pTime);
        *pValue = value.m_pData ? value.m_pData : "";
        *pText = text.m_pData ? text.m_pData : "";
        return ok != FALSE;
    }

    // Drops the result of the load: a missing record shows as "", and a record that merely lacks
    // its text still shows its value.
    static std::string LoadValue(const char* name)
    {
        std::string value, text;
        int time = 0;
        Load(name, &value, &text, &time);
        return value;
    }
};

// Offsets are written as plain numbers so that a changed layout fails here; chips already in use
// hold records in this form. A record takes 4 + 4 + 4 + 52 + 52 = 116 bytes and a supplement 4 + 4
// + 52 = 60.
TEST_F(RtcStoreTest, RecordsSupplementsAndMarkCountLieAtTheirOffsets)
{
    ASSERT_TRUE(RTC_Store_Serial("Lot", "17", "A-17", 1000));
    ASSERT_TRUE(RTC_Store_Serial("Batch", "B9", "", 2000));
    for (int i = 0; i < 3; ++i)
        RTC_Inc_MarkCount();

    // Header: count, capacity 32, two zero words.
    EXPECT_EQ(2u, U32(0));
    EXPECT_EQ(32u, U32(4));
    EXPECT_EQ(0u, U32(8));
    EXPECT_EQ(0u, U32(12));
    // Record 0 at 16, record 1 at 16 + 116: magic, stamp, CRC-32 of the name, name, value.
    EXPECT_EQ(0x78673624u, U32(16));
    EXPECT_EQ(1000u, U32(20));
    EXPECT_EQ(0x33CC6FFBu, U32(24));
    EXPECT_EQ("Lot", Text(28));
    // "Lot" and its terminator take 4 of the 52 bytes, which leaves 48 that have to be zero.
    EXPECT_EQ(std::string(52 - 4, '\0'), Nvram().substr(28 + 4, 48)) << "the name field is zero-filled";
    EXPECT_EQ("17", Text(80));
    EXPECT_EQ(0x78673624u, U32(132));
    EXPECT_EQ(2000u, U32(136));
    EXPECT_EQ(0x39CA7DD0u, U32(140));
    EXPECT_EQ("Batch", Text(144));
    EXPECT_EQ("B9", Text(196));
    // Supplement 0 at 14928: CRC, stamp, text; the empty text wrote no supplement 1.
    EXPECT_EQ(0x33CC6FFBu, U32(14928));
    EXPECT_EQ(1000u, U32(14932));
    EXPECT_EQ("A-17", Text(14936));
    // Supplement 1 would start at 14928 + 60. Supplements share the index of their record, so the
    // place stays empty and is not given to a later record.
    EXPECT_EQ(0u, U32(14988));
    // The mark count at 32480.
    EXPECT_EQ(0x6A75C086u, U32(32480));
    EXPECT_EQ(3u, U32(32484));
    // The third word is the mark count at the last clearing, and no clearing has taken place.
    EXPECT_EQ(0u, U32(32488));

    Restart();
    std::string value, text;
    int time = 0;
    EXPECT_TRUE(Load("Lot", &value, &text, &time));
    EXPECT_EQ("17", value);
    EXPECT_EQ("A-17", text);
    EXPECT_EQ(1000, time);
}

TEST_F(RtcStoreTest, TheThirtyThirdNameReplacesTheOldest)
{
    for (int i = 0; i < 32; ++i) {
        std::string name = "S" + std::to_string(i);
        std::string value = "v" + std::to_string(i);
        // S7 gets stamp 50 and the others 100 to 131, so the oldest record is neither the first
        // nor the last slot. This tells a choice by stamp from a choice by position.
        ASSERT_TRUE(RTC_Store_Serial(name.c_str(), value.c_str(), "t", i == 7 ? 50 : 100 + i));
    }
    CLogCapture log;
    ASSERT_TRUE(RTC_Store_Serial("S32", "v32", "t", 500));

    EXPECT_EQ(32u, U32(0));
    // The new name lies in slot 7, at 16 + 7 * 116 + 12 = 840, where S7 was. The count stays at
    // 32.
    EXPECT_EQ("S32", Text(16 + 7 * 116 + 12));
    EXPECT_TRUE(log.Contains("Adding a serial number and head is at its limit of 32 serial number entries", LOGTO_SYSLOG));
    EXPECT_TRUE(log.Contains("Replacing serial number record: name:S7, value:v7", LOGTO_SYSLOG));
    EXPECT_EQ("v32", LoadValue("S32"));
    EXPECT_EQ("", LoadValue("S7"));
    // Both neighbours of slot 7 and both ends of the table are read, to show that the replacement
    // touched nothing beside it.
    for (int i : {0, 6, 8, 31})
        EXPECT_EQ("v" + std::to_string(i), LoadValue(("S" + std::to_string(i)).c_str())) << i;
}

// A name's CRC can be any value, 0 among them: it says nothing about the slot.
TEST_F(RtcStoreTest, ANameWhoseCrcIsZeroKeepsItsRecord)
{
    const char* zero = "SN_LFEILABJ";
    ASSERT_EQ(0u, CalcCRC32(0, zero, static_cast<int>(strlen(zero))));
    ASSERT_TRUE(RTC_Store_Serial(zero, "41", "z", 100));
    ASSERT_TRUE(RTC_Store_Serial("Lot", "7", "l", 200));
    // Time 0 keeps the stamp of an existing record, which is why 100 comes back after the restart
    // below.
    ASSERT_TRUE(RTC_Store_Serial(zero, "42", "z2", 0));
    EXPECT_EQ(2u, U32(0)) << "storing it again finds its own record";
    EXPECT_EQ(zero, Text(16 + 12));
    EXPECT_EQ("Lot", Text(16 + 116 + 12));
    EXPECT_EQ("42", LoadValue(zero));
    EXPECT_EQ("7", LoadValue("Lot"));

    Restart();
    // A search that took a CRC of 0 for a free slot would put Batch over record 0 and leave the
    // count at 2.
    ASSERT_TRUE(RTC_Store_Serial("Batch", "B1", "b", 300));
    EXPECT_EQ(3u, U32(0)) << "a new name is appended, not put over the first record";
    std::string value, text;
    int time = 0;
    EXPECT_TRUE(Load(zero, &value, &text, &time));
    EXPECT_EQ("42", value);
    EXPECT_EQ("z2", text);
    EXPECT_EQ(100, time);
    EXPECT_EQ("B1", LoadValue("Batch"));
}

TEST_F(RtcStoreTest, TimeStampsAndLongTexts)
{
    std::string value, text;
    int time = 0;
    ASSERT_TRUE(RTC_Store_Serial("Lot", "1", "t", 0));
    ASSERT_TRUE(Load("Lot", &value, &text, &time));
    int first = time;
    EXPECT_GT(first, 1600000000) << "a new record without a stamp gets the current time";

    ASSERT_TRUE(RTC_Store_Serial("Lot", "2", "t", 0));
    ASSERT_TRUE(Load("Lot", &value, &text, &time));
    EXPECT_EQ(first, time) << "time 0 keeps the stored stamp";
    EXPECT_EQ("2", value);
    ASSERT_TRUE(RTC_Store_Serial("Lot", "3", "t", 5));
    ASSERT_TRUE(Load("Lot", &value, &text, &time));
    EXPECT_EQ(5, time);
    EXPECT_EQ(1u, U32(0)) << "storing a name again adds no record";

    // The fields hold 52 bytes with the terminator, so 60 characters are cut to 51. The load below
    // passes the full 60 and still finds the record, so names that differ only after the 51st
    // character cannot be told apart by their stored text.
    std::string longName(60, 'n');
    std::string longValue(60, 'v');
    ASSERT_TRUE(RTC_Store_Serial(longName.c_str(), longValue.c_str(), std::string(60, 't').c_str(), 9));
    ASSERT_TRUE(Load(longName.c_str(), &value, &text, &time));
    EXPECT_EQ(std::string(51, 'v'), value);
    EXPECT_EQ(std::string(51, 't'), text);
    EXPECT_EQ(std::string(51, 'n'), Text(16 + 116 + 12));
}

TEST_F(RtcStoreTest, ARecordWithoutTextDeliversValueButFails)
{
    ASSERT_TRUE(RTC_Store_Serial("Lot", "42", "", 77));
    std::string value, text;
    int time = 0;
    // The missing supplement makes the load fail although the record was found. A caller that
    // looks at the result alone would miss the value 42.
    EXPECT_FALSE(Load("Lot", &value, &text, &time));
    EXPECT_EQ("42", value);
    EXPECT_EQ(77, time);
    EXPECT_FALSE(Load("Other", &value, &text, &time));
    EXPECT_FALSE(Load("", &value, &text, &time));
}

TEST_F(RtcStoreTest, ADamagedHeaderIsReplacedByAnEmptyOne)
{
    // A count of 40 cannot be right with a capacity of 32. Init succeeds all the same and starts
    // again from an empty header.
    int32_t header[4] = {40, 32, 0, 0};
    Poke(0, header, sizeof(header));
    ASSERT_TRUE(RTC_Init());
    EXPECT_EQ(0u, U32(0));
    EXPECT_EQ(32u, U32(4));
    EXPECT_EQ("", LoadValue("Lot"));
}

TEST_F(RtcStoreTest, ClearingIsDueAfterMoreThanTheInterval)
{
    // 5000 marks now and 4000 at the last clearing make 1000, which is not yet more than the
    // interval of 1000; the next mark makes it 1001.
    uint32_t record[3] = {0x6A75C086u, 5000, 4000};
    Poke(32480, record, sizeof(record));
    EXPECT_FALSE(RTC_Clearing_Due(1000)) << "1000 marks since the last clearing";
    // An interval of 0 switches the reminder off, or the 1000 marks since the last clearing would
    // make it due.
    EXPECT_FALSE(RTC_Clearing_Due(0));
    RTC_Inc_MarkCount();
    EXPECT_TRUE(RTC_Clearing_Due(1000)) << "1001 marks since the last clearing";
    EXPECT_EQ(5001u, U32(32484));
    RTC_Clearing_Done();
    EXPECT_FALSE(RTC_Clearing_Due(1000));
    // A finished clearing copies the mark count into the third word and leaves the count itself
    // running.
    EXPECT_EQ(5001u, U32(32488));

    Restart();
    MarkCountRecord read;
    RTC_Read_MarkCount(&read);
    EXPECT_EQ(5001u, read.uMarks);
    EXPECT_EQ(5001u, read.uMarksAtClearing);
}

TEST_F(RtcStoreTest, AMarkCountWithAnotherMagicReadsAsZeroAndIsRewritten)
{
    uint32_t record[3] = {0x12345678u, 99, 98};
    Poke(32480, record, sizeof(record));
    CLogCapture log;
    MarkCountRecord read;
    // This read also writes: finding a foreign magic, it puts a zeroed record on the chip, as the
    // checks of the image below show.
    RTC_Read_MarkCount(&read);
    EXPECT_EQ(0x6A75C086u, read.uMagic);
    EXPECT_EQ(0u, read.uMarks);
    EXPECT_EQ(0u, read.uMarksAtClearing);
    EXPECT_EQ(0x6A75C086u, U32(32480));
    EXPECT_EQ(0u, U32(32484));
    std::vector<SLogLine> lines = log.Lines();
    ASSERT_EQ(2u, lines.size()) << "one line, to syslog and standard error";
    EXPECT_EQ(LOGTO_SYSLOG, lines[0].iTarget);
    EXPECT_EQ(LOG_INFO, lines[0].iPriority);
    EXPECT_EQ("MarkCount Magic is wrong 305419896 != 1786101894 (correct)", lines[0].strText);
}

TEST_F(RtcStoreTest, AFailedReadDoesNotResetTheMarkCount)
{
    uint32_t record[3] = {0x6A75C086u, 700, 600};
    Poke(32480, record, sizeof(record));
    // Opened before the fault is set, because the 16 bytes of the header would not come through a
    // limit of 4.
    ASSERT_TRUE(RTC_Init());
    SetFault("read-limit 4");
    // The count cannot be read, so nothing may be written back. Taking the failed read for 0 would
    // store 1 over the 700.
    RTC_Inc_MarkCount();
    MarkCountRecord read;
    RTC_Read_MarkCount(&read);
    // The caller gets 0 here, but unlike with a wrong magic that 0 stays off the chip.
    EXPECT_EQ(0u, read.uMarks);
    SetFault("");
    EXPECT_EQ(700u, U32(32484)) << "the stored count survives";
    RTC_Inc_MarkCount();
    EXPECT_EQ(701u, U32(32484));
}

// A factory that returns no device makes the open fail, as on a machine without the chip.
std::unique_ptr<CDeviceStandIn> NoDevice(const char*, int) { return nullptr; }

TEST_F(RtcStoreTest, WithoutTheChipEveryOperationFails)
{
    SetStandInFactory("/dev/rtc", NoDevice);
    CLogCapture log;
    EXPECT_FALSE(RTC_Store_Serial("Lot", "1", "t", 1));
    EXPECT_TRUE(log.Contains("Could not open /dev/rtc to load/store serial numbers!", LOGTO_SYSLOG));
    EXPECT_TRUE(log.Contains("RTC not Initialized", LOGTO_STDOUT));
    EXPECT_EQ("", LoadValue("Lot"));
    RTC_Inc_MarkCount();
    EXPECT_FALSE(RTC_Clearing_Due(1));
    EXPECT_FALSE(RTC_Write_MarkCount(0x6A75C086u, 1, 0));
    SetStandInFactory("/dev/rtc", nullptr);

    // Here the chip opens, but half of the 16-byte header is missing, so the failure comes one
    // step later and has its own message.
    SetFault("read-limit 8");
    log.Clear();
    EXPECT_FALSE(RTC_Init());
    EXPECT_TRUE(log.Contains("Could not read /dev/rtc to load/store serial numbers. Read 8, expected 16", LOGTO_STDERR));
}

TEST_F(RtcStoreTest, AWriteCutShortIsReportedAndNeverReadsAsARecord)
{
    SetFault("write-limit 50");
    EXPECT_FALSE(RTC_Store_Serial("First", "1", "t", 5));
    SetFault("");
    EXPECT_EQ(0u, U32(0)) << "a new record that did not reach the chip is not counted";

    ASSERT_TRUE(RTC_Store_Serial("Lot", "1", "old", 10));
    ASSERT_TRUE(RTC_Store_Serial("Batch", "B1", "b", 20));

    CLogCapture log;
    SetFault("write-limit 50");
    EXPECT_FALSE(RTC_Store_Serial("Lot", "2", "new", 30));
    // The store first writes a copy of 196 bytes, and 50 of them arrive. The record itself is not
    // yet touched at that point, which is why the old one is whole after the restart.
    EXPECT_TRUE(log.Contains("numWritten = 50 SerialStoreJournal = 196\n", LOGTO_STDOUT));
    SetFault("");
    EXPECT_EQ(2u, U32(0));

    // After a restart the record is the old one, whole, rather than a mix of
    // old and new bytes; the records after it stay readable.
    Restart();
    EXPECT_EQ("1", LoadValue("Lot"));
    EXPECT_EQ("B1", LoadValue("Batch"));
    // The next store has to work in spite of the broken copy left behind, and it reuses the record
    // of that name: the count stays at 2.
    ASSERT_TRUE(RTC_Store_Serial("Lot", "3", "again", 50));
    EXPECT_EQ("3", LoadValue("Lot"));
    EXPECT_EQ("Lot", Text(16 + 12));
    EXPECT_EQ(2u, U32(0));

    SetFault("write-limit 0");
    EXPECT_FALSE(RTC_Store_Serial("Lot", "4", "t", 60));
    EXPECT_FALSE(RTC_Write_MarkCount(0x6A75C086u, 1, 0));
    SetFault("");
    EXPECT_EQ("3", LoadValue("Lot")) << "nothing reached the chip, so the record is intact";
}

// The chip as a power cut leaves it: the first writes of a store reach it,
// none after them.
int g_iWritesLeft = -1;
// Counts the writes let through whole, not the one that is cut. One uncut run thus tells a test
// how many cuts there are to try.
int g_iWrites = 0;
// Bytes that the write a cut stops takes before the power goes.
size_t g_uCutBytes = 0;

// Passes everything on to the simulated chip except the writes after the cut. Its settings are
// globals, as the store opens the device itself and the test never holds it.
class CCutRtc : public CDeviceStandIn {
public:
    CCutRtc() : m_pChip(CRtcSim::Open()) {}
    ssize_t Read(void* buf, size_t n) override { return m_pChip->Read(buf, n); }
    off_t Lseek(off_t offset, int whence) override { return m_pChip->Lseek(offset, whence); }
    int Ioctl(unsigned long request, intptr_t arg) override { return m_pChip->Ioctl(request, arg); }
    // With 1 write left and 5 cut bytes, the first write goes through, the second puts 5 bytes on
    // the chip and returns 5, and the third fails with EIO.
    ssize_t Write(const void* buf, size_t n) override
    {
        if (g_iWritesLeft == 0) {
            if (g_uCutBytes > 0 && n > 0) {
                const ssize_t put = m_pChip->Write(buf, std::min(n, g_uCutBytes));
                // Cleared so that a retry after the short write gets nothing more through: the
                // power is gone.
                g_uCutBytes = 0;
                return put;
            }
            errno = EIO;
            return -1;
        }
        // A negative value means no limit and is not counted down.
        if (g_iWritesLeft > 0)
            --g_iWritesLeft;
        ++g_iWrites;
        return m_pChip->Write(buf, n);
    }

private:
    std::unique_ptr<CDeviceStandIn> m_pChip;
};

std::unique_ptr<CDeviceStandIn> OpenCutRtc(const char*, int) { return std::unique_ptr<CDeviceStandIn>(new CCutRtc()); }

TEST_F(RtcStoreTest, ACutAtAnyWriteOfAStoreLeavesTheOldOrTheNewRecordWhole)
{
    struct Case {
        const char* name;
        const char* oldValue;  // nullptr: a new name
        const char* text;      // "": the supplement stays
    } cases[] = {
        {"Lot", "41", "t42"},
        {"Lot", "41", ""},
        {"Fresh", nullptr, "f1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " text '" + c.text + "'");
        ResetStandIns();
        // Each case starts from a blank chip, so the records of the case before cannot answer for
        // this one.
        std::remove(m_Root.SimFile(NVRAM).c_str());
        ASSERT_TRUE(RTC_Store_Serial("Lot", "41", "t41", 100));
        ASSERT_TRUE(RTC_Store_Serial("Batch", "B7", "b", 200));
        Restart();
        // Taken after the store is closed; the loop puts this image back before each cut.
        const std::string before = Nvram();
        SetStandInFactory("/dev/rtc", OpenCutRtc);
        // One whole store counts its writes.
        g_iWrites = 0;
        ASSERT_TRUE(RTC_Store_Serial(c.name, "42", c.text, 300));
        const int total = g_iWrites;
        Restart();
        // Runs from no write at all up to n equal to total, where nothing is cut and the store has
        // to succeed.
        for (int n = 0; n <= total; ++n) {
            SCOPED_TRACE("cut after write " + std::to_string(n));
            m_Root.WriteFile("/sim/rtc.nvram", before);
            ResetStandIns();
            g_iWritesLeft = n;
            g_iWrites = 0;
            const BOOL stored = RTC_Store_Serial(c.name, "42", c.text, 300);
            // The power is back before the store is opened again, since finishing or dropping an
            // interrupted store may itself need writes.
            g_iWritesLeft = -1;
            Restart();
            std::string value, text;
            int time = 0;
            const BOOL found = Load(c.name, &value, &text, &time);
            // The value decides which record is expected, and the other fields must belong to the
            // same one. A new value beside an old text would be a mix.
            if (value == "42") {
                EXPECT_TRUE(found);
                EXPECT_EQ(300, time);
                // An empty text leaves the stored supplement alone, so "t41" stays even beside the
                // new value.
                EXPECT_EQ(*c.text ? c.text : "t41", text);
            } else if (c.oldValue) {
                EXPECT_EQ(c.oldValue, value);
                EXPECT_EQ("t41", text);
            } else {
                EXPECT_FALSE(found);
                EXPECT_EQ("", value);
            }
            // Holds in one direction only: a store that reported failure may still show the new
            // value after the restart, but one that reported success must.
            EXPECT_TRUE(!stored || value == "42") << "a store reported done is there";
            EXPECT_EQ("B7", LoadValue("Batch")) << "the other records are untouched";
            Restart();
        }
        SetStandInFactory("/dev/rtc", nullptr);
        EXPECT_GE(total, 3) << "the copy, the record and the clearing of the copy";
    }
}

// The memory takes a write byte by byte: a cut inside any write of a piece
// leaves some of its bytes. The count then goes on from the old count or
// the new one, never from a mix of their bytes.
// Starting states: the record with its spare cleared, and the record written
// alone (as an older firmware writes it) beside a spare of another count
// whose magic alone was cleared.
TEST_F(RtcStoreTest, ACutInsideAnyWriteOfTheMarkCountKeepsTheOldOrTheNewCount)
{
    // Adding one gives 0x01000000, which changes all four bytes, so a mix shows up. With two bytes
    // written on a little-endian machine, for instance, the count would read 0x00FF0000.
    const uint32_t old = 0x00FFFFFF;
    const MarkCountRecord record = {MARK_COUNT_MAGIC, old, 5};
    MarkCountSpare stale = {{MARK_COUNT_MAGIC, 1, 5}, 0};
    // The check is computed while the magic is still in place. If a cut write then brings back
    // just the four magic bytes, this spare looks whole again with its count of 1, and the store
    // must not go on from that.
    stale.uCheck = CalcCRC32(0, &stale.record, static_cast<int>(sizeof(stale.record)));
    stale.record.uMagic = 0;
    for (bool staleSpare : {false, true}) {
        SCOPED_TRACE(staleSpare ? "beside a stale spare" : "spare cleared");
        m_Root.WriteFile("/sim/rtc.nvram", "");
        ResetStandIns();
        Poke(MARK_COUNT_OFFSET, &record, sizeof(record));
        if (staleSpare)
            Poke(MARK_COUNT_SPARE_OFFSET, &stale, sizeof(stale));
        const std::string before = Nvram();
        SetStandInFactory("/dev/rtc", OpenCutRtc);
        // Opened before the writes are counted, so that those of opening the store do not mix with
        // those of the increment.
        ASSERT_TRUE(RTC_Init());
        g_iWrites = 0;
        RTC_Inc_MarkCount();
        const int total = g_iWrites;
        EXPECT_GE(total, 2) << "the spare copy, then the record";
        RTC_Close();
        // Write 0 is the spare copy, write 1 the record, and later ones are taken to be at most
        // the size of the spare. Should one be shorter, CCutRtc takes the smaller size, so a
        // larger k just lets it through whole.
        const size_t sizes[] = {sizeof(MarkCountSpare), sizeof(MarkCountRecord), sizeof(MarkCountSpare)};
        for (int write = 0; write < total; ++write) {
            for (size_t k = 0; k < sizes[std::min(write, 2)]; ++k) {
                SCOPED_TRACE("cut after " + std::to_string(k) + " bytes of write " + std::to_string(write));
                m_Root.WriteFile("/sim/rtc.nvram", before);
                ResetStandIns();
                ASSERT_TRUE(RTC_Init());
                g_iWritesLeft = write;
                // With k at 0 the write fails outright and leaves no byte behind.
                g_uCutBytes = k;
                RTC_Inc_MarkCount();
                g_iWritesLeft = -1;
                g_uCutBytes = 0;
                Restart();
                // Three more marks show that the store can keep counting on what it recovered. The
                // end is 0x01000002 if the cut mark was lost and 0x01000003 if it was kept.
                for (int i = 0; i < 3; ++i)
                    RTC_Inc_MarkCount();
                Restart();
                MarkCountRecord read;
                RTC_Read_MarkCount(&read);
                EXPECT_TRUE(read.uMarks == old + 3 || read.uMarks == old + 4) << std::hex << read.uMarks;
                EXPECT_EQ(5u, read.uMarksAtClearing);
                // The count must be back in the record proper; it is not enough that it can be
                // rebuilt from the spare.
                EXPECT_EQ(read.uMarks, U32(MARK_COUNT_OFFSET + 4)) << "the record holds the count";
                // Closes the store before the next round replaces the image under it.
                Restart();
            }
        }
        SetStandInFactory("/dev/rtc", nullptr);
    }
}

}  // namespace
