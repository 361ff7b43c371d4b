// Chooses, once a second, the link over which the program talks to its host
// and owns the host ring that every transport fills. It knows the parser only
// through the calls main hands it, so the transports stay below it.
#pragma once

#include <atomic>

#include "ClientAccess.h"
#include "HostLink.h"

class CEthernetServer;
class CWakeEvent;
class CUSBServer;
class CSysParams;

// What the arbiter needs of the parser.
struct SParserLink {
    void* pParser;
    int (*pfnSetWriteCB)(void* pParser, HostSendCallback callback);
    // One whole message of the ring, if one is held: its bytes, else 0.
    // iAsker: the peer whose bytes the ring holds (SEND_TO_HOST or
    // SEND_TO_BRIDGE).
    int (*pfnProcessMessage)(void* pParser, CCircBuffer* pRing, int iAsker);
    UrgentDataCallbackFn pfnUrgent;
    // The bridge launch: start (1) or only send the settings (0), stop, quit.
    void (*pfnStartCommServer)(void* pParser, int bStart);
    void (*pfnStopCommServer)(void* pParser);
    void (*pfnSendCommServerQuit)(void* pParser);
};

// pfnStartCommServer's bStart: the settings only, a launch with its pause,
// or a launch during a standalone session, which takes no pause and hands
// the new bridge the session's record.
enum {
    BRIDGE_SETTINGS_ONLY = 0,
    BRIDGE_LAUNCH = 1,
    BRIDGE_LAUNCH_TAKING_MARK = 2,
};

enum {
    LINK_NONE = 0,
    LINK_ETHERNET = 1,
    LINK_USB = 2,
    LINK_BRIDGE_CHANGE = 3,
};

// Results of CheckExtCommChange.
enum {
    EXTCOMM_NO_CHANGE = 0,
    EXTCOMM_STOP = 1,
    EXTCOMM_START = 2,
    EXTCOMM_RESTART = 3,
};

class CServerArbiter {
public:
    CServerArbiter(const SParserLink& parser, std::atomic<CCircBuffer*>* pRingVar, CEthernetServer* pEthernet,
                   CUSBServer* pUsb);
    ~CServerArbiter();

    int IsConnected() const { return m_bSetup; }
    // Takes whole messages from the host's ring and the bridge's by turns,
    // one at a time, until neither holds one. The host's turn passes while
    // what it was sent waits for its room.
    int ProcessMessages();
    // Replies of the parsing thread wait for the host's room.
    bool HostWritesHeld() const;
    // Bytes held in either main ring.
    bool HasHeldBytes() const { return m_Ring.GetCount() > 0 || m_BridgeRing.GetCount() > 0; }
    // The main loop's wake-up, given by both rings.
    void SetWriteWake(CWakeEvent* pWake);
    int CheckLink();
    int SetupConnection(int type);
    int CheckExtCommChange();
    // The link the driver reports (always Ethernet off the target).
    int WantedLink();

    int m_bSetup;
    int m_iLinkType;
    int m_iChangeCode;
    int m_bStandaloneCopy;
    int m_bBridgeRunning;
    int m_iExtCommCopy;
    int m_iUserFunctionCopy;
    // TalUseSecurity and the TalIpRange words the running bridge was launched
    // with: it reads them only at its start.
    enum { ACCESS_WORDS = 1 + 2 * CLIENT_RANGE_COUNT };
    unsigned m_AccessCopy[ACCESS_WORDS];
    SParserLink m_Parser;
    CEthernetServer* m_pEthernet;
    CUSBServer* m_pUsb;
    std::atomic<CCircBuffer*>* m_pRingVar;
    CSysParams* m_pSysParams;
    CCircBuffer m_Ring;
    // The bridge's main pipe: its messages never fall inside a host's.
    CCircBuffer m_BridgeRing;

private:
    CServerArbiter(const CServerArbiter&) = delete;
    CServerArbiter& operator=(const CServerArbiter&) = delete;

    void NoteLinkLeft(int previousLink);
    void SetupNone();
    void SetupEthernet();
    void SetupUsb();
    void SetupBridgeChange();
    void QuitBridge();
    void StartBridge(int iLaunch = BRIDGE_LAUNCH);
    int ReadConfigInt(const char* pszKey, int fallback);
    void ReadAccess(unsigned* pWords);
    bool AccessChanged();

    // A change of the bridge's settings during a standalone session
    // (ServerArbiterRelaunch.cpp): one that may wait is held until the
    // session has ended and its end was readable a while; one that shuts
    // a master out relaunches the bridge at once, in steps a second apart
    // that never pause the marking, and the new bridge takes the record.
    bool MarkActive();
    bool HoldForMark();
    void BeginRelaunch(int iCode, bool bDuringMark);
    void StepRelaunch();
    enum { RELAUNCH_NONE = 0, RELAUNCH_QUITTING = 1, RELAUNCH_STOPPED = 2 };
    int m_iRelaunchStep = RELAUNCH_NONE;
    int m_iRelaunchCode = EXTCOMM_NO_CHANGE;
    long long m_llStepAtMs = 0;
    bool m_bMarkSeen = false;
    long long m_llMarkSeenAtMs = 0;
    bool m_bHoldNoted = false;
    bool m_bHeldForMark = false;
};

extern std::atomic<CServerArbiter*> g_pServerArbiter;
