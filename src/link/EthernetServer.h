// The TCP transport to the host and the program's end of the bridge pipes:
// a main and an urgent port on the head's address, one host on each, and
// readers of /home/com_out and /home/com_out_urg. Main-channel bytes go into
// the host ring (the bridge's into a ring of its own), urgent bytes to the
// urgent callback; the urgent thread sends the head status every 500 ms.
// Write is the link's one sending path; each of its three writers (main
// socket, urgent socket, /home/com_in) has a lock of its own, so one peer
// that takes its bytes slowly holds up no other. The parsing thread, the
// signal thread and the bridge's readers never wait for a host's room, nor
// the urgent reader for main's: what finds none is held and sent on the
// parsing thread's later turns (FlushHeld), while the bridge's messages are
// served.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

#include "ClientAccess.h"
#include "HostLink.h"

// The host a reply belongs to: both channels' admission counts when its
// request was read, and the channel it was read on. A main-channel read's
// urgent half is URGENT_TIED while the urgent client of that host's main is
// yet to be known or to come (see CEthernetServer::m_Tie).
enum : unsigned { URGENT_TIED = ~1u };
struct SLinkOwner {
    unsigned auClient[2];
    int iAsked;
    bool bSet;
};

class CEthernetServer {
public:
    CEthernetServer();
    ~CEthernetServer();

    // Opens the bridge pipes, the two listening sockets and starts both
    // reader threads; false on any failure.
    bool StartServer();
    int StopServer();
    bool StartExtCommServers();
    void StopExtCommServers();
    bool SetUrgentCallback(UrgentDataCallbackFn callback);
    // iPeers (SEND_TO_*): the host, the bridge or both. The host's copy is
    // scrambled privately and sent on the chosen channel; -1 when no host
    // is connected there (and it was the only peer).
    int Write(const void* pBuffer, int iLength, int bUrgent, int iPeers);
    int SetClientIndicator(int value);
    bool RenewDhcpLease();
    // The permitted ranges, into a table of CLIENT_RANGE_COUNT.
    bool LoadIpRanges(SIpRange* pRanges) const;
    // The bridge copy, unscrambled, under the com_in lock: into the pipe
    // whole or dropped whole, never waited for.
    int KorCommWrite(const void* pBuffer, int iLength, int iPeers);
    bool IsRunning() const { return m_MainThread.joinable(); }
    // On the parsing thread: sends what is held for the host as far as the
    // host takes it now, never waiting; true when nothing is held.
    bool FlushHeld();
    // Bytes are held for the host on either channel.
    bool HasHeld();
    // Whose the host-ring byte at llStored (its stored count) is; the
    // reader goes forward, so what lies before it is forgotten.
    SLinkOwner OwnerOf(long long llStored);

    std::atomic<UrgentDataCallbackFn> m_pfnUrgent;
    unsigned short m_wMainPort;
    unsigned short m_wUrgentPort;
    in_addr m_InterfaceAddress;
    int m_hMainListen;
    int m_hUrgentListen;
    std::atomic<int> m_hMainClient;
    std::atomic<int> m_hUrgentClient;
    int m_hInterface;
    CCircBuffer* m_pVecBuffer;
    // The ring of the bridge's main pipe (/home/com_out).
    CCircBuffer* m_pBridgeBuffer;
    std::atomic<int> m_bRun;
    std::atomic<int> m_bExtRun;
    std::atomic<int> m_bUseSecurity;
    int m_hComm_Out;
    int m_hComm_Out_Urgent;
    // Written under m_ComInLock only; read without it by the pipe readers.
    std::atomic<int> m_hComm_In;

private:
    CEthernetServer(const CEthernetServer&) = delete;
    CEthernetServer& operator=(const CEthernetServer&) = delete;

    bool SetupServer(int* pSlot, unsigned short port, bool bNoDelay);
    bool OpenBridgePipe(int* pSlot, const char* pszPath, const char* pszWhat);
    void EthMainServer();
    void EthUrgentServer();
    // Tells the urgent callback, with no data, that the host left a link
    // (HOST_LEFT_URGENT or HOST_LEFT_MAIN).
    void NoteHostLeft(int iWhat);
    void EthExtCommServer();
    void EthExtUrgentCommServer();
    void ReadPipe(int handle, bool bUrgent);
    void OpenBridgeInput();
    bool AcceptClient(std::atomic<int>* pSlot, int listenSocket);
    // Both channels serve one host: a channel takes a client only while the
    // other is free or has a client from the same address; the client
    // enters pSlot in the same m_PeerLock section.
    bool JoinLink(int channel, unsigned uAddress, std::atomic<int>* pSlot, int client);
    bool JoinLinkLocked(int channel, unsigned uAddress);
    // Under m_PeerLock: the main client's peer has closed (its close is not
    // yet handled).
    bool MainPeerClosedLocked() const;
    static bool PeerClosed(int client);
    // Admits the client of uAddress waiting on the other channel, if any;
    // true when it did. Under m_PeerLock.
    bool AdmitOtherLocked(int channel, unsigned uAddress);
    // A client that another host's link kept waiting takes its channel once
    // the link allows it, and its connection waiting on the other channel
    // takes that one at the same time; true when pSlot was filled.
    bool AdmitWaiting(std::atomic<int>* pSlot);
    // Keeps a client of another host until the link is free; a second one
    // meanwhile is turned away.
    void KeepWaiting(int channel, int client, unsigned uAddress);
    // On the main thread, before a main client's first bytes are parsed:
    // its urgent connection still in the backlog, or kept waiting as the
    // last host's main was still there, takes the urgent slot, so the
    // urgent answer to what it asks on main finds its socket.
    void AdmitUrgentBacklog();
    // The same on the urgent thread, before its client's bytes are read
    // while main has no client: a table asked on urgent is answered on
    // main, so that host's main connection waiting in the backlog (or kept
    // waiting) is taken first.
    void AdmitMainBacklog();
    // Under m_PeerLock, as a client enters channel's slot: which main the
    // urgent client owns (see m_uUrgentMain).
    void EnteredLocked(int channel);
    // Under m_UrgentReadLock: the urgent client's reply owner of its next
    // read, and how many bytes that read may take.
    SLinkOwner UrgentReadOwnerLocked(int* pMost) const;
    // A write with this reply owner: the channel's client and the asking
    // channel's are still the owner's.
    bool OwnerHolds(int channel, const SLinkOwner& owner) const;
    // Under m_PeerLock: decides the tie of a main admitted beside an urgent
    // client that does not own it (m_Tie), once that can be told.
    void DecideTieLocked();
    // Under m_PeerLock: the urgent half of the owner of the main client's
    // bytes read now: URGENT_TIED while the urgent client of its tie is not
    // there yet (or not known), else the urgent slot's count.
    unsigned RingUrgentLocked();
    enum ETied { TIED_READY, TIED_WAIT, TIED_GONE };
    // Under m_PeerLock, for an owner whose urgent half is URGENT_TIED: the
    // urgent client its main's tie gives it (*pUrgent), and whether that
    // client is there, still to come, or will not come (the main has gone).
    ETied TiedStateLocked(const SLinkOwner& owner, unsigned* pUrgent);
    // The owner of this thread's write on the channel, with a tied urgent
    // half put in once it is known; *pState TIED_WAIT while it is not, or
    // its urgent client is not there yet. Without a tie: TIED_READY.
    SLinkOwner WriteOwner(int channel, ETied* pState);
    // A writer that may wait: waits (bounded by URGENT_CLOSE_WAIT_MS) for
    // the urgent client of a tied owner; the owner as WriteOwner gives it.
    SLinkOwner AwaitWriteOwner(int channel);
    // On the main thread, before bytes of the host are stored in the ring.
    void NoteRingOwner(CCircBuffer* pRing);
    // On the urgent thread, as the host's urgent link closes: when its main
    // stream waits unread behind a full ring, its main close cannot arrive
    // before those bytes are read, so this close counts for main too. When
    // the ring has room at that instant the close is noted as pending: the
    // main thread may simply not have read what the host sent before it.
    // Only for the main client the urgent client owned while it was there
    // (m_uClosedUrgentMain).
    void NoteUrgentCloseBehindMain();
    bool MainBackedUp();
    // On the main thread: the urgent close of the host of the main client
    // counts for main. It does when it came behind a backed-up stream, or
    // when the stream backs up within URGENT_CLOSE_MOMENT_MS of it, before a
    // new urgent connection enters the slot (the host is back: it keeps
    // main, as does one whose stream backs up only later).
    bool UrgentCloseCountsForMain();
    // On the main thread, for a host taken as gone by its urgent close: its
    // main link ends with a line. The head shuts its own side, so a host
    // still there sees the end and can connect again, and reads on to the
    // host's close: what it sent before is still framed.
    void EndMainLink(int client);
    // A send on client failed as its peer is gone: the link is closed as a
    // dropped host's is, unless it is the main link the head ended itself,
    // whose reading goes on to the host's close.
    void SendFailed(int client);
    // On the main thread, before a new main client's bytes are read: an
    // urgent socket in the slot whose peer has closed is the last host's,
    // not this one's. Waits (bounded) until the urgent thread has closed it,
    // so that this host's urgent connection can take the slot before its
    // first urgent reply is written.
    void AwaitLastUrgentClose();
    static int ChannelOf(const std::atomic<int>* pSlot, const std::atomic<int>* pMain) { return pSlot == pMain ? 0 : 1; }
    int ReceiveMainData(int handle);
    int ReceiveUrgentData(int handle);
    int ReceiveExtData(int handle);
    int ReceiveExtUrgentData(int handle);
    // pBuffer: the urgent reader's buffer of iChunk bytes; main-channel bytes
    // go straight into the ring, which needs iChunk bytes of room.
    int ReceiveInto(int handle, bool bUrgent, char* pBuffer, int iChunk, bool bPipe);
    void SendStatusFrame();
    void CloseClient(std::atomic<int>* pSlot);
    // The lock of the socket writer whose slot this is.
    std::mutex& WriteLockOf(const std::atomic<int>* pSlot);
    // iSent: bytes of the message already in the socket. Result: all the
    // bytes of it in the socket.
    int SendAll(int client, const unsigned char* pData, int iLength, int iSent = 0);

    // Messages of the holding threads that found no room, oldest first, per
    // channel (0 main, 1 urgent), each with the client it was held for.
    // Only the holder of the channel's writer lock sends or drops them; a
    // holding thread adds to them under m_Lock alone.
    struct SHeldMessage {
        std::vector<unsigned char> bytes;
        unsigned uClient;  // m_auClient of the channel when it was written
        // For a reply asked on urgent whose host's main the head had not
        // taken: the urgent client that asked it, and it goes to the main
        // that client owns (m_uUrgentReplyMain) once it is there, not to
        // uClient; ~0u for the others.
        unsigned uUrgent = ~0u;
        // For an urgent reply to a main whose urgent client is still to
        // come (its tie): that main's count + 1, and it goes to the urgent
        // client the tie gives it, not to uClient; dropped once that main
        // has gone or at llGiveUp. 0 for the others.
        unsigned uTieMain = 0;
        long long llGiveUp = 0;
    };
    static bool Before(unsigned a, unsigned b) { return static_cast<int>(a - b) < 0; }
    // Where the channel's clients stand for held messages: the slot's
    // count, the urgent client's count and the main it owns for replies.
    struct SHeldFor {
        unsigned uClient;
        unsigned uUrgent;
        unsigned uReplyMain;
        // The urgent channel's: the tie of the main there (its count + 1,
        // 0: none) and the urgent client it gives (URGENT_TIED: not known).
        unsigned uTieMain;
        unsigned uTieUrgent;
        long long llNow;
    };
    enum EHeldState { HELD_STALE, HELD_READY, HELD_LATER };
    static EHeldState StateOf(const SHeldMessage& m, const SHeldFor& now)
    {
        if (m.uTieMain != 0) {
            if (m.uTieMain != now.uTieMain || now.llNow >= m.llGiveUp)
                return HELD_STALE;
            if (now.uTieUrgent == URGENT_TIED)
                return HELD_LATER;
            if (Before(now.uTieUrgent, now.uClient))
                return HELD_STALE;
            return now.uTieUrgent == now.uClient ? HELD_READY : HELD_LATER;
        }
        if (m.uUrgent == ~0u)
            return Before(m.uClient, now.uClient) ? HELD_STALE : m.uClient == now.uClient ? HELD_READY : HELD_LATER;
        if (m.uUrgent != now.uUrgent || now.uReplyMain == 0 || Before(now.uReplyMain - 1, now.uClient))
            return HELD_STALE;
        return now.uReplyMain - 1 == now.uClient ? HELD_READY : HELD_LATER;
    }
    struct SHeld {
        std::mutex m_Lock;
        std::deque<SHeldMessage> m_Messages;
        size_t m_uFrontSent = 0;  // of the first message, already in the socket
        size_t m_uBytes = 0;      // of all the messages held
        long long m_llGiveUp = 0;
        int m_iLastQueued = -1;
        // The first message for uClient and how much of it is sent, or NULL;
        // those held for an earlier client before it go, one for a later
        // client waits for it. Only the writer-lock holder pops, and a deque
        // keeps the element in place while others append.
        std::vector<unsigned char>* Front(const SHeldFor& now, size_t* pSent)
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            while (!m_Messages.empty() && StateOf(m_Messages.front(), now) == HELD_STALE)
                PopFront();
            if (m_Messages.empty() || StateOf(m_Messages.front(), now) != HELD_READY)
                return nullptr;
            *pSent = m_uFrontSent;
            return &m_Messages.front().bytes;
        }
        // Drops what can no longer be sent; what waits for a later client
        // stays.
        void DropStale(const SHeldFor& now)
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            DropStaleLocked(now);
        }
        void DropStaleLocked(const SHeldFor& now)
        {
            while (!m_Messages.empty() && StateOf(m_Messages.front(), now) == HELD_STALE)
                PopFront();
            for (auto it = m_Messages.begin(); it != m_Messages.end();) {
                if (StateOf(*it, now) != HELD_STALE) {
                    ++it;
                    continue;
                }
                m_uBytes -= it->bytes.size();
                it = m_Messages.erase(it);
            }
        }
        void PopFront()
        {
            m_uBytes -= m_Messages.front().bytes.size();
            m_Messages.pop_front();
            m_uFrontSent = 0;
            m_iLastQueued = -1;
        }
    };
    int WriteOrHold(std::atomic<int>* pSlot, const unsigned char* pData, int iLength);
    // Queues a message; uSent of it already in the socket puts it first
    // (the caller has the writer lock, so nothing before it is sent).
    // False when the host already holds HOST_HELD_BYTES_MAX there: nothing
    // is held.
    static bool Hold(SHeld* pHeld, SHeldMessage message, size_t uSent);
    // Under the writer lock: as far as the socket takes it now. True when
    // nothing is held any more: all sent, or dropped as the host was given
    // up or is gone.
    bool PushHeld(int channel, int client);
    // Under the writer lock, for a thread that may wait: all that is held
    // goes first; false when the link was given up.
    bool SendHeld(int channel, int client);
    // The clients of the channel as held messages see them; uClient: the
    // slot's count (one more while it closes).
    SHeldFor HeldForOf(int channel, unsigned uClient);
    void StopPipeReaders();
    static void Wake(const int* pWake);
    static void DrainWake(const int* pWake);
    // Waits for fd or the wake-up pipe; true when fd is ready.
    static bool WaitReadable(int fd, const int* pWake, int timeoutMs);
    // The events of fd that came, 0 after a time-out or a wake-up.
    static short WaitEvents(int fd, const int* pWake, int timeoutMs, short events);

    std::mutex m_MainWriteLock;
    std::mutex m_UrgentWriteLock;
    SHeld m_aHeld[2];
    // Per channel: which client the slot serves, changed (under the
    // channel's writer lock) each time one is closed. A socket number alone
    // does not tell: the next client often gets the same one.
    std::atomic<unsigned> m_auClient[2]{0u, 0u};
    // m_auClient[0] + 1 of the main client whose urgent link closed while
    // its stream was backed up; 0: none.
    std::atomic<unsigned> m_uUrgentClosedFor{0u};
    // The same for an urgent close that found the ring with room, and when
    // it came (NowMs): it counts if the stream backs up within the moment.
    std::atomic<unsigned> m_uUrgentClosePending{0u};
    std::atomic<long long> m_llUrgentClosedAt{0};
    // m_auClient[0] + 1 of the main client the urgent client owns: the one
    // there when it was admitted or, with none, the first admitted beside
    // it before its peer closed; 0: none. Under m_PeerLock.
    unsigned m_uUrgentMain = 0;
    // The same for the replies to what the urgent client asks: the main
    // there as it asks or, with none, the next admitted beside it before
    // its peer closed. Unlike the close's, it moves on to the next main
    // when its main closes: a host may open main again beside its urgent
    // link. Changed under m_PeerLock.
    std::atomic<unsigned> m_uUrgentReplyMain{0u};
    // The same, as the urgent client was closed, when that main was still
    // in its slot; 0 otherwise. The urgent thread's.
    std::atomic<unsigned> m_uClosedUrgentMain{0u};
    // A main admitted beside an urgent client that does not own it (that
    // client's own main has closed): its urgent half is the urgent client
    // there (its host opened main again) or the next one (another host of
    // the same address). The next, once that client's peer closes or an
    // urgent connection waits; the one there, after URGENT_TIE_MOMENT_MS
    // without either. Under m_PeerLock; m_TieChanged tells a waiting
    // writer of each decision and urgent client change.
    struct STie {
        unsigned uMain;    // m_auClient[0] + 1 of that main; 0: none
        unsigned uUrgent;  // m_auClient[1] of the urgent client beside it
        bool bDecided;
        bool bNext;
        long long llAt;
    };
    STie m_Tie = {0u, 0u, false, false, 0};
    std::condition_variable m_TieChanged;
    // The urgent reader's reads and a client's close, with the counts it
    // changes, one at a time: what the urgent socket held when a main
    // client closed was read beside that one, and its replies go nowhere.
    std::mutex m_UrgentReadLock;
    int m_iUrgentEraBytes = 0;
    unsigned m_uUrgentEraMain = 0;
    // Where each run of host-ring bytes read under the same pair of
    // clients begins (its stored count), oldest first; the main thread adds
    // one when the pair changes, a reader of OwnerOf drops those behind it.
    struct SOwnerMark {
        long long llFrom;
        unsigned auClient[2];
    };
    enum { OWNER_MARKS = 16 };
    std::mutex m_OwnerLock;
    SOwnerMark m_aOwnerMarks[OWNER_MARKS] = {};
    int m_iFirstMark = 0;
    int m_iMarks = 0;
    unsigned m_auLastMark[2] = {~0u, ~0u};  // the main thread's
    // The main client whose link the head ended (EndMainLink) and whose
    // reading goes on; -1: none. Only the main thread sets it; CloseClient
    // clears it under the main writer lock before the socket is closed.
    std::atomic<int> m_hMainEnded{-1};
    // The urgent thread's handling of its client's close, from the read of
    // the end to the leave reports: begun and done counts, under
    // m_UrgentCloseLock, and the signal of each one done.
    std::mutex m_UrgentCloseLock;
    std::condition_variable m_UrgentCloseDone;
    unsigned m_uUrgentClosesBegun = 0;
    unsigned m_uUrgentClosesDone = 0;
    std::mutex m_ComInLock;
    int m_aiWake[2];
    // The urgent thread's own wake-up: a client the main thread put in its
    // slot is read at once, not after its wait on the listening socket.
    int m_aiUrgentWake[2];
    int m_aiExtWake[2];
    // Per channel (0 main, 1 urgent): the address of its client, and a
    // client kept waiting with its address. Changed under m_PeerLock only:
    // either channel's thread admits both waiting connections of a client.
    std::mutex m_PeerLock;
    // Held through each accept of a channel (AcceptClient): both threads
    // accept on either. Never one inside the other.
    std::mutex m_aAcceptLock[2];
    bool m_abPeer[2];
    unsigned m_auPeer[2];
    std::atomic<int> m_aiWaiting[2];
    unsigned m_auWaiting[2];
    int m_hComm_Out_Keep;  // our own writer ends: a pipe without its
    int m_hComm_Out_Urgent_Keep;  // bridge reads empty, not as ended
    std::thread m_MainThread;
    std::thread m_UrgentThread;
    std::thread m_ExtThread;
    std::thread m_ExtUrgentThread;
    char m_acUrgentBuf[4096];
    char m_acExtUrgentBuf[4096];
};

// The reply owner of the calling thread's writes for its time: they go only
// to that host's clients, and nowhere once either has moved on.
class CReplyOwnerScope {
public:
    explicit CReplyOwnerScope(const SLinkOwner& owner);
    ~CReplyOwnerScope();

private:
    CReplyOwnerScope(const CReplyOwnerScope&) = delete;
    CReplyOwnerScope& operator=(const CReplyOwnerScope&) = delete;
    SLinkOwner m_Outer;
};
// The owner of a host-ring byte on the started Ethernet server; none (bSet
// false) without one.
SLinkOwner EthernetOwnerOf(long long llStored);

// The calling thread's writes to the host never wait for its room: what
// finds none is held and the parsing thread sends it on (FlushHeld). For
// the parsing thread itself, the signal thread, which also serves quit, and
// the bridge's pipe readers. The urgent reader holds its main-channel
// writes only.
void HoldHostWritesOnThisThread();
// The parser's write callback for the Ethernet link.
int EthernetWriteCallback(const void* pBuffer, int iLength, int bUrgent, int iPeers);
// The bridge copy of a message, as the pipe endpoint writes it.
class CKorComm {
public:
    static int Write(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
};
