// The end of a firmware update through the user function: every request of
// the master gets one reply, whatever the marking program answers to the
// empty end packet the bridge sends on its own.
#include "ModbusFixture.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono;

const char kEndAnswered[] = "8C CB 65 00 00000000 01000000";
const char kEndRefused[] = "8C CB 65 00 00000000 00000000";

class ModbusUpdateEndTest : public ModbusProgramTest {
protected:
    static Bytes Packet(int iSize)
    {
        Bytes data(iSize, 0x5A);
        data[0] = 0x1F, data[1] = 0x8B, data[2] = 0x08;
        return data;
    }
    static Bytes Reply(int iTransaction, int iStatus)
    {
        Bytes reply = Hex("0000 0000 0006 01 43 0012 00 00");
        reply[1] = static_cast<unsigned char>(iTransaction);
        reply[10] = static_cast<unsigned char>(iStatus);
        return reply;
    }
    // Three full packets: the third goes on as a download, answered; the
    // end packet then has nothing left to send.
    void SendFullBuffer(CModbusPeer& peer)
    {
        for (int transaction = 0; transaction < 3; ++transaction) {
            ASSERT_TRUE(peer.Send(UserRequest(transaction, 67, 18, 0, Packet(248))));
            if (transaction == 2) {
                ASSERT_EQ(size_t(UPDATE_HEADER_SIZE + 744), NextMain().size());
                ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 65 00 E8020000 01000000")));
            }
            ASSERT_EQ(Reply(transaction, 0), peer.Receive());
        }
    }
    // The end packet, then the marking program's answer to it and the
    // progress answers of its unpack.
    void AnswerTheEndPacket()
    {
        ASSERT_EQ(Hex(kEmptyPacket), NextMain(kWaitMs));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(m_pMarker->Send(Hex(kEndAnswered)));
    }
};

TEST_F(ModbusUpdateEndTest, ARefusedFirstPacketIsAnsweredFiftyAndNothingMore)
{
    CModbusPeer peer(m_Address);
    StartUpdate(peer);
    ASSERT_TRUE(peer.Send(UserRequest(0, 67, 18, 0, {0x50, 0x4B, 0x03, 0x04})));
    EXPECT_EQ(Reply(0, 50), peer.Receive());
    ASSERT_EQ(Hex(kEmptyPacket), NextMain(kWaitMs));
    ASSERT_TRUE(m_pMarker->Send(Hex(kEndRefused)));
    EXPECT_TRUE(peer.Silent(2000)) << "the end of the refused update answers nothing";
}

TEST_F(ModbusUpdateEndTest, TheEndMarkIsAnsweredOnce)
{
    struct SCase {
        const char* name;
        int packets;  // of 248 bytes before the end mark
        bool rest;    // the end mark sends what is left first
    } cases[] = {{"a rest to send", 1, true}, {"nothing left", 3, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CModbusPeer peer(m_Address);
        StartUpdate(peer);
        int transaction = 0;
        for (; transaction < c.packets; ++transaction) {
            ASSERT_TRUE(peer.Send(UserRequest(transaction, 67, 18, 0, Packet(248))));
            if (transaction == 2) {
                ASSERT_EQ(size_t(UPDATE_HEADER_SIZE + 744), NextMain().size());
                ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 65 00 E8020000 01000000")));
            }
            ASSERT_EQ(Reply(transaction, 0), peer.Receive());
        }
        ASSERT_TRUE(peer.Send(UserRequest(transaction, 67, 18, 0, {})));
        if (c.rest) {
            ASSERT_EQ(size_t(UPDATE_HEADER_SIZE + 248), NextMain().size());
            ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 65 00 F8000000 01000000")));
            EXPECT_EQ(Reply(transaction, 0), peer.Receive()) << "the rest's answer answers the end mark";
        }
        AnswerTheEndPacket();
        if (!c.rest) {
            EXPECT_EQ(Reply(transaction, 0), peer.Receive()) << "the end packet's answer answers the end mark";
        }
        EXPECT_TRUE(peer.Silent(2000)) << "one reply";
    }
}

TEST_F(ModbusUpdateEndTest, TheEndOfAnUpdateWhosePeerLeftAnswersNoOne)
{
    {
        CModbusPeer peer(m_Address);
        StartUpdate(peer);
        ASSERT_TRUE(peer.Send(UserRequest(0, 67, 18, 0, Packet(248))));
        EXPECT_EQ(Reply(0, 0), peer.Receive());
    }
    CModbusPeer next(m_Address);
    ASSERT_TRUE(next.Connected());
    // The next peer's request waits for the marking program's head status.
    ASSERT_TRUE(next.Send(UserRequest(7, 67, 82, 0, {})));
    EXPECT_EQ(DataMessage(DATA_CODE_GET_HEAD_STATUS, 0, 0), NextUrgent(kWaitMs));
    AnswerTheEndPacket();
    EXPECT_TRUE(next.Silent(2000)) << "the old update's end is no answer to it";
}

// The marking program refuses the start: the update is over in the bridge
// too, so its packets are refused there and another connection may begin one.
TEST_F(ModbusUpdateEndTest, ARefusedStartEndsTheUpdate)
{
    CModbusPeer peer(m_Address);
    CModbusPeer other(m_Address);
    const Bytes size = {0x00, 0x10, 0x00, 0x00};
    ASSERT_TRUE(peer.Send(UserRequest(1, 67, 17, 0, size)));
    ASSERT_EQ(Hex("8C CB 64 00 00100000 00000000"), NextMain());
    ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 64 00 00100000 00000000")));
    EXPECT_EQ(Hex("0001 0000 0006 01 43 0011 32 00"), peer.Receive()) << "50";
    for (int transaction = 2; transaction < 5; ++transaction) {
        ASSERT_TRUE(peer.Send(UserRequest(transaction, 67, 18, 0, Packet(248))));
        EXPECT_EQ(Reply(transaction, 51), peer.Receive()) << transaction;
    }
    EXPECT_TRUE(NothingSent()) << "no packet goes on";
    ASSERT_TRUE(other.Send(UserRequest(9, 67, 17, 0, size)));
    EXPECT_EQ(Hex("8C CB 64 00 00100000 00000000"), NextMain()) << "another connection's start goes on";
    ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 64 00 00100000 01000000")));
    EXPECT_EQ(Hex("0009 0000 0006 01 43 0011 00 00"), other.Receive());
}

// The second before the empty download holds up no other master, local
// request or not; the end packet's own connection waits for its reply.
TEST_F(ModbusUpdateEndTest, TheEndsSecondHoldsUpOnlyItsOwnConnection)
{
    CModbusPeer owner(m_Address);
    CModbusPeer poller(m_Address);
    StartUpdate(owner);
    SendFullBuffer(owner);
    ASSERT_TRUE(owner.Send(UserRequest(3, 67, 18, 0, {})));
    const auto ended = steady_clock::now();
    ASSERT_TRUE(owner.Send(ReadRequest(4, 102, 1)));
    milliseconds slowest(0);
    for (uint16_t i = 0; m_pMarker->Main().size() == m_nMain && steady_clock::now() - ended < seconds(10); ++i) {
        const auto asked = steady_clock::now();
        EXPECT_EQ(5u, Ask(poller, ReadRequest(static_cast<uint16_t>(100 + i), 4, 1)).size());
        slowest = std::max(slowest, duration_cast<milliseconds>(steady_clock::now() - asked));
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_LE(slowest.count(), 400);
    AnswerTheEndPacket();
    EXPECT_GE(steady_clock::now() - ended, milliseconds(900)) << "the updater's second is kept";
    EXPECT_EQ(Reply(3, 0), owner.Receive()) << "the end packet's reply first";
    EXPECT_EQ(Hex("0004 0000 0005 01 03 02 0000"), owner.Receive()) << "then the request behind it";
    EXPECT_TRUE(owner.Silent(500));
}

// The end packet's master leaves before the second is over: the empty
// download still goes, once, and its answer reaches nobody.
TEST_F(ModbusUpdateEndTest, AnEndWhoseMasterLeavesBeforeItsSecondStillGoesOnce)
{
    {
        CModbusPeer owner(m_Address);
        StartUpdate(owner);
        SendFullBuffer(owner);
        ASSERT_TRUE(owner.Send(UserRequest(3, 67, 18, 0, {})));
        ASSERT_TRUE(owner.Send(ReadRequest(4, 102, 1)));
        EXPECT_TRUE(NothingSent(100));
    }
    CModbusPeer next(m_Address);
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(next, ReadRequest(5, 102, 1)));
    AnswerTheEndPacket();
    EXPECT_TRUE(NothingSent(1500)) << "one empty download";
    EXPECT_TRUE(next.Silent(500)) << "the end's answer is no answer to the next master";
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(next, ReadRequest(6, 102, 1)));
}

}  // namespace
