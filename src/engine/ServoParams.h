// The 28-byte per-vector laser and motion block that every engine primitive
// takes by value (the host's entity stream carries the same bytes).
#pragma once

#include <cstdint>

struct tagSERVOPARAMS {
    uint16_t wVelocity;         // w0: marking velocity x 100, inches per second
    uint16_t wJumpVelocity;     // w1: jump velocity x 100
    uint16_t wBreakAngle;       // w2: inter-segment break angle, 1/100 degree
    uint16_t wPlineStartDelay;  // w3: laser-on delay, microseconds (signed: a start spot)
    uint16_t wPlineEndDelay;    // w4: dwell at the end of a marked chain
    uint16_t wIntersegDelay;    // w5: dwell at a sharp corner
    uint16_t wOffVectorDelay;   // w6: settle dwell after a jump
    uint16_t wResolution;       // w7: dots per inch of the spot-marking style
    uint16_t wMode;             // w8: mode bits (SERVOMODE_)
    uint16_t wPower;            // w9: 0..4095
    uint16_t wSpotDuration;     // w10: units of 100 microseconds
    uint16_t wFrequency;        // w11: PWM frequency in Hz, 0 keeps the current one
    uint32_t dwEngineWord;
};

static_assert(sizeof(tagSERVOPARAMS) == 28, "the parameter block is 28 bytes");

enum {
    SERVOMODE_DOTTED = 0x04,
    SERVOMODE_DOT_END = 0x08,
    SERVOMODE_LASER_ON = 0x40,
    SERVOMODE_NO_BLANKING = 0x400,
};
