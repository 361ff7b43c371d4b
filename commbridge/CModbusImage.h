// The Modbus register image: 1272 bytes that a master reads and writes by
// byte address, every number most significant byte first.
#pragma once

#include <cstdint>

enum EModbusField {
    MB_INPUTS = 0,
    MB_OUTPUTS = 2,
    MB_MARK_STATUS = 4,
    MB_MARK_COUNT = 6,
    MB_CURRENT_PIECE = 10,
    MB_TICKS = 14,
    MB_TICK_MIN = 18,
    MB_TICK_MAX = 22,
    MB_SERVO_STATUS = 26,
    MB_UPTIME = 32,
    MB_TEMP_FRONT = 36,
    MB_TEMP_REAR = 38,
    MB_TEMP_FRONT_OT = 40,
    MB_TEMP_REAR_OT = 42,
    MB_HEAD_PROGRAM = 56,
    MB_HEAD_BIT0 = 58,
    MB_HEAD_BIT1 = 60,
    MB_HEAD_BIT3 = 62,
    MB_TIME = 64,  // eight 16-bit fields, year first
    MB_TIME_LAST = 78,
    MB_SPACE_USED = 84,
    MB_SPACE_FREE = 88,
    MB_KOR_ERROR = 102,
    MB_FILENAME = 256,
    MB_OBJECT_NAME = 504,
    MB_PROPERTY_NAME = 544,
    MB_PROPERTY_VALUE = 592,
    MB_PARAM_NAME = 768,
    MB_PARAM_VALUE = 856,
    MB_NETWORK_FILE = 1024,
    MB_IMAGE_SIZE = 1272,
};

enum EModbusFieldSize {
    MB_TIME_SIZE = 16,
    MB_TIME_WRITE_MAX = 160,
    MB_FILENAME_SIZE = 248,
    MB_OBJECT_NAME_SIZE = 40,
    MB_PROPERTY_NAME_SIZE = 48,
    MB_PROPERTY_VALUE_SIZE = 160,
    MB_PARAM_NAME_SIZE = 88,
    MB_PARAM_VALUE_SIZE = 160,
    MB_NETWORK_FILE_SIZE = 248,
};

inline void PutBE16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void PutBE32(unsigned char* p, uint32_t v)
{
    PutBE16(p, v >> 16);
    PutBE16(p + 2, v);
}
inline uint32_t GetBE16(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
inline uint32_t GetBE32(const unsigned char* p) { return (GetBE16(p) << 16) | GetBE16(p + 2); }

class CModbusImage {
public:
    CModbusImage();
    void Clear();
    void Put16(int iOffset, uint32_t uValue) { PutBE16(m_Bytes + iOffset, uValue); }
    void Put32(int iOffset, uint32_t uValue) { PutBE32(m_Bytes + iOffset, uValue); }
    uint32_t Get16(int iOffset) const { return GetBE16(m_Bytes + iOffset); }
    // A text into a field: cut to the field's size - 1 (or its first NUL),
    // the rest of the field NUL.
    void PutText(int iOffset, int iFieldSize, const unsigned char* pText, int iLength);
    // A field's text; always terminated inside the field.
    const char* Text(int iOffset) const { return reinterpret_cast<const char*>(m_Bytes + iOffset); }
    bool IsEmpty(int iOffset) const { return m_Bytes[iOffset] == 0; }
    const unsigned char* Bytes(int iOffset) const { return m_Bytes + iOffset; }

private:
    unsigned char m_Bytes[MB_IMAGE_SIZE];
};
