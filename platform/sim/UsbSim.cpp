/*
 * Simulates the two USB nodes with a local socket and one thread per open handle. Open claims the
 * node name, listens and starts the thread, which accepts a host, puts the connection under the
 * program's descriptor number and waits for the hang-up, then puts the idle pipe back. The program
 * reads and writes through that number directly, so the number must stay the same for the life of
 * the handle. Detach wakes the thread through a second pipe and joins it before any descriptor the
 * thread uses is closed.
 */
#include "UsbSim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "../SysPath.h"
#include "../UsbCodes.h"
#include "SimFiles.h"

namespace {

// Guards the set below, which handles on different threads may change.
std::mutex g_OpenLock;
std::set<std::string> g_OpenNodes;  // one open per node: one socket to listen on

void CloseFd(int* pFd)
{
    if (*pFd >= 0)
        close(*pFd);
    *pFd = -1;
}

class CUsbHandle : public CDeviceStandIn {
public:
    CUsbHandle(std::string node, bool bNonBlock) : m_strNode(std::move(node)), m_bNonBlock(bNonBlock) {}
    ~CUsbHandle() override
    {
        Detach();
        CloseFd(&m_fd);
    }

    bool Listen();
    int Descriptor() override { return m_fd; }
    void Detach() override;
    ssize_t Read(void* buf, size_t n) override { return read(m_fd, buf, n); }
    ssize_t Write(const void* buf, size_t n) override;
    int Ioctl(unsigned long request, intptr_t arg) override;

private:
    void Serve();
    // Until the host hangs up; false when the node is being closed.
    bool ServeHost(int connection);

    std::string m_strNode;
    std::string m_strSocket;
    bool m_bNonBlock;
    bool m_bListening = false;
    int m_fd = -1;
    int m_hListen = -1;
    // The write end stays open while the node listens, so a read at the idle end finds no data
    // rather than an end of file.
    int m_aiIdle[2] = {-1, -1};
    int m_aiWake[2] = {-1, -1};
    std::thread m_Thread;
};

bool CUsbHandle::Listen()
{
    {
        std::lock_guard<std::mutex> guard(g_OpenLock);
        // A second open of the same node fails here with m_bListening still false, so destroying
        // that handle does not erase the first one's claim.
        if (!g_OpenNodes.insert(m_strNode).second) {
            errno = EBUSY;
            return false;
        }
    }
    // Set before the steps that can fail, so that Detach gives the name back after a partly
    // finished Listen.
    m_bListening = true;
    m_strSocket = SimPath((m_strNode + ".sock").c_str());
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (m_strSocket.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr.sun_path, m_strSocket.c_str(), m_strSocket.size() + 1);
    if (pipe2(m_aiIdle, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(m_aiWake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // A duplicate, because m_aiIdle[0] itself must survive to be put back after each host.
    m_fd = fcntl(m_aiIdle[0], F_DUPFD_CLOEXEC, 0);
    m_hListen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0 || m_hListen < 0)
        return false;
    unlink(m_strSocket.c_str());  // left by a program that ended without closing
    if (bind(m_hListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_hListen, 1) != 0)
        return false;
    m_Thread = std::thread(&CUsbHandle::Serve, this);
    return true;
}

void CUsbHandle::Detach()
{
    if (m_Thread.joinable()) {
        // One byte makes the wake pipe readable for good: nobody reads it, so both Serve and
        // ServeHost see it.
        char b = 1;
        (void)!write(m_aiWake[1], &b, 1);
        m_Thread.join();
    }
    if (m_hListen >= 0)
        unlink(m_strSocket.c_str());
    CloseFd(&m_hListen);
    for (int* p : {&m_aiIdle[0], &m_aiIdle[1], &m_aiWake[0], &m_aiWake[1]})
        CloseFd(p);
    if (m_bListening) {
        std::lock_guard<std::mutex> guard(g_OpenLock);
        g_OpenNodes.erase(m_strNode);
        m_bListening = false;
    }
}

void CUsbHandle::Serve()
{
    for (;;) {
        // Rebuilt on each turn, so after an interrupted poll revents is still 0 and the loop just
        // waits again.
        pollfd fds[2] = {{m_aiWake[0], POLLIN, 0}, {m_hListen, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        // The connection takes over the blocking mode the program asked for, as duplicates share
        // the mode of the socket.
        int c = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC | (m_bNonBlock ? SOCK_NONBLOCK : 0));
        if (c < 0)
            continue;
        // The program's number now stands for the host's connection.
        dup3(c, m_fd, O_CLOEXEC);
        const bool bGoOn = ServeHost(c);
        // dup3 swaps the number in one step, so it is never free for another open to take. The
        // connection ends once c is closed too.
        dup3(m_aiIdle[0], m_fd, O_CLOEXEC);
        close(c);
        if (!bGoOn)
            return;
    }
}

bool CUsbHandle::ServeHost(int connection)
{
    for (;;) {
        // Only the hang-up is watched: the data is the program's to read.
        pollfd fds[2] = {{m_aiWake[0], POLLIN, 0}, {connection, POLLRDHUP, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
        if (fds[0].revents)
            return false;
        if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR))
            return true;
    }
}

ssize_t CUsbHandle::Write(const void* buf, size_t n)
{
    // send works on sockets only, which is how the idle pipe is told from a host. MSG_NOSIGNAL
    // turns a vanished host into an error instead of SIGPIPE.
    ssize_t sent = send(m_fd, buf, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK)
        errno = ENOTCONN;  // the idle end: no host
    return sent;
}

int CUsbHandle::Ioctl(unsigned long request, intptr_t arg)
{
    // Logged before the check, so refused requests show up in the log as well.
    AppendSimRequest("usb.log", request, static_cast<long>(arg));
    if (request != USB_HOST_REQUEST) {
        errno = ENOTTY;
        return -1;
    }
    return arg == USB_REQ_PROBE ? ReadSimNumber("usb.probe") : 0;
}

}  // namespace

std::unique_ptr<CDeviceStandIn> CUsbSim::Open(const char* path, int flags)
{
    // "/dev/usb_main" becomes "usb_main", from which Listen makes the socket name "usb_main.sock".
    const char* slash = strrchr(path, '/');
    auto handle = std::make_unique<CUsbHandle>(slash ? slash + 1 : path, (flags & O_NONBLOCK) != 0);
    if (!handle->Listen())
        return nullptr;
    return handle;
}
