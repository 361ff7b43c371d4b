// The bridge host's own clock (user sub-commands 65 and 67, the time
// registers at 64) and the frames a master is sent unasked depending on
// where it connects from.
#include <ctime>
#include <sstream>

#include "ModbusFixture.h"

namespace {

using namespace std::chrono;

struct SLocalTime {
    int year, month, weekday, day, hour, minute, second;
};

// The eight big-endian time fields a master writes and reads.
Bytes TimeFields(const SLocalTime& t)
{
    const int fields[8] = {t.year, t.month, t.weekday, t.day, t.hour, t.minute, t.second, 0};
    Bytes bytes;
    for (int f : fields) {
        bytes.push_back(static_cast<unsigned char>(f >> 8));
        bytes.push_back(static_cast<unsigned char>(f));
    }
    return bytes;
}

time_t LocalSeconds(const SLocalTime& t)
{
    struct tm fields = {};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
    fields.tm_isdst = -1;
    return mktime(&fields);
}

// The desk head's clock as last set: sim/clock holds "<set seconds> <host seconds>".
time_t DeskClockSet(const CTempRoot& root)
{
    std::istringstream in(root.ReadFile("/sim/clock"));
    long long set = -1;
    in >> set;
    return static_cast<time_t>(set);
}

// Time fields as read back: everything as set, the seconds no more than
// two later (the clock runs on from the set).
void ExpectTimeFields(const SLocalTime& t, const Bytes& got)
{
    const Bytes want = TimeFields(t);
    ASSERT_EQ(want.size(), got.size()) << ToHex(got);
    EXPECT_EQ(Bytes(want.begin(), want.begin() + 12), Bytes(got.begin(), got.begin() + 12)) << ToHex(got);
    const int second = got[12] << 8 | got[13];
    EXPECT_GE(second, t.second);
    EXPECT_LE(second, t.second + 2);
    EXPECT_EQ(0, got[14] << 8 | got[15]) << "no milliseconds from the host clock";
}

TEST_F(ModbusProgramTest, TheHostClockIsSetAndReadWithoutTheMarkingProgram)
{
    const SLocalTime june{2030, 6, 6, 15, 12, 34, 10};  // a Saturday
    const SLocalTime january{2031, 1, 4, 2, 3, 4, 5};   // a Thursday
    CModbusPeer peer(m_Address);

    EXPECT_EQ(Hex("01 43 0043 00 00"), Ask(peer, UserRequest(1, 67, 67, 0, TimeFields(june))));
    EXPECT_EQ(LocalSeconds(june), DeskClockSet(m_Root));
    EXPECT_LT(time(nullptr), LocalSeconds(june)) << "the machine's own clock is left alone";
    const Bytes got = Ask(peer, UserRequest(2, 67, 65, 0, {}));
    ASSERT_EQ(size_t(6 + 16), got.size()) << ToHex(got);
    EXPECT_EQ(Hex("01 43 0041 00 00"), Bytes(got.begin(), got.begin() + 6));
    ExpectTimeFields(june, Bytes(got.begin() + 6, got.end()));

    // The time registers set the same clock that sub-command 65 reads.
    Bytes write = {0, 64, 0, 8, 16};
    const Bytes fields = TimeFields(january);
    write.insert(write.end(), fields.begin(), fields.end());
    EXPECT_EQ(Hex("01 10 0040 0008"), Ask(peer, Request(3, 16, write)));
    EXPECT_EQ(LocalSeconds(january), DeskClockSet(m_Root));
    const Bytes again = Ask(peer, UserRequest(4, 67, 65, 0, {}));
    ASSERT_EQ(size_t(6 + 16), again.size()) << ToHex(again);
    ExpectTimeFields(january, Bytes(again.begin() + 6, again.end()));

    // Fewer than the sixteen bytes set nothing.
    EXPECT_EQ(Hex("01 43 0043 42 00"), Ask(peer, UserRequest(5, 67, 67, 0, Bytes(fields.begin(), fields.begin() + 14))));
    EXPECT_EQ(LocalSeconds(january), DeskClockSet(m_Root));
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusProgramTest, ADateThatDoesNotExistIsRefusedAndTheClockKept)
{
    const SLocalTime kept{2030, 6, 6, 15, 12, 34, 10};
    CModbusPeer peer(m_Address);
    ASSERT_EQ(Hex("01 43 0043 00 00"), Ask(peer, UserRequest(1, 67, 67, 0, TimeFields(kept))));
    struct SCase {
        const char* name;
        SLocalTime when;
        bool bRegisters;  // written at 64 by function 16, else sub-command 67
    } cases[] = {
        {"month 13, day 40, 25:61:61", {2030, 13, 1, 40, 25, 61, 61}, false},
        {"30 February", {2030, 2, 1, 30, 10, 0, 0}, false},
        {"31 April", {2030, 4, 1, 31, 10, 0, 0}, false},
        {"month 0", {2030, 0, 1, 10, 10, 0, 0}, false},
        {"day 0", {2030, 5, 1, 0, 10, 0, 0}, false},
        {"hour 25", {2030, 5, 1, 10, 25, 0, 0}, false},
        {"month 13 by registers", {2030, 13, 1, 10, 10, 0, 0}, true},
        {"29 February 2029 by registers", {2029, 2, 4, 29, 10, 0, 0}, true},
    };
    uint16_t tid = 2;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bRegisters) {
            Bytes write = {0, 64, 0, 8, 16};
            const Bytes fields = TimeFields(c.when);
            write.insert(write.end(), fields.begin(), fields.end());
            EXPECT_EQ(Hex("01 90 03"), Ask(peer, Request(tid++, 16, write)));
        } else {
            EXPECT_EQ(Hex("01 43 0043 42 00"), Ask(peer, UserRequest(tid++, 67, 67, 0, TimeFields(c.when))));
        }
        EXPECT_EQ(LocalSeconds(kept), DeskClockSet(m_Root));
    }
    const SLocalTime leap{2028, 2, 2, 29, 8, 0, 0};
    Bytes write = {0, 64, 0, 8, 16};
    const Bytes fields = TimeFields(leap);
    write.insert(write.end(), fields.begin(), fields.end());
    EXPECT_EQ(Hex("01 10 0040 0008"), Ask(peer, Request(tid++, 16, write)));
    EXPECT_EQ(LocalSeconds(leap), DeskClockSet(m_Root));
    EXPECT_TRUE(NothingSent());
}

// The head's own web front end connects from the head's address: it is
// not sent the log lines and end-of-mark records the web setting asks for.
class ModbusWebClientTest : public ModbusProgramTest {
protected:
    void BeforeStart() override { m_Root.WriteFile("/home/talvex.config", "\tTalIpAddress=" + m_Own + "\n"); }
    std::string m_Own = UniqueLoopbackAddress();
};

TEST_F(ModbusWebClientTest, FramesForTheWebSettingGoOnlyToPeersFromOtherAddresses)
{
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_COMM_SETTINGS, 67, 2)));
    std::this_thread::sleep_for(milliseconds(100));  // the settings drop whatever follows them unparsed
    const Bytes logLine = FileMessage(FILE_SUBTYPE_MARKLOG_LINE, 1, 0, {'l', 'o', 'g'});
    const Bytes endOfMark = EndOfMarkMessage({0, 1, 2, 1, 2, 2});
    {
        CModbusPeer own(m_Address, 502, m_Own.c_str());
        EXPECT_EQ(Hex("01 43 0063 79 05"), Ask(own, UserRequest(9, 67, 99, 5, {})));
        ASSERT_TRUE(m_pMarker->Send(logLine));
        ASSERT_TRUE(m_pMarker->Send(endOfMark));
        ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_IO_CHANGE, 0x3, 0)));
        EXPECT_EQ(Hex("0009 0000 000E 01 43 0062 00 05 03 FF 0000 0000 0000"), own.Receive())
            << "input changes reach every master";
        EXPECT_TRUE(own.Silent(200));
    }
    const std::string stranger = UniqueLoopbackAddress();
    CModbusPeer other(m_Address, 502, stranger.c_str());
    EXPECT_EQ(Hex("01 43 0063 79 05"), Ask(other, UserRequest(7, 67, 99, 5, {})));
    ASSERT_TRUE(m_pMarker->Send(logLine));
    EXPECT_EQ(Hex("0007 0000 0009 01 43 0010 00 05 6C 6F 67"), other.Receive());
    ASSERT_TRUE(m_pMarker->Send(endOfMark));
    const Bytes frame = other.Receive();
    ASSERT_EQ(size_t(12 + 28), frame.size()) << ToHex(frame);
    EXPECT_EQ(Hex("0007 0000 0022 01 43 0023 00 05"), Bytes(frame.begin(), frame.begin() + 12));
}

}  // namespace
