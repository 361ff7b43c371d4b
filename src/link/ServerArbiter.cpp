#include "FpgaCodes.h"
#include "ServerArbiter.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Device.h"
#include "HostProtocol.h"
#include "EthernetServer.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "USBServer.h"

std::atomic<CServerArbiter*> g_pServerArbiter(nullptr);

namespace {

void LogSetup(const char* pszLine) { LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s\n", pszLine); }

void ExitOnStartFailure(const char* pszWhat)
{
    LogError("%s", pszWhat);
    DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_FATAL);
    exit(1);
}

}  // namespace

CServerArbiter::CServerArbiter(const SParserLink& parser, std::atomic<CCircBuffer*>* pRingVar,
                               CEthernetServer* pEthernet, CUSBServer* pUsb)
    : m_bSetup(0), m_iLinkType(LINK_NONE), m_iChangeCode(EXTCOMM_NO_CHANGE), m_bStandaloneCopy(g_StandaloneMode),
      m_bBridgeRunning(0), m_iExtCommCopy(0), m_iUserFunctionCopy(DEFAULT_MODBUS_USER_FUNCTION), m_AccessCopy(),
      m_Parser(parser),
      m_pEthernet(pEthernet), m_pUsb(pUsb), m_pRingVar(pRingVar), m_pSysParams(GetSysParams()),
      m_Ring(HOST_RING_BYTES, SEMKEY_ARBITER_RING), m_BridgeRing(HOST_RING_BYTES, SEMKEY_ARBITER_BRIDGE_RING)
{
    // The thread that parses never waits for a host.
    HoldHostWritesOnThisThread();
    if (m_pRingVar)
        *m_pRingVar = &m_Ring;
    m_iExtCommCopy = ReadConfigInt("ExternalCommType", 0);
    m_iUserFunctionCopy = ReadConfigInt("ModbusUserFunction", DEFAULT_MODBUS_USER_FUNCTION);
    if (CheckLink() == 0)
        SetupConnection(LINK_NONE);
}

CServerArbiter::~CServerArbiter()
{
    SetupConnection(LINK_NONE);
    if (m_pRingVar)
        *m_pRingVar = nullptr;
}

int CServerArbiter::ReadConfigInt(const char* pszKey, int fallback)
{
    int value = fallback;
    if (!m_pSysParams || m_pSysParams->GetValue(pszKey, &value) != SYSPARAM_OK)
        value = fallback;
    return value;
}

void CServerArbiter::ReadAccess(unsigned* pWords)
{
    memset(pWords, 0, sizeof(unsigned) * ACCESS_WORDS);
    pWords[0] = static_cast<unsigned>(ReadConfigInt("TalUseSecurity", 0));
    for (int i = 0; i < CLIENT_RANGE_COUNT && m_pSysParams; ++i) {
        CString key;
        key.Format("TalIpRange%d", i);
        if (m_pSysParams->GetIPRange(key, pWords + 1 + 2 * i) != SYSPARAM_OK)
            pWords[1 + 2 * i] = pWords[2 + 2 * i] = 0;
    }
}

// A running bridge keeps the access check it started with, so a change of
// it (a PARAM table, code 36) relaunches the bridge as a link change does.
bool CServerArbiter::AccessChanged()
{
    if (!m_bBridgeRunning)
        return false;
    unsigned now[ACCESS_WORDS];
    ReadAccess(now);
    if (memcmp(now, m_AccessCopy, sizeof(now)) == 0)
        return false;
    LogSetup("The access check changed: the bridge is launched again");
    return true;
}

int CServerArbiter::ProcessMessages()
{
    if (!m_Parser.pfnProcessMessage)
        return 0;
    int total = 0;
    for (;;) {
        // While the host has not taken what its last message sent, its next
        // waits and the turn is the bridge's.
        const bool bHostFree = !m_pEthernet || m_pEthernet->FlushHeld();
        const int host = bHostFree ? m_Parser.pfnProcessMessage(m_Parser.pParser, &m_Ring, SEND_TO_HOST) : 0;
        const int bridge = m_BridgeRing.GetCount() > 0
                               ? m_Parser.pfnProcessMessage(m_Parser.pParser, &m_BridgeRing, SEND_TO_BRIDGE)
                               : 0;
        if (host <= 0 && bridge <= 0)
            return total;
        total += (host > 0 ? host : 0) + (bridge > 0 ? bridge : 0);
    }
}

bool CServerArbiter::HostWritesHeld() const { return m_pEthernet && m_pEthernet->HasHeld(); }

void CServerArbiter::SetWriteWake(CWakeEvent* pWake)
{
    m_Ring.SetWriteWake(pWake);
    m_BridgeRing.SetWriteWake(pWake);
}

int CServerArbiter::WantedLink()
{
    if (g_Platform != 1)
        return LINK_ETHERNET;
    char text[11] = {0};
    int fd = DevOpen("/proc/driver/talvex", O_RDONLY);
    if (fd < 0) {
        LogError("Could not open %s for link detection", "/proc/driver/talvex");
        strcpy(text, "none\n");
    } else {
        ssize_t n = DevRead(fd, text, 10);
        text[n > 0 ? n : 0] = 0;
        DevClose(fd);
    }
    if (strcmp(text, "both\n") == 0 || strcmp(text, "usb\n") == 0)
        return LINK_USB;
    bool usbHost = m_pUsb && m_pUsb->IsHostConnected();
    if (usbHost)
        return LINK_USB;
    return strcmp(text, "ethernet\n") == 0 ? LINK_ETHERNET : LINK_NONE;
}

int CServerArbiter::CheckLink()
{
    if (m_iRelaunchStep != RELAUNCH_NONE) {
        StepRelaunch();
        return m_bSetup;
    }
    int wanted = WantedLink();
    if (wanted != m_iLinkType)
        return SetupConnection(wanted);
    m_iChangeCode = CheckExtCommChange();
    if (m_iChangeCode != EXTCOMM_NO_CHANGE && m_iLinkType == LINK_ETHERNET)
        return SetupConnection(LINK_BRIDGE_CHANGE);
    return m_bSetup;
}

int CServerArbiter::CheckExtCommChange()
{
    if (MarkActive() && HoldForMark())
        return EXTCOMM_NO_CHANGE;
    // A change held for a mark relaunches as during one: a PLC's start sent
    // as it begins is served at once, and the new bridge takes that mark.
    m_bHeldForMark = m_bHoldNoted;
    m_bHoldNoted = false;
    const int standalone = g_StandaloneMode;
    if (standalone != m_bStandaloneCopy) {
        m_bStandaloneCopy = standalone;
        if (m_iExtCommCopy != 0)
            return standalone ? EXTCOMM_START : EXTCOMM_STOP;
    }
    if (standalone == 0)
        return EXTCOMM_NO_CHANGE;
    const int commType = g_ExternalCommType;
    if (commType != m_iExtCommCopy) {
        m_iExtCommCopy = commType;
        return commType != 0 ? EXTCOMM_RESTART : EXTCOMM_STOP;
    }
    if (commType != 0 && AccessChanged())
        return EXTCOMM_RESTART;
    const int function = g_ModbusUserFunction;
    if (function != m_iUserFunctionCopy) {
        m_iUserFunctionCopy = function;
        if ((commType == 1 || commType == 2) && m_Parser.pfnStartCommServer) {
            m_Parser.pfnStartCommServer(m_Parser.pParser, 0);
            usleep(100);
        }
    }
    return EXTCOMM_NO_CHANGE;
}

void CServerArbiter::QuitBridge()
{
    if (m_Parser.pfnSendCommServerQuit)
        m_Parser.pfnSendCommServerQuit(m_Parser.pParser);
    sleep(1);
    g_CommBridgeRunning = 0;
    m_bBridgeRunning = 0;
}

void CServerArbiter::StartBridge(int iLaunch)
{
    if (!g_ExternalCommType || !g_StandaloneMode)
        return;
    g_CommBridgeRunning = 1;
    // Read before the launch saves and the bridge reads the file: a set
    // landing in between is a change for the next check.
    ReadAccess(m_AccessCopy);
    if (!m_pEthernet->StartExtCommServers())
        ExitOnStartFailure("Could not start Ethernet ExtComm Server");
    if (m_Parser.pfnStartCommServer)
        m_Parser.pfnStartCommServer(m_Parser.pParser, iLaunch);
    m_bBridgeRunning = 1;
}

void CServerArbiter::SetupNone()
{
    LogSetup("Not connected to any server...");
    if (m_pUsb)
        m_pUsb->SetUrgentCallback(nullptr);
    if (m_pEthernet)
        m_pEthernet->SetUrgentCallback(nullptr);
    if (m_Parser.pfnSetWriteCB)
        m_Parser.pfnSetWriteCB(m_Parser.pParser, nullptr);
    if (m_bBridgeRunning) {
        if (m_Parser.pfnStopCommServer)
            m_Parser.pfnStopCommServer(m_Parser.pParser);
        g_CommBridgeRunning = 0;
        m_bBridgeRunning = 0;
    }
    if (m_pEthernet)
        m_pEthernet->StopServer();
    if (m_pUsb)
        m_pUsb->StopServer();
    NoteLinkLeft(m_iLinkType);
    m_bSetup = 1;
    m_iLinkType = LINK_NONE;
}

void CServerArbiter::SetupEthernet()
{
    LogSetup("Setting up for Ethernet Server...");
    if (m_pUsb)
        m_pUsb->StopServer();
    if (m_bBridgeRunning)
        QuitBridge();
    NoteLinkLeft(m_iLinkType);
    m_pEthernet->SetUrgentCallback(m_Parser.pfnUrgent);
    if (m_Parser.pfnSetWriteCB)
        m_Parser.pfnSetWriteCB(m_Parser.pParser, EthernetWriteCallback);
    if (ReadConfigInt("TalUseDHCP", 0))
        m_pEthernet->RenewDhcpLease();
    m_pEthernet->m_pVecBuffer = &m_Ring;
    m_pEthernet->m_pBridgeBuffer = &m_BridgeRing;
    if (!m_pEthernet->StartServer())
        ExitOnStartFailure("Could not start Ethernet Server");
    // Read before the launch: the host is served during its 2 s pause, and a
    // setting stored meanwhile must not pass for the one the bridge runs with.
    const int commType = ReadConfigInt("ExternalCommType", 0);
    const int standalone = g_StandaloneMode;
    StartBridge();
    m_bStandaloneCopy = standalone;
    m_bSetup = 1;
    m_iLinkType = LINK_ETHERNET;
    m_iExtCommCopy = commType;
}

void CServerArbiter::SetupUsb()
{
    LogSetup("Setting up for USB Server...");
    if (m_bBridgeRunning)
        QuitBridge();
    if (m_pEthernet)
        m_pEthernet->StopServer();
    NoteLinkLeft(m_iLinkType);
    m_pUsb->SetUrgentCallback(m_Parser.pfnUrgent);
    if (m_Parser.pfnSetWriteCB)
        m_Parser.pfnSetWriteCB(m_Parser.pParser, UsbWriteCallback);
    m_pUsb->m_pVecBuffer = &m_Ring;
    if (!m_pUsb->StartServer())
        ExitOnStartFailure("Could not start USB Server");
    m_bSetup = 1;
    m_iLinkType = LINK_USB;
}

void CServerArbiter::SetupBridgeChange()
{
    LogSetup("Setting up for KorComm Server...");
    const bool bDuringMark = MarkActive();
    if (bDuringMark || m_bHeldForMark) {
        m_bHeldForMark = false;
        BeginRelaunch(m_iChangeCode, bDuringMark);
        return;
    }
    switch (m_iChangeCode) {
    case EXTCOMM_STOP:
        QuitBridge();
        m_pEthernet->StopExtCommServers();
        break;
    case EXTCOMM_START:
        QuitBridge();
        StartBridge();
        break;
    case EXTCOMM_RESTART:
        QuitBridge();
        m_pEthernet->StopExtCommServers();
        if (g_ExternalCommType && g_StandaloneMode) {
            sleep(1);
            StartBridge();
        }
        break;
    default: break;
    }
    // The copies keep the values this change was decided on: a set that
    // lands during the launch's pause is a change for the next check.
    m_iLinkType = LINK_ETHERNET;
    m_bSetup = 1;
}

// The host of a link that goes leaves it as a host that hangs up does, once
// its server has stopped and every byte of it is in the ring, and before the
// next link's server starts: a new host's first bytes must not count as the
// departed one's tail.
void CServerArbiter::NoteLinkLeft(int previousLink)
{
    const int source = previousLink == LINK_ETHERNET ? URGENT_FROM_HOST : previousLink == LINK_USB ? URGENT_FROM_USB : -1;
    if (source < 0 || !m_Parser.pfnUrgent)
        return;
    m_Parser.pfnUrgent(nullptr, HOST_LEFT_URGENT, source);
    m_Parser.pfnUrgent(nullptr, HOST_LEFT_MAIN, source);
}

int CServerArbiter::SetupConnection(int type)
{
    const int previous = m_iLinkType;
    switch (type) {
    case LINK_NONE: SetupNone(); break;
    case LINK_ETHERNET: SetupEthernet(); break;
    case LINK_USB: SetupUsb(); break;
    case LINK_BRIDGE_CHANGE: SetupBridgeChange(); break;
    default:
        LogError("Unrecognized Server Type in CServerArbiter::SetupConnection(%d)", type);
        NoteLinkLeft(previous);
        m_bSetup = 0;
        m_iLinkType = LINK_NONE;
        break;
    }
    return m_bSetup;
}
