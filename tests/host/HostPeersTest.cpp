// The real talvexmarker with its two peers at once: a host over loopback and
// the test playing the bridge on its pipes (it writes /home/com_out and
// /home/com_out_urg scrambled, as the bridge does, and reads /home/com_in).
// Which peer hears what, and that one peer's slowness holds up no other.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "HostSessionTest.h"

namespace {

// Long enough for a copy that was written together with the asker's (the
// bridge's first) to have arrived.
constexpr int kQuietMs = 300;

std::function<bool(const Bytes&)> IsData(uint16_t code)
{
    return [code](const Bytes& m) { return ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == code; };
}

bool IsTime(const Bytes& m) { return ReadU16(m, 0) == TIME_MAGIC_NUM; }

class HostPeersTest : public CHostSessionTest {
protected:
    void StartWithBridge()
    {
        StartMarker("StandaloneMode=1\nExternalCommType=1\n");
        ASSERT_TRUE(m_pMarker->WaitForOutput("Ethernet Server ExtComm Thread is", kWaitMs)) << m_pMarker->Stdout();
        m_iComIn = open(m_Root.HostPath("/home/com_in").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_iComIn, 0);
        // The main loop runs once the host's main channel is served: the
        // launch is over and every signal is served.
        ASSERT_TRUE(m_Host.SendMain(TimeGet()));
        ASSERT_TRUE(HostHears(IsTime, kWaitMs));
    }
    void TearDown() override
    {
        if (m_iComIn >= 0)
            close(m_iComIn);
        CHostSessionTest::TearDown();
    }
    bool BridgeSends(const char* path, const Bytes& message)
    {
        int fd = open(m_Root.HostPath(path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const Bytes s = CHostClient::Scrambled(message);
        const bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
        close(fd);
        return ok;
    }
    // The next whole message the bridge reads from /home/com_in (the head
    // writes it unscrambled); false when none came within the time.
    bool BridgeReceives(Bytes* pMessage, int timeoutMs)
    {
        bool got = false;
        WaitUntil(
            [&] {
                unsigned char buf[4096];
                ssize_t n = read(m_iComIn, buf, sizeof(buf));
                if (n > 0)
                    m_ComIn.insert(m_ComIn.end(), buf, buf + n);
                const size_t length = m_ComIn.size() >= 4 ? CHostClient::HeadMessageLength(m_ComIn) : 0;
                if (length == 0 || m_ComIn.size() < length)
                    return false;
                pMessage->assign(m_ComIn.begin(), m_ComIn.begin() + static_cast<long>(length));
                m_ComIn.erase(m_ComIn.begin(), m_ComIn.begin() + static_cast<long>(length));
                return got = true;
            },
            std::chrono::milliseconds(timeoutMs));
        return got;
    }
    // Whether the bridge reads a message that matches within the time.
    bool BridgeHears(const std::function<bool(const Bytes&)>& match, int timeoutMs)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Bytes m;
        while (BridgeReceives(&m, static_cast<int>(std::max<long long>(
                                      1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())
                                             .count())))) {
            if (match(m))
                return true;
            if (Clock::now() >= end)
                break;
        }
        return false;
    }
    // Whether the host reads an urgent message that matches within the time.
    bool HostHears(const std::function<bool(const Bytes&)>& match, int timeoutMs)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Bytes m;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || !m_Host.ReceiveUrgentReply(&m, static_cast<int>(left)))
                return false;
            if (match(m))
                return true;
        }
    }

    int m_iComIn = -1;
    Bytes m_ComIn;
};

// A reply goes to the peer that asked, and only there.
TEST_F(HostPeersTest, TheAskerAloneGetsTheReply)
{
    StartWithBridge();
    const struct {
        const char* name;
        bool bFromBridge;
        const char* pipe;  // the bridge's, or null: the host's main (else urgent) channel
        bool bHostMain;
        Bytes request;
        std::function<bool(const Bytes&)> reply;
    } cases[] = {
        {"GET_UPTIME from the host", false, nullptr, false, DataMessage(DATA_CODE_GET_UPTIME, 0, 0),
         IsData(DATA_CODE_GET_UPTIME)},
        {"GET_UPTIME from the bridge", true, "/home/com_out_urg", false, DataMessage(DATA_CODE_GET_UPTIME, 0, 0),
         IsData(DATA_CODE_GET_UPTIME)},
        {"TIME get from the host", false, nullptr, true, TimeGet(), IsTime},
        {"TIME get from the bridge", true, "/home/com_out", false, TimeGet(), IsTime},
        {"COMM_SETTINGS from the host", false, nullptr, false, DataMessage(DATA_CODE_COMM_SETTINGS, 0, 0),
         IsData(DATA_CODE_COMM_SETTINGS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bFromBridge) {
            ASSERT_TRUE(BridgeSends(c.pipe, c.request));
            EXPECT_TRUE(BridgeHears(c.reply, kWaitMs));
            EXPECT_FALSE(HostHears(c.reply, kQuietMs)) << "the host did not ask";
        } else {
            ASSERT_TRUE(c.bHostMain ? m_Host.SendMain(c.request) : m_Host.SendUrgent(c.request));
            EXPECT_TRUE(HostHears(c.reply, kWaitMs));
            EXPECT_FALSE(BridgeHears(c.reply, kQuietMs)) << "the bridge did not ask";
        }
    }
}

// Messages that answer no request reach both peers: an input change, and
// the report of an abort asked for while one is pending.
TEST_F(HostPeersTest, UnaskedMessagesReachBoth)
{
    StartWithBridge();
    // The bridge speaks first: its end of /home/com_in is opened then.
    ASSERT_TRUE(BridgeSends("/home/com_out_urg", DataMessage(DATA_CODE_GET_UPTIME, 0, 0)));
    ASSERT_TRUE(BridgeHears(IsData(DATA_CODE_GET_UPTIME), kWaitMs));
    const auto isPendingAbortReport = [](const Bytes& m) {
        return IsData(DATA_CODE_ABORT_MARK)(m) && ReadU32(m, 4) == 0 && ReadU32(m, 8) == 0;
    };
    const struct {
        const char* name;
        std::function<void()> cause;
        std::function<bool(const Bytes&)> message;
    } cases[] = {
        {"an input change",
         [&] {
             m_Root.WriteFile("/sim/inputs", "10100000\n");
             m_Root.WriteFile("/sim/irq.cause", "256\n");
             kill(m_pMarker->Pid(), 28);
         },
         IsData(DATA_CODE_IO_CHANGE)},
        {"a host's abort while one is pending",
         [&] {
             ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
             ASSERT_TRUE(HostHears(IsData(DATA_CODE_ABORT_MARK), kWaitMs)) << "the engine's report";
             ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
         },
         isPendingAbortReport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.cause();
        EXPECT_TRUE(HostHears(c.message, kWaitMs));
        EXPECT_TRUE(BridgeHears(c.message, kWaitMs));
    }
}

// The bridge's main-pipe bytes have a ring of their own: its request is
// served while the host downloads, and the host's file arrives whole.
TEST_F(HostPeersTest, TheBridgeIsAnsweredWhileTheHostDownloadsAndTheFileStaysWhole)
{
    StartWithBridge();
    const uint16_t kCount = 256;
    Bytes content;
    for (uint32_t i = 0; i < uint32_t(kCount) * FILE_UPLOAD_CHUNK; ++i)
        content.push_back(static_cast<uint8_t>(i * 7 + i / 4076));
    const Bytes open = FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, kCount, static_cast<uint32_t>(content.size()), 0,
                                   Text("whole.bin"));
    ASSERT_TRUE(m_Host.SendMain(open));
    Bytes reply;
    ASSERT_TRUE(NextMain(&reply));
    ASSERT_EQ(1u, ReadU32(reply, 12)) << "download granted";
    std::atomic<bool> sent(false);
    std::thread host([&] {
        for (uint16_t i = 1; i <= kCount; ++i) {
            const Bytes chunk(content.begin() + long(i - 1) * FILE_UPLOAD_CHUNK,
                              content.begin() + long(i) * FILE_UPLOAD_CHUNK);
            if (!m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, i, kCount, 0, 0, chunk)))
                return;
        }
        sent = true;
    });
    int asked = 0;
    int answered = 0;
    while (!sent && asked < 50) {
        ASSERT_TRUE(BridgeSends("/home/com_out", TimeGet()));
        ++asked;
        answered += BridgeHears(IsTime, kWaitMs) ? 1 : 0;
    }
    host.join();
    EXPECT_EQ(asked, answered);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(NextMain(&reply));
    EXPECT_EQ(kCount, ReadU16(reply, 6));
    EXPECT_EQ(1u, ReadU32(reply, 12)) << "stored";
    EXPECT_TRUE(m_Root.ReadFile("/filestore/whole.bin") == AsText(content)) << "the file is whole";
}

}  // namespace
