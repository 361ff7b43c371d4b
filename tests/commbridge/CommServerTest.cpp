// CCommServer in this process, with the fake marking program on the FIFOs
// and peers on a loopback socket: what reaches the rings and the
// translator, what leaves on the pipes, and how peers come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "BridgeGlobals.h"
#include "BridgeProcess.h"
#include "CCircBuffer.h"
#include "CCommServer.h"
#include "CMHParser.h"
#include "CSingleLock.h"
#include "FakeMarker.h"
#include "HostProtocol.h"
#include "Platform.h"
#include "RecordingTranslator.h"

namespace {

// Runs a real CCommServer inside the test process between a fake marking program on the FIFOs and
// loopback TCP peers. Bytes from the marker land in m_MH, where m_Parser turns them into calls
// recorded by m_Translator; bytes from a peer land in m_Peer, and the tests call Write() for the
// way out. Peers are told apart by a generation number that changes when one comes or goes. The
// server neither reads nor writes a new peer until that number is acknowledged, so a test calls
// Start(), connects, waits for the change, then calls Acknowledge().
class CommServerTest : public CTempRootTest {
protected:
    CommServerTest()
        : m_Address(UniqueLoopbackAddress()),
          m_MH(16384, SEMKEY_BRIDGE_MH_RING),
          m_Peer(16384, SEMKEY_BRIDGE_EXT_RING),
          m_Marker(m_Root),
          m_Parser(&m_Translator)
    {
        // The bind address goes into the environment before the reload and before the server is
        // built, so that each test listens on its own loopback address.
        setenv("TALVEX_BIND", m_Address.c_str(), 1);
        ReloadPlatformType();
        g_Quit = 0;
        m_pServer.reset(new CCommServer);
        m_pServer->m_pMHBuffer = &m_MH;
        m_pServer->m_pExtComBuffer = &m_Peer;
        m_Translator.SetWriteCB(CommWriteCallback);
    }
    ~CommServerTest() override
    {
        // The server goes first: it holds plain pointers to the two rings, and its readers may
        // still be filling them.
        m_pServer.reset();
        m_Translator.ReleaseLock();
        unsetenv("TALVEX_BIND");
        g_Quit = 0;
    }

    void Start()
    {
        ASSERT_TRUE(m_pServer->StartServer(35938));
        ASSERT_TRUE(m_Marker.WaitForComIn(kWaitMs));
    }

    // What the main loop does once it has reset for the served peer.
    void Acknowledge() { m_pServer->AcknowledgePeerGeneration(m_pServer->GetPeerGeneration()); }

    // A served and acknowledged peer.
    int Serve()
    {
        // Taken before connecting, so that a quick accept cannot change the number unseen and
        // leave the wait below hanging until its timeout.
        const unsigned generation = m_pServer->GetPeerGeneration();
        int sock = ConnectTo(m_Address, 35938);
        if (sock < 0 || !WaitUntil([&] { return m_pServer->GetPeerGeneration() != generation; }))
            return -1;
        Acknowledge();
        return sock;
    }

    std::string m_Address;
    CCircBuffer m_MH;
    CCircBuffer m_Peer;
    CFakeMarker m_Marker;
    CRecordingTranslator m_Translator;
    CMHParser m_Parser;
    std::unique_ptr<CCommServer> m_pServer;
};

TEST_F(CommServerTest, BurstThreeTimesTheRingArrivesWholeAndInOrder)
{
    Start();
    Bytes burst;
    for (uint32_t i = 0; i < 4000; ++i) {
        Bytes m = DataMessage(DATA_CODE_GET_UPTIME, i, 0);
        burst.insert(burst.end(), m.begin(), m.end());
    }
    // The bound is 3 * 16384 - 1200 = 47952 bytes, which 4000 messages exceed from 12 bytes each
    // (48000). The ring therefore has to wrap and refill while the parser runs.
    ASSERT_GT(burst.size(), 3u * 16384 - 1200);
    // Sent from a second thread so that this one can empty the ring while the burst is still going
    // out.
    std::thread writer([&] { m_Marker.Send(burst); });
    // The parser runs until it has taken more: the reader may have filled
    // the ring to its high-water mark before the parser first looks.
    while (m_Translator.m_Calls.size() < 4000) {
        // Each wait asks only for progress beyond this count, so the timeout applies to a stall
        // and not to the whole burst. A stall breaks out to the join, which must come before the
        // assertions: destroying a joinable thread would terminate the program.
        const size_t taken = m_Translator.m_Calls.size();
        if (!WaitUntil([&] {
                m_Parser.Parse(&m_MH);
                return m_Translator.m_Calls.size() > taken;
            }))
            break;
    }
    writer.join();
    ASSERT_EQ(4000u, m_Translator.m_Calls.size());
    // The index sent in each message comes back in its call, so a lost, doubled or swapped message
    // shows up at the first i that differs.
    for (uint32_t i = 0; i < 4000; ++i)
        ASSERT_EQ("Uptime " + std::to_string(i), m_Translator.m_Calls[i]);
}

TEST_F(CommServerTest, PipeWriteScramblesAPrivateCopy)
{
    Start();
    Bytes message(FILE_HEADER_SIZE + 1);
    EncodeFileHeader(message.data(), SFileHeader{FILE_SUBTYPE_DELETE, 0, 1, 1, 0, 0});
    // The last byte, right after the 20-byte header; the length of 21 passed to Write() counts
    // both.
    message[20] = 'x';
    const Bytes original = message;
    EXPECT_EQ(21, m_pServer->Write(message.data(), 21, 1, 0));
    EXPECT_EQ(original, message) << "the caller's buffer stays as it was";
    ASSERT_TRUE(m_Marker.WaitForMain(1, kWaitMs));
    EXPECT_EQ(original, m_Marker.Main()[0]);
}

TEST_F(CommServerTest, NewPeerReplacesTheOldAndItsHalfFrameIsGone)
{
    Start();
    int first = ConnectTo(m_Address, 35938);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->HasPeer(); }));
    Acknowledge();
    // The escape ends at 'h', which is no hex digit, so this is the byte 2 and four letters: a
    // frame begun but not finished.
    ASSERT_EQ(5, send(first, "\x02half", 5, 0));
    ASSERT_TRUE(WaitUntil([&] { return m_Peer.GetCount() == 5; }));
    const unsigned generation = m_pServer->GetPeerGeneration();
    int second = ConnectTo(m_Address, 35938);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(PeerClosed(first, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return m_pServer->GetPeerGeneration() != generation; }));
    // Checked before Acknowledge(), which shows that the replacement itself empties the ring.
    EXPECT_EQ(0, m_Peer.GetCount()) << "nothing of the replaced peer is left";
    Acknowledge();
    EXPECT_EQ(3, m_pServer->Write("new", 3, 0, 0));
    char buf[8] = {0};
    EXPECT_EQ(3, recv(second, buf, sizeof(buf), 0));
    EXPECT_STREQ("new", buf);
    close(first);
    close(second);
}

TEST_F(CommServerTest, PeerLeavingWithAnAnswerPendingStopsNothing)
{
    Start();
    int peer = ConnectTo(m_Address, 35938);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->HasPeer(); }));
    Acknowledge();
    ASSERT_EQ(4, send(peer, "ask?", 4, 0));
    ASSERT_TRUE(WaitUntil([&] { return m_Peer.GetCount() == 4; }));
    close(peer);
    ASSERT_TRUE(WaitUntil([&] { return !m_pServer->HasPeer(); }));
    EXPECT_EQ(0, m_Peer.GetCount());
    Acknowledge();
    // The late answer has nobody to go to.
    EXPECT_EQ(-1, m_pServer->Write("late", 4, 0, 0));
    EXPECT_EQ(0, g_Quit.load());
    // Pipes and listener are still there.
    ASSERT_TRUE(m_Marker.Send(DataMessage(DATA_CODE_GET_UPTIME, 9, 0)));
    ASSERT_TRUE(WaitUntil([&] { m_Parser.Parse(&m_MH); return !m_Translator.m_Calls.empty(); }));
    EXPECT_EQ("Uptime 9", m_Translator.m_Calls[0]);
    int next = ConnectTo(m_Address, 35938);
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->HasPeer(); }));
    close(next);
}

TEST_F(CommServerTest, DroppedPeerIsClosedByTheMainThreadCall)
{
    Start();
    int peer = ConnectTo(m_Address, 35938);
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->HasPeer(); }));
    const unsigned generation = m_pServer->GetPeerGeneration();
    m_pServer->ClosePeer();
    // No wait here: the generation has to change within ClosePeer() itself, before it returns.
    EXPECT_NE(generation, m_pServer->GetPeerGeneration());
    EXPECT_TRUE(PeerClosed(peer, kWaitMs));
    Acknowledge();
    EXPECT_EQ(-1, m_pServer->Write("x", 1, 0, 0));
    close(peer);
}

TEST_F(CommServerTest, NewPeerIsNeitherReadNorWrittenUntilTheMainLoopHasReset)
{
    Start();
    int first = Serve();
    ASSERT_GE(first, 0);
    const unsigned generation = m_pServer->GetPeerGeneration();
    int second = ConnectTo(m_Address, 35938);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->GetPeerGeneration() != generation; }));
    // The send succeeds although the server is not reading yet, because the kernel buffers the
    // bytes. They stay there until Acknowledge() and then arrive whole, as the count of 4 below
    // shows.
    ASSERT_EQ(4, send(second, "ask?", 4, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, m_Peer.GetCount()) << "the new peer's request waits for the reset";
    EXPECT_EQ(-1, m_pServer->Write("old answer", 10, 0, 0)) << "an answer for the replaced peer";
    struct pollfd readable = {second, POLLIN, 0};
    EXPECT_EQ(0, poll(&readable, 1, 100)) << "the new peer got nothing";
    char buf[16] = {0};

    Acknowledge();
    EXPECT_TRUE(WaitUntil([&] { return m_Peer.GetCount() == 4; }));
    EXPECT_EQ(6, m_pServer->Write("answer", 6, 0, 0));
    EXPECT_EQ(6, recv(second, buf, sizeof(buf), 0));
    close(first);
    close(second);
}

// A peer that never stops sending, closed by the main thread at a random
// moment: what it had in flight must never land in the ring after the close.
TEST_F(CommServerTest, NothingOfAClosedPeerLandsAfterTheClose)
{
    Start();
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        int peer = Serve();
        ASSERT_GE(peer, 0);
        std::atomic<bool> bSend(true);
        std::thread flood([&] {
            const std::string chunk(512, 'x');
            // The loop ends when bSend is cleared or when send fails on the closed connection;
            // MSG_NOSIGNAL keeps that failure from killing the test with SIGPIPE.
            while (bSend && send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        // Drain until the flood runs, then a little longer.
        char buf[1024];
        long long drained = 0;
        auto Drain = [&] {
            for (int len; (len = std::min(m_Peer.GetCount(), static_cast<int>(sizeof(buf)))) > 0 && m_Peer.Read(buf, &len);)
                drained += len;
        };
        WaitUntil([&] {
            Drain();
            // More than the ring's 16384 bytes, so the reader must have refilled it while it was
            // being drained.
            return drained > 20000;
        });
        // Moves the close by 37 microseconds a round, from 0 to 49 * 37 = 1813; rounds 50 to 59
        // repeat the first ten delays.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(37 * (round % 50));
        while (std::chrono::steady_clock::now() < until)
            Drain();
        EXPECT_GT(drained, 20000);
        const unsigned served = m_pServer->GetPeerGeneration();
        m_pServer->ClosePeer();
        // Acknowledged at once, so that the generation check no longer holds back a late read; the
        // pause below gives such bytes time to show up.
        Acknowledge();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(0, m_Peer.GetCount()) << "bytes of the closed peer arrived after its close";
        m_Peer.Empty();
        bSend = false;
        // Joined before the close, so that the flood never sends on a descriptor number that is
        // already free.
        flood.join();
        close(peer);
        // The reader's own end of the dropped socket is one more generation.
        EXPECT_TRUE(WaitUntil([&] { return m_pServer->GetPeerGeneration() == served + 2; }));
        // Both changes must be over before the next round: Serve() accepts any new generation as
        // its own peer's and would mistake a late one for its connection.
        Acknowledge();
        if (HasFailure())
            break;
    }
}

TEST_F(CommServerTest, ReadersStopWellWithinHalfASecond)
{
    Start();
    const auto begin = std::chrono::steady_clock::now();
    // No peer is connected and nothing has been sent, so the readers are stopped while idle; the
    // half second covers all three calls together.
    m_pServer->StopMHThread();
    m_pServer->StopThreads();
    m_pServer->StopExtThread();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_EQ(-1, m_pServer->m_hComm_In);
    EXPECT_EQ(-1, m_pServer->m_hComm_Out);
}

}  // namespace
