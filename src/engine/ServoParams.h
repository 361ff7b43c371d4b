// The 28-byte per-vector laser and motion block that every engine primitive
// takes by value (the host's entity stream carries the same bytes).
#pragma once

#include <cstdint>

// Each word is filled through the helpers of FieldClamp.h: limited to the
// range given here before it is narrowed, never wrapped.
struct tagSERVOPARAMS {
    uint16_t wVelocity;         // w0: marking velocity, 1/100 inch per second, 0..65535 (655.35 in/s)
    uint16_t wJumpVelocity;     // w1: jump velocity, 1/100 inch per second, 0..65535
    uint16_t wBreakAngle;       // w2: inter-segment break angle, 1/100 degree, 0..65535
    uint16_t wPlineStartDelay;  // w3: signed microseconds, -32768..32767: laser-on delay (at most 4095
                                //     taken), or below 0 a start spot of that magnitude
    uint16_t wPlineEndDelay;    // w4: dwell at the end of a marked chain (the chain's first block's),
                                //     microseconds, 0..65535
    uint16_t wIntersegDelay;    // w5: dwell at a sharp corner, microseconds, 0..65535
    uint16_t wOffVectorDelay;   // w6: settle dwell after a jump, microseconds, 0..65535; the
                                //     dwells beyond one packet's 4095 go out as several packets
    uint16_t wResolution;       // w7: dots per inch of the spot-marking style, 0..65535 (0: default spacing)
    uint16_t wMode;             // w8: mode bits (SERVOMODE_)
    uint16_t wPower;            // w9: laser power, 0..4095 (4095 is 100 %)
    uint16_t wSpotDuration;     // w10: dwell per dot, units of 100 microseconds, 0..65535
    uint16_t wFrequency;        // w11: PWM frequency, Hz, 0..65535 (the engine takes 100..50000;
                                //      0 keeps the current one)
    uint32_t dwEngineWord;
};

static_assert(sizeof(tagSERVOPARAMS) == 28, "the parameter block is 28 bytes");

enum {
    SERVOMODE_DOTTED = 0x04,
    SERVOMODE_DOT_END = 0x08,
    SERVOMODE_LASER_ON = 0x40,
    SERVOMODE_NO_BLANKING = 0x400,
};
