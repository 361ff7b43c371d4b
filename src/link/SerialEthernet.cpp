/*
 * Runs a TCP client that turns a serial converter's byte stream into text lines. Connect looks up
 * the address, opens the socket within a time bound and starts a thread that moves received bytes
 * into the ring m_pSerialBuffer. ReadMessage, on the caller's thread, polls that ring for complete
 * lines, and Disconnect stops the thread before closing the socket. The ring is not created here:
 * the constructor leaves it null, and nothing is received until it is set.
 */
#include "SerialEthernet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Log.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "SysParamsDefaults.h"
#include "general.h"

CSerialEthernet* g_pSerialEthernet = nullptr;

namespace {

// The client on which Connect last ran: ReadMessage and Disconnect use its ring.
CSerialEthernet* g_pCurrentClient = nullptr;

}  // namespace

CSerialEthernet::CSerialEthernet()
    : m_hSocket(-1), m_ServerAddress{}, m_ReceiveBuffer{}, m_pSerialBuffer(nullptr), m_bRun(1), m_bConnected(0)
{
}

CSerialEthernet::~CSerialEthernet()
{
    // Joins the thread while the members it uses still exist; destroying a joinable std::thread
    // would end the program. The pointer is cleared afterwards because Disconnect still reads it.
    Disconnect();
    if (g_pCurrentClient == this)
        g_pCurrentClient = nullptr;
}

bool CSerialEthernet::ReadServerAddress(CString* pAddress)
{
    CSysParams* params = GetSysParams();
    if (params && params->GetValue("EthernetSerialClient", *pAddress) == SYSPARAM_OK)
        return true;
    LogError("Cannot read EthernetSerialClient from System Parameters");
    // Stores the default address for a later attempt, but this one still fails.
    if (params)
        params->SetValue("EthernetSerialClient", SPT_HOST, SerialServerAddress());
    return false;
}

bool CSerialEthernet::Connect(int timeoutMs)
{
    // Set before any check, so even a failed attempt, or one on a client already connected, makes
    // this the client whose ring ReadMessage reads.
    g_pCurrentClient = this;
    if (m_bConnected)
        return true;
    CString address;
    if (!ReadServerAddress(&address))
        return false;
    // OpenSocket may fail with the socket still open, so closing it is left to this caller. A
    // timeout of zero or less takes the default.
    if (!OpenSocket(address, timeoutMs > 0 ? timeoutMs : CONNECT_DEFAULT_MS)) {
        CloseSocket();
        return false;
    }
    if (StartReceiveThread() < 0) {
        CloseSocket();
        return false;
    }
    m_bConnected = 1;
    return true;
}

namespace {

// The outcome of a connect in progress: 0 when it is made, else the error
// (ETIMEDOUT once timeoutMs passed or an abort or the program's end came).
int WaitConnected(int fd, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int ready = 0;
    // Waits in slices of at most CONNECT_SLICE_MS, so an abort or the program's end is noticed
    // between polls. An interrupted poll counts as an empty slice.
    while (ready == 0 && Clock::now() < end && !GetAbortFlag() && !g_Quit) {
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd pfd = {fd, POLLOUT, 0};
        ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, CSerialEthernet::CONNECT_SLICE_MS)));
        if (ready < 0 && errno == EINTR)
            ready = 0;
    }
    int error = ETIMEDOUT;
    socklen_t length = sizeof(error);
    // A writable socket only means that the attempt has finished; a refused connection wakes poll
    // as well, and SO_ERROR tells the two apart.
    if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    return error;
}

}  // namespace

// A converter that does not answer ends the attempt after timeoutMs, not
// after the system's minutes of retries.
bool CSerialEthernet::ConnectWithin(int timeoutMs)
{
    const int flags = fcntl(m_hSocket, F_GETFL);
    // Non-blocking only for the connect, which then returns EINPROGRESS at once and leaves the
    // waiting to WaitConnected. The old flags come back afterwards, so recv waits by its own
    // timeout.
    fcntl(m_hSocket, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(m_hSocket, reinterpret_cast<sockaddr*>(&m_ServerAddress), sizeof(m_ServerAddress));
    if (rc != 0 && errno == EINPROGRESS) {
        const int error = WaitConnected(m_hSocket, timeoutMs);
        rc = error == 0 ? 0 : -1;
        errno = error;
    }
    // The fcntl call may overwrite errno, which OpenSocket's perror still has to print.
    const int saved = errno;
    fcntl(m_hSocket, F_SETFL, flags);
    errno = saved;
    return rc == 0;
}

bool CSerialEthernet::OpenSocket(const CString& address, int timeoutMs)
{
    m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_hSocket < 0) {
        LogError("KorCom cannot create socket SetupServer :%d", -1);
        return false;
    }
    m_ServerAddress = sockaddr_in{};
    m_ServerAddress.sin_family = AF_INET;
    m_ServerAddress.sin_port = htons(SERIAL_PORT);
    // The address must be dotted IPv4 text; inet_addr looks up no host names.
    m_ServerAddress.sin_addr.s_addr = inet_addr(address.m_pData ? address.m_pData : "");
    int one = 1;
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0) {
        LogError("Cant reuse socket address Socket");
        return false;
    }
    if (setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        LogError("Cant set TCP_NODELAY");
        return false;
    }
    if (!ConnectWithin(timeoutMs)) {
        perror("oops: SerialEthernet");
        LogError("Cant connect to Serial-Ethernet Server at IP: %s", address.m_pData ? address.m_pData : "");
        return false;
    }
    // The second field is in microseconds, so recv waits about half a millisecond before the
    // receive loop can look at m_bRun again.
    timeval timeout = {0, 500};
    if (setsockopt(m_hSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        LogError("Cant set socket recv timeout Socket");
        return false;
    }
    return true;
}

void CSerialEthernet::CloseSocket()
{
    if (m_hSocket >= 0)
        close(m_hSocket);
    m_hSocket = -1;
}

int CSerialEthernet::StartReceiveThread()
{
    // Must be set before the thread starts: Disconnect leaves it at 0, and ReceiveLoop would
    // return at once. The m_bConnected test in Connect keeps a running thread from being assigned
    // over, which would end the program.
    m_bRun = 1;
    m_Thread = std::thread(&CSerialEthernet::ReceiveLoop, this);
    return 1;
}

void CSerialEthernet::ReceiveLoop()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Serial Server Thread is %d\n",
             static_cast<int>(syscall(SYS_gettid)));
    while (m_bRun) {
        // Sleeps only after a round that brought nothing, and not when a stop was asked for
        // meanwhile.
        if (ReceiveData() == 0 && m_bRun)
            usleep(500);
    }
}

// Returns true only if it emptied the ring. A ring that holds a complete line is left for
// ReadMessage to drain.
bool CSerialEthernet::DropUnterminated()
{
    int length = 0;
    int held = m_pSerialBuffer->GetCount();
    // Above the high-water mark with no line: no reader will ever take it out.
    if (held <= m_pSerialBuffer->m_iSize - (RECEIVE_BYTES + 1) || m_pSerialBuffer->GetCrMessageLength(&length))
        return false;
    m_pSerialBuffer->Empty();
    LogError("m_pSerialBuffer holds no line, %d bytes dropped", held);
    return true;
}

int CSerialEthernet::ReceiveData()
{
    int total = 0;
    while (m_bRun && m_hSocket >= 0 && m_pSerialBuffer) {
        // Reads on only while at least RECEIVE_BYTES + 1 bytes of the ring are free. Otherwise the
        // data waits in the socket, where TCP holds the sender back; the result 1 makes
        // ReceiveLoop return here without its longer sleep.
        if (m_pSerialBuffer->GetCount() > m_pSerialBuffer->m_iSize - (RECEIVE_BYTES + 1) && !DropUnterminated()) {
            LogStdout("m_pSerialBuffer High Water\n");
            usleep(20);
            return 1;
        }
        ssize_t n = recv(m_hSocket, m_ReceiveBuffer, RECEIVE_BURST, 0);
        if (n < 0) {
            // EAGAIN is the ordinary end of a burst, when the receive timeout passed with no data,
            // so it is not logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNRESET && errno != EINTR) {
                LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "EthSerial recvfrom() failed, errno:%d\n", errno);
                perror("EthSerial-Receive");
            }
            return total;
        }
        if (n == 0)
            return total;
        int length = static_cast<int>(n);
        if (!m_pSerialBuffer->Write(m_ReceiveBuffer, &length))
            LogError("CSerialEthernet m_pSerialBuffer OverFlow!");
        total += static_cast<int>(n);
    }
    return total;
}

bool CSerialEthernet::ReadMessage(CString* pText, int timeoutMs)
{
    // Reads from the client that last ran Connect, which need not be this object. With no ring it
    // waits out the time and returns false.
    CSerialEthernet* client = g_pCurrentClient ? g_pCurrentClient : this;
    CCircBuffer* ring = client->m_pSerialBuffer;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int length = 0;
        // The reported length counts the line's final byte, which is cut off below: a line of 3
        // bytes gives a text of 2. The abort flag is looked at only after a miss, so a line
        // already waiting is still delivered.
        if (ring && Clock::now() <= end && ring->GetCrMessageLength(&length)) {
            std::string line(static_cast<size_t>(length), '\0');
            if (!ring->Read(&line[0], &length))
                return false;
            *pText = CString(line.data(), length - 1);
            return true;
        }
        usleep(500);
        if (Clock::now() > end || GetAbortFlag())
            return false;
    }
}

void CSerialEthernet::Disconnect()
{
    // The order matters: the flag stops the loop, shutdown wakes a recv in progress, and the join
    // ends all use of the descriptor before it is closed and its number can be reused. Calling
    // this again is harmless to the socket and thread, as both are checked first.
    m_bRun = 0;
    if (m_hSocket >= 0)
        shutdown(m_hSocket, SHUT_RDWR);
    if (m_Thread.joinable())
        m_Thread.join();
    CloseSocket();
    m_bConnected = 0;
    if (g_pCurrentClient && g_pCurrentClient->m_pSerialBuffer)
        g_pCurrentClient->m_pSerialBuffer->Empty();
}
