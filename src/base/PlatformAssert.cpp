/*
 * Logs the failed condition first, since abort() does not return.
 */
#include "PlatformAssert.h"

#include <cstdlib>

#include "Log.h"

void PlatformAssertFail(const char* condition, const char* file, int line)
{
    LogError("Assertion failed: %s, file %s, line %d", condition, file, line);
    abort();
}
