// Hard internal invariants: log the condition and stop the program with
// abort(). The marking program's SIGABRT handler then leaves the hardware
// safe; the assertion itself touches no device, so every program links it.
#pragma once

[[noreturn]] void PlatformAssertFail(const char* condition, const char* file, int line);

#define PLATFORM_ASSERT(cond, file) \
    do { \
        if (!(cond)) \
            PlatformAssertFail(#cond, file, __LINE__); \
    } while (0)
