/*
 * Turns the command line into a mode, role and port, and reads the bridge's few settings from the
 * configuration file by plain text search. LoadConfigText yields the whole file, FindConfigValue
 * cuts one value out of it, and the small parsers turn that value into an address, a range or a
 * flag. ReadBridgeAccess gathers these into the rules that IsAllowedPeer applies to a peer. Parsed
 * addresses stay in network order.
 */
#include "BridgeConfig.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "Device.h"
#include "Log.h"

namespace {

const char* const kConfigPath = "/home/talvex.config";

// A value as the address parser takes it: up to the first blank or CR.
std::string Trimmed(const CString& value)
{
    std::string s(value.m_pData ? value.m_pData : "", static_cast<size_t>(value.m_iLength));
    size_t end = s.find_first_of(" \t\r\n");
    return end == std::string::npos ? s : s.substr(0, end);
}

BOOL ParseDotted(const std::string& text, unsigned* pAddress)
{
    // inet_pton takes only a full dotted quad, so a host name or an empty text fails and leaves
    // the target untouched.
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return FALSE;
    *pAddress = a.s_addr;
    return TRUE;
}

BOOL ParseRange(const CString& value, SIpRange* pRange)
{
    std::string text = Trimmed(value);
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        return FALSE;
    // The first address is stored even when the second fails to parse, so a caller must not count
    // the range on FALSE.
    return ParseDotted(text.substr(0, slash), &pRange->uFirst) && ParseDotted(text.substr(slash + 1), &pRange->uLast);
}

BOOL IsTrue(const CString& value)
{
    std::string text = Trimmed(value);
    // A word other than "true" counts by its leading number: "1" is true, while "yes" reads as 0
    // and is false.
    return strcasecmp(text.c_str(), "true") == 0 || atoi(text.c_str()) != 0;
}

}  // namespace

void ParseBridgeArguments(int argc, const char* const* argv, SBridgeArgs* pArgs)
{
    if (argc < 2)
        return;
    if (strcmp(argv[1], "server") == 0) {
        pArgs->bServer = 1;
    } else if (strcmp(argv[1], "client") == 0) {
        pArgs->bServer = 0;
        pArgs->uPort = BRIDGE_PORT_SMART_CLIENT;
    }
    if (argc < 3)
        return;
    if (strcmp(argv[2], "smart") == 0) {
        if (pArgs->bServer) {
            pArgs->iMode = BRIDGE_MODE_SMART_SERVER;
            pArgs->uPort = BRIDGE_PORT_SMART_SERVER;
        } else {
            pArgs->iMode = BRIDGE_MODE_SMART_CLIENT;
        }
    } else if (strcmp(argv[2], "modbus") == 0) {
        // uPort stays as it was, since BridgeMain uses BRIDGE_PORT_MODBUS itself in this mode.
        pArgs->iMode = BRIDGE_MODE_MODBUS;
    } else if (strcmp(argv[2], "web") == 0) {
        pArgs->bWeb = 1;
        pArgs->iMode = BRIDGE_MODE_MODBUS;
    }
    pArgs->bTakeOver = argc >= 4 && strcmp(argv[3], "takeover") == 0 ? 1 : 0;
}

BOOL LoadConfigText(CString* pText, BOOL bQuiet)
{
    int fd = DevOpen(kConfigPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!bQuiet)
            LogStdout("KorComm Could not open %s to read system parameters, using defaults\n", kConfigPath);
        return FALSE;
    }
    off_t length = DevLseek(fd, 0, SEEK_END);
    if (length <= 0) {
        DevClose(fd);
        if (!bQuiet)
            LogStdout("KorComm: %s is empty!, using defaults\n", kConfigPath);
        return FALSE;
    }
    DevLseek(fd, 0, SEEK_SET);
    std::string data(static_cast<size_t>(length), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = DevRead(fd, &data[got], data.size() - got);
        // A short read leaves the tail as NUL bytes, which the NUL-terminated copy below drops.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    DevClose(fd);
    // One NUL-terminated text: whatever follows a NUL byte plays no part.
    *pText = CString(data.c_str());
    return TRUE;
}

BOOL FindConfigValue(const CString& text, const char* key, CString* pValue)
{
    int at = text.Find(key);
    if (at < 0)
        return FALSE;
    int equals = text.Find('=', at + static_cast<int>(strlen(key)));
    if (equals < 0)
        return FALSE;
    // In "TalUseSecurity=1\r\n" the '=' is at 14 and the line feed at 17, so two characters are
    // taken: the digit and the carriage return.
    int end = text.Find('\n', equals + 1);
    if (end < 0)
        end = text.m_iLength;
    *pValue = text.Mid(equals + 1, end - equals - 1);
    return TRUE;
}

BOOL ReadConfigAddress(CString* pTarget, int which)
{
    CString text;
    if (!LoadConfigText(&text))
        return FALSE;
    return FindConfigValue(text, which == CONFIG_SMART_CLIENT ? "SmartSerialClient" : "TalIpAddress", pTarget);
}

void ReadBridgeAccess(const CString& configText, SBridgeAccess* pAccess)
{
    *pAccess = SBridgeAccess();
    CString value;
    if (FindConfigValue(configText, "TalUseSecurity", &value))
        pAccess->bUseSecurity = IsTrue(value);
    for (int i = 0; i < CLIENT_RANGE_COUNT; ++i) {
        CString key;
        key.Format("TalIpRange%d", i);
        // The first missing or malformed range ends the list: with 0, 1 and 3 set, nRanges is 2
        // and range 3 is ignored.
        if (!FindConfigValue(configText, key.m_pData, &value) || !ParseRange(value, &pAccess->ranges[i]))
            break;
        pAccess->nRanges = i + 1;
    }
    if (FindConfigValue(configText, "TalIpAddress", &value))
        ParseDotted(Trimmed(value), &pAccess->uOwnAddress);
}

BOOL IsAllowedPeer(const SBridgeAccess& access, unsigned uAddress)
{
    if (!access.bUseSecurity)
        return TRUE;
    // Zero means no own address was read, so it must not match a peer.
    if (access.uOwnAddress != 0 && uAddress == access.uOwnAddress)
        return TRUE;
    return IsValidClient(access.ranges, access.nRanges, uAddress);
}
