// The input waits of IO_ACCESS. Those the urgent channel asks for run on a
// thread of their own, one at a time in the order asked, so that the urgent
// readers go on reading (an abort behind a wait is read at once). Every wait
// ends on an urgent abort (answered as a time-out), on its host leaving or
// the program's end (unanswered), or as the servo link ends waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "HostLink.h"

class CMarkEngine;

class CIoWaiter {
public:
    enum { QUEUE_MAX = 16, ANY_SOURCE = -1 };

    explicit CIoWaiter(CMarkEngine* pEngine) : m_pEngine(pEngine) {}
    ~CIoWaiter() { Stop(); }

    // A wait of an urgent source; false when too many wait already.
    bool Queue(int iSource, uint32_t pattern, int timeoutMs);
    // A wait on the caller's thread (the main channel's); any host leaving
    // ends it. Its answer goes to iReplyTo (a SEND_TO_* value).
    void WaitHere(uint32_t pattern, int timeoutMs, int iReplyTo);
    // An urgent abort: every wait, running or queued, answers as a time-out.
    void Abort() { ++m_uAborts; }
    // The host of the source (ANY_SOURCE: of every source) left.
    void SourceLeft(int iSource);
    // Ends the waits unanswered and the thread.
    void Stop();

private:
    CIoWaiter(const CIoWaiter&) = delete;
    CIoWaiter& operator=(const CIoWaiter&) = delete;

    struct SWait {
        CIoWaiter* pWaiter;
        int iSource;
        int iReplyTo;  // the peer its answer goes to
        uint32_t pattern;
        int timeoutMs;
        unsigned aborts;  // the counts when the wait was asked for
        unsigned left;
    };
    SWait MakeWait(int iSource, int iReplyTo, uint32_t pattern, int timeoutMs);
    static int WaitEnd(void* pContext);
    void Run(SWait* pWait);
    void Serve();

    CMarkEngine* m_pEngine;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<SWait> m_Queue;
    bool m_bRun = true;
    std::atomic<bool> m_bStopping{false};
    std::atomic<unsigned> m_uAborts{0};
    std::atomic<unsigned> m_auLeft[URGENT_SOURCES] = {};
    std::atomic<unsigned> m_uAnyLeft{0};
    std::thread m_Thread;
};
