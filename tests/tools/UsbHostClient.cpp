/*
 * Plays the USB host over two local sockets, one for the main node and one for the urgent node.
 * Outgoing messages are scrambled, cut into packets the program can read and sent in order;
 * incoming packets are handed over whole and still scrambled. A descriptor of -1 means not
 * connected, and sending or receiving on it returns false.
 */
#include "UsbHostClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "WaitUntil.h"

namespace {

const size_t kMaxHostPacket = 2000;

int ConnectNode(const std::string& path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing null as well, so one that just fills the field is
    // refused.
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps packet boundaries: one send arrives as one receive.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

}  // namespace

CUsbHostClient::~CUsbHostClient() { Close(); }

bool CUsbHostClient::Connect(const CTempRoot& root, int timeoutMs)
{
    Close();
    return WaitUntil(
        [&] {
            // A node that is connected already is kept, and the next round tries only the one
            // still lacking.
            if (m_iMain < 0)
                m_iMain = ConnectNode(root.SimFile("usb_main.sock"));
            if (m_iUrgent < 0)
                m_iUrgent = ConnectNode(root.SimFile("usb_urgent.sock"));
            return m_iMain >= 0 && m_iUrgent >= 0;
        },
        std::chrono::milliseconds(timeoutMs));
}

void CUsbHostClient::Close()
{
    for (int* p : {&m_iMain, &m_iUrgent}) {
        if (*p >= 0)
            close(*p);
        *p = -1;
    }
}

bool CUsbHostClient::Send(int fd, const Bytes& bytes)
{
    // 4500 bytes go out as 2000, 2000 and 500. MSG_NOSIGNAL turns a closed peer into a false
    // result instead of a SIGPIPE that would end the test.
    for (size_t at = 0; at < bytes.size(); at += kMaxHostPacket) {
        const size_t n = std::min(kMaxHostPacket, bytes.size() - at);
        if (send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            return false;
    }
    // An empty message sends nothing, so its result only tells whether the node is connected.
    return fd >= 0;
}

bool CUsbHostClient::SendUrgentNow(const Bytes& message)
{
    const Bytes bytes = CHostClient::Scrambled(message);
    return m_iUrgent >= 0 && bytes.size() <= kMaxHostPacket &&
           send(m_iUrgent, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

bool CUsbHostClient::Receive(int fd, Bytes* pPacket, int timeoutMs)
{
    pollfd pfd = {fd, POLLIN, 0};
    if (fd < 0 || poll(&pfd, 1, timeoutMs) != 1)
        return false;
    // A packet as long as it is: a listing can be larger than any buffer
    // picked beforehand.
    unsigned char probe;
    // MSG_TRUNC returns the packet's full length despite the one-byte buffer, and MSG_PEEK leaves
    // it queued for the real read below.
    const ssize_t size = recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC);
    if (size <= 0)
        return false;
    pPacket->assign(static_cast<size_t>(size), 0);
    ssize_t n = recv(fd, pPacket->data(), pPacket->size(), 0);
    if (n <= 0)
        return false;
    pPacket->resize(static_cast<size_t>(n));
    return true;
}
