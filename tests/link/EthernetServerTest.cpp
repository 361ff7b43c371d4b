// The Ethernet server's queue of held messages in this process, against a
// host of our own over loopback whose main channel takes little: the
// threads that hold their writes (as the parsing and signal threads do)
// write at the same time, and what the host reads is framed message by
// message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "CCircBuffer.h"
#include "EthernetServer.h"
#include "HostClient.h"
#include "HostLink.h"
#include "HostProtocol.h"
#include "LoopbackAddress.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// A message of the head whose length is in its header: code 35, word 2 the
// bytes after the header; every byte of it follows from its tag.
Bytes Tagged(uint32_t tag, size_t payload)
{
    Bytes m = DataMessage(DATA_CODE_GET_SYSTEM_PARAM, tag, static_cast<uint32_t>(payload));
    for (size_t i = 0; i < payload; ++i)
        m.push_back(static_cast<uint8_t>(tag * 31 + i * 7 + i / 251));
    return m;
}

bool IsWhole(const Bytes& m)
{
    if (m.size() < DATA_HEADER_SIZE || ReadU16(m, 0) != DATA_MAGIC_NUM || ReadU16(m, 2) != DATA_CODE_GET_SYSTEM_PARAM)
        return false;
    return m == Tagged(ReadU32(m, 4), m.size() - DATA_HEADER_SIZE);
}

class EthernetServerTest : public CTempRootTest {
protected:
    static void SetUpTestSuite()
    {
        // The desk head's address is read once per process.
        static const std::string address = UniqueLoopbackAddress();
        setenv("TALVEX_BIND", address.c_str(), 1);
    }
    void SetUp() override
    {
        for (const char* pipe : {"/home/com_out", "/home/com_out_urg"})
            ASSERT_EQ(0, mkfifo(m_Root.HostPath(pipe).c_str(), 0600));
        m_Server.m_pVecBuffer = &m_Ring;
        ASSERT_TRUE(m_Server.StartServer());
        m_Flusher = std::thread([this] {
            // As the parsing thread does on each turn.
            while (!m_bStop) {
                m_Server.FlushHeld();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // More than the largest send buffer the system gives a socket.
    static constexpr size_t kMoreThanASocketTakes = 6 * 1024 * 1024;
    void TearDown() override
    {
        m_bStop = true;
        m_Flusher.join();
        m_Server.StopServer();
    }
    // A host whose main channel takes a few kilobytes before it is read.
    void Connect(CHostClient* pHost)
    {
        pHost->SetMainReceiveBuffer(4096);
        ASSERT_TRUE(pHost->Connect(getenv("TALVEX_BIND"), kWaitMs));
        ASSERT_TRUE(WaitUntil([&] { return m_Server.m_hMainClient >= 0 && m_Server.m_hUrgentClient >= 0; }));
    }
    // Writes on main from a thread of its own that holds its writes.
    static void HoldingWrites(CEthernetServer* pServer, const std::vector<Bytes>& messages)
    {
        std::thread writer([&] {
            HoldHostWritesOnThisThread();
            for (const Bytes& m : messages)
                pServer->Write(m.data(), static_cast<int>(m.size()), 0, SEND_TO_HOST);
        });
        writer.join();
    }

    CCircBuffer m_Ring{HOST_RING_BYTES, SEMKEY_ARBITER_RING};
    CEthernetServer m_Server;
    std::thread m_Flusher;
    std::atomic<bool> m_bStop{false};
};

// A message much larger than the socket takes goes out in part at once and
// is held with what was sent; another holding thread writes meanwhile, its
// messages held behind it. The host reads every message once, whole, and
// each thread's in its order.
TEST_F(EthernetServerTest, APartlySentMessageStaysFirstWithItsCountWhileOthersAreHeld)
{
    CHostClient host;
    Connect(&host);
    const uint32_t kBig = 1000;
    const int kSmall = 400;
    std::thread small([&] {
        HoldHostWritesOnThisThread();
        // From the large message's first bytes on: its send is under way.
        while (host.MainUnread() == 0)
            std::this_thread::yield();
        for (int i = 0; i < kSmall; ++i) {
            const Bytes m = Tagged(static_cast<uint32_t>(i), 40);
            m_Server.Write(m.data(), static_cast<int>(m.size()), 0, SEND_TO_HOST);
        }
    });
    std::thread big([&] {
        HoldHostWritesOnThisThread();
        const Bytes m = Tagged(kBig, kMoreThanASocketTakes);
        m_Server.Write(m.data(), static_cast<int>(m.size()), 0, SEND_TO_HOST);
    });
    big.join();
    small.join();

    int next = 0;
    bool bBig = false;
    Bytes m;
    while ((next < kSmall || !bBig) && host.ReceiveMain(&m, kWaitMs)) {
        ASSERT_TRUE(IsWhole(m)) << "message " << next << " of the small ones, " << m.size() << " bytes";
        if (ReadU32(m, 4) == kBig) {
            ASSERT_FALSE(bBig) << "the large message once";
            bBig = true;
        } else {
            ASSERT_EQ(static_cast<uint32_t>(next), ReadU32(m, 4)) << "in order, each once";
            ++next;
        }
    }
    EXPECT_TRUE(bBig);
    EXPECT_EQ(kSmall, next);
}

// What is held for a host that leaves goes nowhere: the next host, which
// most often gets the same socket number, reads its own message first.
TEST_F(EthernetServerTest, WhatIsHeldForADepartedHostNeverReachesTheNext)
{
    auto first = std::make_unique<CHostClient>();
    Connect(first.get());
    HoldingWrites(&m_Server, {Tagged(1, kMoreThanASocketTakes), Tagged(2, 100)});
    ASSERT_TRUE(m_Server.HasHeld()) << "the first host takes little of it";
    first.reset();
    ASSERT_TRUE(WaitUntil([&] { return m_Server.m_hMainClient < 0 && !m_Server.HasHeld(); }));

    CHostClient next;
    Connect(&next);
    HoldingWrites(&m_Server, {Tagged(3, 100)});
    Bytes m;
    ASSERT_TRUE(next.ReceiveMain(&m, kWaitMs));
    EXPECT_TRUE(IsWhole(m));
    EXPECT_EQ(3u, ReadU32(m, 4)) << "the next host's own message first";
    EXPECT_FALSE(next.ReceiveMain(&m, 300)) << "and nothing after it";
}

}  // namespace
