// User-function sub-commands answered by the marking program: the request
// each one sends to the marking program, and the reply each of the marking
// program's answers gives the master.
#include <sys/statvfs.h>

#include <array>
#include <climits>

#include "ModbusFixture.h"

namespace {

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string HexOf(const std::string& text) { return ToHex(Text(text)); }

void AppendLE(Bytes* pMessage, uint32_t uValue, int iBytes)
{
    for (int i = 0; i < iBytes; ++i)
        pMessage->push_back(static_cast<unsigned char>(uValue >> (8 * i)));
}

// A FILE message written out field by field: subtype, chunk count, data
// length, the words at +12 and +16, then the data.
Bytes FileRequest(int iSubtype, int iChunkCount, uint32_t uWord12, uint32_t uWord16, const Bytes& data = {})
{
    Bytes m = {0x53, 0x34};
    AppendLE(&m, static_cast<uint32_t>(iSubtype), 2);
    AppendLE(&m, 0, 4);  // reserved and chunk index
    AppendLE(&m, static_cast<uint32_t>(iChunkCount), 2);
    AppendLE(&m, static_cast<uint32_t>(data.size()), 2);
    AppendLE(&m, uWord12, 4);
    AppendLE(&m, uWord16, 4);
    return m + data;
}

// A 20-byte TIME message: the code, then year, month, day of week, day,
// hour, minute, second and milliseconds.
Bytes TimeMessage(uint16_t uCode, const std::array<uint16_t, 8>& fields)
{
    Bytes m = {0x63, 0x84};
    AppendLE(&m, uCode, 2);
    for (uint16_t field : fields)
        AppendLE(&m, field, 2);
    return m;
}

// The 68-byte time-zone form: the text from byte 8, NUL-padded.
Bytes ZoneMessage(uint16_t uCode, const std::string& zone)
{
    Bytes m = {0x63, 0x84};
    AppendLE(&m, uCode, 2);
    AppendLE(&m, 0, 4);
    m = m + Text(zone);
    m.resize(68, 0);
    return m;
}

Bytes DataWithText(uint16_t code, uint32_t word1, const std::string& text)
{
    return DataMessage(code, word1, static_cast<uint32_t>(text.size())) + Text(text);
}

const uint32_t kHeadInUse = static_cast<uint32_t>(-16);
const uint32_t kNotStandalone = static_cast<uint32_t>(-2);

struct SAnswerCase {
    int sub;
    Bytes data;
    Bytes request;               // what the bridge sends the marking program; empty: nothing
    std::vector<Bytes> answers;  // the marking program's answers, in order
    std::string reply;           // the reply from the unit identifier on; empty: the master hears nothing
};

class ModbusAnswerTest : public ModbusProgramTest {
protected:
    void Run(const std::vector<SAnswerCase>& cases)
    {
        CModbusPeer peer(m_Address);
        uint16_t transaction = 1;
        for (const SAnswerCase& c : cases) {
            SCOPED_TRACE("sub-command " + std::to_string(c.sub) + ", transaction " + std::to_string(transaction));
            ASSERT_TRUE(peer.Send(UserRequest(transaction, 67, static_cast<uint16_t>(c.sub), 0, c.data)));
            if (!c.request.empty()) {
                EXPECT_EQ(ToHex(c.request), ToHex(NextMessage()));
                EXPECT_TRUE(peer.Silent(50)) << "the reply waits for the answer";
            }
            for (const Bytes& answer : c.answers)
                ASSERT_TRUE(m_pMarker->Send(answer));
            if (c.reply.empty()) {
                EXPECT_TRUE(peer.Silent(200));
            } else {
                const Bytes reply = peer.Receive();
                ASSERT_GE(reply.size(), 6u);
                EXPECT_EQ(ToHex(Hex(c.reply)), ToHex(Bytes(reply.begin() + 6, reply.end())));
                EXPECT_EQ(transaction, reply[0] << 8 | reply[1]);
                EXPECT_EQ(reply.size() - 6, size_t(reply[4] << 8 | reply[5]));
            }
            EXPECT_TRUE(NothingSent(30)) << "one request at most";
            ++transaction;
        }
    }
};

TEST_F(ModbusAnswerTest, SubCommandsAnsweredByTheMarkingProgram)
{
    const std::string name("Name\0", 5), nameValue("Name\0on\0", 8), off("off\0", 4);
    Run({
        {80, {}, DataMessage(DATA_CODE_GET_TEMPERATURES, 0, 0), {Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01")},
         "01 43 0050 00 00 0104 00FA 0000 0000"},
        {81, {}, DataMessage(DATA_CODE_GET_UPTIME, 0, 0), {DataMessage(DATA_CODE_GET_UPTIME, 3600, 0)},
         "01 43 0051 00 00 00000E10"},
        {82, {}, DataMessage(DATA_CODE_GET_HEAD_STATUS, 0, 0), {DataMessage(DATA_CODE_GET_HEAD_STATUS, 0xB, MARKER_PROGRAM_ID)},
         "01 43 0052 00 00 01 01 01 01"},
        {83, {}, DataMessage(DATA_CODE_REBOOT, 0, 0), {DataMessage(DATA_CODE_REBOOT, 0, 0)}, "01 43 0053 00 00"},
        {49, Text(nameValue), DataWithText(DATA_CODE_SET_SYSTEM_PARAM, 1, nameValue),
         {DataMessage(DATA_CODE_SET_SYSTEM_PARAM, 1, 0)}, "01 43 0031 00 00"},
        {49, Text(nameValue), DataWithText(DATA_CODE_SET_SYSTEM_PARAM, 1, nameValue),
         {DataMessage(DATA_CODE_SET_SYSTEM_PARAM, 0, 0)}, "01 43 0031 27 00"},
        {50, Text(name), DataWithText(DATA_CODE_GET_SYSTEM_PARAM, 1, name),
         {DataWithText(DATA_CODE_GET_SYSTEM_PARAM, 1, off)}, "01 43 0032 00 00 6F666600"},
        {50, Text(name), DataWithText(DATA_CODE_GET_SYSTEM_PARAM, 1, name), {DataWithText(DATA_CODE_GET_SYSTEM_PARAM, 0, "")},
         "01 43 0032 26 00"},
        // Missing names are refused here.
        {49, Text(name), {}, {}, "01 43 0031 26 00"},
        {50, {0}, {}, {}, "01 43 0032 26 00"},
    });
}

TEST_F(ModbusAnswerTest, FileSubCommandsAnsweredByTheMarkingProgram)
{
    const Bytes a = Text(std::string("A.mkh\0", 6)), b = Text(std::string("B.mkh\0", 6));
    const Bytes edit = Text(std::string("Text1\0Height\0" "5\0", 15)), get = Text(std::string("Text1\0Height\0", 13));
    const Bytes editRequest = FileRequest(FILE_SUBTYPE_SET_PROPERTY, 1, 0, 0, edit);
    const Bytes getRequest = FileRequest(FILE_SUBTYPE_GET_PROPERTY, 1, 0, 0, get);
    const Bytes formatRequest = FileRequest(FILE_SUBTYPE_FORMAT, 0, FILE_FORMAT_GUARD, FILE_FORMAT_GUARD);
    const Bytes mountRequest = FileRequest(FILE_SUBTYPE_NETWORK_MOUNT, 0, 0, 0);
    const Bytes currentRequest = FileRequest(FILE_SUBTYPE_OPEN, 0, 0, 1);
    Run({
        // Load a file: the name as sent, 1 in word +12 for a network file.
        {1, a, FileRequest(FILE_SUBTYPE_OPEN, 0, 0, 0, a), {FileMessage(FILE_SUBTYPE_OPEN, 1, 0)}, "01 43 0001 00 00"},
        {1, a, FileRequest(FILE_SUBTYPE_OPEN, 0, 0, 0, a), {FileMessage(FILE_SUBTYPE_OPEN, 0, 2)}, "01 43 0001 21 00"},
        {1, a, FileRequest(FILE_SUBTYPE_OPEN, 0, 0, 0, a), {FileMessage(FILE_SUBTYPE_OPEN, 0, 16)}, "01 43 0001 30 00"},
        {1, {}, {}, {}, "01 43 0001 21 00"},
        {12, b, FileRequest(FILE_SUBTYPE_OPEN, 0, 1, 0, b), {FileMessage(FILE_SUBTYPE_OPEN, 1, 0)}, "01 43 000C 00 00"},
        // The network link is down: a refusal, not a current-file answer.
        {12, b, FileRequest(FILE_SUBTYPE_OPEN, 0, 1, 0, b), {FileMessage(FILE_SUBTYPE_OPEN, 0, 1)}, "01 43 000C 21 00"},
        {12, {}, {}, {}, "01 43 000C 21 00"},
        // The current file: its name, or 32 without a drawing.
        {5, {}, currentRequest, {FileMessage(FILE_SUBTYPE_OPEN, 0, 1, Text(std::string("A.mkh\0\0", 7)))},
         "01 43 0005 00 00" + HexOf("A.mkh")},
        {5, {}, currentRequest, {FileMessage(FILE_SUBTYPE_OPEN, 0, 1)}, "01 43 0005 20 00"},
        {5, {}, currentRequest, {FileMessage(FILE_SUBTYPE_OPEN, 0, 1, {0, 0})}, "01 43 0005 20 00"},
        // Properties: the texts go on as one block.
        {6, edit, editRequest, {FileMessage(FILE_SUBTYPE_SET_PROPERTY, 2, 1)}, "01 43 0006 00 00"},
        {6, edit, editRequest, {FileMessage(FILE_SUBTYPE_SET_PROPERTY, 1, 0)}, "01 43 0006 22 00"},
        {6, edit, editRequest, {FileMessage(FILE_SUBTYPE_SET_PROPERTY, 2, 0)}, "01 43 0006 23 00"},
        {6, edit, editRequest, {FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, kHeadInUse)}, "01 43 0006 30 00"},
        {6, edit, editRequest, {FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, kNotStandalone)}, "01 43 0006 31 00"},
        {7, get, getRequest, {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 2, 1, {'5', 0})}, "01 43 0007 00 00 35 00"},
        {7, get, getRequest, {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 1, 0)}, "01 43 0007 22 00"},
        {7, get, getRequest, {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 2, 0)}, "01 43 0007 23 00"},
        {7, get, getRequest, {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, kHeadInUse)}, "01 43 0007 30 00"},
        {7, get, getRequest, {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, kNotStandalone)}, "01 43 0007 31 00"},
        // Formatting: progress reports reach nobody; the end answers.
        {11, {}, formatRequest, {FileMessage(FILE_SUBTYPE_FORMAT, 37, FILE_FORMAT_GUARD), FileMessage(FILE_SUBTYPE_FORMAT, 101, 0)},
         "01 43 000B 00 00"},
        {11, {}, formatRequest, {FileMessage(FILE_SUBTYPE_FORMAT, static_cast<uint32_t>(-1), 16)}, "01 43 000B 30 00"},
        {13, {}, mountRequest, {FileMessage(FILE_SUBTYPE_NETWORK_MOUNT, 2, 0)}, "01 43 000D 00 00"},
        {13, {}, mountRequest, {FileMessage(FILE_SUBTYPE_NETWORK_MOUNT, 1, 0)}, "01 43 000D 2C 00"},
        {13, {}, mountRequest, {FileMessage(FILE_SUBTYPE_NETWORK_MOUNT, 0, kHeadInUse)}, "01 43 000D 30 00"},
        {13, {}, mountRequest, {FileMessage(FILE_SUBTYPE_NETWORK_MOUNT, 0, kNotStandalone)}, "01 43 000D 31 00"},
        // Last: a format still running holds the requests behind it.
        {11, {}, formatRequest, {FileMessage(FILE_SUBTYPE_FORMAT, 50, FILE_FORMAT_GUARD)}, ""},
    });
}

TEST_F(ModbusAnswerTest, TimeSubCommandsAnsweredByTheMarkingProgram)
{
    const std::array<uint16_t, 8> got = {2024, 5, 0, 17, 13, 45, 30, 0};
    const std::array<uint16_t, 8> set = {2024, 5, 5, 17, 13, 45, 30, 291};
    const Bytes setFields = Hex("07E8 0005 0005 0011 000D 002D 001E 0123");
    const Bytes setRequest = Hex("63 84 01 00 E8 07 05 00 05 00 11 00 0D 00 2D 00 1E 00 23 01");
    const std::string zone("CET-1CEST"), longest(59, 'Y'), full(60, 'Z');
    const Bytes zoneRequest = ZoneMessage(0x8000, "");
    Run({
        // Bit 1 of the answer's code tells whether the clock was read or set.
        {64, {}, TimeMessage(0, {}), {TimeMessage(2, got)}, "01 43 0040 00 00 07E8 0005 0000 0011 000D 002D 001E 0000"},
        {64, {}, TimeMessage(0, {}), {TimeMessage(0, {})}, "01 43 0040 40 00"},
        {66, setFields, setRequest, {TimeMessage(3, set)}, "01 43 0042 00 00"},
        {66, setFields, setRequest, {TimeMessage(1, set)}, "01 43 0042 42 00"},
        {68, {}, zoneRequest, {ZoneMessage(0x8002, zone)}, "01 43 0044 00 00" + HexOf(zone)},
        {68, {}, zoneRequest, {ZoneMessage(0x8002, full)}, "01 43 0044 00 00" + HexOf(full)},
        {68, {}, zoneRequest, {ZoneMessage(0x8000, zone)}, "01 43 0044 44 00"},
        {68, {}, zoneRequest, {ZoneMessage(0x8002, "")}, "01 43 0044 44 00"},
        {69, Text(zone + '\0'), ZoneMessage(0x8001, zone), {ZoneMessage(0x8003, zone)}, "01 43 0045 00 00"},
        {69, Text(zone + '\0'), ZoneMessage(0x8001, zone), {ZoneMessage(0x8001, zone)}, "01 43 0045 45 00"},
        {69, Text(longest + '\0'), ZoneMessage(0x8001, longest), {ZoneMessage(0x8003, longest)}, "01 43 0045 00 00"},
        {69, {0}, {}, {}, "01 43 0045 45 00"},
        {69, {}, {}, {}, "01 43 0045 45 00"},
    });
}

TEST_F(ModbusAnswerTest, InputSubCommandsAnsweredByTheMarkingProgram)
{
    // Pattern 0x1234 low byte first, two unused bytes, time-out 0x00010203
    // most significant first: word +4 = time-out x 4096 + 4.
    const Bytes wait = {0x34, 0x12, 0xAA, 0xBB, 0x00, 0x01, 0x02, 0x03};
    const Bytes waitRequest = Hex("73 34 18 00 04 30 20 10 34 12 00 00");
    const Bytes ioRequest = Hex("73 34 18 00 10 00 00 00 5A 00 00 00");  // the value from byte 1
    const uint32_t kRefused = 0xFFFFFFFFu;
    Run({
        // The input wait answers 4 when the pattern came, 12 on its time-out.
        {96, wait, waitRequest, {DataMessage(DATA_CODE_IO_ACCESS, 4, 0x1234)}, "01 43 0060 00 00"},
        {96, wait, waitRequest, {DataMessage(DATA_CODE_IO_ACCESS, 12, 0x1234)}, "01 43 0060 50 00"},
        {97, {0xEE, 0x5A}, ioRequest, {DataMessage(DATA_CODE_IO_ACCESS, 0x10, 0x5A)}, "01 43 0061 00 00"},
        // Refused while a standalone mark runs: every flag bit set, so the
        // master still hears an answer.
        {96, wait, waitRequest, {DataMessage(DATA_CODE_IO_ACCESS, kRefused, kRefused)}, "01 43 0060 50 00"},
        {97, {0xEE, 0x5A}, ioRequest, {DataMessage(DATA_CODE_IO_ACCESS, kRefused, kRefused)}, "01 43 0061 50 00"},
    });
}

uint32_t ClampToInt32(unsigned long long bytes) { return static_cast<uint32_t>(std::min<unsigned long long>(bytes, INT_MAX)); }

uint32_t BE32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST_F(ModbusProgramTest, FileSpaceIsTheFileStoresUsedAndFreeBytes)
{
    m_Root.WriteFile("/filestore/a.mkh", std::string(100000, 'x'));
    CModbusPeer peer(m_Address);
    const Bytes reply = Ask(peer, UserRequest(1, 67, 4, 0, {}));
    const Bytes registers = Ask(peer, ReadRequest(2, 84, 4));
    struct statvfs st = {};
    ASSERT_EQ(0, statvfs(m_Root.HostPath("/filestore").c_str(), &st));
    const uint32_t used = ClampToInt32(static_cast<unsigned long long>(st.f_blocks - st.f_bfree) * st.f_frsize);
    const uint32_t available = ClampToInt32(static_cast<unsigned long long>(st.f_bfree) * st.f_frsize);
    const double drift = 64.0 * 1024 * 1024;  // other programs write to the same disk meanwhile

    ASSERT_EQ(14u, reply.size());
    EXPECT_EQ(ToHex(Hex("01 43 0004 00 00")), ToHex(Bytes(reply.begin(), reply.begin() + 6)));
    EXPECT_NEAR(used, BE32(&reply[6]), drift);
    EXPECT_NEAR(available, BE32(&reply[10]), drift) << "the free bytes, not free minus used";
    EXPECT_GT(BE32(&reply[6]), 0u);
    // The register image carries the same figures.
    ASSERT_EQ(11u, registers.size());
    EXPECT_NEAR(used, BE32(&registers[3]), drift);
    EXPECT_NEAR(available, BE32(&registers[7]), drift);
    EXPECT_TRUE(NothingSent());
}

}  // namespace
