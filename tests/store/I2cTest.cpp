// The I2C bus primitives and the over-temperature monitor against the bus
// stand-in (sensors, faults) and a stand-in FPGA that answers the
// over-temperature request with a word the test chooses.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <vector>

#include "Device.h"
#include "FpgaCodes.h"
#include "Log.h"
#include "OvertempMonitor.h"
#include "ProgramFlags.h"
#include "TempRoot.h"
#include "i2c.h"

namespace {

int g_iFpgaFlags = 0;

class CFlagsFpga : public CDeviceStandIn {
public:
    // The word is the return value of the ioctl itself; the pointer argument is not used. Other
    // requests answer 0.
    int Ioctl(unsigned long request, intptr_t) override { return request == FPGA_READ_OVERTEMP ? g_iFpgaFlags : 0; }
};

std::unique_ptr<CDeviceStandIn> MakeFlagsFpga(const char*, int) { return std::make_unique<CFlagsFpga>(); }

class I2cTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        ResetStandIns();
        g_Platform = 1;
    }
    void TearDown() override
    {
        if (fdXil >= 0)
            DevClose(fdXil);
        fdXil = -1;
        g_Platform = 0;
        SetStandInFactory("/dev/Xilinx", nullptr);
        ResetStandIns();
    }

    // Reads the log file afresh on each call and gives one entry per line in bus order, so a test
    // can compare the whole traffic and not just look for single lines.
    std::vector<std::string> BusLog() const
    {
        std::vector<std::string> lines;
        std::istringstream in(m_Root.ReadFile("/sim/i2c.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void OpenFpga(int flags)
    {
        SetStandInFactory("/dev/Xilinx", MakeFlagsFpga);
        g_iFpgaFlags = flags;
        fdXil = DevOpen("/dev/Xilinx", O_RDWR);
        ASSERT_GE(fdXil, 0);
    }

    // Each monitor enters itself here when built and takes itself out when destroyed. As a fixture
    // member the link outlives the monitors, which are locals of the tests.
    COvertempLink m_Parser;
    CLogCapture m_Log;
};

// The desk path (platform 0) of a desk head programs the stand-in's sensors
// as the target path does.
TEST_F(I2cTest, LimitsReachBothSensorsInRegisterForm)
{
    // The high byte holds whole degrees and the upper half of the low byte sixteenths: 65.5 gives
    // 41 80, and 60.0625, one sixteenth above 60, gives 3C 10.
    struct {
        int iPlatform;
        float fOvertemp, fHyst;
        const char *pszOs, *pszHy;
    } cases[] = {
        {1, 70, 65, "46 00", "41 00"},
        {1, 65, 60, "41 00", "3C 00"},
        {1, 65.5f, 60.0625f, "41 80", "3C 10"},
        {0, 70, 65, "46 00", "41 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszOs) + " on platform " + std::to_string(c.iPlatform));
        g_Platform = c.iPlatform;
        ResetStandIns();
        m_Root.WriteFile("/sim/i2c.log", "");
        COvertempMonitor monitor(&m_Parser);
        EXPECT_EQ(1, monitor.SetTempLimits(c.fOvertemp, c.fHyst));
        EXPECT_TRUE(monitor.IsConfigured());
        EXPECT_EQ(c.fOvertemp, monitor.m_fOvertempLimit);
        std::vector<std::string> expected;
        // Both sensors are set up first, and only then does the first one get its limits. The
        // comparison is exact, so a changed order or an extra transfer fails the test.
        for (const char* dev : {"0x48", "0x49"})
            expected.insert(expected.end(), {std::string("write ") + dev + " 01 18", std::string("write ") + dev + " 00"});
        for (const char* dev : {"0x48", "0x49"}) {
            std::string w = std::string("write ") + dev, r = std::string("read ") + dev;
            // Register 3 takes the overtemperature limit and register 2 the hysteresis. Each is
            // then selected again and read back, and the last write selects register 0, so that
            // later plain reads deliver the temperature.
            expected.insert(expected.end(), {w + " 03 " + c.pszOs, w + " 02 " + c.pszHy, w + " 02", r + " " + c.pszHy,
                                             w + " 03", r + " " + c.pszOs, w + " 00"});
        }
        EXPECT_EQ(expected, BusLog());
    }
}

TEST_F(I2cTest, LimitsThatDoNotReadBackAreReported)
{
    // The overtemperature limit is compared before the hysteresis. With 80 degrees a stuck front
    // sensor happens to match, so its 75 (0x4b00) against 65 (0x4100) is what gets reported. A
    // sensor that does not answer reads as 0x0, and -10 degrees shows sign-extended as 0xfffff600.
    struct {
        const char* pszFault;
        float fOvertemp, fHyst;
        const char* pszMessage;
    } cases[] = {
        // A stuck sensor keeps its power-on limits, 80 and 75 degrees.
        {"stuck 0x49", 70, 65, "Error Reading back Overtemp, Front:0x4600, Back:0x5000, Actual:0x4600"},
        {"stuck 0x48", 80, 65, "Error Reading back HystClear, Front:0x4b00, Back:0x4100, Actual:0x4100"},
        {"nack 0x48", 70, 65, "Error Reading back Overtemp, Front:0x0, Back:0x4600, Actual:0x4600"},
        {"stuck 0x48", -10, -20, "Error Reading back Overtemp, Front:0x5000, Back:0xfffff600, Actual:0xfffff600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszFault);
        ResetStandIns();
        m_Log.Clear();
        m_Root.WriteFile("/sim/i2c.fault", std::string(c.pszFault) + "\n");
        COvertempMonitor monitor(&m_Parser);
        EXPECT_EQ(0, monitor.SetTempLimits(c.fOvertemp, c.fHyst));
        // HandleOvertemp refuses to work on an unconfigured monitor, so this state decides whether
        // interrupts are still served after a failed read-back.
        EXPECT_TRUE(monitor.IsConfigured()) << "configured also when the read-back fails";
        EXPECT_TRUE(m_Log.Contains(c.pszMessage));
    }
}

TEST_F(I2cTest, TemperaturesInBothScales)
{
    COvertempMonitor monitor(&m_Parser);
    ASSERT_EQ(1, monitor.SetTempLimits(70, 65));
    // Sensor 0 is the front one and 1 the back one; 2 and -1 both give the mean. The mean in
    // Fahrenheit: 40 and 42.5 average to 41.25, and 41.25 * 9 / 5 + 32 is 106.25.
    struct {
        const char* pszTemps;
        bool bCelsius;
        int iWhich;
        float fExpected;
    } cases[] = {
        {"-25 42", true, 0, -25.0f},
        {"-25 42", false, 0, -13.0f},
        {"-25 42", true, 1, 42.0f},
        {"40 42", true, 2, 41.0f},
        {"40 42", true, -1, 41.0f},
        {"40 42.5", false, 2, 106.25f},
        {"25.0625 0", true, 0, 25.0625f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszTemps) + " which " + std::to_string(c.iWhich));
        m_Root.WriteFile("/sim/temps", c.pszTemps);
        EXPECT_FLOAT_EQ(c.fExpected, monitor.ReadTemperature(c.bCelsius, c.iWhich));
    }
    m_Root.WriteFile("/sim/temps", "-25 42");
    unsigned char raw[2] = {0, 0};
    // No register is named here: the read relies on register 0 still being selected. The first
    // byte is the signed number of degrees, so -25 arrives as 0xE7 (231 - 256).
    ASSERT_EQ(1, readI2C(I2C_ADDR_TEMP_FRONT, 2, raw));
    EXPECT_EQ(0xE7, raw[0]);
    EXPECT_EQ(0x00, raw[1]);

    m_Root.WriteFile("/sim/i2c.fault", "nack 0x49\n");
    EXPECT_FLOAT_EQ(0.0f, monitor.ReadTemperature(true, 1)) << "a failed read counts as 0 degrees";
    // The silent sensor stays in the mean as 0 instead of being left out: (-25 + 0) / 2 is -12.5.
    EXPECT_FLOAT_EQ(-12.5f, monitor.ReadTemperature(true, 2));
    EXPECT_TRUE(m_Log.Contains("error assigning address 0x49"));
}

TEST_F(I2cTest, BusFailuresAreReportedAndLeaveTheOutput)
{
    unsigned char byte = 0x55;
    // The filler 0xAA shows whether a failed read touched the caller's buffer.
    unsigned char out[2] = {0xAA, 0xAA};
    EXPECT_EQ(0, writeI2C(0x50, 0, 1, &byte));
    EXPECT_TRUE(m_Log.Contains("error assigning address in setting digital pot 0x50"));
    EXPECT_EQ(0, readI2C(0x50, 2, out));
    EXPECT_TRUE(m_Log.Contains("error assigning address 0x50"));
    EXPECT_EQ(0xAA, out[0]);

    // Now the bus itself cannot be opened, an earlier stage than the missing device at 0x50 above,
    // and each stage has its own message.
    m_Root.WriteFile("/sim/i2c.fault", "open\n");
    EXPECT_EQ(0, writeI2C(I2C_ADDR_SCALING_POT, 0, 1, &byte));
    EXPECT_TRUE(m_Log.Contains("cannot open /dev/i2c/0 to set I2C device at 0x2c"));
    EXPECT_EQ(0, readI2C(I2C_ADDR_SCALING_POT, 1, out));
    EXPECT_TRUE(m_Log.Contains("cannot open /dev/i2c/0 to read digital pot"));
    EXPECT_EQ(0xAA, out[0]);
}

TEST_F(I2cTest, NegativeLengthsStopTheProgram)
{
    unsigned char byte = 0;
    // The bounds differ: a write may carry no data, which just selects a register, while a read
    // needs at least one byte, so 0 is already refused there. EXPECT_DEATH runs each call in a
    // child process and matches the text it leaves on standard error.
    EXPECT_DEATH(writeI2C(I2C_ADDR_TEMP_FRONT, 0, -1, &byte), "len >= 0");
    EXPECT_DEATH(readI2C(I2C_ADDR_TEMP_FRONT, 0, &byte), "len > 0");
}

TEST_F(I2cTest, MonitorAndParserPointAtEachOther)
{
    {
        // The inner block ends the monitor's life, so the checks after it see what its destructor
        // did to both pointers.
        COvertempMonitor monitor(&m_Parser);
        EXPECT_EQ(&monitor, m_Parser.m_pOvertemp);
        EXPECT_EQ(&monitor, g_pOvertempMonitor);
        EXPECT_FALSE(monitor.IsCpuOvertemp());
        EXPECT_EQ(0.0f, monitor.m_fOvertempLimit);
    }
    EXPECT_EQ(nullptr, m_Parser.m_pOvertemp);
    EXPECT_EQ(nullptr, g_pOvertempMonitor);
}

// Successive interrupts, each with its FPGA word; when both bits of a pair
// are set, the clear wins.
TEST_F(I2cTest, OvertempSignalsFollowTheFpgaWord)
{
    COvertempMonitor monitor(&m_Parser);
    ASSERT_EQ(1, monitor.SetTempLimits(70, 65));
    OpenFpga(0);
    // Bits 0x1 and 0x2 set and clear the amplifier state, 0x4 and 0x8 the CPU state. The states
    // carry over from step to step, so the order matters: 0x4 leaves the amplifiers hot from the
    // step before, and 0x0 changes neither.
    struct {
        int iFlags;
        int iAmps, iCpu;
        const char* pszMessage;
    } steps[] = {
        {0x4, 0, 1, "Overtemp signal, Power Amps:Clear, CPU:Overtemp "},
        {0x1 | 0x8, 1, 0, "Overtemp signal, Power Amps:Overtemp, CPU:Clear "},
        {0x4, 1, 1, "Overtemp signal, Power Amps:Overtemp, CPU:Overtemp "},
        {0x0, 1, 1, "Overtemp signal, Power Amps:Overtemp, CPU:Overtemp "},
        {0xF, 0, 0, "Overtemp signal, Power Amps:Clear, CPU:Clear "},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.iFlags);
        m_Log.Clear();
        g_iFpgaFlags = s.iFlags;
        monitor.HandleOvertemp();
        EXPECT_EQ(s.iAmps, monitor.IsAmpsOvertemp());
        EXPECT_EQ(s.iCpu, monitor.IsCpuOvertemp());
        // The parser is told of the CPU state alone: in the second step the amplifiers are hot and
        // its flag is 0.
        EXPECT_EQ(s.iCpu, m_Parser.m_bOvertemp.load());
        EXPECT_TRUE(m_Log.Contains(s.pszMessage, LOGTO_SYSLOG));
        EXPECT_TRUE(m_Log.Contains("Overtemp\n", LOGTO_STDOUT));
    }
}

TEST_F(I2cTest, OvertempWithoutConfiguredSensorsOrFlagsChangesNothing)
{
    COvertempMonitor monitor(&m_Parser);
    OpenFpga(0x4);
    // The FPGA already reports a hot CPU here, so it is the missing sensor setup that keeps the
    // state unchanged.
    monitor.HandleOvertemp();
    EXPECT_TRUE(m_Log.Contains("In Overtemp, but chips not configured, exiting..."));
    EXPECT_FALSE(monitor.IsCpuOvertemp());

    ASSERT_EQ(1, monitor.SetTempLimits(70, 65));
    monitor.HandleOvertemp();
    ASSERT_TRUE(monitor.IsCpuOvertemp());
    DevClose(fdXil);
    // With -1 the next HandleOvertemp has no device to read from, and TearDown does not close the
    // descriptor again.
    fdXil = -1;
    m_Log.Clear();
    monitor.HandleOvertemp();
    EXPECT_TRUE(monitor.IsCpuOvertemp()) << "a word that could not be read clears nothing";
    EXPECT_EQ(1, m_Parser.m_bOvertemp.load());
    EXPECT_FALSE(m_Log.Contains("Overtemp signal"));
}

TEST_F(I2cTest, TheHandlerOnlyRecordsTheSignal)
{
    COvertempMonitor monitor(&m_Parser);
    ASSERT_EQ(1, monitor.SetTempLimits(70, 65));
    OpenFpga(0x1);
    struct sigaction action = {};
    action.sa_handler = OvertempSignalHandler;
    ASSERT_EQ(0, sigaction(SIG_OVERTEMP, &action, nullptr));
    EXPECT_FALSE(ProcessOvertempSignal());
    // raise returns after the handler has run, so the checks below need no waiting.
    raise(SIG_OVERTEMP);
    EXPECT_FALSE(monitor.IsAmpsOvertemp()) << "the work waits for the main loop";
    // The result tells whether a signal was pending. The call takes the record away, so the next
    // one finds nothing to do.
    EXPECT_TRUE(ProcessOvertempSignal());
    EXPECT_TRUE(monitor.IsAmpsOvertemp());
    EXPECT_FALSE(ProcessOvertempSignal());
}

}  // namespace
