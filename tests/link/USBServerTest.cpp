// The USB server in this process against the USB stand-in: what reaches the
// driver when it stops, that a reply leaves the caller's buffer alone, and
// how the writes of a thread that never waits keep their order.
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
    // A thread that writes numbered messages 1..count to the urgent node the
    // host reads nothing of, returned once one write has been waiting for a
    // while; *pWritten counts those written.
    std::thread StartStalledWriter(uint32_t count, std::atomic<uint32_t>* pWritten)
    {
        std::thread writer([this, count, pWritten] {
            for (uint32_t i = 1; i <= count; ++i) {
                m_Usb.Write(Numbered(i, DATA_HEADER_SIZE).data(), DATA_HEADER_SIZE, 1);
                *pWritten = i;
            }
        });
        uint32_t seen = 0;
        auto since = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitUntil([&] {
            if (*pWritten != seen) {
                seen = *pWritten;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
        }));
        return writer;
    }
    // The numbers of the node's packets that are no status frames, read
    // until none came for `quietMs`.
    std::vector<uint32_t> NumbersReceived(bool bUrgent, int quietMs)
    {
        std::vector<uint32_t> numbers;
        Bytes packet;
        while (bUrgent ? m_Host.ReceiveUrgent(&packet, quietMs) : m_Host.ReceiveMain(&packet, quietMs)) {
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

// A writer that waits for room on a full urgent node holds its lock. A
// thread that never waits is not held up by it: its message is kept and
// goes out right after the one being written, before the waiting writer's
// next, once the host reads.
TEST_F(USBServerTest, AWriteThatNeverWaitsIsHeldInItsPlaceBehindAWaitingWriter)
{
    StartWithHost();
    const uint32_t kMessages = 600;
    std::atomic<uint32_t> written(0);
    std::thread waiting = StartStalledWriter(kMessages, &written);
    const uint32_t seen = written;
    ASSERT_LT(seen, kMessages) << "the node took every message";
    const uint32_t kHeld = 100000;
    long long tookMs = 0;
    int result = 0;
    std::thread holding([&] {
        HoldUsbWritesOnThisThread();
        const auto start = std::chrono::steady_clock::now();
        result = m_Usb.Write(Numbered(kHeld, DATA_HEADER_SIZE).data(), DATA_HEADER_SIZE, 1);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    });
    holding.join();
    EXPECT_EQ(DATA_HEADER_SIZE, result) << "taken";
    EXPECT_LT(tookMs, 100) << "no wait for the node's writer";

    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= kMessages; ++i) {
        expected.push_back(i);
        if (i == seen + 1)
            expected.push_back(kHeld);
    }
    const std::vector<uint32_t> got = NumbersReceived(true, 1000);
    waiting.join();
    EXPECT_EQ(expected, got);
}

// Messages of a thread that never waits are held behind a full urgent node;
// a writer that waits behind them sends its own message once they are out,
// before one held while it waited.
TEST_F(USBServerTest, AWaitingWriterGoesBeforeWhatIsHeldWhileItWaits)
{
    StartWithHost();
    const uint32_t kHeld = 600;
    // One holding thread for all: the link ends after a second without a
    // host byte, and a thread per message can take that long on a busy
    // machine.
    const auto hold = [&](uint32_t first, uint32_t last) {
        std::thread holding([&] {
            HoldUsbWritesOnThisThread();
            for (uint32_t number = first; number <= last; ++number)
                m_Usb.Write(Numbered(number, DATA_HEADER_SIZE).data(), DATA_HEADER_SIZE, 1);
        });
        holding.join();
        // The host is still there.
        ASSERT_TRUE(m_Host.SendMain(Bytes(8, 0)));
    };
    hold(1, kHeld);
    const uint32_t kWaiting = 100000;
    std::atomic<bool> written(false);
    std::thread waiting([&] {
        m_Usb.Write(Numbered(kWaiting, DATA_HEADER_SIZE).data(), DATA_HEADER_SIZE, 1);
        written = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
    if (written) {
        waiting.join();
        FAIL() << "the writer waits for the node";
    }
    hold(kHeld + 1, kHeld + 1);

    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= kHeld; ++i)
        expected.push_back(i);
    expected.push_back(kWaiting);
    expected.push_back(kHeld + 1);
    const std::vector<uint32_t> got = NumbersReceived(true, 1000);
    waiting.join();
    EXPECT_EQ(expected, got);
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

// A writer waits for room on the urgent node the host reads nothing of, and
// holds its lock, while status frames come due. The reading thread still
// reads each urgent packet as it comes and answers it; its replies are held
// and go out in their order once the host reads, each after the waiting
// writer's message that was being written.
TEST_F(USBServerTest, TheReaderWaitsNeitherForAFullUrgentNodeNorForItsWaitingWriter)
{
    g_pAnswering = &m_Usb;
    g_uUrgentRead = 0;
    m_Usb.SetUrgentCallback(AnswerUrgent);
    StartWithHost();
    const uint32_t kMessages = 600;
    std::atomic<uint32_t> written(0);
    std::thread waiting = StartStalledWriter(kMessages, &written);
    const uint32_t seen = written;
    ASSERT_LT(seen, kMessages) << "the node took every message";

    // Packets over a few status periods, each read at once.
    const uint32_t kPackets = 6;
    for (uint32_t i = 1; i <= kPackets; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_Host.SendUrgent(Bytes(8, 0)));
        ASSERT_TRUE(WaitUntil([&] { return g_uUrgentRead >= i; })) << "packet " << i;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        EXPECT_LT(took.count(), 200) << "packet " << i << " read, in ms";
        const auto next = sent + std::chrono::milliseconds(300);
        WaitUntil([&] { return std::chrono::steady_clock::now() >= next; });
    }
    EXPECT_EQ(seen, written) << "the writer still waits";

    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= kMessages; ++i) {
        expected.push_back(i);
        for (uint32_t a = 1; i == seen + 1 && a <= kPackets; ++a)
            expected.push_back(kFirstAnswer + a);
    }
    const std::vector<uint32_t> got = NumbersReceived(true, 1000);
    waiting.join();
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
    const std::vector<uint32_t> got = NumbersReceived(false, 300);
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(i + 1, got[i]) << "the first messages, in order and none missing";
    EXPECT_GT(kMessages, got.size()) << "the rest went nowhere";

    BringLinkUp();
    const uint32_t kFresh = 100000;
    ASSERT_EQ(static_cast<int>(kSize), m_Usb.Write(Numbered(kFresh, kSize).data(), static_cast<int>(kSize), 0));
    EXPECT_EQ(std::vector<uint32_t>{kFresh}, NumbersReceived(false, 300)) << "afresh";
}

}  // namespace
