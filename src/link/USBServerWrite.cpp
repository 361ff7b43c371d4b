// The write side of the USB link: who waits for a node's room, who holds
// what it cannot send now, and how a main node given up ends the link.
#include "USBServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "Device.h"
#include "HostProtocol.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "Scrambler.h"

namespace {

enum {
    PAD_MULTIPLE = 64,
    // A host that takes nothing of an urgent message for this long loses it.
    URGENT_GIVE_UP_MS = 5000,
    SEND_WAIT_SLICE_MS = 100,
    // How long a writer that gave up main waits for the leave to be reported.
    END_REPORT_WAIT_MS = 2000,
};

// The main-node writes of this thread are held (the signal thread and the
// reading thread), else waited for.
thread_local bool t_bHolds = false;

int GiveUpMs(int node)
{
    return node == 0 ? static_cast<int>(HOST_SEND_GIVE_UP_MS) : static_cast<int>(URGENT_GIVE_UP_MS);
}

bool IsNoRoom(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// A USB transfer that fills whole 64-byte packets has no short packet to end
// it at the host: such a message gets a pad record, which gives it one.
std::vector<unsigned char> Framed(const void* pBuffer, int iLength)
{
    const bool bPad = iLength % PAD_MULTIPLE == 0;
    const int total = iLength + (bPad ? PAD_RECORD_SIZE : 0);
    const int words = ScrambleWordsOf(static_cast<uint32_t>(total));
    std::vector<unsigned char> copy(static_cast<size_t>(words) * 4, 0);
    memcpy(copy.data(), pBuffer, static_cast<size_t>(iLength));
    if (bPad)
        EncodePadRecord(copy.data() + iLength);
    ScrambleBuffer(copy.data(), words);
    copy.resize(static_cast<size_t>(total));
    return copy;
}

// One write that does not wait; -1 with errno as the node left it (a write
// that took nothing reads as no room).
ssize_t WriteOnce(int handle, const unsigned char* pData, size_t length)
{
    ssize_t n;
    do
        n = DevWrite(handle, pData, length);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return n;
}

}  // namespace

long long CUSBServer::NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// No thread waits for room on the urgent node: a host that stops reading
// it would hold up whoever writes there, the marking among them.
int CUSBServer::Write(const void* pBuffer, int iLength, int bUrgent)
{
    return Send(pBuffer, iLength, bUrgent, t_bHolds || bUrgent ? SEND_HOLD : SEND_WAIT);
}

int CUSBServer::Send(const void* pBuffer, int iLength, int bUrgent, ESendMode mode)
{
    // A test-mark replay's replies never get here (the parser answers
    // them to nobody); status frames and the rest go on while it runs.
    if (iLength <= 0 || !m_bLinkUp)
        return 0;
    const int node = bUrgent ? NODE_URGENT : NODE_MAIN;
    // Past a main message that could not go nothing is sent until the leave
    // is reported: a waiting writer's next message is then the departed host's.
    if (m_bEndingMain) {
        if (node == NODE_MAIN && mode == SEND_WAIT)
            AwaitLinkEnd();
        return 0;
    }
    const unsigned epoch = m_uLinkEpoch;
    std::vector<unsigned char> message = Framed(pBuffer, iLength);
    if (mode == SEND_HOLD)
        return SendOrHold(node, message, epoch);
    if (mode == SEND_NOW)
        return SendNow(node, message, epoch);
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(m_aNodes[node].m_Writer);
        const int handle = bUrgent ? m_hUrgent.load() : m_hMain.load();
        if (handle < 0)
            return -1;
        if (LinkEnded(epoch))
            return 0;
        result = SendWaitingLocked(node, handle, message, epoch);
    }
    if (node == NODE_MAIN && m_bEndingMain)
        AwaitLinkEnd();
    return result;
}

// The writer lock is only tried: its holder may wait for room.
int CUSBServer::SendNow(int node, const std::vector<unsigned char>& message, unsigned epoch)
{
    std::unique_lock<std::mutex> writer(m_aNodes[node].m_Writer, std::try_to_lock);
    const int handle = node == NODE_URGENT ? m_hUrgent.load() : m_hMain.load();
    if (!writer.owns_lock() || handle < 0 || LinkEnded(epoch) || !PushHeld(node, handle, false, epoch))
        return 0;
    const ssize_t n = WriteOnce(handle, message.data(), message.size());
    return n > 0 ? static_cast<int>(n) : 0;
}

bool CUSBServer::LinkEnded(unsigned epoch) const { return m_uLinkEpoch != epoch || m_bEndingMain; }

int CUSBServer::SendWaitingLocked(int node, int handle, const std::vector<unsigned char>& message, unsigned epoch)
{
    if (!PushHeld(node, handle, true, epoch))
        return 0;
    const int total = static_cast<int>(message.size());
    const int sent = WriteWaiting(node, handle, message.data(), total, epoch);
    if (sent < total)
        GiveUp(node, sent, total, epoch);
    return sent;
}

// A link that ended meanwhile (or a program that quits) is no give-up: the
// message was the departed host's.
void CUSBServer::GiveUp(int node, int iSent, int iLength, unsigned epoch)
{
    if (!m_bRun || g_Quit || LinkEnded(epoch))
        return;
    if (node == NODE_URGENT) {
        LogError("USB host took %d of %d bytes, message dropped", iSent, iLength);
        return;
    }
    char why[64];
    snprintf(why, sizeof(why), "took %d of %d bytes on the main node", iSent, iLength);
    EndMainStream(why);
}

void CUSBServer::EndMainStream(const char* pszWhy)
{
    if (m_bEndingMain.exchange(1))
        return;
    LogError("USB host %s: its link ends", pszWhy);
    Wake();
}

void CUSBServer::AwaitLinkEnd()
{
    if (t_bHolds)
        return;  // never waits; the reading thread ends the link itself
    std::unique_lock<std::mutex> lock(m_EndLock);
    m_EndDone.wait_for(lock, std::chrono::milliseconds(END_REPORT_WAIT_MS),
                       [&] { return !m_bEndingMain || !m_bRun || g_Quit; });
}

// Into the node at once when nothing is held before it and there is room,
// else held. The writer lock is only tried: its holder may wait for room.
int CUSBServer::SendOrHold(int node, std::vector<unsigned char>& message, unsigned epoch)
{
    std::unique_lock<std::mutex> writer(m_aNodes[node].m_Writer, std::try_to_lock);
    const int handle = node == NODE_URGENT ? m_hUrgent.load() : m_hMain.load();
    if (handle < 0)
        return -1;
    const int total = static_cast<int>(message.size());
    if (!writer.owns_lock() || !PushHeld(node, handle, false, epoch)) {
        Hold(node, message, 0, false, epoch);
        return total;
    }
    const ssize_t n = WriteOnce(handle, message.data(), message.size());
    if (n == total)
        return total;
    if (n < 0 && !IsNoRoom(errno)) {
        GiveUp(node, 0, total, epoch);
        return 0;
    }
    // First in line: whatever was held meanwhile came while this was written.
    Hold(node, message, n > 0 ? static_cast<size_t>(n) : 0, true, epoch);
    return total;
}

void CUSBServer::Hold(int node, std::vector<unsigned char>& message, size_t sent, bool bFront, unsigned epoch)
{
    SNode& n = m_aNodes[node];
    {
        std::lock_guard<std::mutex> guard(n.m_HeldLock);
        if (LinkEnded(epoch))
            return;
        if (n.m_uHeldBytes + message.size() <= HOST_HELD_BYTES_MAX) {
            if (n.m_Held.empty())
                n.m_llGiveUp = NowMs() + GiveUpMs(node);
            n.m_uHeldBytes += message.size();
            if (bFront) {
                n.m_Held.push_front(std::move(message));
                n.m_uFrontSent = sent;
            } else {
                n.m_Held.push_back(std::move(message));
            }
            Wake();
            return;
        }
    }
    if (node == NODE_URGENT)
        LogError("USB host holds %d bytes on the urgent node, message dropped", static_cast<int>(n.m_uHeldBytes));
    else
        EndMainStream("holds too much on the main node");
}

bool CUSBServer::PushHeld(int node, int handle, bool bWait, unsigned epoch)
{
    SNode& n = m_aNodes[node];
    size_t left = n.Count();
    for (;;) {
        size_t sent = 0;
        std::vector<unsigned char>* front = n.Front(&sent);
        if (!front)
            return true;
        if (LinkEnded(epoch))
            return false;
        const int total = static_cast<int>(front->size());
        const int rest = total - static_cast<int>(sent);
        const ssize_t w = bWait ? WriteWaiting(node, handle, front->data() + sent, rest, epoch)
                                : WriteOnce(handle, front->data() + sent, static_cast<size_t>(rest));
        const int error = errno;
        std::lock_guard<std::mutex> guard(n.m_HeldLock);
        if (w > 0) {
            n.m_uFrontSent += static_cast<size_t>(w);
            n.m_llGiveUp = NowMs() + GiveUpMs(node);
        }
        if (n.m_uFrontSent < front->size()) {
            // Not waiting, the host's progress or its bound lets it try again later.
            if (!bWait && w > 0)
                continue;
            if (!bWait && IsNoRoom(error) && NowMs() < n.m_llGiveUp)
                return false;
            GiveUp(node, static_cast<int>(n.m_uFrontSent), total, epoch);
            if (node == NODE_MAIN || LinkEnded(epoch))
                return false;
            n.m_llGiveUp = NowMs() + GiveUpMs(node);  // the next one's own bound
        }
        n.PopFront();
        // A waiting writer's message goes before what was held meanwhile.
        if (bWait && --left == 0)
            return true;
    }
}

void CUSBServer::FlushHeld()
{
    for (int node : {NODE_MAIN, NODE_URGENT}) {
        std::unique_lock<std::mutex> writer(m_aNodes[node].m_Writer, std::try_to_lock);
        const int handle = node == NODE_URGENT ? m_hUrgent.load() : m_hMain.load();
        if (writer.owns_lock() && handle >= 0)
            PushHeld(node, handle, false, m_uLinkEpoch);
    }
}

// Under the node's writer lock.
void CUSBServer::DropHeld(int node)
{
    SNode& n = m_aNodes[node];
    std::lock_guard<std::mutex> guard(n.m_HeldLock);
    n.m_Held.clear();
    n.m_uFrontSent = 0;
    n.m_uHeldBytes = 0;
}

void CUSBServer::Wake()
{
    if (m_aiWake[1] >= 0)
        (void)!write(m_aiWake[1], "", 1);
}

// Waits for room while the host takes something at least every give-up
// time of the node; the link's end, a host that is gone or the program's
// stop end it at once.
int CUSBServer::WriteWaiting(int node, int handle, const unsigned char* pData, int iLength, unsigned epoch)
{
    long long giveUp = NowMs() + GiveUpMs(node);
    int sent = 0;
    while (sent < iLength) {
        const ssize_t n = WriteOnce(handle, pData + sent, static_cast<size_t>(iLength - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            giveUp = NowMs() + GiveUpMs(node);
            continue;
        }
        if (n < 0 && !IsNoRoom(errno))
            break;
        const long long left = giveUp - NowMs();
        if (left <= 0 || !m_bRun || g_Quit || LinkEnded(epoch))
            break;
        pollfd pfd = {handle, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(left < SEND_WAIT_SLICE_MS ? left : static_cast<long long>(SEND_WAIT_SLICE_MS)));
    }
    return sent;
}

void HoldUsbWritesOnThisThread() { t_bHolds = true; }
