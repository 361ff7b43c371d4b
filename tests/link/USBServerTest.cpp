// The USB server in this process against the USB stand-in: what reaches the
// driver when it stops, that a reply leaves the caller's buffer alone, and
// that urgent writes wait for no room and keep their order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CCircBuffer.h"
#include "HostLink.h"
#include "HostProtocol.h"
#include "ProgramFlags.h"
#include "SysPath.h"
#include "TempRoot.h"
#include "USBServer.h"
#include "UsbHostClient.h"
#include "UsbHostTalker.h"
#include "WaitUntil.h"

namespace {

class USBServerTest : public CTempRootTest {
protected:
    void TearDown() override { ClearProgramFlags(PROGFLAG_SERVO_FATAL); }
    std::string UsbLog() const { return ReadHostFile(m_Root.SimFile("usb.log")); }

    // A started server whose link is up with a host on both nodes. The
    // stand-in takes a node's connection on a thread of its own: the first
    // status frame shows the urgent node is the host's.
    void StartWithHost()
    {
        m_Usb.m_pVecBuffer = &m_Ring;
        ASSERT_TRUE(m_Usb.StartServer());
        ASSERT_TRUE(m_Host.Connect(m_Root, kWaitMs));
        BringLinkUp();
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
    void BringLinkUp()
    {
        ASSERT_TRUE(m_Host.SendMain(Bytes(8, 0)));
        ASSERT_TRUE(WaitUntil([&] { return m_Usb.IsLinkUp(); }));
    }
    // Messages numbered in their first word, of `size` bytes.
    static std::vector<unsigned char> Numbered(uint32_t number, size_t size)
    {
        std::vector<unsigned char> m(size, 0);
        EncodeDataHeader(m.data(), SDataHeader{DATA_CODE_GET_UPTIME, number, 0});
        return m;
    }
    // Numbered messages first..last written to the urgent node on a thread
    // of their own, holding or not; false when they were not all taken, each
    // with its whole count, within the deadline. The server is then stopped,
    // which ends the wait of a writer that waits for room.
    bool WriteUrgent(bool bHolds, uint32_t first, uint32_t last)
    {
        std::atomic<bool> done(false);
        bool whole = true;
        std::thread writer([&] {
            if (bHolds)
                HoldUsbWritesOnThisThread();
            for (uint32_t i = first; i <= last; ++i) {
                const int n = m_Usb.Write(Numbered(i, DATA_HEADER_SIZE).data(), DATA_HEADER_SIZE, 1);
                whole = whole && n == DATA_HEADER_SIZE;
            }
            done = true;
        });
        const bool taken = WaitUntil([&] { return done.load(); });
        if (!taken)
            m_Usb.StopServer();
        writer.join();
        return taken && whole;
    }
    // The numbers of the urgent packets that are no status frames, until
    // `count` came, and any that follow within a short window.
    std::vector<uint32_t> UrgentNumbers(size_t count)
    {
        std::vector<uint32_t> numbers;
        // What has come, after a short wait for the first of it.
        const auto take = [&] {
            Bytes packet;
            for (int timeoutMs = 20; m_Host.ReceiveUrgent(&packet, timeoutMs); timeoutMs = 0) {
                const Bytes m = Unscrambled(packet);
                if (ReadU16(m, 2) == DATA_CODE_GET_UPTIME)
                    numbers.push_back(ReadU32(m, 4));
            }
        };
        WaitUntil([&] {
            take();
            return numbers.size() >= count;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        WaitUntil([&] {
            take();
            return std::chrono::steady_clock::now() >= until;
        });
        return numbers;
    }
    // The numbers of the main node's packets, read until none came for
    // `quietMs`.
    std::vector<uint32_t> MainNumbers(int quietMs)
    {
        std::vector<uint32_t> numbers;
        Bytes packet;
        while (m_Host.ReceiveMain(&packet, quietMs)) {
            const Bytes m = Unscrambled(packet);
            if (ReadU16(m, 2) == DATA_CODE_GET_UPTIME)
                numbers.push_back(ReadU32(m, 4));
        }
        return numbers;
    }

    CCircBuffer m_Ring{HOST_RING_BYTES, SEMKEY_ARBITER_RING};
    CUSBServer m_Usb;
    CUsbHostClient m_Host;
};

TEST_F(USBServerTest, StoppingAfterAFatalServoErrorTellsTheDriver)
{
    for (bool fatal : {false, true}) {
        SCOPED_TRACE(fatal ? "fatal" : "healthy");
        SysRemove("/sim/usb.log");
        if (fatal)
            SetProgramFlags(PROGFLAG_SERVO_FATAL);
        CUSBServer usb;
        usb.m_pVecBuffer = &m_Ring;
        ASSERT_TRUE(usb.StartServer());
        usb.StopServer();
        EXPECT_EQ(fatal ? "0xAE21 -1\n" : "", UsbLog());
        EXPECT_FALSE(usb.CloseDevices()) << "both nodes were closed";
    }
}

TEST_F(USBServerTest, RepliesWaitForTheHostAndLeaveTheCallersBufferAsItWas)
{
    CUSBServer usb;
    usb.m_pVecBuffer = &m_Ring;
    ASSERT_TRUE(usb.StartServer());
    CUsbHostClient host;
    ASSERT_TRUE(host.Connect(m_Root, kWaitMs));
    unsigned char reply[64];
    for (int i = 0; i < 64; ++i)
        reply[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(0, usb.Write(reply, 64, 0)) << "the link is down until the host sends";

    ASSERT_TRUE(host.SendMain(Bytes(8, 0)));
    // The link is up from the first byte read, just before it is stored.
    ASSERT_TRUE(WaitUntil([&] { return usb.IsLinkUp() && m_Ring.GetCount() >= 8; }));
    EXPECT_EQ(8, m_Ring.GetCount()) << "the host's bytes are in the ring";
    for (int length : {64, 63}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(length == 64 ? 72 : 63, usb.Write(reply, length, 0));
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(i, reply[i]);
        Bytes packet;
        ASSERT_TRUE(host.ReceiveMain(&packet, kWaitMs));
        const Bytes plain = Unscrambled(packet);
        EXPECT_EQ(Bytes(reply, reply + length), Bytes(plain.begin(), plain.begin() + length));
    }
}

struct SUrgentWrites {
    bool bHolds;  // on a thread that holds its writes
    uint32_t count;
};

// No urgent write waits for room, on any thread: behind an urgent node the
// host reads nothing of, the messages of threads that hold their writes and
// of those that do not are all taken at once (more than the node takes).
// Once the host reads, they come in the order they were written.
TEST_F(USBServerTest, UrgentWritesWaitForNoRoomAndGoOutInTheOrderWritten)
{
    StartWithHost();
    CUsbHostTalker talking(m_Host);
    const struct {
        const char* what;
        std::vector<SUrgentWrites> writes;
    } rows[] = {
        {"a holding thread's between another's", {{false, 600}, {true, 1}, {false, 600}}},
        {"another's between a holding thread's", {{true, 600}, {false, 1}, {true, 1}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint32_t> expected;
        for (const SUrgentWrites& writes : row.writes) {
            const uint32_t first = static_cast<uint32_t>(expected.size()) + 1;
            const uint32_t last = first + writes.count - 1;
            ASSERT_TRUE(WriteUrgent(writes.bHolds, first, last))
                << first << ".." << last << (writes.bHolds ? " held" : " written") << " at once";
            for (uint32_t i = first; i <= last; ++i)
                expected.push_back(i);
        }
        EXPECT_EQ(expected, UrgentNumbers(expected.size()));
    }
}

// The reading thread answers each urgent packet with a numbered reply, as
// the parser does on it.
std::atomic<CUSBServer*> g_pAnswering(nullptr);
std::atomic<uint32_t> g_uUrgentRead(0);
const uint32_t kFirstAnswer = 200000;

void AnswerUrgent(const void* pData, int /*iLength*/, int /*iSource*/)
{
    if (!pData)
        return;  // the host's leave
    const uint32_t n = ++g_uUrgentRead;
    CUSBServer* usb = g_pAnswering;
    std::vector<unsigned char> reply(DATA_HEADER_SIZE, 0);
    EncodeDataHeader(reply.data(), SDataHeader{DATA_CODE_GET_UPTIME, kFirstAnswer + n, 0});
    if (usb)
        usb->Write(reply.data(), DATA_HEADER_SIZE, 1);
}

// Messages written on the urgent node the host reads nothing of fill it,
// and more are held, while status frames come due. The reading thread
// still reads each urgent packet as it comes and answers it; its replies go
// out in their order once the host reads, after those written before them.
TEST_F(USBServerTest, TheReaderReadsOnWhileTheUrgentNodeIsFull)
{
    g_pAnswering = &m_Usb;
    g_uUrgentRead = 0;
    m_Usb.SetUrgentCallback(AnswerUrgent);
    StartWithHost();
    CUsbHostTalker talking(m_Host);
    const uint32_t kMessages = 600;
    ASSERT_TRUE(WriteUrgent(false, 1, kMessages));

    // Packets over a few status periods, each read at once.
    const uint32_t kPackets = 6;
    for (uint32_t i = 1; i <= kPackets; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(talking.SendUrgent(Bytes(8, 0)));
        ASSERT_TRUE(WaitUntil([&] { return g_uUrgentRead >= i; })) << "packet " << i;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        EXPECT_LT(took.count(), 200) << "packet " << i << " read, in ms";
        const auto next = sent + std::chrono::milliseconds(300);
        WaitUntil([&] { return std::chrono::steady_clock::now() >= next; });
    }

    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= kMessages; ++i)
        expected.push_back(i);
    for (uint32_t a = 1; a <= kPackets; ++a)
        expected.push_back(kFirstAnswer + a);
    const std::vector<uint32_t> got = UrgentNumbers(expected.size());
    m_Usb.StopServer();
    g_pAnswering = nullptr;
    EXPECT_EQ(expected, got);
}

// A thread that never waits, on a main node the host reads nothing of: its
// messages are held until the link must end. Then the host has the first
// ones, none missing, and none after; its next bytes bring the link up and
// the next message is the first it gets afresh.
TEST_F(USBServerTest, HeldMainMessagesEndTheLinkNotAMessage)
{
    StartWithHost();
    const size_t kSize = 4000;
    const uint32_t kMessages = HOST_HELD_BYTES_MAX / kSize + 200;  // past what may be held
    std::thread holding([&] {
        HoldUsbWritesOnThisThread();
        for (uint32_t i = 1; i <= kMessages; ++i)
            m_Usb.Write(Numbered(i, kSize).data(), static_cast<int>(kSize), 0);
    });
    holding.join();
    ASSERT_TRUE(WaitUntil([&] { return !m_Usb.IsLinkUp(); })) << "the link ended";
    const std::vector<uint32_t> got = MainNumbers(300);
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(i + 1, got[i]) << "the first messages, in order and none missing";
    EXPECT_GT(kMessages, got.size()) << "the rest went nowhere";

    BringLinkUp();
    const uint32_t kFresh = 100000;
    ASSERT_EQ(static_cast<int>(kSize), m_Usb.Write(Numbered(kFresh, kSize).data(), static_cast<int>(kSize), 0));
    EXPECT_EQ(std::vector<uint32_t>{kFresh}, MainNumbers(300)) << "afresh";
}

}  // namespace
