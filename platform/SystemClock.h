// The machine's clock. On the head these are time() and settimeofday(); the
// desk head never sets the PC's clock: a set time is kept in sim/clock as
// "<set seconds> <host seconds at the set>" and the clock runs on from it.
#pragma once

#include <ctime>

// Seconds since 1970 (UTC).
time_t GetSystemClock();
// 0 on success, -1 with errno on failure.
int SetSystemClock(time_t t);
