// Little-endian fields of messages, records and packets, byte by byte so the
// data need not be aligned.
#pragma once

#include <cstdint>

inline void PutU16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

inline void PutU32(unsigned char* p, uint32_t v)
{
    PutU16(p, v & 0xFFFF);
    PutU16(p + 2, v >> 16);
}

inline uint32_t GetU16(const unsigned char* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }

inline uint32_t GetU32(const unsigned char* p) { return GetU16(p) | (GetU16(p + 2) << 16); }
