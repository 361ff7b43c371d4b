/*
 * Gives the desk head a clock that can be set, by keeping an offset to the host's clock in a file
 * that is read again at each query.
 */
#include "SystemClock.h"

#include <cstdio>
#include <string>
#include <sys/time.h>

#include "SysPath.h"

namespace {

// The offset of the desk clock from the host's; 0 until a time was set.
time_t DeskClockOffset()
{
    FILE* f = fopen(SimPath("clock").c_str(), "r");
    if (!f)
        return 0;
    long long set = 0;
    long long at = 0;
    time_t offset = 0;
    // With "1000 400" in the file the offset is 600, so at host second 500 the desk clock shows
    // 1100.
    if (fscanf(f, "%lld %lld", &set, &at) == 2)
        offset = static_cast<time_t>(set - at);
    fclose(f);
    return offset;
}

int SetDeskClock(time_t t)
{
    std::string path = SimPath("clock");
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    fprintf(f, "%lld %lld\n", static_cast<long long>(t), static_cast<long long>(time(nullptr)));
    // fclose reports buffered writes that failed; the rename then swaps the file whole, so a
    // reader never meets a half-written pair.
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

time_t GetSystemClock()
{
    time_t now = time(nullptr);
    if (!IsDeskHead())
        return now;
    return now + DeskClockOffset();
}

int SetSystemClock(time_t t)
{
    if (!IsDeskHead()) {
        struct timeval tv = {t, 0};
        return settimeofday(&tv, nullptr);
    }
    return SetDeskClock(t);
}
