/*
 * Defines the state that the host link's users share and folds run mode and share state into one
 * status number. The semaphore-backed lock and ring are built inside Get, on its first call.
 */
#include "HostLink.h"

#include "NetworkMount.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "HostProtocol.h"

std::atomic<int> g_StandaloneMode(0);
std::atomic<int> g_ExternalCommType(0);
std::atomic<int> g_ModbusUserFunction(DEFAULT_MODBUS_USER_FUNCTION);
std::atomic<CCircBuffer*> g_HostRing(nullptr);
std::atomic<int> g_HeadStatusProgramId(MARKER_PROGRAM_ID);

CHostWriteLock g_WriteLock;
CSerialLineRing g_SerialLineRing;

CSingleLock& CHostWriteLock::Get()
{
    static CSingleLock s_Lock(SEMKEY_HOST_WRITE, false);
    return s_Lock;
}

CCircBuffer& CSerialLineRing::Get()
{
    static CCircBuffer s_Ring(SERIAL_LINE_RING_BYTES, SEMKEY_HOST_RING);
    return s_Ring;
}

int HeadStatusState()
{
    // A standalone run returns at once, so a mounted share shows only in the other two states.
    if (TestProgramFlags(PROGFLAG_STANDALONE_RUN))
        return HEAD_STATE_STANDALONE_MARKING;
    int state = g_StandaloneMode ? HEAD_STATE_STANDALONE : HEAD_STATE_HOST;
    CSysParams* params = GetSysParams();
    if (params && params->m_NetworkMount.m_bMounted)
        state += HEAD_STATE_SHARE_MOUNTED;
    return state;
}
