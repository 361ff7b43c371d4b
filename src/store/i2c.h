// The head's I2C bus: the two temperature sensors and the scanner-scaling
// potentiometer. Every transfer opens the bus, sends one message and closes
// it again, so callers on different threads need no shared handle.
#pragma once

#include <cstdint>

#define I2C_BUS_DEVICE "/dev/i2c/0"

enum : uint16_t {
    I2C_ADDR_TEMP_FRONT = 0x48,
    I2C_ADDR_TEMP_BACK = 0x49,
    I2C_ADDR_SCALING_POT = 0x2C,
};

// Sends the register byte followed by len data bytes; with len 0 it only
// selects the register for the next read. 1 on success, 0 on failure.
int writeI2C(uint16_t address, unsigned char reg, int len, const unsigned char* data);
// Reads len bytes (from the register the last write selected) into out;
// out is left untouched on failure. 1 on success, 0 on failure.
int readI2C(uint16_t address, int len, unsigned char* out);
