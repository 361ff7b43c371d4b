// Chooses, once a second, the link over which the program talks to its host
// and owns the host ring that every transport fills. It knows the parser only
// through the two calls main hands it, so the transports stay below it.
#pragma once

#include <atomic>

#include "HostLink.h"

class CEthernetServer;
class CUSBServer;

// What the arbiter needs of the parser.
struct SParserLink {
    void* pParser;
    int (*pfnSetWriteCB)(void* pParser, HostSendCallback callback);
    int (*pfnProcessMessages)(void* pParser, CCircBuffer* pRing);
};

enum {
    LINK_NONE = 0,
    LINK_ETHERNET = 1,
    LINK_USB = 2,
    LINK_BRIDGE_CHANGE = 3,
};

class CServerArbiter {
public:
    CServerArbiter(const SParserLink& parser, std::atomic<CCircBuffer*>* pRingVar, CEthernetServer* pEthernet,
                   CUSBServer* pUsb);
    ~CServerArbiter();

    int IsConnected() const { return m_bSetup; }
    int ProcessMessages();
    int CheckLink();
    int SetupConnection(int type);
    // The link the driver reports (always Ethernet off the target).
    int WantedLink();

    int m_bSetup;
    int m_iLinkType;
    SParserLink m_Parser;
    CEthernetServer* m_pEthernet;
    CUSBServer* m_pUsb;
    std::atomic<CCircBuffer*>* m_pRingVar;
    CCircBuffer m_Ring;

private:
    CServerArbiter(const CServerArbiter&) = delete;
    CServerArbiter& operator=(const CServerArbiter&) = delete;
};

extern std::atomic<CServerArbiter*> g_pServerArbiter;
