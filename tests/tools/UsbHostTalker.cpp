/*
 * Runs a host's side of the conversation on one thread, which in each round sends the pad record
 * and the poll request if they are due, reads the chosen nodes and then naps. Packets read are
 * stored with their time under m_HeardLock, where the test's thread copies them or waits on them.
 * Separate locks guard sending, the poll settings and the stop flag. The client must outlive the
 * talker, because the thread uses it until the destructor has joined it.
 */
#include "UsbHostTalker.h"

#include "HostProtocol.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

const auto kPadPeriod = std::chrono::milliseconds(300);
// How often the nodes read are looked at.
const auto kReadSlice = std::chrono::milliseconds(5);

}  // namespace

// The thread can start in the initializer because m_Thread is the last member: all that Run uses
// is built by then.
CUsbHostTalker::CUsbHostTalker(CUsbHostClient& host) : m_Host(host), m_Thread(&CUsbHostTalker::Run, this) {}

CUsbHostTalker::~CUsbHostTalker()
{
    {
        // Setting the flag under the lock keeps the notice from falling between the thread's check
        // and its sleep.
        std::lock_guard<std::mutex> guard(m_RunLock);
        m_bStop = true;
    }
    m_Stop.notify_all();
    m_Thread.join();
}

void CUsbHostTalker::Poll(const Bytes& request, int periodMs)
{
    std::lock_guard<std::mutex> guard(m_PollLock);
    m_Poll = request;
    m_iPollMs = periodMs;
    // Due at once, so the first request goes out in the thread's next round.
    m_NextPoll = Clock::now();
}

bool CUsbHostTalker::SendMain(const Bytes& message)
{
    // Held for the whole message: a long one goes out as several packets, and a pad record between
    // them would break it up.
    std::lock_guard<std::mutex> guard(m_SendLock);
    return m_Host.SendMain(message);
}

bool CUsbHostTalker::SendUrgent(const Bytes& message)
{
    std::lock_guard<std::mutex> guard(m_SendLock);
    return m_Host.SendUrgent(message);
}

void CUsbHostTalker::Run()
{
    Bytes pad(PAD_RECORD_SIZE, 0);
    EncodePadRecord(pad.data());
    auto nextPad = Clock::now();
    std::unique_lock<std::mutex> run(m_RunLock);
    while (!m_bStop) {
        // The lock is let go during the round's work, so the destructor can set the flag
        // meanwhile.
        run.unlock();
        if (Clock::now() >= nextPad) {
            SendMain(pad);
            // Counted from after the send, so a late record is not followed by a burst to catch
            // up.
            nextPad = Clock::now() + kPadPeriod;
        }
        // Copied under m_PollLock and sent after its release, so Poll never waits for a send.
        // Empty means nothing is due.
        Bytes request;
        {
            std::lock_guard<std::mutex> guard(m_PollLock);
            if (m_iPollMs > 0 && Clock::now() >= m_NextPoll) {
                request = m_Poll;
                m_NextPoll = Clock::now() + std::chrono::milliseconds(m_iPollMs);
            }
        }
        if (!request.empty())
            SendUrgent(request);
        if (m_bReadMain)
            Drain(false, &m_Main);
        if (m_bReadUrgent)
            Drain(true, &m_Urgent);
        run.lock();
        m_Stop.wait_for(run, kReadSlice, [&] { return m_bStop; });
    }
}

void CUsbHostTalker::Drain(bool bUrgent, std::vector<SHeard>* pHeard)
{
    Bytes packet;
    while (bUrgent ? m_Host.ReceiveUrgent(&packet, 0) : m_Host.ReceiveMain(&packet, 0)) {
        // The time is that of the read, which may be a nap later than the arrival.
        SHeard heard{Unscrambled(packet), Clock::now()};
        std::lock_guard<std::mutex> guard(m_HeardLock);
        pHeard->push_back(std::move(heard));
    }
}

std::vector<CUsbHostTalker::SHeard> CUsbHostTalker::Heard(const std::vector<SHeard>& heard) const
{
    // The argument is m_Main or m_Urgent itself, passed by reference, so the copy is made under
    // the lock.
    std::lock_guard<std::mutex> guard(m_HeardLock);
    return heard;
}

bool CUsbHostTalker::WaitFor(const std::vector<SHeard>& heard,
                             const std::function<bool(const std::vector<SHeard>&)>& done,
                             std::chrono::milliseconds deadline)
{
    return WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(m_HeardLock);
            // done runs with m_HeardLock held, so it must use its argument and not call Main() or
            // Urgent(), which would lock the same mutex again.
            return done(heard);
        },
        deadline);
}

bool CUsbHostTalker::WaitForMain(const std::function<bool(const std::vector<SHeard>&)>& done,
                                 std::chrono::milliseconds deadline)
{
    return WaitFor(m_Main, done, deadline);
}

bool CUsbHostTalker::WaitForUrgent(const std::function<bool(const std::vector<SHeard>&)>& done,
                                   std::chrono::milliseconds deadline)
{
    return WaitFor(m_Urgent, done, deadline);
}
