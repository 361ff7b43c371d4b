// The host parser fed through a ring as the transports fill it: framing,
// incomplete messages, refused framing, unknown magics and the stream's
// gates, with every reply caught at the write callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "CCircBuffer.h"
#include "Device.h"
#include "FileMessages.h"
#include "MarkLogFile.h"
#include "DataParser.h"
#include "HostClient.h"
#include "Log.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// Global because the write callback is a plain function without a context pointer. Log lines for
// the host arrive here too, mixed with the real replies.
std::vector<Bytes> g_Replies;

int CaptureReply(const void* pBuffer, int iLength, int, int)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
    // The bytes are copied, since the buffer belongs to the caller. Returning the full length
    // reports the write as complete.
    g_Replies.emplace_back(p, p + iLength);
    return iLength;
}

// Eight bytes: magic, code, a word left at 0, and the value. The reply is read back at the same
// offsets.
Bytes Control(uint16_t code, uint16_t value)
{
    Bytes m;
    AppendU16(&m, CONTROL_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU16(&m, 0);
    AppendU16(&m, value);
    return m;
}

// Twelve bytes, with the two 32-bit words at offsets 4 and 8.
Bytes Data(uint16_t code, uint32_t word1, uint32_t word2)
{
    Bytes m;
    AppendU16(&m, DATA_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU32(&m, word1);
    AppendU32(&m, word2);
    return m;
}

// The size field follows the payload unless a declared size is given, which lets a test announce a
// length that the bytes do not have. 0xFFFFFFFF stands for "not given" and so cannot itself be
// declared.
Bytes Entity(uint16_t type, const Bytes& payload, uint16_t power = 0, uint32_t declaredSize = 0xFFFFFFFF)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    AppendU32(&m, declaredSize != 0xFFFFFFFF ? declaredSize : static_cast<uint32_t>(payload.size()));
    // Only types up to this limit carry a parameter block between header and payload; the
    // end-of-piece and end-of-mark messages are built without one.
    if (type <= ENTITY_LAST_WITH_PARAMS) {
        unsigned char block[ENTITY_PARAMS_SIZE];
        SEntityParams params = {20000, 20000, 0, 0, 450, 250, 350, 0, ENTITY_MODE_LASER_ON, power, 0, 20000, 0};
        EncodeEntityParams(block, params);
        m.insert(m.end(), block, block + ENTITY_PARAMS_SIZE);
    }
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

Bytes Line(float x0, float y0, float x1, float y1)
{
    Bytes p;
    for (float v : {x0, y0, x1, y1})
        AppendF32(&p, v);
    return p;
}

// Only the leading 16-bit words; callers resize or append to reach the full length of the message.
Bytes Header(uint16_t magic, std::initializer_list<uint16_t> words)
{
    Bytes m;
    AppendU16(&m, magic);
    for (uint16_t w : words)
        AppendU16(&m, w);
    return m;
}

class DataParserTest : public CTempRootTest {
protected:
    // Members are initialised in the order they are declared, so Publish() runs after the mark log
    // is built and before the engine and the parser, which can then find it through g_pMarkLog.
    DataParserTest() : m_Ring(65536, SEMKEY_ARBITER_RING), m_MarkLog(8, 8), m_bLogPublished(Publish(&m_MarkLog)),
                       m_Parser(&m_Engine)
    {
        g_Replies.clear();
        g_bPowerWarned = 0;  // the warning is once per program run
        m_Parser.SetWriteCB(CaptureReply);
        fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    }
    ~DataParserTest() override
    {
        // The flags and pointers are shared by the whole process. This body runs before the
        // members are destroyed, so g_pMarkLog is cleared while the log it points to still exists.
        ClearProgramFlags(~0);
        DevClose(fdXil);
        fdXil = -1;
        g_pMarkLog = nullptr;
    }

    // Returns a value only so that it can be called from the initialiser list.
    static bool Publish(CMarkLogFile* pLog)
    {
        g_pMarkLog = pLog;
        return true;
    }

    // Mark-log lines that reached the host.
    bool HostLogged(const std::string& text) const
    {
        // Log lines travel as FILE messages with a subtype of their own; the text is looked for
        // behind the header.
        for (const Bytes& m : g_Replies)
            if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARKLOG_LINE &&
                std::string(m.begin() + FILE_HEADER_SIZE, m.end()).find(text) != std::string::npos)
                return true;
        return false;
    }

    void Put(const Bytes& message)
    {
        // The parser expects the bytes as a host sends them, so they are scrambled before they go
        // into the ring.
        Bytes scrambled = CHostClient::Scrambled(message);
        int n = static_cast<int>(scrambled.size());
        ASSERT_TRUE(m_Ring.Write(reinterpret_cast<const char*>(scrambled.data()), &n));
    }

    CLogCapture m_Log;
    CCircBuffer m_Ring;
    CMarkLogFile m_MarkLog;
    bool m_bLogPublished;
    CMarkEngine m_Engine;
    CDataParser m_Parser;
};

// Each message is complete only with its last byte: until then the ring
// keeps every byte and nothing is answered.
TEST_F(DataParserTest, AMessageWaitsInTheRingUntilItsLastByte)
{
    Bytes zone = Header(TIME_MAGIC_NUM, {TIME_CODE_ZONE});
    zone.resize(TIME_ZONE_SIZE, 0);
    // The fifth word after the subtype position counts from the magic as offset 10 and declares
    // five data bytes, which the resize below adds behind the header.
    Bytes file = Header(FILE_MAGIC_NUM, {FILE_SUBTYPE_SPACE, 0, 0, 1, 5, 0, 0, 0, 0});
    file.resize(FILE_HEADER_SIZE + 5, 'x');
    // This code takes one more 32-bit word than other data messages, so it is complete at 16 bytes
    // and not at 12.
    Bytes radial = Data(DATA_CODE_RADIAL_IO_SETUP, 0x1000, 0x10001);
    AppendU32(&radial, 7);
    const struct {
        const char* name;
        Bytes message;
    } cases[] = {
        {"control", Control(0, 0)},
        {"time", [] { Bytes t = Header(TIME_MAGIC_NUM, {0}); t.resize(TIME_HEADER_SIZE, 0); return t; }()},
        {"time zone", zone},
        {"file", file},
        {"radial setup", radial},
        {"line", Entity(ENTITY_LINE, Line(0, 0, 0.1f, 0.1f))},
        {"end of piece", Entity(ENTITY_END_PIECE, {})},
    };
    for (const auto& c : cases) {
        // Scrambled once as a whole and then split, so that the two stores join into one sound
        // message.
        Bytes scrambled = CHostClient::Scrambled(c.message);
        int n = static_cast<int>(scrambled.size()) - 1;
        ASSERT_TRUE(m_Ring.Write(reinterpret_cast<const char*>(scrambled.data()), &n));
        EXPECT_EQ(0, m_Parser.ProcessMessages(&m_Ring)) << c.name;
        // The incomplete message is only looked at: the count shows that no byte was taken out.
        EXPECT_EQ(static_cast<int>(scrambled.size()) - 1, m_Ring.GetCount()) << c.name;
        n = 1;
        ASSERT_TRUE(m_Ring.Write(reinterpret_cast<const char*>(&scrambled.back()), &n));
        // The return value is the number of bytes consumed, here the whole message.
        EXPECT_EQ(static_cast<int>(c.message.size()), m_Parser.ProcessMessages(&m_Ring)) << c.name;
        EXPECT_EQ(0, m_Ring.GetCount()) << c.name;
    }
}

// A size no sound message has would stall or overflow the channel: the ring
// is emptied with a log line, and the next message is served again.
TEST_F(DataParserTest, ABadSizeEmptiesTheRingAndTheChannelGoesOn)
{
    // The 20 header bytes and 8173 data bytes make 8193, one more than the limit.
    Bytes longFile = Header(FILE_MAGIC_NUM, {FILE_SUBTYPE_DOWNLOAD, 0, 1, 1, 8173, 0, 0, 0, 0});
    // The stream row also ends at 8193, from 8 header bytes and 8185 declared. 0xFFFFFFF0 plus 16
    // or more wraps a 32-bit sum round to a small total. A parameter total of 7 or 0 is less than
    // the 8 bytes of the table's own header.
    const struct {
        const char* name;
        Bytes message;
    } cases[] = {
        {"file over 8192 bytes", longFile},
        {"wrapping data size", Entity(ENTITY_LINE, Line(0, 0, 1, 1), 100, 0xFFFFFFF0u)},
        {"stream message over 8192 bytes", Entity(ENTITY_RASTER_NP, Bytes(16, 0), 0, 8185)},
        {"param table below its header", Header(PARAM_MAGIC_NUM, {PARAM_CODE_GET, 1, 7})},
        {"param table of size 0", Header(PARAM_MAGIC_NUM, {PARAM_CODE_GET, 1, 0})},
    };
    for (const auto& c : cases) {
        m_Log.Clear();
        g_Replies.clear();
        Put(c.message);
        Put(Control(0, 0));  // behind the bad bytes: flushed with them
        // Flushed bytes are not counted as processed, so the result is 0 although the ring ends up
        // empty.
        EXPECT_EQ(0, m_Parser.ProcessMessages(&m_Ring)) << c.name;
        EXPECT_EQ(0, m_Ring.GetCount()) << c.name;
        EXPECT_TRUE(m_Log.Contains("flushing the buffers")) << c.name;
        EXPECT_TRUE(g_Replies.empty()) << c.name;
        // Sent after the flush, this message must be answered normally, which shows that no state
        // of the bad one is left.
        Put(Control(0, 0));
        EXPECT_EQ(CONTROL_SIZE, m_Parser.ProcessMessages(&m_Ring)) << c.name;
        EXPECT_EQ(1u, g_Replies.size()) << c.name;
    }
}

// A primitive's block without data still has a known length: that message
// goes alone, and the one behind it is served.
TEST_F(DataParserTest, AStreamBlockWithoutDataIsDroppedAlone)
{
    const struct {
        const char* name;
        Bytes message;
    } cases[] = {
        {"line without data", Entity(ENTITY_LINE, {}, 100, 0)},
        {"raster row without data", Entity(ENTITY_RASTER, {}, 100, 0)},
    };
    for (const auto& c : cases) {
        m_Log.Clear();
        g_Replies.clear();
        Put(c.message);
        Put(Control(0, 0));
        // One call takes both messages: the header with its parameter block, then the control
        // message behind it.
        EXPECT_EQ(ENTITY_PARAM_HEADER_SIZE + CONTROL_SIZE, m_Parser.ProcessMessages(&m_Ring)) << c.name;
        EXPECT_EQ(0, m_Ring.GetCount()) << c.name;
        EXPECT_FALSE(m_Log.Contains("flushing the buffers")) << c.name;
        // The single reply belongs to the control message; the dropped block is not answered.
        EXPECT_EQ(1u, g_Replies.size()) << c.name;
    }
}

TEST_F(DataParserTest, UnknownBytesAreLookedAtTwentyOneTimesThenFlushedOnce)
{
    Put(Header(0x1234, {0, 0, 0, 0, 0}));
    Put(Control(0, 0));
    // The counter is global, so looks left over from elsewhere would bring the flush forward.
    g_nUnknownMagic = 0;
    // A single call goes through all the looks and ends in the flush, which also takes the sound
    // control message behind the unknown bytes and sets the counter back to 0.
    EXPECT_EQ(0, m_Parser.ProcessMessage(&m_Ring));
    EXPECT_EQ(0, m_Ring.GetCount());
    EXPECT_EQ(0, g_nUnknownMagic);
    int lines = 0;
    // Counted by exact text and target, because a plain search could not tell one line from
    // several.
    for (const SLogLine& line : m_Log.Lines())
        if (line.iTarget == LOGTO_SYSLOG &&
            line.strText == "Unrecognized entity magic number 0x1234,flushing the buffers.")
            ++lines;
    EXPECT_EQ(1, lines);

    // Fewer than eight bytes are not judged at all.
    Put(Bytes{0x12, 0x34, 0x56});
    EXPECT_EQ(0, m_Parser.ProcessMessage(&m_Ring));
    // The three bytes stay in the ring to wait for more.
    EXPECT_EQ(3, m_Ring.GetCount());
}

TEST_F(DataParserTest, PadRecordsAreConsumedAndCheckedForSizeAndType)
{
    // A wrong type or a wrong size brings a warning only. The record is still taken at its fixed
    // length, so a declared size of 9 does not pull in a byte of the next message.
    const struct {
        uint16_t type;
        uint32_t size;
        bool warned;
    } cases[] = {{PAD_TYPE, 8, false}, {27, 8, true}, {PAD_TYPE, 9, true}};
    for (const auto& c : cases) {
        m_Log.Clear();
        Bytes pad = Header(PAD_MAGIC_NUM, {c.type});
        AppendU32(&pad, c.size);
        Put(pad);
        EXPECT_EQ(PAD_RECORD_SIZE, m_Parser.ProcessMessages(&m_Ring));
        EXPECT_EQ(c.warned, m_Log.Contains("Incorrect Pad Entity processed")) << c.type << " " << c.size;
    }
}

TEST_F(DataParserTest, MainChannelDataIsRefusedInStandaloneModeAndUnknownCodesAreLogged)
{
    // A standalone head drops the message before its code is looked at, so the unknown code is
    // logged only in the row that is not standalone. The test-mark flag lifts the refusal.
    const struct {
        const char* name;
        int standalone;
        int testMark;
        uint16_t code;
        size_t replies;
        const char* log;
    } cases[] = {
        {"io read", 0, 0, DATA_CODE_IO_ACCESS, 1, nullptr},
        {"io read, standalone", 1, 0, DATA_CODE_IO_ACCESS, 0, nullptr},
        {"io read, standalone test mark", 1, PROGFLAG_TEST_MARK, DATA_CODE_IO_ACCESS, 1, nullptr},
        {"uptime on main", 0, 0, DATA_CODE_GET_UPTIME, 0, "Unhandled Data Header type:23, in main stream"},
        {"uptime on main, standalone", 1, 0, DATA_CODE_GET_UPTIME, 0, nullptr},
    };
    // The first character is input bit 0: "10100000" sets bits 0 and 2, which reads as 0x05.
    m_Root.WriteFile("/sim/inputs", "10100000\n");
    for (const auto& c : cases) {
        g_Replies.clear();
        m_Log.Clear();
        // Both switches are written for each row, so no row depends on the one before.
        m_Parser.m_bStandalone = c.standalone;
        g_ProgramFlags = c.testMark;
        Put(Data(c.code, IO_ACCESS_READ, 0));
        // A refused message is consumed in full as well; left in the ring it would block those
        // behind it.
        EXPECT_EQ(DATA_HEADER_SIZE, m_Parser.ProcessMessages(&m_Ring)) << c.name;
        // Must stop the test on a mismatch, since the first reply is read next.
        ASSERT_EQ(c.replies, g_Replies.size()) << c.name;
        if (c.replies) {
            EXPECT_EQ(0x05u, ReadU32(g_Replies[0], 8) & 0xFF) << c.name;
        }
        // Without an expected line both sides are false and this proves nothing, hence the
        // separate check below.
        EXPECT_EQ(c.log != nullptr, c.log && m_Log.Contains(c.log)) << c.name;
        if (!c.log) {
            EXPECT_FALSE(m_Log.Contains("Unhandled Data Header")) << c.name;
        }
    }
}

TEST_F(DataParserTest, ThePowerFactorStopsAtFullPowerAndWarnsOnce)
{
    // 1.1 * 1000 gives 1100, but 1.1 * 4000 gives 4400, above the full power of 4095: the
    // message's own 4000 is then used, not 4095. 0.5 * 3 = 1.5 is rounded up to 2.
    const struct {
        float factor;
        uint16_t power;
        uint16_t expected;
        bool warned;
    } cases[] = {
        {1.0f, 4095, 4095, false}, {1.1f, 1000, 1100, false}, {1.1f, 4000, 4000, true},
        {1.1f, 4000, 4000, false},  // once until the next lens message
        {0.5f, 3, 2, false},
    };
    for (const auto& c : cases) {
        g_Replies.clear();
        m_Parser.m_fPowerAdjust = c.factor;
        Put(Entity(ENTITY_LINE, Line(0, 0, 0.01f, 0), c.power));
        m_Parser.ProcessMessages(&m_Ring);
        // The parameter block keeps the values of the last message served, so the adjusted power
        // can be read after the call.
        EXPECT_EQ(c.expected, m_Parser.m_ParamBlock.wPower) << c.factor << " " << c.power;
        EXPECT_EQ(c.warned, HostLogged("TalPowerAdjust exceeds Max.Laser Power")) << c.factor << " " << c.power;
    }
    Bytes lens = Header(LENS_MAGIC_NUM, {0});
    lens.resize(LENS_SIZE, 0);
    Put(lens);
    Put(Entity(ENTITY_LINE, Line(0, 0, 0.01f, 0), 4000));
    // The last row left the factor at 0.5, with which 4000 would stay below the limit and no
    // warning could come. The lens message and the line are both served by the one call below.
    m_Parser.m_fPowerAdjust = 1.1f;
    g_Replies.clear();
    m_Parser.ProcessMessages(&m_Ring);
    EXPECT_TRUE(HostLogged("TalPowerAdjust exceeds Max.Laser Power")) << "a lens message re-arms the warning";
}

// After an abort only the end of mark gets through; it reports the abort's
// servo status once.
TEST_F(DataParserTest, AnAbortedStreamDrainsUntilTheEndOfMark)
{
    // Keeps the data messages only, as the mark-log lines come through the same callback and would
    // upset the counts.
    auto dataReplies = [] {
        std::vector<Bytes> data;
        for (const Bytes& m : g_Replies)
            if (ReadU16(m, 0) == DATA_MAGIC_NUM)
                data.push_back(m);
        return data;
    };
    // The state an abort leaves behind is set by hand: the pending flag and the servo status to
    // report.
    m_Parser.m_bAbortPending = 1;
    m_Parser.m_iAbortStatus = 0x2000;
    Put(Entity(ENTITY_END_PIECE, {}));
    EXPECT_EQ(ENTITY_HEADER_SIZE, m_Parser.ProcessMessages(&m_Ring));
    EXPECT_TRUE(g_Replies.empty()) << "the end of a piece is swallowed";
    Put(Entity(ENTITY_END_MARK, {}));
    EXPECT_EQ(ENTITY_HEADER_SIZE, m_Parser.ProcessMessages(&m_Ring));
    ASSERT_EQ(1u, dataReplies().size());
    // A copy, because the list returned by the lambda is gone at the end of the statement.
    const Bytes report = dataReplies()[0];
    EXPECT_EQ(DATA_CODE_ABORT_MARK, ReadU16(report, 2));
    // The status is in the first data word; the second is 0.
    EXPECT_EQ(0x2000u, ReadU32(report, 4));
    EXPECT_EQ(0u, ReadU32(report, 8));
    EXPECT_TRUE(HostLogged("Received ABORT_MARK, status is 0x2000"));
    EXPECT_EQ(0, m_Parser.m_bAbortPending);
    Put(Entity(ENTITY_END_MARK, {}));
    m_Parser.ProcessMessages(&m_Ring);
    EXPECT_EQ(1u, dataReplies().size()) << "no second report without a new abort";
}

TEST_F(DataParserTest, ControlSetsAndReadsTheIoConfigurationBit)
{
    // The rows build on each other: the bit set by the first is read by the second, and the one
    // cleared by the third is read by the fourth. Codes 0 and 2 both read, and a read is answered
    // with 1 in the word at offset 4, a set with 0.
    const struct {
        uint16_t code;
        uint16_t value;
        uint16_t replyWord;
        uint16_t replyValue;
    } cases[] = {{CONTROL_CODE_SET, 1, 0, 1}, {0, 0, 1, 1}, {CONTROL_CODE_SET, 0, 0, 0}, {2, 0, 1, 0}};
    for (const auto& c : cases) {
        g_Replies.clear();
        Put(Control(c.code, c.value));
        EXPECT_EQ(CONTROL_SIZE, m_Parser.ProcessMessages(&m_Ring));
        ASSERT_EQ(1u, g_Replies.size());
        // The reply repeats the request's code with the OK offset added.
        EXPECT_EQ(c.code + CONTROL_REPLY_OK, ReadU16(g_Replies[0], 2));
        EXPECT_EQ(c.replyWord, ReadU16(g_Replies[0], 4)) << c.code << " " << c.value;
        EXPECT_EQ(c.replyValue, ReadU16(g_Replies[0], 6)) << c.code << " " << c.value;
    }
}

}  // namespace

namespace {

// One raw entry of a parameter table: size 0 takes the entry's own length.
struct SRawEntry {
    // A size other than 0 is written as it stands, even when it contradicts the bytes that follow.
    uint16_t size;
    uint16_t type;
    std::string name;
    // False leaves out the NUL behind the name, so the value or the next bytes follow it directly.
    bool bNameNul;
    Bytes value;
};

// The table's total is its length unless given; the count is the entries'.
Bytes RawParamTable(uint16_t code, const std::vector<SRawEntry>& entries, int total = -1, int count = -1)
{
    // Space for the header is reserved first and filled at the end, when the length of the table
    // is known.
    Bytes t(PARAM_HEADER_SIZE, 0);
    for (const SRawEntry& e : entries) {
        // Entry header, name, its NUL if wanted, and value: "ModbusUserFunction" with a 4-byte
        // value takes 4 + 18 + 1 + 4 = 27 bytes.
        const size_t own = PARAM_ENTRY_HEADER_SIZE + e.name.size() + (e.bNameNul ? 1 : 0) + e.value.size();
        AppendU16(&t, e.size ? e.size : static_cast<uint32_t>(own));
        AppendU16(&t, e.type);
        t.insert(t.end(), e.name.begin(), e.name.end());
        if (e.bNameNul)
            t.push_back(0);
        t.insert(t.end(), e.value.begin(), e.value.end());
    }
    unsigned char h[PARAM_HEADER_SIZE];
    // A given total or count replaces the true one without changing the entries, which is how the
    // tables that contradict themselves are made. -1 means "not given", so 0 can be passed.
    EncodeParamHeader(h, SParamHeader{code, static_cast<uint16_t>(count >= 0 ? count : static_cast<int>(entries.size())),
                                      static_cast<uint16_t>(total >= 0 ? total : static_cast<int>(t.size()))});
    std::copy(h, h + PARAM_HEADER_SIZE, t.begin());
    return t;
}

Bytes Word(uint32_t v)
{
    Bytes b;
    AppendU32(&b, v);
    return b;
}

// Names and types of a table the parser sent, walked by the same size rule.
std::vector<std::pair<std::string, uint32_t>> ReplyEntries(const Bytes& t, size_t upTo)
{
    std::vector<std::pair<std::string, uint32_t>> out;
    size_t at = PARAM_HEADER_SIZE;
    // Five bytes are the least an entry can have, four of header and the NUL of an empty name. The
    // count also ends the walk if an entry's size does not move it forward.
    for (uint32_t i = 0; i < ReadU16(t, 4) && i < upTo && at + 5 <= t.size(); ++i) {
        out.emplace_back(std::string(reinterpret_cast<const char*>(&t[at + 4])), ReadU16(t, at + 2));
        at += ReadU16(t, at);
    }
    return out;
}

}  // namespace

// Every entry of a get or set is checked against its table before it is
// read: the walk stops at the first entry that does not fit, and a set
// value the entry does not hold in full is not stored.
TEST_F(DataParserTest, ParameterEntriesAreWalkedOnlyWhileTheyFitTheTable)
{
    // The first entry is sound and takes 24 bytes. It shows that a bad second entry ends the walk
    // without costing the first its answer.
    const SRawEntry level = {0, PARAM_TYPE_INT, "TalMarkLogLevel", true, Word(0)};
    const SRawEntry function = {0, PARAM_TYPE_INT, "ModbusUserFunction", true, Word(0)};
    const int whole = static_cast<int>(RawParamTable(PARAM_CODE_GET, {level, function}).size());
    // With the 8-byte header the sound table has 8 + 24 + 27 = 59 bytes. Size 28 reaches one byte
    // past that, a total of 58 cuts the second entry, and a total of 18 cuts the first. Size 4
    // leaves no room for a name, while size 5 just holds an empty one and is answered.
    const struct {
        const char* name;
        SRawEntry second;
        int total;
        int count;
        size_t answered;
    } gets[] = {
        {"both fit", function, -1, -1, 2},
        {"size 4", {4, PARAM_TYPE_INT, "ModbusUserFunction", true, Word(0)}, -1, -1, 1},
        {"size 5, empty name", {5, PARAM_TYPE_INT, "", true, {}}, -1, -1, 2},
        {"one byte past the total", {28, PARAM_TYPE_INT, "ModbusUserFunction", true, Word(0)}, -1, -1, 1},
        {"name without NUL", {0, PARAM_TYPE_INT, "ModbusUserFunction", false, {}}, -1, -1, 1},
        {"NUL only past the entry", {6, PARAM_TYPE_INT, "ModbusUserFunction", true, Word(0)}, -1, -1, 1},
        {"total cuts the second", function, whole - 1, -1, 1},
        {"total below the first", function, PARAM_HEADER_SIZE + 10, -1, 0},
        {"count of one", function, -1, 1, 1},
    };
    for (const auto& c : gets) {
        SCOPED_TRACE(c.name);
        g_Replies.clear();
        Bytes table = RawParamTable(PARAM_CODE_GET, {level, c.second}, c.total, c.count);
        // With these bytes present, an entry of size 28 lies within the buffer but not within the
        // table, so the table's total has to stop the walk.
        table.resize(table.size() + 8, 0xEE);  // bytes past the table are never read as entries
        // Called directly, without the ring, so that the framing checks do not turn the table away
        // first.
        ASSERT_EQ(1, m_Parser.HandleParams(table.data(), 1));
        ASSERT_EQ(1u, g_Replies.size());
        const Bytes& reply = g_Replies[0];
        EXPECT_EQ(reply.size(), ReadU16(reply, 6)) << "the total is the reply's length";
        // The count in the reply is that of the entries answered, not that of the request.
        ASSERT_EQ(c.answered, ReadU16(reply, 4));
        const auto entries = ReplyEntries(reply, c.answered);
        if (c.answered > 0) {
            EXPECT_EQ("TalMarkLogLevel", entries[0].first);
        }
        if (c.answered > 1) {
            EXPECT_EQ(c.second.name, entries[1].first);
        }
    }

    // Sets: a value shorter than its type leaves the store alone and comes
    // back with type 0.
    const struct {
        const char* name;
        SRawEntry entry;
        uint32_t type;
        // For a text this is only a mark that something was stored; the text itself is compared
        // with "ab" below.
        uint32_t stored;  // the value the store then holds; 0: nothing stored
    } sets[] = {
        {"int of 4 bytes", {0, PARAM_TYPE_INT, "TalSizeInt", true, Word(7)}, PARAM_TYPE_INT, 7},
        {"int of 2 bytes", {0, PARAM_TYPE_INT, "TalShortInt", true, Bytes{7, 0}}, PARAM_TYPE_NONE, 0},
        {"range of 4 bytes", {0, PARAM_TYPE_IP_RANGE, "TalShortRange", true, Word(0x0100007F)}, PARAM_TYPE_NONE, 0},
        {"text with NUL", {0, PARAM_TYPE_TEXT, "TalSizeText", true, Bytes{'a', 'b', 0}}, PARAM_TYPE_TEXT, 1},
        {"text without NUL", {0, PARAM_TYPE_TEXT, "TalOpenText", true, Bytes{'a', 'b'}}, PARAM_TYPE_NONE, 0},
        {"text with no value", {0, PARAM_TYPE_TEXT, "TalNoText", true, {}}, PARAM_TYPE_NONE, 0},
    };
    for (const auto& c : sets) {
        SCOPED_TRACE(c.name);
        g_Replies.clear();
        Bytes table = RawParamTable(PARAM_CODE_SET, {c.entry});
        ASSERT_EQ(1, m_Parser.HandleParams(table.data(), 1));
        ASSERT_EQ(1u, g_Replies.size());
        const auto entries = ReplyEntries(g_Replies[0], 1);
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(c.type, entries[0].second);
        // Each row uses a name of its own, so a value stored by one row cannot hide a missing or
        // unwanted store in another. A type of 0 means that the store holds nothing under the
        // name.
        const SYSPARAM_VALUE held = GetSysParams()->GetRawValue(c.entry.name.c_str());
        EXPECT_EQ(c.stored != 0, held.iType != 0);
        CString text;
        if (c.type == PARAM_TYPE_INT) {
            EXPECT_EQ(c.stored, held.uValue);
        } else if (c.stored) {
            ASSERT_EQ(SYSPARAM_OK, GetSysParams()->GetValue(c.entry.name.c_str(), text));
            // The stored length is 2: the NUL that must be in the entry does not count as text.
            EXPECT_EQ("ab", std::string(text.m_pData, static_cast<size_t>(text.m_iLength)));
        }
    }
}

// A host leaves with a message cut short and the next host's whole messages
// follow at once, stored by another thread while the parser turns, as the
// head's reader and parser do. Wherever the stores fall between the
// parser's looks, the cut bytes are dropped alone, and every message of the
// next host is answered.
TEST_F(DataParserTest, ACutMessageAtALeaveIsDroppedWhereverTheNextHostsBytesFall)
{
    // Where the two threads meet can differ from round to round, so many rounds are run to cover
    // different positions of the stores.
    const int kRounds = 300;
    const int kNext = 6;
    // Points at a member of the fixture and is therefore cleared again at the end of the test.
    g_HostRing = &m_Ring;
    const Bytes space = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    // Eight bytes are less than a FILE header. If they stayed in the ring, the start of the next
    // host's first message would be taken for their missing rest and the framing would be lost.
    const Bytes cut(space.begin(), space.begin() + 8);
    Bytes next;
    for (int i = 0; i < kNext; ++i)
        next.insert(next.end(), space.begin(), space.end());
    // Returns the result instead of asserting, because it runs in the feeder thread; the test
    // thread checks it after the join.
    const auto store = [&](const Bytes& bytes) {
        int n = static_cast<int>(bytes.size());
        return m_Ring.Write(reinterpret_cast<const char*>(bytes.data()), &n) != 0;
    };
    // Counts over all rounds, as the replies are not cleared in between; log lines and other
    // messages are left out.
    const auto answered = [&] {
        size_t n = 0;
        for (const Bytes& m : g_Replies)
            n += ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_SPACE ? 1 : 0;
        return n;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both flags are shared between the feeder and this thread, so they are atomic. bFed is
        // set last, when all stores of the round are done.
        std::atomic<bool> bFed{false};
        std::atomic<bool> bStored{true};
        std::thread feeder([&] {
            bStored = store(cut);
            // The leave must come after the cut bytes and before the next host's, as it marks
            // where the one host's bytes end.
            m_Parser.HostLeft(URGENT_FROM_HOST, HOST_LEFT_MAIN);
            bStored = bStored && store(next);
            bFed = true;
        });
        // The parser's turns while the stores come.
        while (!bFed)
            m_Parser.ProcessMessages(&m_Ring);
        // Joined before an assertion can leave the function, since destroying a running
        // std::thread ends the program.
        feeder.join();
        ASSERT_TRUE(bStored);
        // The last stores may have come after the parser's last turn, so it is turned further
        // until the round's answers are there.
        ASSERT_TRUE(WaitUntil([&] {
            m_Parser.ProcessMessages(&m_Ring);
            return answered() >= static_cast<size_t>(kNext * (round + 1));
        })) << answered() << " answered";
        // The wait ends at "at least"; this check also rules out extra answers. After the third
        // round the count must be 3 * 6 = 18.
        ASSERT_EQ(static_cast<size_t>(kNext * (round + 1)), answered());
        ASSERT_EQ(0, m_Ring.GetCount());
    }
    // The cut bytes must go by way of the leave; a flush would have taken messages of the next
    // host with them.
    EXPECT_FALSE(m_Log.Contains("flushing the buffers"));
    g_HostRing = nullptr;
}
