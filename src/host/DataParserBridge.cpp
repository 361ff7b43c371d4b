// Starting, stopping and ending the communication bridge, a program of its
// own that the marking program talks to through the named pipes.
#include "CString.h"
#include "CommandRunner.h"
#include "DataParser.h"
#include "HostLink.h"
#include "HostProtocol.h"
#include "SysParams.h"

#include <unistd.h>

namespace {

int ReadInt(CSysParams* pParams, const char* pszKey, int fallback)
{
    int value = fallback;
    if (!pParams || pParams->GetValue(pszKey, &value) != SYSPARAM_OK)
        value = fallback;
    return value;
}

// The bridge's two words as its command line takes them.
CString BridgeCommandLine(int commType)
{
    CString line;
    line.Format("/home/korvanecommserver %s %s&", commType == 4 ? "client" : "server",
                commType == 1 || commType == 2 ? "modbus" : "smart");
    return line;
}

}  // namespace

void CDataParser::StartCommServer(int bStart)
{
    const int standalone = ReadInt(m_pSysParams, "StandaloneMode", 0);
    const int commType = ReadInt(m_pSysParams, "ExternalCommType", 0);
    g_ModbusUserFunction = ReadInt(m_pSysParams, "ModbusUserFunction", DEFAULT_MODBUS_USER_FUNCTION);
    if (bStart && standalone && commType) {
        // The bridge reads the file once, at its start: a change the store
        // holds but has not yet written (a set's one-second save) is
        // written first, here on the main loop.
        if (m_pSysParams)
            m_pSysParams->Save();
        // The decision takes the stored values; the words the cached type.
        RunCommand(BridgeCommandLine(g_ExternalCommType).m_pData);
        sleep(2);
        return;
    }
    // Unasked (a settings change, the bridge's launch): both peers hear it.
    BroadcastData(DATA_CODE_COMM_SETTINGS, static_cast<uint32_t>(g_ModbusUserFunction.load()),
             static_cast<uint32_t>(g_ExternalCommType.load()));
}

void CDataParser::StopCommServer() { RunCommand("killkc"); }

void CDataParser::SendCommServerQuit() { BroadcastData(DATA_CODE_BRIDGE_QUIT, 0, 0); }
