/*
 * Moves bytes over the I2C bus with single-message I2C_RDWR requests. The two public functions
 * share one helper and no state: each opens the bus device, passes the descriptor down for one
 * transfer and closes it whether or not the transfer worked. A register is read with two calls,
 * writeI2C with len 0 and then readI2C, which are separate transactions on the bus.
 */
#include "i2c.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <vector>

#include "Device.h"
#include "Log.h"
#include "PlatformAssert.h"

namespace {

// One I2C_RDWR request carrying a single message.
bool TransferOne(int fd, uint16_t address, uint16_t flags, unsigned char* buf, int len)
{
    struct i2c_msg msg;
    msg.addr = address;
    msg.flags = flags;
    msg.len = static_cast<uint16_t>(len);
    msg.buf = buf;
    struct i2c_rdwr_ioctl_data request;
    request.msgs = &msg;
    request.nmsgs = 1;
    return DevIoctl(fd, I2C_RDWR, reinterpret_cast<intptr_t>(&request)) >= 0;
}

}  // namespace

int writeI2C(uint16_t address, unsigned char reg, int len, const unsigned char* data)
{
    PLATFORM_ASSERT(len >= 0, __FILE__);
    // Register byte and data must leave in one message, so they are joined here: len 2 sends 3
    // bytes.
    std::vector<unsigned char> bytes(static_cast<size_t>(len) + 1);
    bytes[0] = reg;
    if (len > 0)
        memcpy(&bytes[1], data, static_cast<size_t>(len));
    int fd = DevOpen(I2C_BUS_DEVICE, O_RDWR);
    if (fd < 0) {
        LogError("cannot open %s to set I2C device at 0x%x", I2C_BUS_DEVICE, address);
        return 0;
    }
    bool ok = TransferOne(fd, address, 0, bytes.data(), len + 1);
    if (!ok)
        LogError("error assigning address in setting digital pot 0x%02X", address);
    DevClose(fd);
    return ok ? 1 : 0;
}

int readI2C(uint16_t address, int len, unsigned char* out)
{
    PLATFORM_ASSERT(len > 0, __FILE__);
    int fd = DevOpen(I2C_BUS_DEVICE, O_RDWR);
    if (fd < 0) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "cannot open %s to read digital pot\n", I2C_BUS_DEVICE);
        return 0;
    }
    // The transfer fills a local buffer, so a failed one never reaches the caller's memory.
    std::vector<unsigned char> bytes(static_cast<size_t>(len));
    bool ok = TransferOne(fd, address, I2C_M_RD, bytes.data(), len);
    if (!ok)
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "error assigning address 0x%02X\n", address);
    DevClose(fd);
    if (!ok)
        return 0;
    memcpy(out, bytes.data(), bytes.size());
    return 1;
}
