// The 8-byte servo packet: byte 1 is the command, multi-byte fields are
// little endian. Packets are built by value (8 bytes, no allocation) and
// copied into the engine's packet buffer.
#pragma once

#include <cstdint>
#include <cstring>

#include "ByteOrder.h"
#include "FieldClamp.h"

enum : unsigned char {
    SERVO_CMD_VECTOR = 0x00,
    SERVO_CMD_VECTOR_NEW_STATE = 0x02,  // first vector after a laser-state change
    SERVO_CMD_CLEAR = 0x10,
    SERVO_CMD_STATUS = 0x18,
    SERVO_CMD_TIMING = 0x40,
    SERVO_CMD_FREQUENCY = 0x60,
    SERVO_CMD_POSITION = 0x68,
};

enum {
    SERVO_TIME_MAX = 4095,   // 12-bit step time, microseconds (x the time scale + 1): 0..4095
    SERVO_POWER_MAX = 4095,  // 12-bit power: 0 (off)..4095 (full)
};

struct tagSERVOPACKET {
    unsigned char abData[8];
};

static_assert(sizeof(tagSERVOPACKET) == 8, "a servo packet is 8 bytes");

// Vector: power bits 4-11 in byte 0; byte 2 time bits 0-7; byte 3 time bits
// 8-11 below power bits 0-3; then X and Y as signed 16-bit counts. Every
// field is limited to its range, never wrapped: one packet holds at most
// 4095 us (the emitters split a longer dwell).
inline tagSERVOPACKET MakeVectorPacket(unsigned char command, int time, int x, int y, int power)
{
    tagSERVOPACKET pkt;
    unsigned t = static_cast<unsigned>(ClampPacketTime(time));
    unsigned w = static_cast<unsigned>(ClampPacketPower(power));
    pkt.abData[0] = static_cast<unsigned char>(w >> 4);
    pkt.abData[1] = command;
    pkt.abData[2] = static_cast<unsigned char>(t & 0xFF);
    pkt.abData[3] = static_cast<unsigned char>((t >> 8) | ((w & 0xF) << 4));
    PutU16(pkt.abData + 4, ClampSignedWord(x));
    PutU16(pkt.abData + 6, ClampSignedWord(y));
    return pkt;
}

// Laser timing: time scale (and flag bits) in byte 0, laser-on delay and
// pulse value as u16.
inline tagSERVOPACKET MakeTimingPacket(unsigned scaleByte, unsigned delay, unsigned pulse)
{
    tagSERVOPACKET pkt = {{0}};
    pkt.abData[0] = static_cast<unsigned char>(scaleByte);
    pkt.abData[1] = SERVO_CMD_TIMING;
    PutU16(pkt.abData + 2, delay);
    PutU16(pkt.abData + 4, pulse);
    return pkt;
}

// Laser frequency: the period in 50 MHz ticks as a 24-bit number, then
// period / 4096 as an IEEE single, high half first.
inline tagSERVOPACKET MakeFrequencyPacket(unsigned period)
{
    tagSERVOPACKET pkt;
    float scaled = static_cast<float>(period) / 4096.0f;
    uint32_t bits;
    memcpy(&bits, &scaled, sizeof(bits));
    pkt.abData[0] = static_cast<unsigned char>((period >> 16) & 0xFF);
    pkt.abData[1] = SERVO_CMD_FREQUENCY;
    PutU16(pkt.abData + 2, period & 0xFFFF);
    PutU16(pkt.abData + 4, bits >> 16);
    PutU16(pkt.abData + 6, bits & 0xFFFF);
    return pkt;
}

inline unsigned PacketCommand(const tagSERVOPACKET& pkt) { return pkt.abData[1]; }
// Commands 0 and 2 (and the other values without a bit of 0xF8) are vectors.
inline bool IsVectorPacket(const tagSERVOPACKET& pkt) { return (pkt.abData[1] & 0xF8) == 0; }
inline int PacketPower(const tagSERVOPACKET& pkt) { return 16 * pkt.abData[0] + (pkt.abData[3] >> 4); }
inline int PacketTime(const tagSERVOPACKET& pkt) { return pkt.abData[2] + 256 * (pkt.abData[3] & 0xF); }
inline int PacketX(const tagSERVOPACKET& pkt) { return static_cast<int16_t>(GetU16(pkt.abData + 4)); }
inline int PacketY(const tagSERVOPACKET& pkt) { return static_cast<int16_t>(GetU16(pkt.abData + 6)); }

inline void SetPacketPower(tagSERVOPACKET& pkt, int power)
{
    unsigned w = static_cast<unsigned>(ClampPacketPower(power));
    pkt.abData[0] = static_cast<unsigned char>(w >> 4);
    pkt.abData[3] = static_cast<unsigned char>((pkt.abData[3] & 0x0F) | ((w & 0xF) << 4));
}

inline void SetPacketTime(tagSERVOPACKET& pkt, int time)
{
    unsigned t = static_cast<unsigned>(ClampPacketTime(time));
    pkt.abData[2] = static_cast<unsigned char>(t & 0xFF);
    pkt.abData[3] = static_cast<unsigned char>((pkt.abData[3] & 0xF0) | (t >> 8));
}

inline void SetPacketPosition(tagSERVOPACKET& pkt, int x, int y)
{
    PutU16(pkt.abData + 4, ClampSignedWord(x));
    PutU16(pkt.abData + 6, ClampSignedWord(y));
}
