#include "FpgaCodes.h"
#include "EthernetServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Device.h"
#include "HostProtocol.h"
#include "Log.h"
#include "NetInterface.h"
#include "Platform.h"
#include "ProgramFlags.h"
#include "Scrambler.h"
#include "SysParams.h"
#include "WakeEvent.h"

std::atomic<CEthernetServer*> g_pStartedServer(nullptr);

namespace {

enum {
    RECV_CHUNK = 2000,
    STATUS_PERIOD_MS = 500,
    MAIN_SELECT_MS = 120500,
    // A host that takes nothing for this long is given up. Longer than the
    // steps in which a slow reader's window reopens (several seconds at 8-16
    // KB/s): the head sees a host's reads only at those steps.
    SEND_GIVE_UP_MS = HOST_SEND_GIVE_UP_MS,
    SEND_WAIT_MS = 10,
    // How soon a client kept waiting finds the other host gone.
    WAITING_CHECK_MS = 100,
    // An urgent close that found the host ring with room still counts for
    // main when its stream backs up this soon after: a host that handed a
    // long job to its socket and left at once is often ahead of the main
    // thread's reads. One that closed only urgent and streams again later
    // keeps main.
    URGENT_CLOSE_MOMENT_MS = 1000,
    // The longest a new main client waits for the urgent thread to close the
    // last host's urgent socket, whose peer has closed, before its bytes are
    // read.
    URGENT_CLOSE_WAIT_MS = 2000,
    // How long a main admitted beside an urgent client that does not own
    // it waits for that client's close or the next urgent connection before
    // it is taken as that client's host's, which opened main again.
    URGENT_TIE_MOMENT_MS = 500,
};

void CloseHandle(int* pHandle)
{
    if (*pHandle >= 0)
        close(*pHandle);
    *pHandle = -1;
}

// Per thread, the host channels (bit 1 << channel) whose writes are held
// rather than waited for.
thread_local unsigned t_uHeldChannels = 0;

// Whose request this thread's writes answer (CReplyOwnerScope).
thread_local SLinkOwner t_ReplyOwner = {{0u, 0u}, 0, false};

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CEthernetServer::CEthernetServer()
    : m_pfnUrgent(nullptr), m_wMainPort(MAIN_PORT), m_wUrgentPort(URGENT_PORT), m_InterfaceAddress{},
      m_hMainListen(-1), m_hUrgentListen(-1), m_hMainClient(-1), m_hUrgentClient(-1), m_hInterface(-1),
      m_pVecBuffer(nullptr), m_pBridgeBuffer(nullptr), m_bRun(0), m_bExtRun(0), m_bUseSecurity(0), m_hComm_Out(-1), m_hComm_Out_Urgent(-1),
      m_hComm_In(-1), m_aiWake{-1, -1}, m_aiUrgentWake{-1, -1}, m_aiExtWake{-1, -1}, m_abPeer{false, false}, m_auPeer{0, 0},
      m_aiWaiting{-1, -1}, m_auWaiting{0, 0}, m_hComm_Out_Keep(-1), m_hComm_Out_Urgent_Keep(-1)
{
    m_hInterface = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_hInterface < 0 || pipe2(m_aiWake, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(m_aiUrgentWake, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(m_aiExtWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        LogError("socket() in CEthernetServer constructor");
        DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_FATAL);
        exit(1);
    }
    GetInterfaceAddress(m_hInterface, "eth0", &m_InterfaceAddress);
}

CEthernetServer::~CEthernetServer()
{
    StopServer();
    CloseHandle(&m_hInterface);
    for (int* p : {&m_aiWake[0], &m_aiWake[1], &m_aiUrgentWake[0], &m_aiUrgentWake[1], &m_aiExtWake[0],
                   &m_aiExtWake[1]})
        CloseHandle(p);
    CEthernetServer* self = this;
    g_pStartedServer.compare_exchange_strong(self, nullptr);
}

bool CEthernetServer::SetUrgentCallback(UrgentDataCallbackFn callback)
{
    m_pfnUrgent = callback;
    return callback != nullptr;
}

void CEthernetServer::Wake(const int* pWake)
{
    char b = 1;
    if (pWake[1] >= 0)
        (void)!write(pWake[1], &b, 1);
}

void CEthernetServer::DrainWake(const int* pWake)
{
    char drain[16];
    while (pWake[0] >= 0 && read(pWake[0], drain, sizeof(drain)) > 0) {
    }
}

bool CEthernetServer::WaitReadable(int fd, const int* pWake, int timeoutMs)
{
    return (WaitEvents(fd, pWake, timeoutMs, POLLIN) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

short CEthernetServer::WaitEvents(int fd, const int* pWake, int timeoutMs, short events)
{
    pollfd fds[2] = {{pWake[0], POLLIN, 0}, {fd, events, 0}};
    return poll(fds, 2, timeoutMs) > 0 ? fds[1].revents : 0;
}

bool CEthernetServer::StartServer()
{
    g_pStartedServer = this;
    // No SIGPIPE handler: sends use MSG_NOSIGNAL and a dropped peer shows as
    // EPIPE or ECONNRESET on that one connection.
    signal(SIGPIPE, SIG_IGN);
    if (IsRunning())
        StopServer();
    if (!OpenBridgePipe(&m_hComm_Out, "/home/com_out", "m_hComm_Out") ||
        !OpenBridgePipe(&m_hComm_Out_Urgent, "/home/com_out_urg", "m_hComm_Out_Urgent"))
        return false;
    if (!SetupServer(&m_hMainListen, m_wMainPort, false))
        return false;
    // Both listening sockets before the threads: the main thread also
    // accepts a host's urgent connection (AdmitUrgentBacklog).
    const bool bUrgent = SetupServer(&m_hUrgentListen, m_wUrgentPort, true);
    m_bRun = 1;
    m_MainThread = std::thread(&CEthernetServer::EthMainServer, this);
    if (!bUrgent)
        return false;
    m_UrgentThread = std::thread(&CEthernetServer::EthUrgentServer, this);
    return true;
}

int CEthernetServer::StopServer()
{
    StopExtCommServers();
    m_bRun = 0;
    Wake(m_aiWake);
    Wake(m_aiUrgentWake);
    {
        // A main thread waiting for the urgent thread's close sees the stop.
        std::lock_guard<std::mutex> guard(m_UrgentCloseLock);
    }
    m_UrgentCloseDone.notify_all();
    {
        // And a writer waiting for a tied urgent client.
        std::lock_guard<std::mutex> guard(m_PeerLock);
    }
    m_TieChanged.notify_all();
    if (m_UrgentThread.joinable())
        m_UrgentThread.join();
    if (m_MainThread.joinable())
        m_MainThread.join();
    DrainWake(m_aiWake);
    DrainWake(m_aiUrgentWake);
    CloseClient(&m_hUrgentClient);
    CloseHandle(&m_hUrgentListen);
    CloseClient(&m_hMainClient);
    CloseHandle(&m_hMainListen);
    for (std::atomic<int>& waiting : m_aiWaiting) {
        const int client = waiting.exchange(-1);
        if (client >= 0)
            close(client);
    }
    return 1;
}

bool CEthernetServer::SetupServer(int* pSlot, unsigned short port, bool bNoDelay)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LogError("socket() in SetupServer :%d", errno);
        return false;
    }
    if (fcntl(s, F_SETOWN, getpid()) != 0) {
        LogError("fcntl F_SETOWN in SetupServer on socket:%d", s);
        close(s);
        return false;
    }
    int on = 1;
    timeval timeout = {0, 500000};
    bool ok = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
    if (ok && setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        LogError("Cant set socket recv timeout Socket");
        ok = false;
    }
    ok = ok && setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
    if (ok && bNoDelay && setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        LogError("Cant set TCP_NODELAY");
        ok = false;
    }
    if (!ok) {
        close(s);
        return false;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = m_InterfaceAddress;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Say what was busy: a second head on the same address is the usual cause.
        const int error = errno;
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &m_InterfaceAddress, dotted, sizeof(dotted));
        LogError("bind call failure: %s:%d: %s", dotted, port, strerror(error));
        close(s);
        return false;
    }
    if (fcntl(s, F_SETOWN, getpid()) != 0)
        LogError("Unable to set process owner to us");
    if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0)
        LogError("Unable to put client sock into non-blocking mode");
    if (listen(s, 1) != 0) {
        LogError("listen call failed");
        close(s);
        return false;
    }
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &m_InterfaceAddress, dotted, sizeof(dotted));
    LogSyslog(LOG_INFO, "Server listening on %s:%d", dotted, port);
    *pSlot = s;
    return true;
}

// Into the caller's own table: the two accept threads load at the same time.
bool CEthernetServer::LoadIpRanges(SIpRange* pRanges) const
{
    memset(pRanges, 0, sizeof(SIpRange) * CLIENT_RANGE_COUNT);
    CSysParams* params = GetSysParams();
    int loaded = 0;
    for (int i = 0; i < CLIENT_RANGE_COUNT; ++i) {
        CString key;
        key.Format("TalIpRange%d", i);
        unsigned range[2] = {0, 0};
        if (params->GetIPRange(key, range) != SYSPARAM_OK)
            break;
        pRanges[i] = SIpRange{range[0], range[1]};
        loaded = i + 1;
    }
    return loaded > 0;
}

// The accepted socket enters the slot only once it has the link: a reply
// written meanwhile must not reach a host that is refused or kept waiting.
bool CEthernetServer::AcceptClient(std::atomic<int>* pSlot, int listenSocket)
{
    // Each channel is accepted by both threads: one at a time, so that a
    // connection taken from the backlog is in its slot (or turned away)
    // before the other looks at the slot.
    const std::lock_guard<std::mutex> accepting(m_aAcceptLock[ChannelOf(pSlot, &m_hMainClient)]);
    if (pSlot->load() >= 0)
        return false;
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    int c = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (c < 0)
        return false;
    int security = 0;
    if (GetSysParams()->GetValue("TalUseSecurity", &security) != SYSPARAM_OK)
        security = 0;
    m_bUseSecurity = security;
    if (security) {
        SIpRange ranges[CLIENT_RANGE_COUNT];
        LoadIpRanges(ranges);
        if (!::IsValidClient(ranges, CLIENT_RANGE_COUNT, peer.sin_addr.s_addr)) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof(dotted));
            LogError("IP Address: %s is not a valid client.", dotted);
            close(c);
            return false;
        }
    }
    bool ok = true;
    if (fcntl(c, F_SETOWN, getpid()) != 0) {
        LogError("Unable to set process owner to us");
        ok = false;
    }
    if (fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK) != 0) {
        LogError("Unable to put client sock into non-blocking mode");
        ok = false;
    }
    if (!ok) {
        close(c);
        return false;
    }
    const int channel = ChannelOf(pSlot, &m_hMainClient);
    if (!JoinLink(channel, peer.sin_addr.s_addr, pSlot, c)) {
        KeepWaiting(channel, c, peer.sin_addr.s_addr);
        return false;
    }
    return true;
}

bool CEthernetServer::JoinLink(int channel, unsigned uAddress, std::atomic<int>* pSlot, int client)
{
    bool bOther = false;
    {
        std::lock_guard<std::mutex> guard(m_PeerLock);
        // The other thread may have admitted a waiting client here meanwhile.
        if (pSlot->load() >= 0 || !JoinLinkLocked(channel, uAddress))
            return false;
        *pSlot = client;
        EnteredLocked(channel);
        bOther = AdmitOtherLocked(channel, uAddress);
    }
    // The urgent thread may be waiting on its listening socket: a client in
    // its slot is served at once, not after its wait.
    if (channel == 0 && bOther)
        Wake(m_aiUrgentWake);
    // And the main thread, which may wait on its listening socket.
    if (channel == 1 && bOther)
        Wake(m_aiWake);
    if (channel == 1 && bOther)
        SetClientIndicator(1);
    return true;
}

bool CEthernetServer::JoinLinkLocked(int channel, unsigned uAddress)
{
    const int other = 1 - channel;
    if (m_abPeer[other] && m_auPeer[other] != uAddress)
        return false;
    m_abPeer[channel] = true;
    m_auPeer[channel] = uAddress;
    return true;
}

void CEthernetServer::KeepWaiting(int channel, int client, unsigned uAddress)
{
    char dotted[INET_ADDRSTRLEN] = "";
    in_addr address = {};
    address.s_addr = uAddress;
    inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
    bool bKept = false;
    {
        std::lock_guard<std::mutex> guard(m_PeerLock);
        if (m_aiWaiting[channel] < 0) {
            m_aiWaiting[channel] = client;
            m_auWaiting[channel] = uAddress;
            bKept = true;
        }
    }
    if (!bKept) {
        LogError("Host %s turned away: another host has the link and one waits already", dotted);
        close(client);
        return;
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Host %s waits: another host has the link\n", dotted);
}

bool CEthernetServer::AdmitWaiting(std::atomic<int>* pSlot)
{
    const int channel = ChannelOf(pSlot, &m_hMainClient);
    bool bOther = false;
    {
        std::lock_guard<std::mutex> guard(m_PeerLock);
        const unsigned address = m_auWaiting[channel];
        if (pSlot->load() >= 0 || m_aiWaiting[channel] < 0 || !JoinLinkLocked(channel, address))
            return false;
        *pSlot = m_aiWaiting[channel].exchange(-1);
        EnteredLocked(channel);
        bOther = AdmitOtherLocked(channel, address);
    }
    if (channel == 0 && bOther)
        Wake(m_aiUrgentWake);
    if (channel == 1 && bOther)
        Wake(m_aiWake);
    if (channel == 0 || bOther)
        SetClientIndicator(1);
    return true;
}

// A client's connection waiting on the other channel is admitted in the
// same section as this one: before either thread reads a byte of the
// client, both its slots are set, so the reply on the other channel to what
// it asked while it waited finds its socket.
bool CEthernetServer::AdmitOtherLocked(int channel, unsigned uAddress)
{
    const int other = 1 - channel;
    std::atomic<int>* otherSlot = other == 0 ? &m_hMainClient : &m_hUrgentClient;
    if (otherSlot->load() >= 0 || m_aiWaiting[other] < 0 || m_auWaiting[other] != uAddress ||
        !JoinLinkLocked(other, uAddress))
        return false;
    *otherSlot = m_aiWaiting[other].exchange(-1);
    EnteredLocked(other);
    return true;
}

bool CEthernetServer::PeerClosed(int client)
{
    pollfd pfd = {client, POLLRDHUP, 0};
    return client >= 0 && poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool CEthernetServer::MainPeerClosedLocked() const
{
    const int main = m_hMainClient.load();
    return main != m_hMainEnded.load() && PeerClosed(main);
}

void CEthernetServer::EnteredLocked(int channel)
{
    const unsigned main = m_auClient[0].load() + 1;
    const bool bUrgentGone = PeerClosed(m_hUrgentClient.load());
    if (channel == 1) {
        // One that closed before it was taken owns no main; beside a main
        // whose peer has closed, it is the next host's and owns the next.
        const unsigned owned = bUrgentGone ? 0u : main + (MainPeerClosedLocked() ? 1u : 0u);
        m_uUrgentMain = owned;
        m_uUrgentReplyMain = owned;
        m_TieChanged.notify_all();
        return;
    }
    // Beside an urgent client whose own main was another, or that has
    // closed: whose urgent half this main is waits for its tie.
    const bool bTied = m_hUrgentClient.load() >= 0 && (bUrgentGone || m_uUrgentMain != main);
    m_Tie = STie{bTied ? main : 0u, m_auClient[1].load(), false, false, NowMs()};
    DecideTieLocked();
    // A main whose peer closed before it was taken is a departed host's:
    // the urgent client's replies wait for the one after it.
    if (!bUrgentGone && PeerClosed(m_hMainClient.load()) && m_uUrgentReplyMain.load() == main)
        m_uUrgentReplyMain = main + 1;
    // A main that comes after the urgent peer's close is another host's,
    // even from the same address (an urgent port check, then a job).
    if (!bUrgentGone)
        return;
    if (m_uUrgentMain == main)
        m_uUrgentMain = 0;
    if (m_uUrgentReplyMain.load() == main)
        m_uUrgentReplyMain = 0;
}

void CEthernetServer::AdmitUrgentBacklog()
{
    bool bAdmitted = m_hUrgentClient < 0 && AcceptClient(&m_hUrgentClient, m_hUrgentListen);
    // The urgent thread may have taken that connection just before, while
    // the last host's main was still there, and kept it waiting: the accept
    // above waited for that thread's accept to end, so it waits by now.
    if (m_hUrgentClient < 0 && AdmitWaiting(&m_hUrgentClient))
        bAdmitted = true;
    if (bAdmitted)
        Wake(m_aiUrgentWake);
}

void CEthernetServer::AdmitMainBacklog()
{
    const int waiting = m_aiWaiting[0].load();
    bool bAdmitted = AcceptClient(&m_hMainClient, m_hMainListen);
    if (bAdmitted)
        SetClientIndicator(1);
    if (m_hMainClient < 0 && AdmitWaiting(&m_hMainClient))
        bAdmitted = true;
    // The main thread may be waiting on its listening socket: it serves the
    // client at once, or looks for the other host's leave for one kept
    // waiting here.
    if (bAdmitted || m_aiWaiting[0].load() != waiting)
        Wake(m_aiWake);
}

std::mutex& CEthernetServer::WriteLockOf(const std::atomic<int>* pSlot)
{
    return pSlot == &m_hUrgentClient ? m_UrgentWriteLock : m_MainWriteLock;
}

void CEthernetServer::CloseClient(std::atomic<int>* pSlot)
{
    // A writer waiting for the host's room ends at once: the socket is shut
    // before its lock is asked for. Only this thread closes the slot.
    const int open = pSlot->load();
    if (open >= 0)
        shutdown(open, SHUT_RDWR);
    // Under its writer's lock: a writer never sends on a socket being closed.
    const int channel = ChannelOf(pSlot, &m_hMainClient);
    std::lock_guard<std::mutex> guard(WriteLockOf(pSlot));
    {
        // The slot, its count and the link's peers change in one step: a
        // client that enters either slot sees the old client there or the
        // new count, and the urgent reader reads before or after it.
        std::lock_guard<std::mutex> reading(m_UrgentReadLock);
        std::lock_guard<std::mutex> peers(m_PeerLock);
        int c = pSlot->exchange(-1);
        int ended = c;
        if (c >= 0 && channel == 0)
            m_hMainEnded.compare_exchange_strong(ended, -1);
        const int urgent = m_hUrgentClient.load();
        const unsigned closing = m_auClient[0].load() + 1;
        if (channel == 0 && urgent >= 0 && m_uUrgentReplyMain.load() == closing) {
            // What the urgent socket holds now was sent beside this client;
            // what comes later is for the host's next main.
            int pending = 0;
            if (ioctl(urgent, FIONREAD, &pending) == 0 && pending > 0) {
                m_iUrgentEraBytes = pending;
                m_uUrgentEraMain = closing - 1;
            }
            m_uUrgentReplyMain = closing + 1;
        }
        if (channel == 1) {
            const bool bMainThere = m_hMainClient.load() >= 0 && m_uUrgentMain == closing;
            m_uClosedUrgentMain = bMainThere ? m_uUrgentMain : 0u;
            m_uUrgentMain = 0;
            m_uUrgentReplyMain = 0;
            m_iUrgentEraBytes = 0;
        }
        if (c >= 0)
            close(c);
        // After the slot: a writer that finds the new client here finds the
        // slot empty or the next client's. What a writer that read the old
        // client holds from now on is dropped, never sent to the next one.
        ++m_auClient[channel];
        m_abPeer[channel] = false;
        // A main tied to this urgent client is the next one's now.
        if (channel == 1)
            DecideTieLocked();
        m_TieChanged.notify_all();
    }
    // What waits for the host's next main, or for the next urgent client
    // of the main there, stays.
    m_aHeld[channel].DropStale(HeldForOf(channel, m_auClient[channel].load()));
}

int CEthernetServer::SetClientIndicator(int value)
{
    if (m_hInterface < 0)
        m_hInterface = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return SetInterfaceClientIndicator(m_hInterface, "eth0", value) == 0 ? 1 : 0;
}

void CEthernetServer::EthMainServer()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Ethernet Server Thread is %d\n", static_cast<int>(gettid()));
    // The client whose close has arrived (its bytes before it are still
    // read), and the one whose bytes are being read for the first time.
    int closing = -1;
    int fresh = -1;
    while (m_bRun) {
        if (m_hMainClient < 0)
            AdmitWaiting(&m_hMainClient);
        const int client = m_hMainClient;
        const int timeoutMs = client < 0 && m_aiWaiting[0] >= 0 ? WAITING_CHECK_MS : MAIN_SELECT_MS;
        // The peer's close shows even while a full ring keeps its last
        // bytes in the socket.
        const short events = WaitEvents(client >= 0 ? client : m_hMainListen, m_aiWake, timeoutMs,
                                        client >= 0 ? POLLIN | POLLRDHUP : POLLIN);
        if (!m_bRun)
            break;
        // The urgent thread may have admitted a main client (AdmitMainBacklog).
        DrainWake(m_aiWake);
        // The urgent thread may have admitted a waiting client here meanwhile.
        if (!(events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) || client != m_hMainClient)
            continue;
        if (client < 0) {
            if (AcceptClient(&m_hMainClient, m_hMainListen))
                SetClientIndicator(1);
            continue;
        }
        const bool mainClosed = (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (client != closing && (mainClosed || UrgentCloseCountsForMain())) {
            closing = client;
            NoteHostLeft(HOST_CLOSED_MAIN);
            // Taken as gone without its own close: it is told.
            if (!mainClosed)
                EndMainLink(client);
        }
        if (client != fresh) {
            fresh = client;
            AwaitLastUrgentClose();
            AdmitUrgentBacklog();
        }
        if (ReceiveMainData(client) == 0) {
            SetClientIndicator(0);
            CloseClient(&m_hMainClient);
            closing = -1;
            fresh = -1;
            // Every byte of this host is in the ring now: the parser ends its
            // stream there, and the next host is accepted at once.
            NoteHostLeft(HOST_LEFT_MAIN);
        }
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Eth Main Server quitting...\n");
}

void CEthernetServer::NoteHostLeft(int iWhat)
{
    UrgentDataCallbackFn callback = m_pfnUrgent;
    if (callback)
        callback(nullptr, iWhat, URGENT_FROM_HOST);
}

void CEthernetServer::EthUrgentServer()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Ethernet Server Urgent Thread is %d\n",
             static_cast<int>(gettid()));
    // An abort read here must not wait behind a full main channel: what this
    // thread sends on main (a parameter table's reply) is held. Its own
    // channel's replies pace the host that asks.
    t_uHeldChannels |= 1u << 0;
    long long lastStatus = NowMs();
    int seen = -1;
    while (m_bRun) {
        if (m_hUrgentClient < 0)
            AdmitWaiting(&m_hUrgentClient);
        const int client = m_hUrgentClient;
        // A client that entered the slot, on this thread or the main one:
        // its first status frame is due a period after it came.
        if (client != seen && client >= 0)
            lastStatus = NowMs();
        seen = client;
        int timeoutMs = STATUS_PERIOD_MS;
        // A client kept waiting looks for the link to come free as often
        // as the main thread's does.
        if (client < 0 && m_aiWaiting[1] >= 0)
            timeoutMs = WAITING_CHECK_MS;
        if (client < 0) {
            DevIoctl(fdXil, FPGA_STATUS_SET, 4);
            DevIoctl(fdXil, FPGA_STATUS_CLEAR, 4);
        } else {
            long long due = lastStatus + STATUS_PERIOD_MS - NowMs();
            if (due <= 0) {
                DevIoctl(fdXil, FPGA_STATUS_SET, 1);
                SendStatusFrame();
                DevIoctl(fdXil, FPGA_STATUS_CLEAR, 1);
                lastStatus = NowMs();
                due = STATUS_PERIOD_MS;
            }
            timeoutMs = static_cast<int>(due);
        }
        const bool ready = WaitReadable(client >= 0 ? client : m_hUrgentListen, m_aiUrgentWake, timeoutMs);
        if (!m_bRun)
            break;
        DrainWake(m_aiUrgentWake);
        if (!ready || client != m_hUrgentClient)
            continue;
        if (client < 0) {
            AcceptClient(&m_hUrgentClient, m_hUrgentListen);
            continue;
        }
        if (m_hMainClient < 0)
            AdmitMainBacklog();
        if (ReceiveUrgentData(client) == 0) {
            {
                std::lock_guard<std::mutex> guard(m_UrgentCloseLock);
                ++m_uUrgentClosesBegun;
            }
            CloseClient(&m_hUrgentClient);
            seen = -1;
            NoteHostLeft(HOST_LEFT_URGENT);
            NoteUrgentCloseBehindMain();
            {
                std::lock_guard<std::mutex> guard(m_UrgentCloseLock);
                ++m_uUrgentClosesDone;
            }
            m_UrgentCloseDone.notify_all();
        }
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Eth Urgent Server quitting...\n");
}

void CEthernetServer::NoteUrgentCloseBehindMain()
{
    // A main client that closes meanwhile has moved the count, so the note
    // cannot match the next one.
    const unsigned owned = m_uClosedUrgentMain.exchange(0u);
    if (owned == 0)
        return;
    if (MainBackedUp()) {
        m_uUrgentClosedFor = owned;
    } else if (m_hMainClient.load() >= 0) {
        // The time before the tag: the main thread reads them the other way.
        m_llUrgentClosedAt = NowMs();
        m_uUrgentClosePending = owned;
    }
}

bool CEthernetServer::UrgentCloseCountsForMain()
{
    const unsigned owner = m_auClient[0].load() + 1;
    if (m_uUrgentClosedFor.load() == owner)
        return true;
    if (m_uUrgentClosePending.load() != owner)
        return false;
    const long long since = NowMs() - m_llUrgentClosedAt.load();
    // Back on urgent, or past the moment: the host keeps its main link.
    if (m_hUrgentClient.load() >= 0 || since > URGENT_CLOSE_MOMENT_MS) {
        unsigned expected = owner;
        m_uUrgentClosePending.compare_exchange_strong(expected, 0u);
        return false;
    }
    return MainBackedUp();
}

void CEthernetServer::EndMainLink(int client)
{
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    char dotted[INET_ADDRSTRLEN] = "unknown";
    if (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof(dotted));
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING,
             "Host %s closed its urgent link while its main stream waited unread: taken as gone, its main link "
             "ends\n",
             dotted);
    // Before the shutdown: a writer whose send fails on it leaves the
    // reading side open (SendFailed). Nothing more is written to it.
    m_hMainEnded = client;
    shutdown(client, SHUT_WR);
}

void CEthernetServer::AwaitLastUrgentClose()
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(URGENT_CLOSE_WAIT_MS);
    std::unique_lock<std::mutex> lock(m_UrgentCloseLock);
    while (m_bRun) {
        // The urgent thread closes its client only after it has counted the
        // close begun under this lock: the socket polled here stays open.
        bool closing = m_uUrgentClosesBegun != m_uUrgentClosesDone;
        if (!closing) {
            const int urgent = m_hUrgentClient.load();
            pollfd pfd = {urgent, POLLRDHUP, 0};
            closing = urgent >= 0 && poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        }
        if (!closing || m_UrgentCloseDone.wait_until(lock, giveUp) == std::cv_status::timeout)
            return;
    }
}

// The main thread reads no more of the host while the ring has no room for
// a chunk: its bytes wait in the socket (the socket itself is the main
// thread's to look at).
bool CEthernetServer::MainBackedUp()
{
    CCircBuffer* ring = m_pVecBuffer;
    return m_hMainClient.load() >= 0 && ring && ring->GetCount() > ring->m_iSize - (RECV_CHUNK + 1);
}

int CEthernetServer::ReceiveMainData(int handle) { return ReceiveInto(handle, false, nullptr, RECV_CHUNK, false); }

int CEthernetServer::ReceiveUrgentData(int handle)
{
    return ReceiveInto(handle, true, m_acUrgentBuf, RECV_CHUNK, false);
}

namespace {

struct SReceive {
    int handle;
    bool bPipe;
};

// Reads from the socket or pipe straight into the ring's free room.
ssize_t ReceivePieces(void* pContext, iovec* pPieces, int iPieces)
{
    const SReceive* r = static_cast<const SReceive*>(pContext);
    if (r->bPipe)
        return readv(r->handle, pPieces, iPieces);
    msghdr message = {};
    message.msg_iov = pPieces;
    message.msg_iovlen = static_cast<size_t>(iPieces);
    return recvmsg(r->handle, &message, 0);
}

}  // namespace

// Reads until the socket or pipe is drained. Result: the bytes received in
// this call (at least 1 while the peer is there), 0 when it closed or failed.
int CEthernetServer::ReceiveInto(int handle, bool bUrgent, char* pBuffer, int iChunk, bool bPipe)
{
    int total = 0;
    for (;;) {
        CCircBuffer* ring = bPipe ? m_pBridgeBuffer : m_pVecBuffer;
        if (!bUrgent && (!ring || ring->GetCount() > ring->m_iSize - (iChunk + 1))) {
            usleep(100);
            if (bPipe)
                LogStdout("High Water\n");
            return 1;
        }
        if (bPipe && !g_CommBridgeRunning) {
            LogStdout("No Comms\n");
            return total > 0 ? total : 1;
        }
        // Main-channel bytes go into the ring in one store per read, as many
        // as it has room for; urgent ones to the callback.
        SReceive source = {handle, bPipe};
        ssize_t got = 0;
        SLinkOwner owner = {{0u, 0u}, 1, false};
        if (!bUrgent) {
            if (!bPipe)
                NoteRingOwner(ring);
            got = ring->Fill(ReceivePieces, &source);
        } else if (bPipe) {
            got = read(handle, pBuffer, static_cast<size_t>(iChunk));
        } else {
            std::lock_guard<std::mutex> reading(m_UrgentReadLock);
            int most = iChunk;
            owner = UrgentReadOwnerLocked(&most);
            got = recv(handle, pBuffer, static_cast<size_t>(most), 0);
            if (got > 0 && m_iUrgentEraBytes > 0)
                m_iUrgentEraBytes -= std::min(m_iUrgentEraBytes, static_cast<int>(got));
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return total > 0 ? total : 1;
            if (errno != ECONNRESET)
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "recvfrom() failed, errno:%d\n", errno);
            return total;
        }
        if (got == 0)
            return total;
        if (bUrgent) {
            // What the host asks here is answered to the clients it had as
            // these bytes were read.
            const CReplyOwnerScope replies(owner);
            UrgentDataCallbackFn callback = m_pfnUrgent;
            if (callback)
                callback(pBuffer, static_cast<int>(got), bPipe ? URGENT_FROM_BRIDGE : URGENT_FROM_HOST);
        }
        total += static_cast<int>(got);
    }
}

SLinkOwner CEthernetServer::UrgentReadOwnerLocked(int* pMost) const
{
    // The bytes a closed main client left unread beside it are read alone:
    // their answers are that client's, which has gone.
    const unsigned main = m_uUrgentReplyMain.load();
    SLinkOwner owner = {{main > 0 ? main - 1 : ~0u, m_auClient[1].load()}, 1, true};
    if (m_iUrgentEraBytes > 0) {
        owner.auClient[0] = m_uUrgentEraMain;
        *pMost = std::min(*pMost, m_iUrgentEraBytes);
    }
    return owner;
}

void CEthernetServer::NoteRingOwner(CCircBuffer* pRing)
{
    const unsigned main = m_auClient[0].load();
    unsigned urgent = 0;
    {
        std::lock_guard<std::mutex> peers(m_PeerLock);
        urgent = RingUrgentLocked();
    }
    if (main == m_auLastMark[0] && urgent == m_auLastMark[1])
        return;
    std::lock_guard<std::mutex> guard(m_OwnerLock);
    // Full: the oldest goes (its reader is far behind).
    if (m_iMarks == OWNER_MARKS) {
        m_iFirstMark = (m_iFirstMark + 1) % OWNER_MARKS;
        --m_iMarks;
    }
    m_aOwnerMarks[(m_iFirstMark + m_iMarks) % OWNER_MARKS] = SOwnerMark{pRing->StoredTotal(), {main, urgent}};
    ++m_iMarks;
    m_auLastMark[0] = main;
    m_auLastMark[1] = urgent;
}

SLinkOwner CEthernetServer::OwnerOf(long long llStored)
{
    std::lock_guard<std::mutex> guard(m_OwnerLock);
    while (m_iMarks > 1 && m_aOwnerMarks[(m_iFirstMark + 1) % OWNER_MARKS].llFrom <= llStored) {
        m_iFirstMark = (m_iFirstMark + 1) % OWNER_MARKS;
        --m_iMarks;
    }
    const SOwnerMark& mark = m_aOwnerMarks[m_iFirstMark];
    // Before the oldest mark kept: nobody's any more.
    if (m_iMarks == 0 || mark.llFrom > llStored)
        return SLinkOwner{{~0u, ~0u}, 0, true};
    return SLinkOwner{{mark.auClient[0], mark.auClient[1]}, 0, true};
}

void CEthernetServer::DecideTieLocked()
{
    STie& tie = m_Tie;
    if (tie.uMain == 0 || tie.bDecided)
        return;
    const int urgent = m_hUrgentClient.load();
    // The next host's urgent connection: kept waiting, or in the backlog
    // while no host of another address is known to wait (the backlog does
    // not say whose it is).
    pollfd backlog = {m_hUrgentListen, POLLIN, 0};
    const bool bOtherWaits = m_aiWaiting[0].load() >= 0 && m_auWaiting[0] != m_auPeer[0];
    const bool bWaiting = (m_aiWaiting[1].load() >= 0 && m_auWaiting[1] == m_auPeer[0]) ||
                          (!bOtherWaits && poll(&backlog, 1, 0) > 0 && (backlog.revents & POLLIN) != 0);
    if (m_auClient[1].load() != tie.uUrgent || urgent < 0 || PeerClosed(urgent) || bWaiting)
        tie.bNext = true;
    else if (NowMs() - tie.llAt < URGENT_TIE_MOMENT_MS)
        return;
    tie.bDecided = true;
    // The urgent link of the host before owns no main now: what it still
    // asks for main is answered to nobody.
    if (tie.bNext && m_uUrgentReplyMain.load() == tie.uMain)
        m_uUrgentReplyMain = 0;
    m_TieChanged.notify_all();
}

unsigned CEthernetServer::RingUrgentLocked()
{
    const unsigned urgent = m_auClient[1].load();
    if (m_Tie.uMain == 0 || m_Tie.uMain != m_auClient[0].load() + 1)
        return urgent;
    DecideTieLocked();
    if (!m_Tie.bDecided)
        return URGENT_TIED;
    const unsigned owner = m_Tie.uUrgent + (m_Tie.bNext ? 1u : 0u);
    return Before(urgent, owner) || (urgent == owner && m_hUrgentClient.load() < 0) ? URGENT_TIED : urgent;
}

CEthernetServer::ETied CEthernetServer::TiedStateLocked(const SLinkOwner& owner, unsigned* pUrgent)
{
    *pUrgent = ~0u;
    if (m_Tie.uMain != owner.auClient[0] + 1 || m_auClient[0].load() != owner.auClient[0])
        return TIED_GONE;
    DecideTieLocked();
    if (!m_Tie.bDecided)
        return TIED_WAIT;
    *pUrgent = m_Tie.uUrgent + (m_Tie.bNext ? 1u : 0u);
    const unsigned now = m_auClient[1].load();
    // Gone past it: the owner no longer holds, and the write goes nowhere.
    return Before(now, *pUrgent) || (now == *pUrgent && m_hUrgentClient.load() < 0) ? TIED_WAIT : TIED_READY;
}

SLinkOwner CEthernetServer::WriteOwner(int channel, ETied* pState)
{
    SLinkOwner owner = t_ReplyOwner;
    *pState = TIED_READY;
    // Only the urgent channel's client is tied; main's is the owner's own.
    if (!owner.bSet || channel != 1 || owner.auClient[1] != URGENT_TIED)
        return owner;
    std::lock_guard<std::mutex> peers(m_PeerLock);
    unsigned urgent = ~0u;
    *pState = TiedStateLocked(owner, &urgent);
    owner.auClient[1] = urgent;
    return owner;
}

SLinkOwner CEthernetServer::AwaitWriteOwner(int channel)
{
    ETied state = TIED_READY;
    SLinkOwner owner = WriteOwner(channel, &state);
    if (state != TIED_WAIT)
        return owner;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(URGENT_CLOSE_WAIT_MS);
    std::unique_lock<std::mutex> peers(m_PeerLock);
    for (;;) {
        owner = t_ReplyOwner;
        unsigned urgent = ~0u;
        const ETied state = TiedStateLocked(owner, &urgent);
        owner.auClient[1] = urgent;
        if (state != TIED_WAIT || !m_bRun)
            return owner;
        auto until = giveUp;
        if (!m_Tie.bDecided) {
            // Decided by the moment at the latest.
            const std::chrono::steady_clock::time_point moment(
                std::chrono::milliseconds(m_Tie.llAt + URGENT_TIE_MOMENT_MS));
            until = std::min(until, moment);
        }
        if (m_TieChanged.wait_until(peers, until) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= giveUp) {
            owner.auClient[1] = ~0u;
            return owner;
        }
    }
}

bool CEthernetServer::OwnerHolds(int channel, const SLinkOwner& owner) const
{
    if (!owner.bSet)
        return true;
    if (m_auClient[channel].load() != owner.auClient[channel])
        return false;
    return owner.iAsked == channel || m_auClient[owner.iAsked].load() == owner.auClient[owner.iAsked];
}

void CEthernetServer::SendStatusFrame()
{
    unsigned char frame[DATA_HEADER_SIZE];
    EncodeDataHeader(frame, SDataHeader{DATA_CODE_HEAD_STATUS, static_cast<uint32_t>(HeadStatusState()), 0});
    Write(frame, DATA_HEADER_SIZE, 1, 0);
}

namespace {

// Room for the whole message in the socket's send queue: a message is queued
// whole or not at all, so a give-up never leaves the start of one in the
// stream. One larger than half the queue starts on an empty queue. *pQueued:
// the bytes queued now (-1 when unknown).
bool HasRoomFor(int client, int iLength, int* pQueued)
{
    int queued = 0;
    int size = 0;
    socklen_t length = sizeof(size);
    *pQueued = -1;
    if (ioctl(client, SIOCOUTQ, &queued) != 0 || getsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0)
        return true;
    *pQueued = queued;
    return queued == 0 || queued + iLength <= size / 2;
}

// The link is closed as a dropped host's is: its reader sees the end and
// closes the socket, and a later write finds it shut at once.
void CloseLink(int client) { shutdown(client, SHUT_RDWR); }

}  // namespace

// Bounded: a peer that takes nothing for SEND_GIVE_UP_MS is given up and its
// link closed, so the next message cannot follow a cut one. A peer that
// reads slowly but reads is waited for: bytes sent, or the queue shrinking
// while the message waits for room to start, count as progress. Only this
// channel's writer waits; the other channel's lock is not held. The wait
// ends at once when the program stops or quits, or the host leaves; what
// the socket takes at that moment is still sent (a reply owed for work done
// before a quit), but nothing waits for more room.
int CEthernetServer::SendAll(int client, const unsigned char* pData, int iLength, int iSent)
{
    long long giveUp = NowMs() + SEND_GIVE_UP_MS;
    int sent = iSent;
    int lastQueued = -1;
    while (sent < iLength) {
        const bool bQuitting = !m_bRun || g_Quit;
        int queued = -1;
        const bool bTry = sent > 0 || HasRoomFor(client, iLength, &queued);
        if (!bTry && queued >= 0) {
            if (lastQueued >= 0 && queued < lastQueued)
                giveUp = NowMs() + SEND_GIVE_UP_MS;
            lastQueued = queued;
        }
        if (bTry) {
            ssize_t n = send(client, pData + sent, static_cast<size_t>(iLength - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<int>(n);
                giveUp = NowMs() + SEND_GIVE_UP_MS;
                continue;
            }
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                SendFailed(client);
                return sent;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
        }
        if (bQuitting)
            break;
        const long long left = giveUp - NowMs();
        if (left <= 0)
            break;
        // Without a send tried only a closed link ends the pause early.
        pollfd pfd = {client, static_cast<short>(bTry ? POLLOUT : 0), 0};
        poll(&pfd, 1, static_cast<int>(left < SEND_WAIT_MS ? left : static_cast<long long>(SEND_WAIT_MS)));
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))
            return sent;
    }
    if (sent < iLength && m_bRun && !g_Quit) {
        LogError("CEthernetServer::Write sent:%d, expected:%d", sent, iLength - sent);
        CloseLink(client);
    }
    return sent;
}

void CEthernetServer::SendFailed(int client)
{
    if (client == m_hMainEnded.load())
        return;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Connection closing due to remote computer.\n");
    CloseLink(client);
}

CEthernetServer::SHeldFor CEthernetServer::HeldForOf(int channel, unsigned uClient)
{
    SHeldFor now = {uClient, m_auClient[1].load(), channel == 0 ? m_uUrgentReplyMain.load() : 0u, 0u, URGENT_TIED,
                    NowMs()};
    if (channel == 0)
        return now;
    std::lock_guard<std::mutex> peers(m_PeerLock);
    if (m_Tie.uMain == 0 || m_Tie.uMain != m_auClient[0].load() + 1)
        return now;
    now.uTieMain = m_Tie.uMain;
    DecideTieLocked();
    if (m_Tie.bDecided)
        now.uTieUrgent = m_Tie.uUrgent + (m_Tie.bNext ? 1u : 0u);
    return now;
}

// Never waits. The first held message starts only with room for it whole;
// the host's progress (bytes taken, or its queue shrinking before the start)
// puts the give-up off, as SendAll does.
bool CEthernetServer::PushHeld(int channel, int client)
{
    SHeld& held = m_aHeld[channel];
    const unsigned owner = m_auClient[channel].load();
    for (;;) {
        size_t sent = 0;
        std::vector<unsigned char>* front = held.Front(HeldForOf(channel, owner), &sent);
        if (!front)
            return true;
        const int length = static_cast<int>(front->size());
        int queued = -1;
        const bool bTry = sent > 0 || HasRoomFor(client, length, &queued);
        const ssize_t n =
            bTry ? send(client, front->data() + sent, front->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        const int error = bTry ? errno : EAGAIN;
        std::lock_guard<std::mutex> guard(held.m_Lock);
        if (n > 0) {
            held.m_uFrontSent += static_cast<size_t>(n);
            held.m_llGiveUp = NowMs() + SEND_GIVE_UP_MS;
            if (held.m_uFrontSent == front->size())
                held.PopFront();
            continue;
        }
        if (n < 0 && (error == EPIPE || error == ECONNRESET)) {
            SendFailed(client);
            held.DropStaleLocked(HeldForOf(channel, owner + 1));
            return true;
        }
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
            if (queued >= 0 && held.m_iLastQueued >= 0 && queued < held.m_iLastQueued)
                held.m_llGiveUp = NowMs() + SEND_GIVE_UP_MS;
            if (queued >= 0)
                held.m_iLastQueued = queued;
            if (NowMs() < held.m_llGiveUp)
                return false;
            LogError("CEthernetServer::Write sent:%d, expected:%d", static_cast<int>(sent),
                     length - static_cast<int>(sent));
        }
        CloseLink(client);
        held.DropStaleLocked(HeldForOf(channel, owner + 1));
        return true;
    }
}

bool CEthernetServer::SendHeld(int channel, int client)
{
    SHeld& held = m_aHeld[channel];
    const unsigned owner = m_auClient[channel].load();
    for (;;) {
        size_t sent = 0;
        std::vector<unsigned char>* front = held.Front(HeldForOf(channel, owner), &sent);
        if (!front)
            return true;
        const int length = static_cast<int>(front->size());
        const bool bWhole = SendAll(client, front->data(), length, static_cast<int>(sent)) == length;
        std::lock_guard<std::mutex> guard(held.m_Lock);
        if (!bWhole) {
            held.DropStaleLocked(HeldForOf(channel, owner + 1));
            return false;
        }
        held.PopFront();
    }
}

bool CEthernetServer::FlushHeld()
{
    bool bEmpty = true;
    for (std::atomic<int>* slot : {&m_hMainClient, &m_hUrgentClient}) {
        const int channel = ChannelOf(slot, &m_hMainClient);
        std::unique_lock<std::mutex> writer(WriteLockOf(slot), std::try_to_lock);
        if (writer.owns_lock()) {
            const int client = slot->load();
            if (client >= 0 && client != m_hMainEnded.load())
                PushHeld(channel, client);
            else
                m_aHeld[channel].DropStale(HeldForOf(channel, m_auClient[channel].load() + (client >= 0 ? 1u : 0u)));
        }
        std::lock_guard<std::mutex> guard(m_aHeld[channel].m_Lock);
        bEmpty = bEmpty && m_aHeld[channel].m_Messages.empty();
    }
    return bEmpty;
}

bool CEthernetServer::HasHeld()
{
    for (SHeld& held : m_aHeld) {
        std::lock_guard<std::mutex> guard(held.m_Lock);
        if (!held.m_Messages.empty())
            return true;
    }
    return false;
}

// A holding thread's write: into the socket at once when nothing is held
// before it and the socket has room for it whole, else held. It never takes
// the writer lock waiting: a writer that holds it may wait for the host.
int CEthernetServer::WriteOrHold(std::atomic<int>* pSlot, const unsigned char* pData, int iLength)
{
    const int channel = ChannelOf(pSlot, &m_hMainClient);
    SHeld& held = m_aHeld[channel];
    std::unique_lock<std::mutex> writer(WriteLockOf(pSlot), std::try_to_lock);
    // The client before its socket (CloseClient changes them the other way
    // round): a message of a client closed meanwhile is held for it, and
    // dropped.
    ETied tied = TIED_READY;
    const SLinkOwner asker = WriteOwner(channel, &tied);
    const unsigned owner = m_auClient[channel].load();
    const int client = pSlot->load();
    // A reply asked on urgent for its host's main the head has not taken
    // yet (none there, or the departed host's still closing): held for it.
    const unsigned later = asker.auClient[channel];
    if (channel == 0 && asker.bSet && asker.iAsked != channel && asker.auClient[channel] != ~0u &&
        (Before(owner, later) || (client < 0 && later == owner))) {
        if (!Hold(&held, SHeldMessage{std::vector<unsigned char>(pData, pData + iLength), later, asker.auClient[1]}, 0))
            return 0;
        g_MainLoopWake.Signal();
        return iLength;
    }
    // An urgent reply to a main whose urgent client is not there yet, or
    // not yet known: held for that client, never sent to the one there.
    if (tied == TIED_WAIT) {
        SHeldMessage message{std::vector<unsigned char>(pData, pData + iLength), 0u};
        message.uTieMain = asker.auClient[0] + 1;
        message.llGiveUp = NowMs() + URGENT_CLOSE_WAIT_MS;
        if (!Hold(&held, std::move(message), 0))
            return 0;
        g_MainLoopWake.Signal();
        return iLength;
    }
    if (client < 0 || client == m_hMainEnded.load() || !OwnerHolds(channel, asker))
        return -1;
    size_t sent = 0;
    if (writer.owns_lock() && PushHeld(channel, client)) {
        int queued = -1;
        ssize_t n = 0;
        if (HasRoomFor(client, iLength, &queued))
            n = send(client, pData, static_cast<size_t>(iLength), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == iLength)
            return iLength;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            SendFailed(client);
            return 0;
        }
        sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (!Hold(&held, SHeldMessage{std::vector<unsigned char>(pData, pData + iLength), owner, ~0u}, sent)) {
        // A host that takes nothing while it is sent more: its link ends,
        // as past the time bound, and the reader closes it.
        LogError("Host holds more than %d bytes on the %s channel: its link ends", static_cast<int>(HOST_HELD_BYTES_MAX),
                 channel == 0 ? "main" : "urgent");
        CloseLink(client);
        return 0;
    }
    // The parsing thread sends it on (FlushHeld): it may be waiting idle.
    g_MainLoopWake.Signal();
    return iLength;
}

bool CEthernetServer::Hold(SHeld* pHeld, SHeldMessage message, size_t uSent)
{
    std::lock_guard<std::mutex> guard(pHeld->m_Lock);
    SHeld& held = *pHeld;
    // One already begun in the stream is always kept: it must end whole.
    if (uSent == 0 && held.m_uBytes + message.bytes.size() > HOST_HELD_BYTES_MAX)
        return false;
    held.m_uBytes += message.bytes.size();
    if (uSent > 0) {
        // Its first bytes are in the stream: it goes before what another
        // holding thread queued since PushHeld found nothing (none of that
        // is sent: this thread has the writer lock).
        held.m_Messages.push_front(std::move(message));
        held.m_uFrontSent = uSent;
        held.m_llGiveUp = NowMs() + SEND_GIVE_UP_MS;
        held.m_iLastQueued = -1;
        return true;
    }
    if (held.m_Messages.empty()) {
        held.m_uFrontSent = 0;
        held.m_llGiveUp = NowMs() + SEND_GIVE_UP_MS;
        held.m_iLastQueued = -1;
    }
    held.m_Messages.push_back(std::move(message));
    return true;
}

int CEthernetServer::Write(const void* pBuffer, int iLength, int bUrgent, int iPeers)
{
    // A test-mark replay's replies never get here (the parser answers
    // them to nobody); everything else goes out while it runs.
    if (iLength <= 0)
        return 0;
    // The bridge first, as before; its pipe never waits.
    const int toBridge = KorCommWrite(pBuffer, iLength, iPeers);
    if (iPeers == SEND_TO_BRIDGE)
        return toBridge;
    std::atomic<int>* slot = bUrgent ? &m_hUrgentClient : &m_hMainClient;
    // The caller's buffer stays as it was: a reply may be sent twice (to the
    // bridge and here) or read again after the send.
    const int words = ScrambleWordsOf(iLength);
    unsigned char small[256];
    std::vector<unsigned char> large;
    unsigned char* copy = small;
    if (static_cast<size_t>(words) * 4 > sizeof(small)) {
        large.assign(static_cast<size_t>(words) * 4, 0);
        copy = large.data();
    } else {
        memset(small, 0, sizeof(small));
    }
    memcpy(copy, pBuffer, static_cast<size_t>(iLength));
    ScrambleBuffer(copy, words);
    const int channel = ChannelOf(slot, &m_hMainClient);
    if (t_uHeldChannels & (1u << channel))
        return WriteOrHold(slot, copy, iLength);
    // Before the writer lock: the urgent close that decides a tie takes it.
    const SLinkOwner owner = AwaitWriteOwner(channel);
    std::lock_guard<std::mutex> guard(WriteLockOf(slot));
    const int client = slot->load();
    if (client < 0 || client == m_hMainEnded.load() || !OwnerHolds(channel, owner))
        return -1;
    // What the parsing thread holds was written before this.
    if (!SendHeld(ChannelOf(slot, &m_hMainClient), client))
        return 0;
    return SendAll(client, copy, iLength);
}

CReplyOwnerScope::CReplyOwnerScope(const SLinkOwner& owner) : m_Outer(t_ReplyOwner) { t_ReplyOwner = owner; }

CReplyOwnerScope::~CReplyOwnerScope() { t_ReplyOwner = m_Outer; }

SLinkOwner EthernetOwnerOf(long long llStored)
{
    CEthernetServer* server = g_pStartedServer;
    return server ? server->OwnerOf(llStored) : SLinkOwner{{0u, 0u}, 0, false};
}

void HoldHostWritesOnThisThread() { t_uHeldChannels = (1u << 0) | (1u << 1); }  // main and urgent

int EthernetWriteCallback(const void* pBuffer, int iLength, int bUrgent, int iPeers)
{
    CEthernetServer* server = g_pStartedServer;
    return server ? server->Write(pBuffer, iLength, bUrgent, iPeers) : -1;
}
