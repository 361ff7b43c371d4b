// Requests whose reply waits for an event (sub 96 for inputs, sub 32 for
// the end of the mark) and answers that never come: each request gets its
// own one reply, whatever order the marking program answers in.
#include "ModbusFixture.h"

#include <functional>

namespace {

using namespace std::chrono;

const char kStart[] = "53 34 0A 00 0000 0000 0000 0000 0000 0000 0000 0000";

uint32_t Word(const Bytes& m, int at) { return m.size() >= static_cast<size_t>(at + 4) ? GetU32(m.data() + at) : 0; }

// Sub 96: the inputs waited for and the time-out in ms.
Bytes WaitRequest(uint16_t tid, uint32_t pattern, uint32_t timeoutMs)
{
    return UserRequest(tid, 67, 96, 0,
                       {static_cast<unsigned char>(pattern), static_cast<unsigned char>(pattern >> 8), 0, 0,
                        static_cast<unsigned char>(timeoutMs >> 24), static_cast<unsigned char>(timeoutMs >> 16),
                        static_cast<unsigned char>(timeoutMs >> 8), static_cast<unsigned char>(timeoutMs)});
}

// The transaction of a reply.
uint16_t TidOf(const Bytes& reply) { return reply.size() >= 2 ? static_cast<uint16_t>(reply[0] << 8 | reply[1]) : 0; }

uint32_t TimeoutOf(const Bytes& wait) { return Word(wait, 4) >> IO_ACCESS_TIMEOUT_SHIFT; }

// The marking program's answers to a wait: its inputs came, or its time ran out.
Bytes InputsCame(uint32_t pattern) { return DataMessage(DATA_CODE_IO_ACCESS, IO_ACCESS_WAIT, pattern); }
Bytes TimedOut(uint32_t pattern) { return DataMessage(DATA_CODE_IO_ACCESS, IO_ACCESS_WAIT | 0x08, pattern); }

std::string WaitReply(uint16_t tid, int status)
{
    char text[64];
    snprintf(text, sizeof(text), "%04X 0000 0006 01 43 0060 %02X 00", tid, status);
    return text;
}

class ModbusWaitTest : public ModbusProgramTest {
protected:
    // The next wait the bridge sends; it must carry the pattern.
    Bytes NextWait(uint32_t pattern)
    {
        const Bytes wait = NextUrgent();
        EXPECT_EQ(DATA_CODE_IO_ACCESS, wait.size() >= 4 ? GetU16(wait.data() + 2) : 0) << ToHex(wait);
        EXPECT_EQ(pattern, Word(wait, 8)) << ToHex(wait);
        return wait;
    }
    // The connection's requests so far were taken: a read the bridge
    // answers alone comes after them.
    void Settle(CModbusPeer& peer)
    {
        EXPECT_EQ(5u, Ask(peer, ReadRequest(0x7777, 4, 1)).size());
    }
    steady_clock::time_point m_tAnswered;
};

// One wait at a time goes to the marking program; the others wait in the
// bridge in arrival order and go with what is left of their time-out.
TEST_F(ModbusWaitTest, EachMastersInputWaitGetsItsOwnAnswer)
{
    struct SMaster {
        uint32_t pattern;
        uint32_t timeoutMs;
        int status;  // of its answer: 0 its inputs came, 80 its time ran out
    };
    struct SCase {
        const char* name;
        std::vector<SMaster> masters;
    } cases[] = {
        {"two masters", {{1, 3000, 0}, {2, 300, 80}}},
        {"three masters", {{1, 3000, 0}, {2, 300, 80}, {4, 20000, 0}}},
    };
    uint16_t tid = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<CModbusPeer>> peers;
        std::vector<uint16_t> tids;
        std::vector<steady_clock::time_point> taken;
        for (const SMaster& m : c.masters) {
            peers.emplace_back(new CModbusPeer(m_Address));
            tids.push_back(tid++);
            ASSERT_TRUE(peers.back()->Send(WaitRequest(tids.back(), m.pattern, m.timeoutMs)));
            if (peers.size() == 1) {
                EXPECT_EQ(c.masters[0].timeoutMs, TimeoutOf(NextWait(c.masters[0].pattern)));
            }
            Settle(*peers.back());
            taken.push_back(steady_clock::now());
        }
        EXPECT_TRUE(NothingSent(300)) << "the others wait in the bridge";
        // As the marking program would if it had the second queued: its
        // time-out answered before the first's end. It is nobody's.
        ASSERT_TRUE(m_pMarker->Send(TimedOut(c.masters[1].pattern)));
        for (auto& p : peers)
            EXPECT_TRUE(p->Silent(100));
        for (size_t i = 0; i < c.masters.size(); ++i) {
            SCOPED_TRACE(i);
            const SMaster& m = c.masters[i];
            if (i > 0) {
                const uint32_t sent = TimeoutOf(NextWait(m.pattern));
                // Taken by the bridge before it was settled, sent after the
                // answer before it.
                const auto atLeast = duration_cast<milliseconds>(m_tAnswered - taken[i]).count();
                const uint32_t most = atLeast >= m.timeoutMs ? 0 : static_cast<uint32_t>(m.timeoutMs - atLeast);
                EXPECT_LE(sent, most) << "what is left of its time-out";
                if (m.timeoutMs > 10000) {
                    EXPECT_GT(sent, 0u);
                }
            }
            m_tAnswered = steady_clock::now();
            ASSERT_TRUE(m_pMarker->Send(m.status ? TimedOut(m.pattern) : InputsCame(m.pattern)));
            EXPECT_EQ(Hex(WaitReply(tids[i], m.status)), peers[i]->Receive());
        }
        for (auto& p : peers)
            EXPECT_TRUE(p->Silent(100)) << "one reply each";
        EXPECT_TRUE(NothingSent(0));
    }
}

// The marking program runs a wait to its end even when its master left:
// the next wait goes only once that answer came.
TEST_F(ModbusWaitTest, AMasterThatLeavesGetsNothingAndTheNextWaitGoesInItsTurn)
{
    struct SCase {
        const char* name;
        uint32_t leaving;  // of three masters; the first's wait is in flight
    } cases[] = {
        {"its wait in flight", 0},
        {"its wait queued in the bridge", 1},
    };
    uint16_t tid = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CModbusPeer> peers[3];
        uint16_t tids[3];
        for (uint32_t i = 0; i < 3; ++i) {
            peers[i].reset(new CModbusPeer(m_Address));
            tids[i] = tid++;
            ASSERT_TRUE(peers[i]->Send(WaitRequest(tids[i], 1u << i, 20000)));
            if (i == 0)
                NextWait(1);
            Settle(*peers[i]);
        }
        peers[c.leaving]->Close();
        EXPECT_TRUE(NothingSent(500)) << "the wait in flight stays in flight";
        for (uint32_t i = 0; i < 3; ++i) {
            if (i > 0 && i == c.leaving)
                continue;
            if (i > 0)
                NextWait(1u << i);
            ASSERT_TRUE(m_pMarker->Send(InputsCame(1u << i)));
            if (i != c.leaving) {
                EXPECT_EQ(Hex(WaitReply(tids[i], 0)), peers[i]->Receive());
            }
        }
        EXPECT_TRUE(NothingSent(200)) << "the queued wait of the master that left never goes";
    }
}

// Another master's long wait ahead holds a wait in the bridge at most for
// its own time-out and the bound: then it is answered exception 11, once,
// and never goes to the marking program.
TEST_F(ModbusWaitTest, AWaitQueuedBehindAnotherMastersIsAnsweredByItsOwnTimeOutAndTheBound)
{
    struct SCase {
        const char* name;
        bool bThird;   // a third master's wait is in flight, the first's queued
        bool bLeaves;  // the first master leaves with its wait in the bridge
    } cases[] = {
        {"the first leaves with its wait in flight", false, true},
        {"the first stays connected", false, false},
        {"the first's wait queued behind a third's", true, false},
    };
    const uint32_t kShort = 500;
    uint16_t tid = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CModbusPeer> third;
        if (c.bThird) {
            third.reset(new CModbusPeer(m_Address));
            ASSERT_TRUE(third->Send(WaitRequest(tid++, 4, 20000)));
            NextWait(4);
            Settle(*third);
        }
        std::unique_ptr<CModbusPeer> first(new CModbusPeer(m_Address));
        const uint16_t firstTid = tid++;
        ASSERT_TRUE(first->Send(WaitRequest(firstTid, 1, 20000)));
        if (!c.bThird)
            NextWait(1);
        Settle(*first);
        if (c.bLeaves)
            first.reset();
        CModbusPeer second(m_Address);
        const uint16_t secondTid = tid++;
        const auto asked = steady_clock::now();
        ASSERT_TRUE(second.Send(WaitRequest(secondTid, 2, kShort)));
        const Bytes reply = second.Receive();
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - asked);
        ASSERT_EQ(9u, reply.size()) << ToHex(reply);
        EXPECT_EQ(secondTid, TidOf(reply));
        EXPECT_EQ(Hex("0000 0003 01 C3 0B"), Bytes(reply.begin() + 2, reply.end()));
        EXPECT_GE(waited, milliseconds(kShort)) << "not before its own time-out";
        EXPECT_LT(waited, milliseconds(kShort) + milliseconds(5000) + milliseconds(1500)) << "its time-out and the bound";
        EXPECT_TRUE(second.Silent(300)) << "once";
        EXPECT_TRUE(NothingSent(0)) << "it never goes";

        // The waits ahead end; the one given up on never goes.
        if (c.bThird) {
            ASSERT_TRUE(m_pMarker->Send(InputsCame(4)));
            EXPECT_EQ(Hex(WaitReply(static_cast<uint16_t>(firstTid - 1), 0)), third->Receive());
            NextWait(1);
        }
        ASSERT_TRUE(m_pMarker->Send(InputsCame(1)));
        if (first) {
            EXPECT_EQ(Hex(WaitReply(firstTid, 0)), first->Receive());
        }
        EXPECT_TRUE(NothingSent(300));
        EXPECT_TRUE(second.Silent(0));
    }
}

// A time-out of 0 behind another wait is not answered by the bridge: it
// goes in its turn and gets what the inputs then are.
TEST_F(ModbusWaitTest, AWaitWithTimeOutZeroBehindAnotherGoesInItsTurn)
{
    CModbusPeer first(m_Address), second(m_Address);
    ASSERT_TRUE(first.Send(WaitRequest(1, 1, 2000)));
    NextWait(1);
    ASSERT_TRUE(second.Send(WaitRequest(2, 2, 0)));
    EXPECT_TRUE(second.Silent(500)) << "not answered 80 unread";
    EXPECT_TRUE(NothingSent(0)) << "it waits in the bridge";
    ASSERT_TRUE(m_pMarker->Send(InputsCame(1)));
    EXPECT_EQ(Hex(WaitReply(1, 0)), first.Receive());
    EXPECT_EQ(0u, TimeoutOf(NextWait(2)));
    ASSERT_TRUE(m_pMarker->Send(InputsCame(2)));
    EXPECT_EQ(Hex(WaitReply(2, 0)), second.Receive());
}

TEST_F(ModbusWaitTest, TwoWaitsOnOneConnectionGetOneReplyEach)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(WaitRequest(1, 1, 3000)));
    ASSERT_TRUE(peer.Send(WaitRequest(2, 2, 500)));
    NextWait(1);
    EXPECT_TRUE(NothingSent(200));
    ASSERT_TRUE(m_pMarker->Send(InputsCame(1)));
    EXPECT_EQ(Hex(WaitReply(1, 0)), peer.Receive());
    NextWait(2);
    ASSERT_TRUE(m_pMarker->Send(TimedOut(2)));
    EXPECT_EQ(Hex(WaitReply(2, 80)), peer.Receive());
    EXPECT_TRUE(peer.Silent(200));
}

// As many waits wait in the bridge as the marking program queues; one more
// and the oldest gives way, answered at once as a time-out.
TEST_F(ModbusWaitTest, AFullQueueOfWaitsAnswersTheOldestAsATimeOut)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(WaitRequest(1, 1, 20000)));
    NextWait(1);
    for (uint16_t tid = 2; tid <= 17; ++tid)
        ASSERT_TRUE(peer.Send(WaitRequest(tid, tid, 20000)));
    EXPECT_TRUE(peer.Silent(300)) << "sixteen wait";
    ASSERT_TRUE(peer.Send(WaitRequest(18, 18, 20000)));
    EXPECT_EQ(Hex(WaitReply(2, 80)), peer.Receive());
    ASSERT_TRUE(m_pMarker->Send(InputsCame(1)));
    EXPECT_EQ(Hex(WaitReply(1, 0)), peer.Receive());
    NextWait(3);
}

TEST_F(ModbusWaitTest, ATimeOutBeyondWhatTheRequestCarriesIsSentAsTheLongest)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(WaitRequest(1, 1, 600000)));
    const Bytes wait = NextWait(1);
    EXPECT_EQ(524287u, TimeoutOf(wait));
    EXPECT_EQ(IO_ACCESS_WAIT, Word(wait, 4) & 0xFFF);
    ASSERT_TRUE(m_pMarker->Send(InputsCame(1)));
    EXPECT_EQ(Hex(WaitReply(1, 0)), peer.Receive());
}

// A mark that ended with only the engine's abort report leaves its wait
// held; the next accepted start answers it with that mark's record.
TEST_F(ModbusWaitTest, AHeldWaitForTheEndGetsItsOwnMarksRecordAtTheNextStart)
{
    CModbusPeer one(m_Address), other(m_Address);
    struct SCase {
        const char* name;
        CModbusPeer& second;  // the connection of the next start
    } cases[] = {
        {"another master's start", other},
        {"a second start on one connection", one},
    };
    uint16_t tid = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t first = tid++, second = tid++;
        ASSERT_TRUE(one.Send(UserRequest(first, 67, 32, 1, {})));
        ASSERT_EQ(Hex(kStart), NextMain());
        ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
        ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_ABORT_MARK, 7, 0)));
        EXPECT_TRUE(one.Silent(300));

        ASSERT_TRUE(c.second.Send(UserRequest(second, 67, 32, 1, {})));
        ASSERT_EQ(Hex(kStart), NextMain());
        ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 5)));
        const Bytes aborted = one.Receive();
        ASSERT_EQ(40u, aborted.size());
        EXPECT_EQ(first, TidOf(aborted));
        EXPECT_EQ(Hex("0022 01 43 0020 00 01 0002 0000 00000007 00000000 00000000 00000003 00000000 00000000"),
                  Bytes(aborted.begin() + 4, aborted.end()))
            << "the aborted mark's record, status 2";
        EXPECT_TRUE(c.second.Silent(200)) << "the second waits for its own end";

        ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({4, 5, 0x25, 5, 0x1E, 0x28})));
        ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK_DONE, 0, 0)));
        const Bytes record = c.second.Receive();
        ASSERT_EQ(40u, record.size());
        EXPECT_EQ(second, TidOf(record));
        EXPECT_EQ(Hex("0022 01 43 0020 00 01 0000"), Bytes(record.begin() + 4, record.begin() + 14));
        EXPECT_EQ(Hex("00000005"), Bytes(record.begin() + 28, record.begin() + 32)) << "its own mark's count";
        EXPECT_TRUE(one.Silent(200));
        EXPECT_TRUE(other.Silent(0));
    }
}

// The marking program's answers on the main pipe, by what it was asked.
Bytes MainAnswer(const Bytes& asked)
{
    switch (asked.size() >= 4 ? GetU16(asked.data() + 2) : 0) {
    case FILE_SUBTYPE_OPEN:  // a load, or without a name the loaded file's name
        return asked.size() > FILE_HEADER_SIZE ? FileMessage(FILE_SUBTYPE_OPEN, 1, 0)
                                               : FileMessage(FILE_SUBTYPE_OPEN, 0, 1, Hex("6C 61 62 65 6C 2E 6D 72 6B 00 00"));
    case FILE_SUBTYPE_MARK:
        return FileMessage(FILE_SUBTYPE_MARK, 2, 3);
    case FILE_SUBTYPE_GET_PROPERTY:
        return FileMessage(FILE_SUBTYPE_GET_PROPERTY, 2, 1, {'7', '5', 0});
    }
    return {};
}

// The marking program never answers the first request's message on the
// main pipe and answers every later one at once: that request costs one
// exception 11, the one asked again at once at most one more, and every
// later one of any kind is answered.
TEST_F(ModbusWaitTest, ALostAnswerOnTheMainPipeCostsOneExceptionEleven)
{
    const Bytes load = WriteTextRequest(0, 256, std::string("label.mrk\0", 10)), name = ReadRequest(0, 256, 5),
                start = WriteRequest(0, 4, 1), property = ReadRequest(0, 592, 2);
    struct SCase {
        const char* name;
        const Bytes& lost;
        std::vector<Bytes> after;  // the first asked again at once
    } cases[] = {
        {"a load at 256", load, {load, name, load, name}},
        {"a start", start, {start, start, load, name}},
        {"a property", property, {property, property, load, name}},
    };
    CModbusPeer peer(m_Address);
    EXPECT_EQ(Hex("01 10 01F8 0002"), Ask(peer, WriteTextRequest(1, 504, std::string("Obj\0", 4))));
    EXPECT_EQ(Hex("01 10 0220 0003"), Ask(peer, WriteTextRequest(2, 544, std::string("Prop\0", 5))));
    uint16_t tid = 10;
    // The request goes with its transaction id; the marking program answers
    // each message it is asked at once. The reply after the MBAP header.
    auto serve = [&](Bytes request) {
        request[0] = static_cast<unsigned char>(tid >> 8);
        request[1] = static_cast<unsigned char>(tid);
        EXPECT_TRUE(peer.Send(request));
        Bytes reply;
        WaitUntil([&] {
            if (m_pMarker->Main().size() > m_nMain) {
                EXPECT_TRUE(m_pMarker->Send(MainAnswer(NextMain())));
            }
            reply = peer.Receive(20);
            return !reply.empty();
        });
        EXPECT_EQ(tid++, TidOf(reply));
        return reply.size() > 6 ? Bytes(reply.begin() + 6, reply.end()) : Bytes();
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes lost = c.lost;
        lost[0] = static_cast<unsigned char>(tid >> 8);
        lost[1] = static_cast<unsigned char>(tid);
        ASSERT_TRUE(peer.Send(lost));
        ASSERT_FALSE(NextMain().empty()) << "never answered";
        EXPECT_EQ(Hex("0B"), Bytes(1, peer.Receive().back()));
        ++tid;
        int exceptions = 0;
        for (size_t i = 0; i < c.after.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes reply = serve(c.after[i]);
            ASSERT_GE(reply.size(), 2u);
            if (i == 0 && reply[1] == (c.after[i][7] | 0x80) && reply.back() == 0x0B) {
                ++exceptions;  // the one asked again at once may wait as long
                continue;
            }
            EXPECT_EQ(c.after[i][7], reply[1]) << ToHex(reply);
        }
        EXPECT_LE(exceptions, 1);
    }
    EXPECT_TRUE(peer.Silent(200));
}

// A request whose answer never comes costs one exception 11: the bridge's
// own question on the same pipe settles what was owed, and the next
// request of that kind gets its own answer.
TEST_F(ModbusWaitTest, ALostAnswerCostsOneExceptionEleven)
{
    const Bytes askHead = DataMessage(DATA_CODE_GET_HEAD_STATUS, 0, 0), askUptime = Data(DATA_CODE_GET_UPTIME, 0, 0);
    const Bytes head = Data(DATA_CODE_HEAD_STATUS, 0x3, MARKER_PROGRAM_ID), uptime = Data(DATA_CODE_GET_UPTIME, 0x12345, 0);
    struct SCase {
        const char* name;
        Bytes (*request)(uint16_t);
        const Bytes& asked;
        const Bytes& answer;
        std::string reply, exception;
        const Bytes& probe;  // the bridge's own question: of another kind
        const Bytes& probeAnswer;
        Bytes late;  // the lost answer, coming late before the probe's; empty: never
        bool bProbeLost;  // the probe is not answered either: its bound forgets what was owed
    } cases[] = {
        {"FC3 56 x4", [](uint16_t t) { return ReadRequest(t, 56, 4); }, askHead, head, "01 03 08 0001 0001 0001 0000",
         "01 83 0B", askUptime, uptime, {}, false},
        {"sub 82", [](uint16_t t) { return UserRequest(t, 67, 82, 0, {}); }, askHead, head, "01 43 0052 00 00 01 01 01 00",
         "01 C3 0B", askUptime, uptime, {}, false},
        {"FC3 56 x4, a late answer", [](uint16_t t) { return ReadRequest(t, 56, 4); }, askHead, head,
         "01 03 08 0001 0001 0001 0000", "01 83 0B", askUptime, uptime, Data(DATA_CODE_HEAD_STATUS, 0, 1), false},
        {"FC3 32 x2", [](uint16_t t) { return ReadRequest(t, 32, 2); }, askUptime, uptime, "01 03 04 0001 2345",
         "01 83 0B", askHead, head, {}, false},
        {"FC3 56 x4, the probe lost too", [](uint16_t t) { return ReadRequest(t, 56, 4); }, askHead, head,
         "01 03 08 0001 0001 0001 0000", "01 83 0B", askUptime, uptime, {}, true},
    };
    CModbusPeer peer(m_Address);
    uint16_t tid = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes lost = c.request(tid++);
        ASSERT_TRUE(peer.Send(lost));
        ASSERT_EQ(c.asked, NextUrgent()) << "never answered";
        const Bytes failed = peer.Receive();
        ASSERT_GE(failed.size(), 6u);
        EXPECT_EQ(Hex(c.exception), Bytes(failed.begin() + 6, failed.end()));
        ASSERT_EQ(c.probe, NextUrgent());
        if (!c.late.empty()) {
            ASSERT_TRUE(m_pMarker->Send(c.late));
        }
        if (!c.bProbeLost) {
            ASSERT_TRUE(m_pMarker->Send(c.probeAnswer));
        }
        for (int poll = 0; poll < 3; ++poll) {
            SCOPED_TRACE(poll);
            const Bytes request = c.request(tid++);
            ASSERT_TRUE(peer.Send(request));
            ASSERT_EQ(c.asked, NextUrgent());
            EXPECT_TRUE(peer.Silent(50)) << "a late or owed answer is not this request's";
            ASSERT_TRUE(m_pMarker->Send(c.answer));
            const Bytes reply = peer.Receive();
            ASSERT_GE(reply.size(), 6u);
            EXPECT_EQ(Bytes(request.begin(), request.begin() + 2), Bytes(reply.begin(), reply.begin() + 2));
            EXPECT_EQ(Hex(c.reply), Bytes(reply.begin() + 6, reply.end()));
        }
    }
    EXPECT_TRUE(NothingSent(100));
}

}  // namespace
