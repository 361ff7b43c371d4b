#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sys/prctl.h>
#include <thread>

#include "Drawing.h"
#include "GraphicTestTools.h"
#include "Polyline.h"
#include "SpotTool.h"
#include "WaitUntil.h"

namespace {

class SpotTest : public CGraphicEntityTest {};
class PolylineTest : public CGraphicEntityTest {};

const Pairs kMarked = {{"MarkObject", "1"}, {"Power", "50"}};

Pairs With(Pairs more)
{
    Pairs p = kMarked;
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

const std::vector<SRecordPoint> kSquare = {{1, 1}, {1.07f, 1}, {1.07f, 1.07f}, {1, 1.07f}};

TEST_F(SpotTest, LaseDurationIsReadByTheRecordVersion)
{
    struct {
        int version;
        const char* value;
        BOOL ok;
        const char* text;
    } cases[] = {{2, "-250", TRUE, "250.000000"}, {2, "12.7", TRUE, "12.700000"}, {1, "12", TRUE, "12.000000"},
                 {1, "12.7", FALSE, "0.000000"}, {1, "-3", TRUE, "3.000000"},     {0, "12", FALSE, "0.000000"}};
    for (const auto& c : cases) {
        SLoadResult r = Load({SpotRecord(c.version, kSquare, {})});
        ASSERT_EQ(1, r.iResult);
        CSpotToolEntity* spot = Entity<CSpotToolEntity>(r);
        EXPECT_EQ(c.ok, spot->SetProperty("SpotLaseDuration", c.value)) << c.version << " " << c.value;
        EXPECT_EQ(c.text, std::string(spot->GetProperty("SpotLaseDuration").m_pData)) << c.version;
    }
}

TEST_F(SpotTest, CentreIsTheMiddleOfThePoints)
{
    SLoadResult r = Load({SpotRecord(2, kSquare, {})});
    CSpotToolEntity* spot = Entity<CSpotToolEntity>(r);
    EXPECT_POINT_NEAR(1.035f, 1.035f, spot->m_ptCenter, 1e-6);
    EXPECT_POINT_NEAR(1.035f, 1.035f, spot->GetMotionOrigin(), 1e-6);
}

TEST_F(SpotTest, TwoColumnsMarkTwoSpotsOneSpacingApart)
{
    SLoadResult r = Load({SpotRecord(2, kSquare, With({{"SpotLaseDuration", "3"}, {"MarkArray", "1"},
                                                       {"ArrayColumns", "2"}, {"ColumnSpacing", "0.25"}}))});
    Taken();
    EXPECT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
    std::vector<SPointF> spots = Dwells(Taken());
    ASSERT_EQ(2u, spots.size());
    const float tol = 1.5f / Counts(1);
    EXPECT_POINT_NEAR(1.035f, 1.035f, spots[0], tol);
    EXPECT_POINT_NEAR(1.285f, 1.035f, spots[1], tol);
}

// A lase time that is not a number has no spot (and no undefined conversion).
TEST_F(SpotTest, LaseDurationThatIsNotANumberMarksNothing)
{
    for (const char* value : {"nan", "-nan"}) {
        SLoadResult r = Load({SpotRecord(2, kSquare, With({{"SpotLaseDuration", value}}))});
        Taken();
        EXPECT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr)) << value;
        EXPECT_TRUE(MarkedVectors(Taken()).empty()) << value;
    }
}

// Laser and array values far beyond their ranges, or not numbers, reach
// the servo block and the array without an undefined conversion (the
// sanitizer build checks float casts). A huge speed and frequency mark at
// the fastest speed and at 50 kHz; a speed that is negative or not a number
// marks nothing and is named in one line.
TEST_F(PolylineTest, ValuesBeyondEveryRangeConvertCleanly)
{
    struct {
        const char* value;
        bool marks;
        int word;  // velocities and frequency as packed
    } cases[] = {{"1e30", true, 65535}, {"-1e30", false, 0}, {"nan", false, 0}, {"inf", false, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const char* v = c.value;
        SLoadResult r = Load({PolylineRecord({{0, 0}, {0.5f, 0}},
                                             With({{"Velocity", v}, {"OffVectorVelocity", v}, {"PWM Frequency", v},
                                                   {"MarkArray", "1"}, {"ArrayColumns", "2"}, {"ArrayAngle", v},
                                                   {"ObjectName", "Wide"}}))});
        ASSERT_EQ(1, r.iResult);
        const tagSERVOPARAMS& packed = Entity<CEntity>(r)->m_ServoParams;
        EXPECT_EQ(c.word, packed.wVelocity);
        EXPECT_EQ(c.word, packed.wJumpVelocity);
        EXPECT_EQ(c.word, packed.wFrequency);
        m_Log.Clear();
        Taken();
        EXPECT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        const std::vector<SPacketView> packets = Taken();
        int period = -1;
        for (const SPacketView& p : packets)
            if (p.iCommand == SERVO_CMD_FREQUENCY)
                period = p.iTime | ((p.iByte0 & 0xFF) << 16);
        if (c.marks) {
            EXPECT_EQ(2u, Strokes(packets).size());
            EXPECT_EQ(50000000 / 50000, period);  // 50 kHz, the engine's highest
            EXPECT_TRUE(m_Log.SentTexts().empty());
        } else {
            EXPECT_TRUE(MarkedVectors(packets).empty());
            ASSERT_EQ(1u, m_Log.SentTexts().size());
            EXPECT_NE(std::string::npos, m_Log.SentTexts()[0].find("Wide"));
        }
    }
}

TEST_F(SpotTest, BannerMarkingRefusesSpots)
{
    SLoadResult r = Load({SpotRecord(2, kSquare, With({{"SpotLaseDuration", "3"}}))});
    r.pDrawing->m_TrackingWindow.m_bBannerActive = 1;
    int result = 0;
    EXPECT_TRUE(Mark(r, &result).empty());
    EXPECT_EQ(1, result);
    EXPECT_TRUE(Sent("ERROR: Banner Marking does not currently support Spot Entities"));
    EXPECT_TRUE(Dwells(Taken()).empty());
}

// A lase time beyond an hour is cut to the hour when the spot is marked:
// the servo takes an hour of one-millisecond dwells, and the property keeps
// the cut value. The dwell loop yields every few packets; the thread's timer
// slack is cut so that those yields do not stretch the case.
TEST_F(SpotTest, LaseDurationBeyondAnHourIsMarkedAsAnHour)
{
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    SLoadResult r = Load({SpotRecord(2, kSquare, With({{"SpotLaseDuration", "5000000"}}))});
    CSpotToolEntity* spot = Entity<CSpotToolEntity>(r);
    Taken();
    EXPECT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
    long long dwellUs = 0;
    const int cx = CountX(1.035f), cy = CountY(1.035f);
    for (const SPacketView& p : Taken())
        if ((p.iCommand & 0xF8) == 0 && p.iPower != 0 && std::abs(p.iX - cx) <= 1 && std::abs(p.iY - cy) <= 1)
            dwellUs += p.iTime;
    prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
    EXPECT_EQ(3600000LL * 1000, dwellUs);
    EXPECT_EQ("3600000.000000", std::string(spot->GetProperty("SpotLaseDuration").m_pData));
}

TEST_F(PolylineTest, OpenAndClosedOutlines)
{
    const std::vector<SRecordPoint> pts = {{0, 0}, {0.5f, 0}, {0.5f, 0.4f}};
    for (int closed = 0; closed < 2; ++closed) {
        SLoadResult r = Load({PolylineRecord(pts, With({{"PlineClosed", std::to_string(closed)}}))});
        std::vector<SStroke> strokes = Mark(r);
        ASSERT_EQ(1u, strokes.size());
        const SStroke& s = strokes[0];
        const float tol = 1.5f / Counts(1);
        EXPECT_POINT_NEAR(0.0f, 0.0f, s.First(), tol);
        // Through the corner, then to the last point, and back for a closed one.
        bool corner = false, last = false, back = false;
        for (const SPointF& p : s.pts) {
            corner |= std::fabs(p.fX - 0.5f) < tol && std::fabs(p.fY) < tol;
            last |= std::fabs(p.fX - 0.5f) < tol && std::fabs(p.fY - 0.4f) < tol;
            back |= last && std::fabs(p.fX - 0.25f) < 0.01f && std::fabs(p.fY - 0.2f) < 0.01f;
        }
        EXPECT_TRUE(corner && last);
        EXPECT_EQ(closed == 1, back);
        if (closed)
            EXPECT_POINT_NEAR(0.0f, 0.0f, s.Last(), tol);
        else
            EXPECT_POINT_NEAR(0.5f, 0.4f, s.Last(), tol);
        EXPECT_EQ(closed ? "1" : "0", std::string(Entity<CPolyline>(r)->GetProperty("PlineClosed").m_pData));
    }
}

TEST_F(PolylineTest, FilledTriangleScanLines)
{
    for (int bidi = 0; bidi < 2; ++bidi) {
        SLoadResult r = Load({PolylineRecord({{0, 0}, {1, 1}, {0, 1}}, With({{"PolylineFilled", "1"},
                                                                             {"Resolution", "100"},
                                                                             {"BiDirectionalRaster",
                                                                              std::to_string(bidi)}}))});
        CPolyline* pl = Entity<CPolyline>(r);
        ASSERT_EQ(198, pl->m_nFillPts);
        EXPECT_EQ("1", std::string(pl->GetProperty("PlineClosed").m_pData));
        std::vector<SStroke> strokes = Mark(r);
        ASSERT_EQ(99u, strokes.size());
        const float tol = 2.0f / Counts(1);
        for (size_t i = 0; i < strokes.size(); ++i) {
            float y = 0.01f * static_cast<float>(i + 1);
            // The line crosses x = 0 and x = y; with BiDirectionalRaster the
            // first runs right to left.
            bool leftward = bidi && i % 2 == 0;
            EXPECT_POINT_NEAR(leftward ? y : 0.0f, y, strokes[i].First(), tol);
            EXPECT_POINT_NEAR(leftward ? 0.0f : y, y, strokes[i].Last(), tol);
        }
    }
}

TEST_F(PolylineTest, ConcaveQuadrilateralCrossingFourEdgesIsFilled)
{
    // An arrow head: the lines below the notch cross all four edges.
    SLoadResult r = Load({PolylineRecord({{0, 0}, {0.5f, 0.6f}, {1, 0}, {0.5f, 1}},
                                         With({{"PolylineFilled", "1"}, {"Resolution", "10"}}))});
    CPolyline* pl = Entity<CPolyline>(r);
    EXPECT_TRUE(pl->m_bFillValid);
    // Lines 0.1 to 0.5 have four crossings (two segments), 0.7 to 0.9 two.
    int four = 0;
    for (int i = 0; i + 3 < pl->m_nFillPts; ++i)
        four += pl->m_pFill[i].fY == pl->m_pFill[i + 3].fY;
    EXPECT_EQ(5, four);
    std::vector<SStroke> strokes = Mark(r);
    EXPECT_GE(strokes.size(), 13u);
    EXPECT_LE(strokes.size(), 14u);
}

// Six points are filled through the canvas over the polyline's box: one
// lit run per canvas row, all inside the outline. Without a box there is no
// canvas, and the polyline says it could not be filled.
TEST_F(PolylineTest, SixPointsAreFilledThroughTheCanvas)
{
    const std::vector<SRecordPoint> hex = {{0, 0}, {0.5f, 0}, {0.5f, 0.25f}, {0.5f, 0.5f}, {0.25f, 0.5f}, {0, 0.5f}};
    SLoadResult r = Load({PolylineRecord(hex, With({{"ObjectName", "Hex"}, {"PolylineFilled", "1"},
                                                    {"Resolution", "100"}, {"ObjectLeftPos", "0"},
                                                    {"ObjectTopPos", "0"}, {"ObjectRightPos", "0.5"},
                                                    {"ObjectBottomPos", "0.5"}}))});
    ASSERT_EQ(1, r.iResult);
    EXPECT_EQ(0, std::count(r.sent.begin(), r.sent.end(), "Hex could not be filled."));
    EXPECT_EQ(1, Entity<CPolyline>(r)->m_bFillValid);
    EXPECT_EQ(nullptr, Entity<CPolyline>(r)->m_pFill);
    std::vector<SStroke> strokes = Mark(r);
    EXPECT_GE(strokes.size(), 49u);
    EXPECT_LE(strokes.size(), 51u);
    for (const SStroke& s : strokes)
        for (const SPointF& p : s.pts) {
            EXPECT_GE(p.fX, -0.011f);
            EXPECT_LE(p.fX, 0.511f);
            EXPECT_GE(p.fY, -0.011f);
            EXPECT_LE(p.fY, 0.511f);
        }

    SLoadResult none = Load({PolylineRecord(hex, With({{"ObjectName", "Hex"}, {"PolylineFilled", "1"}}))});
    ASSERT_EQ(1, none.iResult);
    EXPECT_EQ(1, std::count(none.sent.begin(), none.sent.end(), "Hex could not be filled."));
    EXPECT_EQ(0, Entity<CPolyline>(none)->m_bFillValid);
    EXPECT_TRUE(Mark(none).empty());
}

TEST_F(PolylineTest, IgnoredNamesAreSilentUnknownOnesReported)
{
    SLoadResult r = Load({PolylineRecord({{0, 0}, {1, 0}}, {})});
    CPolyline* pl = Entity<CPolyline>(r);
    EXPECT_FALSE(pl->SetProperty("Tag3", "x"));
    EXPECT_FALSE(pl->SetProperty("", "x"));
    EXPECT_FALSE(pl->SetProperty("ArcRadius", "1"));
    EXPECT_FALSE(Stored("not supported"));
    EXPECT_FALSE(pl->SetProperty("tag3", "x"));
    EXPECT_TRUE(Stored("Polyline Entity - Property tag3 is not supported by this version of firmware"));
    EXPECT_TRUE(m_Log.SentTexts().empty());
    EXPECT_EQ("\x1ePlineClosed=0\x1ePolylineFilled=0", std::string(pl->MakePropertyList().m_pData));
}

}  // namespace

namespace {

// Each pass marks the whole outline again; between passes the entity waits
// for the servo and then the pass delay.
TEST_F(PolylineTest, PassesRepeatTheOutlineAfterTheirDelay)
{
    struct {
        int passes, delayMs;
    } cases[] = {{1, 0}, {3, 0}, {3, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.passes) + " passes, delay " + std::to_string(c.delayMs));
        SLoadResult r = Load({PolylineRecord({{0, 0}, {0.5f, 0}}, With({{"MarkPasses", std::to_string(c.passes)},
                                                                      {"MarkPassDelay",
                                                                       std::to_string(c.delayMs)}}))});
        EXPECT_EQ(std::to_string(c.passes), std::string(Entity<CPolyline>(r)->GetProperty("MarkPasses").m_pData));
        auto start = std::chrono::steady_clock::now();
        std::vector<SStroke> strokes = Mark(r);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(static_cast<size_t>(c.passes), strokes.size());
        const float tol = 1.5f / Counts(1);
        for (const SStroke& s : strokes) {
            EXPECT_POINT_NEAR(0.0f, 0.0f, s.First(), tol);
            EXPECT_POINT_NEAR(0.5f, 0.0f, s.Last(), tol);
        }
        EXPECT_GE(ms.count(), (c.passes - 1) * c.delayMs);
    }
}

}  // namespace

namespace {

// A pass delay below 0 is none, in an entity and in a group's rounds; a
// long one ends when the mark is aborted.
TEST_F(PolylineTest, NegativePassDelayIsNoneAndAnAbortEndsALongOne)
{
    const Bytes line = PolylineRecord({{0, 0}, {0.5f, 0}}, With({{"MarkPasses", "2"}, {"MarkPassDelay", "-1"}}));
    const Bytes group = GroupRecord({PolylineRecord({{0, 0}, {0.5f, 0}}, kMarked)},
                                    With({{"UseGroupProps", "1"}, {"MarkPasses", "2"}, {"MarkPassDelay", "-1"}}));
    for (const Bytes& record : {line, group}) {
        SLoadResult r = Load({record});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(2u, Mark(r).size());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }

    SLoadResult slow = Load({PolylineRecord({{0, 0}, {0.5f, 0}}, With({{"MarkPasses", "2"},
                                                                       {"MarkPassDelay", "3600000"}}))});
    const size_t before = Packets().size();
    std::thread aborter([this, before] {
        // The first pass is on the servo when the delay begins.
        WaitUntil([this, before] { return Packets().size() > before; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetAbortFlag(1);
    });
    const auto start = std::chrono::steady_clock::now();
    Mark(slow);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    SetAbortFlag(0);
}

}  // namespace

