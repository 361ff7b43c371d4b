// User-function sub-commands that wait for the marking program, and the
// frames the bridge sends a master unasked.
#include <unistd.h>

#include "ModbusFixture.h"

namespace {

using namespace std::chrono;

// The same 20 bytes are expected with and without the wait flag: the flag changes when the bridge
// answers its master, not what it asks of the marking program.
const char kStartMarking[] = "53 34 0A 00 0000 0000 0000 0000 0000 0000 0000 0000";

// The 28-byte end-of-mark payload: status, servo, piece, ticks, count, minimum, maximum.
std::string EomPayload(int status, int servo, int piece, int ticks, int count, int min, int max)
{
    char text[80];
    // Digits are written in the order of the wire, high byte first. The status fills two bytes and
    // two zero bytes follow, so status 2 gives 0002 0000. The text takes 62 characters and its
    // terminator, which fits the 80.
    snprintf(text, sizeof(text), "%04X0000 %08X %08X %08X %08X %08X %08X", status, servo, piece, ticks, count, min, max);
    return text;
}

TEST_F(ModbusProgramTest, StartMarkingWithTheWaitFlagAnswersAtTheMarksEnd)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(UserRequest(1, 67, 32, 1, {})));
    EXPECT_EQ(Hex(kStartMarking), NextMain());
    // Result 2 accepts the start, and 3 is the count it reports.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
    // The record must come before the done message: the bridge keeps it and answers with it once
    // the mark is done.
    ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({4, 3, 0x25, 3, 0x1E, 0x28})));
    EXPECT_TRUE(peer.Silent(200)) << "the answer waits for the end of the mark";
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK_DONE, 0, 0)));
    // Length 0x22 is 34: six bytes from the unit to the flag, then the 28 of the record.
    EXPECT_EQ(Hex("0001 0000 0022 01 43 0020 00 01" + EomPayload(0, 4, 3, 0x25, 3, 0x1E, 0x28)), peer.Receive());

    // The kept record again, asked for.
    EXPECT_EQ(Hex("01 43 0025 00 00" + EomPayload(0, 4, 3, 0x25, 3, 0x1E, 0x28)), Ask(peer, UserRequest(2, 67, 37, 0, {})));
    // Nothing runs: an abort is answered at once and leaves the record as it is.
    EXPECT_EQ(Hex("01 43 0021 00 00" + EomPayload(0, 4, 3, 0x25, 3, 0x1E, 0x28)), Ask(peer, UserRequest(3, 67, 33, 0, {})));
    // Neither the query for the record nor the idle abort went on; the bridge answered both from
    // what it keeps.
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusProgramTest, StartMarkingWithoutTheFlagAnswersAtOnceAndAnAbortGoesToTheMarkingProgram)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(UserRequest(1, 67, 32, 0, {})));
    EXPECT_EQ(Hex(kStartMarking), NextMain());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
    // Without the flag the acceptance itself is answered, with the count 3 as four bytes in place
    // of a record.
    EXPECT_EQ(Hex("0001 0000 000A 01 43 0020 00 00 00000003"), peer.Receive());

    ASSERT_TRUE(peer.Send(UserRequest(2, 67, 33, 0, {})));
    EXPECT_EQ(DataMessage(DATA_CODE_ABORT_MARK, 0, 0), NextMessage());
    // Both reports of the abort, the aborted piece's record between them.
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_ABORT_MARK, 7, 0)));
    ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({7, 1, 0x25, 3, 0x1E, 0x28})));
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_ABORT_MARK, 0x1C, 0)));
    // The reply has status 2, the 7 of the first abort report as servo and the count 3 of the
    // accepted start. Piece, ticks, minimum and maximum stay 0, although the record between the
    // reports has values for them.
    EXPECT_EQ(Hex("0002 0000 0022 01 43 0021 00 00" + EomPayload(2, 7, 0, 0, 3, 0, 0)), peer.Receive());
    EXPECT_TRUE(peer.Silent(200)) << "one reply to one abort";
}

TEST_F(ModbusProgramTest, RefusedStartsAnswerTheirCodes)
{
    // With result 0 the info is a negative error number that picks the code; result 1 gives 32
    // here with an info of 0.
    struct SCase {
        uint32_t result, info;
        int code;
    } cases[] = {
        {0, static_cast<uint32_t>(-16), 48},  // the head is in use
        {0, static_cast<uint32_t>(-2), 49},
        {1, 0, 32},
    };
    CModbusPeer peer(m_Address);
    uint16_t transaction = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(peer.Send(UserRequest(transaction, 67, 32, 1, {})));
        EXPECT_EQ(Hex(kStartMarking), NextMain());
        ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, c.result, c.info)));
        // A refused start is answered at once even with the wait flag set, and without a record:
        // no mark will end, so there is nothing to wait for.
        Bytes reply = Hex("0000 0000 0006 01 43 0020 00 01");
        reply[1] = static_cast<unsigned char>(transaction++);
        reply[10] = static_cast<unsigned char>(c.code);
        EXPECT_EQ(reply, peer.Receive());
    }
}

TEST_F(ModbusProgramTest, UnsolicitedFramesReuseTheNewestRequestsHeader)
{
    CModbusPeer peer(m_Address);
    // Sub-command 99 is unknown and answered 121 (0x79). It still leaves its transaction 9 and its
    // last byte 5 with the bridge, and the unasked frames below carry both.
    EXPECT_EQ(Hex("01 43 0063 79 05"), Ask(peer, UserRequest(9, 67, 99, 5, {})));
    // Without the web setting only input changes are sent.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARKLOG_LINE, 1, 0, {'l', 'o', 'g'})));
    // This record is not sent to the master, but its 2 ticks are counted: with the 0x10 of the
    // next record they make the 0x12 expected further down.
    ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({0, 1, 2, 1, 2, 2})));
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_IO_CHANGE, 0x1A5, 0)));
    // Only the low byte of 0x1A5 shows in the frame. It is also the first frame to arrive, so the
    // log line and the record before it were held back.
    EXPECT_EQ(Hex("0009 0000 000E 01 43 0062 00 05 A5 FF 0000 0000 0000"), peer.Receive());
    EXPECT_TRUE(peer.Silent(200));

    // The last argument 2 turns the web setting on; from here log lines and records are sent too.
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_COMM_SETTINGS, 67, 2)));
    std::this_thread::sleep_for(milliseconds(100));  // the settings drop whatever follows them unparsed
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARKLOG_LINE, 1, 0, {'l', 'o', 'g'})));
    EXPECT_EQ(Hex("0009 0000 0009 01 43 0010 00 05 6C 6F 67"), peer.Receive());
    ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({6, 2, 0x10, 2, 0x08, 0x09})));
    EXPECT_EQ(Hex("0009 0000 0022 01 43 0023 00 05" + EomPayload(0, 6, 2, 0x12, 2, 0x08, 0x09)), peer.Receive())
        << "ticks add up over the records";
    const std::string longLine(400, 'L');
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARKLOG_LINE, 1, 0, Bytes(longLine.begin(), longLine.end()))));
    const Bytes cut = peer.Receive();
    ASSERT_EQ(size_t(12 + 248), cut.size()) << "a long line is cut to one frame";
    // Length 0xFE is 254, six bytes of header and 248 of text, so 152 of the 400 characters are
    // dropped.
    EXPECT_EQ(Hex("0009 0000 00FE 01 43 0010 00 05"), Bytes(cut.begin(), cut.begin() + 12));
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusProgramTest, UnsolicitedFramesGoOnlyToAMasterThatUsedTheUserFunction)
{
    CModbusPeer peer(m_Address);
    for (uint16_t tid = 1; tid <= 20; ++tid) {
        ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_IO_CHANGE, tid & 0xFF, 0)));
        // Unit, function, byte count and 14 registers of two bytes make 31. An input frame slipped
        // in before the reply would be read in its place and fail the size check.
        const Bytes reply = Ask(peer, ReadRequest(tid, 4, 14));
        ASSERT_EQ(31u, reply.size()) << "a register master reads only its replies";
    }
    EXPECT_TRUE(peer.Silent(200));

    // One request with the user function is enough: the input change after it is sent, under this
    // request's transaction 30 (0x1E) and its last byte 2.
    ASSERT_TRUE(peer.Send(UserRequest(30, 67, 81, 2, {})));
    ASSERT_EQ(DataMessage(DATA_CODE_GET_UPTIME, 0, 0), NextMessage());
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_GET_UPTIME, 7, 0)));
    EXPECT_EQ(Hex("001E 0000 000A 01 43 0051 00 02 00000007"), peer.Receive());
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_IO_CHANGE, 0x21, 0)));
    EXPECT_EQ(Hex("001E 0000 000E 01 43 0062 00 02 21 FF 0000 0000 0000"), peer.Receive());
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusProgramTest, FileListOverSeveralPackets)
{
    std::string expected;
    // Each name takes 17 bytes with its terminator, 680 for the forty, so the list needs more than
    // two packets of 244.
    for (int i = 0; i < 40; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "/filestore/mark-file-%02d.mkh", i);
        m_Root.WriteFile(name, "x");
    }
    m_Root.MakeDir("/filestore/sub");
    CModbusPeer peer(m_Address);
    const Bytes first = Ask(peer, UserRequest(0, 67, 3, 0, {}));
    ASSERT_GE(first.size(), 10u);
    // Bytes 8 and 9 give the number of the last packet, not how many there are: the first is
    // number 0, so this many are still to be fetched.
    const int packets = first[8] << 8 | first[9];
    std::string text(first.begin() + 10, first.end());
    for (int n = 1; n <= packets; ++n) {
        const Bytes next = Ask(peer, UserRequest(static_cast<uint16_t>(n), 67, 3, 0, {}));
        ASSERT_GE(next.size(), 10u);
        EXPECT_EQ(n, next[6] << 8 | next[7]);
        EXPECT_EQ(packets, next[8] << 8 | next[9]);
        text.append(next.begin() + 10, next.end());
    }
    EXPECT_EQ(Hex("01 43 0003 79 00"), Ask(peer, UserRequest(static_cast<uint16_t>(packets + 1), 67, 3, 0, {})))
        << "the list is freed after its last packet";
    std::vector<std::string> names;
    // Entries run across packet borders, as 17 does not divide 244, so the packets are joined
    // before the text is split at its terminators.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        ASSERT_NE(std::string::npos, end) << "every entry is terminated";
        names.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(41u, names.size());
    EXPECT_EQ(first.size(), size_t(10 + 244));
    // The packet count must equal the text size divided by 244, rounded down: every packet before
    // the last is full.
    EXPECT_EQ(text.size(), size_t(244 * packets + (text.size() % 244)));
    int directories = 0;
    for (const std::string& name : names)
        directories += name.find("sub") != std::string::npos && name[0] == '/';
    EXPECT_EQ(1, directories) << "a directory's path has a leading /";
}

TEST_F(ModbusProgramTest, CopyMoveAndMakeDirectoryInTheFileStore)
{
    m_Root.WriteFile("/filestore/a.mkh", "mark");
    CModbusPeer peer(m_Address);
    // Both requests carry two terminated names, the source and then the target. The leading / in
    // the move is taken from the file store too, as it finds the b.mkh the copy made.
    const Bytes copy = {'a', '.', 'm', 'k', 'h', 0, 'b', '.', 'm', 'k', 'h', 0};
    const Bytes move = {'/', 'b', '.', 'm', 'k', 'h', 0, 'd', '/', 'c', '.', 'm', 'k', 'h', 0};
    // The directory comes first because the move below puts its target in it.
    EXPECT_EQ(Hex("01 43 000A 00 00"), Ask(peer, UserRequest(1, 67, 10, 0, {'d', 0})));
    EXPECT_TRUE(m_Root.Exists("/filestore/d"));
    const Bytes copied = Ask(peer, UserRequest(2, 67, 8, 0, copy));
    const Bytes moved = Ask(peer, UserRequest(3, 67, 9, 0, move));
    // Checked for every user: whether or not the copy and the move succeed, the source of the copy
    // must stay as it was.
    EXPECT_EQ("mark", m_Root.ReadFile("/filestore/a.mkh"));
    if (geteuid() == 0) {  // owner 501 needs root
        EXPECT_EQ(Hex("01 43 0008 00 00"), copied);
        EXPECT_EQ(Hex("01 43 0009 00 00"), moved);
        EXPECT_FALSE(m_Root.Exists("/filestore/b.mkh"));
        EXPECT_EQ("mark", m_Root.ReadFile("/filestore/d/c.mkh"));
    }
    // A copy with only one name is answered 41 (0x29).
    EXPECT_EQ(Hex("01 43 0008 29 00"), Ask(peer, UserRequest(4, 67, 8, 0, {'a', '.', 'm', 'k', 'h', 0})));
    // From the file store ../x would be /x, outside it: the request is answered 42 (0x2A), and the
    // next line checks that no directory was made there.
    EXPECT_EQ(Hex("01 43 000A 2A 00"), Ask(peer, UserRequest(5, 67, 10, 0, {'.', '.', '/', 'x', 0})));
    EXPECT_FALSE(m_Root.Exists("/x"));
    // File requests are served by the bridge alone, without a message to the marking program.
    EXPECT_TRUE(NothingSent());
}

}  // namespace
