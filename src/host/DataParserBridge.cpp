// Starting, stopping and ending the communication bridge, a program of its
// own that the marking program talks to through the named pipes.
#include "CString.h"
#include "CommandRunner.h"
#include "DataParser.h"
#include "HostLink.h"
#include "HostProtocol.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "ServerArbiter.h"
#include "SysParams.h"
#include "WakeEvent.h"

#include <unistd.h>

namespace {

int ReadInt(CSysParams* pParams, const char* pszKey, int fallback)
{
    int value = fallback;
    if (!pParams || pParams->GetValue(pszKey, &value) != SYSPARAM_OK)
        value = fallback;
    return value;
}

// The bridge's words as its command line takes them. A Modbus bridge that
// takes over a running session's record is told so: it answers its masters
// only once it has the record, never from its blank image.
CString BridgeCommandLine(int commType, bool bTakeOver)
{
    const bool bModbus = commType == 1 || commType == 2;
    CString line;
    line.Format("/home/korvanecommserver %s %s%s&", commType == 4 ? "client" : "server", bModbus ? "modbus" : "smart",
                bModbus && bTakeOver ? " takeover" : "");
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
        // During a session the launch takes no pause: the mark goes on.
        // Only a Modbus bridge asks for its settings, and takes the record.
        const bool bTakeOver = bStart == BRIDGE_LAUNCH_TAKING_MARK;
        m_bHandOverDue = bTakeOver && (g_ExternalCommType == 1 || g_ExternalCommType == 2) ? 1 : 0;
        RunCommand(BridgeCommandLine(g_ExternalCommType, bTakeOver).m_pData);
        if (!bTakeOver)
            sleep(2);
        return;
    }
    // Unasked (a settings change, the bridge's launch): both peers hear it.
    BroadcastData(DATA_CODE_COMM_SETTINGS, static_cast<uint32_t>(g_ModbusUserFunction.load()),
             static_cast<uint32_t>(g_ExternalCommType.load()));
}

void CDataParser::StopCommServer() { RunCommand("killkc"); }

void CDataParser::SendCommServerQuit() { BroadcastData(DATA_CODE_BRIDGE_QUIT, 0, 0); }

void CDataParser::AnswerCommSettings(int iSource)
{
    if (iSource != URGENT_FROM_BRIDGE || (!m_bHandOverDue && !TestProgramFlags(PROGFLAG_STANDALONE_RUN))) {
        SendCommSettings();
        return;
    }
    m_bSettingsOwed = 1;
    g_MainLoopWake.Signal();
}

// Straight to the bridge: it asked, whoever's message the parsing thread is
// inside (a departed host's session still marks on).
void CDataParser::AnswerOwedSettings()
{
    if (!m_bSettingsOwed.load() || !m_bSettingsOwed.exchange(0))
        return;
    const HostSendCallback send = m_pWriteCB;
    if (!send)
        return;
    const bool bRunning = TestProgramFlags(PROGFLAG_STANDALONE_RUN);
    if (m_bHandOverDue.exchange(0) || bRunning) {
        unsigned char record[SAEOM_RECORD_SIZE];
        m_pMarkEngine->FillSessionRecord(record, bRunning);
        send(record, SAEOM_RECORD_SIZE, 1, SEND_TO_BRIDGE);
    }
    // The launch read the user function into the cache.
    unsigned char settings[DATA_HEADER_SIZE];
    EncodeDataHeader(settings, SDataHeader{DATA_CODE_COMM_SETTINGS, static_cast<uint32_t>(g_ModbusUserFunction.load()),
                                           static_cast<uint32_t>(g_ExternalCommType.load())});
    send(settings, DATA_HEADER_SIZE, 1, SEND_TO_BRIDGE);
}
