// Several Modbus masters at once: each request is answered on the
// connection it came from; a fifth connection replaces the one silent the
// longest; an update, a file list and KorError belong to one connection.
#include <atomic>
#include <memory>
#include <random>
#include <set>

#include "ModbusFixture.h"

namespace {

using namespace std::chrono;

using Peers = std::vector<std::unique_ptr<CModbusPeer>>;

Peers Connect(const std::string& address, int n)
{
    Peers peers;
    for (int i = 0; i < n; ++i)
        peers.emplace_back(new CModbusPeer(address));
    return peers;
}

class ModbusMastersTest : public ModbusProgramTest {
protected:
    // Every master reads the uptime: the marking program answers each
    // request it is asked with its own value; each master gets one reply
    // under its own transaction, and no two the same value.
    void ReadUptimes(Peers& peers, bool bAtOnce)
    {
        std::set<uint32_t> values;
        const uint16_t base = static_cast<uint16_t>(bAtOnce ? 100 : 200);
        for (size_t i = 0; i < peers.size(); ++i) {
            ASSERT_TRUE(peers[i]->Send(ReadRequest(static_cast<uint16_t>(base + i), 32, 2)));
            if (!bAtOnce)
                AnswerUptime(static_cast<uint32_t>(base + i));
        }
        if (bAtOnce) {
            for (size_t i = 0; i < peers.size(); ++i)
                AnswerUptime(static_cast<uint32_t>(base + 10 + i));
        }
        for (size_t i = 0; i < peers.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes reply = peers[i]->Receive();
            ASSERT_EQ(13u, reply.size()) << ToHex(reply);
            EXPECT_EQ(base + i, static_cast<size_t>(reply[0] << 8 | reply[1]));
            values.insert(GetBE32(reply.data() + 9));
        }
        EXPECT_EQ(peers.size(), values.size()) << "each its own answer";
        for (auto& peer : peers)
            EXPECT_TRUE(peer->Silent(100));
    }
    void AnswerUptime(uint32_t value)
    {
        ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage());
        ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_GET_UPTIME, value, 0)));
    }
    static uint32_t GetBE32(const unsigned char* p)
    {
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
    }
};

TEST_F(ModbusMastersTest, FourMastersInTurnAndAtOnceEachGetTheirOwnReplies)
{
    Peers peers = Connect(m_Address, 4);
    ReadUptimes(peers, false);
    ReadUptimes(peers, true);
}

TEST_F(ModbusMastersTest, AFifthConnectionReplacesTheOneSilentTheLongest)
{
    Peers peers = Connect(m_Address, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Hex("01 03 02 0000"), Ask(*peers[i], ReadRequest(static_cast<uint16_t>(i), 102, 1)));
        std::this_thread::sleep_for(milliseconds(20));
    }
    // The first spoke last now: the second is silent the longest.
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(*peers[0], ReadRequest(9, 102, 1)));
    CModbusPeer fifth(m_Address);
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(fifth, ReadRequest(5, 102, 1)));
    EXPECT_TRUE(peers[1]->Closed(kWaitMs));
    for (int i : {0, 2, 3})
        EXPECT_EQ(Hex("01 03 02 0000"), Ask(*peers[i], ReadRequest(static_cast<uint16_t>(10 + i), 102, 1))) << i;
}

TEST_F(ModbusMastersTest, AnUpdateBelongsToTheConnectionThatBeganIt)
{
    CModbusPeer owner(m_Address);
    CModbusPeer other(m_Address);
    // The other is served before the update begins, then joins once more
    // while it runs: neither ends the owner's update.
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(other, ReadRequest(1, 102, 1)));
    StartUpdate(owner);
    CModbusPeer third(m_Address);
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(third, ReadRequest(1, 102, 1)));
    EXPECT_EQ(Hex("01 43 0011 32 00"), Ask(other, UserRequest(2, 67, 17, 0, {0x00, 0x10, 0x00, 0x00})));
    EXPECT_EQ(Hex("01 43 0012 33 00"), Ask(other, UserRequest(3, 67, 18, 0, {0x1F, 0x8B, 0x08})));
    // The other polls meanwhile and is served.
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(other, ReadRequest(4, 102, 1)));
    EXPECT_EQ(Hex("01 43 0012 00 00"), Ask(owner, UserRequest(0, 67, 18, 0, {0x1F, 0x8B, 0x08})));
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusMastersTest, FileListsAndKorErrorAreEachConnectionsOwn)
{
    for (int i = 0; i < 40; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "/filestore/mark-file-%02d.mkh", i);
        m_Root.WriteFile(name, "x");
    }
    CModbusPeer a(m_Address);
    CModbusPeer b(m_Address);
    CModbusPeer c(m_Address);
    const Bytes firstA = Ask(a, UserRequest(0, 67, 3, 0, {}));
    const Bytes firstB = Ask(b, UserRequest(0, 67, 3, 0, {}));
    ASSERT_GE(firstA.size(), 10u);
    EXPECT_EQ(firstA, firstB);
    const Bytes secondA = Ask(a, UserRequest(1, 67, 3, 0, {}));
    const Bytes secondB = Ask(b, UserRequest(1, 67, 3, 0, {}));
    ASSERT_GE(secondA.size(), 10u);
    EXPECT_EQ(1, secondA[6] << 8 | secondA[7]);
    EXPECT_EQ(secondA, secondB) << "each its own list";
    EXPECT_EQ(Hex("01 43 0003 79 00"), Ask(c, UserRequest(1, 67, 3, 0, {}))) << "no list of its own";

    EXPECT_EQ(Hex("01 83 03"), Ask(a, ReadRequest(5, 592, 1)));  // no object name: KorError 35
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(b, ReadRequest(6, 102, 1))) << "not another master's error";
    EXPECT_EQ(Hex("01 03 02 0023"), Ask(a, ReadRequest(7, 102, 1)));
}

TEST_F(ModbusMastersTest, AWaitForTheEndOfTheMarkAnswersItsMasterWhileAnotherIsServed)
{
    CModbusPeer waiter(m_Address);
    CModbusPeer poller(m_Address);
    ASSERT_TRUE(waiter.Send(UserRequest(1, 67, 32, 1, {})));
    ASSERT_FALSE(NextMain().empty());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
    for (uint16_t tid = 2; tid < 5; ++tid) {
        CModbusPeer& peer = tid % 2 ? waiter : poller;
        ASSERT_TRUE(peer.Send(ReadRequest(tid, 32, 2)));
        AnswerUptime(tid);
        const Bytes reply = peer.Receive();
        ASSERT_EQ(13u, reply.size());
        EXPECT_EQ(tid, reply[1]);
    }
    // The other master's start does not cancel the wait.
    ASSERT_TRUE(poller.Send(WriteRequest(5, 4, 1)));
    ASSERT_FALSE(NextMain().empty());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 3)));
    EXPECT_EQ(Hex("0005 0000 0006 01 06 0004 0001"), poller.Receive());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK_DONE, 0, 0)));
    const Bytes record = waiter.Receive();
    ASSERT_GE(record.size(), 12u);
    EXPECT_EQ(Hex("0001 0000 0022 01 43 0020 00 01"), Bytes(record.begin(), record.begin() + 12));
    EXPECT_TRUE(waiter.Silent(200));
    EXPECT_TRUE(poller.Silent(0));
}

TEST_F(ModbusMastersTest, AMasterThatLeavesWithRequestsQueuedTakesNoAnswerFromTheNext)
{
    CModbusPeer next(m_Address);
    {
        CModbusPeer leaver(m_Address);
        ASSERT_TRUE(leaver.Send(ReadRequest(1, 32, 2)));
        ASSERT_TRUE(leaver.Send(ReadRequest(2, 32, 2)));
        ASSERT_TRUE(leaver.Send(ReadRequest(3, 32, 2)));
        ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage());
    }
    ASSERT_TRUE(next.Send(ReadRequest(9, 32, 2)));
    ASSERT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), NextMessage()) << "the leaver's requests are gone";
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_GET_UPTIME, 1, 0)));  // owed to the one who left
    EXPECT_TRUE(next.Silent(200));
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_GET_UPTIME, 2, 0)));
    EXPECT_EQ(Hex("0009 0000 0007 01 03 04 0000 0002"), next.Receive());
    EXPECT_TRUE(NothingSent());
}

// While one master's temperatures read waits for the marking program,
// another master's read the bridge answers from its own image is answered
// at once; on the waiting master's own connection it comes in its turn.
TEST_F(ModbusMastersTest, ALocalReadGoesPastAnotherMastersWaitingRequest)
{
    const Bytes temperatures = Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01");
    struct SWaiting {
        const char* name;
        Bytes request;
        size_t replySize;
    } waiting[] = {{"temperature registers", ReadRequest(1, 36, 4), 17}, {"sub 80", UserRequest(1, 67, 80, 0, {}), 20}};
    struct SLocal {
        const char* name;
        Bytes request;
        size_t replySize;
    } locals[] = {{"end-of-mark block", ReadRequest(2, 4, 14), 9 + 28}, {"sub 37", UserRequest(2, 67, 37, 0, {}), 12 + 28}};
    for (const SWaiting& w : waiting) {
        for (const SLocal& l : locals) {
            SCOPED_TRACE(std::string(w.name) + ", " + l.name);
            CModbusPeer waiter(m_Address);
            CModbusPeer reader(m_Address);
            ASSERT_TRUE(waiter.Send(w.request));
            ASSERT_EQ(Hex("73 34 1A 00 0000 0000 0000 0000"), NextUrgent());
            const auto asked = steady_clock::now();
            ASSERT_TRUE(reader.Send(l.request));
            EXPECT_EQ(l.replySize, reader.Receive().size());
            EXPECT_LT(steady_clock::now() - asked, milliseconds(1000)) << "not behind the waiting request";
            // On the waiting master's own connection: in its turn.
            ASSERT_TRUE(waiter.Send(l.request));
            EXPECT_TRUE(waiter.Silent(300));
            ASSERT_TRUE(m_pMarker->Send(temperatures));
            EXPECT_EQ(w.replySize, waiter.Receive().size()) << "the waiting request's reply first";
            EXPECT_EQ(l.replySize, waiter.Receive().size());
        }
    }
}

// Six masters on the four slots, each connecting, asking for a while and
// leaving, or being replaced by another: every reply a master gets carries
// one of its own transaction ids, and its own connection is never closed
// under another's read.
TEST_F(ModbusMastersTest, MastersChurningOnTheSlotsGetOnlyTheirOwnReplies)
{
    const int kMasters = 6;
    std::atomic<int> foreign{0}, replies{0};
    const auto until = steady_clock::now() + seconds(4);
    std::vector<std::thread> masters;
    for (int m = 0; m < kMasters; ++m) {
        masters.emplace_back([&, m] {
            std::mt19937 rng(static_cast<unsigned>(m + 1));
            unsigned n = 0;
            while (steady_clock::now() < until) {
                CModbusPeer peer(m_Address);
                const auto leave = steady_clock::now() + milliseconds(rng() % 300);
                std::set<uint16_t> asked;
                do {
                    // Each master's ids are its own: the top bits name it.
                    const uint16_t tid = static_cast<uint16_t>(m << 12 | (++n & 0xFFF));
                    if (!peer.Send(ReadRequest(tid, 4, 1)))
                        break;
                    asked.insert(tid);
                    const Bytes reply = peer.Receive(2000);
                    if (reply.empty())
                        break;  // replaced by another master
                    const uint16_t got = static_cast<uint16_t>(reply[0] << 8 | reply[1]);
                    ++(asked.count(got) ? replies : foreign);
                } while (steady_clock::now() < leave);
            }
        });
    }
    for (std::thread& t : masters)
        t.join();
    EXPECT_EQ(0, foreign.load()) << "replies with another master's transaction id";
    EXPECT_GT(replies.load(), 100);
    CModbusPeer after(m_Address);
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(after, ReadRequest(1, 102, 1))) << "the bridge serves on";
}

}  // namespace
