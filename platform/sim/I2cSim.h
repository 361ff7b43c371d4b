// Stand-in of the I2C bus /dev/i2c/0 (I2C_RDWR transfers) with the devices
// the head carries:
//   0x48, 0x49  temperature sensors: register 0 temperature (read-only),
//               1 configuration (8 bits), 2 hysteresis, 3 over-temperature
//               limit (16 bits, big-endian); a write's first byte selects the
//               register, reads return the selected one
//   0x2C        the two-channel scaling potentiometer: an instruction byte
//               (bit 7 picks the channel, bit 6 resets it to mid-scale), then
//               an optional value byte; a read returns the value of the
//               channel the last instruction named
// Any other address does not answer (ENXIO).
//
// What a test sets, under sim/:
//   temps      "<front> <back>" in degrees Celsius (25 25 when missing),
//              read at every temperature read
//   i2c.fault  lines "open" (the bus cannot be opened), "nack <addr>" (the
//              device does not answer), "stuck <addr>" (the device takes
//              writes but keeps its values); read at every transfer
// What a test sees, under sim/:
//   pot        "<channel 0> <channel 1>", the values last written (kept
//              across opens; a missing file means mid-scale, 128)
//   i2c.log    one line per message: "write <addr> <hex bytes>" or
//              "read <addr> <hex bytes>"
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../Device.h"

struct i2c_msg;

class CI2cSim {
public:
    enum : uint16_t { ADDR_TEMP_FRONT = 0x48, ADDR_TEMP_BACK = 0x49, ADDR_POT = 0x2C };

    static std::unique_ptr<CDeviceStandIn> Open();
    static void Reset();
    static CI2cSim& Instance();

    int Ioctl(unsigned long request, intptr_t arg);

private:
    struct SSensor {
        unsigned char ucPointer = 0;
        unsigned char ucConfig = 0;
        uint16_t uHyst = 0x4B00;  // power-on limits: 75 and 80 degrees
        uint16_t uOvertemp = 0x5000;
    };
    struct SFaults {
        bool bOpen = false;
        std::string strNack;
        std::string strStuck;
    };

    CI2cSim();
    static SFaults LoadFaults();
    bool Transfer(i2c_msg& msg, const SFaults& faults);
    void WriteSensor(SSensor& sensor, const unsigned char* p, int n, bool stuck);
    void ReadSensor(const SSensor& sensor, int index, unsigned char* p, int n);
    void WritePot(const unsigned char* p, int n, bool stuck);
    void ReadPot(unsigned char* p, int n);
    void StorePot();
    void LogMessage(const char* what, uint16_t address, const unsigned char* p, int n);

    std::mutex m_Lock;
    SSensor m_Sensors[2];
    int m_iPotChannel = 0;
    unsigned char m_ucPot[2] = {128, 128};
};
