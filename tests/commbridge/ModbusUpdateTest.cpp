// A firmware update through the user function as the master and the marking
// program see it: packets collected into 744-byte downloads, scrambled once
// more for the updater, and the empty end packet.
#include "ModbusFixture.h"

namespace {

using namespace std::chrono;


// Shared helpers for the tests below: packets with recognisable bytes, the reply expected to each,
// and the payload of a download brought back to what the master sent, so that the two can be
// compared byte for byte.
class ModbusUpdateTest : public ModbusProgramTest {
protected:
    static Bytes Packet(int iNumber, int iSize)
    {
        Bytes data(iSize);
        // Each packet starts 31 higher than the one before it, at 0, 31 and 62 for the first
        // three, so packets swapped or sent twice change the compared payload.
        for (int i = 0; i < iSize; ++i)
            data[i] = static_cast<unsigned char>(iNumber * 31 + i);
        // The first packet of an update opens with the gzip signature, so iSize must be at least 3
        // for packet 0.
        if (iNumber == 0) {
            data[0] = 0x1F, data[1] = 0x8B, data[2] = 0x08;
        }
        return data;
    }
    static Bytes Reply(int iTransaction, int iStatus)
    {
        // Length 6 counts the bytes from the unit 01 to the end, 0x43 is function 67 and 0012 is
        // sub-command 18. Only the transaction and the status at byte 10 differ between replies.
        Bytes reply = Hex("0000 0000 0006 01 43 0012 00 00");
        reply[0] = static_cast<unsigned char>(iTransaction >> 8);
        reply[1] = static_cast<unsigned char>(iTransaction);
        reply[10] = static_cast<unsigned char>(iStatus);
        return reply;
    }
    // The payload of an update download as the updater reads it: the channel
    // unscrambled by the pipe, then once more by the updater itself.
    static Bytes StoredPayload(const Bytes& download)
    {
        Bytes payload(download.begin() + UPDATE_HEADER_SIZE, download.end());
        Unscramble(&payload);
        return payload;
    }
};

TEST_F(ModbusUpdateTest, ThreeFullPacketsGoOnAsOneDownloadOfTheMastersBytes)
{
    CModbusPeer peer(m_Address);
    StartUpdate(peer);
    Bytes all;
    // Two packets make 496 bytes, short of the 744 that fill a download, so the bridge answers
    // them itself and sends nothing on.
    for (int n = 0; n < 2; ++n) {
        const Bytes data = Packet(n, 248);
        all.insert(all.end(), data.begin(), data.end());
        ASSERT_TRUE(peer.Send(UserRequest(n, 67, 18, 0, data)));
        EXPECT_EQ(Reply(n, 0), peer.Receive()) << "packet " << n << " is answered at once";
    }
    EXPECT_TRUE(NothingSent());
    const Bytes third = Packet(2, 248);
    all.insert(all.end(), third.begin(), third.end());
    ASSERT_TRUE(peer.Send(UserRequest(2, 67, 18, 0, third)));
    const Bytes download = NextMain();
    ASSERT_EQ(size_t(UPDATE_HEADER_SIZE + 744), download.size());
    // The size is little-endian: 744 is 0x2E8, hence E8 02 00 00.
    EXPECT_EQ(Hex("8C CB 65 00 E8020000 09000000"), Bytes(download.begin(), download.begin() + UPDATE_HEADER_SIZE));
    EXPECT_EQ(all, StoredPayload(download)) << "the head stores the master's bytes";
    EXPECT_TRUE(peer.Silent(100)) << "the third packet waits for the marking program";
    ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 65 00 00000000 01000000")));
    // The packet that fills the buffer is answered only now, after the marking program's answer to
    // the download.
    EXPECT_EQ(Reply(2, 0), peer.Receive());

    // The end mark with nothing collected: one empty packet a second later.
    const auto sent = steady_clock::now();
    ASSERT_TRUE(peer.Send(UserRequest(3, 67, 18, 0, {})));
    EXPECT_EQ(Hex(kEmptyPacket), NextMain());
    // The clock starts before the request goes out, and 900 leaves 100 ms of slack below the full
    // second.
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - sent).count(), 900);
    EXPECT_TRUE(NothingSent(300)) << "the end is sent once";
    ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 65 00 00000000 01000000")));
    EXPECT_EQ(Reply(3, 0), peer.Receive());
}

TEST_F(ModbusUpdateTest, TheEndMarkSendsTheRestThenTheEmptyPacket)
{
    CModbusPeer peer(m_Address);
    StartUpdate(peer);
    const Bytes first = Packet(0, 100);
    ASSERT_TRUE(peer.Send(UserRequest(0, 67, 18, 0, first)));
    EXPECT_EQ(Reply(0, 0), peer.Receive());
    // A packet without data is the end mark; here it finds 100 bytes still collected, 0x64 in the
    // header below.
    ASSERT_TRUE(peer.Send(UserRequest(1, 67, 18, 0, {})));
    const Bytes download = NextMain();
    EXPECT_EQ(Hex("8C CB 65 00 64000000 09000000"), Bytes(download.begin(), download.begin() + UPDATE_HEADER_SIZE));
    EXPECT_EQ(first, StoredPayload(download));
    // The marking program has not answered the rest, yet the empty packet follows: the bridge does
    // not wait for that answer.
    EXPECT_EQ(Hex(kEmptyPacket), NextMain());
    EXPECT_TRUE(NothingSent(300));
}

TEST_F(ModbusUpdateTest, APacketThatDoesNotFitSendsTheBufferFirstAndIsAnsweredOnce)
{
    CModbusPeer peer(m_Address);
    StartUpdate(peer);
    Bytes collected;
    // Three packets of 200 make 600 bytes, and a fourth would make 800, over the 744 a download
    // holds. A packet is not split, so the 600 go alone and the fourth opens the next buffer.
    for (int n = 0; n < 3; ++n) {
        const Bytes data = Packet(n, 200);
        collected.insert(collected.end(), data.begin(), data.end());
        ASSERT_TRUE(peer.Send(UserRequest(n, 67, 18, 0, data)));
        EXPECT_EQ(Reply(n, 0), peer.Receive());
    }
    const Bytes fourth = Packet(3, 200);
    ASSERT_TRUE(peer.Send(UserRequest(3, 67, 18, 0, fourth)));
    const Bytes download = NextMain();
    ASSERT_EQ(size_t(UPDATE_HEADER_SIZE + 600), download.size());
    EXPECT_EQ(collected, StoredPayload(download));
    ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 65 00 00000000 01000000")));
    EXPECT_EQ(Reply(3, 0), peer.Receive());
    EXPECT_TRUE(peer.Silent(200)) << "one answer for the fourth packet";

    ASSERT_TRUE(peer.Send(UserRequest(4, 67, 18, 0, {})));
    const Bytes rest = NextMain();
    // The fourth packet was kept whole while the buffer before it went out.
    EXPECT_EQ(fourth, StoredPayload(rest));
    EXPECT_EQ(Hex(kEmptyPacket), NextMain());
}

TEST_F(ModbusUpdateTest, APeerThatLeavesMidUpdateEndsItWithTheEmptyPacket)
{
    {
        CModbusPeer peer(m_Address);
        StartUpdate(peer);
        // These 248 bytes are still in the bridge when the peer goes out of scope. Unlike an end
        // mark, a lost connection does not send them: the next message is already the empty
        // packet.
        ASSERT_TRUE(peer.Send(UserRequest(0, 67, 18, 0, Packet(0, 248))));
        EXPECT_EQ(Reply(0, 0), peer.Receive());
    }
    CModbusPeer next(m_Address);
    ASSERT_TRUE(next.Connected());
    EXPECT_EQ(Hex(kEmptyPacket), NextMain());
    EXPECT_TRUE(NothingSent(300));
    // The next peer's packet belongs to no update.
    ASSERT_TRUE(next.Send(UserRequest(1, 67, 18, 0, Packet(1, 10))));
    // Status 51 refuses a packet outside an update, and nothing of it reaches the marking program.
    EXPECT_EQ(Reply(1, 51), next.Receive());
    EXPECT_TRUE(NothingSent());
}

}  // namespace
