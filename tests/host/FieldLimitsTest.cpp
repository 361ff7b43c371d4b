// Numbers that reach the servo through the real talvexmarker beyond what a
// packet, the lens or the field holds, sent over loopback on a temporary
// root: dwell times pass whole at their point, never cut or wrapped; a
// chain ends with its own block's dwell; a line at a speed of 0 is not
// marked; a host that streams before its first field block marks where it
// asks; a user field side that is no side falls back to the default one,
// for tracking too; a field scale is limited to its word; a wobble wider
// than the field is refused; and a mark pulled onto the field's edge is
// named to the host once, a mark the field refused only by the refusal.
#include "HostSessionTest.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

int Time(const SServoPacket& p) { return p.abBytes[2] + 256 * (p.abBytes[3] & 0xF); }

// A block with its own dwell words: end of chain, corner, settle after a jump.
Bytes DelayBlock(uint16_t endDelay, uint16_t cornerDelay, uint16_t jumpDelay)
{
    unsigned char block[ENTITY_PARAMS_SIZE];
    EncodeEntityParams(block, SEntityParams{20000, 20000, 0, 0, endDelay, cornerDelay, jumpDelay, 0,
                                            ENTITY_MODE_LASER_ON, 2000, 0, 20000, 0});
    return Bytes(block, block + ENTITY_PARAMS_SIZE);
}

struct SSpan {
    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    size_t lit = 0;
};

SSpan LitSpan(const std::vector<SServoPacket>& packets, size_t from = 0)
{
    SSpan s;
    for (size_t i = from; i < packets.size(); ++i) {
        const SServoPacket& p = packets[i];
        if (!p.IsVector() || Power(p) == 0)
            continue;
        if (s.lit++ == 0) {
            s.minX = s.maxX = p.X();
            s.minY = s.maxY = p.Y();
        }
        s.minX = std::min(s.minX, p.X());
        s.maxX = std::max(s.maxX, p.X());
        s.minY = std::min(s.minY, p.Y());
        s.maxY = std::max(s.maxY, p.Y());
    }
    return s;
}

// The no-lens field at the default working distance of 7.87402 in.
double NoLensWidth() { return 2.0 * (7.87402 + 1.3479921462290627 + 0.8620078869618076) * std::tan(0.34906585); }
double NoLensHeight() { return 2.0 * (7.87402 + 1.3479921462290627) * std::tan(0.34906585); }

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class FieldLimitsTest : public CHostSessionTest {
protected:
    // The tracking set-ups the servo took so far: its 32-byte writes of the
    // motion and scale records, in order.
    std::vector<std::vector<uint8_t>> TrackingRecords() const
    {
        std::vector<std::vector<uint8_t>> records;
        for (const std::string& line : FilterLines(ReadServoLog(m_Root.Path(), true), "write 32 ")) {
            const std::vector<uint8_t> r = ServoWriteBytes(line);
            if (r.size() == 32 && r[1] == '8' && r[9] == '8' && r[17] == '0' && r[25] == '0')
                records.push_back(r);
        }
        return records;
    }
    size_t LinesWith(const std::string& text)
    {
        Logged(text);
        return static_cast<size_t>(std::count_if(m_LogLines.begin(), m_LogLines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // Marks the drawing as a standalone run the host starts, and waits for
    // its end.
    void MarkDrawing(const Bytes& drawing)
    {
        ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/d.mkh", drawing), 12));
        ASSERT_TRUE(MarkToTheEnd());
    }
};

// Runs of vectors that do not move, at one point in one laser state, each
// as its summed time.
struct SDwellRun {
    int time;
    bool lit;
};

std::vector<SDwellRun> DwellRuns(const std::vector<SServoPacket>& packets)
{
    std::vector<SDwellRun> runs;
    bool inRun = false;
    const SServoPacket* before = nullptr;
    for (const SServoPacket& p : packets) {
        if (!p.IsVector())
            continue;
        const bool still = before && p.X() == before->X() && p.Y() == before->Y();
        if (still && inRun && runs.back().lit == (Power(p) != 0))
            runs.back().time += Time(p);
        else if (still)
            runs.push_back({Time(p), Power(p) != 0});
        inRun = still;
        before = &p;
    }
    return runs;
}

// The end, corner and jump dwells of the host's block pass whole at their
// point: a word above one packet's 4095 us goes on in further packets
// there, never cut or wrapped.
TEST_F(FieldLimitsTest, HostDwellsPassWholeAtTheirPoint)
{
    const struct {
        uint16_t word;
        int time;
    } cases[] = {{300, 300}, {4095, 4095}, {5000, 5000}, {65535, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        unlink(m_Root.SimFile("servo.pkt").c_str());
        StartMarker(kField);
        SendLens();
        // Two chains, each with a corner: every dwell of the join occurs.
        const Bytes block = DelayBlock(c.word, c.word, c.word);
        for (float y : {0.0f, 0.5f}) {
            ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0.1f, y, 0.4f, y)));
            ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0.4f, y, 0.4f, y + 0.3f)));
        }
        EndHostMark();
        size_t whole = 0, cut = 0;
        for (const SDwellRun& d : DwellRuns(ReadServoPackets(m_Root.Path()))) {
            whole += d.time == c.time ? 1 : 0;
            cut += d.time != c.time && (d.time == 4095 || d.time == (c.word & 0xFFF)) ? 1 : 0;
        }
        // Per chain: the settle after the jump, the corner, the end.
        EXPECT_GE(whole, 6u);
        EXPECT_EQ(0u, cut);
        StopMarker();
    }
}

// A host chain ends with the end dwell of the block it was marked with:
// the laser-off block that follows it makes no dwell of its own.
TEST_F(FieldLimitsTest, AHostChainEndsWithItsOwnBlocksDwell)
{
    const struct {
        uint16_t litEnd, jumpEnd;
    } cases[] = {{4000, 0}, {0, 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.litEnd) + "/" + std::to_string(c.jumpEnd));
        unlink(m_Root.SimFile("servo.pkt").c_str());
        StartMarker(kField);
        SendLens();
        unsigned char jump[ENTITY_PARAMS_SIZE];
        EncodeEntityParams(jump, SEntityParams{20000, 20000, 0, 0, c.jumpEnd, 0, 0, 0, 0, 0, 0, 20000, 0});
        ASSERT_TRUE(m_Host.SendMain(LineEntity(DelayBlock(c.litEnd, 0, 0), 0.1f, 0, 0.4f, 0)));
        ASSERT_TRUE(m_Host.SendMain(LineEntity(Bytes(jump, jump + ENTITY_PARAMS_SIZE), 0.4f, 0, 0.4f, 0.5f)));
        EndHostMark();
        int lit = 0;
        for (const SDwellRun& d : DwellRuns(ReadServoPackets(m_Root.Path())))
            lit += d.lit ? d.time : 0;
        EXPECT_EQ(c.litEnd, lit);
        StopMarker();
    }
}

// A host line marked at a speed word of 0, an arc at a speed of 0, or a
// jump at a jump speed of 0 would crawl at the servo's slowest step: it is
// not marked, named once a piece, and the stream goes on.
TEST_F(FieldLimitsTest, AHostLineAtASpeedOf0IsNotMarked)
{
    const char kLine[] = "The host's vectors at a speed of 0 are not marked";
    StartMarker(kField);
    SendLens();
    unsigned char still[ENTITY_PARAMS_SIZE], noJump[ENTITY_PARAMS_SIZE];
    EncodeEntityParams(still, SEntityParams{0, 20000, 0, 0, 450, 250, 350, 0, ENTITY_MODE_LASER_ON, 2000, 0, 20000, 0});
    EncodeEntityParams(noJump, SEntityParams{20000, 0, 0, 0, 450, 250, 350, 0, 0, 0, 0, 20000, 0});
    const Bytes stillBlock(still, still + ENTITY_PARAMS_SIZE), noJumpBlock(noJump, noJump + ENTITY_PARAMS_SIZE);
    ASSERT_TRUE(m_Host.SendMain(LineEntity(stillBlock, 0, 0, 0.1f, 0)));
    ASSERT_TRUE(m_Host.SendMain(LineEntity(stillBlock, 0.1f, 0, 0.1f, 0.1f)));
    Bytes circle;  // start, centre, radius, start and end angle: a full turn
    for (float v : {0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.0f, 0.0f})
        AppendF32(&circle, v);
    ASSERT_TRUE(m_Host.SendMain(BlockEntity(ENTITY_ARC, stillBlock, circle)));
    ASSERT_TRUE(m_Host.SendMain(LineEntity(noJumpBlock, 0.1f, 0.1f, 1, 1)));
    EndHostMark();
    EXPECT_EQ(0u, LitSpan(ReadServoPackets(m_Root.Path())).lit);
    int farthest = 0;
    for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
        if (p.IsVector())
            farthest = std::max(farthest, std::abs(p.X()));
    EXPECT_LT(farthest, 1000) << "the jump to 1 inch was not made";
    EXPECT_EQ(1u, LinesWith(kLine));
    // The next piece at a speed marks, and a piece at 0 is named again.
    const Bytes block = StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0);
    ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 0, 0, 0.1f, 0)));
    ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
    ASSERT_TRUE(m_Host.SendMain(LineEntity(stillBlock, 0, 0.2f, 0.1f, 0.2f)));
    EndHostMark();
    EXPECT_GT(LitSpan(ReadServoPackets(m_Root.Path())).lit, 0u);
    EXPECT_EQ(2u, LinesWith(kLine));
}

// A drawing's entity marked by the program: a settle of 5000 us passes
// whole at its point before the laser comes on; a settle beyond its word,
// a Velocity or an OffVectorVelocity of 0 marks nothing of that entity and
// names it, and the next entity still marks.
TEST_F(FieldLimitsTest, AnEntitysDelaysAndSpeedsAsTheProgramMarksThem)
{
    const struct {
        const char* name;
        const char* value;
        int settle;  // -1: refused
    } cases[] = {{"OffVectorDelay", "5000", 5000},
                 {"OffVectorDelay", "70000", -1},
                 {"Velocity", "0", -1},
                 {"OffVectorVelocity", "0", -1}};
    StartMarker(std::string("\tStandaloneMode=1\n") + kField);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        const size_t before = ReadServoPackets(m_Root.Path()).size();
        SDrawingParts parts;
        parts.properties = DrawingProperties({{"ObjectName", "Set"}});
        parts.entities = EntityList(
            {PolylineRecord({{0.2f, 0}, {0.7f, 0}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Asked"},
                                                  {"OffVectorDelay", "350"}, {c.name, c.value}}),
             PolylineRecord({{0.2f, 1}, {0.7f, 1}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Next"}})});
        MarkDrawing(Drawing(parts));
        std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        packets.erase(packets.begin(), packets.begin() + static_cast<long>(before));
        const SSpan s = LitSpan(packets);
        ASSERT_GT(s.lit, 0u);
        const int settleOfNext = 350;
        if (c.settle < 0) {
            EXPECT_LT(s.maxY - s.minY, 1000) << "only the line of the second entity";
            EXPECT_TRUE(Logged(std::string(c.name) + " of Asked is not a usable value"));
            continue;
        }
        EXPECT_GT(s.maxY - s.minY, 10000) << "both lines, an inch apart";
        std::vector<int> settles;
        for (const SDwellRun& d : DwellRuns(packets))
            if (!d.lit && d.time != 0)
                settles.push_back(d.time);
        EXPECT_NE(settles.end(), std::find(settles.begin(), settles.end(), c.settle))
            << ::testing::PrintToString(settles);
        EXPECT_EQ(settles.end(), std::find(settles.begin(), settles.end(), 4095)) << "cut, or split apart";
        EXPECT_NE(settles.end(), std::find(settles.begin(), settles.end(), settleOfNext));
    }
}

// Before its first field block the head keeps the configured lens: a line
// spans the counts it spans after an identity block, not one point.
TEST_F(FieldLimitsTest, AStreamBeforeTheFirstFieldBlockMarksWhereItAsks)
{
    Launch();
    const Bytes block = StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0);
    ASSERT_TRUE(m_Host.SendMain(LineEntity(block, -1, -1, 1, 1)));
    EndHostMark();
    const size_t first = ReadServoPackets(m_Root.Path()).size();
    SendLens();
    ASSERT_TRUE(m_Host.SendMain(LineEntity(block, -1, -1, 1, 1)));
    EndHostMark();
    const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
    const SSpan before = LitSpan(std::vector<SServoPacket>(packets.begin(), packets.begin() + first));
    const SSpan after = LitSpan(packets, first);
    ASSERT_GT(after.lit, 0u);
    EXPECT_GT(after.maxX - after.minX, 20000);
    EXPECT_NEAR(after.minX, before.minX, 2);
    EXPECT_NEAR(after.maxX, before.maxX, 2);
    EXPECT_NEAR(after.minY, before.minY, 2);
    EXPECT_NEAR(after.maxY, before.maxY, 2);
}

// A user field side that is negative, below a millimetre, above 1200 mm or
// not a number is the default side, and a working distance that gives no
// such field is the default distance, each with a line that names the key:
// a half-inch line keeps its length on the default field. A side of 1000 mm
// is a field, kept without a line.
TEST_F(FieldLimitsTest, AFieldThatIsNoFieldIsTheDefault)
{
    const struct {
        const char* config;
        const char* key;  // nullptr: the field is kept
        double fieldWidth;
    } cases[] = {
        {"\tTalLens=128\n\tUserFieldWidth=-127\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=128\n\tUserFieldWidth=0.5\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=128\n\tUserFieldWidth=nan\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=128\n\tUserFieldWidth=1e30\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=128\n\tUserFieldWidth=5000\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=128\n\tUserFieldWidth=1000\n\tUserFieldHeight=165.0\n", nullptr, 1000.0 / 25.4},
        {"\tTalLens=48\n\tWorkingDistance=-40\n", "WorkingDistance", NoLensWidth()},
        {"\tTalLens=48\n\tWorkingDistance=inf\n", "WorkingDistance", NoLensWidth()},
        {"\tTalLens=48\n\tWorkingDistance=1e9\n", "WorkingDistance", NoLensWidth()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        unlink(m_Root.SimFile("servo.pkt").c_str());
        StartMarker(c.config);
        SendLens();
        ASSERT_TRUE(m_Host.SendMain(LineEntity(StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0), 0, 0, 0.5f, 0)));
        EndHostMark();
        const SSpan s = LitSpan(ReadServoPackets(m_Root.Path()));
        ASSERT_GT(s.lit, 0u);
        EXPECT_NEAR(0.5 * 65535.0 / c.fieldWidth, s.maxX, 2) << "the line starts at the centre";
        if (c.key) {
            EXPECT_TRUE(m_pMarker->WaitForOutput(std::string(c.key) + " ", kWaitMs));
            EXPECT_TRUE(m_pMarker->WaitForOutput("usable field", kWaitMs));
        } else {
            EXPECT_EQ(std::string::npos, m_pMarker->Stderr().find("usable field")) << m_pMarker->Stderr();
        }
        StopMarker();
    }
}

// Tracking and banner set-up scale encoder counts to the field the engine
// marks on: where a user field side or the working distance gives no field,
// the default one, not a negative, endless or huge scale.
TEST_F(FieldLimitsTest, TrackingScalesToTheFieldTheEngineMarksOn)
{
    // The stock tracking keys: 11.9 encoder counts per mm.
    const std::string tracking =
        "\tEncoderResolution=11.90\n\tInvertEncoderDirection=0\n\tRisingEdgePartSense=1\n\tSensorDistance=3.1\n"
        "\tQuadEncoder=1\n\tUseEncoderless=0\n\tInternalPartTrigger=0\n\tmotion_sine=-1.0\n\tmotion_cosine=0\n";
    const double resolution = 11.9;
    const struct {
        const char* config;
        double widthMm, heightMm;
    } cases[] = {
        {"\tTalLens=128\n\tUserFieldWidth=-134\n\tUserFieldHeight=165.0\n", 5.27559 * 25.4, 165.0},
        {"\tTalLens=128\n\tUserFieldWidth=0\n\tUserFieldHeight=165.0\n", 5.27559 * 25.4, 165.0},
        {"\tTalLens=128\n\tUserFieldWidth=0.5\n\tUserFieldHeight=165.0\n", 5.27559 * 25.4, 165.0},
        {"\tTalLens=128\n\tUserFieldWidth=100\n\tUserFieldHeight=165.0\n", 100.0, 165.0},
        {"\tTalLens=48\n\tWorkingDistance=-40\n", NoLensWidth() * 25.4, NoLensHeight() * 25.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        StartMarker(c.config + tracking);
        // Each its own mark start, so that the servo log shows both records.
        const struct {
            uint16_t flags;
            float markStart;
        } kinds[] = {{TRACKING_FLAG_ON, 0.0f}, {TRACKING_FLAG_ON | TRACKING_FLAG_BANNER, 0.5f}};
        for (const auto& k : kinds) {
            SCOPED_TRACE(k.flags);
            const size_t before = TrackingRecords().size();
            uint32_t markStart = 0;
            memcpy(&markStart, &k.markStart, sizeof(markStart));
            Bytes tracking(TRACKING_SIZE);
            EncodeTracking(tracking.data(), STracking{k.flags, {0, 0, 0, 0, 0, markStart}});
            ASSERT_TRUE(m_Host.SendMain(tracking));
            std::vector<std::vector<uint8_t>> records;
            ASSERT_TRUE(WaitUntil([&] { return (records = TrackingRecords()).size() > before; }));
            const std::vector<uint8_t>& r = records.back();
            EXPECT_NEAR(65536.0 / (c.widthMm * resolution), RecordFloat(&r[20]), 1e-4) << "X scale";
            EXPECT_NEAR(65536.0 / (c.heightMm * resolution), RecordFloat(&r[28]), 1e-4) << "Y scale";
        }
        StopMarker();
    }
}

// A host piece that reaches beyond the field is marked up to its edge and
// named once per piece; a piece inside it is not named.
TEST_F(FieldLimitsTest, AHostPieceBeyondTheFieldIsNamedOncePerPiece)
{
    const char kLine[] = "The host's vectors lie beyond the field";
    StartMarker(kField);
    SendLens();
    const Bytes block = StreamBlock(ENTITY_MODE_LASER_ON, 2000, 0, 0);
    ASSERT_TRUE(m_Host.SendMain(LineEntity(block, -0.5f, 0, 0.5f, 0)));
    EndHostMark();
    EXPECT_EQ(0u, LinesWith(kLine)) << "inside the field";
    for (int piece = 0; piece < 2; ++piece) {
        ASSERT_TRUE(m_Host.SendMain(LineEntity(block, -4, -4, 4, 4)));
        ASSERT_TRUE(m_Host.SendMain(LineEntity(block, 4, 4, -4, 4)));
        ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
    }
    EndHostMark();
    EXPECT_EQ(2u, LinesWith(kLine));
}

// A drawing's entity beyond the field is named by its ObjectName once per
// mark session, whatever its pieces and array copies; one inside is not.
TEST_F(FieldLimitsTest, AnEntityBeyondTheFieldIsNamedOncePerSession)
{
    StartMarker(std::string("\tStandaloneMode=1\n") + kField);
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Edge"}, {"MarkCount", "3"}});
    parts.entities = EntityList(
        {PolylineRecord({{-4, 0}, {4, 0}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Wide"},
                                            {"MarkArray", "1"}, {"ArrayColumns", "2"}}),
         PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Inside"}})});
    const Bytes drawing = Drawing(parts);
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        MarkDrawing(drawing);
        EXPECT_EQ(static_cast<size_t>(session), LinesWith("Wide lies beyond the field"));
        EXPECT_EQ(0u, LinesWith("Inside lies beyond the field"));
    }
    // Marked up to the edge, from one side of the field to the other.
    const SSpan s = LitSpan(ReadServoPackets(m_Root.Path()));
    EXPECT_NEAR(32767, s.maxX, 2);
    EXPECT_LT(s.minX, -32000);
}

// A drawing's field scale packs as its word of 1/100 percent, limited to
// 655.35 % and never wrapped: a tenth of an inch from the centre runs
// 0.655 in. A scale that is not a number or not above 0 is 100 %, with a
// line that names it.
TEST_F(FieldLimitsTest, AFieldScaleIsLimitedToItsWord)
{
    const struct {
        const char* scale;
        double percent;
        bool named;
    } cases[] = {{"700", 655.35, false}, {"655.36", 655.35, false}, {"50", 50.0, false},
                 {"-100", 100.0, true},  {"0", 100.0, true},        {"nan", 100.0, true}};
    const char kLine[] = "FieldScaleX ";
    StartMarker(std::string("\tStandaloneMode=1\n") + kField);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        SDrawingParts parts;
        parts.properties =
            DrawingProperties({{"ObjectName", "Scaled"}, {"MarkCount", "1"}, {"FieldScaleX", c.scale}});
        parts.entities = EntityList(
            {PolylineRecord({{0, 0}, {0.1f, 0}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Tenth"}})});
        const size_t before = ReadServoPackets(m_Root.Path()).size();
        const size_t named = Occurrences(m_pMarker->Stderr(), kLine);
        MarkDrawing(Drawing(parts));
        const SSpan s = LitSpan(ReadServoPackets(m_Root.Path()), before);
        ASSERT_GT(s.lit, 0u);
        EXPECT_NEAR(0.1 * c.percent / 100.0 * 65535.0 / 5.0, s.maxX, 2);
        if (c.named) {
            EXPECT_TRUE(WaitUntil([&] { return Occurrences(m_pMarker->Stderr(), kLine) > named; }))
                << m_pMarker->Stderr();
            EXPECT_NE(std::string::npos, m_pMarker->Stderr().find("not a usable scale"));
        } else {
            EXPECT_EQ(named, Occurrences(m_pMarker->Stderr(), kLine)) << m_pMarker->Stderr();
        }
    }
}

// An entity that wobbles with a width that is not a number or wider than
// the field marks nothing and is named, and the next one still marks; a
// width that fits marks rungs that wide. Without wobble the width is not
// looked at.
TEST_F(FieldLimitsTest, AWobbleWiderThanTheFieldIsRefused)
{
    const struct {
        const char* wobble;
        const char* width;
        bool marks;
    } cases[] = {{"1", "inf", false}, {"1", "20", false}, {"1", "0.02", true}, {"0", "inf", true}};
    const double countsPerInch = 65535.0 / 5.0;
    StartMarker(std::string("\tStandaloneMode=1\n") + kField);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wobble) + " " + c.width);
        SDrawingParts parts;
        parts.properties = DrawingProperties({{"ObjectName", "Wobbles"}, {"MarkCount", "1"}});
        parts.entities = EntityList(
            {PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"},
                                                  {"Power", "50"},
                                                  {"ObjectName", "Wobbly"},
                                                  {"WobbleOn", c.wobble},
                                                  {"WobbleThickness", c.width}}),
             PolylineRecord({{0, 1}, {0.5f, 1}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Plain"}})});
        const size_t before = ReadServoPackets(m_Root.Path()).size();
        const size_t named = LinesWith("WobbleThickness of Wobbly is not a usable value");
        MarkDrawing(Drawing(parts));
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        // The plain line lies an inch up, at Y counts of -13107.
        std::vector<SServoPacket> low;
        for (size_t i = before; i < packets.size(); ++i)
            if (packets[i].Y() > -countsPerInch / 2)
                low.push_back(packets[i]);
        const SSpan wobbly = LitSpan(low);
        EXPECT_GT(LitSpan(packets, before).lit, wobbly.lit) << "the plain line marks";
        if (c.marks) {
            ASSERT_GT(wobbly.lit, 0u);
            if (c.wobble[0] == '1') {
                EXPECT_NEAR(0.02 * countsPerInch, wobbly.maxY - wobbly.minY, 0.005 * countsPerInch) << "rung width";
            }
            EXPECT_EQ(named, LinesWith("WobbleThickness of Wobbly is not a usable value"));
        } else {
            EXPECT_EQ(0u, wobbly.lit);
            EXPECT_EQ(named + 1, LinesWith("WobbleThickness of Wobbly is not a usable value"));
        }
    }
}

// A circle the field cannot hold is refused as it is drawn: the host hears
// the refusal's line alone, not that it was marked up to the edge.
TEST_F(FieldLimitsTest, AnEntityTheFieldRefusesGetsOnlyTheRefusalLine)
{
    StartMarker(std::string("\tStandaloneMode=1\n") + kField);
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Ring"}, {"MarkCount", "1"}});
    parts.entities = EntityList({ArcRecord(
        2, {{-5, -5}, {0, 0}, {5, 5}}, {{"MarkObject", "1"}, {"Power", "50"}, {"ArcRadius", "5"}, {"ObjectName", "HugeRing"}})});
    MarkDrawing(Drawing(parts));
    EXPECT_EQ(1u, LinesWith("The Mark is outside the field boundary"));
    EXPECT_EQ(0u, LinesWith("HugeRing lies beyond the field"));
    EXPECT_EQ(0u, PoweredPackets());
}

}  // namespace
