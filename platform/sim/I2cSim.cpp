/*
 * Answers I2C transfers from register values held in one shared CI2cSim and from small files a
 * test can edit. A handle from Open forwards its requests to Instance(), where Ioctl checks the
 * request, loads the faults and runs the messages in order through Transfer. Transfer picks the
 * device by address and logs the message once it is done. Sensor registers live only in memory,
 * while the potentiometer values are also stored in a file that the constructor reads back.
 */
#include "I2cSim.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sstream>

#include "../SysPath.h"

namespace {

enum { MAX_MESSAGES = 42 };  // the driver's limit per request

class CI2cHandle : public CDeviceStandIn {
public:
    // The instance is looked up at each request, so a handle that was opened before a Reset goes
    // on with the fresh state.
    int Ioctl(unsigned long request, intptr_t arg) override { return CI2cSim::Instance().Ioctl(request, arg); }
};

std::mutex g_InstanceLock;
std::unique_ptr<CI2cSim> g_pInstance;

std::string AddressText(uint16_t address)
{
    char text[8];
    snprintf(text, sizeof(text), "0x%02X", address);
    return text;
}

// Every fault line names its device as 0x.. in any letter case.
bool NamesAddress(const std::string& list, uint16_t address)
{
    std::istringstream words(list);
    std::string word;
    while (words >> word)
        if (strtoul(word.c_str(), nullptr, 16) == address)
            return true;
    return false;
}

// Degrees Celsius to the sensor's register: 1/16 degree in the upper 12 bits.
uint16_t TempRegister(double celsius)
{
    // 25.0 degrees gives code 400 and register 0x1900; -0.5 gives -8 and 0xFF80. The limits are
    // those of a signed 12-bit code, so 200 degrees reads as 127.9375 (0x7FF0).
    long code = lround(celsius * 16);
    if (code > 2047)
        code = 2047;
    if (code < -2048)
        code = -2048;
    return static_cast<uint16_t>(static_cast<int16_t>(code * 16));
}

uint16_t ReadTemperature(int index)
{
    double temps[2] = {25.0, 25.0};
    FILE* f = fopen(SimPath("temps").c_str(), "r");
    if (f) {
        // With a single number in the file only the front sensor changes; the back one keeps 25.
        if (fscanf(f, "%lf %lf", &temps[0], &temps[1]) < 1)
            temps[0] = 25.0;
        fclose(f);
    }
    return TempRegister(temps[index]);
}

}  // namespace

// The fault file, read afresh for every request.
CI2cSim::SFaults CI2cSim::LoadFaults()
{
    SFaults faults;
    FILE* f = fopen(SimPath("i2c.fault").c_str(), "r");
    if (!f)
        return faults;
    char line[128];
    while (fgets(line, sizeof(line), f)) {
        char kind[16] = {0};
        char rest[100] = {0};
        // One field is enough, because "open" stands alone; blank lines are skipped.
        if (sscanf(line, "%15s %99[^\n]", kind, rest) < 1)
            continue;
        if (strcmp(kind, "open") == 0)
            faults.bOpen = true;
        else if (strcmp(kind, "nack") == 0)
            faults.strNack += std::string(" ") + rest;
        else if (strcmp(kind, "stuck") == 0)
            faults.strStuck += std::string(" ") + rest;
    }
    fclose(f);
    return faults;
}

CI2cSim::CI2cSim()
{
    FILE* f = fopen(SimPath("pot").c_str(), "r");
    if (!f)
        return;
    unsigned a, b;
    // Both numbers must be readable, or both channels stay at mid-scale.
    if (fscanf(f, "%u %u", &a, &b) == 2) {
        m_ucPot[0] = static_cast<unsigned char>(a);
        m_ucPot[1] = static_cast<unsigned char>(b);
    }
    fclose(f);
}

std::unique_ptr<CDeviceStandIn> CI2cSim::Open()
{
    // No stand-in: the open then fails as for a missing node.
    if (LoadFaults().bOpen)
        return nullptr;
    return std::make_unique<CI2cHandle>();
}

CI2cSim& CI2cSim::Instance()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    if (!g_pInstance)
        g_pInstance.reset(new CI2cSim());
    // The reference is used after g_InstanceLock is released, so Reset must not run while a
    // request is under way.
    return *g_pInstance;
}

void CI2cSim::Reset()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    g_pInstance.reset();
}

int CI2cSim::Ioctl(unsigned long request, intptr_t arg)
{
    if (request != I2C_RDWR) {
        errno = ENOTTY;
        return -1;
    }
    auto* data = reinterpret_cast<struct i2c_rdwr_ioctl_data*>(arg);
    if (!data || !data->msgs) {
        errno = EFAULT;
        return -1;
    }
    if (data->nmsgs == 0 || data->nmsgs > MAX_MESSAGES) {
        errno = EINVAL;
        return -1;
    }
    SFaults faults = LoadFaults();
    // Held for the whole request, so that no other thread can move a register pointer between the
    // write that selects a register and the read that follows it.
    std::lock_guard<std::mutex> guard(m_Lock);
    for (unsigned i = 0; i < data->nmsgs; ++i)
        if (!Transfer(data->msgs[i], faults)) {
            // Messages before the failing one have taken effect and are in the log; the failing
            // one changes nothing and is not logged.
            errno = ENXIO;
            return -1;
        }
    return static_cast<int>(data->nmsgs);
}

bool CI2cSim::Transfer(i2c_msg& msg, const SFaults& faults)
{
    uint16_t address = msg.addr;
    bool known = address == ADDR_TEMP_FRONT || address == ADDR_TEMP_BACK || address == ADDR_POT;
    if (!known || NamesAddress(faults.strNack, address) || (msg.len > 0 && !msg.buf))
        return false;
    bool read = (msg.flags & I2C_M_RD) != 0;
    bool stuck = NamesAddress(faults.strStuck, address);
    int n = msg.len;
    if (address == ADDR_POT) {
        if (read)
            ReadPot(msg.buf, n);
        else
            WritePot(msg.buf, n, stuck);
    } else {
        int index = address == ADDR_TEMP_FRONT ? 0 : 1;
        if (read)
            ReadSensor(m_Sensors[index], index, msg.buf, n);
        else
            WriteSensor(m_Sensors[index], msg.buf, n, stuck);
    }
    // Logged after the transfer, because a read's buffer holds the answer only now. Writes to a
    // stuck device are logged too.
    LogMessage(read ? "read" : "write", address, msg.buf, n);
    return true;
}

void CI2cSim::WriteSensor(SSensor& sensor, const unsigned char* p, int n, bool stuck)
{
    if (n < 1)
        return;
    // The pointer moves even on a stuck device, so a later read still returns the register asked
    // for, with its old value. A one-byte write only selects.
    sensor.ucPointer = p[0] & 3;
    if (n < 2 || stuck)
        return;
    switch (sensor.ucPointer) {
    case 1:
        sensor.ucConfig = p[1];
        break;
    case 2:
        // A 16-bit register needs both bytes; a write with one of them leaves the limit as it was.
        if (n >= 3)
            sensor.uHyst = static_cast<uint16_t>((p[1] << 8) | p[2]);
        break;
    case 3:
        if (n >= 3)
            sensor.uOvertemp = static_cast<uint16_t>((p[1] << 8) | p[2]);
        break;
    default:
        break;  // the temperature is read-only
    }
}

void CI2cSim::ReadSensor(const SSensor& sensor, int index, unsigned char* p, int n)
{
    if (sensor.ucPointer == 1) {
        // The 8-bit register fills every byte of a longer read.
        memset(p, sensor.ucConfig, static_cast<size_t>(n));
        return;
    }
    uint16_t value = sensor.ucPointer == 0 ? ReadTemperature(index)
                     : sensor.ucPointer == 2 ? sensor.uHyst
                                             : sensor.uOvertemp;
    // Longer reads repeat the register.
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(i % 2 == 0 ? value >> 8 : value);
}

void CI2cSim::WritePot(const unsigned char* p, int n, bool stuck)
{
    if (n < 1)
        return;
    // The channel is kept for later reads, and is taken even when the device is stuck.
    m_iPotChannel = (p[0] & 0x80) ? 1 : 0;
    if (stuck)
        return;
    // The reset comes before the value byte, so a value sent along wins: C0 sets channel 1 to 128,
    // while C0 20 leaves it at 32.
    if (p[0] & 0x40)
        m_ucPot[m_iPotChannel] = 128;
    if (n >= 2)
        m_ucPot[m_iPotChannel] = p[1];
    StorePot();
}

void CI2cSim::ReadPot(unsigned char* p, int n) { memset(p, m_ucPot[m_iPotChannel], static_cast<size_t>(n)); }

void CI2cSim::StorePot()
{
    std::string path = SimPath("pot");
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    fprintf(f, "%u %u\n", m_ucPot[0], m_ucPot[1]);
    fclose(f);
    // The rename replaces the file in one step, so a test reading it sees the old pair or the new
    // one.
    rename(tmp.c_str(), path.c_str());
}

void CI2cSim::LogMessage(const char* what, uint16_t address, const unsigned char* p, int n)
{
    // Opened and closed for each message, so a line can be read as soon as its transfer ends. A
    // log that cannot be opened does not fail the transfer.
    FILE* f = fopen(SimPath("i2c.log").c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s %s", what, AddressText(address).c_str());
    for (int i = 0; i < n; ++i)
        fprintf(f, " %02X", p[i]);
    fputc('\n', f);
    fclose(f);
}
