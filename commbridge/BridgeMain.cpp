#include "BridgeMain.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "BridgeConfig.h"
#include "BridgeGlobals.h"
#include "CCircBuffer.h"
#include "CCommServer.h"
#include "CDiscardParser.h"
#include "CMHParser.h"
#include "CModbusParser.h"
#include "CModbusTranslator.h"
#include "CNullTranslator.h"
#include "CSmartParser.h"
#include "CSmartTranslator.h"
#include "Log.h"
#include "Platform.h"

namespace {

const char* const kVersion = "4.57";

// The marking program's ring holds a whole 4096-byte upload chunk.
enum {
    MH_RING_SIZE = 16384,
    PEER_RING_SIZE = 16384,
    BRIDGE_EXIT_USAGE = 2,
    BRIDGE_EXIT_FAILED = 1,
    // The longest the loop sleeps without input: the text protocol resends
    // its handshake once a second from the idle parse.
    LOOP_WAIT_MS = 100,
    // How long a bridge launched during a session waits for its record
    // before it serves its masters anyway.
    TAKE_OVER_WAIT_MS = 3000,
};

// Each peer ring has its own semaphore: one shared lock would serialise the
// connections, and its first destructor would remove it under the others.
int PeerRingKey(int iRing)
{
    static const int kKeys[BRIDGE_PEERS_MAX] = {SEMKEY_BRIDGE_EXT_RING, SEMKEY_BRIDGE_EXT_RING_2,
                                                SEMKEY_BRIDGE_EXT_RING_3, SEMKEY_BRIDGE_EXT_RING_4};
    return kKeys[iRing];
}

void FatalNotice(const char* pszText)
{
    ssize_t n = write(STDERR_FILENO, pszText, strlen(pszText));
    (void)n;
}

BOOL Install(int iSignal)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = BridgeSignalHandler;
    sigemptyset(&action.sa_mask);
    return sigaction(iSignal, &action, nullptr) == 0;
}

void WarnInstall(int iSignal, const char* pszText)
{
    if (!Install(iSignal))
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s\n", pszText);
}

// The peer protocol's translator of each mode, and the text protocol's parser.
struct SBridgeProtocols {
    CSmartTranslator smart;
    CSmartParser smartParser{&smart};
    CModbusTranslator modbus;
};

// A Modbus peer whose framing is broken is closed; the bridge serves the next.
void ClosePeerOf(void* pServer) { static_cast<CCommServer*>(pServer)->ClosePeer(); }
bool PeerHasRoomOf(void* pServer, int iSlot) { return static_cast<CCommServer*>(pServer)->PeerHasRoom(iSlot); }

CParser* NewPeerParser(int iMode, SBridgeProtocols& protocols, CCommServer& server)
{
    if (iMode == BRIDGE_MODE_MODBUS) {
        CModbusParser* pParser = new CModbusParser(&protocols.modbus, ClosePeerOf, &server);
        pParser->SetRoomCheck(PeerHasRoomOf);
        return pParser;
    }
    return new CDiscardParser;
}

void DeletePeerParser(CParser* pParser)
{
    if (CModbusParser* pModbus = dynamic_cast<CModbusParser*>(pParser))
        delete pModbus;
    else
        delete static_cast<CDiscardParser*>(pParser);
}

// The main thread's view of each served peer.
struct SPeerSlots {
    unsigned generation[BRIDGE_PEERS_MAX] = {};
    int next = 0;  // the slot whose turn it is
};

// The Modbus translator keeps state per connection; the text protocol's has one.
void SelectSlot(CCommServer& server, CTranslator& translator, int iSlot)
{
    server.SelectPeer(iSlot);
    if (CModbusTranslator* pModbus = dynamic_cast<CModbusTranslator*>(&translator))
        pModbus->SetPeer(iSlot);
}

// A new peer's bytes enter its ring, and answers go to it, only once the
// old peer's state is gone here: whatever the parsers read, and whatever
// the translator writes, belongs to the acknowledged peer.
void AcknowledgePeers(CCommServer& server, CParser& peerParser, CTranslator& translator, SPeerSlots& slots)
{
    for (int i = 0; i < server.PeerSlots(); ++i) {
        const unsigned now = server.GetPeerGeneration(i);
        if (now == slots.generation[i])
            continue;
        slots.generation[i] = now;
        SelectSlot(server, translator, i);
        peerParser.Reset();
        translator.ResetPeerState();
        server.AcknowledgePeerGeneration(now, i);
    }
}

// The peers take turns: each pass parses the rings from the slot after
// the one last parsed. Whether any ring held bytes.
bool ParsePeers(CCommServer& server, CParser& peerParser, CTranslator& translator, SPeerSlots& slots)
{
    const int n = server.PeerSlots();
    CModbusTranslator* pModbus = dynamic_cast<CModbusTranslator*>(&translator);
    if (pModbus && !pModbus->ServesPeers())
        return false;
    bool bHeld = false;
    for (int k = 0; k < n; ++k) {
        const int slot = (slots.next + k) % n;
        CCircBuffer* pRing = server.PeerRing(slot);
        const int held = pRing->GetCount();
        if (pModbus)
            server.SetPeerActive(slot, held > 0 || pModbus->IsPeerActive(slot));
        if (held == 0)
            continue;
        bHeld = true;
        SelectSlot(server, translator, slot);
        peerParser.ParseTurn(pRing);
        if (pRing->GetCount() != held)
            slots.next = (slot + 1) % n;
    }
    return bHeld;
}

int HeldInPeers(CCommServer& server)
{
    int held = 0;
    for (int i = 0; i < server.PeerSlots(); ++i)
        held += server.PeerRing(i)->GetCount();
    return held;
}

void RunMainLoop(CCommServer& server, CCircBuffer& mhRing, CMHParser& mhParser, CParser& peerParser,
                 CTranslator& translator)
{
    SPeerSlots slots;
    for (int i = 0; i < server.PeerSlots(); ++i) {
        slots.generation[i] = server.GetPeerGeneration(i);
        server.AcknowledgePeerGeneration(slots.generation[i], i);
    }
    while (!g_Quit) {
        AcknowledgePeers(server, peerParser, translator, slots);
        server.FlushOutboxes();
        const int peerHeld = HeldInPeers(server);
        const int mhHeld = mhRing.GetCount();
        if (peerHeld == 0 && mhHeld == 0) {
            ParsePeers(server, peerParser, translator, slots);
            SelectSlot(server, translator, 0);
            peerParser.Idle(server.PeerRing(0));
            server.WaitForWork(LOOP_WAIT_MS, 0);
            continue;
        }
        if (mhHeld > 0)
            mhParser.Parse(&mhRing);
        ParsePeers(server, peerParser, translator, slots);
        server.RingsTaken();
        // Bytes that make no whole message yet wait for the rest.
        const int peerLeft = HeldInPeers(server);
        const int mhLeft = mhRing.GetCount();
        if (peerLeft == peerHeld && mhLeft == mhHeld)
            server.WaitForWork(LOOP_WAIT_MS, peerLeft + mhLeft);
    }
}

void StopBridge(CCommServer& server, CTranslator& translator)
{
    server.StopMHThread();
    server.StopThreads();
    server.StopExtThread();
    translator.ReleaseLock();
}

}  // namespace

void BridgeSignalHandler(int iSignal)
{
    g_Quit = 1;
    if (iSignal == SIGILL || iSignal == SIGSEGV) {
        FatalNotice(iSignal == SIGILL ? "KorComm Received SIGILL, terminating\n" : "KorComm Received SIGSEGV, terminating\n");
        _exit(1);
    }
    g_QuitSignal = iSignal;
}

int BridgeMain(int argc, char** argv)
{
    CString strClientAddress;
    CString strVersion(kVersion);
    LogOpen("KorComm");
    SBridgeArgs args;
    ParseBridgeArguments(argc, argv, &args);
    if (args.iMode == BRIDGE_MODE_NONE) {
        LogError("KorComm usage: korvanecommserver server|client modbus|smart|web");
        return BRIDGE_EXIT_USAGE;
    }
    if (!CheckBindAddress())
        return BRIDGE_EXIT_FAILED;
    const bool bText = args.iMode == BRIDGE_MODE_SMART_CLIENT || args.iMode == BRIDGE_MODE_SMART_SERVER;
    LogStdout("KorComm v %s %s: %s\n", strVersion.m_pData, __DATE__, __TIME__);
    LogStdout("Running %s as %s\n", bText ? "Vurez IZ" : "Modbus IP", args.bServer ? "Server" : "Client");
    WarnInstall(SIGSEGV, "KorComm SIGSEGV sigaction failure");
    WarnInstall(SIGILL, "KorComm SIGILL sigaction failure");

    CString strOwnAddress;
    ReadConfigAddress(&strOwnAddress, CONFIG_OWN_ADDRESS);
    SBridgeAccess access;
    CString config;
    if (LoadConfigText(&config, TRUE))
        ReadBridgeAccess(config, &access);

    CCircBuffer mhRing(MH_RING_SIZE, SEMKEY_BRIDGE_MH_RING);
    // Up to four Modbus masters at once, each with its ring; one terminal.
    std::unique_ptr<CCircBuffer> peerRings[BRIDGE_PEERS_MAX];
    CCircBuffer* rings[BRIDGE_PEERS_MAX] = {};
    const int nPeers = args.iMode == BRIDGE_MODE_MODBUS && args.bServer ? BRIDGE_PEERS_MAX : 1;
    for (int i = 0; i < nPeers; ++i) {
        peerRings[i].reset(new CCircBuffer(PEER_RING_SIZE, PeerRingKey(i)));
        rings[i] = peerRings[i].get();
    }
    CCommServer server;
    server.m_pMHBuffer = &mhRing;
    server.SetPeerRings(rings, nPeers);
    server.SetAccess(access);
    // A Modbus master that reads nothing must not hold up the others.
    if (args.iMode == BRIDGE_MODE_MODBUS)
        server.UseOutboxes();
    SBridgeProtocols protocols;
    WritePidFileFor("korvanecommserver", getpid());

    CTranslator& translator = bText ? static_cast<CTranslator&>(protocols.smart) : protocols.modbus;
    translator.SetWriteCB(CommWriteCallback);
    translator.SetPeerCBs(CommSelectPeer, CommIsWebPeer);
    std::unique_ptr<CParser, void (*)(CParser*)> pPeerParser(NewPeerParser(args.iMode, protocols, server),
                                                             DeletePeerParser);
    CMHParser mhParser(&translator);
    const unsigned short port = bText ? args.uPort : static_cast<unsigned short>(BRIDGE_PORT_MODBUS);
    g_WebClient = args.bWeb;

    BOOL bStarted;
    if (args.bServer) {
        bStarted = server.StartServer(port);
    } else if (!ReadConfigAddress(&strClientAddress, CONFIG_SMART_CLIENT)) {
        LogError("Unable to retrieve SmartClient IP from config");
        bStarted = FALSE;
    } else {
        bStarted = server.StartClient(strClientAddress.m_pData, port);
        if (!bStarted)
            LogError("Unable to Launch KorCom SmartTH Client at IP: %s port %u",
                     strClientAddress.m_pData ? strClientAddress.m_pData : "", static_cast<unsigned>(port));
    }
    if (!bStarted) {
        StopBridge(server, translator);
        return BRIDGE_EXIT_FAILED;
    }
    // killkc stops the bridge with SIGTERM: the same orderly end as SIGINT.
    WarnInstall(SIGINT, "KorComm SIGTERM sigaction failure");
    WarnInstall(SIGTERM, "KorComm SIGTERM sigaction failure");
    if (args.iMode == BRIDGE_MODE_MODBUS && args.bTakeOver)
        protocols.modbus.AwaitHandOver(TAKE_OVER_WAIT_MS);
    if (args.iMode == BRIDGE_MODE_MODBUS)
        translator.RequestCommSettings();

    CParser& peerParser = bText ? static_cast<CParser&>(protocols.smartParser) : *pPeerParser;
    RunMainLoop(server, mhRing, mhParser, peerParser, translator);

    if (g_QuitSignal)
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "KorComm Terminating from console\n");
    StopBridge(server, translator);
    pPeerParser.reset();
    LogStdout("KorCom Done\n");
    return 0;
}
