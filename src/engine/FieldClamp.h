// The narrowing of numbers from outside (mark files, host messages,
// property sets, value files) into the servo's fields. Each value is
// limited to its field's range before it is narrowed: clamped, never
// wrapped. The helpers are one per kind of field; the fields themselves say
// their unit and range where they are declared (ServoParams.h,
// ServoPacket.h).
#pragma once

#include <cstdint>

// v limited to lo..hi; a value that is not a number gives lo.
inline double ClampToRange(double v, double lo, double hi)
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}

// An unsigned 16-bit word (speeds x 100, frequencies x 1000, angles x 100,
// dot counts, dwell units): value x scale rounded half up in single
// precision, as the packer always did, then limited to 0..65535.
inline uint16_t ClampScaledWord(float value, float scale)
{
    return static_cast<uint16_t>(ClampToRange(static_cast<double>(value * scale + 0.5f), 0.0, 65535.0));
}

// A whole number into an unsigned 16-bit word: limited to 0..65535.
inline uint16_t ClampWord(long long value)
{
    return static_cast<uint16_t>(value < 0 ? 0 : value > 65535 ? 65535 : value);
}

// A whole number into a signed 16-bit word, as the servo reads it:
// limited to -32768..32767, then carried in the word's bits.
inline uint16_t ClampSignedWord(long long value)
{
    long long v = value < -32768 ? -32768 : value > 32767 ? 32767 : value;
    return static_cast<uint16_t>(static_cast<int16_t>(v));
}

// A time in microseconds carried as one packet's 12-bit step time:
// limited to 0..4095. A longer delay is not cut here: the engine's emitters
// carry it on in further packets at the same point (AddVector), and the
// delay words themselves hold 0..65535 (ClampWord).
inline int ClampPacketTime(long long us)
{
    return us < 0 ? 0 : us > 4095 ? 4095 : static_cast<int>(us);
}

// A laser power carried as one packet's 12-bit power: limited to 0..4095.
inline int ClampPacketPower(long long power)
{
    return power < 0 ? 0 : power > 4095 ? 4095 : static_cast<int>(power);
}
