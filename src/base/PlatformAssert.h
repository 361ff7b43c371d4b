// Hard internal invariants: log the condition and stop the program.
#pragma once

[[noreturn]] void PlatformAssertFail(const char* condition, const char* file, int line);

#define PLATFORM_ASSERT(cond, file) \
    do { \
        if (!(cond)) \
            PlatformAssertFail(#cond, file, __LINE__); \
    } while (0)
