// Field block, drawing transform, count conversions, lens selection and the
// engine's tables.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "EngineTestTools.h"
#include "Log.h"
#include "MarkLogFile.h"
#include "TrigTables.h"

namespace {

// Runs each case on a desk-build engine. Setting a field block also makes the engine take up the
// configured TalLens, so a case changes the lens by setting that value first and calling SetBlock
// after it.
class CEngineFieldTest : public CEngineTest {
protected:
    void SetUp() override { MakeEngine(DESK_BUILD); }
    void SetBlock(int flags, int rotation = 0)
    {
        tagFIELDPARAMS block = FieldBlock(flags, rotation);
        m_pEngine->SetFieldParams(&block);
    }
};

TEST_F(CEngineFieldTest, TablesAtTheirSamplePoints)
{
    CMarkEngine& e = *m_pEngine;
    // The one program-wide cosine table, built from single-precision values.
    EXPECT_EQ(CosTableData(), e.m_pCosTable);
    // The index is the angle in hundredths of a degree and 16384 stands for 1.0. Entry 6000 is
    // 8191, one short of half the scale, and the angle cases below rely on that same value.
    EXPECT_EQ(16384, e.m_pCosTable[0]);
    EXPECT_EQ(8191, e.m_pCosTable[6000]);
    EXPECT_EQ(0, e.m_pCosTable[9000]);
    EXPECT_EQ(-16384, e.m_pCosTable[18000]);
    EXPECT_EQ(-16384, SinTable(27000));
    // The three samples fit 5729.58 / sqrt(1 - i/2048) with the fraction dropped, 5729.58 being
    // one radian in hundredths of a degree. Index 1024 gives 5729.58 * 1.41421 = 8102.8, so 8102.
    EXPECT_EQ(5729, e.m_pArcStepTable[0]);
    EXPECT_EQ(8102, e.m_pArcStepTable[1024]);
    EXPECT_EQ(259291, e.m_pArcStepTable[2047]);
    // Both ends fit sqrt(1 + (i + 1) / 8192): the first entry is already a little above 1, and the
    // last is the square root of 2.
    EXPECT_FLOAT_EQ(1.00006103515625f, e.m_pLengthTable[0]);
    EXPECT_FLOAT_EQ(1.41421354f, e.m_pLengthTable[8191]);
}

TEST_F(CEngineFieldTest, AnglesRoundToHundredthsAndWrap)
{
    CMarkEngine& e = *m_pEngine;
    // -0.004 degrees is -0.4 hundredths and rounds to 0; 359.996 rounds up to 36000, which has to
    // wrap to entry 0. -60 is read as 300 degrees, and 900 as 180.
    struct {
        float degrees, cosine;
    } cases[] = {
        {-0.004f, 1.0f},
        {359.996f, 1.0f},
        {60.0f, 8191.0f / 16384},
        {-60.0f, 8191.0f / 16384},
        {720.0f + 180.0f, -1.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(c.cosine, e.CosDeg(c.degrees)) << c.degrees;
    EXPECT_FLOAT_EQ(1.0f, e.SinDeg(90.0f));
    EXPECT_FLOAT_EQ(-1.0f, e.SinDeg(-90.0f));
    // Far beyond one turn the hundredths would not fit an int.
    EXPECT_LE(std::fabs(e.CosDeg(1.0e12f)), 1.0f);
}

TEST_F(CEngineFieldTest, FastLengths)
{
    CMarkEngine& e = *m_pEngine;
    // The first two calls swap the longer component and the signs, neither of which may change the
    // length. The zero vector is a case of its own, as it has no longer component to scale by.
    EXPECT_EQ(5, e.FastLengthInt(3, 4));
    EXPECT_EQ(5, e.FastLengthInt(-4, -3));
    EXPECT_EQ(7, e.FastLengthInt(0, -7));
    EXPECT_EQ(0, e.FastLengthInt(0, 0));
    EXPECT_EQ(92679, e.FastLengthInt(65534, 65534));
    EXPECT_NEAR(5.0f, e.FastLength(3.0f, 4.0f), 0.001f);
    EXPECT_NEAR(std::sqrt(2.0f), e.FastLength(1.5f, 1.5f) / 1.5f, 0.001f);
    EXPECT_EQ(0.0f, e.FastLength(0.0f, 0.0f));
}

// Values no integer holds are measured without converting them: NaN stays
// NaN, a huge component gives a huge length, a length beyond int saturates.
TEST_F(CEngineFieldTest, FastLengthsOfValuesBeyondIntegers)
{
    CMarkEngine& e = *m_pEngine;
    const float nan = std::nanf("");
    const float inf = INFINITY;
    EXPECT_TRUE(std::isnan(e.FastLength(nan, 1.0f)));
    EXPECT_TRUE(std::isnan(e.FastLength(1.0f, nan)));
    EXPECT_EQ(inf, e.FastLength(inf, 0.0f));
    EXPECT_EQ(inf, e.FastLength(-1.0f, -inf));
    // Squaring 3.0e30 or 1.0e20 would overflow a float, so these lengths cannot come from a plain
    // sum of squares in single precision. They are compared as ratios because one absolute
    // tolerance cannot serve such different magnitudes.
    struct {
        float dx, dy, length;
    } cases[] = {
        {1.0e20f, 0.0f, 1.0e20f},
        {-3.0e30f, 4.0e30f, 5.0e30f},
        {1.0e16f, 1.0e16f, 1.41421356e16f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(1.0, e.FastLength(c.dx, c.dy) / c.length, 0.001) << c.dx << " " << c.dy;
    // The true length is about 3.04e9, above INT_MAX. The next call uses INT_MIN + 1 because that
    // value can still be negated within an int.
    EXPECT_EQ(INT_MAX, e.FastLengthInt(INT_MAX, INT_MAX));
    EXPECT_EQ(INT_MAX, e.FastLengthInt(INT_MIN + 1, -2000000000));
}

// The identity block moves nothing; the half-field clamp still pulls a
// point beyond the field onto its edge, as on every other field.
TEST_F(CEngineFieldTest, IdentityBlockLeavesPointsAlone)
{
    SetBlock(0);
    EXPECT_EQ(1, m_pEngine->m_bIdentityTransform);
    float p[2] = {12.0f, -9.0f};
    m_pEngine->TransformToField(p, 0);
    EXPECT_EQ(12.0f, p[0]);
    EXPECT_EQ(-9.0f, p[1]);
    m_pEngine->TransformFromField(p);
    EXPECT_EQ(12.0f, p[0]);
    // The second argument turns the clamp on. The point is still (12, -9) here, so it lands on
    // half of 5.27559 and minus half of 6.49606.
    m_pEngine->TransformToField(p, 1);
    EXPECT_FLOAT_EQ(m_pEngine->m_fFieldWidth / 2, p[0]);
    EXPECT_FLOAT_EQ(-m_pEngine->m_fFieldHeight / 2, p[1]);
}

TEST_F(CEngineFieldTest, TransformCases)
{
    // Rotation is in hundredths of a degree, counterclockwise, and originX in thousandths of an
    // inch. In the second row (2, 0) lies 1 inch right of the origin (1, 0); turned by 90 degrees
    // it lies 1 inch above it, at (1, 1). Flag 0x10 inverts X and 0x08 inverts Y.
    struct {
        int flags, rotation, originX;
        float in[2];
        int clamp;
        float out[2];
    } cases[] = {
        {0x180, 9000, 0, {1, 0}, 0, {0, 1}},
        {0x180, 9000, 1000, {2, 0}, 0, {1, 1}},
        // Invert X comes after everything else, then the half-field clamp.
        {0x190, 0, 0, {4, 0}, 1, {-2.637795f, 0}},
        {0x190, 0, 0, {4, 0}, 0, {-4, 0}},
        {0x188, 0, 0, {0, 1}, 0, {0, -1}},
    };
    for (const auto& c : cases) {
        tagFIELDPARAMS block = FieldBlock(c.flags, c.rotation);
        block.sOriginX = static_cast<int16_t>(c.originX);
        m_pEngine->SetFieldParams(&block);
        EXPECT_EQ(0, m_pEngine->m_bIdentityTransform);
        float p[2] = {c.in[0], c.in[1]};
        m_pEngine->TransformToField(p, c.clamp);
        EXPECT_NEAR(c.out[0], p[0], 1e-4) << c.flags << " " << c.rotation;
        EXPECT_NEAR(c.out[1], p[1], 1e-4) << c.flags << " " << c.rotation;
        // A clamped point has lost its original position, so only the unclamped rows can be turned
        // back to their input.
        if (c.clamp)
            continue;
        m_pEngine->TransformFromField(p);
        EXPECT_NEAR(c.in[0], p[0], 1e-4);
        EXPECT_NEAR(c.in[1], p[1], 1e-4);
    }
}

TEST_F(CEngineFieldTest, DrawingRotationPacksWithinOneTurn)
{
    struct {
        float degrees;
        int packed;
    } cases[] = {{-90, 27000}, {90, 9000}, {450, 9000}, {360, 0}, {-360, 0}, {-0.5f, 35950}};
    for (const auto& c : cases) {
        SFieldSettings settings = {};
        settings.fScaleX = settings.fScaleY = 100;
        settings.fRotation = c.degrees;
        EXPECT_EQ(c.packed, PackFieldParams(settings).wRotation) << c.degrees;
    }
    SFieldSettings settings = {};
    settings.fScaleX = settings.fScaleY = 100;
    settings.fRotation = -90;
    settings.fOriginX = 0.5f;
    settings.fNoCrossGap = 0.003f;
    settings.bInvertY = 1;
    tagFIELDPARAMS block = PackFieldParams(settings);
    EXPECT_EQ(0x5064, block.wMagic);
    EXPECT_EQ(0x188, block.wFlags);
    // Each field has its own unit: the origin in thousandths (0.5 is 500), the scale in hundredths
    // of a percent (100 is 10000), the gap in ten-thousandths (0.003 is 30).
    EXPECT_EQ(500, block.sOriginX);
    EXPECT_EQ(10000, block.wScaleX);
    EXPECT_EQ(30, block.wGap);
    m_pEngine->SetFieldParamsFromDrawing(&settings);
    EXPECT_EQ(1, m_pEngine->m_bFieldParamsSet);
    // Turned by -90 degrees about (0.5, 0), then Y inverted.
    float p[2] = {1.5f, 0};
    m_pEngine->TransformToField(p, 0);
    EXPECT_NEAR(0.5f, p[0], 1e-4);
    EXPECT_NEAR(1.0f, p[1], 1e-4);
}

TEST_F(CEngineFieldTest, CountsAndClampModes)
{
    SetBlock(0);
    CMarkEngine& e = *m_pEngine;
    EXPECT_FLOAT_EQ(65535.0f / 5.27559f, e.m_fCountsPerInchX);
    // Mode 0 clamps both axes, mode 1 only Y and mode 2 only X. Y changes sign on the way to
    // counts: -4 inches at 10088.42 counts per inch is +40353.69, which the clamp brings to 32767.
    struct {
        float x, y;
        int mode;
        float cx, cy;
    } cases[] = {
        {3, -4, 0, 32767, 32767},
        {3, -4, 1, 37266.92f, 32767},
        {3, -4, 2, 32767, 40353.69f},
        {-1, 1, 0, -12422.31f, -10088.42f},
    };
    for (const auto& c : cases) {
        SPointF counts = e.FieldToCounts(c.x, c.y, c.mode);
        EXPECT_NEAR(c.cx, counts.fX, 0.05f) << c.mode;
        EXPECT_NEAR(c.cy, counts.fY, 0.05f) << c.mode;
    }
    SPointF back = e.CountsToField(32767.5f, -32767.5f);
    EXPECT_NEAR(5.27559f / 2, back.fX, 1e-5);
    EXPECT_NEAR(6.49606f / 2, back.fY, 1e-5);
}

TEST_F(CEngineFieldTest, ClampsReportPointsOutsideTheField)
{
    SetBlock(0);
    CMarkLogFile log(8, 8);
    g_pMarkLog = &log;
    CMarkEngine& e = *m_pEngine;
    int x = 40000, y = 0;
    // The result is 0 when a coordinate had to be pulled back to +/-32767 and 1 when both already
    // fitted; the values are corrected in place either way.
    EXPECT_EQ(0, e.ClampCounts(&x, &y));
    EXPECT_EQ(32767, x);
    x = -100;
    y = -40000;
    EXPECT_EQ(0, e.ClampCounts(&x, &y));
    EXPECT_EQ(-32767, y);
    x = y = 32767;
    EXPECT_EQ(1, e.ClampCounts(&x, &y));
    float a[2] = {1, 1}, b[2] = {-1, 0};
    // ClampToField turns both points from inches into counts in place, so a[1] afterwards holds
    // -10088.42, not 1.
    EXPECT_EQ(1, e.ClampToField(a, b));
    EXPECT_NEAR(-10088.42f, a[1], 0.05f);
    // Exactly on the edge is half a count past 32767: still on the field.
    float edgeA[2] = {e.m_fFieldWidth / 2, 0}, edgeB[2] = {-e.m_fFieldWidth / 2, -e.m_fFieldHeight / 2};
    EXPECT_EQ(1, e.ClampToField(edgeA, edgeB));
    EXPECT_EQ(32767.0f, edgeA[0]);
    EXPECT_EQ(-32767.0f, edgeB[0]);
    EXPECT_EQ(32767.0f, edgeB[1]);
    float c[2] = {0, 0}, d[2] = {0, -4};
    EXPECT_EQ(0, e.ClampToField(c, d));
    EXPECT_EQ(32767.0f, d[1]);
    int size = 0;
    char* text = log.GetLogText(&size);
    std::string logged(text, static_cast<size_t>(size));
    free(text);
    // The log is a local object, so the global pointer is cleared before the ASSERT below, which
    // can leave the test early.
    g_pMarkLog = nullptr;
    size_t first = logged.find("The Mark is outside the field boundary");
    ASSERT_NE(std::string::npos, first);
    size_t count = 0;
    for (size_t at = first; at != std::string::npos; at = logged.find("The Mark is outside", at + 1))
        ++count;
    // One message for each of the three calls that returned 0: two of ClampCounts and one of
    // ClampToField. The points exactly on the edge add none.
    EXPECT_EQ(3u, count);
}

TEST_F(CEngineFieldTest, LensSwitchSetsTheField)
{
    // All rows run on one engine, so each is a switch away from the lens before it, and sizes,
    // step, factor and counts per inch must all follow.
    struct {
        int code;
        float width, height, minStep;
        int factor;
    } cases[] = {
        {4, 9.48819f, 11.6929f, 0.003f, 5000},
        {6, 1.31890f, 1.62402f, 0.002f, 10000},
        {255, 5.27559f, 6.49606f, 0.003f, 10000},
        {48, 7.34056f, 6.71307f, 0.005f, 10000},
    };
    for (const auto& c : cases) {
        SetConfigInt("TalLens", c.code);
        SetBlock(0);
        CMarkEngine& e = *m_pEngine;
        EXPECT_EQ(c.code, e.m_iLensCode);
        EXPECT_NEAR(c.width, e.m_fFieldWidth, 1e-5) << c.code;
        EXPECT_NEAR(c.height, e.m_fFieldHeight, 1e-5) << c.code;
        EXPECT_FLOAT_EQ(c.minStep, e.m_fMinStep);
        EXPECT_EQ(c.factor, e.m_iLensFactor);
        EXPECT_FLOAT_EQ(65535.0f / e.m_fFieldHeight, e.m_fCountsPerInchY);
    }
}

TEST_F(CEngineFieldTest, UnknownLensKeepsTheOldOne)
{
    SetConfigInt("TalLens", 4);
    SetBlock(0);
    SetConfigInt("TalLens", 99);
    CLogCapture capture;
    SetBlock(0x180, 9000);
    EXPECT_TRUE(capture.Contains("Request to switch to unknown lens type 99,ignoring..."));
    EXPECT_EQ(4, m_pEngine->m_iLensCode);
    EXPECT_FLOAT_EQ(9.48819f, m_pEngine->m_fFieldWidth);
    // The rest of the block is still taken.
    EXPECT_EQ(9000, m_pEngine->m_FieldParams.wRotation);
}

TEST_F(CEngineTest, SameLensAgainSendsNothing)
{
    MakeEngine(SERVO_PATH);
    tagFIELDPARAMS block = FieldBlock(0);
    m_pEngine->SetFieldParams(&block);
    // The servo log only grows, so the number of matching lines before the second call is the
    // baseline. A lens that is already selected must leave it unchanged.
    size_t lensWrites = FilterLines(ServoLog(), "write 96 ").size();
    m_pEngine->SetFieldParams(&block);
    EXPECT_EQ(lensWrites, FilterLines(ServoLog(), "write 96 ").size());
    EXPECT_EQ(2, m_pEngine->m_iLensCode);
}

TEST_F(CEngineTest, NoCrossFlagPicksTheOutputOffTheDeskBuild)
{
    MakeEngine(SERVO_PATH);
    tagFIELDPARAMS block = FieldBlock(FIELDFLAG_NOCROSS);
    m_pEngine->SetFieldParams(&block);
    EXPECT_TRUE(m_pEngine->m_pfnOutput == CMarkEngine::s_apfnOutputs[CMarkEngine::OUTPUT_NOCROSS]);
    // Clearing the flag in a later block must bring the plain servo output back, so the choice is
    // made anew with each block.
    block.wFlags = 0;
    m_pEngine->SetFieldParams(&block);
    EXPECT_TRUE(m_pEngine->m_pfnOutput == CMarkEngine::s_apfnOutputs[CMarkEngine::OUTPUT_SERVO]);
}

}  // namespace
