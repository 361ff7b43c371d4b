/*
 * Keeps one host link selected and moves the program between links. CheckLink compares what
 * WantedLink finds with m_iLinkType and calls SetupConnection only on a change; that call stops
 * the servers not wanted, redirects the parser's write callback and records the new state.
 * Whatever the link, ProcessMessages has the parser read the same m_Ring, which is published
 * through m_pRingVar from construction to destruction.
 */
#include "FpgaCodes.h"
#include "ServerArbiter.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Device.h"
#include "EthernetServer.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "USBServer.h"

std::atomic<CServerArbiter*> g_pServerArbiter(nullptr);

CServerArbiter::CServerArbiter(const SParserLink& parser, std::atomic<CCircBuffer*>* pRingVar,
                               CEthernetServer* pEthernet, CUSBServer* pUsb)
    : m_bSetup(0), m_iLinkType(LINK_NONE), m_Parser(parser), m_pEthernet(pEthernet), m_pUsb(pUsb),
      m_pRingVar(pRingVar), m_Ring(HOST_RING_BYTES, SEMKEY_ARBITER_RING)
{
    // Published before CheckLink can start a server, so the ring can be found by the time data
    // arrives.
    if (m_pRingVar)
        *m_pRingVar = &m_Ring;
    // m_iLinkType starts as LINK_NONE, so when no link is wanted CheckLink sees no change and
    // returns the initial 0. The explicit call then runs the LINK_NONE setup once.
    if (CheckLink() == 0)
        SetupConnection(LINK_NONE);
}

CServerArbiter::~CServerArbiter()
{
    // Servers stop and callbacks are cleared while the ring still exists; only then is its pointer
    // withdrawn.
    SetupConnection(LINK_NONE);
    if (m_pRingVar)
        *m_pRingVar = nullptr;
}

int CServerArbiter::ProcessMessages()
{
    if (!m_Parser.pfnProcessMessages)
        return 0;
    return m_Parser.pfnProcessMessages(m_Parser.pParser, &m_Ring);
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
        // At most 10 of the 11 bytes are read, so the terminator fits. A failed read leaves an
        // empty text, which matches none of the words below.
        text[n > 0 ? n : 0] = 0;
        DevClose(fd);
    }
    // USB wins when the driver reports both, and a connected USB host also overrides "ethernet".
    if (strcmp(text, "both\n") == 0 || strcmp(text, "usb\n") == 0)
        return LINK_USB;
    bool usbHost = m_pUsb && m_pUsb->IsHostConnected();
    if (usbHost)
        return LINK_USB;
    return strcmp(text, "ethernet\n") == 0 ? LINK_ETHERNET : LINK_NONE;
}

int CServerArbiter::CheckLink()
{
    int wanted = WantedLink();
    if (wanted != m_iLinkType)
        return SetupConnection(wanted);
    return m_bSetup;
}

int CServerArbiter::SetupConnection(int type)
{
    switch (type) {
    case LINK_NONE:
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Not connected to any server...\n");
        if (m_pUsb)
            m_pUsb->SetUrgentCallback(nullptr);
        if (m_pEthernet)
            m_pEthernet->SetUrgentCallback(nullptr);
        if (m_Parser.pfnSetWriteCB)
            m_Parser.pfnSetWriteCB(m_Parser.pParser, nullptr);
        if (m_pEthernet)
            m_pEthernet->StopServer();
        if (m_pUsb)
            m_pUsb->StopServer();
        // m_bSetup says that the requested state was reached, not that a host is there: it is 1
        // for LINK_NONE too.
        m_bSetup = 1;
        m_iLinkType = LINK_NONE;
        break;
    case LINK_ETHERNET:
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Setting up for Ethernet Server...\n");
        if (m_pUsb)
            m_pUsb->StopServer();
        if (m_Parser.pfnSetWriteCB)
            m_Parser.pfnSetWriteCB(m_Parser.pParser, EthernetWriteCallback);
        // The server gets its ring before it starts, so it has somewhere to put the first bytes.
        m_pEthernet->m_pVecBuffer = &m_Ring;
        if (!m_pEthernet->StartServer()) {
            LogError("Could not start Ethernet Server");
            DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_FATAL);
            exit(1);
        }
        m_bSetup = 1;
        m_iLinkType = LINK_ETHERNET;
        break;
    case LINK_USB:
        // The USB transport is not built yet: the head stays without a link
        // rather than ending the program.
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Setting up for USB Server...\n");
        if (m_pEthernet)
            m_pEthernet->StopServer();
        if (m_Parser.pfnSetWriteCB)
            m_Parser.pfnSetWriteCB(m_Parser.pParser, nullptr);
        m_bSetup = 1;
        m_iLinkType = LINK_USB;
        break;
    // LINK_BRIDGE_CHANGE has no case of its own and ends here as well.
    default:
        LogError("Unrecognized Server Type in CServerArbiter::SetupConnection(%d)", type);
        m_bSetup = 0;
        m_iLinkType = LINK_NONE;
        break;
    }
    return m_bSetup;
}
