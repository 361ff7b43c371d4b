// Digital patterns through the FPGA stand-in, the node geometry helpers and
// the span queue.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "CString.h"
#include "Device.h"
#include "EngineTestTools.h"
#include "Log.h"
#include "MarkFuncs.h"
#include "general.h"
#include "sim/FpgaSim.h"

namespace {

// Fixture for digital patterns. The head-ready flag is global and changes which bits are written,
// so it is cleared before and after each test.
class CEnginePatternTest : public CEngineTest {
protected:
    void SetUp() override { g_bHeadReadyOutput = 0; }
    void TearDown() override { g_bHeadReadyOutput = 0; }
    void SetInputs(const char* lines) { m_Root.WriteFile("/sim/inputs", std::string(lines) + "\n"); }
    std::vector<std::string> Requests(const std::string& code) const { return FilterLines(FpgaLog(), code); }
    // Writes the outputs through the device directly, so a test can start from a known word
    // without using the pattern code it is about to check.
    void SetOutputsWord(int word)
    {
        int fd = DevOpen("/dev/Xilinx", O_RDWR);
        DevIoctl(fd, FPGA_WRITE_OUTPUTS, word);
        DevClose(fd);
    }
};

TEST_F(CEnginePatternTest, TestInputsNow)
{
    struct {
        const char* inputs;
        const char* pattern;
        int result;
    } cases[] = {
        {"10000000", "1-------", 1},
        {"11111111", "1-------", 1},
        {"01111111", "1-------", 0},
        {"10100000", "1-1-0---", 1},
        {"10101000", "1-1-0---", 0},
        {"11111111", "--------", 0},
        {"11111111", "1-", 0},
        {"11111111", "1--------", 0},
    };
    for (const auto& c : cases) {
        SetInputs(c.inputs);
        EXPECT_EQ(c.result, TestDigitalInputs(c.pattern, 0)) << c.inputs << " " << c.pattern;
    }
}

// Number of times CountingFpga has opened the device. It is a global because the factory is a
// plain function.
int g_iOpens = 0;

// Counts the open and still returns the working simulation, so the last check in the test below
// gets a real answer.
std::unique_ptr<CDeviceStandIn> CountingFpga(const char*, int)
{
    ++g_iOpens;
    return CFpgaSim::Open();
}

// A pattern that cannot match is turned down before the device is opened, and with a time-out it
// does not wait either. The valid pattern at the end shows that the counter works.
TEST_F(CEnginePatternTest, NothingToDoOpensNothing)
{
    SetStandInFactory("/dev/Xilinx", CountingFpga);
    g_iOpens = 0;
    EXPECT_EQ(0, TestDigitalInputs("10", 0));
    EXPECT_EQ(0, TestDigitalInputs("--------", 100));
    EXPECT_EQ(0, g_iOpens);
    EXPECT_EQ(1, TestDigitalInputs("0-------", 0));
    EXPECT_EQ(1, g_iOpens);
    SetStandInFactory("/dev/Xilinx", nullptr);
}

TEST_F(CEnginePatternTest, TimedTestWaitsInTheFpga)
{
    SetInputs("00000000");
    m_Root.WriteFile("/sim/inputs.script", "20 01000000\n");
    EXPECT_EQ(1, TestDigitalInputs("-1------", 2000));
    EXPECT_EQ((std::vector<std::string>{"0xAF54 514"}), Requests("0xAF54"));
    EXPECT_EQ(0, TestDigitalInputs("1-------", 30));
}

// Outputs occupy the high byte of the word: the first character is 0x0100, the eighth 0x8000. The
// new state is built from the current one, and when nothing would change the call succeeds without
// a write.
TEST_F(CEnginePatternTest, SetOutputsChangesOnlyWhatDiffers)
{
    EXPECT_TRUE(SetOrWaitDigitalPattern(CString("-------1"), PATTERN_SET_OUTPUTS));
    EXPECT_EQ(0x8000u, CFpgaSim::Instance().GetOutputs());
    // Already on: nothing written.
    EXPECT_TRUE(SetOrWaitDigitalPattern(CString("-------1"), PATTERN_SET_OUTPUTS));
    EXPECT_EQ(1u, Requests("0xAF50").size());
    EXPECT_TRUE(SetOrWaitDigitalPattern(CString("1-0----0"), PATTERN_SET_OUTPUTS));
    EXPECT_EQ(0x0100u, CFpgaSim::Instance().GetOutputs());
    // The line feeds on both sides make sure a whole line of the file is matched.
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/outputs").find("\n0x0100\n"));
}

// While the flag is set, bit 0x4000 survives each write. Setting the first output as well gives
// 0x4100, which is 16640.
TEST_F(CEnginePatternTest, HeadReadyBitIsKept)
{
    g_bHeadReadyOutput = 1;
    SetOutputsWord(0x4000);
    // Line 6 is the head-ready output: switching it off still writes the bit.
    EXPECT_TRUE(SetOrWaitDigitalPattern(CString("------0-"), PATTERN_SET_OUTPUTS));
    EXPECT_EQ("0xAF50 16384", Requests("0xAF50").back());
    EXPECT_TRUE(SetOrWaitDigitalPattern(CString("1-------"), PATTERN_SET_OUTPUTS));
    EXPECT_EQ("0xAF50 16640", Requests("0xAF50").back());
}

// Each refusal has its own reason: no line named, four characters instead of eight, and a mode
// that is not supported. None of them may touch the outputs.
TEST_F(CEnginePatternTest, RefusedPatternsAndModes)
{
    EXPECT_FALSE(SetOrWaitDigitalPattern(CString("--------"), PATTERN_SET_OUTPUTS));
    EXPECT_FALSE(SetOrWaitDigitalPattern(CString("1111"), PATTERN_SET_OUTPUTS));
    EXPECT_FALSE(SetOrWaitDigitalPattern(CString("11111111"), 1));
    EXPECT_TRUE(Requests("0xAF50").empty());
}

// A stand-in whose I/O read fails.
class CBrokenFpga : public CDeviceStandIn {
public:
    int Ioctl(unsigned long request, intptr_t arg) override
    {
        if (request == FPGA_READ_IO) {
            errno = EIO;
            return -1;
        }
        return CFpgaSim::Instance().Ioctl(request, arg);
    }
};

std::unique_ptr<CDeviceStandIn> BrokenFpga(const char*, int) { return std::make_unique<CBrokenFpga>(); }

// The word to write is worked out from the word read. Writing after a failed read would change
// outputs the pattern does not name, so the call must report failure and leave them alone.
TEST_F(CEnginePatternTest, FailedReadWritesNoOutputs)
{
    SetStandInFactory("/dev/Xilinx", BrokenFpga);
    CLogCapture capture;
    EXPECT_FALSE(SetOrWaitDigitalPattern(CString("1-------"), PATTERN_SET_OUTPUTS));
    SetStandInFactory("/dev/Xilinx", nullptr);
    EXPECT_TRUE(Requests("0xAF50").empty());
    EXPECT_TRUE(capture.Contains("Could not read the digital outputs, err:5", LOGTO_STDERR));
}

// Waiting for inputs goes through the servo link, so an engine has to exist first. Mask 0x81 and
// value 0x80 make 0x8180, which is 33152.
TEST_F(CEnginePatternTest, WaitModeUsesTheServoLinksWait)
{
    MakeEngine(SERVO_PATH);
    SetInputs("00000000");
    m_Root.WriteFile("/sim/inputs.script", "20 00000001\n");
    EXPECT_TRUE(SetOrWaitDigitalPattern(CString("0------1"), PATTERN_WAIT_INPUTS));
    // Mask 0x81, value 0x80; no time-out.
    EXPECT_EQ((std::vector<std::string>{"0xAF54 33152"}), Requests("0xAF54"));
}

// For outputs the word holds just the bits to switch on. For inputs the high byte is the mask and
// the low byte the wanted levels. Inverting swaps 1 and 0 but not the mask: "1-0-----" changes
// from 0x0501 to 0x0504. Bad lengths and modes give 0.
TEST(EnginePatternBitsTest, OutputAndInputWords)
{
    struct {
        const char* pattern;
        int mode;
        BOOL invert;
        int word;
    } cases[] = {
        {"1-0-----", PATTERN_SET_OUTPUTS, FALSE, 0x0100},
        {"1-0-----", PATTERN_SET_OUTPUTS, TRUE, 0x0400},
        {"1-0-----", PATTERN_WAIT_INPUTS, FALSE, 0x0501},
        {"1-0-----", PATTERN_WAIT_INPUTS, TRUE, 0x0504},
        {"11111111", PATTERN_WAIT_INPUTS, FALSE, 0xFFFF},
        {"--------", PATTERN_SET_OUTPUTS, FALSE, 0},
        {"101", PATTERN_WAIT_INPUTS, FALSE, 0},
        {"11111111", 1, FALSE, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.word, PatternToIOBits(CString(c.pattern), c.mode, c.invert)) << c.pattern << " " << c.mode;
}

// Two by two factors, then the shift in X and Y, then the flag.
const SAffineMatrix kIdentity = {1, 0, 0, 1, 0, 0, 0};

// The flags combine as an exclusive or, so two set flags cancel each other.
TEST(EngineMatrixTest, IdentityProductAndFlags)
{
    SAffineMatrix m = {2, 3, 4, 5, 6, 7, 0};
    struct {
        int flagA, flagB, flag;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 0}};
    for (const auto& c : cases) {
        SAffineMatrix a = kIdentity, b = m;
        a.iFlag = c.flagA;
        b.iFlag = c.flagB;
        SAffineMatrix r = MultiplyMatrix(a, b);
        // Compares the six floats and leaves out the flag that follows them. Exact equality is
        // fair here, as multiplying by 1 and adding 0 does not round.
        EXPECT_EQ(0, memcmp(&m, &r, 6 * sizeof(float)));
        EXPECT_EQ(c.flag, r.iFlag);
    }
    // B applies first: scale by 2, then shift by (1, 0).
    SAffineMatrix scale = {2, 0, 0, 2, 0, 0, 0};
    SAffineMatrix shift = {1, 0, 0, 1, 1, 0, 0};
    SAffineMatrix r = MultiplyMatrix(shift, scale);
    EXPECT_EQ(2.0f, r.m11);
    EXPECT_EQ(1.0f, r.dx);
    // In the other order the shift is doubled as well, so dx becomes 2. The two results together
    // fix the order of the arguments.
    r = MultiplyMatrix(scale, shift);
    EXPECT_EQ(2.0f, r.dx);
}

// Makes a node whose start, centre and foci lie one unit beyond its point in X and Y, so a test
// can tell which of them were moved. Fields not set here are zero.
TEXTNODE Node(uint32_t kind, float x, float y)
{
    TEXTNODE n = {};
    n.nKind = kind;
    n.fX = x;
    n.fY = y;
    n.fStartX = n.fCentreX = n.fFocus1X = n.fFocus2X = x + 1;
    n.fStartY = n.fCentreY = n.fFocus1Y = n.fFocus2Y = y + 1;
    n.fLeft = 10;
    n.fRight = 20;
    return n;
}

// The matrix maps x to 5 - x. A mirror turns clockwise into counter-clockwise, so the reverse bit
// of an arc is toggled while other kinds keep theirs. The first node goes from 1 to 4, and the
// start of the first arc from 3 to 2.
TEST(EngineTextNodeTest, MirrorFlipsArcDirectionOnly)
{
    TEXTNODE nodes[] = {Node(TEXTNODE_MOVE, 1, 1), Node(TEXTNODE_ARC, 2, 0), Node(TEXTNODE_ARC | TEXTNODE_ARC_REVERSE, 0, 2),
                        Node(TEXTNODE_LINE, 3, 3)};
    SAffineMatrix mirror = {-1, 0, 0, 1, 5, 0, 0};
    TransformTextNodes(mirror, nodes, 4);
    EXPECT_EQ(TEXTNODE_MOVE, nodes[0].nKind);
    EXPECT_EQ(TEXTNODE_ARC | TEXTNODE_ARC_REVERSE, nodes[1].nKind);
    EXPECT_EQ(TEXTNODE_ARC, nodes[2].nKind);
    EXPECT_EQ(TEXTNODE_LINE, nodes[3].nKind);
    EXPECT_EQ(4.0f, nodes[0].fX);
    // Arcs move their start, centre and foci too; lines only their point.
    EXPECT_EQ(2.0f, nodes[1].fStartX);
    EXPECT_EQ(2.0f, nodes[1].fFocus2X);
    EXPECT_EQ(4.0f, nodes[3].fStartX);
    // The glyph box stays.
    EXPECT_EQ(10.0f, nodes[1].fLeft);
}

// Compares the complete node, so a flipped arc direction would show as well as a moved point.
TEST(EngineTextNodeTest, IdentityChangesNothing)
{
    TEXTNODE node = Node(TEXTNODE_ARC, 2, 3);
    TEXTNODE before = node;
    TransformTextNodes(kIdentity, &node, 1);
    EXPECT_EQ(0, memcmp(&before, &node, sizeof(node)));
}

// Without glyphs the box encloses the node points. As soon as there are glyphs their boxes alone
// count: the line node at 0 does not pull fMinX below 5, and the glyph with no rows does not push
// fMaxX to 99.
TEST(EngineTextNodeTest, ExtentsOfPointsOrGlyphBoxes)
{
    TEXTNODE moves[] = {Node(TEXTNODE_MOVE, 1, 5), Node(TEXTNODE_LINE, -2, 7), Node(TEXTNODE_LINE, 4, 6)};
    SBoxF box = GetTextNodesExtents(moves, 3);
    EXPECT_EQ(-2.0f, box.fMinX);
    EXPECT_EQ(5.0f, box.fMinY);
    EXPECT_EQ(4.0f, box.fMaxX);
    EXPECT_EQ(7.0f, box.fMaxY);

    TEXTNODE glyphs[] = {Node(TEXTNODE_LINE, 0, 0), Node(TEXTNODE_GLYPH, 0, 0), Node(TEXTNODE_GLYPH, 0, 0)};
    glyphs[0].fTop = 1;
    glyphs[0].fBottom = 2;
    glyphs[1].nRows = 3;
    glyphs[1].fLeft = 5;
    glyphs[1].fBottom = 9;
    glyphs[2].nRows = 0;  // no content: not counted
    glyphs[2].fRight = 99;
    box = GetTextNodesExtents(glyphs, 3);
    EXPECT_EQ(5.0f, box.fMinX);
    EXPECT_EQ(0.0f, box.fMinY);
    EXPECT_EQ(20.0f, box.fMaxX);
    EXPECT_EQ(9.0f, box.fMaxY);
}

// Angles are in hundredths of a degree, so 9000 is a quarter turn, and a positive one takes the X
// axis to the Y axis. The tolerance allows for rounding in sine and cosine.
TEST(EngineRotationTest, QuarterTurns)
{
    SPointF p = RotatePointAbout(SPointF{1, 0}, SPointF{0, 0}, 9000);
    EXPECT_NEAR(0.0f, p.fX, 1e-4);
    EXPECT_NEAR(1.0f, p.fY, 1e-4);
    p = RotatePointAbout(SPointF{3, 2}, SPointF{2, 2}, 18000);
    EXPECT_NEAR(1.0f, p.fX, 1e-4);
    EXPECT_NEAR(2.0f, p.fY, 1e-4);
    // The vector is not moved back to the origin.
    p = RotateVector(SPointF{3, 2}, SPointF{2, 2}, 9000);
    // RotatePointAbout would give a point near (2, 2). Here the result is a bare direction of
    // length 1.
    EXPECT_NEAR(0.0f, p.fX, 1e-4);
    EXPECT_NEAR(-1.0f, p.fY, 1e-4);
}

// Fills and empties a queue made for three spans four times over, so its positions run past the
// end of the ring. A full queue must not look empty, and IsEmpty has to work before Create too.
TEST(EngineSpanQueueTest, FifoAcrossTheWrap)
{
    CSpanQueue queue;
    EXPECT_TRUE(queue.IsEmpty());
    ASSERT_TRUE(queue.Create(3));
    EXPECT_TRUE(queue.IsEmpty());
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 3; ++i)
            queue.Push(i, i + 10, round);
        for (int i = 0; i < 3; ++i) {
            ASSERT_FALSE(queue.IsEmpty());
            SSpan s = queue.Pop();
            EXPECT_EQ(i, s.iLeft);
            EXPECT_EQ(i + 10, s.iRight);
            EXPECT_EQ(round, s.iRow);
        }
        EXPECT_TRUE(queue.IsEmpty());
    }
    EXPECT_FALSE(queue.Create(-1));
}

// More pending spans than the ring was made for: it grows and keeps every
// span in order, also when the pending ones wrap round its end.
TEST(EngineSpanQueueTest, FullRingGrows)
{
    CSpanQueue queue;
    ASSERT_TRUE(queue.Create(3));
    // One span in and out moves the start away from the first slot, so the pending spans wrap
    // before the ring grows. Growing by a plain copy of the storage would then mix up their order.
    queue.Push(-1, -1, -1);
    queue.Pop();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(queue.Push(i, i + 1, i + 2));
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(queue.IsEmpty());
        SSpan s = queue.Pop();
        EXPECT_EQ(i, s.iLeft);
        EXPECT_EQ(i + 2, s.iRow);
    }
    EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
