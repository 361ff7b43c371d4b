// The DAC range of a count on either axis, and the one limit to it.
#pragma once

enum { COUNT_LIMIT = 32767 };

// Limits v to -32767..32767; true when it had to.
template <typename T>
inline bool LimitCount(T& v)
{
    if (v > COUNT_LIMIT) {
        v = COUNT_LIMIT;
        return true;
    }
    if (v < -COUNT_LIMIT) {
        v = -COUNT_LIMIT;
        return true;
    }
    return false;
}
