// Constants of the host-link protocol shared by all four programs.
#pragma once

#include <cstdint>

#ifndef TALVEX_CHANNEL_MASK
#define TALVEX_CHANNEL_MASK 0x5A3CC3A5
#endif

// Every 32-bit word on the host, USB and pipe channels is XORed with this.
// It hides nothing; the host application uses the same value.
constexpr uint32_t CHANNEL_SCRAMBLE_MASK = static_cast<uint32_t>(TALVEX_CHANNEL_MASK);

// Message magics: the two bytes at the start of a message, read little endian.
constexpr uint16_t FILE_MAGIC_NUM = 'S' | ('4' << 8);
// 12-byte data and status messages: magic, code, then two u32 words.
constexpr uint16_t DATA_MAGIC_NUM = 's' | ('4' << 8);
// 32-byte end-of-mark record of a standalone session.
constexpr uint16_t SAEOM_MAGIC_NUM = 't' | ('4' << 8);

// Codes of the engine's replies.
enum {
    DATA_CODE_PIECE_DONE = 20,
    DATA_CODE_ABORT_MARK = 21,
    SAEOM_CODE_RECORD = 30,
};

// File-channel subtypes.
enum { FILE_SUBTYPE_MARKLOG_LINE = 12 };
