// Laser values beyond their fields' ranges, from mark files and property
// sets, as the servo takes them: speeds, delays, frequency, dwell, dots and
// power are limited to the range of their word, never wrapped; a speed,
// power or delay that cannot be marked with marks nothing and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "CPLN_FuncKinds.h"
#include "Drawing.h"
#include "GraphicTestTools.h"
#include "SysParams.h"

namespace {

const std::vector<SRecordPoint> kInchLine = {{0, 0}, {1, 0}};
// A right-angle corner: a settle, a corner dwell and an end dwell.
const std::vector<SRecordPoint> kCorner = {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}};

class LaserLimitsTest : public CGraphicEntityTest {
protected:
    void SetUp() override
    {
        CGraphicEntityTest::SetUp();
        SetAdjust("1.0");
    }
    void TearDown() override
    {
        SetAdjust("1.0");
        CGraphicEntityTest::TearDown();
    }
    // Each case on a new engine: no open chain, beam, frequency or time
    // scale of the case before.
    void Fresh()
    {
        StartEngine();
        m_iX = m_iY = 0;
    }
    static void SetAdjust(const char* v) { GetSysParams()->SetValueFromText("TalPowerAdjust", v); }
    static Pairs Marked(const Pairs& more, const char* power = "50")
    {
        Pairs p = {{"MarkObject", "1"}, {"Power", power}, {"ObjectName", "L"}};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    }
    double LitSpeed(const std::vector<SPacketView>& packets) const
    {
        return MoveSpeed(packets, m_pEngine->m_fCountsPerInchX, true);
    }
    struct SDwell {
        int time;  // microseconds, the whole run's
        bool lit;
        int x, y;
    };
    // The vectors that do not move, lit or not, in order: a run of them at
    // one point in one laser state is one dwell of their summed time.
    std::vector<SDwell> Dwells(const std::vector<SPacketView>& packets)
    {
        std::vector<SDwell> at;
        bool inRun = false;
        for (const SPacketView& p : packets) {
            if ((p.iCommand & 0xF8) != 0)
                continue;
            const bool still = p.iX == m_iX && p.iY == m_iY;
            if (still && inRun && at.back().lit == (p.iPower != 0))
                at.back().time += p.iTime;
            else if (still)
                at.push_back({p.iTime, p.iPower != 0, p.iX, p.iY});
            inRun = still;
            m_iX = p.iX;
            m_iY = p.iY;
        }
        return at;
    }
    static std::vector<int> LitPowers(const std::vector<SPacketView>& packets)
    {
        std::vector<int> powers;
        for (const SPacketView& p : MarkedVectors(packets))
            powers.push_back(p.iPower);
        return powers;
    }
    bool SentLike(const std::string& text) const
    {
        for (const std::string& s : m_Log.SentTexts())
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }
    int SentCount(const std::string& text) const { return Count(m_Log.SentTexts(), text); }
    static int Count(const std::vector<std::string>& lines, const std::string& text)
    {
        int n = 0;
        for (const std::string& s : lines)
            n += s.find(text) != std::string::npos;
        return n;
    }
};

// A speed beyond 655.35 in/s marks at 655.35, never at the wrapped rest.
TEST_F(LaserLimitsTest, SpeedBeyondTheWordMarksAtTheFastest)
{
    struct {
        const char* velocity;
        bool viaSet;
        double speed;
    } cases[] = {{"40", false, 40.0},   {"655.36", false, 655.35}, {"700", false, 655.35},
                 {"1000", false, 655.35}, {"700", true, 655.35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.velocity) + (c.viaSet ? " set" : ""));
        SLoadResult r = Load({PolylineRecord(kInchLine, Marked({{"Velocity", c.viaSet ? "40" : c.velocity}}))});
        if (c.viaSet) {
            ASSERT_TRUE(r.pDrawing->SetProperty("L", "Velocity", c.velocity));
        }
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        EXPECT_NEAR(c.speed, LitSpeed(Taken()), c.speed * 0.02);
    }
}

// Every kind of graphic entity packs through the same rule: 1000 in/s
// marks as 655.35 does (the wrapped word would be 344.8); a group with
// UseGroupProps marks its child with the group's speed.
TEST_F(LaserLimitsTest, EveryGraphicKindTakesTheLimitedSpeed)
{
    using Make = Bytes (*)(const Pairs&);
    struct {
        const char* kind;
        Make make;
    } cases[] = {
        {"arc", [](const Pairs& p) { return ArcRecord(2, {{0, 0}, {0.5f, 0.5f}, {1, 1}}, p); }},
        {"vector import", [](const Pairs& p) { return VectorImportRecord({{0, 0, 0}, {1, 0, 1}}, p); }},
        {"group", [](const Pairs& p) {
             Pairs group = p;
             group.push_back({"UseGroupProps", "1"});
             return GroupRecord({PolylineRecord(kInchLine, Marked({{"Velocity", "40"}}))}, group);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        double speeds[2] = {0, 0};
        const char* velocities[2] = {"655.35", "1000"};
        for (int k = 0; k < 2; ++k) {
            SLoadResult r = Load({c.make(Marked({{"Velocity", velocities[k]}}))});
            ASSERT_EQ(1, r.iResult);
            Taken();
            ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
            speeds[k] = LitSpeed(Taken());
        }
        EXPECT_GT(speeds[0], 500.0);
        EXPECT_NEAR(speeds[0], speeds[1], speeds[0] * 0.01);
    }
}

// A speed that is negative, not a number or 0 (also one that packs as 0) is
// no speed: nothing of that entity is marked, one line names it, and the
// next entity still marks.
TEST_F(LaserLimitsTest, SpeedThatIsNoSpeedMarksNothing)
{
    struct {
        const char* name;
        const char* value;
        bool inGroup;
    } cases[] = {{"Velocity", "-1", false},        {"Velocity", "nan", false}, {"OffVectorVelocity", "-1", false},
                 {"OffVectorVelocity", "inf", false}, {"Velocity", "-1", true}, {"Power", "inf", false},
                 {"Power", "nan", false},          {"Velocity", "0", false},  {"Velocity", "0.004", false},
                 {"OffVectorVelocity", "0", false}, {"Velocity", "0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value + (c.inGroup ? " of the group" : ""));
        Pairs bad = Marked({{c.name, c.value}, {"ObjectName", "Bad"}});
        if (c.inGroup)
            bad.push_back({"UseGroupProps", "1"});
        const Bytes first = c.inGroup ? GroupRecord({PolylineRecord(kInchLine, Marked({}))}, bad)
                                      : PolylineRecord(kInchLine, bad);
        SLoadResult r = Load({first, PolylineRecord({{0, 1}, {1, 1}}, Marked({}))});
        ASSERT_EQ(1, r.iResult);
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        std::vector<SStroke> strokes = Strokes(Taken());
        ASSERT_EQ(1u, strokes.size());
        EXPECT_NEAR(1.0f, strokes[0].First().fY, 0.01f);  // only the second line
        EXPECT_EQ(1, SentCount("Bad"));
        EXPECT_TRUE(SentLike(c.name));
    }
}

// Delays pass whole at their point: one beyond a packet's 4095
// microseconds goes on in further packets there (the laser never comes on
// before a settle ends); a negative one is 0, and one beyond its 16-bit word
// is refused with a line. Two corner polylines of the same values: a
// settle, a corner dwell, the end dwell (which comes with the jump to the
// second), then the second's settle and corner. Steps of 0 are no dwell.
TEST_F(LaserLimitsTest, DelaysPassWholeAtTheirPoint)
{
    struct {
        const char* value;
        int time;  // -1: refused
    } values[] = {{"5000", 5000}, {"65535", 65535}, {"4095", 4095}, {"-1", 0}, {"70000", -1}};
    const char* names[] = {"OffVectorDelay", "IntersegDelay", "PlineEndDelay"};
    for (int field = 0; field < 3; ++field) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(names[field]) + "=" + v.value);
            Fresh();
            const Pairs pairs = Marked({{"OffVectorDelay", "350"}, {"IntersegDelay", "300"}, {"PlineEndDelay", "450"},
                                        {names[field], v.value}});
            const std::vector<SRecordPoint> second = {{1, 1}, {1.5f, 1}, {1.5f, 1.5f}};
            SLoadResult r = Load({PolylineRecord(kCorner, pairs), PolylineRecord(second, pairs)});
            Taken();
            ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
            const std::vector<SPacketView> packets = Taken();
            if (v.time < 0) {
                EXPECT_TRUE(MarkedVectors(packets).empty());
                EXPECT_EQ(2, SentCount(std::string(names[field]) + " of L"));
                continue;
            }
            int times[3] = {350, 300, 450};
            times[field] = v.time;
            std::vector<std::pair<int, bool>> expected;
            for (int k = 0; k < 5; ++k)
                if (times[k % 3] != 0)
                    expected.push_back({times[k % 3], k % 3 != 0});
            std::vector<std::pair<int, bool>> got;
            for (const SDwell& d : Dwells(packets))
                if (d.time != 0)
                    got.push_back({d.time, d.lit});
            if (got.size() > expected.size())
                got.erase(got.begin(), got.end() - static_cast<long>(expected.size()));
            EXPECT_EQ(expected, got);
            EXPECT_EQ(0, SentCount(" of L"));
        }
    }
}

// A chain ends with its own PlineEndDelay, not with that of the entity
// after it: A's end dwell is A's, whatever B's is.
TEST_F(LaserLimitsTest, AChainEndsWithItsOwnDwell)
{
    struct {
        int a, b;
    } cases[] = {{0, 4000}, {4000, 0}, {300, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b));
        Fresh();
        SLoadResult r =
            Load({PolylineRecord(kInchLine, Marked({{"PlineEndDelay", std::to_string(c.a).c_str()}})),
                  PolylineRecord({{0, 1}, {1, 1}}, Marked({{"PlineEndDelay", std::to_string(c.b).c_str()}}))});
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        int atEndOfA = 0;
        for (const SDwell& d : Dwells(Taken()))
            if (d.lit && std::abs(d.x - Counts(1.0f)) < 3 && std::abs(d.y) < 3)
                atEndOfA += d.time;
        EXPECT_EQ(c.a, atEndOfA);
    }
}

// A spot never moves at its Velocity: at Velocity 0 it still dwells its
// time, unnamed.
TEST_F(LaserLimitsTest, ASpotAtVelocity0Dwells)
{
    SLoadResult r = Load({SpotRecord(2, {{1, 1}, {1.1f, 1.1f}},
                                     Marked({{"Velocity", "0"}, {"SpotLaseDuration", "3"}}))});
    ASSERT_EQ(1, r.iResult);
    Taken();
    ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
    int litUs = 0;
    for (const SDwell& d : Dwells(Taken()))
        litUs += d.lit ? d.time : 0;
    EXPECT_EQ(3000, litUs);
    EXPECT_EQ(0, SentCount(" of L"));
}

// PlineStartDelay is a signed word: limited to it first, then a positive
// one is a laser-on delay (at most 4095) and a negative one a start spot.
TEST_F(LaserLimitsTest, StartDelayIsLimitedToItsSignedWord)
{
    struct {
        const char* value;
        int delay;
        int spotUs;
    } cases[] = {{"40000", 4095, 0}, {"-40000", 0, 32768}, {"1000", 1000, 0}, {"-2000", 0, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Fresh();
        SLoadResult r = Load({PolylineRecord(kInchLine, Marked({{"PlineStartDelay", c.value}}))});
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        int delay = 0, spotUs = 0;  // a new engine's laser-on delay is 0
        for (const SPacketView& p : Taken()) {
            if (p.iCommand == SERVO_CMD_TIMING)
                delay = p.iTime;
            if ((p.iCommand & 0xF8) != 0)
                continue;
            const bool moved = p.iX != m_iX || p.iY != m_iY;
            m_iX = p.iX;
            m_iY = p.iY;
            if (p.iPower != 0 && moved)
                break;  // the line itself: the delay in force and the spot before it count
            if (p.iPower != 0)
                spotUs += p.iTime;
        }
        EXPECT_EQ(c.delay, delay);
        EXPECT_EQ(c.spotUs, spotUs);
    }
}

// The frequency word takes kHz x 1000 limited to 0..65535: anything above
// marks at the engine's 50 kHz; a negative one packs 0, which keeps the
// frequency of the mark before. Periods are in 50 MHz ticks (below 4096
// here, so the view's time field holds them).
TEST_F(LaserLimitsTest, FrequencyBeyondTheWordMarksAtTheHighest)
{
    struct {
        const char* kHz;
        bool viaSet;
        int period;  // of the last frequency packet, -1 for none
    } cases[] = {{"70", false, 1000}, {"100", false, 1000}, {"65.536", false, 1000}, {"70", true, 1000},
                 {"-5", false, -1},   {"25", false, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kHz) + (c.viaSet ? " set" : ""));
        Fresh();  // at 20 kHz
        Pairs second = Marked({{"ObjectName", "F"}, {"PWM Frequency", c.viaSet ? "20" : c.kHz}});
        SLoadResult r = Load({PolylineRecord(kInchLine, Marked({{"PWM Frequency", "20"}})),
                              PolylineRecord({{0, 1}, {1, 1}}, second)});
        if (c.viaSet) {
            ASSERT_TRUE(r.pDrawing->SetProperty("F", "PWM Frequency", c.kHz));
        }
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        int period = -1;
        for (const SPacketView& p : Taken())
            if (p.iCommand == SERVO_CMD_FREQUENCY)
                period = (p.iByte0 << 16) | p.iTime;
        EXPECT_EQ(c.period, period);
    }
}

// Spot style on a 0.2-inch line: a negative dwell marks no dot, and a
// negative resolution gives the default dot spacing, as Resolution 0 does.
TEST_F(LaserLimitsTest, NegativeDwellAndResolutionMarkNoLongDots)
{
    const std::vector<SRecordPoint> line = {{0, 0}, {0.2f, 0}};
    auto dots = [&](const char* duration, const char* resolution, int* pLitUs) {
        SLoadResult r = Load({PolylineRecord(line, Marked({{"SpotMarkingStyle", "1"}, {"SpotMarkDuration", duration},
                                                           {"Resolution", resolution}}))});
        Taken();
        {
            CAbortAfter guard(std::chrono::seconds(5));
            EXPECT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        }
        EXPECT_FALSE(GetAbortFlag()) << "not done in seconds";
        SetAbortFlag(0);
        const std::vector<SPacketView> packets = Taken();
        *pLitUs = 0;
        for (const SPacketView& p : MarkedVectors(packets))
            *pLitUs += p.iTime;
        return CGraphicEntityTest::Dwells(packets).size();
    };
    int litUs = 0, defaultUs = 0;
    const size_t byDefault = dots("1", "0", &defaultUs);
    EXPECT_GE(byDefault, 19u);  // 0.01 inch apart
    EXPECT_LE(byDefault, 21u);
    EXPECT_EQ(byDefault, dots("1", "-5", &litUs));
    EXPECT_EQ(defaultUs, litUs);
    EXPECT_EQ(0u, dots("-1", "300", &litUs));
    EXPECT_EQ(0, litUs);
}

// Power is limited to 0..100 % before the factor; a power that is not
// finite marks nothing and says so. Factor 0.5 throughout.
TEST_F(LaserLimitsTest, PowerIsLimitedBeforeTheFactor)
{
    struct {
        const char* power;
        bool viaSet;
        int packed;  // 0: nothing lit
    } cases[] = {{"150", false, 2048}, {"1e9", false, 2048}, {"500", true, 2048}, {"80", false, 1638},
                 {"-5", false, 0},     {"inf", false, 0},    {"nan", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.power) + (c.viaSet ? " set" : ""));
        Fresh();
        SetAdjust("0.5");
        SLoadResult r = Load({PolylineRecord(kInchLine, Marked({}, c.viaSet ? "50" : c.power))});
        if (c.viaSet) {
            ASSERT_TRUE(r.pDrawing->SetProperty("L", "Power", c.power));
        }
        m_Log.Clear();
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        const std::vector<int> powers = LitPowers(Taken());
        if (c.packed) {
            ASSERT_FALSE(powers.empty());
            EXPECT_EQ(std::vector<int>(powers.size(), c.packed), powers);
        } else {
            EXPECT_TRUE(powers.empty());
        }
        EXPECT_EQ(std::isfinite(std::atof(c.power)) ? 0 : 1, SentCount("Power of L"));
    }
}

// A factor that is negative or not a number is not applied, on the entity
// path as on the host stream: 1.0, said once for the whole drawing.
TEST_F(LaserLimitsTest, UnusableFactorIsNotApplied)
{
    for (const char* adjust : {"-1", "nan"}) {
        SCOPED_TRACE(adjust);
        Fresh();
        SetAdjust("1.0");
        Load({PolylineRecord(kInchLine, Marked({}))});  // a usable factor in between
        SetAdjust(adjust);
        m_Log.Clear();
        SLoadResult r = Load({PolylineRecord(kInchLine, Marked({}, "50")),
                              PolylineRecord({{0, 1}, {1, 1}}, Marked({{"ObjectName", "N"}}, "-5"))});
        EXPECT_EQ(1, Count(r.sent, "TalPowerAdjust is not a usable factor"));
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        const std::vector<SStroke> strokes = Strokes(Taken());
        ASSERT_EQ(1u, strokes.size());
        EXPECT_NEAR(0.0f, strokes[0].First().fY, 0.01f);
        EXPECT_EQ(2048, Entity<CEntity>(r, 0)->m_ServoParams.wPower);
    }
}

// The value file holds Power as it was set, before the factor; a restored
// one goes through the ordinary setter. Factor 0.5.
TEST_F(LaserLimitsTest, ValueFileKeepsThePowerAsSet)
{
    SetAdjust("0.5");
    struct {
        const char* stored;
        int packed;
    } restores[] = {{"100", 2048}, {"1e9", 2048}, {"40", 819}};
    for (const auto& c : restores) {
        SCOPED_TRACE(c.stored);
        Fresh();
        SLoadResult r = Load({PolylineRecord(kInchLine, Marked({}, "10"))});
        m_Root.WriteFile("/filestore/v.dat", std::string("L\x1EPower\x1E") + c.stored + "\r\n");
        CPLN_RESTOREPROP restore;
        restore.m_strObjectName = "L";
        restore.m_strPropName = "Power";
        restore.m_strValueFile = "/filestore/v.dat";
        EXPECT_EQ(CPLN_Func::CPLN_GO_ON, restore.Execute(r.pDrawing.get()));
        Taken();
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
        const std::vector<int> powers = LitPowers(Taken());
        ASSERT_FALSE(powers.empty());
        EXPECT_EQ(std::vector<int>(powers.size(), c.packed), powers);
        // The first run's put-back: the Power as it was before the restore.
        restore.RestoreProperty(r.pDrawing.get());
        EXPECT_EQ(205, Entity<CEntity>(r)->m_ServoParams.wPower);
    }
    SLoadResult r = Load({PolylineRecord(kInchLine, Marked({}, "40"))});
    m_Root.WriteFile("/filestore/v.dat", "");
    CPLN_SAVEPROP save;
    save.m_strObjectName = "L";
    save.m_strPropName = "Power";
    save.m_strValueFile = "/filestore/v.dat";
    EXPECT_EQ(CPLN_Func::CPLN_GO_ON, save.Execute(r.pDrawing.get()));
    EXPECT_EQ("L\x1EPower\x1E" "40\r\n", m_Root.ReadFile("/filestore/v.dat"));
    // The host still reads the adjusted power.
    EXPECT_EQ("2000", std::string(r.pDrawing->GetProperty("L", "Power").m_pData));
}

}  // namespace
