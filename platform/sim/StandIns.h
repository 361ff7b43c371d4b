// The desk head's stand-in devices, by driver node.
#pragma once

#include <memory>

#include "../Device.h"

// nullptr when the node has no stand-in (it is then an ordinary mapped file).
std::unique_ptr<CDeviceStandIn> CreateBuiltinStandIn(const char* path, int flags);
void ResetBuiltinStandIns();
// Signal-safe records of the FPGA's and the servo's stand-ins.
int RecordFpgaRequestFromSignal(unsigned long request, intptr_t arg);
int RecordServoRequestFromSignal(unsigned long request, intptr_t arg);

// Name of a driver node's stand-in ("Xilinx", "servo", ...); null for others.
const char* StandInName(const char* path);
// sim/<name>.offline exists: the node opens as a missing driver does.
bool IsStandInOffline(const char* path);
