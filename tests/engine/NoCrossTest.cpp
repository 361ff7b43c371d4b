// The no-cross map and the output variant that blanks crossing strokes.
#include <gtest/gtest.h>

#include <vector>

#include "Device.h"
#include "EngineTestTools.h"
#include "Log.h"
#include "NoCross.h"
#include "ProgramFlags.h"

namespace {

// The smallest count that falls into a column or row of a grid.
int CountOfColumn(int column, int rowBytes) { return (column * 8192 + rowBytes - 1) / rowBytes - 32767; }
int CountOfRow(int row, int rows) { return (row * 65536 + rows - 1) / rows - 32767; }

tagFIELDPARAMS NoCrossBlock(int gap) { return FieldBlock(FIELDFLAG_NOCROSS, 0, gap); }

class CEngineNoCrossMapTest : public CConfigTest {};

TEST_F(CEngineNoCrossMapTest, GridSizeFollowsLensAndGap)
{
    struct {
        int lens, flags, gap;
        bool grid;
        int cell, rowBytes, rows;
    } cases[] = {
        {2, FIELDFLAG_NOCROSS, 300, true, 100, 66, 650},
        // The lens's minimum gap applies.
        {6, FIELDFLAG_NOCROSS, 0, true, 10, 165, 1625},
        {4, FIELDFLAG_NOCROSS, 600, true, 200, 60, 585},
        // No lens entry, or no flag: no map.
        {48, FIELDFLAG_NOCROSS, 300, false, 0, 0, 0},
        {2, 0, 300, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SetConfigInt("TalLens", c.lens);
        tagFIELDPARAMS block = FieldBlock(c.flags, 0, c.gap);
        CNoCross map(&block);
        EXPECT_EQ(c.grid, map.m_pNoCrossData != nullptr) << c.lens;
        EXPECT_EQ(c.rowBytes, map.m_nRowBytes) << c.lens;
        EXPECT_EQ(c.rows, map.m_nRows) << c.lens;
        if (c.grid) {
            EXPECT_EQ(c.cell, map.m_Params.wGap) << c.lens;
        }
    }
    SetConfigInt("TalLens", 2);
    tagFIELDPARAMS block = NoCrossBlock(300);
    CNoCross map(&block);
    EXPECT_EQ(52755, map.m_iFieldW);
    EXPECT_EQ(64960, map.m_iFieldH);
}

TEST_F(CEngineNoCrossMapTest, GridTooLargeClearsTheFlag)
{
    // The largest user field the head takes.
    SetConfigInt("TalLens", 128);
    SetConfigFloat("UserFieldWidth", 1200.0f);
    SetConfigFloat("UserFieldHeight", 1200.0f);
    tagFIELDPARAMS block = NoCrossBlock(0);
    CLogCapture capture;
    CNoCross map(&block);
    EXPECT_EQ(nullptr, map.m_pNoCrossData);
    EXPECT_EQ(0, map.m_Params.wFlags & FIELDFLAG_NOCROSS);
    EXPECT_TRUE(capture.Contains("No Cross Allocation failed!", LOGTO_STDERR));
    // Every check without a grid says so and answers "not marked".
    capture.Clear();
    EXPECT_EQ(0, map.IsMarked(0, 0));
    map.Visit(0, 0);
    EXPECT_TRUE(capture.Contains("No-Cross Array is NULL", LOGTO_STDOUT));
}

TEST_F(CEngineNoCrossMapTest, NullBlockGivesNoMap)
{
    CLogCapture capture;
    CNoCross map(nullptr);
    EXPECT_TRUE(capture.Contains("Assert Fired pParams, with Message:pParams is NULL!, in File:src/NoCross,Line:18"));
    EXPECT_EQ(nullptr, map.m_pNoCrossData);
}

class CEngineVisitTest : public CConfigTest {
protected:
    void SetUp() override
    {
        SetConfigInt("TalLens", 2);
        tagFIELDPARAMS block = NoCrossBlock(300);
        m_pMap.reset(new CNoCross(&block));
        ASSERT_NE(nullptr, m_pMap->m_pNoCrossData);
    }
    void Visit(int column, int row) { m_pMap->Visit(X(column), Y(row)); }
    bool Marked(int column, int row) { return m_pMap->IsMarked(X(column), Y(row)) != 0; }
    int X(int column) const { return CountOfColumn(column, m_pMap->m_nRowBytes); }
    int Y(int row) const { return CountOfRow(row, m_pMap->m_nRows); }
    std::unique_ptr<CNoCross> m_pMap;
};

TEST_F(CEngineVisitTest, CellIsMarkedFourVisitsLaterWithItsNeighbours)
{
    const int columns[] = {10, 20, 30, 40, 50};
    for (int c : columns)
        Visit(c, 100);
    EXPECT_TRUE(Marked(10, 100));
    EXPECT_TRUE(Marked(11, 100));
    EXPECT_TRUE(Marked(9, 100));
    EXPECT_TRUE(Marked(10, 101));
    EXPECT_TRUE(Marked(10, 99));
    EXPECT_FALSE(Marked(11, 101));
    for (int c : {20, 30, 40, 50})
        EXPECT_FALSE(Marked(c, 100)) << c;
    m_pMap->Flush();
    for (int c : {20, 30, 40, 50})
        EXPECT_TRUE(Marked(c, 100)) << c;
}

TEST_F(CEngineVisitTest, RepeatedCellCountsOnce)
{
    Visit(5, 5);
    Visit(5, 5);
    Visit(15, 5);
    Visit(25, 5);
    Visit(35, 5);
    EXPECT_FALSE(Marked(5, 5));
    Visit(45, 5);
    EXPECT_TRUE(Marked(5, 5));
}

TEST_F(CEngineVisitTest, EdgesOfTheDacRange)
{
    // The last column and row, and counts beyond the range, stay inside the grid.
    m_pMap->Visit(32767, 32767);
    m_pMap->Visit(-32768, -32768);
    for (int i = 0; i < 3; ++i)
        m_pMap->Visit(i * 5000, 0);
    EXPECT_TRUE(m_pMap->IsMarked(32767, 32767));
    m_pMap->Flush();
    EXPECT_TRUE(m_pMap->IsMarked(-32767, -32767));
}

// The widest grid, that of the widest user field the head takes (a wider
// side is the default one): the cell of a count near the edge stays inside
// its row.
TEST_F(CEngineNoCrossMapTest, WideGridCellsStayInside)
{
    SetConfigInt("TalLens", 128);
    SetConfigFloat("UserFieldWidth", 1200.0f);
    SetConfigFloat("UserFieldHeight", 4.0f);
    tagFIELDPARAMS block = NoCrossBlock(0);
    CNoCross map(&block);
    ASSERT_NE(nullptr, map.m_pNoCrossData);
    ASSERT_EQ(1969, map.m_nRowBytes) << "1200 mm in cells of 0.003 in";
    map.Visit(32767, 0);
    for (int i = 1; i <= 4; ++i)
        map.Visit(32767 - 1000 * i, 0);
    EXPECT_TRUE(map.IsMarked(32767, 0));
    EXPECT_FALSE(map.IsMarked(32767 - 1000, 0));
}

class CEngineBlankingTest : public CEngineTest {
protected:
    void SetUp() override
    {
        MakeEngine(SERVO_PATH);
        tagFIELDPARAMS block = NoCrossBlock(300);
        m_pEngine->SetFieldParams(&block);
        ASSERT_TRUE(m_pEngine->m_pfnOutput == CMarkEngine::s_apfnOutputs[CMarkEngine::OUTPUT_NOCROSS]);
        m_pEngine->m_wChainStep = 77;
        // A marked horizontal stroke through the middle of the field.
        for (int x = -5000; x <= 5000; x += 50)
            m_pEngine->AppendPacket(Vector(x, 0, 1000));
        m_pEngine->AddVector(25, 0, -1000, 0);
        m_iFirst = Packets().size();
    }
    // Packets sent after the stroke.
    std::vector<SServoPacket> After() const
    {
        std::vector<SServoPacket> all = Packets();
        return std::vector<SServoPacket>(all.begin() + static_cast<long>(m_iFirst), all.end());
    }
    static int Power(const SServoPacket& p) { return 16 * p.abBytes[0] + (p.abBytes[3] >> 4); }
    static int Time(const SServoPacket& p) { return p.abBytes[2] + 256 * (p.abBytes[3] & 0xF); }
    size_t m_iFirst = 0;
};

// A vertical stroke crosses it: rows 323 to 325 (y -200 to 101) are marked.
TEST_F(CEngineBlankingTest, CrossingStrokeIsBlanked)
{
    for (int y = -1000; y <= 1000; y += 50)
        m_pEngine->AppendPacket(Vector(0, y, 1000));
    m_pEngine->AddVector(25, 3000, 3000, 0);
    std::vector<SServoPacket> sent = After();
    ASSERT_EQ(42u, sent.size());
    for (int j = 0; j <= 40; ++j) {
        const SServoPacket& p = sent[static_cast<size_t>(j)];
        int y = -1000 + 50 * j;
        if (y == -200) {
            // The edge of the blanked run: the chain's end dwell, laser on.
            EXPECT_EQ(1000, Power(p));
            EXPECT_EQ(77, Time(p));
        } else if (y > -200 && y < 100) {
            EXPECT_EQ(0, Power(p)) << y;
            EXPECT_EQ(y, p.Y());
            EXPECT_EQ(25, Time(p));
        } else if (y == 100) {
            // The run's last packet jumps to the first free one.
            EXPECT_EQ(0, Power(p));
            EXPECT_EQ(150, p.Y());
            EXPECT_EQ(77, Time(p));
        } else {
            EXPECT_EQ(1000, Power(p)) << y;
            EXPECT_EQ(y, p.Y());
            EXPECT_EQ(25, Time(p));
        }
    }
}

TEST_F(CEngineBlankingTest, ExemptStrokeIsOnlyRecorded)
{
    m_pEngine->m_bNoCrossActive = 0;
    for (int y = -1000; y <= 1000; y += 50)
        m_pEngine->AppendPacket(Vector(0, y, 1000));
    m_pEngine->AddVector(25, 3000, 3000, 0);
    for (const SServoPacket& p : After()) {
        if (p.X() == 0) {
            EXPECT_EQ(1000, Power(p)) << p.Y();
        }
    }
    // What it marked counts for the next stroke.
    EXPECT_TRUE(m_pEngine->m_pNoCross->IsMarked(0, -1000));
}

TEST_F(CEngineBlankingTest, ResetStartsEachPieceWithAnEmptyMap)
{
    m_pEngine->ResetNoCross();
    // The piece's last position leaves as a laser-off packet first.
    ASSERT_EQ(1u, After().size());
    EXPECT_EQ(0, Power(After()[0]));
    for (int y = -1000; y <= 1000; y += 50)
        m_pEngine->AppendPacket(Vector(0, y, 1000));
    m_pEngine->AddVector(25, 3000, 3000, 0);
    std::vector<SServoPacket> sent = After();
    ASSERT_EQ(43u, sent.size());
    for (size_t j = 1; j <= 41; ++j)
        EXPECT_EQ(1000, Power(sent[j])) << sent[j].Y();
}

TEST_F(CEngineBlankingTest, JumpEndsTheScanAndTimingPacketsStay)
{
    for (int y = -400; y <= -100; y += 50)
        m_pEngine->AppendPacket(Vector(0, y, 1000));
    m_pEngine->SetLaserOnDelay(300);
    m_pEngine->AppendPacket(Vector(0, -50, 1000));
    m_pEngine->AppendPacket(Vector(0, 0, 1000));
    m_pEngine->AppendPacket(Vector(0, 0, 0));  // a jump
    m_pEngine->AppendPacket(Vector(0, 50, 1000));
    m_pEngine->AppendPacket(Vector(0, 0, 1000));
    m_pEngine->AddVector(25, 3000, 3000, 0);
    std::vector<SServoPacket> sent = After();
    ASSERT_EQ(14u, sent.size());
    std::vector<int> powers;
    for (const SServoPacket& p : sent)
        powers.push_back(p.IsVector() ? Power(p) : -1);
    // -400 .. -250 free, -200 the dwell edge, then blanked up to the jump.
    EXPECT_EQ((std::vector<int>{1000, 1000, 1000, 1000, 1000, 0, 0, -1, 0, 0, 0, 1000, 1000, 0}), powers);
    EXPECT_EQ(77, Time(sent[4]));
    EXPECT_EQ(0x40u, sent[7].Command());
    EXPECT_EQ(300, sent[7].abBytes[2] | (sent[7].abBytes[3] << 8));
}

}  // namespace

namespace {

class CEngineNoMapTest : public CEngineTest {};

// The no-cross flag with a lens that has no map entry, or a grid too large:
// there is no map, nothing says so per packet, and the packets leave as
// they were made.
TEST_F(CEngineNoMapTest, WithoutAMapPacketsLeaveUnchangedAndSilently)
{
    struct {
        int lens;
        float fieldSize;  // UserFieldWidth and UserFieldHeight, 0 to keep the lens's
    } cases[] = {{255, 0.0f}, {48, 0.0f}, {128, 1200.0f}};
    for (const auto& c : cases) {
        m_pEngine.reset();
        if (fdXil >= 0)
            DevClose(fdXil);
        fdXil = -1;
        SetConfigInt("TalLens", c.lens);
        if (c.fieldSize > 0.0f) {
            SetConfigFloat("UserFieldWidth", c.fieldSize);
            SetConfigFloat("UserFieldHeight", c.fieldSize);
        }
        CMarkEngine& e = MakeEngine(SERVO_PATH);
        tagFIELDPARAMS block = NoCrossBlock(300);
        e.SetFieldParams(&block);
        CLogCapture capture;
        const size_t first = Packets().size();
        // The same stroke twice: with a map the second pass would be blanked.
        for (int pass = 0; pass < 2; ++pass) {
            for (int x = -5000; x <= 5000; x += 50)
                e.AppendPacket(Vector(x, 0, 1000));
            e.AddVector(25, 0, -1000, 0);
        }
        e.FlushPackets();
        std::vector<SServoPacket> all = Packets();
        ASSERT_EQ(first + 2 * 202, all.size()) << c.lens;
        for (size_t i = first; i < all.size(); ++i) {
            const int power = 16 * all[i].abBytes[0] + (all[i].abBytes[3] >> 4);
            EXPECT_EQ((i - first) % 202 == 201 ? 0 : 1000, power) << c.lens << " packet " << i - first;
        }
        EXPECT_FALSE(capture.Contains("No-Cross Array is NULL")) << c.lens;
    }
}

}  // namespace
