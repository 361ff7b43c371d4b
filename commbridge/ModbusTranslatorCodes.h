// What the parts of the Modbus translator share: the function and error
// codes of its replies and the small text helpers of their requests.
#pragma once

#include <cstring>

#include "Log.h"

enum {
    MB_FC_READ_HOLDING = 3,
    MB_FC_READ_INPUT = 4,
    MB_FC_WRITE_SINGLE = 6,
    MB_FC_WRITE_MULTIPLE = 16,
    MB_READ_MAX = 125,
    ERR_MARKING_NOT_DONE = 32,
    ERR_NO_MARK_FILE = 34,
    ERR_INVALID_PROPERTY = 35,
    ERR_EMPTY_PROPERTY_TEXT = 37,
    ERR_PARAM_NOT_FOUND = 38,
    ERR_PARAM_REFUSED = 39,
    ERR_MOUNT_FAILED = 44,
    ERR_NOT_TERMINATED = 45,
    ERR_HEAD_IN_USE = 48,
    ERR_NOT_STANDALONE = 49,
    ERR_TIME_NOT_SET = 67,
    ERR_WAIT_TIMEOUT = 80,
    FILE_RESULT_MARKING = 16,
    CURRENT_FILE_ANSWER = 1,
    FORMAT_BUSY = -1,
    FORMAT_DONE = 101,
    HOST_TIME_CODE = 2,  // bit 1: the answer carries a valid time
    PROGRAM_ID_IGNORED = 9999,
};

inline bool EndsWithNul(const unsigned char* p, int n) { return n > 0 && p[n - 1] == 0; }


// A user function code must be a request code and none the bridge serves
// itself, or those requests would be taken for user requests (or the user
// function could never be asked for).
inline bool IsUsableUserFunction(long lCode)
{
    return lCode >= 1 && lCode <= 127 && lCode != MB_FC_READ_HOLDING && lCode != MB_FC_READ_INPUT &&
           lCode != MB_FC_WRITE_SINGLE && lCode != MB_FC_WRITE_MULTIPLE;
}

inline void LogRefusedUserFunction(long lCode, int iKept)
{
    LogError("ModbusUserFunction %ld refused, %d kept", lCode, iKept);
}

inline int TextLength(const unsigned char* p, int n)
{
    const void* pEnd = memchr(p, '\0', n);
    return pEnd ? static_cast<int>(static_cast<const unsigned char*>(pEnd) - p) : n;
}
