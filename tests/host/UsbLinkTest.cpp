// The real talvexmarker on the target's start-up path with the USB link:
// a test plays the host on the two nodes of the USB stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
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
#include "UsbHostTalker.h"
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

// The pieces the servo stand-in took so far, read on from where the last
// look ended: each piece is a run of lit vectors.
class CLitRuns {
public:
    explicit CLitRuns(const CTempRoot& root) : m_strPath(root.SimFile("servo.pkt")) {}
    size_t Count()
    {
        std::ifstream in(m_strPath, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_uRead));
        SServoPacket p;
        while (in.read(reinterpret_cast<char*>(p.abBytes), sizeof(p.abBytes))) {
            m_uRead += sizeof(p.abBytes);
            if (!p.IsVector())
                continue;
            const bool lit = Power(p) != 0;
            m_uRuns += lit && !m_bLit ? 1 : 0;
            m_bLit = lit;
        }
        return m_uRuns;
    }

private:
    std::string m_strPath;
    size_t m_uRead = 0;
    size_t m_uRuns = 0;
    bool m_bLit = false;
};

bool IsPieceRecord(const Bytes& m) { return m.size() >= SAEOM_RECORD_SIZE && ReadU16(m, 0) == SAEOM_MAGIC_NUM; }

bool IsDataMessage(const Bytes& m, uint16_t code)
{
    return m.size() >= DATA_HEADER_SIZE && ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == code;
}

// A line marked once a session, after input 1 (the start input) is pressed.
Bytes StartPressDrawing()
{
    SDrawingParts parts;
    parts.properties =
        DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}, {"WaitDigitalBeforePiece", "1-------"}});
    parts.entities =
        EntityList({PolylineRecord({{0, 0}, {0.5f, 0}, {0.5f, 0.5f}}, {{"MarkObject", "1"}, {"Power", "50"}})});
    return Drawing(parts);
}

class UsbLinkTest : public CTempRootTest {
protected:
    // Files (root path, text) are placed on the prepared root before the start.
    void StartMarker(const std::string& linkState, const std::string& config = "",
                     const std::vector<std::pair<std::string, std::string>>& files = {})
    {
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        m_pMarker->PrepareRoot();
        for (const auto& file : files)
            m_Root.WriteFile(file.first, file.second);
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
        m_pTalker.reset();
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

    // The host talks from a thread of its own from here on: a pad record
    // every 300 ms, and main read as it comes.
    CUsbHostTalker& Talk()
    {
        if (!m_pTalker) {
            m_pTalker.reset(new CUsbHostTalker(m_Host));
            m_pTalker->ReadMain(true);
        }
        return *m_pTalker;
    }
    // The index of the first main message from `from` on for which is()
    // holds, once it came; -1 when none comes.
    long NextOnMain(size_t from, const std::function<bool(const Bytes&)>& is)
    {
        long found = -1;
        Talk().WaitForMain(
            [&](const std::vector<CUsbHostTalker::SHeard>& heard) {
                for (size_t i = from; found < 0 && i < heard.size(); ++i)
                    found = is(heard[i].message) ? static_cast<long>(i) : -1;
                return found >= 0;
            },
            kWaitDeadline);
        return found;
    }
    // The main reply to a request, once it came; empty when none comes.
    Bytes AskOnMain(const Bytes& request, uint16_t subtype, Clock::time_point* pAt = nullptr)
    {
        const size_t from = Talk().Main().size();
        EXPECT_TRUE(Talk().SendMain(request));
        const long at = NextOnMain(from, [&](const Bytes& m) { return IsFileMessage(m, subtype); });
        if (at < 0)
            return {};
        const CUsbHostTalker::SHeard heard = Talk().Main()[static_cast<size_t>(at)];
        if (pAt)
            *pAt = heard.at;
        return heard.message;
    }
    static bool IsFileMessage(const Bytes& m, uint16_t subtype)
    {
        return m.size() >= FILE_HEADER_SIZE && ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == subtype;
    }
    // A host that reads main, fills the urgent node with GET_UPTIME replies
    // it does not read, then asks GET_UPTIME every 0.5 s as a status poll.
    void StopReadingUrgent()
    {
        Talk().ReadUrgent(false);
        for (size_t i = 0; i < kFillUrgent; ++i)
            ASSERT_TRUE(Talk().SendUrgent(Data(DATA_CODE_GET_UPTIME, 0, 0))) << "request " << i;
        Talk().Poll(Data(DATA_CODE_GET_UPTIME, 0, 0), 500);
    }

    static long long MsBetween(Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    }
    // A line marked standalone until an abort, loaded and started on main.
    void StartFileMark()
    {
        const Bytes drawing = LineDrawing(0);
        const auto answer = [&](const Bytes& request, uint16_t subtype) {
            const Bytes m = AskOnMain(request, subtype);
            return m.size() >= FILE_HEADER_SIZE ? ReadU32(m, 12) : 0;
        };
        const uint32_t size = static_cast<uint32_t>(drawing.size());
        const Bytes open = FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 0, 0, size, 0, Text("/a.mkh"));
        ASSERT_EQ(1u, answer(open, FILE_SUBTYPE_DOWNLOAD_RAM)) << "the download is granted";
        ASSERT_EQ(1u, answer(FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 1, 1, 0, 0, drawing), FILE_SUBTYPE_DOWNLOAD_RAM))
            << "the drawing is loaded";
        ASSERT_EQ(2u, answer(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0), FILE_SUBTYPE_MARK)) << "the mark runs";
    }
    // For ten seconds the pieces keep coming at their rate, and FILE_SPACE on
    // main, asked once a second, is answered as it comes.
    void ExpectTheMarkGoesOn()
    {
        CLitRuns pieces(m_Root);
        const auto start = Clock::now();
        const size_t before = pieces.Count();
        std::vector<size_t> counts;  // once a second
        std::vector<long long> trips;
        while (MsSince(start) < 10000) {
            const auto asked = Clock::now();
            Clock::time_point at;
            ASSERT_FALSE(AskOnMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0), FILE_SUBTYPE_SPACE, &at).empty())
                << "FILE_SPACE " << trips.size() << " is answered";
            trips.push_back(MsBetween(asked, at));
            const auto next = asked + std::chrono::seconds(1);
            WaitUntil([&] { return Clock::now() >= next; });
            counts.push_back(pieces.Count());
        }
        std::sort(trips.begin(), trips.end());
        EXPECT_LT(trips[trips.size() * 9 / 10], 1000) << "FILE_SPACE p90 in ms";
        for (size_t i = 2; i < counts.size(); ++i)
            EXPECT_LT(counts[i - 2], counts[i]) << "pieces in seconds " << i - 1 << " and " << i;
        const size_t half = counts.size() / 2;
        const size_t first = counts[half - 1] - before;
        const size_t second = counts.back() - counts[half - 1];
        EXPECT_LE(first, 4 * second) << first << " pieces in the first half, " << second << " in the second";
    }
    // Presses of the start input, each held until its piece lights but no
    // longer than an operator's press; the next once the head waits for it
    // again, or after as long.
    void ExpectEveryPressMarked(int presses)
    {
        const auto kPress = std::chrono::milliseconds(2000);
        size_t from = 0;
        for (int press = 1; press <= presses; ++press) {
            WaitUntil([&] { return FpgaLog().find("0xAF54 ", from) != std::string::npos; }, kPress);
            const size_t lit = PoweredPackets();
            m_Root.WriteFile("/sim/inputs", kStartPressed);
            const bool marked = WaitUntil([&] { return PoweredPackets() > lit; }, kPress);
            from = FpgaLog().size();
            m_Root.WriteFile("/sim/inputs", kStartReleased);
            EXPECT_TRUE(marked) << "press " << press << " is marked";
        }
    }
    // The host's urgent ABORT_MARK: the engine stops at once, and the run
    // ends parked, with its FILE_MARK_DONE, a moment after.
    void ExpectTheAbortEndsTheRunAtOnce(size_t* pLitBefore)
    {
        *pLitBefore = CLitRuns(m_Root).Count();
        const size_t heard = FpgaLog().size();
        const size_t from = Talk().Main().size();
        const auto asked = Clock::now();
        ASSERT_TRUE(Talk().SendUrgent(Data(DATA_CODE_ABORT_MARK, 0, 0)));
        ASSERT_TRUE(WaitUntil([&] { return EngineStoppedSince(heard); })) << FpgaLog();
        EXPECT_LT(MsSince(asked), 1000) << "the engine's stop after the abort, in ms";
        const long done = NextOnMain(from, [](const Bytes& m) { return IsFileMessage(m, FILE_SUBTYPE_MARK_DONE); });
        ASSERT_LE(0, done) << "the run's FILE_MARK_DONE";
        EXPECT_LT(MsBetween(asked, Talk().Main()[static_cast<size_t>(done)].at), 2000)
            << "FILE_MARK_DONE after the abort, in ms";
        const SServoPacket* last = nullptr;
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        for (const SServoPacket& p : packets)
            if (p.IsVector())
                last = &p;
        ASSERT_NE(nullptr, last);
        EXPECT_EQ(0, Power(*last)) << "parked with the laser off";
        ExpectNothingLitAnyMore();
    }
    // The host reads urgent again: what was held comes in its order, the
    // abort's report after the records of the pieces `before` it (but for
    // the one it may have cut) and the end report after every record. Each
    // piece has its record, unless one was dropped after 5 s untaken.
    void ExpectTheHeldUrgentInItsOrder(size_t before)
    {
        const size_t marked = CLitRuns(m_Root).Count();
        Talk().Poll({}, 0);
        Talk().ReadUrgent(true);
        const auto aborts = [](const std::vector<CUsbHostTalker::SHeard>& heard) {
            return std::count_if(heard.begin(), heard.end(), [](const CUsbHostTalker::SHeard& h) {
                return IsDataMessage(h.message, DATA_CODE_ABORT_MARK);
            });
        };
        const auto bothReports = [&](const std::vector<CUsbHostTalker::SHeard>& heard) { return aborts(heard) >= 2; };
        ASSERT_TRUE(Talk().WaitForUrgent(bothReports, kWaitDeadline)) << "the abort's report and the end report";
        size_t records = 0;
        size_t recordsBefore = 0;  // the abort's report
        uint32_t piece = 0;  // of a session: the file mark's run is one
        int reports = 0;
        uint32_t uptime = 0;
        // The record of a piece that ends as the abort comes follows the
        // abort's report, as it is written after it; none follows the end.
        for (const CUsbHostTalker::SHeard& h : Talk().Urgent()) {
            const Bytes& m = h.message;
            if (IsPieceRecord(m)) {
                ++records;
                recordsBefore += reports == 0 ? 1 : 0;
                EXPECT_GT(2, reports) << "record " << records << " came after the end report";
                EXPECT_TRUE(ReadU32(m, 8) == 1 || ReadU32(m, 8) > piece) << "record " << records << " in its order";
                piece = ReadU32(m, 8);
            } else if (IsDataMessage(m, DATA_CODE_GET_UPTIME)) {
                EXPECT_LE(uptime, ReadU32(m, 4)) << "the replies in their order";
                uptime = ReadU32(m, 4);
            } else if (IsDataMessage(m, DATA_CODE_ABORT_MARK)) {
                ++reports;
            }
        }
        const std::string err = m_pMarker->Stderr();
        size_t dropped = 0;
        for (size_t at = err.find("message dropped"); at != std::string::npos; at = err.find("message dropped", at + 1))
            ++dropped;
        EXPECT_LE(before, recordsBefore + dropped + 1)
            << recordsBefore << " records before the abort's report, of " << before << " pieces; " << dropped
            << " dropped";
        EXPECT_LE(marked, records + dropped + 1)
            << records << " records of " << marked << " pieces; " << dropped << " dropped";
        EXPECT_GE(marked, records) << "a record for each piece";
    }

    static constexpr const char* kStartReleased = "01000000\n";
    static constexpr const char* kStartPressed = "11000000\n";

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CUsbHostClient m_Host;
    std::unique_ptr<CUsbHostTalker> m_pTalker;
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
    // The host keeps talking and reads urgent from a thread of its own: a
    // busy machine may hold up this one past the silent second that ends
    // the link.
    CUsbHostTalker& host = Talk();
    host.ReadMain(false);
    host.ReadUrgent(true);
    ASSERT_TRUE(host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("u.bin"))));

    std::vector<long long> trips;
    size_t from = 0;
    const auto window = Clock::now() + std::chrono::milliseconds(7000);
    while (Clock::now() < window) {
        const auto asked = Clock::now();
        ASSERT_TRUE(host.SendUrgent(Data(DATA_CODE_GET_UPTIME, 0, 0)));
        Clock::time_point answered;
        ASSERT_TRUE(host.WaitForUrgent(
            [&](const std::vector<CUsbHostTalker::SHeard>& heard) {
                for (; from < heard.size(); ++from)
                    if (IsDataMessage(heard[from].message, DATA_CODE_GET_UPTIME)) {
                        answered = heard[from++].at;
                        return true;
                    }
                return false;
            },
            kWaitDeadline))
            << "GET_UPTIME " << trips.size();
        trips.push_back(MsBetween(asked, answered));
        const auto next = asked + std::chrono::milliseconds(300);
        WaitUntil([&] { return Clock::now() >= next; });
    }
    std::sort(trips.begin(), trips.end());
    EXPECT_LT(trips[trips.size() * 9 / 10], 300) << "urgent p90 in ms";
    std::vector<Clock::time_point> frames;
    for (const CUsbHostTalker::SHeard& h : host.Urgent())
        if (IsStatusFrame(h.message))
            frames.push_back(h.at);
    ASSERT_LE(2u, frames.size());
    long long gap = 0;
    for (size_t i = 1; i < frames.size(); ++i)
        gap = std::max(gap, MsBetween(frames[i - 1], frames[i]));
    EXPECT_LT(gap, 1500) << "the longest status frame gap in ms";

    const size_t count = UploadChunks(bytes);
    host.ReadMain(true);
    const bool ended = host.WaitForMain(
        [&](const std::vector<CUsbHostTalker::SHeard>& heard) {
            return !heard.empty() && DecodeFileHeader(heard.back().message.data()).chunkIndex >= count;
        },
        kWaitDeadline);
    const std::vector<CUsbHostTalker::SHeard> packets = host.Main();
    EXPECT_TRUE(ended) << packets.size() << " chunks";
    ASSERT_EQ(count, packets.size()) << m_pMarker->Stderr();
    for (size_t i = 0; i < packets.size(); ++i)
        ExpectChunk(bytes, packets[i].message, i);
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
// the head then holds the replies, and the main thread's reply of a TIME
// get with them. The abort input stops the engine at once all the same,
// and a quit ends the program at once: neither waits for the node, nor for
// its writer.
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

// A host that reads main and keeps its link up, but stops reading urgent
// once it has filled that node with GET_UPTIME replies and asks again every
// 0.5 s, holds up no mark: a standalone file mark keeps its rate and main is
// served, and a control-file run marks every start press. Its urgent
// ABORT_MARK stops the engine at once, and the park and FILE_MARK_DONE
// follow. Once the host reads urgent again, the held replies and the piece
// records come in their order, the abort's report after the records of the
// pieces before it and the end report after all.
TEST_F(UsbLinkTest, AHostThatStopsReadingUrgentHoldsUpNoMark)
{
    const std::string standalone = std::string("StandaloneMode=1\nTalMarkLogLevel=4\n") + kField;
    for (bool controlFile : {false, true}) {
        SCOPED_TRACE(controlFile ? "a control-file run on its start presses" : "a file mark");
        // The servo's record of the row before goes; a piece of the run
        // lasts long enough for the press to be let go within it.
        std::vector<std::pair<std::string, std::string>> files = {{"/sim/servo.pkt", ""}, {"/sim/fpga.log", ""}};
        if (controlFile) {
            files.insert(files.end(), {{"/sim/servo.rate", "3000\n"},
                                       {"/filestore/job.mkh", AsText(StartPressDrawing())},
                                       {"/filestore/master.ctl", "type=0\nfilemask=0x02\nfile=2 /job.mkh\n"},
                                       {"/sim/inputs", kStartReleased}});
            StartMarker("usb\n", standalone + "UseControlFile=1\nMarkOnStart=1\nStartUpDrawing=/job.mkh\n", files);
        } else {
            StartMarker("usb\n", standalone, files);
        }
        ConnectHost();
        Talk();
        if (controlFile) {
            ASSERT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF54 ") != std::string::npos; }))
                << "the run waits for its start input";
        } else {
            StartFileMark();
        }
        if (HasFatalFailure())
            return;
        StopReadingUrgent();
        if (controlFile)
            ExpectEveryPressMarked(12);
        else
            ExpectTheMarkGoesOn();
        if (HasFatalFailure())
            return;
        size_t litBefore = 0;
        ExpectTheAbortEndsTheRunAtOnce(&litBefore);
        if (HasFatalFailure())
            return;
        ExpectTheHeldUrgentInItsOrder(litBefore);
        m_pTalker.reset();
        m_Host.Close();
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
    }
}

}  // namespace
