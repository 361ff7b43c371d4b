// Host messages that once hurt the real talvexmarker, sent over loopback on
// a temporary root: downloads finished during a standalone run, unusable
// power factors and factors set on the urgent channel, stream blocks
// without data, refused time zones, start-up drawings outside their folder,
// dotted lines that never end, banner counts lost on their way to tracking,
// spots after an aborted mark and input waits without a time-out.
#include "HostSessionTest.h"

namespace {

class ParserFaultsTest : public CHostSessionTest {};

// A download opened before the run and finished while it marks: its last
// chunk is refused like an opening, the drawing being marked stays, and
// the download is gone.
TEST_F(ParserFaultsTest, AChunkDuringAStandaloneRunIsRefusedAndItsDownloadDropped)
{
    const struct {
        const char* name;
        uint16_t subtype;
    } cases[] = {
        {"RAM", FILE_SUBTYPE_DOWNLOAD_RAM},
        {"file store", FILE_SUBTYPE_DOWNLOAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_Root.WriteFile("/sim/servo.rate", "3000\n");
        StartMarker(std::string("\tStandaloneMode=1\n") + kField);
        ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/a.mkh", LineDrawing(0)), 12));
        const Bytes b = LineDrawing(3);
        ASSERT_EQ(1u, ReadU32(OpenDownload(c.subtype, "/b.mkh", b.size()), 12));
        ASSERT_EQ(2u, ReadU32(AskMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)), 12));
        ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "A is marking";

        const Bytes refused = AskMain(FileMessage(c.subtype, 1, 1, 0, 0, b));
        EXPECT_EQ(0u, ReadU32(refused, 12));
        EXPECT_EQ(static_cast<uint32_t>(FILE_ERROR_MARKING), ReadU32(refused, 16));

        ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
        Bytes m;
        bool done = false;
        while (!done && NextMain(&m))
            done = ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE;
        ASSERT_TRUE(done);
        ExpectServing("after the run");
        EXPECT_EQ("0", MarkCount()) << "A is still the drawing";
        ASSERT_TRUE(m_Host.SendMain(FileMessage(c.subtype, 1, 1, 0, 0, b)));
        EXPECT_FALSE(NextMain(&m, 500)) << "no download takes the chunk any more";
        EXPECT_FALSE(m_Root.Exists("/filestore/b.mkh"));
        StopMarker();
    }
}

// A factor below 0 or not a number is no factor: the power is sent as it
// came, with one warning; a usable factor scales it.
TEST_F(ParserFaultsTest, AnUnusablePowerFactorIsNotApplied)
{
    const struct {
        const char* factor;
        int power;
        bool warned;
    } cases[] = {
        {"-0.5", 100, true},
        {"nan", 100, true},
        {"1.1", 110, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        unlink(m_Root.SimFile("servo.pkt").c_str());
        m_LogLines.clear();
        StartMarker(std::string("\tTalPowerAdjust=") + c.factor + "\n");
        SendLens();
        const Bytes block = StreamBlock(ENTITY_MODE_LASER_ON, 100, 0, 0);
        ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0.1f, 0.1f, 0.4f, 0.1f)));
        ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0.4f, 0.1f, 0.4f, 0.4f)));
        EndHostMark();
        size_t powered = 0;
        for (const SServoPacket& p : ReadServoPackets(m_Root.Path())) {
            if (!p.IsVector() || Power(p) == 0)
                continue;
            ++powered;
            ASSERT_EQ(c.power, Power(p));
        }
        EXPECT_GT(powered, 0u);
        EXPECT_EQ(c.warned, Logged("Power Adjustment not applied"));
        size_t warnings = 0;
        for (const std::string& line : m_LogLines)
            warnings += line.find("Power Adjustment not applied") != std::string::npos ? 1 : 0;
        EXPECT_EQ(c.warned ? 1u : 0u, warnings) << "once for the two blocks";
        StopMarker();
    }
}

// A factor set on the urgent channel (the bridge sends every setting so)
// applies to the host stream at once, not only after a PARAM table.
TEST_F(ParserFaultsTest, APowerFactorSetOnTheUrgentChannelAppliesAtOnce)
{
    const struct {
        const char* factor;
        int power;
    } cases[] = {{"0.25", 500}, {"0.5", 1000}, {"-1", 2000}};
    StartMarker("");
    SendLens();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        ASSERT_TRUE(m_Host.SendUrgent(SetParam("TalPowerAdjust", c.factor)));
        Bytes answer;
        ASSERT_TRUE(UrgentReplyOf(DATA_CODE_SET_SYSTEM_PARAM, &answer));
        ASSERT_EQ(1u, ReadU32(answer, 4));
        const size_t before = ReadServoPackets(m_Root.Path()).size();
        const Bytes block = StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0);
        ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0.1f, 0.1f, 0.4f, 0.1f)));
        EndHostMark();
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        size_t powered = 0;
        for (size_t i = before; i < packets.size(); ++i) {
            const SServoPacket& p = packets[i];
            if (!p.IsVector() || Power(p) == 0)
                continue;
            ++powered;
            ASSERT_EQ(c.power, Power(p));
        }
        EXPECT_GT(powered, 0u);
    }
}

// A primitive's block with no data after it is one 36-byte message: it
// goes alone, and the TIME request in the same write is answered.
TEST_F(ParserFaultsTest, AStreamBlockWithoutDataIsDroppedAlone)
{
    StartMarker("");
    for (uint16_t type : {0, 1, 5, 9}) {
        SCOPED_TRACE(type);
        Bytes write = CHostClient::Scrambled(BlockEntity(type, StreamBlock(ENTITY_MODE_LASER_ON, 100, 0, 0), {}));
        const Bytes time = CHostClient::Scrambled(TimeGet());
        write.insert(write.end(), time.begin(), time.end());
        ASSERT_TRUE(m_Host.SendMainRaw(write));
        Bytes reply;
        ASSERT_TRUE(TimeReply(&reply));
        EXPECT_EQ(static_cast<size_t>(TIME_HEADER_SIZE), reply.size());
        EXPECT_TRUE(ReadU16(reply, 2) & TIME_CODE_SUCCESS);
    }
}

// A zone the clock refuses is answered as not stored, and /etc/TZ stays.
TEST_F(ParserFaultsTest, ARefusedTimeZoneIsAnsweredAsNotStored)
{
    m_Root.WriteFile("/etc/TZ", "UTC0\n");
    StartMarker("");
    const struct {
        const char* zone;
        bool stored;
        const char* file;
    } cases[] = {
        {"/../../x", false, "UTC0\n"},
        {":../x", false, "UTC0\n"},
        {"CET-1CEST", true, "CET-1CEST\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ASSERT_TRUE(m_Host.SendMain(TimeZoneSet(c.zone)));
        Bytes reply;
        ASSERT_TRUE(TimeReply(&reply));
        ASSERT_EQ(static_cast<size_t>(TIME_ZONE_SIZE), reply.size());
        EXPECT_EQ(c.stored, (ReadU16(reply, 2) & TIME_CODE_SUCCESS) != 0);
        EXPECT_EQ(c.file, m_Root.ReadFile("/etc/TZ"));
    }
}

// Mark on start: a name that begins with "/network" is taken from the
// share as it stands, any other from the store with "/filestore" before it;
// a name that leaves its folder loads nothing. Each file has its own
// MarkCount, which tells which one became the drawing.
TEST_F(ParserFaultsTest, TheStartUpDrawingStaysInsideItsFolder)
{
    m_Root.WriteFile("/filestore/job.mkh", AsText(LineDrawing(1)));
    m_Root.WriteFile("/network/job.mkh", AsText(LineDrawing(2)));
    m_Root.WriteFile("/home/job.mkh", AsText(LineDrawing(7)));
    const struct {
        const char* name;
        const char* markCount;  // empty: no drawing was loaded
    } cases[] = {
        {"/job.mkh", "1"},
        {"/network/job.mkh", "2"},
        {"/../home/job.mkh", ""},
        {"/network/../home/job.mkh", ""},
        {"/networkjob.mkh", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_Root.SimFile("servo.pkt").c_str());
        StartMarker(std::string("\tStandaloneMode=1\n\tMarkOnStart=1\n\tStartUpDrawing=") + c.name + "\n" + kField);
        std::string count;
        ASSERT_TRUE(WaitUntil([&] { return (count = MarkCount()) != "refused"; })) << "the mark on start ends";
        EXPECT_EQ(c.markCount, count);
        EXPECT_EQ(*c.markCount != 0, PoweredPackets() > 0);
        StopMarker();
    }
}

// A dotted line (laser on, spot style) to a point far beyond the field
// ends at its first dot outside the field, marked or skipped, whatever the
// dot's duration; after the urgent abort the main channel answers at once.
// A dot of duration 0 marks nothing.
TEST_F(ParserFaultsTest, ADottedLineToAFarPointEndsAtTheFieldAndOnAnAbort)
{
    const uint16_t dotted = ENTITY_MODE_LASER_ON | 0x04;
    const struct {
        const char* name;
        uint16_t resolution;
        uint16_t spot;  // 100 microseconds
    } cases[] = {
        {"every dot, duration 0", 1000, 0},
        {"one dot in five, duration 0", 50, 0},
        {"every dot, 500 microseconds", 1000, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_Root.SimFile("servo.pkt").c_str());
        StartMarker(kField);
        SendLens();
        ASSERT_TRUE(m_Host.SendMain(LineEntity(StreamBlock(dotted, 100, c.resolution, c.spot), 0, 0, 0, 1e7f)));
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
        // Time for the line to be taken up first: an abort before it would
        // only make the line be ignored.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
        const Clock::time_point aborted = Clock::now();
        Bytes reply;
        ASSERT_TRUE(NextMain(&reply));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aborted);
        EXPECT_LT(took.count(), 2000) << "the line held the parser " << took.count() << " ms";
        EXPECT_EQ(FILE_SUBTYPE_SPACE, ReadU16(reply, 2));
        if (c.spot == 0) {
            EXPECT_EQ(0u, PoweredPackets());
        }
        StopMarker();
    }
}

// BANNER keeps the interval count and length for the next TRACKING with the
// banner bit, which hands both to the FPGA.
TEST_F(ParserFaultsTest, ATrackingMessageWithTheBannerBitTakesTheLastBanner)
{
    StartMarker(kField);
    SendLens();
    for (uint16_t intervals : {5, 0x1234}) {
        SCOPED_TRACE(intervals);
        m_Root.WriteFile("/sim/fpga.log", "");
        Bytes banner(BANNER_SIZE);
        EncodeBanner(banner.data(), SBanner{intervals, 0.25f});
        ASSERT_TRUE(m_Host.SendMain(banner));
        Bytes tracking(TRACKING_SIZE);
        EncodeTracking(tracking.data(), STracking{TRACKING_FLAG_BANNER, {}});
        ASSERT_TRUE(m_Host.SendMain(tracking));
        const std::string want = "0xAF5E " + std::to_string(intervals) + "\n";
        EXPECT_TRUE(WaitUntil([&] { return m_Root.ReadFile("/sim/fpga.log").find(want) != std::string::npos; }))
            << m_Root.ReadFile("/sim/fpga.log");
    }
}

// The host's end-of-mark after an abort ends that abort: the spots of the
// next mark dwell their whole time again.
TEST_F(ParserFaultsTest, AfterAnAbortedHostMarkTheNextMarkDwellsAgain)
{
    StartMarker(kField);
    SendLens();
    // The stand-in keeps appending to its file: only the packets after
    // those already there are this mark's.
    const auto spotDwells = [&] {
        const size_t before = ReadServoPackets(m_Root.Path()).size();
        Bytes payload(ENTITY_SPOT_PAYLOAD);
        EncodeSpot(payload.data(), SSpot{0.1f, 0.1f, 5000});
        EXPECT_TRUE(m_Host.SendMain(BlockEntity(ENTITY_SPOT, StreamBlock(ENTITY_MODE_LASER_ON, 100, 0, 0), payload)));
        EndHostMark();
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        size_t powered = 0;
        for (size_t i = before; i < packets.size(); ++i)
            powered += packets[i].IsVector() && Power(packets[i]) != 0 ? 1 : 0;
        return powered;
    };
    const size_t dwell = spotDwells();
    EXPECT_EQ(5u, dwell) << "one packet a millisecond";
    ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
    Bytes report;
    ASSERT_TRUE(UrgentReplyOf(DATA_CODE_ABORT_MARK, &report)) << "the abort acted";
    EndHostMark();
    EXPECT_EQ(dwell, spotDwells());
}

// A host that leaves inside an urgent message: the next host's first
// request is its own message, not the rest of that one.
TEST_F(ParserFaultsTest, AnUrgentMessageCutShortByItsHostIsNotCompletedByTheNext)
{
    StartMarker("");
    const Bytes uptime = CHostClient::Scrambled(DataMessage(DATA_CODE_GET_UPTIME, 0, 0));
    ASSERT_TRUE(m_Host.SendUrgentRaw(Bytes(uptime.begin(), uptime.begin() + 6)));
    m_Host.Close();
    ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
    ExpectServing("the next host's request");
}

// IO_ACCESS waits for input 1 high, which never comes.
const uint32_t kWaitPattern = 0x0101;
const uint32_t kNoTimeOut = 0x80000000u | IO_ACCESS_WAIT;

class InputWaitTest : public ParserFaultsTest {
protected:
    size_t WaitsStarted() const { return CountOf(ReadHostFile(m_Root.SimFile("fpga.log")), "0xAF54 257\n"); }
    // Starts a wait and returns once the FPGA waits.
    void StartWait(bool bUrgent)
    {
        const size_t before = WaitsStarted();
        const Bytes wait = DataMessage(DATA_CODE_IO_ACCESS, kNoTimeOut, kWaitPattern);
        ASSERT_TRUE(bUrgent ? m_Host.SendUrgent(wait) : m_Host.SendMain(wait));
        ASSERT_TRUE(WaitUntil([&] { return WaitsStarted() > before; }));
    }
    // The urgent messages until the wait's time-out answer and the engine's
    // abort report have come; then the head status is asked for (an abort
    // ends the handling of the read it came in).
    void ExpectAbortAnswers()
    {
        bool timedOut = false, aborted = false;
        const Clock::time_point end = Clock::now() + kWaitDeadline;
        Bytes m;
        while (!(timedOut && aborted) && Clock::now() < end && m_Host.ReceiveUrgent(&m, kWaitMs)) {
            const uint32_t code = ReadU16(m, 2), word1 = ReadU32(m, 4), word2 = ReadU32(m, 8);
            if (code == DATA_CODE_IO_ACCESS) {
                EXPECT_EQ(12u, word1) << "answered as a time-out";
                EXPECT_EQ(kWaitPattern, word2);
                timedOut = true;
            }
            aborted |= code == DATA_CODE_ABORT_MARK && word2 == 0xFFFFFFFFu;
        }
        EXPECT_TRUE(timedOut);
        EXPECT_TRUE(aborted) << "the abort acted";
        ExpectServing("the urgent channel is read");
        EXPECT_FALSE(UrgentReplyOf(DATA_CODE_IO_ACCESS, &m, 500)) << "answered once";
    }
};

// A wait without a time-out on the urgent channel does not hold its reader:
// the abort behind it acts, ends the wait as a time-out, and the head
// status is answered. The same abort ends a wait of the main channel.
TEST_F(InputWaitTest, AnAbortEndsAWaitWithoutTimeOut)
{
    for (bool urgent : {true, false}) {
        SCOPED_TRACE(urgent ? "urgent" : "main");
        StartMarker("");
        StartWait(urgent);
        ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
        ExpectAbortAnswers();
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0)));
        Bytes reply;
        EXPECT_TRUE(NextMain(&reply)) << "the main channel is served";
        StopMarker();
    }
}

// The host that asked leaves: its wait ends unanswered, and the next
// host's wait is served, not queued behind it. The program's end ends a
// wait too.
TEST_F(InputWaitTest, TheHostLeavingAndTheProgramsEndEndAWait)
{
    StartMarker("");
    StartWait(true);
    m_Host.Close();
    ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
    const uint32_t shortWait = IO_ACCESS_WAIT | (200u << IO_ACCESS_TIMEOUT_SHIFT);
    ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_IO_ACCESS, shortWait, kWaitPattern)));
    Bytes m;
    ASSERT_TRUE(UrgentReplyOf(DATA_CODE_IO_ACCESS, &m));
    EXPECT_EQ(12u, ReadU32(m, 4)) << "the new host's wait timed out";
    EXPECT_FALSE(UrgentReplyOf(DATA_CODE_IO_ACCESS, &m, 500)) << "the gone host's wait is not answered";

    StartWait(true);
    EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
    m_pMarker.reset();
}

// Input waits, each source on its own: waits of different sources run side
// by side, a source's own one after another, each time-out counted from its
// request, and every answer reaches its asker only.
class SourceWaitTest : public InputWaitTest {
protected:
    void SetUp() override
    {
        StartMarker("StandaloneMode=1\nExternalCommType=1\n");
        ASSERT_TRUE(m_pMarker->WaitForOutput("Ethernet Server ExtComm Thread is", kWaitMs)) << m_pMarker->Stdout();
        ASSERT_TRUE(m_Bridge.Open());
    }
    static Bytes Wait(int timeoutMs, uint32_t pattern)
    {
        const uint32_t word1 = timeoutMs < 0 ? kNoTimeOut
                                             : IO_ACCESS_WAIT | (static_cast<uint32_t>(timeoutMs) << IO_ACCESS_TIMEOUT_SHIFT);
        return DataMessage(DATA_CODE_IO_ACCESS, word1, pattern);
    }
    static bool IsWaitAnswer(const Bytes& m) { return ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == DATA_CODE_IO_ACCESS; }
    // The host's next wait answer: {code, pattern}, or {0, 0} when none came.
    std::pair<uint32_t, uint32_t> HostAnswer(int timeoutMs)
    {
        Bytes m;
        if (!UrgentReplyOf(DATA_CODE_IO_ACCESS, &m, timeoutMs))
            return {0, 0};
        return {ReadU32(m, 4), ReadU32(m, 8)};
    }
    std::pair<uint32_t, uint32_t> BridgeAnswer(int timeoutMs)
    {
        Bytes m;
        if (!m_Bridge.Receive(IsWaitAnswer, &m, timeoutMs))
            return {0, 0};
        return {ReadU32(m, 4), ReadU32(m, 8)};
    }

    CBridgePeer m_Bridge{m_Root};
};

const uint32_t kTimedOut = 12;

// A host wait without a time-out does not hold the bridge's: the bridge's
// 1 s wait is answered after about its second, to the bridge alone.
TEST_F(SourceWaitTest, ABridgeWaitRunsBesideAHostWaitAndAnswersTheBridgeOnly)
{
    StartWait(true);
    const auto asked = Clock::now();
    ASSERT_TRUE(m_Bridge.Send("/home/com_out_urg", Wait(1000, 0x0202)));
    EXPECT_EQ(std::make_pair(kTimedOut, 0x0202u), BridgeAnswer(kWaitMs));
    EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(900)) << "it waited its time";
    EXPECT_EQ(std::make_pair(0u, 0u), HostAnswer(300)) << "the host's wait goes on and the bridge's answer is not the host's";
}

// Behind a running wait of its own source a wait keeps its place, and its
// time-out still counts from its request; a wait beyond a full queue is
// answered at once. The host's answers do not reach the bridge.
TEST_F(SourceWaitTest, AQueuedWaitTimesOutFromItsRequestAndAFullQueueAnswersAtOnce)
{
    StartWait(true);
    const auto asked = Clock::now();
    ASSERT_TRUE(m_Host.SendUrgent(Wait(300, 0x0303)));
    EXPECT_EQ(std::make_pair(kTimedOut, 0x0303u), HostAnswer(kWaitMs)) << "answered while still queued";
    EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(250));

    for (uint32_t i = 0; i < 16; ++i)
        ASSERT_TRUE(m_Host.SendUrgent(Wait(-1, 0x0400 + i))) << i;
    ASSERT_TRUE(m_Host.SendUrgent(Wait(-1, 0x0505)));
    EXPECT_EQ(std::make_pair(kTimedOut, 0x0505u), HostAnswer(kWaitMs)) << "the one beyond the full queue";
    EXPECT_EQ(std::make_pair(0u, 0u), BridgeAnswer(300)) << "the host's answers are the host's";
}

}  // namespace

namespace {

// A wait queued behind a running one of its source that runs out while
// queued looks at the inputs once, as one asked alone does: time-out 0 is
// answered at once, matched when input 2 is high, and so is a short wait
// that runs out queued. None waits for the running wait to end.
TEST_F(SourceWaitTest, AQueuedWaitThatRunsOutReadsTheInputsOnce)
{
    m_Root.WriteFile("/sim/inputs", "01000000\n");
    const uint32_t kInput2High = 0x0202, kInput2Low = 0x0200;
    const struct {
        const char* name;
        bool queued;
        int timeoutMs;
        uint32_t pattern;
        uint32_t answer;
    } cases[] = {
        {"time-out 0 alone", false, 0, kInput2High, 4},
        {"time-out 0 queued, matching", true, 0, kInput2High, 4},
        {"time-out 0 queued, not matching", true, 0, kInput2Low, kTimedOut},
        {"100 ms queued, matching", true, 100, kInput2High, 4},
    };
    StartWait(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.queued)
            ASSERT_TRUE(m_Bridge.Send("/home/com_out_urg", Wait(c.timeoutMs, c.pattern)));
        else
            ASSERT_TRUE(m_Host.SendUrgent(Wait(c.timeoutMs, c.pattern)));
        const auto answer = c.queued ? HostAnswer(kWaitMs) : BridgeAnswer(kWaitMs);
        EXPECT_EQ(std::make_pair(c.answer, c.pattern), answer);
    }
    EXPECT_EQ(std::make_pair(0u, 0u), HostAnswer(300)) << "the running wait still runs";
}

}  // namespace
