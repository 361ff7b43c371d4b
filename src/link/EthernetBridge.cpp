// The program's end of the bridge pipes: the readers of /home/com_out and
// /home/com_out_urg, the copy of replies into /home/com_in, and the DHCP
// lease renewal of the Ethernet link.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "CommandRunner.h"
#include "Device.h"
#include "EthernetServer.h"
#include "Log.h"
#include "NetInterface.h"
#include "PipeOpen.h"
#include "ProgramFlags.h"
#include "ProgramStartup.h"

extern std::atomic<CEthernetServer*> g_pStartedServer;

namespace {

enum {
    PIPE_CHUNK = 4096,
    PIPE_SELECT_MS = 5000,
    // A message larger than this would not go into the pipe in one piece.
    PIPE_ATOMIC_BYTES = PIPE_BUF,
    COM_IN_OPEN_MS = 10000,
    COM_IN_RETRY_MS = 10,
};

void CloseHandle(int* pHandle)
{
    if (*pHandle >= 0)
        close(*pHandle);
    *pHandle = -1;
}

void CloseHandle(std::atomic<int>* pHandle)
{
    const int handle = pHandle->exchange(-1);
    if (handle >= 0)
        close(handle);
}

// The first word of a text file, read through the path mapper.
bool ReadSmallFile(const char* path, char* pText, int size)
{
    int fd = DevOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = DevRead(fd, pText, static_cast<size_t>(size - 1));
    DevClose(fd);
    pText[n > 0 ? n : 0] = 0;
    return n > 0;
}

}  // namespace

bool CEthernetServer::OpenBridgePipe(int* pSlot, const char* pszPath, const char* pszWhat)
{
    CloseHandle(pSlot);
    *pSlot = OpenPipe(pszPath, O_RDONLY | O_NONBLOCK);
    if (*pSlot < 0) {
        LogError("Could not open %s pipe", pszWhat);
        return false;
    }
    return true;
}

bool CEthernetServer::StartExtCommServers()
{
    StopExtCommServers();
    if (!OpenBridgePipe(&m_hComm_Out_Urgent, "/home/com_out_urg", "m_hComm_Out_Urgent"))
        return false;
    m_hComm_Out_Urgent_Keep = OpenPipe("/home/com_out_urg", O_WRONLY | O_NONBLOCK);
    if (!OpenBridgePipe(&m_hComm_Out, "/home/com_out", "m_hComm_Out"))
        return false;
    m_hComm_Out_Keep = OpenPipe("/home/com_out", O_WRONLY | O_NONBLOCK);
    m_bExtRun = 1;
    m_ExtUrgentThread = std::thread(&CEthernetServer::EthExtUrgentCommServer, this);
    m_ExtThread = std::thread(&CEthernetServer::EthExtCommServer, this);
    return true;
}

void CEthernetServer::StopPipeReaders()
{
    m_bExtRun = 0;
    Wake(m_aiExtWake);
    if (m_ExtUrgentThread.joinable())
        m_ExtUrgentThread.join();
    if (m_ExtThread.joinable())
        m_ExtThread.join();
    DrainWake(m_aiExtWake);
}

void CEthernetServer::StopExtCommServers()
{
    StopPipeReaders();
    CloseHandle(&m_hComm_Out_Urgent);
    CloseHandle(&m_hComm_Out_Urgent_Keep);
    CloseHandle(&m_hComm_Out);
    CloseHandle(&m_hComm_Out_Keep);
    std::lock_guard<std::mutex> guard(m_ComInLock);
    CloseHandle(&m_hComm_In);
}

void CEthernetServer::ReadPipe(int handle, bool bUrgent)
{
    // The bridge's requests never wait for a stalled host: what this thread
    // sends to the host (an abort's report) is held.
    HoldHostWritesOnThisThread();
    const char* who = bUrgent ? "Talvex-EthExtUrgentCommServer" : "Talvex-EthExtCommServer";
    while (m_bExtRun) {
        pollfd fds[2] = {{m_aiExtWake[0], POLLIN, 0}, {handle, POLLIN, 0}};
        int n = poll(fds, 2, PIPE_SELECT_MS);
        if (!m_bExtRun)
            break;
        if (n < 0) {
            if (errno != EINTR && !g_Quit) {
                LogError("%s Server socket error on select function, errno:%d", who, errno);
                perror(who);
            }
            continue;
        }
        if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            bUrgent ? ReceiveExtUrgentData(handle) : ReceiveExtData(handle);
    }
}

void CEthernetServer::EthExtCommServer()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Ethernet Server ExtComm Thread is %d\n",
             static_cast<int>(gettid()));
    ReadPipe(m_hComm_Out, false);
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Eth ExtComm Server quitting...\n");
}

void CEthernetServer::EthExtUrgentCommServer()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Ethernet Server ExtComm Urgent Thread is %d\n",
             static_cast<int>(gettid()));
    ReadPipe(m_hComm_Out_Urgent, true);
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Eth ExtComm Urgetn Server quitting...\n");
}

// The bridge listens for its peer only once its read end of com_in has a
// writer, so that end is opened as soon as the bridge speaks (its hello),
// not at the first message for it. A non-blocking write open fails until the
// bridge has reached its read open: it is tried again after a short wait
// that a stop of the readers ends.
void CEthernetServer::OpenBridgeInput()
{
    for (int waited = 0; m_hComm_In < 0; waited += COM_IN_RETRY_MS) {
        if (!m_bExtRun || !g_CommBridgeRunning)
            return;
        if (waited >= COM_IN_OPEN_MS) {
            LogError("Could not open m_hComm_In pipe");
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_ComInLock);
            if (m_hComm_In < 0)
                m_hComm_In = OpenPipe("/home/com_in", O_WRONLY | O_NONBLOCK);
        }
        if (m_hComm_In < 0)
            WaitReadable(-1, m_aiExtWake, COM_IN_RETRY_MS);
    }
}

int CEthernetServer::ReceiveExtData(int handle)
{
    if (!g_CommBridgeRunning || handle < 0) {
        usleep(1000);
        return 0;
    }
    const int n = ReceiveInto(handle, false, nullptr, PIPE_CHUNK, true);
    OpenBridgeInput();
    return n;
}

int CEthernetServer::ReceiveExtUrgentData(int handle)
{
    if (!g_CommBridgeRunning || handle < 0) {
        usleep(1000);
        return 0;
    }
    const int n = ReceiveInto(handle, true, m_acExtUrgentBuf, PIPE_CHUNK, true);
    OpenBridgeInput();
    return n;
}

// One non-blocking write of at most PIPE_BUF bytes goes into the pipe whole
// or not at all: a full pipe drops the message whole and costs the caller
// nothing, and the bridge never reads the start of one without its end.
int CEthernetServer::KorCommWrite(const void* pBuffer, int iLength, int iPeers)
{
    if (iPeers == SEND_TO_HOST || !g_CommBridgeRunning || iLength <= 0)
        return 0;
    if (iLength > PIPE_ATOMIC_BYTES) {
        LogError("CKorComm::Write message of %d bytes exceeds %d, dropped", iLength, PIPE_ATOMIC_BYTES);
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_ComInLock);
    if (m_hComm_In < 0)
        m_hComm_In = OpenPipe("/home/com_in", O_WRONLY | O_NONBLOCK);
    if (m_hComm_In < 0)
        return 0;
    ssize_t n;
    do {
        n = write(m_hComm_In, pBuffer, static_cast<size_t>(iLength));
    } while (n < 0 && errno == EINTR);
    if (n == iLength)
        return iLength;
    if (n < 0 && errno == EPIPE) {
        // The bridge is gone: its end is opened again when it is back.
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Connection closing due to remote computer.\n");
        CloseHandle(&m_hComm_In);
        return 0;
    }
    LogError("CKorComm::Write sent:%d, expected:%d", n > 0 ? static_cast<int>(n) : 0, iLength);
    return n > 0 ? static_cast<int>(n) : 0;
}

int CKorComm::Write(const void* pBuffer, int iLength, int, int iPeers)
{
    CEthernetServer* server = g_pStartedServer;
    return server ? server->KorCommWrite(pBuffer, iLength, iPeers) : 0;
}

// udhcpc is asked only when the pid file names a process of that name.
bool CEthernetServer::RenewDhcpLease()
{
    char text[8];
    if (!ReadSmallFile("/var/run/udhcpc.pid", text, 7))
        return false;
    const int pid = atoi(text);
    if (pid <= 0)
        return false;
    if (!IsProcessNamed(pid, "udhcpc")) {
        LogError("/var/run/udhcpc.pid names no udhcpc process: %d", pid);
        return false;
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "signaling udhcpc to renew lease...%d\n", pid);
    char command[40];
    snprintf(command, sizeof(command), "kill -USR1 %d", pid);
    RunCommand(command);
    GetInterfaceAddress(m_hInterface, "eth0", &m_InterfaceAddress);
    return true;
}
