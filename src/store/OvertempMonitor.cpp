#include "OvertempMonitor.h"

#include <cstdint>

#include "Device.h"
#include "FpgaCodes.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "SysPath.h"
#include "i2c.h"

COvertempMonitor* g_pOvertempMonitor = nullptr;

namespace {

enum : unsigned char {
    SENSOR_REG_TEMP = 0,
    SENSOR_REG_CONFIG = 1,
    SENSOR_REG_HYST = 2,
    SENSOR_REG_OVERTEMP = 3,
};
// Comparator mode with a fault queue of four readings.
const unsigned char SENSOR_CONFIG = 0x18;

const uint16_t g_Sensors[2] = {I2C_ADDR_TEMP_FRONT, I2C_ADDR_TEMP_BACK};

std::atomic<int> g_iOvertempPending(0);

// A limit in the sensors' register form: degrees x 16 in the upper 12 bits.
uint16_t LimitRegister(float celsius)
{
    int code = static_cast<int>(celsius * 16);
    // code << 4, without shifting a negative value.
    return static_cast<uint16_t>(code * 16);
}

void WriteRegister16(uint16_t address, unsigned char reg, uint16_t value)
{
    unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    writeI2C(address, reg, 2, bytes);
}

// A failed read leaves 0, so a dead sensor never matches a limit.
uint16_t ReadRegister16(uint16_t address, unsigned char reg)
{
    unsigned char bytes[2] = {0, 0};
    writeI2C(address, reg, 0, nullptr);
    readI2C(address, 2, bytes);
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Reads the register the pointer already selects (degrees x 256). A failed
// read counts as 0 degrees: callers scale the result into 16-bit fields,
// where a made-up extreme would not fit.
int ReadSensor(uint16_t address)
{
    unsigned char bytes[2] = {0, 0};
    readI2C(address, 2, bytes);
    return static_cast<int16_t>((bytes[0] << 8) | bytes[1]);
}

const char* StateText(int overtemp) { return overtemp ? "Overtemp" : "Clear"; }

}  // namespace

COvertempMonitor::COvertempMonitor(COvertempLink* pParser)
    : m_pParser(pParser), m_bConfigured(0), m_bCpuOvertemp(0), m_bAmpsOvertemp(0), m_fOvertempLimit(0),
      m_fHysteresis(0)
{
    if (m_pParser)
        m_pParser->m_pOvertemp = this;
    g_pOvertempMonitor = this;
}

COvertempMonitor::~COvertempMonitor()
{
    // Nobody may reach the monitor once it is gone.
    if (m_pParser && m_pParser->m_pOvertemp == this)
        m_pParser->m_pOvertemp = nullptr;
    if (g_pOvertempMonitor == this)
        g_pOvertempMonitor = nullptr;
}

int COvertempMonitor::SetTempLimits(float overtemp, float hysteresis)
{
    uint16_t os = LimitRegister(overtemp);
    uint16_t hy = LimitRegister(hysteresis);
    // A machine without the head's bus has no sensors to program; the desk
    // head's stand-in answers as the head's sensors do.
    if (g_Platform.load() == 0 && !IsDeskHead())
        return 0;
    for (uint16_t address : g_Sensors) {
        writeI2C(address, SENSOR_REG_CONFIG, 1, &SENSOR_CONFIG);
        writeI2C(address, SENSOR_REG_TEMP, 0, nullptr);
    }
    m_fOvertempLimit = overtemp;
    m_fHysteresis = hysteresis;
    uint16_t readOs[2];
    uint16_t readHy[2];
    for (int i = 0; i < 2; ++i) {
        WriteRegister16(g_Sensors[i], SENSOR_REG_OVERTEMP, os);
        WriteRegister16(g_Sensors[i], SENSOR_REG_HYST, hy);
        readHy[i] = ReadRegister16(g_Sensors[i], SENSOR_REG_HYST);
        readOs[i] = ReadRegister16(g_Sensors[i], SENSOR_REG_OVERTEMP);
        // Temperature reads rely on the pointer resting here.
        writeI2C(g_Sensors[i], SENSOR_REG_TEMP, 0, nullptr);
    }
    m_bConfigured = 1;
    if (readOs[0] != os || readOs[1] != os) {
        LogError("Error Reading back Overtemp, Front:0x%x, Back:0x%x, Actual:0x%x", static_cast<int16_t>(readOs[0]),
                 static_cast<int16_t>(readOs[1]), static_cast<int16_t>(os));
        return 0;
    }
    if (readHy[0] != hy || readHy[1] != hy) {
        LogError("Error Reading back HystClear, Front:0x%x, Back:0x%x, Actual:0x%x", static_cast<int16_t>(readHy[0]),
                 static_cast<int16_t>(readHy[1]), static_cast<int16_t>(hy));
        return 0;
    }
    return 1;
}

float COvertempMonitor::ReadTemperature(bool celsius, int which)
{
    float t;
    if (which == 0 || which == 1)
        t = ReadSensor(g_Sensors[which]) * (1.0f / 256);
    else
        t = (ReadSensor(g_Sensors[0]) + ReadSensor(g_Sensors[1])) * (1.0f / 512);
    return celsius ? t : t * 1.8f + 32;
}

void COvertempMonitor::HandleOvertemp()
{
    LogStdout("Overtemp\n");
    int flags = fdXil >= 0 ? DevIoctl(fdXil, FPGA_READ_OVERTEMP, 0) : -1;
    if (!m_bConfigured) {
        LogStdout("In Overtemp, but chips not configured, exiting...\n");
        return;
    }
    if (flags < 0) {
        // All bits of a failed request would read as "clear" for both.
        LogError("Could not read the over-temperature flags, fd:%d", fdXil);
        return;
    }
    if (flags & OVERTEMP_CPU_SET)
        m_bCpuOvertemp = 1;
    if (flags & OVERTEMP_CPU_CLEAR)
        m_bCpuOvertemp = 0;
    if (flags & OVERTEMP_AMPS_SET)
        m_bAmpsOvertemp = 1;
    if (flags & OVERTEMP_AMPS_CLEAR)
        m_bAmpsOvertemp = 0;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Overtemp signal, Power Amps:%s, CPU:%s \n",
             StateText(m_bAmpsOvertemp), StateText(m_bCpuOvertemp));
    if (m_pParser)
        m_pParser->m_bOvertemp = m_bCpuOvertemp ? 1 : 0;
}

void OvertempSignalHandler(int sig)
{
    if (sig == SIG_OVERTEMP)
        g_iOvertempPending.store(1);
}

BOOL ProcessOvertempSignal()
{
    if (!g_iOvertempPending.exchange(0))
        return FALSE;
    if (g_pOvertempMonitor)
        g_pOvertempMonitor->HandleOvertemp();
    return TRUE;
}
