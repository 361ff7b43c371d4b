// What the mark session reads of the host library: the control file that
// selected the drawing, and the Ethernet-serial client of the auto text,
// which the host library reaches the session through at start-up.
#pragma once

#include "Types.h"

// The host's control file implements it.
class CSessionControlFile {
public:
    enum { TYPE_NONE = -1, TYPE_SINGLE = 0, TYPE_STROBE = 1 };
    virtual ~CSessionControlFile() = default;
    // TYPE_SINGLE, TYPE_STROBE, or TYPE_NONE until a file was parsed.
    virtual int GetType() const = 0;
    // The strobebeforemark setting, 0 or 1.
    virtual int GetStrobeBeforeMark() const = 0;
    // 1 for a valid file of single type, 0 of strobe type; markCount when
    // no valid file is loaded.
    virtual int IsSingleType(int markCount) = 0;
    // TRUE when the masked inputs show the strobe value.
    virtual BOOL IsStrobeActive() = 0;
};

class CString;

// The Ethernet-serial client; with no hook installed the session leaves
// it alone and the serial auto text cannot connect.
struct SSerialClientHook {
    int (*pfnIsConnected)();
    int (*pfnDisconnect)();
    // Non-zero once connected; gives up after timeoutMs (a few seconds when 0).
    int (*pfnConnect)(int timeoutMs);
    // The next line without its carriage return; 0 after the time-out or an abort.
    int (*pfnReadMessage)(CString* pText, int timeoutMs);
};
// The host library installs its client at start-up; NULL removes it.
void SetSerialClientHook(const SSerialClientHook* pHook);
const SSerialClientHook* GetSerialClientHook();
