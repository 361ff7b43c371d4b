// What the bridge learns at start-up: its command line and the few
// configuration keys it reads itself, straight from the configuration file
// (it links no configuration store, which would write the file).
#pragma once

#include "CString.h"
#include "ClientAccess.h"
#include "Types.h"

enum {
    BRIDGE_MODE_NONE = 0,
    BRIDGE_MODE_SMART_CLIENT = 1,
    BRIDGE_MODE_MODBUS = 2,
    BRIDGE_MODE_SMART_SERVER = 4,
};

enum : unsigned short {
    BRIDGE_PORT_MODBUS = 502,
    BRIDGE_PORT_SMART_SERVER = 35938,
    BRIDGE_PORT_SMART_CLIENT = 7962,
};

struct SBridgeArgs {
    int iMode = BRIDGE_MODE_NONE;
    int bServer = 1;
    unsigned short uPort = 0;
    int bWeb = 0;
    // "takeover" after the mode: launched during a session whose record
    // comes before the masters are served.
    int bTakeOver = 0;
};

// Fills what the words name; a mode of BRIDGE_MODE_NONE means the second
// word was missing or unknown.
void ParseBridgeArguments(int argc, const char* const* argv, SBridgeArgs* pArgs);

enum {
    CONFIG_OWN_ADDRESS = 0,    // TalIpAddress
    CONFIG_SMART_CLIENT = 1,   // SmartSerialClient
};

// The whole configuration file as text; FALSE (with the file's message on
// standard output unless bQuiet) when it is missing or empty.
BOOL LoadConfigText(CString* pText, BOOL bQuiet = FALSE);
// The text after the first '=' following the first occurrence of the key,
// to the next line feed (a carriage return stays) or the end of the text.
BOOL FindConfigValue(const CString& text, const char* key, CString* pValue);
// Reads TalIpAddress (which 0) or SmartSerialClient (which 1) into the
// target; FALSE leaves it.
BOOL ReadConfigAddress(CString* pTarget, int which);

// Who may be served: TalUseSecurity, TalIpRange0-9 (read in order up to the
// first missing one) and the head's own TalIpAddress, always allowed.
struct SBridgeAccess {
    BOOL bUseSecurity = FALSE;
    int nRanges = 0;
    SIpRange ranges[CLIENT_RANGE_COUNT] = {};
    unsigned uOwnAddress = 0;  // network order, 0 when unknown
};

void ReadBridgeAccess(const CString& configText, SBridgeAccess* pAccess);
BOOL IsAllowedPeer(const SBridgeAccess& access, unsigned uAddress);
