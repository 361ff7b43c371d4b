// Requests a master sends before its last answer came: each is answered
// once, under its own header, in order; the marking program is asked one
// request at a time, and a request it leaves unanswered gets exception 11.
#include "ModbusFixture.h"

namespace {

using namespace std::chrono;

// One request, the marking program's answer to what it asks (none: the
// bridge answers alone) and the reply after the MBAP header (empty: only
// the header is checked).
struct SStep {
    Bytes request;
    Bytes answer;
    std::string reply;
};

// The 32-bit uptime fills two registers, high half first: 0x12345 becomes 0001 2345.
SStep Uptime(uint16_t tid) { return {ReadRequest(tid, 32, 2), Data(DATA_CODE_GET_UPTIME, 0x12345, 0), "01 03 04 0001 2345"}; }
SStep Temperatures(uint16_t tid)
{
    return {ReadRequest(tid, 36, 4), Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01"), "01 03 08 01 04 00 FA 00 00 00 00"};
}
// Register 0 takes the low byte of the answer's second word, so 0x0305 reads as 5.
SStep Inputs(uint16_t tid) { return {ReadRequest(tid, 0, 1), Data(DATA_CODE_IO_ACCESS, 1, 0x0305), "01 03 02 0005"}; }
SStep HeadStatus(uint16_t tid)
{
    return {ReadRequest(tid, 56, 4), Data(DATA_CODE_HEAD_STATUS, 0x3, MARKER_PROGRAM_ID), "01 03 08 0001 0001 0001 0000"};
}
// The marking program is not asked for this block, so the answer stays empty. The reply text is
// empty too, because the contents depend on the marks made before.
SStep EndOfMark(uint16_t tid) { return {ReadRequest(tid, 4, 14), {}, ""}; }
SStep Outputs(uint16_t tid)
{
    const Bytes request = WriteRequest(tid, 2, 5);
    // A single write is confirmed by its own bytes, so the expected reply is cut from the request
    // behind the header.
    return {request, Data(DATA_CODE_IO_ACCESS, 2, 0x0500), ToHex(Bytes(request.begin() + 6, request.end()))};
}
SStep Load(uint16_t tid)
{
    return {WriteTextRequest(tid, 256, std::string("A.mkh\0", 6)), FileMessage(FILE_SUBTYPE_OPEN, 1, 0), "01 10 0100 0003"};
}
SStep UserUptime(uint16_t tid)
{
    // Sub-command 81 is 0051 in the reply. A code byte and the parameter follow, then the uptime
    // as one 32-bit number.
    return {UserRequest(tid, 67, 81, 0, {}), Data(DATA_CODE_GET_UPTIME, 0x10, 0), "01 43 0051 00 00 00000010"};
}

struct SQueueCase {
    const char* name;
    std::vector<SStep> steps;
    // When true, the requests are joined into one send, so the bridge may find several frames in a
    // single read. When false, each goes out in a send of its own.
    bool bOneSegment;
};

std::vector<SStep> Uptimes(int n)
{
    std::vector<SStep> steps;
    // Consecutive transaction numbers, 100 to 119 for twenty reads, let a swapped or repeated
    // reply show up although the contents are the same.
    for (int i = 0; i < n; ++i)
        steps.push_back(Uptime(static_cast<uint16_t>(100 + i)));
    return steps;
}

class ModbusQueueTest : public ModbusProgramTest {
protected:
    // Sends all the requests before reading a single reply, then goes through the steps in the
    // same order, playing the marking program for those that need it. A failed ASSERT leaves this
    // case, and the caller goes on with the next one on a new connection.
    void Run(const SQueueCase& c)
    {
        SCOPED_TRACE(c.name);
        CModbusPeer peer(m_Address);
        Bytes all;
        for (const SStep& s : c.steps) {
            if (c.bOneSegment) {
                all.insert(all.end(), s.request.begin(), s.request.end());
            } else {
                ASSERT_TRUE(peer.Send(s.request));
            }
        }
        if (c.bOneSegment) {
            ASSERT_TRUE(peer.Send(all));
        }
        for (const SStep& s : c.steps) {
            SCOPED_TRACE(ToHex(s.request));
            if (!s.answer.empty()) {
                ASSERT_FALSE(NextMessage().empty()) << "the marking program is asked";
                // This has to stand before the answer is sent, because the answer is what frees
                // the bridge to ask for the next request.
                EXPECT_TRUE(NothingSent(50)) << "one request at a time asks the marking program";
                ASSERT_TRUE(m_pMarker->Send(s.answer));
            }
            const Bytes reply = peer.Receive();
            ASSERT_GE(reply.size(), 8u);
            // Transaction and protocol must match the request. The length in bytes 4 and 5 is left
            // out, since a reply has its own.
            EXPECT_EQ(Bytes(s.request.begin(), s.request.begin() + 4), Bytes(reply.begin(), reply.begin() + 4));
            // An exception would set the high bit here, 83 instead of 03, so this also catches a
            // refusal in steps without a reply text.
            EXPECT_EQ(s.request[7], reply[7]);
            if (!s.reply.empty()) {
                EXPECT_EQ(Hex(s.reply), Bytes(reply.begin() + 6, reply.end()));
            }
        }
        EXPECT_TRUE(peer.Silent(200)) << "one reply each";
        EXPECT_TRUE(NothingSent(0));
    }
};

TEST_F(ModbusQueueTest, RequestsInFlightAreAnsweredOnceEachInOrder)
{
    // The head status case puts a request that needs the marking program before one that does not:
    // the second could be answered at once but has to wait its turn. The pairs with sub 81 ask the
    // same uptime in two forms, so each reply must take its own layout.
    const SQueueCase cases[] = {
        {"uptime then temperatures, one segment", {Uptime(1), Temperatures(2)}, true},
        {"uptime then temperatures, two segments", {Uptime(3), Temperatures(4)}, false},
        {"inputs then uptime", {Inputs(5), Uptime(6)}, true},
        {"head status then the end-of-mark block", {HeadStatus(7), EndOfMark(8)}, true},
        {"twenty uptime reads", Uptimes(20), true},
        {"an output write then a read", {Outputs(9), Uptime(10)}, true},
        {"a load by function 16 then a read", {Load(11), Uptime(12)}, true},
        {"a register uptime then sub 81", {Uptime(13), UserUptime(14)}, true},
        {"sub 81 then a register uptime", {UserUptime(15), Uptime(16)}, true},
    };
    for (const SQueueCase& c : cases)
        Run(c);
}

// The marking program answers the settings ask and the first request at
// once: both arrive in one read, and the request's answer is its own.
TEST_F(ModbusQueueTest, AnAnswerArrivingWithTheSettingsIsTheRequestsOwn)
{
    CModbusPeer peer(m_Address);
    for (uint16_t tid : {1, 2}) {
        SCOPED_TRACE(tid);
        const SStep step = HeadStatus(tid);
        ASSERT_TRUE(peer.Send(step.request));
        ASSERT_EQ(DataMessage(DATA_CODE_GET_HEAD_STATUS, 0, 0), NextUrgent());
        // The settings go first in the same send as the real answer. Were they taken for the
        // answer, or the rest of the read dropped, the request would run into its time limit.
        Bytes both = Data(DATA_CODE_COMM_SETTINGS, 67, 1);
        both.insert(both.end(), step.answer.begin(), step.answer.end());
        ASSERT_TRUE(m_pMarker->Send(both));
        const Bytes reply = peer.Receive();
        // A time-out gives an empty reply, and begin() + 6 would then lie beyond its end.
        ASSERT_GE(reply.size(), 6u) << "answered before the bound";
        EXPECT_EQ(Hex(step.reply), Bytes(reply.begin() + 6, reply.end()));
    }
}

// The first request is never answered in time while two more wait behind it. After the exception
// the bridge asks for the uptime itself before it goes on: the pipe keeps its order, so once that
// answer is in, nothing that belongs to the abandoned question can still follow.
TEST_F(ModbusQueueTest, ARequestLeftUnansweredGetsExceptionElevenAtTheBound)
{
    CModbusPeer peer(m_Address);
    const SStep uptime = Uptime(2);
    ASSERT_TRUE(peer.Send(ReadRequest(1, 36, 4)));
    ASSERT_TRUE(peer.Send(uptime.request));
    ASSERT_TRUE(peer.Send(EndOfMark(3).request));
    ASSERT_FALSE(NextMessage().empty());
    // The clock starts when the question has been read, a little after the bridge began to wait,
    // so the measured time can fall slightly short of the bridge's own.
    const auto sent = steady_clock::now();
    EXPECT_EQ(Hex("0001 0000 0003 01 83 0B"), peer.Receive());
    const auto waited = steady_clock::now() - sent;
    EXPECT_GE(waited, milliseconds(4900));
    EXPECT_LT(waited, milliseconds(7000));
    ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage()) << "the bridge's own question";
    // The timed-out temperatures come late, in the pipe's order before the
    // uptime: they only update the image.
    ASSERT_TRUE(m_pMarker->Send(Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01")));
    // The value 0x777 differs from the 0x12345 of the queued request. If the bridge's own answer
    // were passed on to the master, the reply below would show it.
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_GET_UPTIME, 0x777, 0)));
    ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage()) << "then the next request";
    ASSERT_TRUE(m_pMarker->Send(uptime.answer));
    EXPECT_EQ(Hex("0002 0000 0007 " + uptime.reply), peer.Receive());
    const Bytes eom = peer.Receive();
    ASSERT_GE(eom.size(), 8u);
    // The block needs no question but still comes third, after the two requests sent before it.
    EXPECT_EQ(3, eom[1]);

    // A second read gets its own answer, not the late one.
    ASSERT_TRUE(peer.Send(ReadRequest(4, 36, 4)));
    ASSERT_FALSE(NextMessage().empty());
    EXPECT_TRUE(peer.Silent(200)) << "the late answer is not the second read's";
    // Here the byte is 0x20, so the register reads 320 (01 40). The late answer's 0x1A would have
    // given 260 (01 04), which tells the two apart.
    ASSERT_TRUE(m_pMarker->Send(Hex("73 34 1A 00 03 19 00 20 00 00 C4 01")));
    EXPECT_EQ(Hex("0004 0000 000B 01 03 08 01 40 00 FA 00 00 00 00"), peer.Receive());
    EXPECT_TRUE(peer.Silent(200));
}

TEST_F(ModbusQueueTest, AUserRequestLeftUnansweredGetsItsCodeWithExceptionEleven)
{
    CModbusPeer peer(m_Address);
    const SStep uptime = UserUptime(2);
    ASSERT_TRUE(peer.Send(UserRequest(1, 67, 80, 0, {})));
    ASSERT_TRUE(peer.Send(uptime.request));
    ASSERT_FALSE(NextMessage().empty());
    // C3 is 43 with the high bit set. The exception carries no sub-command, unlike the normal
    // replies of this function.
    EXPECT_EQ(Hex("0001 0000 0003 01 C3 0B"), peer.Receive());
    ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage()) << "the bridge's own question";
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_GET_UPTIME, 0x777, 0)));
    ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage()) << "then the next request";
    ASSERT_TRUE(m_pMarker->Send(uptime.answer));
    EXPECT_EQ(Hex("0002 0000 000A " + uptime.reply), peer.Receive());
    EXPECT_TRUE(peer.Silent(200));

    // The first temperatures never come: the uptime answered after it on the
    // same pipe shows they will not, and the next read takes its own.
    ASSERT_TRUE(peer.Send(UserRequest(3, 67, 80, 0, {})));
    ASSERT_FALSE(NextMessage().empty());
    ASSERT_TRUE(m_pMarker->Send(Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01")));
    EXPECT_EQ(Hex("0003 0000 000E 01 43 0050 00 00 0104 00FA 0000 0000"), peer.Receive());
}

}  // namespace

namespace {

// Both ways of starting a mark, sub-command 32 and writing 1 to register 4, are expected to send
// these same twenty bytes.
const char kStart[] = "53 34 0A 00 0000 0000 0000 0000 0000 0000 0000 0000";

// Both reports of an abort of a running mark, with the aborted piece's
// record between them, as the marking program sends them.
void SendAbortOfRunningMark(CFakeMarker& marker)
{
    // An ASSERT in a helper ends just the helper; the calling test carries on and then fails at
    // its own Receive.
    ASSERT_TRUE(marker.Send(Data(DATA_CODE_ABORT_MARK, 7, 0)));
    ASSERT_TRUE(marker.Send(EndOfMarkMessage({7, 1, 0x25, 3, 0x1E, 0x28})));
    ASSERT_TRUE(marker.Send(Data(DATA_CODE_ABORT_MARK, 0x1C, 0)));
}

TEST_F(ModbusQueueTest, AnAbortIsAnsweredOnceAndTheStatusStaysAborted)
{
    CModbusPeer peer(m_Address);
    struct SCase {
        const char* name;
        Bytes abort;
        std::string reply;  // after the MBAP header
    } cases[] = {
                // Answered by the engine's report, before the aborted piece's record.
        {"sub 33", UserRequest(2, 67, 33, 0, {}), "01 43 0021 00 00 0002 0000 00000007 00000000 00000000 00000003 00000000 00000000"},
        {"register 4 set to 2", WriteRequest(2, 4, 2), "01 06 0004 0002"},
    };
    // Each round starts a new mark, so the second also shows that the aborted state left by the
    // first does not block a start.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.Send(UserRequest(1, 67, 32, 0, {})));
        ASSERT_EQ(Hex(kStart), NextMain());
        ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
        // The 3 in the marking program's answer is handed on as the 32-bit number at the end of
        // the reply.
        ASSERT_EQ(Hex("0001 0000 000A 01 43 0020 00 00 00000003"), peer.Receive());
        EXPECT_EQ(Hex("01 03 02 0001"), Ask(peer, ReadRequest(3, 4, 1))) << "marking";

        ASSERT_TRUE(peer.Send(c.abort));
        ASSERT_EQ(Data(DATA_CODE_ABORT_MARK, 0, 0), NextMessage());
        SendAbortOfRunningMark(*m_pMarker);
        const Bytes reply = peer.Receive();
        ASSERT_GE(reply.size(), 6u);
        EXPECT_EQ(Hex(c.reply), Bytes(reply.begin() + 6, reply.end()));
        // The second abort report arrives when the request is already answered and must not
        // produce another reply.
        EXPECT_TRUE(peer.Silent(300)) << "one reply to one abort";
        EXPECT_EQ(Hex("01 03 02 0002"), Ask(peer, ReadRequest(4, 4, 1))) << "aborted";
        // After the status 2 come the six words of the aborted piece's record in their order, 7,
        // 1, 0x25, 3, 0x1E and 0x28. The reply to sub 33 had zeros in most of these places because
        // it was sent before the record.
        EXPECT_EQ(Hex("01 43 0025 00 00 0002 0000 00000007 00000001 00000025 00000003 0000001E 00000028"),
                  Ask(peer, UserRequest(5, 67, 37, 0, {})))
            << "the aborted piece's counts, status 2";
    }
    ASSERT_TRUE(peer.Send(WriteRequest(6, 4, 1)));
    ASSERT_EQ(Hex(kStart), NextMain());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
    ASSERT_EQ(Hex("0006 0000 0006 01 06 0004 0001"), peer.Receive());
    EXPECT_EQ(Hex("01 03 02 0001"), Ask(peer, ReadRequest(7, 4, 1))) << "a new start marks again";
}

TEST_F(ModbusQueueTest, AWaitForTheEndOfTheMarkHoldsNoRequestBehindIt)
{
    CModbusPeer peer(m_Address);
    // Parameter 1 asks for the reply at the end of the mark. The start is confirmed to the bridge
    // below, yet the master gets nothing for transaction 1 until the record and the done message
    // have come.
    ASSERT_TRUE(peer.Send(UserRequest(1, 67, 32, 1, {})));
    ASSERT_EQ(Hex(kStart), NextMain());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
    for (uint16_t tid = 2; tid < 5; ++tid) {
        // Even numbers read the register and odd ones use sub-command 81, so both kinds are tried
        // while the wait is open.
        const SStep uptime = tid % 2 ? UserUptime(tid) : Uptime(tid);
        ASSERT_TRUE(peer.Send(uptime.request));
        ASSERT_FALSE(NextMessage().empty());
        ASSERT_TRUE(m_pMarker->Send(uptime.answer));
        const Bytes reply = peer.Receive();
        ASSERT_GE(reply.size(), 6u) << "answered during the mark";
        EXPECT_EQ(Hex(uptime.reply), Bytes(reply.begin() + 6, reply.end()));
        EXPECT_EQ(tid, reply[1]);
    }
    ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({4, 3, 0x25, 3, 0x1E, 0x28})));
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK_DONE, 0, 0)));
    const Bytes record = peer.Receive();
    ASSERT_GE(record.size(), 12u);
    EXPECT_EQ(Hex("0001 0000 0022 01 43 0020 00 01"), Bytes(record.begin(), record.begin() + 12))
        << "the record once, under its own header";
    EXPECT_TRUE(peer.Silent(300));
}

TEST_F(ModbusQueueTest, AnInputWaitHoldsNoRequestBehindItAndIsAnsweredWithItsInputs)
{
    CModbusPeer peer(m_Address);
    // The last four bytes, 00 00 27 10, are 10000, the same time limit that the marking program's
    // answer carries further down.
    ASSERT_TRUE(peer.Send(UserRequest(1, 67, 96, 0, {0x03, 0x00, 0, 0, 0x00, 0x00, 0x27, 0x10})));
    ASSERT_FALSE(NextMessage().empty());
    const SStep uptime = Uptime(2);
    ASSERT_TRUE(peer.Send(uptime.request));
    ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage());
    ASSERT_TRUE(m_pMarker->Send(uptime.answer));
    EXPECT_EQ(Hex("0002 0000 0007 " + uptime.reply), peer.Receive());
    // The answer comes after a later request has been asked and answered. The bridge therefore has
    // to match it to the open wait and reply under transaction 1.
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_IO_ACCESS, IO_ACCESS_WAIT | (10000u << IO_ACCESS_TIMEOUT_SHIFT), 3)));
    EXPECT_EQ(Hex("0001 0000 0006 01 43 0060 00 00"), peer.Receive());
    EXPECT_TRUE(peer.Silent(200));
}

}  // namespace
