// The boot loader's environment block in the flash stand-in as the boot
// loader's own tools make and read it (mkenvimage, fw_printenv), the head's
// tuning keys in it, and the tuning program's messages that change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HostClient.h"
#include "TempRoot.h"

const size_t kImageSize = 0x40000;
const size_t kEnvOffset = 0x20000;
const size_t kBlock = 8192;

// The tuning values the head ships with: X axis 0-13, then Y axis 0-13.
extern const float kDefaults[28];

// Where the environment's tuning number n lives in the 28 values.
int IndexOfNumber(int n);
// Sound values that differ from the defaults by index, so each shows where
// it went (the filters' third value must stay 1).
std::vector<float> DistinctValues();
// A value as the environment holds it.
std::string Fixed5(float value);
std::vector<std::string> BootPairs();
// The boot pairs and the 28 tuning keys holding `values`.
std::vector<std::string> TuningEnvironment(const std::vector<float>& values);

// sim/mtd0 of the root, erased but for the block of these pairs; empty, or
// what went wrong.
std::string WriteBootEnvironment(const CTempRoot& root, const std::vector<std::string>& pairs);
// fw_printenv's reading of sim/mtd0; its status is 0 only for a block with
// a sound CRC.
std::string PrintBootEnvironment(const CTempRoot& root, int* pStatus);

// An entity message of the tuning channel; dataSize as the header says.
Bytes Entity(uint16_t type, const Bytes& payload, uint32_t dataSize);
Bytes Entity(uint16_t type, const Bytes& payload = {});
Bytes Floats(const std::vector<float>& values);
// SERIAL_MAC's payload: ten bytes of serial, then the MAC.
Bytes SerialMac(const std::string& serial, const Bytes& mac);
