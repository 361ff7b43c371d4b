// The bridge's transport: the three named pipes to the marking program, the
// one TCP peer (served as a server, or reached as a client), the two reader
// threads that fill the rings, and the one write path.
//
// One peer at a time: a new connection replaces the served one, whose socket
// is closed first. Each accept, leave or drop starts a new peer generation;
// the departing peer's ring is emptied before the next one is served, so the
// main thread can tell that what it held of the old peer is void. Nothing of
// a new generation enters the ring, and nothing is written to the peer,
// until the main thread has acknowledged that generation: it has forgotten
// the old peer by then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

#include "BridgeConfig.h"
#include "Types.h"

class CCircBuffer;

enum {
    BRIDGE_PIPE_BUFFER = 2000,
    BRIDGE_PEER_BUFFER = 4096,
    BRIDGE_PEER_READ = 260,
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
    BOOL AcceptClient(int* pClient, int hListen);
    int SetClientIndicator(int value);
    int ReceiveMHData(int handle);
    int ReceiveData(int handle);
    int Write(const void* pBuffer, int iLength, int bToMH, int bUrgent);
    BOOL CloseHandle(int* pHandle);
    BOOL CloseHandle(std::atomic<int>* pHandle);

    // Access rules for server mode and the head's own address (web flag).
    void SetAccess(const SBridgeAccess& access);
    // Counts accepts, leaves and drops of the peer.
    unsigned GetPeerGeneration() const { return m_nPeerGeneration.load(); }
    // The main thread has reset its peer state for this generation: the
    // peer's bytes may enter the ring and writes may go to it.
    void AcknowledgePeerGeneration(unsigned nGeneration);
    // Closes the served peer (server mode) or the connection (client mode).
    void ClosePeer();
    BOOL HasPeer();
    const struct sockaddr_in& GetAddress() const { return m_Address; }

    // The main thread's wait for work: bytes added to a ring, a peer change
    // or the end, at most iMillis.
    void WaitForWork(int iMillis);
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
    BOOL WritePeerRing(const char* pBuffer, int iLength);
    int ReceiveInto(int handle, CCircBuffer* pRing, char* pBuffer, int iChunk, const char* pszRing, const char* pszWho);
    BOOL WaitPeerAcknowledged();
    BOOL IsPeerAcknowledged() const { return m_nAckedGeneration.load() == m_nPeerGeneration.load(); }
    void ServeNewPeer(int hClient);
    // ClosePeer's work; m_PeerLock is held.
    void DropServedPeer();
    void PeerLeft(int* pSlot);
    void MarkerGone(const char* pszWhy);
    void SignalWork();
    BOOL WaitForRoom(CCircBuffer* pRing, const char* pszRing);
    void NoteHighWater(CCircBuffer* pRing, const char* pszRing);
    bool IsReaderRunning(CCircBuffer* pRing) const;
    int WaitReadable(const int* pHandles, int nHandles, int hWake, fd_set* pReady);

    void MHCommServer();
    void ExtCommServer();
    void ExtCommClient();

    unsigned short m_uPort;
    struct sockaddr_in m_Address;
    int m_hPeerSocket;
    int m_hClientSocket;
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
    std::atomic<int> m_bPeerDropped;
    std::atomic<unsigned> m_nPeerGeneration;
    std::atomic<unsigned> m_nAckedGeneration;
    SBridgeAccess m_Access;
    int m_WakeMH[2];
    int m_WakeExt[2];
    int m_hWork;  // eventfd: the readers and peer changes wake the main thread
    // A reader waits here while its ring is above the high-water mark.
    std::mutex m_RoomLock;
    std::condition_variable m_Room;
    std::atomic<int> m_nRoomWaiters;
    std::chrono::steady_clock::time_point m_tMHHighWater;
    std::chrono::steady_clock::time_point m_tPeerHighWater;
};

int CommWriteCallback(const void* pBuffer, int iLength, int bToMH, int bUrgent);
BOOL WritePidFileFor(const char* pszName, int pid);
