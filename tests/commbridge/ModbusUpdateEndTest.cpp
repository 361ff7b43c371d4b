// The end of a firmware update through the user function: every request of
// the master gets one reply, whatever the marking program answers to the
// empty end packet the bridge sends on its own.
#include "ModbusFixture.h"
#include "WaitUntil.h"

namespace {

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

}  // namespace
