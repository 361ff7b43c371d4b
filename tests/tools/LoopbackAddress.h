// Loopback addresses for the programs and peers a test starts.
#pragma once

#include <string>

// An address in 127.0.0.0/8 that no other call hands out, in this test
// process or in any other running at the same time (127.0.0.x is left to
// the fixed addresses tests choose themselves).
std::string UniqueLoopbackAddress();
