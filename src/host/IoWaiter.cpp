#include "IoWaiter.h"

#include "Log.h"
#include "MarkBuffer.h"
#include "MarkEngine.h"

namespace {

bool IsUrgentSource(int iSource) { return iSource >= 0 && iSource < URGENT_SOURCES; }

}  // namespace

unsigned CIoWaiter::LeftCount(int iSource) const
{
    return IsUrgentSource(iSource) ? m_auLeft[iSource].load() : m_uAnyLeft.load();
}

CIoWaiter::SWait CIoWaiter::MakeWait(int iSource, int iReplyTo, uint32_t pattern, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    return SWait{this, iSource, iReplyTo, pattern, timeoutMs, deadline, m_uAborts.load(), LeftCount(iSource)};
}

HostSendCallback CIoWaiter::ReplyOf(const SWait& wait) const
{
    return wait.iReplyTo == NO_REPLY ? nullptr : m_pEngine->m_pfnSend.load();
}

bool CIoWaiter::Queue(int iSource, uint32_t pattern, int timeoutMs)
{
    if (!IsUrgentSource(iSource))
        return false;
    // USB has no bridge beside it: its answers take the host's way.
    const SWait wait = MakeWait(iSource, iSource == URGENT_FROM_BRIDGE ? SEND_TO_BRIDGE : SEND_TO_HOST, pattern, timeoutMs);
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        SSource& source = m_aSources[iSource];
        if (m_bRun && source.queue.size() < QUEUE_MAX) {
            source.queue.push_back(wait);
            if (!source.thread.joinable())
                source.thread = std::thread(&CIoWaiter::Serve, this, iSource);
            source.wake.notify_one();
            return true;
        }
        if (!m_bRun)
            return false;
        LogError("IO wait of source %d refused: %d waits queued", iSource, static_cast<int>(source.queue.size()));
    }
    // Its asker hears of it as of any wait that ended without the inputs.
    AnswerTimedOut(wait);
    return false;
}

void CIoWaiter::WaitHere(uint32_t pattern, int timeoutMs, int iReplyTo)
{
    SWait wait = MakeWait(ANY_SOURCE, iReplyTo, pattern, timeoutMs);
    Run(&wait);
}

void CIoWaiter::SourceLeft(int iSource)
{
    for (int i = 0; i < URGENT_SOURCES; ++i)
        if (iSource == ANY_SOURCE || iSource == i)
            ++m_auLeft[i];
    ++m_uAnyLeft;
}

void CIoWaiter::Stop()
{
    m_bStopping = true;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_bRun = false;
        for (SSource& source : m_aSources) {
            source.queue.clear();
            source.wake.notify_one();
        }
    }
    for (SSource& source : m_aSources)
        if (source.thread.joinable())
            source.thread.join();
}

int CIoWaiter::WaitEnd(void* pContext)
{
    const SWait* w = static_cast<const SWait*>(pContext);
    CIoWaiter* self = w->pWaiter;
    if (self->m_bStopping.load())
        return WAIT_ENDS_SILENT;
    if (self->m_uAborts.load() != w->aborts)
        return WAIT_ENDS_TIMED_OUT;
    if (self->LeftCount(w->iSource) != w->left)
        return WAIT_ENDS_SILENT;
    // Called between the FPGA's wait slices: the waits queued behind this
    // one are answered about when their own time runs out.
    if (IsUrgentSource(w->iSource))
        self->ExpireQueued(w->iSource);
    return WAIT_GOES_ON;
}

int CIoWaiter::EndsTimedOut(void*) { return WAIT_ENDS_TIMED_OUT; }

void CIoWaiter::Run(SWait* pWait)
{
    CMarkEngine* engine = m_pEngine;
    if (!engine || m_bStopping.load() || LeftCount(pWait->iSource) != pWait->left)
        return;
    int timeoutMs = pWait->timeoutMs;
    if (timeoutMs > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pWait->deadline - Clock::now()).count();
        if (left <= 0) {
            AnswerRanOut(*pWait);
            return;
        }
        timeoutMs = static_cast<int>(left);
    }
    engine->m_MarkBuffer.WaitIO(pWait->pattern, timeoutMs, ReplyOf(*pWait), pWait->iReplyTo, WaitEnd, pWait);
}

// Through the servo link's own wait, ended before it looks at the inputs:
// the answer is the one every timed-out wait gives.
void CIoWaiter::AnswerTimedOut(const SWait& wait)
{
    CMarkEngine* engine = m_pEngine;
    if (engine && !m_bStopping.load())
        engine->m_MarkBuffer.WaitIO(wait.pattern, -1, ReplyOf(wait), wait.iReplyTo, EndsTimedOut, nullptr);
}

// A wait whose time ran out before it could run still looks at the inputs
// once, as a wait of time-out 0 does: inputs that match answer it matched.
// One an abort ended answers as a time-out without looking.
void CIoWaiter::AnswerRanOut(const SWait& wait)
{
    CMarkEngine* engine = m_pEngine;
    if (!engine || m_bStopping.load())
        return;
    if (m_uAborts.load() != wait.aborts) {
        AnswerTimedOut(wait);
        return;
    }
    engine->m_MarkBuffer.WaitIO(wait.pattern, 0, ReplyOf(wait), wait.iReplyTo);
}

void CIoWaiter::ExpireQueued(int iSource)
{
    std::deque<SWait> expired;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        std::deque<SWait>& queue = m_aSources[iSource].queue;
        const Clock::time_point now = Clock::now();
        for (auto it = queue.begin(); it != queue.end();) {
            const bool gone = LeftCount(iSource) != it->left;
            if (gone || (it->timeoutMs >= 0 && it->deadline <= now)) {
                if (!gone)
                    expired.push_back(*it);
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const SWait& wait : expired)
        AnswerRanOut(wait);
}

void CIoWaiter::Serve(int iSource)
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "IO Wait Thread of source %d started\n", iSource);
    SSource& source = m_aSources[iSource];
    std::unique_lock<std::mutex> lock(m_Lock);
    for (;;) {
        source.wake.wait(lock, [&] { return !m_bRun || !source.queue.empty(); });
        if (!m_bRun)
            return;
        SWait wait = source.queue.front();
        source.queue.pop_front();
        lock.unlock();
        Run(&wait);
        lock.lock();
    }
}
