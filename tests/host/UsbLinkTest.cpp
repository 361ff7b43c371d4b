// The real talvexmarker on the target's start-up path with the USB link:
// a test plays the host on the two nodes of the USB stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "HostSessionTest.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "UsbHostClient.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

Bytes Data(uint16_t code, uint32_t word1, uint32_t word2)
{
    Bytes m;
    AppendU16(&m, DATA_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU32(&m, word1);
    AppendU32(&m, word2);
    return m;
}

Bytes PadRecord()
{
    Bytes m(PAD_RECORD_SIZE, 0);
    EncodePadRecord(m.data());
    return m;
}

// A PARAM get of `entries` text keys the head does not know, each
// `keyLength` long and named after the table: it answers "NUL" for each, so
// the reply is as long as the table.
Bytes UnknownTextTable(int table, int entries, size_t keyLength)
{
    Bytes t(PARAM_HEADER_SIZE, 0);
    for (int e = 0; e < entries; ++e) {
        char tag[24];
        snprintf(tag, sizeof(tag), "T%04dE%03d", table, e);
        std::string key(tag);
        key.resize(keyLength, 'K');
        AppendU16(&t, static_cast<uint32_t>(4 + key.size() + 1 + 4));
        AppendU16(&t, PARAM_TYPE_TEXT);
        t.insert(t.end(), key.begin(), key.end());
        t.push_back(0);
        AppendU32(&t, 0);
    }
    EncodeParamHeader(t.data(), SParamHeader{PARAM_CODE_GET, static_cast<uint16_t>(entries), static_cast<uint16_t>(t.size())});
    return t;
}

// One key: the reply is 17 bytes longer than the key.
Bytes UnknownTextGet(size_t keyLength) { return UnknownTextTable(0, 1, keyLength); }

std::string Hex(const Bytes& b)
{
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        snprintf(x, sizeof(x), "%02x ", v);
        s += x;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

bool IsStatusFrame(const Bytes& m)
{
    return m.size() == DATA_HEADER_SIZE && ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == DATA_CODE_HEAD_STATUS;
}

class UsbLinkTest : public CTempRootTest {
protected:
    void StartMarker(const std::string& linkState, const std::string& config = "")
    {
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        m_pMarker->PrepareRoot();
        m_Root.WriteFile("/proc/driver/talvex", linkState);
        if (!config.empty())
            m_Root.WriteFile("/home/talvex.config", ConfigFileText(config));
        ASSERT_TRUE(m_pMarker->Start());
    }
    void ConnectHost()
    {
        ASSERT_TRUE(m_Host.Connect(m_Root, kWaitMs)) << m_pMarker->Stdout() << m_pMarker->Stderr();
    }
    void TearDown() override
    {
        m_Host.Close();
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }
    // The next urgent packet that is no status frame, unscrambled.
    Bytes UrgentAnswer(const Bytes& request)
    {
        EXPECT_TRUE(m_Host.SendUrgent(request));
        Bytes packet;
        while (m_Host.ReceiveUrgent(&packet, kWaitMs)) {
            Bytes m = Unscrambled(packet);
            if (ReadU16(m, 2) != DATA_CODE_HEAD_STATUS || ReadU16(request, 2) == DATA_CODE_GET_HEAD_STATUS)
                return m;
        }
        ADD_FAILURE() << "no answer to " << Hex(request);
        return {};
    }
    // Sends a pad record every 300 ms until `count` status frames came; the
    // frames, by their arrival.
    std::vector<Clock::time_point> KeepTalking(size_t count)
    {
        std::vector<Clock::time_point> frames;
        auto nextSend = Clock::now();
        WaitUntil([&] {
            if (Clock::now() >= nextSend) {
                EXPECT_TRUE(m_Host.SendMain(PadRecord()));
                nextSend = Clock::now() + std::chrono::milliseconds(300);
            }
            Bytes packet;
            if (m_Host.ReceiveUrgent(&packet, 20)) {
                const Bytes m = Unscrambled(packet);
                EXPECT_TRUE(IsStatusFrame(m)) << Hex(m);
                EXPECT_EQ("83 18 00 00", Hex(Bytes(m.begin() + 8, m.end()))) << "program id 6275";
                frames.push_back(Clock::now());
            }
            return frames.size() >= count;
        });
        return frames;
    }
    // The most status frames a period of 500 ms allows from `since` to now.
    static size_t FramesAllowedSince(Clock::time_point since)
    {
        return static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count() / 500) + 1;
    }
    std::string FpgaLog() const { return ReadHostFile(m_Root.SimFile("fpga.log")); }
    // Main packets, unscrambled, until `done` says the reply is whole; the
    // host keeps the link up meanwhile as a host does, with pad records.
    bool ReceiveWhileTalking(const std::function<bool(const Bytes&)>& done, std::vector<Bytes>* pPackets)
    {
        auto nextSend = Clock::now();
        return WaitUntil([&] {
            if (Clock::now() >= nextSend) {
                EXPECT_TRUE(m_Host.SendMain(PadRecord()));
                nextSend = Clock::now() + std::chrono::milliseconds(300);
            }
            Bytes packet;
            while (m_Host.ReceiveMain(&packet, 20)) {
                pPackets->push_back(Unscrambled(packet));
                if (done(pPackets->back()))
                    return true;
            }
            return false;
        });
    }

    size_t PoweredPackets() const { return PoweredPacketsOn(m_Root); }
    // A host-started spot that dwells until it is aborted.
    void StartEndlessSpot()
    {
        const size_t lit = PoweredPackets();
        Bytes lens(LENS_SIZE);
        EncodeLens(lens.data(), SLens{0, 0, 0, 0, 0, 100, 100, 0, 300});
        ASSERT_TRUE(m_Host.SendMain(lens));
        Bytes payload(ENTITY_SPOT_PAYLOAD);
        EncodeSpot(payload.data(), SSpot{0.2f, 0.2f, 0xFFFFFFFFu});
        ASSERT_TRUE(m_Host.SendMain(BlockEntity(ENTITY_SPOT, StreamBlock(ENTITY_MODE_LASER_ON, 3000, 0, 0), payload)));
        ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > lit; })) << "the spot dwells";
    }
    // The engine's stop after byte `from` of the FPGA record: the track
    // disarmed, the servo queue cleared, and the track armed again.
    bool EngineStoppedSince(size_t from) const
    {
        const std::string log = FpgaLog();
        const size_t disarmed = log.find("0xAF59 ", from);
        return disarmed != std::string::npos && log.find("0xAF23 0\n", disarmed) != std::string::npos;
    }
    void ExpectNothingLitAnyMore()
    {
        const size_t lit = PoweredPackets();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(lit, PoweredPackets()) << "nothing lit after the stop";
    }
    // /filestore/u.bin with bytes that tell each chunk apart.
    std::string PlaceUpload(size_t size = 1024u * 1024u)
    {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        m_Root.WriteFile("/filestore/u.bin", bytes);
        return bytes;
    }
    static size_t UploadChunks(const std::string& bytes) { return (bytes.size() + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK; }
    // Chunk `before` + 1 of the upload of `bytes`, whole, with its pad record.
    static void ExpectChunk(const std::string& bytes, const Bytes& m, size_t before)
    {
        const SFileHeader h = DecodeFileHeader(m.data());
        ASSERT_EQ(FILE_SUBTYPE_UPLOAD, h.subtype);
        EXPECT_EQ(before + 1, h.chunkIndex) << "in order, none missing";
        const size_t message = FILE_HEADER_SIZE + h.dataLength;
        ASSERT_EQ(message + (message % 64 == 0 ? PAD_RECORD_SIZE : 0), m.size()) << "whole, with its pad record";
        const size_t at = (h.chunkIndex - 1) * FILE_UPLOAD_CHUNK;
        const std::string data(m.begin() + FILE_HEADER_SIZE, m.begin() + static_cast<long>(message));
        EXPECT_TRUE(bytes.compare(at, h.dataLength, data) == 0) << "chunk " << h.chunkIndex << " whole";
    }
    static long long MsSince(Clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    }

    // A host that reads main and nothing of urgent: a pad record every
    // 300 ms keeps its link up, and main is read as it comes.
    void TalkOnMainOnly()
    {
        if (Clock::now() >= m_NextPad) {
            EXPECT_TRUE(m_Host.SendMain(PadRecord()));
            m_NextPad = Clock::now() + std::chrono::milliseconds(300);
        }
        Bytes packet;
        while (m_Host.ReceiveMain(&packet, 0)) {
        }
    }
    // One urgent request, sent within the time the head has to read it,
    // the host talking on main meanwhile.
    bool QueueUrgent(const Bytes& request)
    {
        return WaitUntil([&] {
            TalkOnMainOnly();
            return m_Host.SendUrgentNow(request);
        });
    }
    // More requests than the urgent node takes replies for.
    static constexpr size_t kFillUrgent = 600;

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CUsbHostClient m_Host;
    Clock::time_point m_NextPad;
};

TEST_F(UsbLinkTest, NothingIsSentBeforeTheHostAndRepliesOnA64ByteBoundaryGetAPadRecord)
{
    StartMarker("usb\n");
    ConnectHost();
    Bytes packet;
    EXPECT_FALSE(m_Host.ReceiveUrgent(&packet, 1200)) << "no status frame before the host sent a byte";
    EXPECT_FALSE(m_Host.ReceiveMain(&packet, 10));

    ASSERT_TRUE(m_Host.SendMain(PadRecord()));
    ASSERT_TRUE(m_Host.SendMain(UnknownTextGet(47)));
    ASSERT_TRUE(m_Host.ReceiveMain(&packet, kWaitMs));
    ASSERT_EQ(72u, packet.size()) << "a 64-byte reply and its pad record in one packet";
    const Bytes reply = Unscrambled(packet);
    EXPECT_EQ(64u, ReadU16(reply, 6));
    EXPECT_EQ("76 03 1c 00 08 00 00 00", Hex(Bytes(reply.begin() + 64, reply.end())));

    ASSERT_TRUE(m_Host.SendMain(UnknownTextGet(46)));
    ASSERT_TRUE(m_Host.ReceiveMain(&packet, kWaitMs));
    ASSERT_EQ(63u, packet.size());
    EXPECT_EQ(63u, ReadU16(Unscrambled(packet), 6));
    EXPECT_NE(std::string::npos, m_pMarker->Stdout().find("Setting up for USB Server..."));
}

TEST_F(UsbLinkTest, StatusFramesFlowWhileTheHostTalksAndStopAfterASilentSecond)
{
    StartMarker("usb\n");
    // The head starts with the link down; a host taken before that would
    // leave no start to check.
    ASSERT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF55 2\n") != std::string::npos; })) << FpgaLog();
    ConnectHost();
    const auto talking = Clock::now();
    ASSERT_EQ(4u, KeepTalking(4).size()) << "status frames while the host talks";
    EXPECT_LE(4u, FramesAllowedSince(talking)) << "no more frames than the period allows";

    // Silence from an answer on: the head has read the host's last bytes.
    const auto lastSend = Clock::now();
    UrgentAnswer(Data(DATA_CODE_GET_UPTIME, 0, 0));
    const size_t heard = FpgaLog().size();
    size_t silentFrames = 0;
    Bytes packet;
    const bool down = WaitUntil([&] {
        while (m_Host.ReceiveUrgent(&packet, 0))
            ++silentFrames;
        return FpgaLog().find("0xAF55 2\n", heard) != std::string::npos;
    });
    ASSERT_TRUE(down) << "the link went down again: " << FpgaLog();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastSend).count(), 1000)
        << "not down before a silent second";
    // Frames sent before it have arrived by now; none come after it.
    while (m_Host.ReceiveUrgent(&packet, 0))
        ++silentFrames;
    EXPECT_LE(silentFrames, FramesAllowedSince(lastSend));
    EXPECT_FALSE(m_Host.ReceiveUrgent(&packet, 1200)) << "frames go on without the host";
    const std::string log = FpgaLog();
    const size_t up = log.find("0xAF55 1\n");
    ASSERT_NE(std::string::npos, up) << log;
    EXPECT_LT(log.find("0xAF55 2\n"), up) << "started without a host first";

    // The next bytes bring it up again.
    EXPECT_EQ(1u, KeepTalking(1).size());
}

TEST_F(UsbLinkTest, UrgentRequestsAreAnsweredOnTheUrgentNodeAndTheBridgeNeverStarts)
{
    m_Root.WriteFile("/home/korvanecommserver", "#!/bin/sh\necho \"$*\" >> \"$TALVEX_ROOT/sim/bridge.args\"\n");
    ASSERT_EQ(0, chmod(m_Root.HostPath("/home/korvanecommserver").c_str(), 0755));
    StartMarker("usb\n", "StandaloneMode=1\nExternalCommType=2\n");
    ConnectHost();
    const Bytes status = UrgentAnswer(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0));
    EXPECT_EQ("73 34 19 00 02 00 00 00 83 18 00 00", Hex(status)) << "standalone, program id 6275";
    const Bytes uptime = UrgentAnswer(Data(DATA_CODE_GET_UPTIME, 0, 0));
    EXPECT_EQ(DATA_CODE_GET_UPTIME, ReadU16(uptime, 2)) << Hex(uptime);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(m_Root.Exists("/sim/bridge.args")) << "no bridge on the USB link";
}

TEST_F(UsbLinkTest, AProbeThatFindsAHostChoosesUsbOnce)
{
    StartMarker("ethernet\n");
    ASSERT_TRUE(m_pMarker->WaitForOutput("Setting up for Ethernet Server...", kWaitMs));
    // The probe opens the node for a moment each second; it does not stay open.
    EXPECT_TRUE(WaitUntil([&] { return !m_Root.Exists("/sim/usb_main.sock"); })) << "the probe's open ends with the probe";
    m_Root.WriteFile("/sim/usb.probe", "1\n");
    ASSERT_TRUE(m_pMarker->WaitForOutput("Setting up for USB Server...", kWaitMs));
    // Latched: the driver's "ethernet" wins again, and no further probe.
    EXPECT_TRUE(WaitUntil([&] {
        const std::string out = m_pMarker->Stdout();
        return out.find("Setting up for Ethernet Server...", out.find("Setting up for USB Server...")) != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string requests = ReadHostFile(m_Root.SimFile("usb.log"));
    ASSERT_GE(requests.size(), 18u);
    EXPECT_EQ("0xAE21 0\n0xAE21 1\n", requests.substr(requests.size() - 18)) << requests;
    const std::string out = m_pMarker->Stdout();
    const size_t usb = out.find("Setting up for USB Server...");
    EXPECT_NE(std::string::npos, out.find("Setting up for Ethernet Server...", usb));
    EXPECT_EQ(std::string::npos, out.find("Setting up for USB Server...", usb + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(requests, ReadHostFile(m_Root.SimFile("usb.log")));
}

// Replies larger than the node takes at once wait for the host to read:
// uploads and a listing arrive whole.
TEST_F(UsbLinkTest, LargeRepliesArriveWhole)
{
    StartMarker("usb\n");
    ConnectHost();
    ASSERT_EQ(1u, KeepTalking(1).size());
    for (size_t size : {300u * 1024u, 1024u * 1024u}) {
        SCOPED_TRACE(size);
        const std::string bytes = PlaceUpload(size);
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("u.bin"))));
        const size_t count = (size + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK;
        std::string got;
        std::vector<Bytes> packets;
        const bool whole = ReceiveWhileTalking(
            [&](const Bytes& m) {
                const SFileHeader h = DecodeFileHeader(m.data());
                EXPECT_EQ(packets.size(), h.chunkIndex) << "chunks in order, none missing";
                got.append(m.begin() + FILE_HEADER_SIZE, m.begin() + FILE_HEADER_SIZE + h.dataLength);
                return h.chunkIndex == count;
            },
            &packets);
        ASSERT_TRUE(whole) << packets.size() << " of " << count << " chunks";
        EXPECT_TRUE(bytes == got) << got.size() << " bytes of " << size;
    }

    // A listing of a few thousand names goes as one message.
    m_Root.MakeDir("/filestore/many");
    const size_t files = 2000;
    for (size_t i = 0; i < files; ++i)
        m_Root.WriteFile("/filestore/many/a-name-of-some-length-" + std::to_string(10000 + i), "x");
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DIRECTORY, 0, 0, 0, 0, Text("/many"))));
    std::vector<Bytes> packets;
    ASSERT_TRUE(ReceiveWhileTalking([](const Bytes& m) { return m.size() > 100000; }, &packets));
    const Bytes& listing = packets.back();
    size_t at = 0;
    size_t names = 0;
    while (at + DIRECTORY_ENTRY_SIZE <= listing.size()) {
        const size_t length = ReadU16(listing, at + 10);
        at += DIRECTORY_ENTRY_SIZE + length;
        if (length == 0)
            break;
        ++names;
    }
    EXPECT_EQ(files, names);
    EXPECT_LE(at, listing.size());
}

// A host that keeps its link up and reads only the urgent node while a
// 1 MB upload waits for room on the main node, past the time in which an
// urgent message would be given up: its urgent requests are answered and
// status frames keep their period. Once it reads main, every chunk is
// there, whole and in order: within the bound the main node loses none.
TEST_F(UsbLinkTest, AStalledMainReaderHoldsUpNeitherUrgentRepliesNorFrames)
{
    StartMarker("usb\n");
    ConnectHost();
    ASSERT_EQ(1u, KeepTalking(1).size());
    const std::string bytes = PlaceUpload();
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("u.bin"))));

    std::vector<long long> trips;
    std::vector<Clock::time_point> frames;
    const auto window = Clock::now() + std::chrono::milliseconds(7000);
    while (Clock::now() < window) {
        ASSERT_TRUE(m_Host.SendUrgent(Data(DATA_CODE_GET_UPTIME, 0, 0)));
        const auto asked = Clock::now();
        bool answered = false;
        Bytes packet;
        while (!answered && m_Host.ReceiveUrgent(&packet, kWaitMs)) {
            const Bytes m = Unscrambled(packet);
            if (IsStatusFrame(m))
                frames.push_back(Clock::now());
            answered = ReadU16(m, 2) == DATA_CODE_GET_UPTIME;
        }
        ASSERT_TRUE(answered) << "GET_UPTIME " << trips.size();
        trips.push_back(MsSince(asked));
        while (m_Host.ReceiveUrgent(&packet, 300))
            if (IsStatusFrame(Unscrambled(packet)))
                frames.push_back(Clock::now());
    }
    std::sort(trips.begin(), trips.end());
    EXPECT_LT(trips[trips.size() * 9 / 10], 300) << "urgent p90 in ms";
    ASSERT_LE(2u, frames.size());
    long long gap = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(frames[i] - frames[i - 1]);
        gap = std::max<long long>(gap, apart.count());
    }
    EXPECT_LT(gap, 1500) << "the longest status frame gap in ms";

    const size_t count = UploadChunks(bytes);
    std::vector<Bytes> packets;
    const bool ended = ReceiveWhileTalking(
        [&](const Bytes& m) {
            ExpectChunk(bytes, m, packets.size() - 1);
            return DecodeFileHeader(m.data()).chunkIndex == count;
        },
        &packets);
    EXPECT_TRUE(ended) << packets.size() << " chunks";
    EXPECT_EQ(count, packets.size()) << m_pMarker->Stderr();
    EXPECT_EQ(std::string::npos, m_pMarker->Stderr().find("message dropped"));
}

// Past the bound a host that reads nothing of main loses its link, as after
// a silent second: the chunks it gets are the first ones, none missing, and
// none of the rest follows. Its next bytes start afresh.
TEST_F(UsbLinkTest, AMainReaderStalledPastTheBoundLosesItsLinkNotAChunk)
{
    const long long kGiveUpMs = 30000;
    StartMarker("usb\n");
    ConnectHost();
    ASSERT_EQ(1u, KeepTalking(1).size());
    const std::string bytes = PlaceUpload();
    const size_t heard = FpgaLog().size();
    // Before the send: on a busy machine the head may begin to hold its
    // chunks before this thread runs again.
    const auto asked = Clock::now();
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("u.bin"))));

    // The host keeps talking and reads urgent meanwhile.
    auto nextSend = Clock::now();
    const auto talk = [&] {
        if (Clock::now() >= nextSend) {
            EXPECT_TRUE(m_Host.SendMain(PadRecord()));
            nextSend = Clock::now() + std::chrono::milliseconds(300);
        }
        Bytes packet;
        while (m_Host.ReceiveUrgent(&packet, 0)) {
        }
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            talk();
            return m_pMarker->Stderr().find("on the main node: its link ends") != std::string::npos;
        },
        std::chrono::milliseconds(kGiveUpMs + kWaitMs)))
        << m_pMarker->Stderr();
    EXPECT_GE(MsSince(asked), kGiveUpMs) << "not before the host took nothing for the whole bound";
    ASSERT_TRUE(WaitUntil([&] {
        talk();
        return FpgaLog().find("0xAF55 2\n", heard) != std::string::npos;
    })) << "the link went down";

    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
    std::vector<Bytes> packets;
    ASSERT_TRUE(ReceiveWhileTalking(
        [&](const Bytes& m) {
            if (ReadU16(m, 2) == FILE_SUBTYPE_SPACE)
                return true;
            ExpectChunk(bytes, m, packets.size() - 1);
            return false;
        },
        &packets))
        << "the next bytes are served afresh";
    EXPECT_LT(1u, packets.size()) << "chunks came before the stall";
    EXPECT_GT(UploadChunks(bytes), packets.size() - 1) << "the rest of the upload goes nowhere";
    Bytes packet;
    EXPECT_FALSE(m_Host.ReceiveMain(&packet, 500)) << "nothing after";
}

// A host that goes inside a message, by unplugging or by the link changing
// to the other transport: what it left unfinished never reaches the next
// host, and its open download goes with its temporary.
TEST_F(UsbLinkTest, ADepartedHostsUnfinishedMessageNeverReachesTheNext)
{
    const Bytes chunk = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 1, 0, 0, Bytes(4000, 0x5A)));
    const Bytes cut(chunk.begin(), chunk.begin() + 1500);
    const Bytes open = FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 4000, 0, Text("/t.bin"));
    const auto isReplyOf = [](uint16_t subtype) {
        return [subtype](const Bytes& m) { return ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == subtype; };
    };
    // Over USB: the download opened and cut; over Ethernet the same.
    const auto cutOverUsb = [&] {
        ConnectHost();
        ASSERT_EQ(1u, KeepTalking(1).size());
        ASSERT_TRUE(m_Host.SendMain(open));
        std::vector<Bytes> packets;
        ASSERT_TRUE(ReceiveWhileTalking(isReplyOf(FILE_SUBTYPE_DOWNLOAD), &packets));
        ASSERT_EQ(1u, ReadU32(packets.back(), 12)) << "the download is granted";
        ASSERT_TRUE(m_Host.SendMainRaw(cut));
    };
    CHostClient ethernet;
    const auto cutOverEthernet = [&] {
        ASSERT_TRUE(ethernet.Connect(m_pMarker->Address(), kWaitMs));
        ASSERT_TRUE(ethernet.SendMain(open));
        Bytes m;
        while (ethernet.ReceiveMain(&m, kWaitMs) && !isReplyOf(FILE_SUBTYPE_DOWNLOAD)(m)) {
        }
        ASSERT_TRUE(isReplyOf(FILE_SUBTYPE_DOWNLOAD)(m));
        ASSERT_EQ(1u, ReadU32(m, 12)) << "the download is granted";
        ASSERT_TRUE(ethernet.SendMainRaw(cut));
    };
    const Bytes space = FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0);
    const auto spaceOverUsb = [&] {
        ConnectHost();
        ASSERT_TRUE(m_Host.SendMain(space));
        std::vector<Bytes> packets;
        EXPECT_TRUE(ReceiveWhileTalking(isReplyOf(FILE_SUBTYPE_SPACE), &packets)) << m_pMarker->Stdout();
    };
    const auto spaceOverEthernet = [&] {
        ASSERT_TRUE(ethernet.Connect(m_pMarker->Address(), kWaitMs));
        ASSERT_TRUE(ethernet.SendMain(space));
        Bytes m;
        bool answered = false;
        while (!answered && ethernet.ReceiveMain(&m, kWaitMs))
            answered = isReplyOf(FILE_SUBTYPE_SPACE)(m);
        EXPECT_TRUE(answered) << m_pMarker->Stdout();
    };
    const struct {
        const char* what;
        const char* first;
        const char* then;  // the link state after the cut; empty: unplugged
    } cases[] = {
        {"unplugged", "usb\n", ""},
        {"Ethernet to USB", "ethernet\n", "usb\n"},
        {"USB to Ethernet", "usb\n", "ethernet\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartMarker(c.first);
        const bool fromUsb = strcmp(c.first, "usb\n") == 0;
        if (fromUsb) {
            cutOverUsb();
        } else {
            ASSERT_TRUE(m_pMarker->WaitForOutput("Setting up for Ethernet Server...", kWaitMs));
            cutOverEthernet();
        }
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(WaitUntil([&] { return m_Root.CountTemporaries("/filestore") == 1; })) << "the download's temporary";
        if (*c.then == 0) {
            m_Host.Close();
            const size_t heard = FpgaLog().size();
            ASSERT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF55 2\n", heard) != std::string::npos; }))
                << "the link went down after a silent second";
            spaceOverUsb();
        } else {
            m_Root.WriteFile("/proc/driver/talvex", c.then);
            const bool toUsb = strcmp(c.then, "usb\n") == 0;
            ASSERT_TRUE(m_pMarker->WaitForOutput(toUsb ? "Setting up for USB Server..." : "Setting up for Ethernet Server...",
                                                 kWaitMs));
            if (toUsb)
                spaceOverUsb();
            else
                spaceOverEthernet();
        }
        EXPECT_TRUE(WaitUntil([&] { return m_Root.CountTemporaries("/filestore") == 0; })) << "no temporary is left";
        m_Host.Close();
        ethernet.Close();
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
    }
}

// A drawing downloaded over USB and marked standalone: the mark runs at the
// servo and ends with its FILE_MARK_DONE on the USB link.
TEST_F(UsbLinkTest, ADrawingDownloadedOverUsbIsMarked)
{
    StartMarker("usb\n", "StandaloneMode=1\nTalLens=128\nUserFieldWidth=127.0\nUserFieldHeight=127.0\n");
    ConnectHost();
    ASSERT_EQ(1u, KeepTalking(1).size());
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Line"}, {"MarkCount", "1"}});
    parts.entities = EntityList(
        {PolylineRecord({{0, 0}, {0.5f, 0}, {0.5f, 0.5f}}, {{"MarkObject", "1"}, {"Power", "50"}})});
    const Bytes drawing = Drawing(parts);
    const auto isReplyOf = [](uint16_t subtype) {
        return [subtype](const Bytes& m) { return ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == subtype; };
    };
    std::vector<Bytes> packets;
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 0, 0, static_cast<uint32_t>(drawing.size()), 0,
                                            Text("/a.mkh"))));
    ASSERT_TRUE(ReceiveWhileTalking(isReplyOf(FILE_SUBTYPE_DOWNLOAD_RAM), &packets));
    ASSERT_EQ(1u, ReadU32(packets.back(), 12)) << "the download is granted";
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 1, 1, 0, 0, drawing)));
    ASSERT_TRUE(ReceiveWhileTalking(isReplyOf(FILE_SUBTYPE_DOWNLOAD_RAM), &packets));
    ASSERT_EQ(1u, ReadU32(packets.back(), 12)) << "the drawing is loaded";
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    EXPECT_TRUE(ReceiveWhileTalking(isReplyOf(FILE_SUBTYPE_MARK_DONE), &packets)) << m_pMarker->Stdout();
    size_t powered = 0;
    for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
        powered += p.IsVector() && 16 * p.abBytes[0] + (p.abBytes[3] >> 4) != 0 ? 1 : 0;
    EXPECT_LT(0u, powered) << "the line was marked";
}

// A host that asks on urgent and reads nothing there fills the urgent node;
// the head then holds the replies, and with no mark running the main
// thread waits for room for the reply of a TIME get, holding the node's
// writer. The abort input stops the engine at once all the same, and a
// quit ends the program at once: neither waits for the node, nor for its
// writer.
TEST_F(UsbLinkTest, TheAbortInputAndAQuitWaitForNoStalledUrgentNode)
{
    for (bool marking : {false, true}) {
        SCOPED_TRACE(marking ? "a mark running" : "no mark");
        StartMarker("usb\n", kField);
        ConnectHost();
        ASSERT_EQ(1u, KeepTalking(1).size());
        if (marking)
            StartEndlessSpot();
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < kFillUrgent; ++i)
            ASSERT_TRUE(QueueUrgent(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0))) << "request " << i << " is read";
        ASSERT_TRUE(m_Host.SendMain(TimeGet()));

        const size_t heard = FpgaLog().size();
        m_Root.WriteFile("/sim/irq.cause", "512\n");
        const auto raised = Clock::now();
        ASSERT_EQ(0, kill(m_pMarker->Pid(), 28));
        ASSERT_TRUE(WaitUntil([&] {
            TalkOnMainOnly();
            return EngineStoppedSince(heard);
        })) << FpgaLog();
        EXPECT_LT(MsSince(raised), 1000) << "the engine's stop after the abort input, in ms";
        if (marking)
            ExpectNothingLitAnyMore();

        const auto quit = Clock::now();
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        EXPECT_LT(MsSince(quit), 2000) << "the quit, in ms";
        m_pMarker.reset();
        m_Host.Close();
    }
}

// The host reads urgent but not main, and asks parameter tables on urgent:
// their replies go on main until it is full, and are kept for it after that.
// A mark that dwells until aborted stops on the host's urgent ABORT_MARK at
// once, and the report comes within a second; once the host reads main,
// every table's reply is there, whole and in its order.
TEST_F(UsbLinkTest, AnUrgentAbortWaitsForNoTableReplyOnAFullMainNode)
{
    // A reply of 8080 bytes; about 23 of them fill the node.
    const int kEntries = 8;
    const size_t kKey = 1000;
    for (int tables : {32, 80}) {
        SCOPED_TRACE(std::to_string(tables) + " tables");
        StartMarker("usb\n", kField);
        ConnectHost();
        ASSERT_EQ(1u, KeepTalking(1).size());
        StartEndlessSpot();
        if (HasFatalFailure())
            return;
        for (int t = 0; t < tables; ++t)
            ASSERT_TRUE(m_Host.SendUrgent(UnknownTextTable(t, kEntries, kKey))) << t;

        const size_t heard = FpgaLog().size();
        ASSERT_TRUE(m_Host.SendUrgent(Data(DATA_CODE_ABORT_MARK, 0, 0)));
        const auto asked = Clock::now();
        bool reported = false;
        Bytes packet;
        while (!reported && m_Host.ReceiveUrgent(&packet, kWaitMs))
            reported = ReadU16(Unscrambled(packet), 2) == DATA_CODE_ABORT_MARK;
        ASSERT_TRUE(reported) << "the abort's report";
        EXPECT_LT(MsSince(asked), 1000) << "the report, in ms";
        EXPECT_TRUE(WaitUntil([&] { return EngineStoppedSince(heard); })) << FpgaLog();

        int next = 0;
        std::vector<Bytes> packets;
        const bool all = ReceiveWhileTalking(
            [&](const Bytes& m) {
                if (ReadU16(m, 0) != PARAM_MAGIC_NUM)
                    return false;
                char tag[24];
                snprintf(tag, sizeof(tag), "T%04dE000", next);
                EXPECT_EQ(tag, std::string(m.begin() + PARAM_HEADER_SIZE + 4, m.begin() + PARAM_HEADER_SIZE + 13))
                    << "the replies in their order";
                EXPECT_EQ(UnknownTextTable(next, kEntries, kKey).size(), m.size()) << "reply " << next << " whole";
                return ++next == tables;
            },
            &packets);
        EXPECT_TRUE(all) << next << " replies";
        ExpectNothingLitAnyMore();
        EXPECT_EQ(std::string::npos, m_pMarker->Stderr().find("message dropped")) << m_pMarker->Stderr();
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
        m_Host.Close();
    }
}

// The host reads main but not urgent, and queues requests on urgent ahead
// of an ABORT_MARK, in some rounds more than the urgent node takes replies
// for. The head reads on past the replies it cannot send: a mark that
// dwells until aborted stops within a second of the abort. Once the host
// reads urgent again, every reply is there in its order, then the abort's
// report.
TEST_F(UsbLinkTest, AnUrgentAbortBehindUnreadUrgentRepliesStopsTheMarkAtOnce)
{
    const uint16_t kAsked[] = {DATA_CODE_GET_UPTIME, DATA_CODE_GET_TEMPERATURES, DATA_CODE_COMM_SETTINGS};
    StartMarker("usb\n", kField);
    ConnectHost();
    ASSERT_EQ(1u, KeepTalking(1).size());
    for (int round = 0; round < 6; ++round) {
        const size_t requests = round % 2 == 0 ? 100 : kFillUrgent;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(requests) + " requests");
        StartEndlessSpot();
        if (HasFatalFailure())
            return;
        for (size_t i = 0; i < requests; ++i)
            ASSERT_TRUE(QueueUrgent(Data(kAsked[i % 3], 0, 0))) << "request " << i << " is read";
        const size_t heard = FpgaLog().size();
        ASSERT_TRUE(QueueUrgent(Data(DATA_CODE_ABORT_MARK, 0, 0))) << "the abort is read";
        const auto asked = Clock::now();
        ASSERT_TRUE(WaitUntil([&] {
            TalkOnMainOnly();
            return EngineStoppedSince(heard);
        })) << FpgaLog();
        EXPECT_LT(MsSince(asked), 1000) << "the engine's stop after the abort, in ms";
        ExpectNothingLitAnyMore();

        // The host reads urgent again: the replies of its requests come
        // first, the reports of the abort and of the mark's end after them.
        std::vector<uint16_t> replies;
        const auto reportArrives = [&] {
            return WaitUntil([&] {
                TalkOnMainOnly();
                Bytes packet;
                while (m_Host.ReceiveUrgent(&packet, 20)) {
                    const uint16_t code = ReadU16(Unscrambled(packet), 2);
                    if (code == DATA_CODE_ABORT_MARK)
                        return true;
                    if (code != DATA_CODE_HEAD_STATUS)
                        replies.push_back(code);
                }
                return false;
            });
        };
        ASSERT_TRUE(reportArrives()) << "the abort's report";
        ASSERT_EQ(requests, replies.size()) << "every reply before the abort's report";
        for (size_t i = 0; i < requests; ++i)
            ASSERT_EQ(kAsked[i % 3], replies[i]) << "reply " << i << " in its order";
        ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_MARK)));
        ASSERT_TRUE(reportArrives()) << "the end of the aborted mark";
        EXPECT_EQ(requests, replies.size()) << "nothing more";
        EXPECT_EQ(std::string::npos, m_pMarker->Stderr().find("message dropped")) << m_pMarker->Stderr();
    }
}

}  // namespace
