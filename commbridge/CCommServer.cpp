#include "CCommServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BridgeGlobals.h"
#include "CCircBuffer.h"
#include "Device.h"
#include "HostProtocol.h"
#include "Log.h"
#include "NetInterface.h"
#include "PipeOpen.h"
#include "Scrambler.h"

namespace {

CCommServer* g_pCommServer = nullptr;

const char* const kComIn = "/home/com_in";
const char* const kComOut = "/home/com_out";
const char* const kComOutUrgent = "/home/com_out_urg";
const int kWriteRetries = 100;
const int kPipeRoomMs = 5000;
const int kPipeRoomPollMs = 50;
const long kSelectMicros = 500000;
// A reader at the high-water mark looks at its run flag this often.
const std::chrono::milliseconds kRoomRecheck(200);
const std::chrono::seconds kHighWaterNotice(1);
const std::chrono::microseconds kSpinWindow(100);
const int kSpinSkip = 32;
const int kSpinSkipBusy = 1024;
// Each window taken off the processor adds kPreemptWeight, each other one
// takes 1 off: three within a few dozen windows make a busy machine.
const int kPreemptWeight = 16;
const int kPreemptBusy = 48;
// A peer whose replies its socket has taken nothing of for this long no
// longer reads.
const std::chrono::seconds kPeerStall(5);

bool IsWouldBlock(int iError) { return iError == EAGAIN || iError == EWOULDBLOCK || iError == EINTR; }

BOOL SetOption(int sock, int option, int value)
{
    return setsockopt(sock, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

BOOL SetTimeout(int sock, int option, long micros)
{
    struct timeval tv = {micros / 1000000, micros % 1000000};
    return setsockopt(sock, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

void Wake(int hWrite)
{
    char c = 1;
    ssize_t n = write(hWrite, &c, 1);
    (void)n;
}

void DrainWake(int hRead)
{
    char buf[16];
    while (read(hRead, buf, sizeof(buf)) > 0) {
    }
}

// Writes all of it, repeating a failed write at most kWriteRetries times. The
// count written, or -1 (errno set) when nothing more could be written.
int WriteAll(int fd, const unsigned char* p, int len, bool bSocket)
{
    int done = 0;
    int failures = 0;
    while (done < len) {
        ssize_t n = bSocket ? send(fd, p + done, len - done, MSG_NOSIGNAL) : write(fd, p + done, len - done);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EBADF || errno == ENOTCONN))
            return done > 0 ? done : -1;
        // A socket that took nothing during its whole send time-out has a
        // peer that no longer reads.
        if (n < 0 && bSocket && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            errno = EPIPE;
            return done > 0 ? done : -1;
        }
        if (++failures > kWriteRetries)
            return done > 0 ? done : -1;
    }
    return done;
}

// A message to the marking program goes whole or not at all (each is under
// PIPE_BUF): while the pipe has no room, short polls that see the quit
// flag; after kPipeRoomMs without room the message is dropped. The count
// written; 0 with errno EAGAIN when dropped, -1 on another failure.
int WritePipe(int fd, const unsigned char* p, int len)
{
    int done = 0;
    const auto start = std::chrono::steady_clock::now();
    while (done < len) {
        const ssize_t n = write(fd, p + done, len - done);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return done > 0 ? done : -1;
        const bool bTooLong = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kPipeRoomMs);
        if (g_Quit || (bTooLong && done == 0)) {
            errno = EAGAIN;
            return done;
        }
        struct pollfd room = {fd, POLLOUT, 0};
        poll(&room, 1, kPipeRoomPollMs);
    }
    return done;
}

}  // namespace

int CommWriteCallback(const void* pBuffer, int iLength, int bToMH, int bUrgent)
{
    if (!g_pCommServer)
        return -1;
    return g_pCommServer->Write(pBuffer, iLength, bToMH, bUrgent);
}

void CommSelectPeer(int iSlot)
{
    if (g_pCommServer)
        g_pCommServer->SelectPeer(iSlot);
}

int CommIsWebPeer(int iSlot) { return g_pCommServer && g_pCommServer->IsWebPeer(iSlot) ? 1 : 0; }

BOOL WritePidFileFor(const char* pszName, int pid)
{
    std::string path = std::string("/var/run/") + pszName + ".pid";
    int fd = DevOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return FALSE;
    std::string text = std::to_string(pid);
    BOOL bOk = DevWrite(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    DevClose(fd);
    return bOk;
}

CCommServer::CCommServer()
    : m_hComm_In(-1), m_hComm_Out(-1), m_hComm_Out_Urgent(-1), m_pMHBuffer(nullptr), m_pExtComBuffer(nullptr),
      m_uPort(BRIDGE_PORT_SMART_SERVER), m_Address{}, m_hPeerSocket(-1), m_hClients{-1, -1, -1, -1}, m_nSlots(1),
      m_pRings{}, m_iWriteSlot(0), m_hInterfaceSocket(-1), m_bExtRunning(1), m_bMHRunning(1), m_bServer(1),
      m_PipeBuffer(BRIDGE_PIPE_BUFFER), m_PeerBuffer(BRIDGE_PEER_BUFFER), m_WakeMH{-1, -1}, m_WakeExt{-1, -1},
      m_hWork(-1), m_nRoomWaiters(0)
{
    for (int i = 0; i < BRIDGE_PEERS_MAX; ++i) {
        m_bDropped[i] = 0;
        m_nGeneration[i] = 0;
        m_nAcked[i] = 0;
        m_bActive[i] = 0;
        m_bWeb[i] = 0;
        m_llHeard[i] = 0;
    }
    m_MainPeerBuffer.resize(BRIDGE_PEER_BUFFER);
    m_Retired.reserve(2 * BRIDGE_PEERS_MAX);
    m_hInterfaceSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_hInterfaceSocket < 0) {
        LogError("socket() in CCommServer constructor");
        exit(1);
    }
    if (pipe2(m_WakeMH, O_NONBLOCK | O_CLOEXEC) != 0 || pipe2(m_WakeExt, O_NONBLOCK | O_CLOEXEC) != 0) {
        LogError("pipe() in CCommServer constructor");
        exit(1);
    }
    m_hWork = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_hWork < 0) {
        LogError("eventfd() in CCommServer constructor");
        exit(1);
    }
    m_Address.sin_family = AF_INET;
    GetInterfaceAddress(m_hInterfaceSocket, "eth0", &m_Address.sin_addr);
}

CCommServer::~CCommServer()
{
    StopThreads();
    StopMHThread();
    for (int* p : {&m_WakeMH[0], &m_WakeMH[1], &m_WakeExt[0], &m_WakeExt[1], &m_hWork})
        CloseHandle(p);
    if (g_pCommServer == this)
        g_pCommServer = nullptr;
}

void CCommServer::SetAccess(const SBridgeAccess& access) { m_Access = access; }

void CCommServer::SetPeerRings(CCircBuffer* const* ppRings, int nRings)
{
    m_nSlots = nRings < 1 ? 1 : nRings > BRIDGE_PEERS_MAX ? BRIDGE_PEERS_MAX : nRings;
    for (int i = 0; i < m_nSlots; ++i)
        m_pRings[i] = ppRings[i];
    m_pExtComBuffer = m_pRings[0];
}

BOOL CCommServer::CloseHandle(int* pHandle)
{
    if (*pHandle == -1)
        return FALSE;
    close(*pHandle);
    *pHandle = -1;
    return TRUE;
}

BOOL CCommServer::CloseHandle(std::atomic<int>* pHandle)
{
    const int handle = pHandle->exchange(-1);
    if (handle == -1)
        return FALSE;
    close(handle);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Start and set-up.

BOOL CCommServer::StartServer(unsigned short uPort)
{
    m_uPort = uPort;
    g_pCommServer = this;
    // A vanished peer or marking program shows as EPIPE on the write.
    signal(SIGPIPE, SIG_IGN);
    StopMHThread();
    StopExtThread();
    if (!SetupServer(&m_hPeerSocket, uPort, m_Address))
        return FALSE;
    m_bServer = 1;
    StartExtThread();
    StartMHThread();
    return TRUE;
}

BOOL CCommServer::StartClient(const char* pszAddress, unsigned short uPort)
{
    m_uPort = uPort;
    g_pCommServer = this;
    signal(SIGPIPE, SIG_IGN);
    StopMHThread();
    StopThreads();
    m_Address.sin_family = AF_INET;
    m_Address.sin_port = htons(uPort);
    m_Address.sin_addr.s_addr = inet_addr(pszAddress);
    if (!SetupClient(&m_hPeerSocket, uPort, m_Address))
        return FALSE;
    m_bServer = 0;
    StartExtThread();
    StartMHThread();
    return TRUE;
}

// The hello on the urgent pipe, then the pipes for good.
BOOL CCommServer::OpenPipes()
{
    m_hComm_Out_Urgent = OpenPipe(kComOutUrgent, O_WRONLY | O_NONBLOCK);
    if (m_hComm_Out_Urgent < 0) {
        LogError("KorCom cannot open pipe to Marking Head");
        return FALSE;
    }
    unsigned char hello[DATA_HEADER_SIZE];
    EncodeDataHeader(hello, SDataHeader{DATA_CODE_BRIDGE_HELLO, 0, 0});
    Write(hello, sizeof(hello), 1, 1);
    CloseHandle(&m_hComm_Out_Urgent);
    m_hComm_Out_Urgent = OpenPipe(kComOutUrgent, O_WRONLY);
    m_hComm_Out = m_hComm_Out_Urgent < 0 ? -1 : OpenPipe(kComOut, O_WRONLY);
    if (m_hComm_Out < 0) {
        LogError("KorCom cannot open blocking pipe to Marking Head");
        return FALSE;
    }
    // Opened blocking (the open waits for the marking program's reader),
    // written without blocking: a write that waits must see the quit flag.
    for (int fd : {m_hComm_Out_Urgent, m_hComm_Out})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_hComm_In = OpenPipe(kComIn, O_RDONLY);
    if (m_hComm_In < 0) {
        LogError("KorCom cannot open pipe from Marking Head");
        return FALSE;
    }
    // The reader selects first; a read must never block past a stop request.
    fcntl(m_hComm_In, F_SETFL, fcntl(m_hComm_In, F_GETFL) | O_NONBLOCK);
    return TRUE;
}

BOOL CCommServer::SetupServer(int* pSlot, unsigned short uPort, const struct sockaddr_in& address)
{
    if (!OpenPipes())
        return FALSE;
    return ListenOn(pSlot, uPort, address);
}

BOOL CCommServer::ListenOn(int* pSlot, unsigned short uPort, const struct sockaddr_in& address)
{
    *pSlot = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*pSlot < 0) {
        LogError("socket() in SetupServer :%d", *pSlot);
        return FALSE;
    }
    if (fcntl(*pSlot, F_SETOWN, getpid()) < 0) {
        LogError("fcntl F_SETOWN in SetupServer on socket:%d", *pSlot);
        return FALSE;
    }
    if (!SetOption(*pSlot, SO_REUSEADDR, 1))
        LogError("Cant reuse socket address Socket");
    if (!SetTimeout(*pSlot, SO_SNDTIMEO, 5000000))
        LogError("Cant set socket send timeout Socket");
    if (!SetTimeout(*pSlot, SO_RCVTIMEO, 750000))
        LogError("Cant set socket recv timeout Socket");
    if (!SetOption(*pSlot, SO_KEEPALIVE, 1))
        LogError("Cant reuse socket address Socket");
    struct sockaddr_in bindTo = address;
    bindTo.sin_family = AF_INET;
    bindTo.sin_port = htons(uPort);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &bindTo.sin_addr, dotted, sizeof(dotted));
    if (bind(*pSlot, reinterpret_cast<struct sockaddr*>(&bindTo), sizeof(bindTo)) != 0) {
        const int error = errno;
        LogError("bind call failure: %s:%d: %s", dotted, uPort, strerror(error));
        return FALSE;
    }
    if (listen(*pSlot, 1) != 0) {
        LogError("listen call failed");
        return FALSE;
    }
    LogSyslog(LOG_INFO, "KorComm listening on %s:%d", dotted, uPort);
    return TRUE;
}

BOOL CCommServer::SetupClient(int* pSlot, unsigned short uPort, const struct sockaddr_in& address)
{
    *pSlot = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*pSlot < 0) {
        LogError("KorCom cannot create socket SetupServer :%d", *pSlot);
        return FALSE;
    }
    if (!SetOption(*pSlot, SO_KEEPALIVE, 1))
        LogError("Cant reuse socket address Socket");
    if (!SetTimeout(*pSlot, SO_RCVTIMEO, 750000))
        LogError("Cant set socket recv timeout Socket");
    SetTimeout(*pSlot, SO_SNDTIMEO, 5000000);
    if (m_bOutboxes)
        SetOption(*pSlot, SO_SNDBUF, BRIDGE_PEER_SEND_BUFFER);
    struct sockaddr_in peer = address;
    peer.sin_port = htons(uPort);
    if (connect(*pSlot, reinterpret_cast<struct sockaddr*>(&peer), sizeof(peer)) != 0) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof(dotted));
        LogError("KorCom Client cannot connect to Ethernet at IP: %s port %u", dotted, static_cast<unsigned>(uPort));
        return FALSE;
    }
    if (!OpenPipes())
        return FALSE;
    m_nGeneration[0]++;
    LogSyslog(LOG_INFO, "KorComm Client started.. ");
    return TRUE;
}

// ---------------------------------------------------------------------------
// Threads.

int CCommServer::StartMHThread()
{
    m_bMHRunning = 1;
    m_MHThread = std::thread(&CCommServer::MHCommServer, this);
    WritePidFileFor("mhserver", getpid());
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "MH Server Thread is %d\n", getpid());
    return getpid();
}

int CCommServer::StartExtThread()
{
    m_bExtRunning = 1;
    if (m_bServer)
        m_ExtThread = std::thread(&CCommServer::ExtCommServer, this);
    else
        m_ExtThread = std::thread(&CCommServer::ExtCommClient, this);
    WritePidFileFor("extcom", getpid());
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING,
             m_bServer ? "ExtCom Server Thread is %d\n" : "ExtCom Client Thread is %d\n", getpid());
    return getpid();
}

int CCommServer::StopMHThread()
{
    {
        std::lock_guard<std::mutex> room(m_RoomLock);
        m_bMHRunning = 0;
    }
    m_Room.notify_all();
    Wake(m_WakeMH[1]);
    if (m_MHThread.joinable())
        m_MHThread.join();
    CloseHandle(&m_hComm_Out);
    CloseHandle(&m_hComm_Out_Urgent);
    CloseHandle(&m_hComm_In);
    return 1;
}

int CCommServer::StopExtThread()
{
    {
        std::lock_guard<std::mutex> ring(m_RingLock);
        m_bExtRunning = 0;
    }
    {
        std::lock_guard<std::mutex> room(m_RoomLock);
    }
    m_Room.notify_all();
    m_Acknowledged.notify_all();
    Wake(m_WakeExt[1]);
    if (m_ExtThread.joinable())
        m_ExtThread.join();
    std::lock_guard<std::mutex> guard(m_PeerLock);
    CloseHandle(&m_hInterfaceSocket);
    CloseHandle(&m_hPeerSocket);
    for (int& h : m_hClients)
        CloseHandle(&h);
    for (int h : m_Retired)
        close(h);
    m_Retired.clear();
    return 1;
}

int CCommServer::StopThreads()
{
    m_bMHRunning = 0;
    return StopExtThread();
}

// Select on the handles and the thread's wake pipe for one period. The
// select result; *pReady holds what is readable.
int CCommServer::WaitReadable(const int* pHandles, int nHandles, int hWake, fd_set* pReady)
{
    FD_ZERO(pReady);
    int top = hWake;
    FD_SET(hWake, pReady);
    for (int i = 0; i < nHandles; ++i) {
        if (pHandles[i] < 0)
            continue;
        FD_SET(pHandles[i], pReady);
        if (pHandles[i] > top)
            top = pHandles[i];
    }
    struct timeval tv = {0, kSelectMicros};
    int n = select(top + 1, pReady, nullptr, nullptr, &tv);
    if (n > 0 && FD_ISSET(hWake, pReady))
        DrainWake(hWake);
    return n;
}

void CCommServer::MHCommServer()
{
    LogOpen("MHCommServer");
    while (m_bMHRunning) {
        fd_set ready;
        const int pipe = m_hComm_In;
        const int handles[1] = {pipe};
        int n = WaitReadable(handles, 1, m_WakeMH[0], &ready);
        if (n < 0) {
            if (errno != EINTR && m_bMHRunning && !g_Quit)
                LogError("MHCommServer Server pipe error on select function, errno:%d", errno);
            continue;
        }
        if (pipe < 0 || !FD_ISSET(pipe, &ready))
            continue;
        if (ReceiveMHData(pipe) == 0) {
            LogStdout("Closing MHCommServer client\n");
            CloseHandle(&m_hComm_In);
            MarkerGone("KorCom Marking Head closed its pipe");
        }
    }
}

void CCommServer::ExtCommServer()
{
    LogOpen("ExtCommServer");
    while (m_bExtRunning) {
        fd_set ready;
        int handles[1 + BRIDGE_PEERS_MAX] = {m_hPeerSocket};
        // With several peers the main thread reads them itself as it waits;
        // this thread only accepts.
        for (int i = 0; i < m_nSlots; ++i)
            handles[1 + i] = MainReadsPeers() ? -1 : m_hClients[i];
        int n = WaitReadable(handles, 1 + m_nSlots, m_WakeExt[0], &ready);
        if (n < 0) {
            if (errno != EINTR && m_bExtRunning && !g_Quit)
                LogError("ExtComm Server socket error on select function, errno:%d", errno);
            continue;
        }
        if (m_hPeerSocket >= 0 && FD_ISSET(m_hPeerSocket, &ready)) {
            int hClient = -1;
            bool bWeb = false;
            if (AcceptClient(&hClient, m_hPeerSocket, &bWeb)) {
                ServeNewPeer(hClient, bWeb);
                SetClientIndicator(1);
            } else {
                SetClientIndicator(0);
                CloseHandle(&hClient);
            }
            continue;  // the served sockets may have changed
        }
        for (int i = 0; i < m_nSlots; ++i) {
            const int h = handles[1 + i];
            if (h >= 0 && FD_ISSET(h, &ready))
                ReadPeer(i, h, m_PeerBuffer.data(), false);
        }
    }
}

void CCommServer::ExtCommClient()
{
    LogOpen("ExtCommClient");
    while (m_bExtRunning) {
        fd_set ready;
        const int handles[1] = {m_hPeerSocket};
        // Once the peer has closed, the thread idles until it is stopped.
        int n = WaitReadable(handles, 1, m_WakeExt[0], &ready);
        if (n <= 0 || m_hPeerSocket < 0 || !FD_ISSET(m_hPeerSocket, &ready))
            continue;
        if (ReceiveData(m_hPeerSocket) == 0)
            PeerLeft(0, m_hPeerSocket);
    }
}

// ---------------------------------------------------------------------------
// Accepting (the slots are in CCommServerPeers.cpp).

BOOL CCommServer::AcceptClient(int* pClient, int hListen, bool* pbWeb)
{
    struct sockaddr_in from = {};
    socklen_t fromLen = sizeof(from);
    *pClient = accept4(hListen, reinterpret_cast<struct sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
    if (*pClient < 0)
        return FALSE;
    if (!IsAllowedPeer(m_Access, from.sin_addr.s_addr)) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof(dotted));
        LogError("IP Address: %s is not a valid client.", dotted);
        return FALSE;
    }
    if (fcntl(*pClient, F_SETOWN, getpid()) < 0) {
        LogError("Unable to set process owner to us");
        return FALSE;
    }
    SetTimeout(*pClient, SO_SNDTIMEO, 5000000);
    // A master that stops reading holds back only a few replies here.
    if (m_bOutboxes)
        SetOption(*pClient, SO_SNDBUF, BRIDGE_PEER_SEND_BUFFER);
    // Marks a connection made from the head itself.
    if (pbWeb)
        *pbWeb = m_Access.uOwnAddress != 0 && from.sin_addr.s_addr == m_Access.uOwnAddress;
    return TRUE;
}

int CCommServer::SetClientIndicator(int value)
{
    if (m_hInterfaceSocket < 0)
        m_hInterfaceSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return SetInterfaceClientIndicator(m_hInterfaceSocket, "eth0", value) == 0 ? value : 0;
}

// ---------------------------------------------------------------------------
// Reading.

int CCommServer::ReceiveInto(int handle, int iSlot, unsigned nGeneration, CCircBuffer* pRing, char* pBuffer,
                             int iChunk, const char* pszRing, const char* pszWho, bool bNoWait)
{
    const bool bPeer = pRing != m_pMHBuffer;
    int total = 0;
    for (;;) {
        if (bNoWait && (!IsPeerAcknowledged(iSlot) || pRing->GetCount() > pRing->m_iHighWater))
            return 1;
        if (!bNoWait && bPeer && !WaitPeerAcknowledged(iSlot))
            return 1;
        if (!bNoWait && !WaitForRoom(pRing, pszRing))
            return 1;
        ssize_t n = bPeer ? recv(handle, pBuffer, iChunk, MSG_DONTWAIT) : read(handle, pBuffer, iChunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return total > 0 ? total : 1;
            if (errno == ECONNRESET || errno == EPIPE)
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING,
                         "CommServer Connection closing due to remote external comm.\n");
            else
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s recvfrom() failed, errno:%d\n", pszWho, errno);
            return 0;
        }
        if (n == 0)
            return 0;
        if (!(bPeer ? WritePeerRing(iSlot, nGeneration, pBuffer, static_cast<int>(n))
                    : WriteRing(pRing, pBuffer, static_cast<int>(n), pszRing)))
            return 0;
        if (bPeer)
            m_llHeard[iSlot] = std::chrono::steady_clock::now().time_since_epoch().count();
        total += static_cast<int>(n);
        // The main thread reading a master's request: a short read has
        // drained the socket; the next poll sees what comes later.
        if (bNoWait && n < iChunk)
            return total;
    }
}

BOOL CCommServer::WriteRing(CCircBuffer* pRing, const char* pBuffer, int iLength, const char* pszRing)
{
    if (!pRing->Write(pBuffer, &iLength))
        LogError("CCommServer %s OverFlow!", pszRing);
    // The eventfd only when the main thread waits on it: a busy main thread
    // finds the bytes on its next pass.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_bMainWaiting.load())
        SignalWork();
    return TRUE;
}

bool CCommServer::IsReaderRunning(CCircBuffer* pRing) const
{
    return (pRing != m_pMHBuffer ? m_bExtRunning.load() : m_bMHRunning.load()) && !g_Quit;
}

void CCommServer::NoteHighWater(CCircBuffer* pRing, const char* pszRing)
{
    std::chrono::steady_clock::time_point& last = pRing != m_pMHBuffer ? m_tPeerHighWater : m_tMHHighWater;
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point() && now - last < kHighWaterNotice)
        return;
    last = now;
    LogStdout("%s High Water\n", pszRing);
}

// Above the ring's high-water mark the reader reads nothing more until the
// main thread has taken some of it: what the sender sends meanwhile waits in
// the socket or the pipe. FALSE when the reader is stopped meanwhile.
BOOL CCommServer::WaitForRoom(CCircBuffer* pRing, const char* pszRing)
{
    if (pRing->GetCount() <= pRing->m_iHighWater)
        return TRUE;
    NoteHighWater(pRing, pszRing);
    std::unique_lock<std::mutex> room(m_RoomLock);
    m_nRoomWaiters++;
    // On again only below the low-water mark: a main thread that takes one
    // request at a time does not wake the reader for each.
    while (pRing->GetCount() > LowWater(pRing) && IsReaderRunning(pRing))
        m_Room.wait_for(room, kRoomRecheck);
    m_nRoomWaiters--;
    return IsReaderRunning(pRing) ? TRUE : FALSE;
}

int CCommServer::LowWater(const CCircBuffer* pRing)
{
    const int low = pRing->m_iHighWater - BRIDGE_PEER_BUFFER;
    return low > 0 ? low : pRing->m_iHighWater;
}

void CCommServer::RingsTaken()
{
    if (m_nRoomWaiters.load() == 0)
        return;
    bool bRoom = m_pMHBuffer && m_pMHBuffer->GetCount() <= LowWater(m_pMHBuffer);
    for (int i = 0; i < m_nSlots && !bRoom; ++i)
        bRoom = Ring(i) && Ring(i)->GetCount() <= LowWater(Ring(i));
    if (!bRoom)
        return;
    {
        std::lock_guard<std::mutex> room(m_RoomLock);
    }
    m_Room.notify_all();
}

void CCommServer::SignalWork()
{
    const uint64_t one = 1;
    ssize_t n = write(m_hWork, &one, sizeof(one));
    (void)n;
}

int CCommServer::HeldInRings() const
{
    int held = m_pMHBuffer ? m_pMHBuffer->GetCount() : 0;
    for (int i = 0; i < m_nSlots; ++i)
        held += Ring(i) ? Ring(i)->GetCount() : 0;
    return held;
}

// A master that has just been answered usually sends its next request
// within a loopback round trip: polling for that long saves the sleep and
// the wake. A window that catches nothing (a master that polls slowly)
// stops it for the next kSpinSkip requests. So does a machine where others
// want the processor: taken off it again and again, the thread sleeps
// again at once for kSpinSkipBusy requests, since one that never sleeps
// waits behind the others for whole time slices.
int CCommServer::PollForWork(struct pollfd* pFds, int nFds, int iMillis)
{
    const bool bRead = m_bMainRead;
    m_bMainRead = false;
    if (nFds < 2 || !bRead)
        return poll(pFds, nFds, iMillis);
    if (m_nSpinSkip > 0) {
        --m_nSpinSkip;
        return poll(pFds, nFds, iMillis);
    }
    const auto start = std::chrono::steady_clock::now();
    int ready = 0;
    do {
        ready = poll(pFds, nFds, 0);
    } while (ready == 0 && std::chrono::steady_clock::now() - start < kSpinWindow);
    if (ready == 0)
        m_nSpinSkip = kSpinSkip;
    NoteSpinPreemption();
    return ready != 0 ? ready : poll(pFds, nFds, iMillis);
}

void CCommServer::NoteSpinPreemption()
{
    struct rusage usage = {};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return;
    if (usage.ru_nivcsw == m_lPreempted) {
        if (m_iPreemptScore > 0)
            --m_iPreemptScore;
        return;
    }
    m_lPreempted = usage.ru_nivcsw;
    m_iPreemptScore += kPreemptWeight;
    if (m_iPreemptScore < kPreemptBusy)
        return;
    m_nSpinSkip = kSpinSkipBusy;
    m_iPreemptScore = 0;
}

void CCommServer::WaitForWork(int iMillis, int iSeen)
{
    m_bMainWaiting.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Bytes that came after the caller looked: no wait.
    if (iSeen >= 0 && HeldInRings() != iSeen) {
        m_bMainWaiting.store(0);
        return;
    }
    // With several peer slots, their sockets too: a request is read here at
    // once instead of waking the reader thread first and then this one.
    // Not a peer whose ring is at its high-water mark or that is not yet
    // acknowledged: its bytes wait in the socket.
    struct pollfd fds[1 + BRIDGE_PEERS_MAX];
    int slots[1 + BRIDGE_PEERS_MAX];
    fds[0] = {m_hWork, POLLIN, 0};
    int n = 1;
    if (MainReadsPeers())
        CloseRetiredPeers();
    if (m_bOutboxes || MainReadsPeers()) {
        std::lock_guard<std::mutex> guard(m_PeerLock);
        for (int i = 0; i < m_nSlots; ++i) {
            const int h = PeerHandle(i);
            if (h < 0)
                continue;
            short events = 0;
            if (MainReadsPeers() && IsPeerAcknowledged(i) && Ring(i)->GetCount() <= Ring(i)->m_iHighWater)
                events |= POLLIN;
            // A reply waits for room: the socket taking it wakes the loop.
            if (!m_Outbox[i].bytes.empty())
                events |= POLLOUT;
            if (events == 0)
                continue;
            fds[n] = {h, events, 0};
            slots[n++] = i;
        }
    }
    if (PollForWork(fds, n, iMillis) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        ssize_t got = read(m_hWork, &count, sizeof(count));
        (void)got;
    }
    m_bMainWaiting.store(0);
    for (int k = 1; k < n; ++k) {
        if (fds[k].revents & (POLLOUT | POLLHUP | POLLERR))
            FlushOutbox(slots[k]);
        if ((fds[k].events & POLLIN) && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadPeer(slots[k], fds[k].fd, m_MainPeerBuffer.data(), true);
    }
}

int CCommServer::ReceiveMHData(int handle)
{
    if (handle != m_hComm_In || handle < 0) {
        LogError("ReceiveMHData passed a handle other than com_in");
        return 0;
    }
    return ReceiveInto(handle, 0, 0, m_pMHBuffer, m_PipeBuffer.data(), BRIDGE_PIPE_BUFFER, "m_pMHBuffer", "MHPipe");
}

int CCommServer::ReceiveData(int handle)
{
    if (handle == -1) {
        LogError("Passed an Invalid Handle to ReceiveData");
        return 0;
    }
    if (handle == m_hComm_In)
        return ReceiveInto(handle, 0, 0, m_pMHBuffer, m_PipeBuffer.data(), BRIDGE_PIPE_BUFFER, "m_pMHBuffer", "MHPipe");
    int slot = -1;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> guard(m_PeerLock);
        slot = SlotOfHandle(handle);
        generation = slot < 0 ? 0 : m_nGeneration[slot].load();
    }
    if (slot < 0) {
        LogError("ReceiveData passed a handle that is not the peer's");
        return 0;
    }
    return ReceiveInto(handle, slot, generation, Ring(slot), m_PeerBuffer.data(), BRIDGE_PEER_READ, "m_pExtComBuffer",
                       "ExtCom");
}

// ---------------------------------------------------------------------------
// Writing.

int CCommServer::Write(const void* pBuffer, int iLength, int bToMH, int bUrgent)
{
    if (!pBuffer || iLength <= 0)
        return 0;
    return bToMH ? WriteToMarker(pBuffer, iLength, bUrgent) : WriteToPeer(pBuffer, iLength);
}

void CCommServer::MarkerGone(const char* pszWhy)
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s\n", pszWhy);
    g_Quit = 1;
    SignalWork();
}

int CCommServer::WriteToMarker(const void* pBuffer, int iLength, int bUrgent)
{
    const int fd = bUrgent ? m_hComm_Out_Urgent : m_hComm_Out;
    if (fd < 0)
        return -1;
    // The caller's buffer stays as it was: the copy is scrambled, whole words.
    const int words = ScrambleWordsOf(static_cast<uint32_t>(iLength));
    if (m_Scrambled.size() < static_cast<size_t>(words) * 4)
        m_Scrambled.resize(static_cast<size_t>(words) * 4);
    memset(m_Scrambled.data() + iLength, 0, words * 4 - iLength);
    memcpy(m_Scrambled.data(), pBuffer, iLength);
    ScrambleBuffer(m_Scrambled.data(), words);
    int written = WritePipe(fd, m_Scrambled.data(), iLength);
    if (written == iLength)
        return written;
    if (written == 0 && errno == EAGAIN) {
        LogError("CCommServer::Write pipe full for %d ms, message of %d bytes dropped", kPipeRoomMs, iLength);
        return 0;
    }
    if (written < 0 && errno == EPIPE)
        MarkerGone("KorCom Marking Head closed its pipe");
    LogError("CCommServer::Write sent:%d, expected:%d", written, iLength);
    return written;
}

int CCommServer::WriteToPeer(const void* pBuffer, int iLength)
{
    std::lock_guard<std::mutex> guard(m_PeerLock);
    const int slot = m_iWriteSlot;
    const int fd = PeerHandle(slot);
    // An answer meant for the peer before: the main thread has not yet
    // reset for the one served now.
    if (fd < 0 || m_bDropped[slot] || !IsPeerAcknowledged(slot))
        return -1;
    if (m_bOutboxes)
        return QueueForPeer(slot, fd, static_cast<const unsigned char*>(pBuffer), iLength);
    const int written = WriteAll(fd, static_cast<const unsigned char*>(pBuffer), iLength, true);
    if (written == iLength)
        return written;
    const int err = errno;
    LogError("CCommServer::Write sent:%d, expected:%d", written, iLength);
    // Dropped under the same lock as the write: once it is released, the
    // reader may already serve a new peer, which must not be the one closed.
    if (err == EPIPE || err == ECONNRESET) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "CommServer Connection closing due to remote external comm.\n");
        DropServedPeer(slot);
    }
    return written;
}

void CCommServer::UseOutboxes()
{
    m_bOutboxes = true;
    for (SOutbox& box : m_Outbox)
        box.bytes.reserve(BRIDGE_OUTBOX_SIZE);
}

// m_PeerLock is held. Sent at once when nothing waits before it, without
// waiting for room; what the socket does not take joins the outbox. A peer
// whose outbox overflows reads nothing and is closed.
int CCommServer::QueueForPeer(int iSlot, int fd, const unsigned char* p, int iLength)
{
    SOutbox& box = m_Outbox[iSlot];
    const unsigned generation = m_nGeneration[iSlot].load();
    if (box.nGeneration != generation) {
        box.bytes.clear();
        box.nGeneration = generation;
    }
    int sent = 0;
    if (box.bytes.empty()) {
        const ssize_t n = send(fd, p, iLength, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && !IsWouldBlock(errno)) {
            LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "CommServer Connection closing due to remote external comm.\n");
            DropServedPeer(iSlot);
            return -1;
        }
        sent = n > 0 ? static_cast<int>(n) : 0;
        if (sent == iLength)
            return iLength;
        box.tMoved = std::chrono::steady_clock::now();
    }
    if (box.bytes.size() + (iLength - sent) > BRIDGE_OUTBOX_SIZE) {
        LogError("CCommServer peer %d reads no replies: its outbox is full", iSlot);
        box.bytes.clear();
        DropServedPeer(iSlot);
        return -1;
    }
    box.bytes.insert(box.bytes.end(), p + sent, p + iLength);
    return iLength;
}

void CCommServer::FlushOutbox(int iSlot)
{
    SOutbox& box = m_Outbox[iSlot];
    if (box.bytes.empty())
        return;
    std::lock_guard<std::mutex> guard(m_PeerLock);
    const int fd = PeerHandle(iSlot);
    // Bytes of a peer that left go nowhere: never to the next one.
    if (box.nGeneration != m_nGeneration[iSlot].load() || fd < 0 || m_bDropped[iSlot]) {
        box.bytes.clear();
        return;
    }
    const ssize_t n = send(fd, box.bytes.data(), box.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const auto now = std::chrono::steady_clock::now();
    if (n > 0) {
        box.bytes.erase(box.bytes.begin(), box.bytes.begin() + n);
        box.tMoved = now;
        return;
    }
    const bool bGone = n < 0 && !IsWouldBlock(errno);
    if (!bGone && now - box.tMoved < kPeerStall)
        return;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING,
             bGone ? "CommServer Connection closing due to remote external comm.\n"
                   : "CommServer Connection closing: the peer has read no reply for 5 s\n");
    box.bytes.clear();
    DropServedPeer(iSlot);
}

bool CCommServer::PeerHasRoom(int iSlot)
{
    if (!m_bOutboxes || iSlot < 0 || iSlot >= m_nSlots)
        return true;
    FlushOutbox(iSlot);
    return m_Outbox[iSlot].bytes.empty();
}

void CCommServer::FlushOutboxes()
{
    if (!m_bOutboxes)
        return;
    for (int i = 0; i < m_nSlots; ++i)
        FlushOutbox(i);
}
