/*
 * Serves one host on each of two TCP ports with one thread per port. Each thread polls its client,
 * or its listening socket while it has none; main bytes go to the ring at m_pVecBuffer, urgent
 * bytes straight to the callback on the receiving thread. Sending from any thread meets in Write
 * under g_WriteLock, the lock CloseClient also takes, so a socket is not closed in the middle of a
 * send. Stopping clears m_bRun, wakes both threads through a pipe and joins them before the
 * handles are closed.
 */
#include "FpgaCodes.h"
#include "EthernetServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Device.h"
#include "HostProtocol.h"
#include "Log.h"
#include "Platform.h"
#include "ProgramFlags.h"
#include "Scrambler.h"

namespace {

// EthernetWriteCallback is a plain function without a context argument, so it finds its server
// here.
std::atomic<CEthernetServer*> g_pStartedServer(nullptr);

enum {
    // Must not exceed m_acMainBuf (2000 bytes) or m_acUrgentBuf (4096), since both receive loops
    // read this much at once.
    RECV_CHUNK = 2000,
    STATUS_PERIOD_MS = 500,
    SEND_RETRIES = 500,
};

// Leaves -1 behind, so closing the same slot again does nothing.
void CloseHandle(int* pHandle)
{
    if (*pHandle >= 0)
        close(*pHandle);
    *pHandle = -1;
}

// The steady clock does not jump when the system time is set, so the status period stays even.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CEthernetServer::CEthernetServer()
    : m_pfnUrgent(nullptr), m_wMainPort(MAIN_PORT), m_wUrgentPort(URGENT_PORT), m_hMainListen(-1),
      m_hUrgentListen(-1), m_hMainClient(-1), m_hUrgentClient(-1), m_pVecBuffer(nullptr), m_bRun(0),
      m_hComm_Out(-1), m_hComm_Out_Urgent(-1), m_hComm_In(-1), m_aiWake{-1, -1}
{
    // Non-blocking, because StopServer drains the pipe by reading until nothing is left; a
    // blocking read would hang there.
    if (pipe2(m_aiWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        LogError("socket() in CEthernetServer constructor");
        DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_FATAL);
        exit(1);
    }
}

CEthernetServer::~CEthernetServer()
{
    // The threads poll the wake-up pipe, so they must have ended before it is closed.
    StopServer();
    CloseHandle(&m_aiWake[0]);
    CloseHandle(&m_aiWake[1]);
    // A failed exchange overwrites its expected value, hence the local copy. The pointer is
    // cleared only if it still names this server, not one started later.
    CEthernetServer* self = this;
    g_pStartedServer.compare_exchange_strong(self, nullptr);
}

bool CEthernetServer::SetUrgentCallback(UrgentDataCallbackFn callback)
{
    m_pfnUrgent = callback;
    return callback != nullptr;
}

bool CEthernetServer::OpenBridgePipes()
{
    // With O_NONBLOCK a FIFO opens for reading at once, even while nobody has it open for writing.
    m_hComm_Out = DevOpen("/home/com_out", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_hComm_Out < 0) {
        LogError("Could not open m_hComm_Out pipe");
        return false;
    }
    m_hComm_Out_Urgent = DevOpen("/home/com_out_urg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_hComm_Out_Urgent < 0) {
        LogError("Could not open m_hComm_Out_Urgent pipe");
        return false;
    }
    return true;
}

bool CEthernetServer::StartServer()
{
    g_pStartedServer = this;
    // A dropped host shows as a failed send; the writer gives up on its own.
    signal(SIGPIPE, SIG_IGN);
    // The old threads must be joined first: assigning to a std::thread that is still joinable ends
    // the program.
    if (IsRunning())
        StopServer();
    if (!OpenBridgePipes())
        return false;
    if (!SetupServer(&m_hMainListen, m_wMainPort, false))
        return false;
    // Set before the thread starts, otherwise its loop could see 0 and end at once.
    m_bRun = 1;
    m_MainThread = std::thread(&CEthernetServer::MainServer, this);
    if (!SetupServer(&m_hUrgentListen, m_wUrgentPort, true))
        return false;
    m_UrgentThread = std::thread(&CEthernetServer::UrgentServer, this);
    return true;
}

int CEthernetServer::StopServer()
{
    // Cleared before the wake-up byte is written, so a thread that wakes finds the loop condition
    // false.
    m_bRun = 0;
    if (m_aiWake[1] >= 0) {
        // One byte wakes both threads, as neither reads it and the pipe stays readable.
        char b = 1;
        (void)!write(m_aiWake[1], &b, 1);
    }
    if (m_UrgentThread.joinable())
        m_UrgentThread.join();
    if (m_MainThread.joinable())
        m_MainThread.join();
    char drain[16];
    // A byte left here would make every poll after a restart return immediately.
    while (m_aiWake[0] >= 0 && read(m_aiWake[0], drain, sizeof(drain)) > 0) {
    }
    CloseHandle(&m_hComm_Out_Urgent);
    CloseHandle(&m_hComm_Out);
    CloseHandle(&m_hComm_In);
    CloseClient(&m_hUrgentClient);
    CloseHandle(&m_hUrgentListen);
    CloseClient(&m_hMainClient);
    CloseHandle(&m_hMainListen);
    return 1;
}

// The slot is written only once the socket is listening; each failing step that returns false
// closes the socket first.
bool CEthernetServer::SetupServer(int* pSlot, unsigned short port, bool bNoDelay)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LogError("socket() in SetupServer :%d", errno);
        return false;
    }
    int on = 1;
    // SO_REUSEADDR lets a restart bind the port while old connections are still in TIME_WAIT.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        close(s);
        return false;
    }
    // Set on the listening socket; on Linux the accepted sockets inherit it, so small urgent
    // replies are not held back to be merged.
    if (bNoDelay && setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        LogError("Cant set TCP_NODELAY");
        close(s);
        return false;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    std::string bind = GetBindAddress();
    // inet_pton gives 1 only for a valid dotted address. The global bind needs its "::" because
    // the local string has the same name.
    if (inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        LogError("bind call failure");
        close(s);
        return false;
    }
    // Keeps accept4 from blocking if the waiting host has gone between the poll and the accept.
    if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0)
        LogError("Unable to put client sock into non-blocking mode");
    if (listen(s, 1) != 0) {
        LogError("listen call failed");
        close(s);
        return false;
    }
    LogSyslog(LOG_INFO, "Server listening on %s:%d", bind.c_str(), port);
    *pSlot = s;
    return true;
}

int CEthernetServer::WaitReadable(int listenSocket, int client, int timeoutMs, bool* pListen, bool* pClient)
{
    // Only one of the two sockets is watched. While a client is connected the listening socket is
    // left out, so a second host waits in the backlog until the first has gone.
    pollfd fds[3] = {{m_aiWake[0], POLLIN, 0}, {client >= 0 ? client : listenSocket, POLLIN, 0}, {-1, 0, 0}};
    int n = poll(fds, 2, timeoutMs);
    *pListen = n > 0 && client < 0 && (fds[1].revents & POLLIN);
    *pClient = n > 0 && client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
    return n;
}

bool CEthernetServer::AcceptClient(std::atomic<int>* pSlot, int listenSocket)
{
    // The receive loops read until EAGAIN, so the client must be non-blocking; accept4 does not
    // take that over from the listening socket.
    int c = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0)
        return false;
    *pSlot = c;
    return true;
}

void CEthernetServer::CloseClient(std::atomic<int>* pSlot)
{
    // Under the write lock: a writer never sends on a socket being closed.
    g_WriteLock.Lock();
    // The exchange hands the descriptor to one caller only, so it is closed once.
    int c = pSlot->exchange(-1);
    if (c >= 0)
        close(c);
    g_WriteLock.Unlock();
}

void CEthernetServer::MainServer()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Ethernet Server Thread is %d\n", static_cast<int>(gettid()));
    while (m_bRun) {
        bool listenReady = false;
        bool clientReady = false;
        int n = WaitReadable(m_hMainListen, m_hMainClient, 1000, &listenReady, &clientReady);
        if (n < 0 && errno != EINTR && m_bRun && !g_Quit)
            LogError(" Talvex-EthMainServer Server socket error on select function, errno:%d", errno);
        if (listenReady)
            AcceptClient(&m_hMainClient, m_hMainListen);
        // Only 0 means that the connection is over; a round that read nothing but should keep its
        // client returns 1.
        if (clientReady && ReceiveMainData(m_hMainClient) == 0)
            CloseClient(&m_hMainClient);
    }
}

int CEthernetServer::ReceiveMainData(int handle)
{
    int total = 0;
    for (;;) {
        CCircBuffer* ring = m_pVecBuffer;
        if (!ring)
            return 1;
        // Reads only while a whole chunk fits: with a ring of 100000 it stops above 97999 bytes.
        // The rest stays in the socket, so TCP slows the host down and nothing is lost.
        if (ring->GetCount() > ring->m_iSize - (RECV_CHUNK + 1)) {
            // The socket stays readable, so the next poll returns at once; the pause keeps this
            // thread from spinning.
            usleep(100);
            return 1;
        }
        ssize_t got = recv(handle, m_acMainBuf, RECV_CHUNK, 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return total > 0 ? total : 1;
            if (errno != ECONNRESET)
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "recvfrom() failed, errno:%d\n", errno);
            return total;
        }
        // If data came before the end of the stream, total is positive and the client stays for
        // one more round, whose first recv gives 0 again.
        if (got == 0)
            return total;
        int len = static_cast<int>(got);
        if (!ring->Write(m_acMainBuf, &len))
            LogError("CEthernetServer m_pVecBuffer OverFlow!");
        total += static_cast<int>(got);
    }
}

void CEthernetServer::UrgentServer()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Ethernet Server Urgent Thread is %d\n",
             static_cast<int>(gettid()));
    long long lastStatus = NowMs();
    while (m_bRun) {
        if (m_hUrgentClient < 0) {
            DevIoctl(fdXil, FPGA_STATUS_SET, 4);
            DevIoctl(fdXil, FPGA_STATUS_CLEAR, 4);
        } else if (NowMs() - lastStatus >= STATUS_PERIOD_MS) {
            DevIoctl(fdXil, FPGA_STATUS_SET, 1);
            SendStatusFrame();
            DevIoctl(fdXil, FPGA_STATUS_CLEAR, 1);
            // Taken after the send, so a slow send moves the next frame back instead of causing a
            // burst.
            lastStatus = NowMs();
        }
        bool listenReady = false;
        bool clientReady = false;
        // 500 / 5 = 100 ms, so an idle loop sends a status frame at most about 100 ms late.
        int n = WaitReadable(m_hUrgentListen, m_hUrgentClient, STATUS_PERIOD_MS / 5, &listenReady, &clientReady);
        if (n < 0 && errno != EINTR && m_bRun && !g_Quit)
            LogError("Talvex-EthUrgentServer Server socket error on select function, errno:%d", errno);
        // A new host gets its first status frame a full period after it connects.
        if (listenReady && AcceptClient(&m_hUrgentClient, m_hUrgentListen))
            lastStatus = NowMs();
        if (clientReady && ReceiveUrgentData(m_hUrgentClient) == 0)
            CloseClient(&m_hUrgentClient);
    }
}

int CEthernetServer::ReceiveUrgentData(int handle)
{
    int total = 0;
    for (;;) {
        ssize_t got = recv(handle, m_acUrgentBuf, RECV_CHUNK, 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return total > 0 ? total : 1;
            if (errno != ECONNRESET)
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "recvfrom() failed, errno:%d\n", errno);
            return total;
        }
        if (got == 0)
            return total;
        UrgentDataCallbackFn callback = m_pfnUrgent;
        // Runs on this thread, so status frames wait while a message is handled. Without a
        // callback the bytes are read and dropped.
        if (callback)
            callback(m_acUrgentBuf, static_cast<int>(got));
        total += static_cast<int>(got);
    }
}

void CEthernetServer::SendStatusFrame()
{
    unsigned char frame[DATA_HEADER_SIZE];
    EncodeDataHeader(frame, SDataHeader{DATA_CODE_HEAD_STATUS, static_cast<uint32_t>(HeadStatusState()), 0});
    Write(frame, DATA_HEADER_SIZE, 1, 0);
}

int CEthernetServer::WriteToBridge(const void* pBuffer, int iLength, int bToBridge)
{
    if (!bToBridge || !g_CommBridgeRunning || iLength <= 0)
        return 0;
    // Opened on first use and kept until StopServer. A FIFO without a reader refuses this open, so
    // the next message tries again.
    if (m_hComm_In < 0)
        m_hComm_In = DevOpen("/home/com_in", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_hComm_In < 0)
        return 0;
    const char* p = static_cast<const char*>(pBuffer);
    int sent = 0;
    // Up to 500 tries with 100 µs pauses, about 50 ms for a full pipe; the wait also ends when the
    // bridge stops running.
    for (int tries = 0; sent < iLength && tries < SEND_RETRIES && g_CommBridgeRunning; ++tries) {
        ssize_t n = write(m_hComm_In, p + sent, static_cast<size_t>(iLength - sent));
        if (n > 0)
            sent += static_cast<int>(n);
        else
            usleep(100);
    }
    if (sent < iLength)
        LogError("CKorComm::Write sent:%d, expected:%d", sent, iLength - sent);
    return sent;
}

int CEthernetServer::Write(const void* pBuffer, int iLength, int bUrgent, int bToBridge)
{
    if (iLength <= 0)
        return 0;
    g_WriteLock.Lock();
    // Tested before the bridge's copy, so a test mark silences both ways.
    if (TestProgramFlags(PROGFLAG_TEST_MARK)) {
        g_WriteLock.Unlock();
        return 0;
    }
    // Comes before the client check: the bridge gets its copy even when no host is connected, and
    // its result does not change the return value.
    WriteToBridge(pBuffer, iLength, bToBridge);
    int client = bUrgent ? m_hUrgentClient.load() : m_hMainClient.load();
    if (client < 0) {
        g_WriteLock.Unlock();
        return -1;
    }
    // The caller's buffer stays as it was: a reply may be sent twice (to the
    // bridge and here) or read again after the send.
    std::vector<unsigned char> copy(static_cast<size_t>(ScrambleWordsOf(iLength)) * 4, 0);
    // The scrambler works on 4-byte words, so the tail is filled with zeros, but only iLength
    // bytes are sent.
    memcpy(copy.data(), pBuffer, static_cast<size_t>(iLength));
    ScrambleBuffer(copy.data(), ScrambleWordsOf(iLength));
    int sent = 0;
    for (int tries = 0; sent < iLength && tries <= SEND_RETRIES; ++tries) {
        ssize_t n = send(client, copy.data() + sent, static_cast<size_t>(iLength - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
        } else {
            // The socket's buffer is full: wait up to 10 ms for room. With 501 tries a stalled
            // host can hold g_WriteLock for about 5 seconds, and writers of both channels wait
            // with it.
            pollfd pfd = {client, POLLOUT, 0};
            poll(&pfd, 1, 10);
        }
    }
    if (sent < iLength)
        LogError("CEthernetServer::Write sent:%d, expected:%d", sent, iLength - sent);
    g_WriteLock.Unlock();
    return sent;
}

int EthernetWriteCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge)
{
    CEthernetServer* server = g_pStartedServer;
    return server ? server->Write(pBuffer, iLength, bUrgent, bToBridge) : -1;
}
