#include "IoWaiter.h"

#include "Log.h"
#include "MarkBuffer.h"
#include "MarkEngine.h"

CIoWaiter::SWait CIoWaiter::MakeWait(int iSource, int iReplyTo, uint32_t pattern, int timeoutMs)
{
    const unsigned left = iSource >= 0 && iSource < URGENT_SOURCES ? m_auLeft[iSource].load() : m_uAnyLeft.load();
    return SWait{this, iSource, iReplyTo, pattern, timeoutMs, m_uAborts.load(), left};
}

bool CIoWaiter::Queue(int iSource, uint32_t pattern, int timeoutMs)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!m_bRun || m_Queue.size() >= QUEUE_MAX) {
        LogError("IO wait of source %d refused: %d waits queued", iSource, static_cast<int>(m_Queue.size()));
        return false;
    }
    m_Queue.push_back(MakeWait(iSource, iSource == URGENT_FROM_BRIDGE ? SEND_TO_BRIDGE : SEND_TO_HOST, pattern, timeoutMs));
    if (!m_Thread.joinable())
        m_Thread = std::thread(&CIoWaiter::Serve, this);
    m_Wake.notify_one();
    return true;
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
        m_Queue.clear();
    }
    m_Wake.notify_one();
    if (m_Thread.joinable())
        m_Thread.join();
}

int CIoWaiter::WaitEnd(void* pContext)
{
    const SWait* w = static_cast<const SWait*>(pContext);
    const CIoWaiter* self = w->pWaiter;
    if (self->m_bStopping.load())
        return WAIT_ENDS_SILENT;
    if (self->m_uAborts.load() != w->aborts)
        return WAIT_ENDS_TIMED_OUT;
    const unsigned left = w->iSource >= 0 && w->iSource < URGENT_SOURCES ? self->m_auLeft[w->iSource].load()
                                                                         : self->m_uAnyLeft.load();
    return left != w->left ? WAIT_ENDS_SILENT : WAIT_GOES_ON;
}

void CIoWaiter::Run(SWait* pWait)
{
    CMarkEngine* engine = m_pEngine;
    if (engine)
        engine->m_MarkBuffer.WaitIO(pWait->pattern, pWait->timeoutMs, engine->m_pfnSend, pWait->iReplyTo, WaitEnd,
                                    pWait);
}

void CIoWaiter::Serve()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "IO Wait Thread started\n");
    std::unique_lock<std::mutex> lock(m_Lock);
    for (;;) {
        m_Wake.wait(lock, [this] { return !m_bRun || !m_Queue.empty(); });
        if (!m_bRun)
            return;
        SWait wait = m_Queue.front();
        m_Queue.pop_front();
        lock.unlock();
        Run(&wait);
        lock.lock();
    }
}
