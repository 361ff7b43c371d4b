// Tracking set-up: what reaches the FPGA and the servo for a configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include "Log.h"
#include "MarkLogFile.h"
#include "ServoFixture.h"
#include "ServoPackets.h"
#include "TrackerSetup.h"

namespace {

class TrackerSetupTest : public CServoHeadTest {
protected:
    void SetUp() override
    {
        StartHead(false);
        m_pMarkLog = new CMarkLogFile(8, 8);
        g_pMarkLog = m_pMarkLog;
    }
    void TearDown() override
    {
        // The global pointer is cleared before the delete so that nothing can reach a freed log.
        // The base tear-down comes last because it closes the FPGA and resets the parameter store.
        g_pMarkLog = nullptr;
        delete m_pMarkLog;
        CServoHeadTest::TearDown();
    }
    // Changes a configuration value, keeping its type.
    static void Set(const char* key, const char* text) { ASSERT_EQ(1, GetSysParams()->SetValueFromText(key, CString(text))); }
    std::string MarkLog() const
    {
        int size = 0;
        char* text = m_pMarkLog->GetLogText(&size);
        std::string log(text ? text : "", text ? static_cast<size_t>(size) : 0);
        // The text is a heap buffer that the caller owns, so it is copied into the string by its
        // reported size before it is freed. A null text gives an empty string.
        free(text);
        return log;
    }
    // The FPGA log from here on (the store's own requests at its start left out).
    void ForgetFpgaLog() const
    {
        // The store must exist before the log is removed. Were it first created later, its own
        // requests would land in the new log and shift the lists and indexes the tests compare.
        GetSysParams();
        unlink(m_Root.SimFile("fpga.log").c_str());
    }
    // The bytes of the one 32-byte write to the servo.
    std::vector<uint8_t> ServoRecords() const
    {
        std::vector<std::string> writes = FilterLines(ReadServoLog(m_Root.Path()), "write ");
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. Without a write the result is empty, so callers assert a size of 32
        // before they index it.
        EXPECT_EQ(1u, writes.size());
        return writes.empty() ? std::vector<uint8_t>() : ServoWriteBytes(writes.back());
    }
    static int Word16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

    CMarkLogFile* m_pMarkLog = nullptr;
};

// The stock configuration: lens 2 (134 mm wide), 11.9 counts/mm, sensor 3.1 in.
TEST_F(TrackerSetupTest, StockConfigurationTracking)
{
    CTrackerSetup setup;
    ASSERT_EQ(1, setup.SetMotionVector(0.0f, 0.5f));  // motion_sine -1: the mark starts at y
    EXPECT_FLOAT_EQ(0.5f, setup.m_fMarkStart);
    ASSERT_EQ(1, setup.ReadConfig(1));
    EXPECT_EQ(0x8000FFFFu, setup.m_uMode);
    EXPECT_FLOAT_EQ(11.9f, setup.m_fEncoderResolution);
    EXPECT_FLOAT_EQ(65536.0f / (134.0f * 11.9f), setup.m_fScaleX);
    EXPECT_FLOAT_EQ(65536.0f / (165.0f * 11.9f), setup.m_fScaleY);
    // The low half holds the sensor distance less the mark start, cut to whole counts: 2.6 x 25.4
    // x 11.9 = 785.9 gives 785. The high half is for the pitch, which stays 0 here because
    // InternalPartTrigger is not set.
    EXPECT_EQ(785u, setup.m_uDistances) << "(3.1 - 0.5) in x 25.4 x 11.9, no pitch";

    ForgetFpgaLog();
    EXPECT_EQ(1, setup.SendToServo());
    EXPECT_EQ((std::vector<std::string>{"0xAF59 0", "0xAF52 0", "0xAF53 0", "0xAF5D 0", "0xAF5E 0", "0xAF22 0"}),
              FpgaLog());
    // Bit 31 of m_uMode, set by ReadConfig(1), does not reach g_wTrackingMode; only the option
    // bits of the high half do.
    EXPECT_EQ(0, g_wTrackingMode.load());
    std::vector<uint8_t> r = ServoRecords();
    ASSERT_EQ(32u, r.size());
    // Cosine and sine with their check words, then the scales with the sensor distance.
    EXPECT_EQ((std::vector<uint8_t>{0, '8', 1, '8', 1, '0', 3, '0'}),
              (std::vector<uint8_t>{r[0], r[1], r[8], r[9], r[16], r[17], r[24], r[25]}));
    EXPECT_EQ(0.0f, RecordFloat(&r[4]));
    EXPECT_EQ(-1.0f, RecordFloat(&r[12]));
    // The check word is the sum of the record's other three 16-bit words. For the sine, -1.0 is
    // 0xBF800000, so 0x3801 + 0x0000 + 0xBF80 = 0xF781. The scale records carry the sensor
    // distance in that place instead.
    EXPECT_EQ((r[8] | (r[9] << 8)) + Word16(r, 12) + Word16(r, 14), Word16(r, 10));
    EXPECT_EQ(785, Word16(r, 18));
    EXPECT_EQ(785, Word16(r, 26));
    EXPECT_EQ(setup.m_fScaleX, RecordFloat(&r[20]));
    EXPECT_EQ(setup.m_fScaleY, RecordFloat(&r[28]));
}

TEST_F(TrackerSetupTest, TrackingOffProgramsNoPitch)
{
    Set("InternalPartTrigger", "1");
    Set("RisingEdgePartSense", "0");
    Set("QuadEncoder", "0");
    CTrackerSetup setup;
    ASSERT_EQ(1, setup.ReadConfig(0));
    EXPECT_EQ(0xFFFFu | TRACK_FALLING_EDGE | TRACK_INTERNAL_TRIGGER | TRACK_SINGLE_CHANNEL, setup.m_uMode);
    // ReadConfig still works out the pitch with tracking off: 4.8 x 25.4 x 11.9 = 1450.8, cut to
    // 1450 in the high half. The low half stays 0.
    EXPECT_EQ(1450u << 16, setup.m_uDistances) << "pitch 4.8 in, no sensor distance";
    ForgetFpgaLog();
    setup.SendToServo();
    // SendToServo clears the internal trigger in the object itself when tracking is off, which is
    // why 0xAF53 gets 0 although a pitch was computed.
    EXPECT_EQ(0u, setup.m_uMode & TRACK_INTERNAL_TRIGGER);
    EXPECT_EQ((std::vector<std::string>{"0xAF59 0", "0xAF52 0", "0xAF53 0", "0xAF5D 0", "0xAF5E 0", "0xAF22 0"}),
              FpgaLog());
    EXPECT_EQ((TRACK_FALLING_EDGE | TRACK_SINGLE_CHANNEL) >> 16, g_wTrackingMode.load());
    std::vector<uint8_t> r = ServoRecords();
    ASSERT_EQ(32u, r.size());
    // The first byte of each scale record has its lowest bit set only while tracking: 1 and 3 in
    // the stock test, 0 and 2 here.
    EXPECT_EQ(0, r[16]);
    EXPECT_EQ(2, r[24]);
}

TEST_F(TrackerSetupTest, PitchOfTrackedPartsInTheFpga)
{
    Set("InternalPartTrigger", "1");
    Set("ExternalTrigger", "1");
    CTrackerSetup setup;
    ASSERT_EQ(1, setup.ReadConfig(1));
    EXPECT_EQ(TRACK_INTERNAL_TRIGGER | TRACK_EXTERNAL_TRIGGER,
              setup.m_uMode & (TRACK_INTERNAL_TRIGGER | TRACK_EXTERNAL_TRIGGER));
    ForgetFpgaLog();
    setup.SendToServo();
    // Index 2 relies on the fixed order of requests, 0xAF59, 0xAF52, then 0xAF53, and on the log
    // having been cleared just before.
    EXPECT_EQ("0xAF53 1450", FpgaLog()[2]);
    EXPECT_EQ((TRACK_INTERNAL_TRIGGER | TRACK_EXTERNAL_TRIGGER) >> 16, g_wTrackingMode.load());
}

TEST_F(TrackerSetupTest, PitchCountsMustFitSixteenBits)
{
    Set("InternalPartTrigger", "1");
    // At 10 counts/mm an inch is 254 counts, so the two pitches lie on either side of the limit:
    // 258.0125 x 254 = 65535.2 is cut to 65535 and fits, while 258.016 x 254 = 65536.06 needs a
    // seventeenth bit.
    Set("EncoderResolution", "10.0");
    struct Case {
        const char* pitch;
        int result;
        uint32_t counts;
    } cases[] = {
        {"258.0125", 1, 65535},  // 65535.2 counts
        {"258.016", 0, 0},       // 65536.06 counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        Set("PartPitch", c.pitch);
        CTrackerSetup setup;
        EXPECT_EQ(c.result, setup.ReadConfig(1));
        if (c.result) {
            EXPECT_EQ(c.counts, setup.m_uDistances >> 16);
        }
    }
    EXPECT_NE(std::string::npos, MarkLog().find("Part Pitch it too large (Pitch * EncoderResolution > 65535)"));
}

// The period falls as the line speed rises, between two limits. From 716 at 10.3 in/s, a speed of
// 1000 in/s would give about 7, which is raised to 50; 0.1 in/s is treated as the floor speed,
// which keeps the period within 16 bits.
TEST_F(TrackerSetupTest, EncoderlessPeriod)
{
    Set("UseEncoderless", "1");
    struct Case {
        const char* speed;
        uint32_t period;
    } cases[] = {
        {"0.1", 60191},    // slower than the floor: 0.122640416 in/s
        {"10.3", 716},
        {"1000", 50},      // at least 50
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        Set("LineSpeed", c.speed);
        ForgetFpgaLog();
        CTrackerSetup setup;
        setup.m_uEncoderPeriod = 0xABCD0000u;
        ASSERT_EQ(1, setup.ReadConfig(1));
        // Without an encoder the resolution is a fixed 10 counts/mm, whatever EncoderResolution
        // says.
        EXPECT_FLOAT_EQ(10.0f, setup.m_fEncoderResolution);
        EXPECT_EQ(0xABCD0000u | c.period, setup.m_uEncoderPeriod) << "the high half is carried along";
        setup.SendToServo();
        EXPECT_EQ("0xAF22 " + std::to_string(c.period), FpgaLog().back());
        EXPECT_EQ(TRACK_ENCODERLESS >> 16, g_wTrackingMode.load() & 1u);
    }
}

TEST_F(TrackerSetupTest, BannerGapBehindTheIntervals)
{
    Set("InternalPartTrigger", "1");
    CTrackerSetup setup;
    ASSERT_EQ(1, setup.ReadConfig(2));
    EXPECT_EQ(TRACK_ON | TRACK_BANNER, setup.m_uMode & (TRACK_ON | TRACK_BANNER));

    // The high half of the first argument is the number of intervals and the second argument is
    // their length in inches. 3 x 2 = 6 in exceeds the 4.8 in pitch. The refusal leaves the object
    // usable, as the next call on it succeeds.
    EXPECT_EQ(0, setup.SetupBanner((3u << 16) | 0x8726, 2.0f)) << "three intervals of 2 in do not fit 4.8 in";
    EXPECT_NE(std::string::npos, MarkLog().find("Part Pitch is less than the total number of Banner Intervals"));

    ForgetFpgaLog();
    EXPECT_EQ(1, setup.SetupBanner((2u << 16) | 0x8726, 2.0f));
    EXPECT_EQ(604, setup.m_iBannerIntervalCounts);
    // The gap is taken in inches before it is converted: (4.8 - 2 x 2.0) x 302.26 = 241.8, cut to
    // 241. Subtracting the rounded counts, 1450 - 2 x 604, would give 242.
    EXPECT_EQ((std::vector<std::string>{"0xAF59 0", "0xAF5D 604", "0xAF5E 2", "0xAF53 241"}), FpgaLog())
        << "the gap is 0.8 in";

    ForgetFpgaLog();
    setup.SendToServo();
    // In banner mode SendToServo leaves out 0xAF5D, 0xAF5E and 0xAF53. Writing them there would
    // wipe out what SetupBanner has just programmed.
    EXPECT_EQ((std::vector<std::string>{"0xAF59 0", "0xAF52 0", "0xAF22 0"}), FpgaLog())
        << "the banner registers stay as set";
}

TEST_F(TrackerSetupTest, BannerWithoutPartTriggerHasNoGap)
{
    CTrackerSetup setup;
    ASSERT_EQ(1, setup.ReadConfig(2));
    // Five intervals of 2 in are longer than the 4.8 in pitch, yet they are accepted: the pitch is
    // compared only when InternalPartTrigger is on.
    EXPECT_EQ(1, setup.SetupBanner((5u << 16) | 0x8726, 2.0f));
    EXPECT_EQ("0xAF53 0", FpgaLog().back());
}

TEST_F(TrackerSetupTest, SensorBeforeTheMarkStartIsRefused)
{
    CTrackerSetup setup;
    // A mark start of 5.0 in lies beyond the 3.1 in sensor distance, so the difference would be
    // negative and could not be held as an unsigned count.
    setup.SetMotionVector(0.0f, 5.0f);
    EXPECT_EQ(0, setup.ReadConfig(1));
    EXPECT_NE(std::string::npos, MarkLog().find("Sensor distance is less than the Mark Start position"));
    EXPECT_EQ(1, setup.ReadConfig(0)) << "not tracking: no sensor distance";
}

TEST_F(TrackerSetupTest, FieldOfEveryLens)
{
    struct Case {
        const char* lens;
        const char* userWidth;  // UserFieldWidth and WorkingDistance, nullptr: as configured
        const char* workingDistance;
        float widthMm, heightMm;
    } cases[] = {
        {"6", nullptr, nullptr, 33.5f, 41.25f},
        {"5", nullptr, nullptr, 85.7f, 105.6f},
        {"7", nullptr, nullptr, 80.4f, 99.0f},
        {"4", nullptr, nullptr, 241.0f, 297.0f},
        {"2", nullptr, nullptr, 134.0f, 165.0f},
        {"255", nullptr, nullptr, 134.0f, 165.0f},
        {"3", nullptr, nullptr, 134.0f, 165.0f},
        {"128", "100.0", nullptr, 100.0f, 165.0f},
        // A 200 mm working distance: 7.34056 x 6.71307 in.
        {"48", nullptr, "7.874", 186.450f, 170.510f},
        {"48", nullptr, "3.937", 113.656f, 97.718f},
    };
    // Ten counts/mm make the scale 65536 / (mm x 10), so 6553.6 / scale gives the field size back
    // in millimetres. For 134 mm the scale is 48.9. Values set by one row stay in the store for
    // the rows after it.
    Set("EncoderResolution", "10");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lens);
        Set("TalLens", c.lens);
        if (c.userWidth)
            Set("UserFieldWidth", c.userWidth);
        if (c.workingDistance)
            Set("WorkingDistance", c.workingDistance);
        CTrackerSetup setup;
        ASSERT_EQ(1, setup.ReadConfig(1));
        EXPECT_NEAR(c.widthMm, 6553.6f / setup.m_fScaleX, 0.01);
        EXPECT_NEAR(c.heightMm, 6553.6f / setup.m_fScaleY, 0.01);
    }
}

TEST_F(TrackerSetupTest, HostSettingsScaleTheField)
{
    CTrackerSetup setup(0x80008725u, 0, 0, 2.0f, -1.0f, 0.0f, 0.25f);
    EXPECT_EQ(0, setup.m_iBannerIntervalCounts);
    ASSERT_EQ(1, setup.UseHostSettings());
    EXPECT_EQ(2.0f, setup.m_fScaleX);
    // The host gives only the x scale; y follows from the lens field's proportions, 2.0 x 134 /
    // 165 = 1.624. That is why UseHostSettings needs TalLens too.
    EXPECT_FLOAT_EQ(134.0f / 165.0f * 2.0f, setup.m_fScaleY);
    EXPECT_EQ(0.25f, setup.m_fMarkStart);
}

TEST_F(TrackerSetupTest, MissingKeys)
{
    // Only what the bools need, no QuadEncoder and no TalLens.
    WriteConfig(m_Root, "UseEncoderless=0\nInvertEncoderDirection=0\nRisingEdgePartSense=1\n"
                        "InternalPartTrigger=1\nEncoderResolution=11.9\n");
    // One object is used throughout while the keys are added step by step, so each refusal is tied
    // to the keys still absent at that point.
    CTrackerSetup setup;
    EXPECT_EQ(0, setup.ReadConfig(1));
    int on = 1;
    GetSysParams()->SetValue("QuadEncoder", SPT_BOOL, &on);
    EXPECT_EQ(0, setup.ReadConfig(1)) << "no TalLens";
    EXPECT_EQ(0, setup.UseHostSettings());
    int lens = 2;
    GetSysParams()->SetValue("TalLens", SPT_INT5, &lens);
    EXPECT_EQ(0, setup.ReadConfig(1)) << "no motion keys";
    EXPECT_EQ(0, setup.SetMotionVector(1.0f, 1.0f));
    float zero = 0.0f, minusOne = -1.0f;
    GetSysParams()->SetValue("motion_sine", SPT_FLOAT4, &minusOne);
    GetSysParams()->SetValue("motion_cosine", SPT_FLOAT4, &zero);
    EXPECT_EQ(1, setup.ReadConfig(1)) << "ExternalTrigger, SensorDistance and PartPitch may be missing";
    EXPECT_EQ(0u, setup.m_uMode & TRACK_EXTERNAL_TRIGGER);
    EXPECT_EQ(0u, setup.m_uDistances);
    // InternalPartTrigger is on here, so the gap must be worked out from the pitch. ReadConfig
    // accepts a missing PartPitch as 0, but SetupBanner refuses it.
    EXPECT_EQ(0, setup.SetupBanner(2u << 16, 1.0f)) << "the gap needs PartPitch";
}

TEST_F(TrackerSetupTest, EveryMemberStartsDefined)
{
    alignas(CTrackerSetup) unsigned char memory[sizeof(CTrackerSetup)];
    for (int form = 0; form < 2; ++form) {
        // The memory is filled again for each constructor; otherwise the second would find the
        // zeros left by the first, and a member it forgot to set would go unnoticed.
        memset(memory, 0xA5, sizeof(memory));
        CTrackerSetup* p = form == 0 ? new (memory) CTrackerSetup()
                                     : new (memory) CTrackerSetup(1, 2, 3, 4.0f, 5.0f, 6.0f, 7.0f);
        EXPECT_EQ(form ? 1u : 0u, p->m_uMode);
        EXPECT_EQ(0, p->m_iBannerIntervalCounts);
        EXPECT_EQ(0, p->m_iReserved);
        EXPECT_EQ(0.0f, p->m_fScaleX);
        EXPECT_EQ(0.0f, p->m_fScaleY);
        EXPECT_EQ(0.0f, p->m_fEncoderResolution);
        if (form == 0) {
            EXPECT_EQ(0u, p->m_uDistances | p->m_uEncoderPeriod);
            // One sum can check all four: a float left at the 0xA5 pattern is a tiny negative
            // number, and values of one sign cannot cancel to 0.
            EXPECT_EQ(0.0f, p->m_fHostScale + p->m_fMotionSine + p->m_fMotionCosine + p->m_fMarkStart);
        }
        // Placement new has no matching delete, so the destructor is called by hand before the
        // memory is used again.
        p->~CTrackerSetup();
    }
}

TEST_F(TrackerSetupTest, DeviceErrorsSendNothing)
{
    CLogCapture log;
    CTrackerSetup setup;
    DevClose(fdXil);
    // Besides making the handle invalid for SendToServo, -1 keeps TearDown from closing the same
    // descriptor twice.
    fdXil = -1;
    EXPECT_EQ(0, setup.SendToServo());
    EXPECT_TRUE(log.Contains("Handle for /dev/Xilinx is invalid in CTrackerSetup::SendToServo", LOGTO_STDERR));
    EXPECT_TRUE(FilterLines(ReadServoLog(m_Root.Path()), "write ").empty());

    SetStandInFactory("/dev/servo", [](const char*, int) { return std::unique_ptr<CDeviceStandIn>(); });
    EXPECT_EQ(0, setup.SendToServo());
    SetStandInFactory("/dev/servo", nullptr);
    EXPECT_TRUE(log.Contains("Could not open /dev/servo in CTrackerSetup::SendToServo", LOGTO_SYSLOG));
}

}  // namespace
