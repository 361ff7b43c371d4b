// The real talvexmarker with its two peers at once: a host over loopback and
// the test playing the bridge on its pipes (it writes /home/com_out and
// /home/com_out_urg scrambled, as the bridge does, and reads /home/com_in).
// Which peer hears what, and that one peer's slowness holds up no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostSessionTest.h"

namespace {

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

bool IsStatusFrame(const Bytes& m)
{
    return ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == DATA_CODE_HEAD_STATUS && ReadU32(m, 8) == 0;
}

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
    bool BridgeSends(const char* path, const Bytes& message) { return CBridgePeer(m_Root).Send(path, message); }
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
    // An abort taken while nothing marks stays pending through its park from
    // where the last mark left the beam: at this servo pace, long enough for
    // a second abort to come inside it.
    m_Root.WriteFile("/sim/servo.rate", "500\n");
    StartWithBridge();
    ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/far.mkh",
                                   JobDrawing({PolylineRecord({{2, 2}, {2.01f, 2}}, MarkedPairs("Far"))})),
                          12));
    ASSERT_TRUE(MarkToTheEnd());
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

// A host that reads its main channel at 64 KB/s during uploads holds up
// neither its own urgent channel nor the status frames, and keeps its link.
// The uploads are more than the head's socket queue takes at once, so its
// writer waits for room while the host is slow; afterwards the host reads
// the rest at full speed.
TEST_F(HostPeersTest, ASlowMainReaderHoldsUpNeitherUrgentRepliesNorFrames)
{
    const int kUploads = 3;
    const size_t kFileBytes = 1 << 20;
    m_Root.WriteFile("/filestore/slow.bin", std::string(kFileBytes, 'u'));
    m_Host.SetMainReceiveBuffer(8192);
    StartMarker("");
    const int kChunks = static_cast<int>((kFileBytes + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK);
    for (int i = 0; i < kUploads; ++i)
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("slow.bin"))));
    const Clock::time_point slowUntil = Clock::now() + std::chrono::seconds(4);
    std::atomic<int> chunks(0);
    std::thread reader([&] {
        // 64 KB a second, as a host that takes its bytes once a second.
        Bytes m;
        for (int taken = 0; chunks < kUploads * kChunks && NextMain(&m);) {
            if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_UPLOAD)
                ++chunks;
            if (++taken % 16 == 0 && Clock::now() < slowUntil)
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
    });
    std::vector<double> urgentMs;
    double frameGapMs = 0;
    Clock::time_point lastFrame = Clock::now();
    const Bytes request = CHostClient::Scrambled(DataMessage(DATA_CODE_GET_HEAD_STATUS, 0, 0));
    while (Clock::now() < slowUntil) {
        const Clock::time_point asked = Clock::now();
        ASSERT_TRUE(m_Host.SendUrgentRaw(request));
        Bytes m;
        bool answered = false;
        while (!answered && m_Host.ReceiveUrgent(&m, kWaitMs)) {
            const Clock::time_point now = Clock::now();
            if (IsStatusFrame(m)) {
                frameGapMs = std::max(frameGapMs, std::chrono::duration<double, std::milli>(now - lastFrame).count());
                lastFrame = now;
            } else if (ReadU16(m, 2) == DATA_CODE_HEAD_STATUS) {
                answered = true;
                urgentMs.push_back(std::chrono::duration<double, std::milli>(now - asked).count());
            }
        }
        ASSERT_TRUE(answered) << "GET_HEAD_STATUS answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reader.join();
    ASSERT_FALSE(urgentMs.empty());
    EXPECT_LT(Percentile(urgentMs, 0.9), 300.0) << "urgent round trips, ms";
    EXPECT_LT(frameGapMs, 1500.0) << "status frames every 500 ms";
    EXPECT_EQ(kUploads * kChunks, chunks.load()) << "every chunk of every upload";
    ExpectServing("after the uploads: the link was kept");
}

// A full /home/com_in costs the host nothing: the bridge's copies are
// dropped whole while the host's urgent round trips stay short, and the
// bridge is served again once it reads.
TEST_F(HostPeersTest, AFullBridgePipeHoldsUpNoHostReply)
{
    StartWithBridge();
    const int capacity = fcntl(m_iComIn, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const auto held = [&] {
        int n = 0;
        return ioctl(m_iComIn, FIONREAD, &n) == 0 ? n : 0;
    };
    // The bridge asks and does not read its answers until the pipe is full.
    Bytes burst;
    for (int i = 0; i < 100; ++i) {
        const Bytes one = CHostClient::Scrambled(DataMessage(DATA_CODE_GET_UPTIME, 0, 0));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    int out = open(m_Root.HostPath("/home/com_out_urg").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(WaitUntil([&] {
        (void)!write(out, burst.data(), burst.size());
        // Small writes fill a pipe page by page: full within the last page.
        return held() > capacity - 4096;
    })) << held() << " of " << capacity;
    std::vector<double> urgentMs;
    for (int i = 0; i < 20; ++i) {
        // Unasked messages and answers for the bridge meet the full pipe too.
        m_Root.WriteFile("/sim/irq.cause", "256\n");
        kill(m_pMarker->Pid(), 28);
        (void)!write(out, burst.data(), DATA_HEADER_SIZE);
        const Clock::time_point asked = Clock::now();
        ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_GET_HEAD_STATUS, 0, 0)));
        ASSERT_TRUE(HeadStatusAnswered());
        urgentMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    close(out);
    EXPECT_LT(Percentile(urgentMs, 0.9), 40.0) << "urgent round trips, ms, with the bridge's pipe full";
    // Whatever went into the pipe went in whole.
    Bytes m;
    int messages = 0;
    while (BridgeReceives(&m, kQuietMs)) {
        ++messages;
        ASSERT_EQ(static_cast<size_t>(DATA_HEADER_SIZE), m.size());
        const uint32_t code = ReadU16(m, 2);
        ASSERT_TRUE(code == DATA_CODE_GET_UPTIME || code == DATA_CODE_IO_CHANGE) << code;
    }
    EXPECT_GT(messages, 0);
    EXPECT_TRUE(m_ComIn.empty()) << "no cut message at the end";
    ASSERT_TRUE(BridgeSends("/home/com_out_urg", DataMessage(DATA_CODE_GET_UPTIME, 0, 0)));
    EXPECT_TRUE(BridgeHears(IsData(DATA_CODE_GET_UPTIME), kWaitMs)) << "the bridge is served after";
}

// One pipe write of the PLC's, through the bridge, and what the PLC must
// hear back, in order, within a second.
struct SPlcStep {
    Bytes write;
    std::vector<uint16_t> replies;
};

struct SPlcAbortCase {
    const char* name;
    std::vector<SPlcStep> steps;  // kQuietMs apart
};

void PrintTo(const SPlcAbortCase& c, std::ostream* os) { *os << c.name; }

Bytes Joined(const Bytes& a, const Bytes& b)
{
    Bytes m(a);
    m.insert(m.end(), b.begin(), b.end());
    return m;
}

// A host that floods its urgent channel and reads nothing keeps the head's
// urgent thread waiting for its room. A PLC's abort meanwhile holds up
// nothing of the bridge: the copy of each abort report and the answers to
// the PLC's requests after it, in a later pipe write or the same one, reach
// the PLC at once.
class PlcAbortTest : public HostPeersTest, public ::testing::WithParamInterface<SPlcAbortCase> {
protected:
    // Until the head takes no more: its urgent thread waits for the host.
    void FloodUrgentUntilStalled()
    {
        Bytes burst;
        const Bytes one = CHostClient::Scrambled(DataMessage(DATA_CODE_GET_UPTIME, 0, 0));
        // Large bursts: loopback lets the host queue megabytes.
        for (int i = 0; i < 4096; ++i)
            burst.insert(burst.end(), one.begin(), one.end());
        size_t sent = 0;
        Clock::time_point lastTaken = Clock::now();
        ASSERT_TRUE(WaitUntil([&] {
            // A send cut inside a message goes on from there.
            const size_t n = m_Host.SendUrgentNow(Bytes(burst.begin() + static_cast<long>(sent % one.size()), burst.end()));
            sent += n;
            if (n > 0)
                lastTaken = Clock::now();
            return sent > 0 && Clock::now() - lastTaken > std::chrono::milliseconds(kQuietMs);
        }));
    }
};

TEST_P(PlcAbortTest, APlcsAbortToAStalledHostHoldsUpNoBridgeRequest)
{
    m_Host.SetMainReceiveBuffer(4096);
    m_Host.SetUrgentReceiveBuffer(4096);
    StartWithBridge();
    ASSERT_TRUE(BridgeSends("/home/com_out_urg", DataMessage(DATA_CODE_GET_UPTIME, 0, 0)));
    ASSERT_TRUE(BridgeHears(IsData(DATA_CODE_GET_UPTIME), kWaitMs)) << "the PLC is served before";
    FloodUrgentUntilStalled();
    bool first = true;
    for (const SPlcStep& step : GetParam().steps) {
        if (!first)
            std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
        first = false;
        const Clock::time_point written = Clock::now();
        ASSERT_TRUE(BridgeSends("/home/com_out_urg", step.write));
        for (uint16_t code : step.replies) {
            SCOPED_TRACE(code);
            ASSERT_TRUE(BridgeHears(IsData(code), kWaitMs));
            EXPECT_LT(Clock::now() - written, std::chrono::milliseconds(1000)) << "the PLC waited for the host";
        }
    }
}

const Bytes kAbort = DataMessage(DATA_CODE_ABORT_MARK, 0, 0);
const Bytes kUptime = DataMessage(DATA_CODE_GET_UPTIME, 0, 0);

INSTANTIATE_TEST_SUITE_P(
    Aborts, PlcAbortTest,
    ::testing::Values(
        SPlcAbortCase{"OneAbort", {{kAbort, {DATA_CODE_ABORT_MARK}}, {kUptime, {DATA_CODE_GET_UPTIME}}}},
        SPlcAbortCase{"TwoAborts",
                      {{kAbort, {DATA_CODE_ABORT_MARK}}, {kAbort, {DATA_CODE_ABORT_MARK}}, {kUptime, {DATA_CODE_GET_UPTIME}}}},
        SPlcAbortCase{"AnAbortAndARequestInOneWrite",
                      {{Joined(kAbort, kUptime), {DATA_CODE_ABORT_MARK, DATA_CODE_GET_UPTIME}}}}),
    [](const ::testing::TestParamInfo<SPlcAbortCase>& info) { return std::string(info.param.name); });

}  // namespace
