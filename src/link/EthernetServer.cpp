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

std::atomic<CEthernetServer*> g_pStartedServer(nullptr);

namespace {

enum {
    RECV_CHUNK = 2000,
    STATUS_PERIOD_MS = 500,
    MAIN_SELECT_MS = 120500,
    SEND_GIVE_UP_MS = 5000,
    SEND_WAIT_MS = 10,
};

void CloseHandle(int* pHandle)
{
    if (*pHandle >= 0)
        close(*pHandle);
    *pHandle = -1;
}

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CEthernetServer::CEthernetServer()
    : m_pfnUrgent(nullptr), m_wMainPort(MAIN_PORT), m_wUrgentPort(URGENT_PORT), m_InterfaceAddress{}, m_aIpRanges{},
      m_hMainListen(-1), m_hUrgentListen(-1), m_hMainClient(-1), m_hUrgentClient(-1), m_hInterface(-1),
      m_pVecBuffer(nullptr), m_bRun(0), m_bExtRun(0), m_bUseSecurity(0), m_hComm_Out(-1), m_hComm_Out_Urgent(-1),
      m_hComm_In(-1), m_aiWake{-1, -1}, m_aiExtWake{-1, -1}, m_hComm_Out_Keep(-1), m_hComm_Out_Urgent_Keep(-1)
{
    m_hInterface = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_hInterface < 0 || pipe2(m_aiWake, O_CLOEXEC | O_NONBLOCK) != 0 ||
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
    for (int* p : {&m_aiWake[0], &m_aiWake[1], &m_aiExtWake[0], &m_aiExtWake[1]})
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
    pollfd fds[2] = {{pWake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0)
        return false;
    return (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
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
    m_bRun = 1;
    m_MainThread = std::thread(&CEthernetServer::EthMainServer, this);
    if (!SetupServer(&m_hUrgentListen, m_wUrgentPort, true))
        return false;
    m_UrgentThread = std::thread(&CEthernetServer::EthUrgentServer, this);
    return true;
}

int CEthernetServer::StopServer()
{
    StopExtCommServers();
    m_bRun = 0;
    Wake(m_aiWake);
    if (m_UrgentThread.joinable())
        m_UrgentThread.join();
    if (m_MainThread.joinable())
        m_MainThread.join();
    DrainWake(m_aiWake);
    CloseClient(&m_hUrgentClient);
    CloseHandle(&m_hUrgentListen);
    CloseClient(&m_hMainClient);
    CloseHandle(&m_hMainListen);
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
        LogError("bind call failure");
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

bool CEthernetServer::LoadIpRanges()
{
    memset(m_aIpRanges, 0, sizeof(m_aIpRanges));
    CSysParams* params = GetSysParams();
    int loaded = 0;
    for (int i = 0; i < CLIENT_RANGE_COUNT; ++i) {
        CString key;
        key.Format("TalIpRange%d", i);
        unsigned range[2] = {0, 0};
        if (params->GetIPRange(key, range) != SYSPARAM_OK)
            break;
        m_aIpRanges[i] = SIpRange{range[0], range[1]};
        loaded = i + 1;
    }
    return loaded > 0;
}

bool CEthernetServer::IsValidClient(unsigned uAddress) const
{
    return ::IsValidClient(m_aIpRanges, CLIENT_RANGE_COUNT, uAddress) != 0;
}

bool CEthernetServer::AcceptClient(std::atomic<int>* pSlot, int listenSocket)
{
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    int c = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (c < 0)
        return false;
    *pSlot = c;
    int security = 0;
    if (GetSysParams()->GetValue("TalUseSecurity", &security) != SYSPARAM_OK)
        security = 0;
    m_bUseSecurity = security;
    if (security) {
        LoadIpRanges();
        if (!IsValidClient(peer.sin_addr.s_addr)) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof(dotted));
            LogError("IP Address: %s is not a valid client.", dotted);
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
    return ok;
}

void CEthernetServer::CloseClient(std::atomic<int>* pSlot)
{
    // Under the write lock: a writer never sends on a socket being closed.
    g_WriteLock.Lock();
    int c = pSlot->exchange(-1);
    if (c >= 0)
        close(c);
    g_WriteLock.Unlock();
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
    while (m_bRun) {
        const int client = m_hMainClient;
        const bool ready = WaitReadable(client >= 0 ? client : m_hMainListen, m_aiWake, MAIN_SELECT_MS);
        if (!m_bRun)
            break;
        if (!ready)
            continue;
        if (client < 0) {
            if (AcceptClient(&m_hMainClient, m_hMainListen)) {
                SetClientIndicator(1);
            } else if (m_hMainClient >= 0) {
                SetClientIndicator(0);
                CloseClient(&m_hMainClient);
            }
        } else if (ReceiveMainData(client) == 0) {
            SetClientIndicator(0);
            CloseClient(&m_hMainClient);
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
    long long lastStatus = NowMs();
    while (m_bRun) {
        const int client = m_hUrgentClient;
        int timeoutMs = STATUS_PERIOD_MS;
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
        const bool ready = WaitReadable(client >= 0 ? client : m_hUrgentListen, m_aiWake, timeoutMs);
        if (!m_bRun)
            break;
        if (!ready)
            continue;
        if (client < 0) {
            if (AcceptClient(&m_hUrgentClient, m_hUrgentListen))
                lastStatus = NowMs();
            else
                CloseClient(&m_hUrgentClient);
        } else if (ReceiveUrgentData(client) == 0) {
            CloseClient(&m_hUrgentClient);
            NoteHostLeft(HOST_LEFT_URGENT);
        }
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Eth Urgent Server quitting...\n");
}

int CEthernetServer::ReceiveMainData(int handle) { return ReceiveInto(handle, false, m_acMainBuf, RECV_CHUNK, false); }

int CEthernetServer::ReceiveUrgentData(int handle)
{
    return ReceiveInto(handle, true, m_acUrgentBuf, RECV_CHUNK, false);
}

// Reads until the socket or pipe is drained. Result: the bytes received in
// this call (at least 1 while the peer is there), 0 when it closed or failed.
int CEthernetServer::ReceiveInto(int handle, bool bUrgent, char* pBuffer, int iChunk, bool bPipe)
{
    int total = 0;
    for (;;) {
        CCircBuffer* ring = m_pVecBuffer;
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
        ssize_t got = bPipe ? read(handle, pBuffer, static_cast<size_t>(iChunk)) : recv(handle, pBuffer, static_cast<size_t>(iChunk), 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return total > 0 ? total : 1;
            if (errno != ECONNRESET)
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "recvfrom() failed, errno:%d\n", errno);
            return total;
        }
        if (got == 0)
            return total;
        int len = static_cast<int>(got);
        if (bUrgent) {
            UrgentDataCallbackFn callback = m_pfnUrgent;
            if (callback)
                callback(pBuffer, len, bPipe ? URGENT_FROM_BRIDGE : URGENT_FROM_HOST);
        } else if (!ring->Write(pBuffer, &len)) {
            LogError(bPipe ? "CCommServer m_pMHBuffer OverFlow!" : "CEthernetServer m_pVecBuffer OverFlow!");
        }
        total += static_cast<int>(got);
    }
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
// stream. One larger than half the queue starts on an empty queue.
bool HasRoomFor(int client, int iLength)
{
    int queued = 0;
    int size = 0;
    socklen_t length = sizeof(size);
    if (ioctl(client, SIOCOUTQ, &queued) != 0 || getsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0)
        return true;
    return queued == 0 || queued + iLength <= size / 2;
}

// The link is closed as a dropped host's is: its reader sees the end and
// closes the socket, and a later write finds it shut at once.
void CloseLink(int client) { shutdown(client, SHUT_RDWR); }

}  // namespace

// Bounded: a peer that takes nothing for SEND_GIVE_UP_MS is given up and its
// link closed, so the next message cannot follow a cut one and the write lock
// is held that long once, not once per message.
int CEthernetServer::SendAll(int client, const unsigned char* pData, int iLength)
{
    const long long giveUp = NowMs() + SEND_GIVE_UP_MS;
    int sent = 0;
    while (sent < iLength) {
        const bool bTry = sent > 0 || HasRoomFor(client, iLength);
        if (bTry) {
            ssize_t n = send(client, pData + sent, static_cast<size_t>(iLength - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<int>(n);
                continue;
            }
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Connection closing due to remote computer.\n");
                CloseLink(client);
                return sent;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
        }
        const long long left = giveUp - NowMs();
        if (left <= 0)
            break;
        // Without a send tried only a closed link ends the pause early.
        pollfd pfd = {client, static_cast<short>(bTry ? POLLOUT : 0), 0};
        poll(&pfd, 1, static_cast<int>(left < SEND_WAIT_MS ? left : static_cast<long long>(SEND_WAIT_MS)));
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))
            return sent;
    }
    if (sent < iLength) {
        LogError("CEthernetServer::Write sent:%d, expected:%d", sent, iLength - sent);
        CloseLink(client);
    }
    return sent;
}

int CEthernetServer::Write(const void* pBuffer, int iLength, int bUrgent, int bToBridge)
{
    if (iLength <= 0)
        return 0;
    g_WriteLock.Lock();
    if (TestProgramFlags(PROGFLAG_TEST_MARK)) {
        g_WriteLock.Unlock();
        return 0;
    }
    KorCommWrite(pBuffer, iLength, bToBridge);
    int client = bUrgent ? m_hUrgentClient.load() : m_hMainClient.load();
    if (client < 0) {
        g_WriteLock.Unlock();
        return -1;
    }
    // The caller's buffer stays as it was: a reply may be sent twice (to the
    // bridge and here) or read again after the send.
    std::vector<unsigned char> copy(static_cast<size_t>(ScrambleWordsOf(iLength)) * 4, 0);
    memcpy(copy.data(), pBuffer, static_cast<size_t>(iLength));
    ScrambleBuffer(copy.data(), ScrambleWordsOf(iLength));
    int sent = SendAll(client, copy.data(), iLength);
    g_WriteLock.Unlock();
    return sent;
}

int EthernetWriteCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge)
{
    CEthernetServer* server = g_pStartedServer;
    return server ? server->Write(pBuffer, iLength, bUrgent, bToBridge) : -1;
}
