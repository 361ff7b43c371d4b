/*
 * Plays the far end of the bridge's FIFOs, so a test can see what the bridge wrote and answer it.
 * One reader thread polls both outgoing FIFOs, collects the raw bytes of each and cuts them into
 * messages, which it stores under m_Lock and announces through m_Changed. The same thread opens
 * com_in after the first urgent message, so a test calls WaitForComIn before Send.
 */
#include "FakeMarker.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostProtocol.h"

namespace {

const char* const kPipes[] = {"/home/com_in", "/home/com_out", "/home/com_out_urg"};

}  // namespace

// XORs byte i with mask byte i % 4, low byte first, so the buffer must start at a message
// boundary. A second call would scramble it again.
void Unscramble(Bytes* pMessage)
{
    for (size_t i = 0; i < pMessage->size(); ++i)
        (*pMessage)[i] ^= static_cast<unsigned char>(CHANNEL_SCRAMBLE_MASK >> (8 * (i % 4)));
}

Bytes DataMessage(uint16_t code, uint32_t word1, uint32_t word2)
{
    Bytes m(DATA_HEADER_SIZE);
    EncodeDataHeader(m.data(), SDataHeader{code, word1, word2});
    return m;
}

CFakeMarker::CFakeMarker(const CTempRoot& root, bool bRead) : m_Root(root)
{
    for (const char* p : kPipes)
        mkfifo(root.HostPath(p).c_str(), 0600);
    if (!bRead)
        return;
    // Without O_NONBLOCK this open would wait for a writer, and the read loop in Drain would block
    // instead of ending on an empty FIFO.
    m_hUrgent = open(root.HostPath("/home/com_out_urg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_hMain = open(root.HostPath("/home/com_out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_Thread = std::thread(&CFakeMarker::Run, this);
}

CFakeMarker::~CFakeMarker()
{
    // The thread must end before the descriptors close, since it polls them and may still open
    // com_in. The 20 ms poll limit keeps the join short.
    m_bRun = false;
    if (m_Thread.joinable())
        m_Thread.join();
    CloseComIn();
    for (int fd : {m_hUrgent, m_hMain})
        if (fd >= 0)
            close(fd);
}

void CFakeMarker::Run()
{
    while (m_bRun) {
        // poll skips a negative descriptor and reports no events for it, which is how FillMain
        // stops the reading of com_out.
        struct pollfd fds[2] = {{m_hUrgent, POLLIN, 0}, {m_bHoldMain ? -1 : m_hMain, POLLIN, 0}};
        poll(fds, 2, 20);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP))
                Drain(fds[i].fd, i == 0 ? &m_PendingUrgent : &m_PendingMain, i == 0 ? &m_Urgent : &m_Main, i == 0);
        }
        // The marking program opens com_in once the bridge has spoken.
        if (!m_bComInOpened && !m_Urgent.empty()) {
            // Fails with ENXIO until com_in is open for reading at the other end; the next turn
            // tries again.
            int fd = open(m_Root.HostPath("/home/com_in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, O_WRONLY);  // writes block as the marking program's do
                m_bComInOpened = true;
                m_hComIn = fd;
                m_Changed.notify_all();
            }
        }
        if ((fds[0].revents | fds[1].revents) & POLLHUP)
            usleep(1000);  // no writer: poll reports the hang-up at once
    }
}

void CFakeMarker::Drain(int fd, Bytes* pPending, std::vector<Bytes>* pMessages, bool bUrgent)
{
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        pPending->insert(pPending->end(), buf, buf + n);
    std::lock_guard<std::mutex> guard(m_Lock);
    for (;;) {
        if (pPending->size() < HOST_SIZE_PEEK)
            break;
        Bytes head(pPending->begin(), pPending->begin() + HOST_SIZE_PEEK);
        Unscramble(&head);
        uint32_t size = 0;
        if (HostMessageSize(head.data(), HOST_SIZE_PEEK, bUrgent ? HOST_URGENT_TO_HEAD : HOST_MAIN_TO_HEAD, &size) !=
            HOST_SIZE_OK) {
            // Not a message: keep the bytes as they came, for the test to see.
            pMessages->push_back(*pPending);
            pPending->clear();
            break;
        }
        // The rest is still on its way. Pending bytes stay scrambled, so the next call decodes the
        // head afresh.
        if (pPending->size() < size)
            break;
        Bytes message(pPending->begin(), pPending->begin() + size);
        pPending->erase(pPending->begin(), pPending->begin() + size);
        Unscramble(&message);
        pMessages->push_back(message);
    }
    m_Changed.notify_all();
}

std::vector<Bytes> CFakeMarker::Urgent()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Urgent;
}

std::vector<Bytes> CFakeMarker::Main()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Main;
}

bool CFakeMarker::WaitForUrgent(size_t n, int iMillis)
{
    // Nothing removes stored messages, so n counts from the start of the object, not from this
    // call.
    std::unique_lock<std::mutex> guard(m_Lock);
    return m_Changed.wait_for(guard, std::chrono::milliseconds(iMillis), [&] { return m_Urgent.size() >= n; });
}

bool CFakeMarker::WaitForMain(size_t n, int iMillis)
{
    std::unique_lock<std::mutex> guard(m_Lock);
    return m_Changed.wait_for(guard, std::chrono::milliseconds(iMillis), [&] { return m_Main.size() >= n; });
}

bool CFakeMarker::WaitForComIn(int iMillis)
{
    std::unique_lock<std::mutex> guard(m_Lock);
    return m_Changed.wait_for(guard, std::chrono::milliseconds(iMillis), [&] { return m_hComIn >= 0; });
}

bool CFakeMarker::Send(const Bytes& message)
{
    size_t done = 0;
    while (done < message.size()) {
        // A write may take only part of the message, hence the loop. While com_in is not open the
        // descriptor is -1 and Send returns false.
        ssize_t n = write(m_hComIn, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CFakeMarker::FillMain()
{
    m_bHoldMain = true;
    // The reader thread may be in a drain of com_out: let it finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = open(m_Root.HostPath("/home/com_out").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const unsigned char filler[4096] = {};
    // Writes of 4096 bytes stop once less than that is free, so single bytes fill the remainder.
    while (write(fd, filler, sizeof(filler)) > 0) {
    }
    while (write(fd, filler, 1) > 0) {
    }
    close(fd);
    return true;
}

void CFakeMarker::CloseComIn()
{
    // The exchange lets the destructor call this again after a test without closing twice.
    int fd = m_hComIn.exchange(-1);
    if (fd >= 0)
        close(fd);
}
