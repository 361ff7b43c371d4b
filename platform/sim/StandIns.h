// The desk head's stand-in devices, by driver node.
#pragma once

#include <memory>

#include "../Device.h"

// nullptr when the node has no stand-in (it is then an ordinary mapped file).
std::unique_ptr<CDeviceStandIn> CreateBuiltinStandIn(const char* path, int flags);
void ResetBuiltinStandIns();
