// The host-link message set, shared by all four programs: magics, codes,
// subtypes, layouts and how long each message is. Every multi-byte field is
// little endian; the encoders and decoders below work byte by byte, so a
// message buffer needs no alignment.
#pragma once

#include <cstdint>
#include <cstring>

#include "ByteOrder.h"

#ifndef TALVEX_CHANNEL_MASK
#define TALVEX_CHANNEL_MASK 0x5A3CC3A5
#endif

// Every 32-bit word on the host, USB and pipe channels is XORed with this.
// It hides nothing; the host application uses the same value.
constexpr uint32_t CHANNEL_SCRAMBLE_MASK = static_cast<uint32_t>(TALVEX_CHANNEL_MASK);

// ---------------------------------------------------------------------------
// Message magics: the two bytes at the start of a message, read little endian.
constexpr uint16_t DATA_MAGIC_NUM = 's' | ('4' << 8);      // 0x3473
constexpr uint16_t SAEOM_MAGIC_NUM = 't' | ('4' << 8);     // 0x3474
constexpr uint16_t PARAM_MAGIC_NUM = 'h' | ('2' << 8);     // 0x3268
constexpr uint16_t FILE_MAGIC_NUM = 'S' | ('4' << 8);      // 0x3453
constexpr uint16_t ENTITY_MAGIC_NUM = 0x8C61;
constexpr uint16_t UPDATE_MAGIC_NUM = 0xCB8C;
constexpr uint16_t LOG_MAGIC_NUM = 'G' | ('V' << 8);       // 0x5647
constexpr uint16_t TIME_MAGIC_NUM = 0x8463;
constexpr uint16_t TRACKING_MAGIC_NUM = 0x8725;
constexpr uint16_t BANNER_MAGIC_NUM = 0x8726;
constexpr uint16_t LENS_MAGIC_NUM = 'd' | ('P' << 8);      // 0x5064
constexpr uint16_t CONTROL_MAGIC_NUM = 0x8378;
constexpr uint16_t PAD_MAGIC_NUM = 0x0376;

// Fixed sizes and limits of the layouts below, in bytes.
enum {
    DATA_HEADER_SIZE = 12,
    RADIAL_IO_SETUP_SIZE = 16,
    SAEOM_RECORD_SIZE = 32,
    PAD_RECORD_SIZE = 8,
    PARAM_HEADER_SIZE = 8,
    PARAM_ENTRY_HEADER_SIZE = 4,
    FILE_HEADER_SIZE = 20,
    FILE_MESSAGE_MAX = 8192,  // a whole FILE message, header included
    FILE_UPLOAD_CHUNK = 4076,
    DIRECTORY_ENTRY_SIZE = 20,
    ENTITY_HEADER_SIZE = 8,
    ENTITY_PARAMS_SIZE = 28,
    ENTITY_PARAM_HEADER_SIZE = ENTITY_HEADER_SIZE + ENTITY_PARAMS_SIZE,  // 36
    ENTITY_MESSAGE_MAX = 8192,  // the parser's work buffer
    UPDATE_HEADER_SIZE = 12,
    UPDATE_PACKAGE_MAX = 4000000,
    LOG_REQUEST_SIZE = 12,
    LOG_HEADER_SIZE = 12,
    LOG_DATA_MAX = 4084,
    TIME_HEADER_SIZE = 20,
    TIME_ZONE_SIZE = 68,
    TIME_ZONE_TEXT_SIZE = 60,
    TRACKING_SIZE = 28,
    TRACKING_WORDS = 6,
    BANNER_SIZE = 8,
    LENS_SIZE = 24,
    CONTROL_SIZE = 8,
    TUNE_READ_INIT_REPLY_SIZE = 124,
    TUNE_READ_SERIAL_REPLY_SIZE = 28,
};

// ---------------------------------------------------------------------------
// DATA_MAGIC_NUM codes.
enum {
    DATA_CODE_PIECE_DONE = 20,
    DATA_CODE_ABORT_MARK = 21,
    DATA_CODE_22 = 22,
    DATA_CODE_GET_UPTIME = 23,
    DATA_CODE_IO_ACCESS = 24,
    DATA_CODE_HEAD_STATUS = 25,
    DATA_CODE_GET_TEMPERATURES = 26,
    DATA_CODE_TESTMARK_RESULT = 27,
    DATA_CODE_REBOOT = 29,
    DATA_CODE_IO_CHANGE = 32,
    DATA_CODE_GET_HEAD_STATUS = 33,
    DATA_CODE_GET_SYSTEM_PARAM = 35,
    DATA_CODE_SET_SYSTEM_PARAM = 36,
    DATA_CODE_BRIDGE_HELLO = 37,
    DATA_CODE_COMM_SETTINGS = 38,
    DATA_CODE_BRIDGE_QUIT = 39,
    DATA_CODE_RADIAL_IO_SETUP = 40,
    DATA_CODE_SCALE_RESULT = 60,   // reply to ENTITY type 60
    DATA_CODE_SCALE_READ = 68,     // reply to ENTITY type 68
    DATA_CODE_TUNE_READ_INIT = 66,   // the tuning program's longer replies
    DATA_CODE_TUNE_READ_SERIAL = 67,
};

// Abort reasons in word2 of an ABORT_MARK report.
enum {
    ABORT_REASON_RADIAL_TIMEOUT = 26,
    ABORT_REASON_ABORT_INPUT = 27,
    ABORT_REASON_OUT_OF_FIELD = 28,
};

// IO_ACCESS flags (word1).
enum {
    IO_ACCESS_READ = 0x01,
    IO_ACCESS_WRITE = 0x02,
    IO_ACCESS_WAIT = 0x04,
    IO_ACCESS_WRITE_IOWORD = 0x10,
    IO_ACCESS_TIMEOUT_SHIFT = 12,  // the wait's time-out: word1 with bits 0-11 cleared, shifted
};

// HEAD_STATUS word1 states and word2 program ids.
enum {
    HEAD_STATE_STANDALONE = 2,
    HEAD_STATE_STANDALONE_MARKING = 3,
    HEAD_STATE_HOST = 4,
    HEAD_STATE_SHARE_MOUNTED = 8,
    MARKER_PROGRAM_ID = 6275,  // 0x1883
    TUNE_PROGRAM_ID = 8863,
    DEFAULT_MODBUS_USER_FUNCTION = 67,
};

// GET_TEMPERATURES: the version sits in bits 16-31 of word2; the marking
// program shifts it one more bit left for CPU over-temperature, two more for
// the power amplifiers.
enum { TEMPERATURE_VERSION_SHIFT = 16 };

// ---------------------------------------------------------------------------
// SAEOM codes; PAD type. A handover record is the running (word 7 set) or
// just ended session's record as a bridge launched during it takes it: the
// piece record's words, word 3 the session's summed piece times.
enum { SAEOM_CODE_RECORD = 30, SAEOM_CODE_HANDOVER = 31 };
enum { PAD_TYPE = 28 };

// PARAM codes and the configuration store's value types.
enum {
    PARAM_CODE_GET = 0,
    PARAM_CODE_SET = 1,
};
enum {
    PARAM_TYPE_NONE = 0,  // a set entry that could not be stored
    PARAM_TYPE_BOOL = 1,
    PARAM_TYPE_TEXT = 2,
    PARAM_TYPE_INT = 3,
    PARAM_TYPE_FLOAT = 4,
    PARAM_TYPE_INT2 = 5,
    PARAM_TYPE_FLOAT2 = 6,
    PARAM_TYPE_FLOAT3 = 18,
    PARAM_TYPE_FLOAT4 = 19,
    PARAM_TYPE_IP_RANGE = 32,
    PARAM_TYPE_TEXT2 = 33,
    PARAM_TYPE_IPV4 = 34,
};

// ---------------------------------------------------------------------------
// FILE subtypes.
enum {
    FILE_SUBTYPE_DOWNLOAD = 1,
    FILE_SUBTYPE_UPLOAD = 2,
    FILE_SUBTYPE_SPACE = 3,
    FILE_SUBTYPE_DELETE = 4,
    FILE_SUBTYPE_COPY = 5,
    FILE_SUBTYPE_DIRECTORY = 6,
    FILE_SUBTYPE_FORMAT = 7,
    FILE_SUBTYPE_MKDIR = 8,
    FILE_SUBTYPE_OPEN = 9,
    FILE_SUBTYPE_MARK = 10,
    FILE_SUBTYPE_MARK_DONE = 11,
    FILE_SUBTYPE_MARKLOG_LINE = 12,  // FILE_LOG_LINE
    FILE_SUBTYPE_SET_PROPERTY = 13,
    FILE_SUBTYPE_GET_PROPERTY = 14,
    FILE_SUBTYPE_DOWNLOAD_RAM = 15,
    FILE_SUBTYPE_NETWORK_MOUNT = 16,
};

// Error words in offset 16 of FILE replies (other values: the system error).
enum {
    FILE_ERROR_NO_NAME = 2,
    FILE_ERROR_MARKING = 16,
    FILE_ERROR_NO_ROOM = 28,
    FILE_ERROR_NOT_STANDALONE = -2,
    FILE_ERROR_STANDALONE_MARKING = -16,
};

// Guard word of FILE_FORMAT, equal in every sender and the marking program.
constexpr uint32_t FILE_FORMAT_GUARD = 0x6E72A5D1;

// The host's name for the canvas drawing, and where that drawing lives.
constexpr const char* MARK_CANVAS_NAME = "**MARK CANVAS**";
constexpr const char* MARK_CANVAS_PATH = "/Canvas.mkh";

// DIRECTORY_ENTRY types.
enum {
    DIRECTORY_TYPE_FOLDER = 4,
    DIRECTORY_TYPE_FILE = 8,
    DIRECTORY_TYPE_LINK = 10,
};

// ---------------------------------------------------------------------------
// ENTITY stream types. Types 0-9 carry a parameter block.
enum {
    ENTITY_LAST_WITH_PARAMS = 9,
    ENTITY_LINE = 1,
    ENTITY_ARC = 2,
    ENTITY_ELLIPSE = 3,
    ENTITY_RASTER = 4,
    ENTITY_SPOT = 5,
    ENTITY_LINE_NP = 10,
    ENTITY_ARC_NP = 11,
    ENTITY_ELLIPSE_NP = 12,
    ENTITY_RASTER_NP = 13,
    ENTITY_SPOT_NP = 14,
    ENTITY_END_PIECE = 20,
    ENTITY_END_MARK = 21,
    ENTITY_TESTMARK_CHUNK = 27,
    ENTITY_CLEARING_MARK = 31,
    ENTITY_TRACKING_STEP = 34,
    ENTITY_SCALE = 60,
    ENTITY_TUNE_FIRST = 61,
    ENTITY_TUNE_LAST = 67,
    ENTITY_READ_SCALE = 68,
    // The tuning program's messages between the two.
    ENTITY_TUNE = 61,
    ENTITY_TUNE_WW = 62,
    ENTITY_TUNE_COMMIT = 63,
    ENTITY_SERIAL_MAC = 64,
    ENTITY_FIRMWARE_VERSION = 65,
    ENTITY_READ_TUNING = 66,
    ENTITY_READ_SERIAL_MAC = 67,
    ENTITY_TUNE_PAYLOAD = 112,  // 28 floats
    ENTITY_SERIAL_MAC_PAYLOAD = 16,
};

// Payload sizes of the stream types.
enum {
    ENTITY_LINE_PAYLOAD = 16,
    ENTITY_ARC_PAYLOAD = 28,
    ENTITY_ELLIPSE_PAYLOAD = 36,
    ENTITY_RASTER_HEAD = 16,  // then the row bits
    ENTITY_SPOT_PAYLOAD = 12,
    ENTITY_TESTMARK_HEAD = 8,  // then the chunk bytes
    ENTITY_SCALE_PAYLOAD = 4,
    ENTITY_ARC_WORDS = 9,
    ENTITY_SCALE_MISSING = 32768,  // a scaling the flash does not hold
};

// Mode bits of the parameter block.
enum {
    ENTITY_MODE_SPOT = 0x04,
    ENTITY_MODE_LASER_ON = 0x40,
    ENTITY_POWER_MAX = 4095,
};

// ---------------------------------------------------------------------------
// UPDATE subtypes.
enum {
    UPDATE_SUBTYPE_BEGIN = 100,
    UPDATE_SUBTYPE_DATA = 101,
    UPDATE_SUBTYPE_102 = 102,
    UPDATE_SUBTYPE_CONFIRM = 103,
    UPDATE_SUBTYPE_INSTALLED = 104,
    UPDATE_SUBTYPE_110 = 110,
    UPDATE_SUBTYPE_111 = 111,
    UPDATE_ACK_REQUEST = 9,  // word2 of a DATA message that asks for an acknowledgement
};

// LOG types.
enum {
    LOG_TYPE_MESSAGES = 1,
    LOG_TYPE_HTTPD_ACCESS = 2,
    LOG_TYPE_HTTPD_ERROR = 3,
    LOG_TYPE_DMESG = 4,
    LOG_TYPE_MARK_LOG = 5,
};

// TIME code bits.
enum {
    TIME_CODE_SET = 0x0001,
    TIME_CODE_SUCCESS = 0x0002,
    TIME_CODE_ZONE = 0x8000,
};

// TRACKING flags.
enum {
    TRACKING_FLAG_ON = 0x8000,
    TRACKING_FLAG_BANNER = 0x4000,
};

// CONTROL codes and the bit of the FPGA I/O configuration word it drives.
enum {
    CONTROL_CODE_SET = 1,
    CONTROL_REPLY_OK = 0x80,
    CONTROL_IOCONFIG_BIT = 0x10,
};

// LENS flags.
enum {
    LENS_FLAG_NO_CROSS = 0x0001,
    LENS_FLAG_INVERT_A = 0x0008,
    LENS_FLAG_INVERT_B = 0x0010,
};

// ---------------------------------------------------------------------------
// Layouts. Each has an Encode (into a buffer of the layout's size) and a
// Decode (from at least that many bytes).

struct SDataHeader {  // DATA_HEADER
    uint16_t code;
    uint32_t word1;
    uint32_t word2;
};

inline void EncodeDataHeader(unsigned char* p, const SDataHeader& m)
{
    PutU16(p, DATA_MAGIC_NUM);
    PutU16(p + 2, m.code);
    PutU32(p + 4, m.word1);
    PutU32(p + 8, m.word2);
}

inline SDataHeader DecodeDataHeader(const unsigned char* p)
{
    return SDataHeader{static_cast<uint16_t>(GetU16(p + 2)), GetU32(p + 4), GetU32(p + 8)};
}

// The six words the raster marker takes from a RADIAL_IO_SETUP.
struct SRadialIoSetup {
    uint32_t word1;
    uint32_t word2;
    uint32_t word3;
};

inline void EncodeRadialIoSetup(unsigned char* p, const SRadialIoSetup& m)
{
    EncodeDataHeader(p, SDataHeader{DATA_CODE_RADIAL_IO_SETUP, m.word1, m.word2});
    PutU32(p + 12, m.word3);
}

inline SRadialIoSetup DecodeRadialIoSetup(const unsigned char* p)
{
    return SRadialIoSetup{GetU32(p + 4), GetU32(p + 8), GetU32(p + 12)};
}

// The time-out of an input wait or a radial step: -1 (no time-out) for a
// negative word.
inline int32_t IoTimeoutOf(uint32_t word1)
{
    int32_t w = static_cast<int32_t>(word1);
    if (w < 0)
        return -1;
    return static_cast<int32_t>((word1 & ~0xFFFu) >> IO_ACCESS_TIMEOUT_SHIFT);
}

inline void RadialIoBlockOf(const SRadialIoSetup& m, uint32_t block[6])
{
    block[0] = (m.word1 & 0xFF) << 8;
    block[1] = m.word2 & 0xFFFF;
    block[2] = static_cast<uint32_t>(IoTimeoutOf(m.word1));
    block[3] = m.word2 >> 16;
    block[4] = block[2];
    block[5] = m.word3;
}

struct SSaeomRecord {  // SAEOM_RECORD
    uint32_t status;
    uint32_t markCount;
    uint32_t pieceTime;
    uint32_t pieceValue;
    uint32_t shortestTime;
    uint32_t longestTime;
};

inline void EncodeSaeomRecord(unsigned char* p, const SSaeomRecord& m)
{
    PutU16(p, SAEOM_MAGIC_NUM);
    PutU16(p + 2, SAEOM_CODE_RECORD);
    PutU32(p + 4, m.status);
    PutU32(p + 8, m.markCount);
    PutU32(p + 12, m.pieceTime);
    PutU32(p + 16, m.pieceValue);
    PutU32(p + 20, m.shortestTime);
    PutU32(p + 24, m.longestTime);
    PutU32(p + 28, 0);
}

inline SSaeomRecord DecodeSaeomRecord(const unsigned char* p)
{
    return SSaeomRecord{GetU32(p + 4), GetU32(p + 8), GetU32(p + 12), GetU32(p + 16), GetU32(p + 20), GetU32(p + 24)};
}

inline void EncodePadRecord(unsigned char* p)
{
    PutU16(p, PAD_MAGIC_NUM);
    PutU16(p + 2, PAD_TYPE);
    PutU32(p + 4, PAD_RECORD_SIZE);
}

inline bool IsValidPadRecord(const unsigned char* p)
{
    return GetU16(p) == PAD_MAGIC_NUM && GetU16(p + 2) == PAD_TYPE && GetU32(p + 4) == PAD_RECORD_SIZE;
}

struct SParamHeader {  // PARAM_HEADER; entries follow
    uint16_t code;
    uint16_t entries;
    uint16_t totalBytes;  // header included
};

inline void EncodeParamHeader(unsigned char* p, const SParamHeader& m)
{
    PutU16(p, PARAM_MAGIC_NUM);
    PutU16(p + 2, m.code);
    PutU16(p + 4, m.entries);
    PutU16(p + 6, m.totalBytes);
}

inline SParamHeader DecodeParamHeader(const unsigned char* p)
{
    return SParamHeader{static_cast<uint16_t>(GetU16(p + 2)), static_cast<uint16_t>(GetU16(p + 4)),
                        static_cast<uint16_t>(GetU16(p + 6))};
}

// Width of a PARAM entry's value for a value type (text types: the get
// placeholder; a text value itself runs to its NUL).
inline int ParamValueWidth(int type)
{
    return type == PARAM_TYPE_IP_RANGE ? 8 : 4;
}

inline bool IsParamTextType(int type) { return type == PARAM_TYPE_TEXT || type == PARAM_TYPE_TEXT2; }

inline bool IsParamFloatType(int type)
{
    return type == PARAM_TYPE_FLOAT || type == PARAM_TYPE_FLOAT2 || type == PARAM_TYPE_FLOAT3 ||
           type == PARAM_TYPE_FLOAT4;
}

struct SFileHeader {  // FILE_HEADER; dataLength bytes follow
    uint16_t subtype;
    uint16_t chunkIndex;
    uint16_t chunkCount;
    uint16_t dataLength;
    uint32_t result;
    uint32_t info;  // position, size, error code or flag
};

inline void EncodeFileHeader(unsigned char* p, const SFileHeader& m)
{
    PutU16(p, FILE_MAGIC_NUM);
    PutU16(p + 2, m.subtype);
    PutU16(p + 4, 0);
    PutU16(p + 6, m.chunkIndex);
    PutU16(p + 8, m.chunkCount);
    PutU16(p + 10, m.dataLength);
    PutU32(p + 12, m.result);
    PutU32(p + 16, m.info);
}

inline SFileHeader DecodeFileHeader(const unsigned char* p)
{
    return SFileHeader{static_cast<uint16_t>(GetU16(p + 2)),  static_cast<uint16_t>(GetU16(p + 6)),
                       static_cast<uint16_t>(GetU16(p + 8)),  static_cast<uint16_t>(GetU16(p + 10)),
                       GetU32(p + 12), GetU32(p + 16)};
}

// A plain reply header: chunk index 0, count 1, no data.
inline SFileHeader FileReply(uint16_t subtype, uint32_t result, uint32_t info)
{
    return SFileHeader{subtype, 0, 1, 0, result, info};
}

struct SDirectoryEntry {  // DIRECTORY_ENTRY; pathLength bytes (path and NUL) follow
    uint8_t type;
    uint16_t pathLength;  // path length + 1, 0 for the end entry
    int32_t size;
    int32_t linkSize;
};

inline void EncodeDirectoryEntry(unsigned char* p, const SDirectoryEntry& m)
{
    memset(p, 0, DIRECTORY_ENTRY_SIZE);
    PutU16(p, FILE_MAGIC_NUM);
    PutU16(p + 2, FILE_SUBTYPE_DIRECTORY);
    p[4] = m.type;
    PutU16(p + 10, m.pathLength);
    PutU32(p + 12, static_cast<uint32_t>(m.size));
    PutU32(p + 16, static_cast<uint32_t>(m.linkSize));
}

inline SDirectoryEntry DecodeDirectoryEntry(const unsigned char* p)
{
    return SDirectoryEntry{p[4], static_cast<uint16_t>(GetU16(p + 10)), static_cast<int32_t>(GetU32(p + 12)),
                           static_cast<int32_t>(GetU32(p + 16))};
}

struct SEntityHeader {  // ENTITY_HEADER
    uint16_t type;
    uint32_t dataSize;  // payload bytes only
};

inline void EncodeEntityHeader(unsigned char* p, const SEntityHeader& m)
{
    PutU16(p, ENTITY_MAGIC_NUM);
    PutU16(p + 2, m.type);
    PutU32(p + 4, m.dataSize);
}

inline SEntityHeader DecodeEntityHeader(const unsigned char* p)
{
    return SEntityHeader{static_cast<uint16_t>(GetU16(p + 2)), GetU32(p + 4)};
}

inline bool EntityHasParams(int type) { return type <= ENTITY_LAST_WITH_PARAMS; }

inline int EntityPayloadOffset(int type) { return EntityHasParams(type) ? ENTITY_PARAM_HEADER_SIZE : ENTITY_HEADER_SIZE; }

// The parameter block on the wire (the engine's tagSERVOPARAMS has the same
// fields in the same order).
struct SEntityParams {
    uint16_t markSpeed;
    uint16_t jumpSpeed;
    uint16_t breakAngle;
    uint16_t polyStartDelay;
    uint16_t polyEndDelay;
    uint16_t segmentDelay;
    uint16_t jumpDelay;
    uint16_t resolution;
    uint16_t mode;
    uint16_t power;
    uint16_t spotDuration;
    uint16_t pwmFrequency;
    uint32_t engineWord;
};

inline void EncodeEntityParams(unsigned char* p, const SEntityParams& m)
{
    const uint16_t words[12] = {m.markSpeed,    m.jumpSpeed,  m.breakAngle, m.polyStartDelay,
                                m.polyEndDelay, m.segmentDelay, m.jumpDelay, m.resolution,
                                m.mode,         m.power,      m.spotDuration, m.pwmFrequency};
    for (int i = 0; i < 12; ++i)
        PutU16(p + 2 * i, words[i]);
    PutU32(p + 24, m.engineWord);
}

inline SEntityParams DecodeEntityParams(const unsigned char* p)
{
    uint16_t w[12];
    for (int i = 0; i < 12; ++i)
        w[i] = static_cast<uint16_t>(GetU16(p + 2 * i));
    return SEntityParams{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], GetU32(p + 24)};
}

inline void PutF32(unsigned char* p, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    PutU32(p, bits);
}

inline float GetF32(const unsigned char* p)
{
    uint32_t bits = GetU32(p);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// Row header of a raster entity (types 4 and 13); the bits follow.
struct SRasterRow {
    float x;
    float y;
    uint16_t resolution;
    int16_t bitCount;  // negative: right to left
    uint16_t greyLevel;
};

inline void EncodeRasterRow(unsigned char* p, const SRasterRow& m)
{
    PutF32(p, m.x);
    PutF32(p + 4, m.y);
    PutU16(p + 8, m.resolution);
    PutU16(p + 10, static_cast<uint16_t>(m.bitCount));
    PutU16(p + 12, 0);
    PutU16(p + 14, m.greyLevel);
}

inline SRasterRow DecodeRasterRow(const unsigned char* p)
{
    return SRasterRow{GetF32(p), GetF32(p + 4), static_cast<uint16_t>(GetU16(p + 8)),
                      static_cast<int16_t>(GetU16(p + 10)), static_cast<uint16_t>(GetU16(p + 14))};
}

// Payload of a spot entity (types 5 and 14).
struct SSpot {
    float x;
    float y;
    uint32_t duration;  // microseconds
};

inline void EncodeSpot(unsigned char* p, const SSpot& m)
{
    PutF32(p, m.x);
    PutF32(p + 4, m.y);
    PutU32(p + 8, m.duration);
}

inline SSpot DecodeSpot(const unsigned char* p) { return SSpot{GetF32(p), GetF32(p + 4), GetU32(p + 8)}; }

// The engine's nine arc words from a circular-arc payload a0..a6.
inline void ArcWordsOfCircle(const unsigned char* p, float words[ENTITY_ARC_WORDS])
{
    static const int kFrom[ENTITY_ARC_WORDS] = {0, 1, 2, 3, 4, 4, 5, 6, -1};
    for (int i = 0; i < ENTITY_ARC_WORDS; ++i)
        words[i] = kFrom[i] < 0 ? 0.0f : GetF32(p + 4 * kFrom[i]);
}

// Test-mark chunk head (type 27); the chunk bytes follow.
struct STestMarkChunk {
    uint16_t chunk;      // 1 = first
    uint16_t lastChunk;
    uint32_t totalSize;
};

inline STestMarkChunk DecodeTestMarkChunk(const unsigned char* p)
{
    uint32_t word = GetU32(p);
    return STestMarkChunk{static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>(word >> 16), GetU32(p + 4)};
}

inline void EncodeTestMarkChunk(unsigned char* p, const STestMarkChunk& m)
{
    PutU32(p, m.chunk | (static_cast<uint32_t>(m.lastChunk) << 16));
    PutU32(p + 4, m.totalSize);
}

struct SUpdateHeader {  // UPDATE_HEADER
    uint16_t subtype;
    uint32_t word1;
    uint32_t word2;
};

inline void EncodeUpdateHeader(unsigned char* p, const SUpdateHeader& m)
{
    PutU16(p, UPDATE_MAGIC_NUM);
    PutU16(p + 2, m.subtype);
    PutU32(p + 4, m.word1);
    PutU32(p + 8, m.word2);
}

inline SUpdateHeader DecodeUpdateHeader(const unsigned char* p)
{
    return SUpdateHeader{static_cast<uint16_t>(GetU16(p + 2)), GetU32(p + 4), GetU32(p + 8)};
}

struct SLogRequest {  // LOG_REQUEST
    uint16_t logType;
    uint32_t restart;
};

inline void EncodeLogRequest(unsigned char* p, const SLogRequest& m)
{
    PutU16(p, LOG_MAGIC_NUM);
    PutU16(p + 2, m.logType);
    PutU32(p + 4, m.restart);
    PutU32(p + 8, 0);
}

inline SLogRequest DecodeLogRequest(const unsigned char* p) { return SLogRequest{static_cast<uint16_t>(GetU16(p + 2)), GetU32(p + 4)}; }

struct SLogHeader {  // LOG_HEADER; dataLength bytes follow
    uint16_t logType;
    uint16_t sequence;
    uint16_t totalPackets;
    uint16_t dataLength;
};

inline void EncodeLogHeader(unsigned char* p, const SLogHeader& m)
{
    PutU16(p, LOG_MAGIC_NUM);
    PutU16(p + 2, m.logType);
    PutU16(p + 4, m.sequence);
    PutU16(p + 6, m.totalPackets);
    PutU16(p + 8, 0);
    PutU16(p + 10, m.dataLength);
}

inline SLogHeader DecodeLogHeader(const unsigned char* p)
{
    return SLogHeader{static_cast<uint16_t>(GetU16(p + 2)), static_cast<uint16_t>(GetU16(p + 4)),
                      static_cast<uint16_t>(GetU16(p + 6)), static_cast<uint16_t>(GetU16(p + 10))};
}

struct STimeHeader {  // TIME_HEADER
    uint16_t code;
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

inline void EncodeTimeHeader(unsigned char* p, const STimeHeader& m)
{
    PutU16(p, TIME_MAGIC_NUM);
    PutU16(p + 2, m.code);
    const uint16_t fields[8] = {m.year, m.month, m.dayOfWeek, m.day, m.hour, m.minute, m.second, m.milliseconds};
    for (int i = 0; i < 8; ++i)
        PutU16(p + 4 + 2 * i, fields[i]);
}

inline STimeHeader DecodeTimeHeader(const unsigned char* p)
{
    uint16_t f[9];
    for (int i = 0; i < 9; ++i)
        f[i] = static_cast<uint16_t>(GetU16(p + 2 + 2 * i));
    return STimeHeader{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
}

// The 68-byte form: UTC offset and zone text share the buffer with the
// header's date fields, which that form does not carry.
struct STimeZone {
    uint16_t code;
    int16_t utcOffset;  // +-hhmm
    char zone[TIME_ZONE_TEXT_SIZE + 1];  // NUL-terminated copy of the padded text
};

inline void EncodeTimeZone(unsigned char* p, const STimeZone& m)
{
    memset(p, 0, TIME_ZONE_SIZE);
    PutU16(p, TIME_MAGIC_NUM);
    PutU16(p + 2, m.code);
    PutU16(p + 6, static_cast<uint16_t>(m.utcOffset));
    memcpy(p + 8, m.zone, strnlen(m.zone, TIME_ZONE_TEXT_SIZE));
}

inline STimeZone DecodeTimeZone(const unsigned char* p)
{
    STimeZone m{};
    m.code = static_cast<uint16_t>(GetU16(p + 2));
    m.utcOffset = static_cast<int16_t>(GetU16(p + 6));
    memcpy(m.zone, p + 8, TIME_ZONE_TEXT_SIZE);
    m.zone[TIME_ZONE_TEXT_SIZE] = '\0';
    return m;
}

struct STracking {  // TRACKING_MAGIC_NUM
    uint16_t flags;
    uint32_t words[TRACKING_WORDS];
};

inline void EncodeTracking(unsigned char* p, const STracking& m)
{
    PutU16(p, TRACKING_MAGIC_NUM);
    PutU16(p + 2, m.flags);
    for (int i = 0; i < TRACKING_WORDS; ++i)
        PutU32(p + 4 + 4 * i, m.words[i]);
}

inline STracking DecodeTracking(const unsigned char* p)
{
    STracking m{};
    m.flags = static_cast<uint16_t>(GetU16(p + 2));
    for (int i = 0; i < TRACKING_WORDS; ++i)
        m.words[i] = GetU32(p + 4 + 4 * i);
    return m;
}

struct SBanner {  // BANNER_MAGIC_NUM
    uint16_t intervals;
    float intervalInches;
};

inline void EncodeBanner(unsigned char* p, const SBanner& m)
{
    PutU16(p, BANNER_MAGIC_NUM);
    PutU16(p + 2, m.intervals);
    PutF32(p + 4, m.intervalInches);
}

inline SBanner DecodeBanner(const unsigned char* p) { return SBanner{static_cast<uint16_t>(GetU16(p + 2)), GetF32(p + 4)}; }

struct SLens {  // LENS_MAGIC_NUM, the field-parameter block
    uint16_t flags;
    int16_t originX;
    int16_t originY;
    int16_t offsetX;
    int16_t offsetY;
    int16_t scaleX;
    int16_t scaleY;
    int16_t rotation;
    int16_t noCrossGap;
};

inline void EncodeLens(unsigned char* p, const SLens& m)
{
    PutU16(p, LENS_MAGIC_NUM);
    PutU16(p + 2, m.flags);
    PutU32(p + 4, 0);
    const int16_t f[8] = {m.originX, m.originY, m.offsetX, m.offsetY, m.scaleX, m.scaleY, m.rotation, m.noCrossGap};
    for (int i = 0; i < 8; ++i)
        PutU16(p + 8 + 2 * i, static_cast<uint16_t>(f[i]));
}

inline SLens DecodeLens(const unsigned char* p)
{
    int16_t f[8];
    for (int i = 0; i < 8; ++i)
        f[i] = static_cast<int16_t>(GetU16(p + 8 + 2 * i));
    return SLens{static_cast<uint16_t>(GetU16(p + 2)), f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
}

struct SControl {  // CONTROL_MAGIC_NUM
    uint16_t code;
    uint16_t word;   // 1 in get replies
    uint16_t value;
};

inline void EncodeControl(unsigned char* p, const SControl& m)
{
    PutU16(p, CONTROL_MAGIC_NUM);
    PutU16(p + 2, m.code);
    PutU16(p + 4, m.word);
    PutU16(p + 6, m.value);
}

inline SControl DecodeControl(const unsigned char* p)
{
    return SControl{static_cast<uint16_t>(GetU16(p + 2)), static_cast<uint16_t>(GetU16(p + 4)),
                    static_cast<uint16_t>(GetU16(p + 6))};
}

// ---------------------------------------------------------------------------
// Size rules. A reader first looks at HOST_SIZE_PEEK bytes (unscrambled),
// then asks HostMessageSize for the whole length.

enum { HOST_SIZE_PEEK = 12 };  // enough for every size rule

// Who reads the message: the rules differ by channel and direction.
enum EHostChannel {
    HOST_MAIN_TO_HEAD,    // main channel, host to head
    HOST_URGENT_TO_HEAD,  // urgent channel, host to head
    HOST_FROM_HEAD,       // anything the head sends
};

enum EHostSize {
    HOST_SIZE_OK,
    HOST_SIZE_SHORT,          // fewer bytes than the rule needs to see
    HOST_SIZE_UNKNOWN_MAGIC,
    HOST_SIZE_BAD,            // a size field no sound message carries
};

// Bytes of a message that must be held before its size is known.
inline int HostSizeHeaderBytes(uint16_t magic)
{
    switch (magic) {
    case PARAM_MAGIC_NUM: return PARAM_HEADER_SIZE;
    case ENTITY_MAGIC_NUM: return ENTITY_HEADER_SIZE;
    case FILE_MAGIC_NUM:
    case DATA_MAGIC_NUM:
    case UPDATE_MAGIC_NUM:
    case LOG_MAGIC_NUM: return 12;
    default: return 4;
    }
}

inline EHostSize DataMessageSize(const unsigned char* p, EHostChannel channel, uint32_t* pSize)
{
    const SDataHeader h = DecodeDataHeader(p);
    uint64_t size = DATA_HEADER_SIZE;
    if (channel == HOST_MAIN_TO_HEAD && h.code == DATA_CODE_RADIAL_IO_SETUP)
        size = RADIAL_IO_SETUP_SIZE;
    else if (channel == HOST_URGENT_TO_HEAD &&
             (h.code == DATA_CODE_GET_SYSTEM_PARAM || h.code == DATA_CODE_SET_SYSTEM_PARAM))
        size += h.word2;
    else if (channel == HOST_FROM_HEAD && h.code == DATA_CODE_GET_SYSTEM_PARAM)
        size += h.word2;
    else if (channel == HOST_FROM_HEAD && h.code == DATA_CODE_TUNE_READ_INIT)
        size = TUNE_READ_INIT_REPLY_SIZE;
    else if (channel == HOST_FROM_HEAD && h.code == DATA_CODE_TUNE_READ_SERIAL)
        size = TUNE_READ_SERIAL_REPLY_SIZE;
    if (size > FILE_MESSAGE_MAX)
        return HOST_SIZE_BAD;
    *pSize = static_cast<uint32_t>(size);
    return HOST_SIZE_OK;
}

inline EHostSize EntityMessageSize(const unsigned char* p, uint32_t* pSize)
{
    const SEntityHeader h = DecodeEntityHeader(p);
    if (EntityHasParams(h.type) && h.dataSize == 0)
        return HOST_SIZE_BAD;
    const uint64_t size = static_cast<uint64_t>(EntityPayloadOffset(h.type)) + h.dataSize;
    if (size > ENTITY_MESSAGE_MAX)
        return HOST_SIZE_BAD;
    *pSize = static_cast<uint32_t>(size);
    return HOST_SIZE_OK;
}

inline EHostSize UpdateMessageSize(const unsigned char* p, EHostChannel channel, uint32_t* pSize)
{
    const SUpdateHeader h = DecodeUpdateHeader(p);
    uint64_t size = UPDATE_HEADER_SIZE;
    if (channel != HOST_FROM_HEAD && h.subtype == UPDATE_SUBTYPE_DATA)
        size += h.word1;
    if (size > UPDATE_HEADER_SIZE + static_cast<uint64_t>(UPDATE_PACKAGE_MAX))
        return HOST_SIZE_BAD;
    *pSize = static_cast<uint32_t>(size);
    return HOST_SIZE_OK;
}

// Whole length of the message whose first `held` bytes (unscrambled) are at
// p. HOST_SIZE_SHORT: look again with HostSizeHeaderBytes(magic) bytes.
inline EHostSize HostMessageSize(const unsigned char* p, uint32_t held, EHostChannel channel, uint32_t* pSize)
{
    if (held < 2)
        return HOST_SIZE_SHORT;
    const uint16_t magic = static_cast<uint16_t>(GetU16(p));
    uint64_t size = 0;
    switch (magic) {
    case DATA_MAGIC_NUM:
    case PARAM_MAGIC_NUM:
    case FILE_MAGIC_NUM:
    case ENTITY_MAGIC_NUM:
    case UPDATE_MAGIC_NUM:
    case LOG_MAGIC_NUM:
    case TIME_MAGIC_NUM:
    case SAEOM_MAGIC_NUM:
    case TRACKING_MAGIC_NUM:
    case BANNER_MAGIC_NUM:
    case LENS_MAGIC_NUM:
    case CONTROL_MAGIC_NUM:
    case PAD_MAGIC_NUM: break;
    default: return HOST_SIZE_UNKNOWN_MAGIC;
    }
    if (held < static_cast<uint32_t>(HostSizeHeaderBytes(magic)))
        return HOST_SIZE_SHORT;
    switch (magic) {
    case DATA_MAGIC_NUM: return DataMessageSize(p, channel, pSize);
    case ENTITY_MAGIC_NUM: return EntityMessageSize(p, pSize);
    case UPDATE_MAGIC_NUM: return UpdateMessageSize(p, channel, pSize);
    case PARAM_MAGIC_NUM:
        size = GetU16(p + 6);
        if (size < PARAM_HEADER_SIZE)
            return HOST_SIZE_BAD;
        break;
    case FILE_MAGIC_NUM:
        size = FILE_HEADER_SIZE + GetU16(p + 10);
        if (size > FILE_MESSAGE_MAX)
            return HOST_SIZE_BAD;
        break;
    case LOG_MAGIC_NUM:
        // A request from the host is 12 bytes; a packet from the head adds its data.
        size = LOG_HEADER_SIZE + (channel == HOST_FROM_HEAD ? GetU16(p + 10) : 0);
        break;
    case TIME_MAGIC_NUM: size = (GetU16(p + 2) & TIME_CODE_ZONE) ? TIME_ZONE_SIZE : TIME_HEADER_SIZE; break;
    case SAEOM_MAGIC_NUM: size = SAEOM_RECORD_SIZE; break;
    case TRACKING_MAGIC_NUM: size = TRACKING_SIZE; break;
    case BANNER_MAGIC_NUM: size = BANNER_SIZE; break;
    case LENS_MAGIC_NUM: size = LENS_SIZE; break;
    case CONTROL_MAGIC_NUM: size = CONTROL_SIZE; break;
    case PAD_MAGIC_NUM: size = PAD_RECORD_SIZE; break;
    }
    *pSize = static_cast<uint32_t>(size);
    return HOST_SIZE_OK;
}

// Words the channel scrambler covers for a message of `bytes` bytes.
inline int ScrambleWordsOf(uint32_t bytes) { return static_cast<int>((bytes + 3) / 4); }

// ---------------------------------------------------------------------------
// GET_TEMPERATURES reply, the one encoding of the over-temperature states.
// word1: front (amplifiers) temperature x 256 in bits 16-31, rear (CPU) in
// bits 0-15. word2: the version x 100 in bits 16-31, shifted one more bit
// left while the CPU is over temperature and two more while the amplifiers
// are; bit 0 of word2 is the CPU state and bit 1 the amplifiers'. With
// neither state set bits 0-15 are 0, as hosts reading bits 16-31 expect.
struct STemperatures {
    uint16_t front;    // degrees C x 256
    uint16_t rear;     // degrees C x 256
    uint16_t version;  // version x 100
    bool bCpuHot;
    bool bAmpHot;
};

enum {
    TEMPERATURE_CPU_HOT_BIT = 0x1,
    TEMPERATURE_AMP_HOT_BIT = 0x2,
};

inline int TemperatureVersionShift(bool bCpuHot, bool bAmpHot)
{
    return TEMPERATURE_VERSION_SHIFT + (bCpuHot ? 1 : 0) + (bAmpHot ? 2 : 0);
}

inline SDataHeader EncodeTemperatures(const STemperatures& m)
{
    const uint32_t word1 = (static_cast<uint32_t>(m.front) << 16) | m.rear;
    uint32_t word2 = static_cast<uint32_t>(m.version) << TemperatureVersionShift(m.bCpuHot, m.bAmpHot);
    word2 |= (m.bCpuHot ? TEMPERATURE_CPU_HOT_BIT : 0) | (m.bAmpHot ? TEMPERATURE_AMP_HOT_BIT : 0);
    return SDataHeader{DATA_CODE_GET_TEMPERATURES, word1, word2};
}

inline STemperatures DecodeTemperatures(uint32_t word1, uint32_t word2)
{
    STemperatures m{};
    m.bCpuHot = (word2 & TEMPERATURE_CPU_HOT_BIT) != 0;
    m.bAmpHot = (word2 & TEMPERATURE_AMP_HOT_BIT) != 0;
    m.front = static_cast<uint16_t>(word1 >> 16);
    m.rear = static_cast<uint16_t>(word1 & 0xFFFF);
    m.version = static_cast<uint16_t>(word2 >> TemperatureVersionShift(m.bCpuHot, m.bAmpHot));
    return m;
}
