// Lens records as the servo receives them, and the correction of points
// read back from the servo.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "LensCorrection.h"
#include "Log.h"
#include "ServoFixture.h"
#include "ServoPackets.h"

namespace {

// Checks the optical correction at two ends: the 8-byte records a lens code writes to the servo,
// and the arithmetic that corrects points read back. The record tests open their own handle on the
// servo device, let the lens write through it, then recover the bytes from the servo log. That log
// is the shared state, and Send expects exactly one write in it, so a test that sends repeatedly
// must clear it in between. The point test needs neither device nor log.
class LensRecordsTest : public CServoHeadTest {
protected:
    void SetUp() override
    {
        StartHead(false);
        m_fdServo = DevOpen("/dev/servo", O_RDWR);
        // A fatal failure in SetUp skips the test body, so no test runs by accident with -1, a
        // handle value that has a test of its own.
        ASSERT_GE(m_fdServo, 0);
    }
    void TearDown() override
    {
        DevClose(m_fdServo);
        CServoHeadTest::TearDown();
    }
    // The bytes of the one write the lens made.
    std::vector<uint8_t> Send(int code)
    {
        EXPECT_EQ(1, CLensCorrection(code).SendToServo(m_fdServo));
        std::vector<std::string> writes = FilterLines(ReadServoLog(m_Root.Path()), "write ");
        EXPECT_EQ(1u, writes.size());
        // The EXPECT above lets the run continue, so an empty log yields an empty vector here
        // instead of calling back() on nothing. Callers assert the size before they index.
        return writes.empty() ? std::vector<uint8_t>() : ServoWriteBytes(writes.back());
    }
    // Bytes 2-3 hold the sum of the record's other three little-endian words, cut to 16 bits. For
    // 200.0 under tag 0x70 that is 0x7000 + 0x4348 + 0x0000 = 0xB348.
    static void ExpectCheckWord(const uint8_t* r)
    {
        unsigned sum = (r[0] | (r[1] << 8)) + (r[4] | (r[5] << 8)) + (r[6] | (r[7] << 8));
        EXPECT_EQ(sum & 0xFFFF, static_cast<unsigned>(r[2] | (r[3] << 8)));
    }

    int m_fdServo = -1;
};

TEST_F(LensRecordsTest, CoefficientSetsOfEveryLensCode)
{
    const float kZero[4] = {0, 0, 0, 0};
    const float kLens2[4] = {-1.28378003e-11f, 3.84206007e-22f, 3.97055014e-21f, -8.39818997e-22f};
    const float kLens2Y[4] = {-3.3133999e-11f, -2.30281004e-21f, 8.57164032e-24f, 1.04794001e-20f};
    struct Case {
        int code;
        float a0, a1, b0, b1;
        const float* higherX;  // a2..a5
        const float* higherY;  // b2..b5
    } cases[] = {
        {2, 0.807111323f, -3.65408988e-11f, 0.999345839f, 1.65505006e-11f, kLens2, kLens2Y},
        {4, 0.793299973f, -4.84020012e-11f, 0.97913003f, 8.75390038e-12f, kZero, kZero},
        {5, 0.809390008f, -2.31920004e-11f, 0.999599993f, 3.12639983e-11f, kZero, kZero},
        {6, 0.494569987f, -6.53700022e-13f, 0.610870004f, 1.02029999e-11f, kZero, kZero},
        {7, 0.766539991f, -1.79059996e-11f, 0.946200013f, 2.73700004e-11f, kZero, kZero},
        {128, 1, 0, 1, 0, kZero, kZero},
        {255, 1, 0, 1, 0, kZero, kZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ResetStandIns();
        // Without deleting the log, the second code would find two writes and fail the count in
        // Send. The reopened handle goes back into m_fdServo, so TearDown closes the current one.
        unlink(m_Root.SimFile("servo.log").c_str());
        DevClose(m_fdServo);
        m_fdServo = DevOpen("/dev/servo", O_RDWR);
        std::vector<uint8_t> bytes = Send(c.code);
        ASSERT_EQ(96u, bytes.size());
        for (int j = 0; j < 12; ++j) {
            const uint8_t* r = &bytes[8 * j];
            EXPECT_EQ(j, r[0]);
            EXPECT_EQ('H', r[1]);
            ExpectCheckWord(r);
        }
        // X and Y alternate.
        EXPECT_EQ(c.a0, RecordFloat(&bytes[4]));
        EXPECT_EQ(c.b0, RecordFloat(&bytes[8 + 4]));
        EXPECT_EQ(c.a1, RecordFloat(&bytes[16 + 4]));
        EXPECT_EQ(c.b1, RecordFloat(&bytes[24 + 4]));
        // The higher terms fill records 4 to 11: k = 0 reads X from record 4 and Y from 5, k = 3
        // reads records 10 and 11. Sets with zero terms still send all twelve.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(c.higherX[k], RecordFloat(&bytes[8 * (4 + 2 * k) + 4]));
            EXPECT_EQ(c.higherY[k], RecordFloat(&bytes[8 * (5 + 2 * k) + 4]));
        }
    }
}

TEST_F(LensRecordsTest, CoefficientValueTravelsHighHalfFirst)
{
    std::vector<uint8_t> bytes = Send(2);
    ASSERT_EQ(96u, bytes.size());
    float a0 = 0.807111323f;
    uint32_t bits;
    // Copying the bits gives 0x3F4E9ED9, so the expected value bytes are 4E 3F D9 9E: high half
    // first, low byte first within each half.
    memcpy(&bits, &a0, 4);
    EXPECT_EQ(0x00, bytes[0]);
    EXPECT_EQ(0x48, bytes[1]);
    EXPECT_EQ((bits >> 16) & 0xFF, bytes[4]);
    EXPECT_EQ(bits >> 24, bytes[5]);
    EXPECT_EQ(bits & 0xFF, bytes[6]);
    EXPECT_EQ((bits >> 8) & 0xFF, bytes[7]);
}

TEST_F(LensRecordsTest, NoLensSendsTheWorkingDistanceInMillimetres)
{
    WriteConfig(m_Root, "\tTalLens=48\n\tWorkingDistance=7.874016\n");
    std::vector<uint8_t> bytes = Send(48);
    ASSERT_EQ(8u, bytes.size());
    EXPECT_EQ(0, bytes[0]);
    EXPECT_EQ(0x70, bytes[1]);
    ExpectCheckWord(bytes.data());
    // 200.0 is 0x43480000: the high half 0x4348 comes first.
    EXPECT_EQ((std::vector<uint8_t>{0x48, 0x43, 0x00, 0x00}), std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));
}

TEST_F(LensRecordsTest, NoLensWithoutAWorkingDistanceUsesTwoHundredMillimetres)
{
    WriteConfig(m_Root, "\tTalLens=48\n");
    std::vector<uint8_t> bytes = Send(48);
    ASSERT_EQ(8u, bytes.size());
    // The default distance gives about 200.0001, several float steps from 200, so the product is
    // compared rather than exact bytes.
    EXPECT_FLOAT_EQ(7.87402f * 25.4f, RecordFloat(&bytes[4]));
}

TEST_F(LensRecordsTest, NoServoHandleWritesNothing)
{
    CLogCapture log;
    // SetUp has left a working handle open, so the empty write list below also shows that -1 does
    // not fall back to it.
    EXPECT_EQ(0, CLensCorrection(2).SendToServo(-1));
    EXPECT_EQ(0, CLensCorrection(48).SendToServo(-1));
    EXPECT_TRUE(log.Contains("Could not open servo to transmit Optical Correction Coefficients", LOGTO_STDERR));
    EXPECT_TRUE(log.Contains("Could not open servo to transmit No Lens Working Distance", LOGTO_SYSLOG));
    EXPECT_TRUE(FilterLines(ReadServoLog(m_Root.Path()), "write ").empty());
}

// The expected figures fit x / (a0 + a1*y*y), then y / (b0 + b1*x*x) with the new x. For code 2,
// 10000 / (0.80711 - 0.01462) gives 12618 and 20000 / (0.99935 + 0.00263) gives 19960.
TEST(CorrectLensPointTest, PointsReadBackFromTheServo)
{
    struct Case {
        int code, x, y;
        int result, cx, cy;
    } cases[] = {
        {48, 100, 200, 0, 100, 200},           // no lens: untouched
        {128, 1234, -567, 1, 1234, -567},      // identity set
        {255, -32767, 32767, 1, -32767, 32767},
        {2, 10000, 20000, 1, 12618, 19960},    // y uses the corrected x
        {2, -10000, -20000, 1, -12618, -19960},  // truncated toward zero
        {6, 1000, -500, 1, 2021, -818},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        int x = c.x, y = c.y;
        EXPECT_EQ(c.result, CorrectLensPoint(&x, &y, c.code));
        EXPECT_EQ(c.cx, x);
        EXPECT_EQ(c.cy, y);
    }
}

}  // namespace
