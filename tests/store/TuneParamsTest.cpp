// The tuning parameters and the boot loader's environment block, seen
// through the flash image, the potentiometer and the servo's write call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "CommandRunner.h"
#include "Device.h"
#include "Log.h"
#include "RunCapture.h"
#include "TempRoot.h"
#include "TuneParams.h"

namespace {

// The image is 256 KiB with the environment block at 128 KiB. Offset and block size appear again
// as literals in the mkenvimage call and in the fw_printenv configuration, so a change here must
// be made there too.
const size_t kImageSize = 0x40000;
const size_t kEnvOffset = 0x20000;
const size_t kBlock = 8192;

// Where the environment's tuning number n lives in the 28 values.
int IndexOfNumber(int n)
{
    // Numbers 0-9 and 24-27 keep their place, 10-19 go to 14-23 and 20-23 go to 10-13. Number 15
    // lands at 19 and number 22 at 12, and each of the 28 places is used once.
    if (n < 10)
        return n;
    if (n < 20)
        return n + 4;
    if (n < 24)
        return n - 10;
    return n;
}

// Nine significant digits are enough to bring any finite float back unchanged from its text.
std::string FloatText(float value)
{
    char text[32];
    snprintf(text, sizeof(text), "%.9g", value);
    return text;
}

// A sound environment whose tuning differs from the defaults by a little per
// number, so every value shows where it went.
std::vector<std::string> SoundEnvironment()
{
    std::vector<std::string> pairs = {"bootdelay=3", "baudrate=115200", "bootcmd=bootm 0x40000",
                                      "bootargs=console=ttyS0 root=/dev/mtdblock2", "ver=Boot 1.1.4",
                                      "serialnum=12345678", "ethaddr=00:11:22:33:44:55", "scalingX=200",
                                      "scalingY=55"};
    const float* defaults = CTuneParams::DefaultParams();
    // Number 0 keeps exactly its default and number 27 is 0.000027 above it. The steps are far
    // larger than a float's rounding at these sizes, yet small enough for the range checks in
    // ReadFlash to accept them.
    for (int n = 0; n < 28; ++n)
        pairs.push_back(std::to_string(n) + "zzTune=" + FloatText(defaults[IndexOfNumber(n)] + n * 1e-6f));
    return pairs;
}

// Works on a copy and keeps the pair's position, so the result can be compared with the stored
// order. The comparison includes the equals sign, so a key that is only the start of a longer one
// does not match. A key that is not there leaves the list as it was.
std::vector<std::string> Replaced(std::vector<std::string> pairs, const std::string& key, const std::string& value)
{
    for (std::string& pair : pairs)
        if (pair.compare(0, key.size() + 1, key + "=") == 0)
            pair = key + "=" + value;
    return pairs;
}

std::vector<std::string> Without(std::vector<std::string> pairs, const std::string& key)
{
    // After an erase the next pair slides into place i, so i steps back before the loop steps
    // forward. At i = 0 the unsigned value wraps round and the increment brings it back to 0.
    for (size_t i = 0; i < pairs.size(); ++i)
        if (pairs[i].compare(0, key.size() + 1, key + "=") == 0)
            pairs.erase(pairs.begin() + static_cast<long>(i--));
    return pairs;
}

// Every write the servo takes.
std::vector<std::string> g_ServoWrites;

class CRecordingServo : public CDeviceStandIn {
public:
    ssize_t Write(const void* buf, size_t n) override
    {
        // The length is given because the records hold NUL bytes, which would cut a plain C string
        // short.
        g_ServoWrites.emplace_back(static_cast<const char*>(buf), n);
        return 0;
    }
};

std::unique_ptr<CDeviceStandIn> MakeRecordingServo(const char*, int) { return std::make_unique<CRecordingServo>(); }
std::unique_ptr<CDeviceStandIn> NoServo(const char*, int) { return nullptr; }

class TuneParamsTest : public CTempRootTest {
protected:
    void SetUp() override { ResetStandIns(); }
    void TearDown() override
    {
        // The factory registration lies outside the fixture, so it is taken back here, or the next
        // test could still meet the recording servo.
        SetStandInFactory("/dev/servo", nullptr);
        ResetStandIns();
    }

    std::string ImagePath() const { return m_Root.SimFile("mtd0"); }

    // A flash image: erased, with the block (when given) at its offset.
    void WriteImage(const std::string& block) const
    {
        // Erased flash reads as 0xFF in every byte.
        std::string image(kImageSize, '\xFF');
        // As many bytes are replaced as the block has, so the image keeps its size and whatever
        // lies behind the block keeps its offset.
        image.replace(kEnvOffset, block.size(), block);
        m_Root.WriteFile("/sim/mtd0", image);
    }

    // The block as the boot loader's own image maker builds it.
    void WriteEnvironment(const std::vector<std::string>& pairs) const
    {
        // mkenvimage reads one pair per line and itself adds the checksum, the NUL separators and
        // the padding, so the code under test is fed a block it had no part in building.
        std::string text;
        for (const std::string& pair : pairs)
            text += pair + "\n";
        m_Root.WriteFile("/sim/env.txt", text);
        int status;
        std::string out = RunTool("mkenvimage -s 8192 -o " + ShellWord(m_Root.SimFile("env.bin")) + " " +
                                      ShellWord(m_Root.SimFile("env.txt")),
                                  &status);
        // A failed ASSERT leaves only this helper; the calling test goes on, with the image not
        // written.
        ASSERT_EQ(0, status) << out;
        WriteImage(m_Root.ReadFile("/sim/env.bin"));
    }

    std::string Image() const { return m_Root.ReadFile("/sim/mtd0"); }

    // The block's strings in their stored order.
    std::vector<std::string> StoredPairs() const
    {
        // The first four bytes of the block are its checksum, so the strings start behind them.
        std::string block = Image().substr(kEnvOffset + 4, kBlock - 4);
        std::vector<std::string> pairs;
        // Each string ends with a NUL, and an empty string, that is a second NUL, ends the list.
        // Padding behind it is not looked at.
        for (size_t pos = 0; pos < block.size() && block[pos];) {
            size_t end = block.find('\0', pos);
            pairs.push_back(block.substr(pos, end - pos));
            pos = end + 1;
        }
        return pairs;
    }

    std::string PrintEnv(int* pStatus) const
    {
        // The line names device, offset and size. 0x20000 and 0x2000 have to agree with kEnvOffset
        // and kBlock, or the tool would check the wrong bytes.
        m_Root.WriteFile("/sim/fw_env.config", ImagePath() + " 0x20000 0x2000\n");
        return RunTool("fw_printenv -c " + ShellWord(m_Root.SimFile("fw_env.config")), pStatus);
    }

    void SkipWithoutTools()
    {
        if (!HaveTool("mkenvimage") || !HaveTool("fw_printenv"))
            GTEST_SKIP() << "u-boot-tools and libubootenv-tool are installed by scripts/dev/setup.sh";
    }

    std::vector<float> Params(const CTuneParams& tune) const
    {
        // GetParams fills a buffer supplied by the caller, which therefore needs room for all 28
        // values.
        std::vector<float> v(28);
        tune.GetParams(v.data());
        return v;
    }

    std::vector<float> Defaults() const
    {
        return std::vector<float>(CTuneParams::DefaultParams(), CTuneParams::DefaultParams() + 28);
    }

    CLogCapture m_Log;
};

TEST_F(TuneParamsTest, SoundEnvironmentGivesTuningScalingAndOtherValues)
{
    SkipWithoutTools();
    WriteEnvironment(SoundEnvironment());
    CTuneParams tune;
    ASSERT_EQ(1, tune.ReadFlash());

    std::vector<float> params = Params(tune);
    const float* defaults = CTuneParams::DefaultParams();
    // The expected value takes the same way through text as the stored one, so the comparison can
    // be exact.
    for (int n = 0; n < 28; ++n)
        EXPECT_EQ(static_cast<float>(atof(FloatText(defaults[IndexOfNumber(n)] + n * 1e-6f).c_str())),
                  params[IndexOfNumber(n)])
            << "number " << n;
    EXPECT_EQ(200, tune.m_iScalingX);
    EXPECT_EQ(55, tune.m_iScalingY);
    CString value;
    ASSERT_EQ(1, tune.GetEnvValue("SerialNum", value)) << "keys ignore letter case";
    EXPECT_STREQ("12345678", value.m_pData);
    // The beginning of a key is not enough: "serial" must not find "serialnum".
    EXPECT_EQ(0, tune.GetEnvValue("serial", value));
}

// One environment and its expected outcome. The sound environment has scalingX 200, while 127 is
// what a fresh object holds, so iScalingX tells whether the environment's scaling was taken.
struct SEnvCase {
    const char* pszName;
    std::vector<std::string> pairs;
    int iResult;
    bool bTuningTaken;
    int iScalingX;
    const char* pszMessage;  // "" for none
};

// The environment's edge cases: what ReadFlash answers, whether the tuning
// is taken, the scaling and the message.
TEST_F(TuneParamsTest, EnvironmentCases)
{
    SkipWithoutTools();
    const std::vector<std::string> sound = SoundEnvironment();
    // Three outcomes have to be kept apart. Without bootcmd or bootargs the answer is 1 and the
    // scaling is taken, but the tuning stays at its defaults. A scaling outside 0-255 falls back
    // to 127 and the rest is accepted. A bad bootdelay or tuning number, or a missing or
    // out-of-range parameter, gives 0 and takes neither tuning nor scaling.
    const std::vector<SEnvCase> cases = {
        {"no bootcmd keeps the defaults", Without(sound, "bootcmd"), 1, false, 200, ""},
        {"no bootargs keeps the defaults", Without(sound, "bootargs"), 1, false, 200, ""},
        {"scaling 255 is accepted", Replaced(sound, "scalingX", "255"), 1, true, 255, ""},
        {"scaling 300", Replaced(sound, "scalingX", "300"), 1, true, 127,
         "ScalingX value for servos is out of range 300 (0-255), setting to 127"},
        {"scaling 256", Replaced(sound, "scalingX", "256"), 1, true, 127,
         "ScalingX value for servos is out of range 256 (0-255), setting to 127"},
        {"scaling -1", Replaced(sound, "scalingX", "-1"), 1, true, 127,
         "ScalingX value for servos is out of range -1 (0-255), setting to 127"},
        {"no scaling keeps 127", Without(sound, "scalingX"), 1, true, 127, ""},
        {"bootdelay 30", Replaced(sound, "bootdelay", "30"), 1, true, 200, ""},
        {"bootdelay 31", Replaced(sound, "bootdelay", "31"), 0, false, 127, ""},
        {"negative bootdelay", Replaced(sound, "bootdelay", "-1"), 0, false, 127, ""},
        // A refused environment sets no scaling, wherever its scaling keys stand.
        {"tuning number 30", [&] { auto p = sound; p.push_back("30zzTune=0.5"); return p; }(), 0, false, 127,
         "Unknown tuning parameter found 30"},
        {"tuning number 30 first", [&] { auto p = sound; p.insert(p.begin(), "30zzTune=0.5"); return p; }(), 0,
         false, 127, "Unknown tuning parameter found 30"},
        {"bootdelay 31 after the scaling",
         [&] { auto p = Without(Replaced(sound, "bootdelay", "31"), "scalingX"); p.insert(p.begin(), "scalingX=200");
               // The scaling now stands before the bad bootdelay, so code that applied pairs as it
               // met them would leave 200 here instead of 127.
               return p; }(),
         0, false, 127, ""},
        {"a missing parameter", Without(sound, "24zzTune"), 0, false, 127, ""},
        {"first filter out of range only", Replaced(sound, "2zzTune", "1.5"), 0, false, 127, ""},
        {"second filter out of range only", Replaced(sound, "15zzTune", "2.5"), 0, false, 127, ""},
        {"a gain out of range only", Replaced(sound, "25zzTune", "1.5"), 0, false, 127, ""},
        {"a value that is not finite", Replaced(sound, "20zzTune", "inf"), 0, false, 127, ""},
    };
    for (const SEnvCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_Log.Clear();
        WriteEnvironment(c.pairs);
        CTuneParams tune;
        EXPECT_EQ(c.iResult, tune.ReadFlash());
        std::vector<float> params = Params(tune);
        // Every number but 0 differs from its default in the sound environment, so any difference
        // from the defaults means that the tuning was taken.
        EXPECT_EQ(c.bTuningTaken, Defaults() != params);
        EXPECT_EQ(c.iScalingX, tune.m_iScalingX);
        if (*c.pszMessage) {
            EXPECT_TRUE(m_Log.Contains(c.pszMessage));
        }
        // Whatever became of the tuning, the other values stay readable.
        CString serial;
        EXPECT_EQ(1, tune.GetEnvValue("serialnum", serial));
        EXPECT_EQ(static_cast<int>(c.pairs.size()), tune.GetEnvCount());
    }
}

TEST_F(TuneParamsTest, UnreadableFlashLeavesNothingToWrite)
{
    // Three ways to have no usable pairs: a block of 0xFF bytes, an image that ends exactly where
    // the block should begin, and a block whose list ends at its first byte. Only the failed read
    // has a message to check.
    struct {
        const char* pszName;
        std::string image;
        const char* pszMessage;
    } cases[] = {
        {"erased part", std::string(kImageSize, '\xFF'), ""},
        {"image ends before the block", std::string(kEnvOffset, '\xFF'),
         "Could not read Flash to retrieve tuning parameters"},
        {"empty list", std::string(kImageSize, '\0'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_Log.Clear();
        m_Root.WriteFile("/sim/mtd0", c.image);
        CTuneParams tune;
        EXPECT_EQ(0, tune.ReadFlash());
        if (*c.pszMessage) {
            EXPECT_TRUE(m_Log.Contains(c.pszMessage));
        }
        EXPECT_EQ(Defaults(), Params(tune));
        EXPECT_EQ(127, tune.m_iScalingX);
        EXPECT_EQ(127, tune.m_iScalingY);
        // With nothing read there is nothing valid to write back, so both writing calls must
        // answer 0. Otherwise they could replace the boot loader's settings with an empty or
        // partial list.
        EXPECT_EQ(0, tune.WriteFlash());
        EXPECT_EQ(0, tune.SetScaling(10, 20));
        EXPECT_EQ(c.image, Image()) << "the boot loader's block is never overwritten";
    }
}

TEST_F(TuneParamsTest, ScalingIsWrittenBackAndTheBootLoaderReadsIt)
{
    SkipWithoutTools();
    std::vector<std::string> pairs = SoundEnvironment();
    WriteEnvironment(pairs);
    std::string before = Image();
    CTuneParams tune;
    ASSERT_EQ(1, tune.ReadFlash());

    // 0x1FF is 511, beyond the range of a channel. The member, the log, the potentiometer and the
    // stored pair must all show 255, unlike ReadFlash, which turns an out-of-range value into 127.
    ASSERT_EQ(1, tune.SetScaling(0x1FF, 3));
    EXPECT_EQ(255, tune.m_iScalingX);
    EXPECT_EQ(3, tune.m_iScalingY);
    EXPECT_TRUE(m_Log.Contains("Writing New Environment to Flash! 8192 written"));
    EXPECT_TRUE(m_Log.Contains("Set Scaling to x:255, y:3"));
    EXPECT_EQ("255 3\n", m_Root.ReadFile("/sim/pot"));

    // scalingY shrinks from 55 to 3, so all strings behind it move up by one byte. The comparison
    // shows that they survive the move.
    std::vector<std::string> expected = Replaced(Replaced(pairs, "scalingX", "255"), "scalingY", "3");
    EXPECT_EQ(expected, StoredPairs()) << "every other pair unchanged, in order";
    std::string after = Image();
    // The flash on both sides of the 8192-byte block must come through the write byte for byte.
    EXPECT_EQ(before.substr(0, kEnvOffset), after.substr(0, kEnvOffset));
    EXPECT_EQ(before.substr(kEnvOffset + kBlock), after.substr(kEnvOffset + kBlock));

    int status;
    // fw_printenv checks the block's checksum on its own, so a write that left the old checksum in
    // place would show up here.
    std::string printed = PrintEnv(&status);
    ASSERT_EQ(0, status) << printed;
    for (const std::string& pair : expected)
        EXPECT_NE(std::string::npos, printed.find(pair + "\n")) << pair;

    CTuneParams again;
    EXPECT_EQ(1, again.ReadFlash());
    EXPECT_EQ(255, again.m_iScalingX);
    EXPECT_EQ(3, again.m_iScalingY);
}

TEST_F(TuneParamsTest, RejectedTuningStillWritesItsPairsUnchanged)
{
    SkipWithoutTools();
    // -7 is out of range, so ReadFlash answers 0 and refuses the tuning. The pairs were still
    // read, though, and unlike after an unreadable flash they can be changed and written, with the
    // bad value kept as it was.
    std::vector<std::string> pairs = Replaced(SoundEnvironment(), "3zzTune", "-7");
    WriteEnvironment(pairs);
    CTuneParams tune;
    EXPECT_EQ(0, tune.ReadFlash());
    ASSERT_EQ(1, tune.SetEnvValue("serialnum", "87654321"));
    ASSERT_EQ(1, tune.WriteFlash());
    EXPECT_EQ(Replaced(pairs, "serialnum", "87654321"), StoredPairs());
    int status;
    std::string printed = PrintEnv(&status);
    EXPECT_EQ(0, status) << printed;
    EXPECT_NE(std::string::npos, printed.find("serialnum=87654321\n"));
}

TEST_F(TuneParamsTest, AStringWithoutEqualsIsWrittenBackAsItWasRead)
{
    SkipWithoutTools();
    std::vector<std::string> pairs = SoundEnvironment();
    // The string goes between bootcmd and bootargs, so a parser that stopped at it or dropped it
    // would lose pairs or change their order.
    pairs.insert(pairs.begin() + 3, "quiet");
    WriteEnvironment(pairs);
    CTuneParams tune;
    ASSERT_EQ(1, tune.ReadFlash());
    ASSERT_EQ(1, tune.SetScaling(10, 20));
    EXPECT_EQ(Replaced(Replaced(pairs, "scalingX", "10"), "scalingY", "20"), StoredPairs());
}

TEST_F(TuneParamsTest, WritesThatCannotSucceedKeepTheBlock)
{
    SkipWithoutTools();
    WriteEnvironment(SoundEnvironment());
    const std::string before = Image();
    {
        CTuneParams tune;
        ASSERT_EQ(1, tune.ReadFlash());
        EXPECT_EQ(0, tune.SetEnvValue("nosuchkey", "1")) << "only existing keys are replaced";
        EXPECT_EQ(0, tune.SetEnvValue("ver", CString("a\0b", 3))) << "a NUL would split the pair";
        // SetEnvValue accepts the long value, since the size is checked only when WriteFlash lays
        // out the block. Together with the other pairs, 8000 bytes exceed the 8188 behind the
        // checksum.
        ASSERT_EQ(1, tune.SetEnvValue("bootargs", std::string(8000, 'a').c_str()));
        EXPECT_EQ(0, tune.WriteFlash()) << "the pairs no longer fit the block";
        EXPECT_EQ(before, Image());
    }
    {
        // Pairs that end exactly one byte before the block's end leave room
        // for the list's closing NUL; one byte more does not.
        CTuneParams tune;
        ASSERT_EQ(1, tune.ReadFlash());
        size_t used = 0;
        // Each pair counts with its own closing NUL, just as it lies in the block.
        for (const std::string& pair : StoredPairs())
            used += pair.size() + 1;
        CString bootargs;
        ASSERT_EQ(1, tune.GetEnvValue("bootargs", bootargs));
        // Of 8192 bytes, 4 go to the checksum and 1 to the NUL that closes the list, which leaves
        // 8187 for the pairs. If 900 were used, room would be 7287: adding 7288 characters makes
        // 8188 and must fail, and adding 7287 fills the block exactly.
        size_t room = (kBlock - 4 - 1) - used;
        std::string longer = std::string(bootargs.m_pData) + std::string(room + 1, 'b');
        ASSERT_EQ(1, tune.SetEnvValue("bootargs", longer.c_str()));
        EXPECT_EQ(0, tune.WriteFlash());
        EXPECT_EQ(before, Image());
        longer.pop_back();
        ASSERT_EQ(1, tune.SetEnvValue("bootargs", longer.c_str()));
        ASSERT_EQ(1, tune.WriteFlash());
        int status;
        std::string printed = PrintEnv(&status);
        EXPECT_EQ(0, status) << printed;
        EXPECT_NE(std::string::npos, printed.find("bootargs=" + longer + "\n"));
        // The write just above succeeded, so the first block is put back; the cases below compare
        // the image with before.
        WriteImage(before.substr(kEnvOffset, kBlock));
    }
    // In the first case the write seems to go through and only reading the block back shows that
    // nothing changed. In the second the write call itself returns -1.
    struct {
        const char* pszProtection;
        const char* pszMessage;
    } locked[] = {
        {"", "Write Verification failed, Is FLASH write-protection off?"},
        {"error", "Writing New Environment to Flash! -1 written"},
    };
    for (const auto& c : locked) {
        SCOPED_TRACE(c.pszMessage);
        m_Log.Clear();
        m_Root.WriteFile("/sim/mtd0.readonly", c.pszProtection);
        CTuneParams tune;
        ASSERT_EQ(1, tune.ReadFlash());
        EXPECT_EQ(0, tune.SetScaling(10, 20));
        EXPECT_TRUE(m_Log.Contains(c.pszMessage));
        EXPECT_TRUE(m_Log.Contains("Could net set Scaling values to FLASH!"));
        EXPECT_EQ(before, Image());
    }
}

TEST_F(TuneParamsTest, ScalingThatDoesNotReadBackLeavesTheFlash)
{
    SkipWithoutTools();
    WriteEnvironment(SoundEnvironment());
    const std::string before = Image();
    // The stuck channel holds 128 whatever is written, so 10 does not read back. SetScaling must
    // find this out before it touches the flash, or the stored scaling would differ from the one
    // in force.
    m_Root.WriteFile("/sim/i2c.fault", "stuck 0x2C\n");
    CTuneParams tune;
    ASSERT_EQ(1, tune.ReadFlash());
    EXPECT_EQ(0, tune.SetScaling(10, 20));
    EXPECT_TRUE(m_Log.Contains("X Axis scaling check failure 10"));
    EXPECT_EQ(before, Image());
}

// The seventh record is X parameter 3: records alternate X and Y.
TEST_F(TuneParamsTest, ServoGetsTheRecordBlockAndThePotentiometerTheScaling)
{
    SetStandInFactory("/dev/servo", MakeRecordingServo);
    for (bool alt : {false, true}) {
        SCOPED_TRACE(alt ? "second gain form" : "first gain form");
        g_ServoWrites.clear();
        CTuneParams tune;
        // A value away from its default shows whether the first argument, true here, restores the
        // defaults before sending.
        tune.m_fParams[3] = 0.0f;
        ASSERT_EQ(1, tune.SendParamsToServo(true, alt));
        ASSERT_EQ(1u, g_ServoWrites.size());
        const std::string& block = g_ServoWrites[0];
        // 28 records of 8 bytes each arrive in a single write.
        ASSERT_EQ(224u, block.size());
        const float* defaults = CTuneParams::DefaultParams();
        for (int r = 0; r < 28; ++r) {
            SCOPED_TRACE("record " + std::to_string(r));
            const unsigned char* p = reinterpret_cast<const unsigned char*>(block.data()) + 8 * r;
            // Records 0-19 are the filters and 20-27 the gains, each alternating X (even) and Y
            // (odd). Record 6 is index 3, record 7 is 14 + 3 = 17, and record 23 is 24 + 1 = 25.
            int index = r < 20 ? (r % 2 ? 14 : 0) + r / 2 : (r % 2 ? 24 : 10) + (r - 20) / 2;
            // The number in byte 0 starts again at 0 for the gains, so only byte 1 tells a gain
            // from a filter.
            EXPECT_EQ(r < 20 ? r : r - 20, p[0]);
            EXPECT_EQ(r < 20 ? 'P' : alt ? 0x5C : 'X', p[1]);
            // The float travels as two 16-bit halves, high half first, each with its low byte
            // first. 0.15 is 0x3E19999A, stored here as 9A 99 19 3E and sent as 19 3E 9A 99.
            unsigned char le[4];
            memcpy(le, &defaults[index], 4);
            EXPECT_EQ(le[2], p[4]);
            EXPECT_EQ(le[3], p[5]);
            EXPECT_EQ(le[0], p[6]);
            EXPECT_EQ(le[1], p[7]);
            // The checksum adds the other three 16-bit words and keeps the low 16 bits. For record
            // 22 with 'X' and 0.15 that is 0x5802 + 0x3E19 + 0x999A = 0x12FB5, so bytes 2 and 3
            // hold 0x2FB5.
            unsigned sum = (p[0] | (p[1] << 8)) + (p[4] | (p[5] << 8)) + (p[6] | (p[7] << 8));
            EXPECT_EQ(sum & 0xFFFF, static_cast<unsigned>(p[2] | (p[3] << 8)));
        }
        EXPECT_EQ(-1.97538f, tune.m_fParams[3]) << "the defaults were restored first";
    }
    EXPECT_EQ("127 127\n", m_Root.ReadFile("/sim/pot")) << "a fresh object programs mid-scale";
    EXPECT_FALSE(m_Log.Contains("scaling check failure"));
}

// A fresh object's values as the servo receives them, against the tuning
// table's own figures.
TEST_F(TuneParamsTest, DefaultsReachTheServoAsTheTablesFigures)
{
    SetStandInFactory("/dev/servo", MakeRecordingServo);
    g_ServoWrites.clear();
    CTuneParams tune;
    // Neither flag is set: the constructor alone must have filled in the defaults.
    ASSERT_EQ(1, tune.SendParamsToServo(false, false));
    ASSERT_EQ(1u, g_ServoWrites.size());
    ASSERT_EQ(224u, g_ServoWrites[0].size());
    // The figures are written out here instead of being taken from DefaultParams, because a wrong
    // entry in that table would otherwise agree with itself.
    struct SFigure {
        int record;  // filters alternate X and Y; the gains follow from record 20
        const char* what;
        float value;
    } figures[] = {
        {2, "X index 1", 1.9013f},     {3, "Y index 15", 1.91337f},  {6, "X index 3", -1.97538f},
        {9, "Y index 18", 1.07893f},   {13, "Y index 20", 1.86452f}, {18, "X index 9", 0.98021f},
        {19, "Y index 23", 0.98488f},  {22, "X index 11", 0.15f},    {27, "Y index 27", 0.1f},
    };
    for (const SFigure& f : figures) {
        SCOPED_TRACE(f.what);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(g_ServoWrites[0].data()) + 8 * f.record;
        // Bytes 4-7 hold the high 16-bit half first.
        unsigned char le[4] = {p[6], p[7], p[4], p[5]};
        float value;
        // Copied byte by byte, since a float pointer into the array would break the aliasing rules
        // and perhaps the alignment.
        memcpy(&value, le, 4);
        EXPECT_EQ(f.value, value);
    }
}

TEST_F(TuneParamsTest, ServoFailuresAndScalingChecks)
{
    SetStandInFactory("/dev/servo", NoServo);
    CTuneParams tune;
    EXPECT_EQ(0, tune.SendParamsToServo(false, false));
    EXPECT_TRUE(m_Log.Contains("Could not open /dev/servo in CTuneParams::SendParamsToServo"));

    SetStandInFactory("/dev/servo", MakeRecordingServo);
    m_Root.WriteFile("/sim/i2c.fault", "stuck 0x2C\n");
    // 40 differs from the 128 that the stuck channel returns and 128 equals it, so only the X
    // check may complain. This shows that each axis is compared with its own value.
    tune.m_iScalingX = 40;
    tune.m_iScalingY = 128;
    EXPECT_EQ(1, tune.SendParamsToServo(false, false)) << "a scaling that does not read back is only reported";
    EXPECT_TRUE(m_Log.Contains("X Axis scaling check failure 40"));
    EXPECT_FALSE(m_Log.Contains("Y Axis scaling check failure")) << "128 is what the stuck channel holds";
}

}  // namespace
