// The bridge's transport: the three named pipes to the marking program, the
// TCP peers (served as a server, or reached as a client), the reader
// threads that fill the rings, and the one write path.
//
// Peer slots: one by default (a new connection replaces the served one),
// up to four for the Modbus server (a fifth connection replaces the one
// silent the longest). Each accept, leave or drop starts a new generation of its slot; the departing peer's ring is
// emptied before the next one is served, so the main thread can tell that
// what it held of the old peer is void. Nothing of a new generation enters
// the ring, and nothing is written to the peer, until the main thread has
// acknowledged that generation: it has forgotten the old peer by then.
// A descriptor is closed only by the thread that reads it (the reader
// thread with one slot, the main thread with several): a replaced peer's is
// shut down at once and closed once no read of it can be under way, and a
// read that sees its peer go closes only the descriptor it read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <vector>

#include "BridgeConfig.h"
#include "Types.h"

class CCircBuffer;

enum {
    BRIDGE_PIPE_BUFFER = 2000,
    BRIDGE_PEER_BUFFER = 4096,
    BRIDGE_PEER_READ = 260,
    BRIDGE_PEERS_MAX = 4,
    // With outboxes, a peer's socket holds this much of its replies; what
    // finds no room waits in the peer's outbox of BRIDGE_OUTBOX_SIZE.
    BRIDGE_PEER_SEND_BUFFER = 4096,
    BRIDGE_OUTBOX_SIZE = 4096,
};

class CCommServer {
public:
    CCommServer();
    ~CCommServer();

    BOOL StartServer(unsigned short uPort);
    BOOL StartClient(const char* pszAddress, unsigned short uPort);
    BOOL SetupServer(int* pSlot, unsigned short uPort, const struct sockaddr_in& address);
    BOOL SetupClient(int* pSlot, unsigned short uPort, const struct sockaddr_in& address);
    int StartMHThread();
    int StartExtThread();
    int StopMHThread();
    int StopExtThread();
    int StopThreads();
    BOOL AcceptClient(int* pClient, int hListen, bool* pbWeb = nullptr);
    int SetClientIndicator(int value);
    int ReceiveMHData(int handle);
    int ReceiveData(int handle);
    int Write(const void* pBuffer, int iLength, int bToMH, int bUrgent);
    BOOL CloseHandle(int* pHandle);
    BOOL CloseHandle(std::atomic<int>* pHandle);

    // Access rules for server mode and the head's own address (web flag).
    void SetAccess(const SBridgeAccess& access);
    // Server mode serves up to nRings peers at once, each with its ring
    // (the first is m_pExtComBuffer); by default one.
    void SetPeerRings(CCircBuffer* const* ppRings, int nRings);
    int PeerSlots() const { return m_nSlots; }
    CCircBuffer* PeerRing(int iSlot) const { return iSlot == 0 ? m_pExtComBuffer : m_pRings[iSlot]; }
    // Counts accepts, leaves and drops of a slot's peer.
    unsigned GetPeerGeneration(int iSlot = 0) const { return m_nGeneration[iSlot].load(); }
    // The main thread has reset its peer state for this generation: the
    // peer's bytes may enter the ring and writes may go to it.
    void AcknowledgePeerGeneration(unsigned nGeneration, int iSlot = 0);
    // The slot that the main thread's writes to a peer, and ClosePeer, are for.
    void SelectPeer(int iSlot) { m_iWriteSlot = iSlot >= 0 && iSlot < m_nSlots ? iSlot : 0; }
    // The main thread's view: the peer has a request queued or a reply held.
    void SetPeerActive(int iSlot, bool bActive) { m_bActive[iSlot] = bActive ? 1 : 0; }
    // Whether the slot's peer connected from the head's own address.
    bool IsWebPeer(int iSlot) const { return m_bWeb[iSlot].load() != 0; }
    // The Modbus modes: a write to a peer never waits for its socket; what
    // finds no room waits in the peer's own outbox (set before the start).
    void UseOutboxes();
    // Whether the slot's peer can take a reply now: nothing of it waits in
    // its outbox (which is sent on first). Always true without outboxes.
    bool PeerHasRoom(int iSlot);
    // Sends on what waits in the outboxes; a peer whose replies have not
    // moved for kPeerStall is closed.
    void FlushOutboxes();
    // Closes the selected peer (server mode) or the connection (client mode).
    void ClosePeer();
    BOOL HasPeer();
    const struct sockaddr_in& GetAddress() const { return m_Address; }

    // The main thread's wait for work: bytes added to a ring, a peer change
    // or the end, at most iMillis. iSeen: what the rings held when the
    // caller last looked (-1: wait regardless).
    void WaitForWork(int iMillis, int iSeen = -1);
    // Reads what the slot's peer sent into its ring; FALSE when it left.
    BOOL ReadPeer(int iSlot, int handle, char* pBuffer, bool bMain);
    // Bytes in the marking program's ring and the peers' rings.
    int HeldInRings() const;
    // The main thread has taken bytes from the rings: a reader waiting at a
    // ring's high-water mark reads on.
    void RingsTaken();

    // Closed by the pipe reader when the marking program goes, while the
    // peer thread tells its own handle from it.
    std::atomic<int> m_hComm_In;
    int m_hComm_Out;
    int m_hComm_Out_Urgent;
    CCircBuffer* m_pMHBuffer;
    CCircBuffer* m_pExtComBuffer;

private:
    CCommServer(const CCommServer&) = delete;
    CCommServer& operator=(const CCommServer&) = delete;

    BOOL OpenPipes();
    BOOL ListenOn(int* pSlot, unsigned short uPort, const struct sockaddr_in& address);
    int WriteToMarker(const void* pBuffer, int iLength, int bUrgent);
    int WriteToPeer(const void* pBuffer, int iLength);
    BOOL WriteRing(CCircBuffer* pRing, const char* pBuffer, int iLength, const char* pszRing);
    BOOL WritePeerRing(int iSlot, unsigned nGeneration, const char* pBuffer, int iLength);
    // Reads into the ring; a peer's bytes only while its slot still serves
    // generation nGeneration.
    int ReceiveInto(int handle, int iSlot, unsigned nGeneration, CCircBuffer* pRing, char* pBuffer, int iChunk,
                    const char* pszRing, const char* pszWho, bool bNoWait = false);
    BOOL WaitPeerAcknowledged(int iSlot);
    BOOL IsPeerAcknowledged(int iSlot) const { return m_nAcked[iSlot].load() == m_nGeneration[iSlot].load(); }
    void ServeNewPeer(int hClient, bool bWeb);
    // The slot a new peer takes: a free one, else the one silent the longest
    // (an idle one before one with a request queued or a reply held).
    int SlotForNewPeer() const;
    // ClosePeer's work; m_PeerLock is held.
    void DropServedPeer(int iSlot);
    // The read of handle saw its peer leave.
    void PeerLeft(int iSlot, int handle);
    // With several slots the main thread reads them; the reader thread
    // only accepts.
    bool MainReadsPeers() const { return m_bServer && m_nSlots > 1; }
    void RetirePeerHandle(int handle);
    void CloseRetiredPeers();
    // A peer change of the slot: its ring is emptied, its generation moves on.
    void ChangePeer(int iSlot);
    int& PeerHandle(int iSlot) { return m_bServer ? m_hClients[iSlot] : m_hPeerSocket; }
    int SlotOfHandle(int handle) const;
    CCircBuffer* Ring(int iSlot) const { return PeerRing(iSlot); }
    void MarkerGone(const char* pszWhy);
    void SignalWork();
    BOOL WaitForRoom(CCircBuffer* pRing, const char* pszRing);
    static int LowWater(const CCircBuffer* pRing);
    void NoteHighWater(CCircBuffer* pRing, const char* pszRing);
    bool IsReaderRunning(CCircBuffer* pRing) const;
    int WaitReadable(const int* pHandles, int nHandles, int hWake, fd_set* pReady);
    int PollForWork(struct pollfd* pFds, int nFds, int iMillis);
    void NoteSpinPreemption();
    int QueueForPeer(int iSlot, int fd, const unsigned char* p, int iLength);
    void FlushOutbox(int iSlot);

    void MHCommServer();
    void ExtCommServer();
    void ExtCommClient();

    unsigned short m_uPort;
    struct sockaddr_in m_Address;
    int m_hPeerSocket;
    int m_hClients[BRIDGE_PEERS_MAX];
    int m_nSlots;
    CCircBuffer* m_pRings[BRIDGE_PEERS_MAX];
    int m_iWriteSlot;  // the main thread's
    int m_hInterfaceSocket;
    std::thread m_ExtThread;
    std::thread m_MHThread;
    std::atomic<int> m_bExtRunning;
    std::atomic<int> m_bMHRunning;
    int m_bServer;
    std::vector<char> m_PipeBuffer;
    std::vector<char> m_PeerBuffer;
    std::vector<unsigned char> m_Scrambled;  // the private copy a pipe write scrambles

    // Guards the peer handles between the reader thread and the writers.
    std::mutex m_PeerLock;
    // Taken (inside m_PeerLock) by every peer change and, briefly, by every
    // write to the peer's ring, so no byte of a closed peer lands after the
    // change; never held while sending, so a slow peer cannot stall the reader.
    std::mutex m_RingLock;
    std::condition_variable m_Acknowledged;
    std::atomic<int> m_bDropped[BRIDGE_PEERS_MAX];
    std::atomic<unsigned> m_nGeneration[BRIDGE_PEERS_MAX];
    std::atomic<unsigned> m_nAcked[BRIDGE_PEERS_MAX];
    std::atomic<int> m_bActive[BRIDGE_PEERS_MAX];
    std::atomic<int> m_bWeb[BRIDGE_PEERS_MAX];
    // When each slot's peer last sent something (steady clock, ns), for the
    // choice of the one a fifth connection replaces.
    std::atomic<long long> m_llHeard[BRIDGE_PEERS_MAX];
    // Replaced peers' descriptors, shut down, for the main thread to close
    // (m_PeerLock).
    std::vector<int> m_Retired;
    // The main thread's buffer for the peers it reads itself.
    std::vector<char> m_MainPeerBuffer;
    SBridgeAccess m_Access;
    int m_WakeMH[2];
    int m_WakeExt[2];
    int m_hWork;  // eventfd: the readers and peer changes wake the main thread
    std::atomic<int> m_bMainWaiting{0};  // the main thread waits on m_hWork
    // The main thread's: it read a request since its last wait, and how many
    // requests are still answered without polling for the next.
    bool m_bMainRead = false;
    int m_nSpinSkip = 0;
    // Involuntary switches seen at the last window, and how often windows
    // were taken off the processor of late.
    long m_lPreempted = 0;
    int m_iPreemptScore = 0;
    // A reader waits here while its ring is above the high-water mark.
    std::mutex m_RoomLock;
    std::condition_variable m_Room;
    std::atomic<int> m_nRoomWaiters;
    std::chrono::steady_clock::time_point m_tMHHighWater;
    std::chrono::steady_clock::time_point m_tPeerHighWater;
    // A peer's replies its socket had no room for, in order: the main
    // thread's alone, void once the slot's generation has moved on.
    struct SOutbox {
        std::vector<unsigned char> bytes;
        unsigned nGeneration = 0;
        std::chrono::steady_clock::time_point tMoved;  // last byte taken by the socket
    };
    bool m_bOutboxes = false;
    SOutbox m_Outbox[BRIDGE_PEERS_MAX];
};

int CommWriteCallback(const void* pBuffer, int iLength, int bToMH, int bUrgent);
// The peer slot the next writes to a peer go to, and whether a slot's peer
// is the head's own.
void CommSelectPeer(int iSlot);
int CommIsWebPeer(int iSlot);
BOOL WritePidFileFor(const char* pszName, int pid);
