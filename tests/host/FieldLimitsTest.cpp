// Numbers that reach the servo through the real talvexmarker beyond what a
// packet, the lens or the field holds, sent over loopback on a temporary
// root: dwell times pass whole at their point, never cut or wrapped; a
// chain ends with its own block's dwell; a line at a speed of 0 is not
// marked; a host that streams before its first field block marks where it
// asks; a user field side that is no side falls back to the default one;
// and a mark pulled onto the field's edge is named to the host once.
#include "HostSessionTest.h"

#include <algorithm>
#include <cmath>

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

class FieldLimitsTest : public CHostSessionTest {
protected:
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
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
        Bytes m;
        bool done = false;
        while (!done && NextMain(&m))
            done = ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE;
        ASSERT_TRUE(done);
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

// A user field side that is negative, below a millimetre or not a number
// is the default side, and a working distance that gives no such field is
// the default distance, each with a line that names the key: a half-inch
// line keeps its length on the default field.
TEST_F(FieldLimitsTest, AFieldThatIsNoFieldIsTheDefault)
{
    // The no-lens field at the default working distance of 7.87402 in.
    const double noLensWidth = 2.0 * (7.87402 + 1.3479921462290627 + 0.8620078869618076) * std::tan(0.34906585);
    const struct {
        const char* config;
        const char* key;
        double fieldWidth;
    } cases[] = {
        {"\tTalLens=128\n\tUserFieldWidth=-127\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=128\n\tUserFieldWidth=0.5\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=128\n\tUserFieldWidth=nan\n\tUserFieldHeight=165.0\n", "UserFieldWidth", 5.27559},
        {"\tTalLens=48\n\tWorkingDistance=-40\n", "WorkingDistance", noLensWidth},
        {"\tTalLens=48\n\tWorkingDistance=inf\n", "WorkingDistance", noLensWidth},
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
        EXPECT_TRUE(m_pMarker->WaitForOutput(std::string(c.key) + " ", kWaitMs));
        EXPECT_TRUE(m_pMarker->WaitForOutput("usable field", kWaitMs));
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

}  // namespace
