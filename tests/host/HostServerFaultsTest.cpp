// The Ethernet host server against hosts that misbehave, through the real
// talvexmarker over loopback: a host that stops reading, and one that leaves
// while the head is busy with an earlier message.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileMessages.h"
#include "HostSessionTest.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// A write the host takes nothing of is given up after this.
const int kGiveUpMs = 30000;
// The head's ring of main-channel bytes.
const size_t kHostRingBytes = 128 * 1024;

class HostServerFaultsTest : public CHostSessionTest {
protected:
    void StartMarker() { Launch(false); }
};

// Every message up to the head's close is whole: none is cut and followed by
// the next, so the host's framing holds to the end.
TEST_F(HostServerFaultsTest, AHostThatStopsReadingIsClosedWithOnlyWholeMessagesSent)
{
    m_Root.WriteFile("/filestore/big.bin", std::string(200 * 1024, 'b'));
    m_Host.SetMainReceiveBuffer(4096);
    StartMarker();
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("/big.bin"))));
    ASSERT_TRUE(WaitUntil([&] { return m_pMarker->Stderr().find("CEthernetServer::Write sent:") != std::string::npos; },
                          std::chrono::milliseconds(kGiveUpMs + kWaitMs)))
        << "the uploads fill the host's buffer and a write is given up";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kGiveUpMs))
        << "not before the host took nothing for the whole bound";

    // The give-up is over: the main channel no longer holds the write lock.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(AskSystemParam("ModbusUserFunction")) << "urgent request " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGiveUpMs))
        << "three urgent round trips wait for no further give-up";

    Bytes raw;
    ASSERT_TRUE(m_Host.ReceiveMainUntilClosed(&raw, kWaitMs)) << "the head closes the link it gave up";
    size_t at = 0;
    int messages = 0;
    while (at < raw.size()) {
        const Bytes rest(raw.begin() + static_cast<long>(at), raw.end());
        const Bytes header = CHostClient::Scrambled(Bytes(rest.begin(), rest.begin() + std::min<size_t>(12, rest.size())));
        ASSERT_GE(header.size(), 12u) << "a cut header at byte " << at;
        ASSERT_EQ(FILE_MAGIC_NUM, ReadU16(header, 0)) << "message " << messages << " at byte " << at;
        const uint32_t subtype = ReadU16(header, 2);
        ASSERT_TRUE(subtype == FILE_SUBTYPE_UPLOAD || subtype == FILE_SUBTYPE_MARKLOG_LINE) << subtype;
        const size_t length = CHostClient::HeadMessageLength(header);
        ASSERT_LE(length, rest.size()) << "message " << messages << " is cut";
        at += length;
        ++messages;
    }
    EXPECT_GT(messages, 0);
    EXPECT_TRUE(AskSystemParam("ModbusUserFunction")) << "the head serves on";
}

// A quit while the head waits for a host that takes nothing ends the
// program at once, not after the give-up.
TEST_F(HostServerFaultsTest, AQuitWhileTheHostTakesNothingEndsTheProgramAtOnce)
{
    m_Root.WriteFile("/filestore/big.bin", std::string(200 * 1024, 'b'));
    m_Host.SetMainReceiveBuffer(4096);
    StartMarker();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("/big.bin"))));
    ASSERT_TRUE(WaitUntil([&] { return m_Host.MainUnread() >= FILE_HEADER_SIZE + FILE_UPLOAD_CHUNK; }))
        << "the host's buffer holds the first chunk";
    // The head's own queue fills behind it: its room is awaited now.
    ASSERT_TRUE(AskSystemParam("ModbusUserFunction"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << m_pMarker->Stdout();
    m_pMarker.reset();
}

// A host that reads steadily but slowly, 4 KB at a time, over an
// Ethernet-sized segment: the head sees its reads only when its window
// reopens, which can be seconds apart. It keeps its link and gets every
// chunk of every upload, whole and in order.
class HostSlowReaderTest : public HostServerFaultsTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostSlowReaderTest, AHostThatReadsSlowlyKeepsItsLinkAndGetsEveryChunk)
{
    const int kUploads = 30;
    const int kBytesPerSecond = GetParam();
    std::string content(200 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 + i / 4076);
    m_Root.WriteFile("/filestore/big.bin", content);
    m_Host.SetMainSegmentSize(1460);
    StartMarker();
    for (int i = 0; i < kUploads; ++i)
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("/big.bin"))));
    const int kChunks = static_cast<int>((content.size() + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK);
    const auto start = std::chrono::steady_clock::now();
    const auto slowUntil = start + std::chrono::seconds(20);
    size_t taken = 0;
    int next = 1;
    int uploads = 0;
    Bytes m;
    while (uploads < kUploads && NextMain(&m)) {
        taken += m.size();
        ASSERT_EQ(FILE_SUBTYPE_UPLOAD, ReadU16(m, 2));
        ASSERT_EQ(next, static_cast<int>(ReadU16(m, 6))) << "upload " << uploads;
        ASSERT_EQ(kChunks, static_cast<int>(ReadU16(m, 8)));
        const size_t at = static_cast<size_t>(next - 1) * FILE_UPLOAD_CHUNK;
        ASSERT_TRUE(AsText(Bytes(m.begin() + FILE_HEADER_SIZE, m.end())) == content.substr(at, FILE_UPLOAD_CHUNK))
            << "chunk " << next << " of upload " << uploads << " is whole";
        if (++next > kChunks) {
            next = 1;
            ++uploads;
        }
        const auto due = start + std::chrono::milliseconds(1000 * taken / static_cast<size_t>(kBytesPerSecond));
        if (due < slowUntil)
            std::this_thread::sleep_until(due);
    }
    EXPECT_EQ(kUploads, uploads);
    EXPECT_EQ(std::string::npos, m_pMarker->Stderr().find("CEthernetServer::Write sent:")) << "no give-up";
    ExpectServing("the link was kept");
}

INSTANTIATE_TEST_SUITE_P(Rates, HostSlowReaderTest, ::testing::Values(8 * 1024, 16 * 1024),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param / 1024) + "KBps";
                         });

// The host leaves right after asking: a long listing keeps the parser busy,
// and the whole request behind it is still carried out, for nobody. The
// next host is accepted at once and served once the parser is free; the
// departed host's unfinished tail does not reach its stream.
TEST_F(HostServerFaultsTest, WholeMessagesOfADepartedHostAreParsedHoweverBusyTheHeadIs)
{
    m_Root.MakeDir("/filestore/many");
    for (int i = 0; i < 30000; ++i)
        std::ofstream(m_Root.HostPath("/filestore/many/f" + std::to_string(i)));
    StartMarker();
    Bytes both = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_DIRECTORY, 0, 0, 0, 0, Text("/many")));
    const Bytes mkdir = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/made")));
    both.insert(both.end(), mkdir.begin(), mkdir.end());
    // And the start of one more that never ends: it alone is dropped.
    const Bytes unfinished = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/never")));
    both.insert(both.end(), unfinished.begin(), unfinished.begin() + 24);
    ASSERT_TRUE(m_Host.SendMainRaw(both));
    m_Host.Close();

    CHostClient next;
    ASSERT_TRUE(next.Connect(m_pMarker->Address(), kWaitMs));
    const auto accepts = [&] {
        const std::string eth = ReadHostFile(m_Root.SimFile("eth.log"));
        size_t n = 0;
        for (size_t at = eth.find("SIOCETHTOOL 17 1\n"); at != std::string::npos; at = eth.find("SIOCETHTOOL 17 1\n", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return accepts() == 2; })) << ReadHostFile(m_Root.SimFile("eth.log"));
    EXPECT_FALSE(m_Root.Exists("/filestore/made")) << "accepted while the parser still lists for the departed host";

    ASSERT_TRUE(next.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
    Bytes reply;
    ASSERT_TRUE(next.ReceiveMain(&reply, kWaitMs));
    EXPECT_EQ(FILE_SUBTYPE_SPACE, ReadU16(reply, 2)) << "the next host's first answer is its own";
    EXPECT_TRUE(m_Root.Exists("/filestore/made")) << "the departed host's whole request was carried out";
    EXPECT_TRUE(WaitUntil([&] {
        return m_pMarker->Stdout().find("Dropped 24 bytes of an incomplete host message") != std::string::npos;
    })) << m_pMarker->Stdout();

    // The next host is framed afresh.
    ASSERT_TRUE(next.SendMain(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/after"))));
    EXPECT_TRUE(WaitUntil([&] { return m_Root.Exists("/filestore/after"); }));
    EXPECT_FALSE(m_Root.Exists("/filestore/never"));
    while (next.ReceiveMain(&reply, 300))
        EXPECT_TRUE(ReadU16(reply, 2) == FILE_SUBTYPE_MKDIR || ReadU16(reply, 2) == FILE_SUBTYPE_MARKLOG_LINE)
            << "no reply to the departed host's requests: " << ReadU16(reply, 2);
}

// A host that leaves mid-stream, through the real program on the target path.
class HostLeaveTest : public CHostSessionTest {
protected:
    // The hosts taken as gone by their urgent close so far.
    size_t TakenAsGone() const { return CountOf(m_pMarker->Stdout(), "taken as gone"); }
    // The main leaves so far: the client indicator turned off.
    size_t MainLeaves() const { return CountOf(ReadHostFile(m_Root.SimFile("eth.log")), "SIOCETHTOOL 17 0\n"); }
    // The marks closed (0xAF56 2) so far.
    size_t MarkClosures() const { return CountOf(ReadHostFile(m_Root.SimFile("fpga.log")), "0xAF56 2\n"); }
    // The lit packets the servo took from packet `from` on.
    std::vector<SServoPacket> LitSince(size_t from) const
    {
        const std::vector<SServoPacket> all = ReadServoPackets(m_Root.Path());
        std::vector<SServoPacket> lit;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].IsVector() && Power(all[i]) != 0)
                lit.push_back(all[i]);
        return lit;
    }
    // The next host marks one horizontal line at power 1000: every lit
    // packet of it is on that line, at that power.
    void ExpectNextHostMarksItsLineOnly()
    {
        m_Host.Close();
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        // Its first status frame: the urgent channel that answers the
        // scaling read below is the new host's.
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
        const size_t before = ReadServoPackets(m_Root.Path()).size();
        ASSERT_TRUE(m_Host.SendMain(LineEntity(StreamBlock(ENTITY_MODE_LASER_ON, 1000, 0, 0), -0.4f, -0.3f, 0.4f, -0.3f)));
        EndHostMark();
        const std::vector<SServoPacket> lit = LitSince(before);
        ASSERT_FALSE(lit.empty()) << "the next host's line is marked";
        for (const SServoPacket& p : lit) {
            EXPECT_EQ(1000, Power(p));
            EXPECT_NEAR(lit.front().Y(), p.Y(), 200) << "x " << p.X();
        }
    }
};

// Host 1 leaves in the middle of a chain of lit lines: its piece ends, and
// host 2's piece holds none of it, nor a lit join from where it stopped.
TEST_F(HostLeaveTest, AHostThatLeavesMidChainLeavesNothingToTheNextHostsPiece)
{
    StartMarker(kField);
    SendLens();
    const Bytes hot = StreamBlock(ENTITY_MODE_LASER_ON, 3000, 0, 0);
    ASSERT_TRUE(m_Host.SendMain(LineEntity(hot, -0.4f, 0.3f, 0.0f, 0.3f)));
    ASSERT_TRUE(m_Host.SendMain(LineEntity(hot, 0.0f, 0.3f, 0.4f, 0.3f)));
    ASSERT_TRUE(m_Host.SendMain(LineEntity(hot, 0.4f, 0.3f, 0.4f, 0.0f)));
    // Answered after the lines: they were taken.
    AskMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    const size_t closed = MarkClosures();
    m_Host.Close();
    ASSERT_TRUE(WaitUntil([&] { return MarkClosures() > closed; })) << "its piece ends";
    ExpectNextHostMarksItsLineOnly();
}

// A streamed spot without end stops when its host leaves: nothing lit
// after, the laser-off packet, the end of the run and the mark closed, and
// the next host's first line starts from a jump and is marked.
TEST_F(HostLeaveTest, AHostThatLeavesInASpotStopsItAndTheNextHostIsServed)
{
    StartMarker(kField);
    SendLens();
    Bytes payload(ENTITY_SPOT_PAYLOAD);
    EncodeSpot(payload.data(), SSpot{0.2f, 0.2f, 0xFFFFFFFFu});
    ASSERT_TRUE(m_Host.SendMain(BlockEntity(ENTITY_SPOT, StreamBlock(ENTITY_MODE_LASER_ON, 3000, 0, 0), payload)));
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the spot dwells";
    const size_t servoBefore = ReadServoLog(m_Root.Path()).size();
    const size_t closed = MarkClosures();
    m_Host.Close();
    ASSERT_TRUE(WaitUntil([&] { return MarkClosures() > closed; })) << "the mark closed";

    const size_t lit = PoweredPackets();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lit, PoweredPackets()) << "nothing lit after the leave";
    const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.back().IsVector() && Power(packets.back()) == 0) << "the laser-off packet last";
    const std::vector<std::string> servo = ReadServoLog(m_Root.Path());
    const std::vector<std::string> after(servo.begin() + static_cast<long>(std::min(servoBefore, servo.size())), servo.end());
    EXPECT_FALSE(FilterLines(after, "ioctl 0x8004AF07 0").empty()) << "the run ended";
    ExpectNextHostMarksItsLineOnly();
}

// A host that leaves during a stream of short lines without END_PIECE, with
// a whole request behind them: the leave counts when the close reaches the
// head, however much of the stream is still in the ring and the head's
// socket, so nothing is lit a second after it; the bytes before the close
// are still read and framed, so the request is carried out. The host's own
// system keeps no more than a small send buffer of what it wrote: what it
// holds beyond that comes before the close on the wire.
struct SLeaveRow {
    const char* name;
    int lines;
    // The host's main send buffer: 0, its system's, which on loopback holds
    // all of a long stream the head has not read yet, so the main close
    // waits behind it and only the urgent close shows the leave.
    int sendBuffer;
};

class HostLeaveStreamTest : public HostLeaveTest, public ::testing::WithParamInterface<SLeaveRow> {};

TEST_P(HostLeaveStreamTest, NothingIsLitASecondAfterTheCloseAndWholeRequestsAreServed)
{
    const SLeaveRow& row = GetParam();
    const int kLines = row.lines;
    const int kChunk = 100;
    m_Root.WriteFile("/sim/servo.rate", "5000\n");
    if (row.sendBuffer > 0)
        m_Host.SetMainSendBuffer(row.sendBuffer);
    StartMarker(kField);
    SendLens();
    const Bytes hot = StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0);
    // With a small send buffer, twice what the ring holds (more would only
    // wait in the host); else all of it.
    int sent = 0;
    size_t streamed = 0;
    while (sent < kLines && (row.sendBuffer == 0 || streamed < 2 * kHostRingBytes)) {
        Bytes chunk;
        for (int i = 0; i < kChunk && sent < kLines; ++i, ++sent) {
            const float y = -0.4f + 0.8f * static_cast<float>(sent % 100) / 100.0f;
            const Bytes line = CHostClient::Scrambled(LineEntity(hot, -0.01f, y, 0.01f, y));
            chunk.insert(chunk.end(), line.begin(), line.end());
        }
        ASSERT_TRUE(m_Host.SendMainRaw(chunk));
        streamed += chunk.size();
    }
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/made"))));
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() >= 2000; })) << "the stream marks";
    const size_t closed = MarkClosures();
    m_Host.Close();
    const Clock::time_point left = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return MarkClosures() > closed; })) << "the mark closed";
    EXPECT_LT(Clock::now() - left, std::chrono::seconds(1)) << "the leave counted when the close arrived";
    const size_t lit = PoweredPackets();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lit, PoweredPackets()) << "nothing lit after the leave";
    EXPECT_TRUE(WaitUntil([&] { return m_Root.Exists("/filestore/made"); })) << "the whole request behind the stream";
    ExpectNextHostMarksItsLineOnly();
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostLeaveStreamTest,
                         ::testing::Values(SLeaveRow{"2000Lines", 2000, 4096}, SLeaveRow{"20000Lines", 20000, 4096},
                                           SLeaveRow{"20000LinesHeldByTheHost", 20000, 0}),
                         [](const ::testing::TestParamInfo<SLeaveRow>& info) { return std::string(info.param.name); });

// A job of short lit lines at power 2000 with no END_PIECE, scrambled as
// one block: `lines` of them, 52 bytes each.
Bytes ShortLinesJob(int lines)
{
    const Bytes hot = StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0);
    Bytes job;
    for (int i = 0; i < lines; ++i) {
        const float y = -0.4f + 0.8f * static_cast<float>(i % 100) / 100.0f;
        const Bytes line = CHostClient::Scrambled(LineEntity(hot, -0.01f, y, 0.01f, y));
        job.insert(job.end(), line.begin(), line.end());
    }
    return job;
}

// The host that sends and leaves: a job well past the ring (20 000
// lines, 1.04 MB) in one send, with its system's own buffers, then its urgent
// and main links shut as soon as the send returns. Whatever its close meets
// at the head (the ring not yet full, full, the main thread behind), none
// of its stream is lit a second after the close, in every round.
TEST_F(HostLeaveTest, AHostThatSendsAJobAndLeavesAtOnceIsNeverMarkedOn)
{
    const int kRounds = 6;
    m_Root.WriteFile("/sim/servo.rate", "5000\n");
    StartMarker(kField);
    const Bytes job = ShortLinesJob(20000);
    ASSERT_GT(job.size(), 7 * kHostRingBytes) << "well past the ring";
    const auto mainLeaves = [&] { return MainLeaves(); };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            // The host before has left both links: the next one is served afresh.
            ASSERT_TRUE(WaitUntil([&] { return mainLeaves() == static_cast<size_t>(round); }))
                << ReadHostFile(m_Root.SimFile("eth.log"));
            ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
            Bytes frame;
            ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs)) << "its first status frame";
        }
        SendLens();
        ASSERT_TRUE(m_Host.SendMainRaw(job));
        m_Host.CloseUrgent();
        m_Host.Close();
        const Clock::time_point left = Clock::now();
        std::this_thread::sleep_until(left + std::chrono::seconds(1));
        const size_t lit = PoweredPackets();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(lit, PoweredPackets()) << "nothing of the departed host's stream lit a second after its close";
    }
    ASSERT_TRUE(WaitUntil([&] { return mainLeaves() == static_cast<size_t>(kRounds); }));
    ExpectNextHostMarksItsLineOnly();
}

// A host that closed only its urgent link and streams its next job later,
// well past the ring, keeps its main link: the job marks on.
TEST_F(HostLeaveTest, AHostThatClosedOnlyUrgentAndStreamsLaterKeepsItsJob)
{
    m_Root.WriteFile("/sim/servo.rate", "5000\n");
    StartMarker(kField);
    SendLens();
    AskMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    m_Host.CloseUrgent();
    // Well past the moment in which an urgent close still counts for main.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_TRUE(m_Host.SendMainRaw(ShortLinesJob(20000)));
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() >= 2000; })) << "the job marks";
    for (int i = 0; i < 3; ++i) {
        const size_t lit = PoweredPackets();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LT(lit, PoweredPackets()) << "the job marks on, " << i;
    }
    EXPECT_EQ(std::string::npos, m_pMarker->Stdout().find("taken as gone")) << m_pMarker->Stdout();
    Bytes raw;
    EXPECT_FALSE(m_Host.ReceiveMainUntilClosed(&raw, 100)) << "its main link stays open";
}

// The host that closes only its urgent link in the middle of a job
// well past the ring and reopens it at once from the same address. Either
// the head takes it as gone: its main link ends within a second or two,
// with its line, nothing of the stream is lit after that, and the host back
// on both links is served; or the stream goes on. A few rounds, a new host
// each.
TEST_F(HostLeaveTest, AHostThatReopensUrgentMidStreamIsToldWhenItsStreamIsTakenAsGone)
{
    const int kRounds = 3;
    const std::string line = "Host 127.0.0.1 closed its urgent link while its main stream waited unread: taken as gone, "
                             "its main link ends";
    m_Root.WriteFile("/sim/servo.rate", "5000\n");
    StartMarker(kField);
    const Bytes job = ShortLinesJob(20000);
    int ended = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t linesBefore = [&] {
            const std::string out = m_pMarker->Stdout();
            size_t n = 0;
            for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
                ++n;
            return n;
        }();
        SendLens();
        const size_t litBefore = PoweredPackets();
        ASSERT_TRUE(m_Host.SendMainRaw(job));
        // A whole request behind the stream: served whatever becomes of it.
        const std::string made = "/made" + std::to_string(round);
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text(made))));
        ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() >= litBefore + 2000; })) << "the stream marks";
        m_Host.CloseUrgent();
        ASSERT_TRUE(m_Host.ConnectUrgent(m_pMarker->Address(), kWaitMs));
        const Clock::time_point reopened = Clock::now();
        Bytes raw;
        if (m_Host.ReceiveMainUntilClosed(&raw, 2000)) {
            ++ended;
            EXPECT_LT(Clock::now() - reopened, std::chrono::seconds(2));
            EXPECT_TRUE(WaitUntil([&] { return m_pMarker->Stdout().find(line) != std::string::npos; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const size_t lit = PoweredPackets();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(lit, PoweredPackets()) << "nothing of the departed stream lit after its main link ended";
            // The new urgent link is served meanwhile.
            ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_GET_UPTIME, 0, 0)));
            Bytes reply;
            EXPECT_TRUE(UrgentReplyOf(DATA_CODE_GET_UPTIME, &reply)) << "its new urgent link is served";
        } else {
            // Kept: the stream goes on, the link is served, and no line.
            const size_t lit = PoweredPackets();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_LT(lit, PoweredPackets()) << "the stream goes on";
            const std::string out = m_pMarker->Stdout();
            size_t n = 0;
            for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
                ++n;
            EXPECT_EQ(linesBefore, n) << "no line for a link that is kept";
            ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
            Bytes reply;
            EXPECT_TRUE(UrgentReplyOf(DATA_CODE_ABORT_MARK, &reply)) << "the kept host's abort";
        }
        // Back on both links: served, and its own piece alone is marked.
        ExpectNextHostMarksItsLineOnly();
        EXPECT_TRUE(m_Root.Exists("/filestore" + made)) << "the whole request behind the stream";
        ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_GET_UPTIME, 0, 0)));
        Bytes reply;
        EXPECT_TRUE(UrgentReplyOf(DATA_CODE_GET_UPTIME, &reply));
        reply = AskMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
        EXPECT_EQ(FILE_SUBTYPE_SPACE, ReadU16(reply, 2)) << "its main link is served";
    }
    RecordProperty("MainLinksEnded", ended);
}

// An urgent close counts only for the main link its client owned. Rows: the
// last host shuts main, the next host from its address streams a job past
// the ring at once and connects urgent as the last host's urgent link
// closes; or an urgent port check (opened and closed), then at once a main
// link from that address with a job past the ring. The next host keeps its
// main link, with no line, and its job marks on.
struct SUrgentCloseRow {
    const char* name;
    bool bPortCheck;
    int rounds;
};

class UrgentCloseOwnerTest : public HostLeaveTest, public ::testing::WithParamInterface<SUrgentCloseRow> {};

TEST_P(UrgentCloseOwnerTest, TheNextHostsMainIsKeptAndItsJobMarks)
{
    const SUrgentCloseRow& row = GetParam();
    m_Root.WriteFile("/sim/servo.rate", "5000\n");
    StartMarker(kField);
    const Bytes job = ShortLinesJob(20000);
    Bytes lens(LENS_SIZE);
    EncodeLens(lens.data(), SLens{0, 0, 0, 0, 0, 100, 100, 0, 300});
    for (int round = 0; round < row.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t leaves = MainLeaves();
        const size_t gone = TakenAsGone();
        CHostClient next;
        if (row.bPortCheck) {
            m_Host.Close();
            ASSERT_TRUE(WaitUntil([&] { return MainLeaves() > leaves; })) << "the last host has left";
            CHostClient check;
            ASSERT_TRUE(check.ConnectUrgent(m_pMarker->Address(), kWaitMs));
            check.CloseUrgent();
            ASSERT_TRUE(next.ConnectMain(m_pMarker->Address(), kWaitMs));
            ASSERT_TRUE(next.SendMain(lens));
            ASSERT_TRUE(next.SendMainRaw(job));
        } else {
            m_Host.CloseMain();
            ASSERT_TRUE(next.ConnectMain(m_pMarker->Address(), kWaitMs));
            ASSERT_TRUE(next.SendMain(lens));
            ASSERT_TRUE(next.SendMainRaw(job));
            // The case's own timing: the last host's urgent link goes a
            // moment later, while the job backs up.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            m_Host.CloseUrgent();
        }
        ASSERT_TRUE(next.ConnectUrgent(m_pMarker->Address(), kWaitMs));
        const size_t lit = PoweredPackets();
        Bytes raw;
        EXPECT_FALSE(next.ReceiveMainUntilClosed(&raw, 1500)) << "its main link stays open";
        EXPECT_TRUE(WaitUntil([&] { return PoweredPackets() >= lit + 2000; })) << "the job marks";
        const size_t later = PoweredPackets();
        EXPECT_TRUE(WaitUntil([&] { return PoweredPackets() > later; })) << "the job marks on";
        EXPECT_EQ(gone, TakenAsGone()) << m_pMarker->Stdout();
        const size_t before = MainLeaves();
        next.Close();
        ASSERT_TRUE(WaitUntil([&] { return MainLeaves() > before; }));
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UrgentCloseOwnerTest,
                         ::testing::Values(SUrgentCloseRow{"NextHostBesideTheLastUrgentLink", false, 2},
                                           SUrgentCloseRow{"AfterAnUrgentPortCheck", true, 3}),
                         [](const ::testing::TestParamInfo<SUrgentCloseRow>& info) {
                             return std::string(info.param.name);
                         });

// A host that kept only its main link leaves during a main-channel wait
// without a time-out: the wait ends, and the next host is served.
TEST_F(HostLeaveTest, AMainOnlyHostLeavingEndsItsMainChannelWait)
{
    StartMarker("");
    m_Host.CloseUrgent();
    const std::string wait = "0xAF54 257\n";
    ASSERT_TRUE(m_Host.SendMain(DataMessage(DATA_CODE_IO_ACCESS, 0x80000000u | IO_ACCESS_WAIT, 0x0101)));
    ASSERT_TRUE(WaitUntil([&] { return ReadHostFile(m_Root.SimFile("fpga.log")).find(wait) != std::string::npos; }));
    m_Host.Close();
    ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
    Bytes reply;
    ASSERT_TRUE(NextMain(&reply)) << "the next host's FILE_SPACE is answered";
    EXPECT_EQ(FILE_SUBTYPE_SPACE, ReadU16(reply, 2));
    Bytes m;
    EXPECT_FALSE(UrgentReplyOf(DATA_CODE_IO_ACCESS, &m, 300)) << "the departed host's wait is not answered";
}

// A standalone run is not the host's stream: started by the bridge, it goes
// on when the host leaves and ends as it would (every piece's record, no
// abort report).
TEST_F(HostLeaveTest, AStandaloneRunGoesOnWhenTheHostLeaves)
{
    const int pieces = 6;
    m_Root.WriteFile("/sim/servo.rate", "3000\n");
    StartMarker(std::string("\tStandaloneMode=1\n\tExternalCommType=1\n") + kField);
    ASSERT_TRUE(m_pMarker->WaitForOutput("Ethernet Server ExtComm Thread is", kWaitMs)) << m_pMarker->Stdout();
    ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/a.mkh", LineDrawing(pieces)), 12));
    CBridgePeer bridge(m_Root);
    ASSERT_TRUE(bridge.Open());
    ASSERT_TRUE(bridge.Send("/home/com_out", FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the run marks";
    m_Host.Close();

    const auto isRecord = [](const Bytes& m) { return ReadU16(m, 0) == SAEOM_MAGIC_NUM; };
    const auto isDone = [](const Bytes& m) { return ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE; };
    Bytes m;
    for (int i = 0; i < pieces; ++i)
        ASSERT_TRUE(bridge.Receive(isRecord, &m, kWaitMs)) << "piece " << i;
    ASSERT_TRUE(bridge.Receive(isDone, &m, kWaitMs));
    for (const Bytes& seen : bridge.Seen())
        EXPECT_FALSE(ReadU16(seen, 0) == DATA_MAGIC_NUM && ReadU16(seen, 2) == DATA_CODE_ABORT_MARK) << "no abort report";
    EXPECT_EQ(std::string::npos, m_pMarker->Stdout().find("The stream of a departed host was closed"))
        << "no host piece to close";
}

}  // namespace
