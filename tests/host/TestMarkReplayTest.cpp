// The test-mark key on the target path of the real talvexmarker: the stored
// test mark is replayed as host bytes; its own requests are answered to
// nobody while the live host is served beside it, and the host has its link
// back once it has run, whatever the stored messages were.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "FileMessages.h"
#include "HostSessionTest.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

Bytes StreamLine(float x0, float y0, float x1, float y1)
{
    return LineEntity(StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0), x0, y0, x1, y1);
}

class TestMarkReplayTest : public CHostSessionTest {
protected:
    // Without a configuration the program takes its defaults.
    void StartWith(const std::string& config = "")
    {
        if (config.empty())
            Launch();
        else
            StartMarker(config);
    }
    void StoreTestMark(const std::vector<Bytes>& messages)
    {
        std::string stored;
        for (const Bytes& m : messages) {
            const Bytes scrambled = CHostClient::Scrambled(m);
            stored.append(scrambled.begin(), scrambled.end());
        }
        m_Root.WriteFile("/home/testmark.dat", stored);
    }
    void PressKey()
    {
        m_Root.WriteFile("/sim/testkey", "1\n");
        kill(m_pMarker->Pid(), SIGUSR1);
    }
    // Status frames that were on their way before now.
    void DrainUrgent()
    {
        Bytes frame;
        while (m_Host.ReceiveUrgent(&frame, 100)) {
        }
    }
    std::string FpgaLog() const { return ReadHostFile(m_Root.SimFile("fpga.log")); }
    size_t PollsLogged() const
    {
        const std::string log = FpgaLog();
        size_t n = 0;
        for (size_t at = log.find("0xAF25 0\n"); at != std::string::npos; at = log.find("0xAF25 0\n", at + 1))
            ++n;
        return n;
    }
    // count lines across the field's middle, then a last one of power 1000.
    static void AppendLines(std::vector<Bytes>* pReplay, int count)
    {
        for (int i = 0; i < count; ++i) {
            const float y = -1.5f + 3.0f * static_cast<float>(i) / static_cast<float>(count);
            pReplay->push_back(i % 2 ? StreamLine(0.5f, y, -0.5f, y) : StreamLine(-0.5f, y, 0.5f, y));
        }
        pReplay->push_back(LineEntity(StreamBlock(ENTITY_MODE_LASER_ON, 1000, 0, 0), -0.5f, 1.5f, 0.5f, 1.5f));
    }
    bool LastLineMarked() const
    {
        for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
            if (p.IsVector() && Power(p) == 1000)
                return true;
        return false;
    }

};

// Without an end of piece no piece ends the replay: its end is that the
// stored bytes are all parsed, which the FPGA hears of; what the host asks
// then is answered to it.
TEST_F(TestMarkReplayTest, AReplayWithoutAnEndOfPieceGivesTheHostItsLinkBack)
{
    StartWith(kField);
    StoreTestMark({StreamLine(-0.5f, 0, 0.5f, 0), StreamMarker(ENTITY_END_MARK)});
    m_Root.WriteFile("/sim/fpga.log", "");
    PressKey();
    // The key adds no poll of its own: the first after it is the replay's end.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = FpgaLog();
        const size_t key = log.find("0xAF39 0\n");
        return key != std::string::npos && log.find("0xAF25 0\n", key) != std::string::npos;
    })) << FpgaLog();
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
    Bytes reply;
    ASSERT_TRUE(NextMain(&reply)) << "main requests answered again";
    EXPECT_EQ(FILE_SUBTYPE_SPACE, ReadU16(reply, 2));
    EXPECT_TRUE(AskSystemParam("ModbusUserFunction")) << "urgent requests answered";
    const std::string err = m_pMarker->Stderr();
    EXPECT_EQ(std::string::npos, err.find("aborting testmark")) << err;
    EXPECT_EQ(std::string::npos, err.find("Could not open testmark.dat")) << err;
}

// The key tells the FPGA once where it refuses, and not at all where it
// starts a replay: there the replay's end does. A main-channel input wait
// holds the main loop and its own poll, so the log shows the handler's part
// alone; a replayed wait's answer goes to nobody.
TEST_F(TestMarkReplayTest, TheKeyPollsTheFpgaOnlyWhereItRefuses)
{
    StartWith(kField);
    // Input 1 is low: a wait for it holds the main loop, and its own poll
    // once a second with it.
    m_Root.WriteFile("/sim/inputs", "00000000\n");
    const Bytes wait = DataMessage(DATA_CODE_IO_ACCESS, 0x80000000u | IO_ACCESS_WAIT, 0x0101);
    ASSERT_TRUE(m_Host.SendMain(wait));
    ASSERT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF54 257\n") != std::string::npos; })) << FpgaLog();
    m_Root.WriteFile("/sim/fpga.log", "");
    PressKey();
    ASSERT_TRUE(m_pMarker->WaitForOutput("Could not open testmark.dat to run testmark!", kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return PollsLogged() > 0; }));
    ExpectServing("after the refusal");
    EXPECT_EQ(1u, PollsLogged()) << FpgaLog();
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    Bytes reply;
    ASSERT_TRUE(UrgentReplyOf(DATA_CODE_IO_ACCESS, &reply)) << "the host's wait ends";
    m_Root.WriteFile("/sim/inputs", "00000000\n");

    // The replayed wait holds the replay.
    StoreTestMark({wait, StreamLine(-0.5f, 0, 0.5f, 0), StreamMarker(ENTITY_END_MARK)});
    m_Root.WriteFile("/sim/fpga.log", "");
    PressKey();
    ASSERT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF54 257\n") != std::string::npos; })) << FpgaLog();
    const std::string log = FpgaLog();
    const size_t key = log.find("0xAF39 0\n");
    ASSERT_NE(std::string::npos, key) << log;
    EXPECT_EQ(std::string::npos, log.find("0xAF25 0\n", key)) << "no poll from the handler:\n" << log;
    // Behind the replay's bytes: answered once the replay went on.
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    EXPECT_TRUE(NextMain(&reply)) << "the replay goes on once the input came";
    EXPECT_FALSE(UrgentReplyOf(DATA_CODE_IO_ACCESS, &reply, 500)) << "the replayed wait was nobody's";
}

// The host's piece that follows a replay without an end of piece is the
// host's: the replay ends where its bytes end, and the host's end of piece
// is answered to it.
TEST_F(TestMarkReplayTest, AHostPieceBehindAReplayIsAnsweredToTheHost)
{
    StartWith(kField);
    m_Root.WriteFile("/sim/inputs", "00000000\n");
    const Bytes wait = DataMessage(DATA_CODE_IO_ACCESS, 0x80000000u | IO_ACCESS_WAIT, 0x0101);
    StoreTestMark({wait, StreamLine(-0.5f, 0, 0.5f, 0), StreamMarker(ENTITY_END_MARK)});
    PressKey();
    ASSERT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF54 257\n") != std::string::npos; })) << FpgaLog();
    // Behind the replay in the ring while its wait holds it.
    ASSERT_TRUE(m_Host.SendMain(StreamLine(-0.5f, 0.5f, 0.5f, 0.5f)));
    ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    Bytes reply;
    EXPECT_TRUE(UrgentReplyOf(DATA_CODE_PIECE_DONE, &reply)) << "the host's piece is answered";
    ExpectServing("after the host's piece");
}

// A replay of a few seconds: the live host is served beside it and status
// frames go on; the replay's own request is answered to nobody, while what
// answers no request (a mark-log line) reaches the host; its end of piece
// stays without a reply.
TEST_F(TestMarkReplayTest, TheLiveHostIsServedDuringAReplayAndTheReplaysRequestsGoNowhere)
{
    m_Root.WriteFile("/sim/servo.rate", "6000\n");
    StartWith(kField);
    Bytes lens(LENS_SIZE);
    EncodeLens(lens.data(), SLens{0, 0, 0, 0, 0, 100, 100, 0, 300});
    std::vector<Bytes> replay = {lens, FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0), StreamLine(-4, -4, 4, 4)};
    AppendLines(&replay, 300);
    replay.push_back(StreamMarker(ENTITY_END_PIECE));
    StoreTestMark(replay);
    PressKey();
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the replay marks";
    ExpectServing("the live host's GET_HEAD_STATUS during the replay");
    size_t frames = 0;
    Bytes m;
    while (frames < 2 && m_Host.ReceiveUrgent(&m, kWaitMs))
        frames += ReadU16(m, 2) == DATA_CODE_HEAD_STATUS && ReadU32(m, 8) == 0 ? 1 : 0;
    EXPECT_EQ(2u, frames) << "status frames go on";
    EXPECT_FALSE(LastLineMarked()) << "all this while the replay ran";
    ASSERT_TRUE(WaitUntil([&] { return LastLineMarked(); }));

    // Its TIME get is parsed after the replay's bytes: once it is answered,
    // whatever the replay sent on main is there, and no FILE_SPACE is.
    ASSERT_TRUE(m_Host.SendMain(TimeGet()));
    bool timeAnswered = false, pieceDone = false;
    while (!timeAnswered && m_Host.ReceiveUrgentReply(&m, kWaitMs)) {
        timeAnswered = ReadU16(m, 0) == TIME_MAGIC_NUM;
        pieceDone |= ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == DATA_CODE_PIECE_DONE;
    }
    ASSERT_TRUE(timeAnswered) << "the host's own request after the replay";
    EXPECT_FALSE(pieceDone) << "the replay's end of piece stays without a reply";
    size_t spaceReplies = 0;
    while (NextMain(&m, 500))
        spaceReplies += ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_SPACE ? 1 : 0;
    EXPECT_EQ(0u, spaceReplies) << "the replayed FILE_SPACE was answered to nobody";
    bool logged = false;
    for (const std::string& line : m_LogLines)
        logged |= line.find("The host's vectors lie beyond the field") != std::string::npos;
    EXPECT_TRUE(logged) << "the replay's mark-log line reached the host";
}

// An urgent abort stops a replay: the rest of it is not marked, the host
// hears the abort, and it is served afterwards.
TEST_F(TestMarkReplayTest, AnAbortStopsAReplay)
{
    m_Root.WriteFile("/sim/servo.rate", "6000\n");
    StartWith(kField);
    std::vector<Bytes> replay;
    AppendLines(&replay, 300);
    replay.push_back(StreamMarker(ENTITY_END_PIECE));
    replay.push_back(StreamMarker(ENTITY_END_MARK));
    StoreTestMark(replay);
    PressKey();
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the replay marks";
    ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
    Bytes m;
    EXPECT_TRUE(UrgentReplyOf(DATA_CODE_ABORT_MARK, &m)) << "the abort is heard";
    // Answered once the parser is past the replay's bytes.
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
    ASSERT_TRUE(NextMain(&m));
    EXPECT_EQ(FILE_SUBTYPE_SPACE, ReadU16(m, 2));
    EXPECT_FALSE(LastLineMarked()) << "the rest of the replay is not marked";
    ExpectServing("after the abort");
}

// Host bytes still waiting in the ring are the host's mark: the key leaves
// them alone and replays nothing.
TEST_F(TestMarkReplayTest, TheKeyWhileHostBytesAreHeldAbortsTheTestMark)
{
    StartWith();
    StoreTestMark({StreamMarker(ENTITY_END_MARK)});
    Bytes half = CHostClient::Scrambled(StreamLine(0, 0, 0.1f, 0));
    half.resize(20);
    ASSERT_TRUE(m_Host.SendMainRaw(half));
    // The host's bytes reach the ring on the reader's time, which the test
    // cannot see: a key pressed before they are there replays the stored end
    // of mark, and the key is pressed again.
    bool aborted = false;
    for (int press = 0; press < 30 && !aborted; ++press) {
        PressKey();
        aborted = m_pMarker->WaitForOutput("Test Mark key pressed while marking, aborting testmark", 1000);
    }
    EXPECT_TRUE(aborted) << m_pMarker->Stderr();
    EXPECT_TRUE(AskSystemParam("ModbusUserFunction")) << "no test mark runs";
}

// A closed square, marked markCount times.
Bytes SquareDrawing(int markCount)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", std::to_string(markCount)}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{"MarkObject", "1"}, {"Power", "50"},
                                                                                 {"PlineClosed", "1"}})});
    return Drawing(parts);
}

// A standalone mark is the head's own job: the key neither replays the test
// mark into it nor stops it.
TEST_F(TestMarkReplayTest, TheKeyDuringAStandaloneMarkAbortsTheTestMark)
{
    m_Root.WriteFile("/sim/servo.rate", "3000\n");
    StartWith("\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n");
    StoreTestMark({StreamMarker(ENTITY_END_MARK)});
    const Bytes job = SquareDrawing(10000);
    m_Root.WriteFile("/filestore/long.mrk", std::string(job.begin(), job.end()));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/long.mrk"))));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    ASSERT_TRUE(WaitUntil([&] { return !ReadServoPackets(m_Root.Path()).empty(); })) << "the mark is under way";

    PressKey();
    EXPECT_TRUE(m_pMarker->WaitForOutput("Test Mark key pressed while standalone marking, aborting testmark", kWaitMs))
        << m_pMarker->Stderr();
    const size_t before = ReadServoPackets(m_Root.Path()).size();
    EXPECT_TRUE(WaitUntil([&] { return ReadServoPackets(m_Root.Path()).size() > before; })) << "the mark goes on";
    ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
}

// A test-mark replay is not the host's stream: a host that leaves while it
// runs neither stops it nor keeps its lines from being marked.
TEST_F(TestMarkReplayTest, AReplayGoesOnWhenTheHostLeaves)
{
    m_Root.WriteFile("/sim/servo.rate", "6000\n");
    StartWith(kField);
    // More packets than the engine and the servo hold: the replay still
    // parses when the host leaves.
    std::vector<Bytes> replay;
    for (int i = 0; i < 120; ++i) {
        const float y = -1.5f + 0.025f * static_cast<float>(i);
        replay.push_back(i % 2 ? StreamLine(0.5f, y, -0.5f, y) : StreamLine(-0.5f, y, 0.5f, y));
    }
    replay.push_back(LineEntity(StreamBlock(ENTITY_MODE_LASER_ON, 1000, 0, 0), -0.5f, 1.5f, 0.5f, 1.5f));
    replay.push_back(StreamMarker(ENTITY_END_PIECE));
    StoreTestMark(replay);
    const auto lastLineMarked = [&] {
        for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
            if (p.IsVector() && Power(p) == 1000)
                return true;
        return false;
    };
    PressKey();
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the replay marks";
    ASSERT_FALSE(lastLineMarked()) << "the host leaves before the replay's end";
    m_Host.Close();
    EXPECT_TRUE(WaitUntil(lastLineMarked)) << "the replay's last line is marked";
    EXPECT_EQ(std::string::npos, m_pMarker->Stdout().find("The stream of a departed host was closed"));
}

}  // namespace
