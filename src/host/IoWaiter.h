// The input waits of IO_ACCESS. Those the urgent channel asks for run off
// the urgent readers, so that a reader goes on reading (an abort behind a
// wait is read at once). Each source (host, bridge, USB) has its own queue
// and thread: the waits of different sources run side by side, a source's
// own waits one after another in the order asked. A wait's time-out counts
// from its request: one that runs out while still queued (time-out 0 at
// once) is answered then, after one look at the inputs. Every wait ends on
// an urgent abort (answered as a time-out), on its host leaving or the
// program's end (unanswered), or as the servo link ends waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "HostLink.h"

class CMarkEngine;

class CIoWaiter {
public:
    // NO_REPLY: a wait whose answer goes to nobody (a test-mark replay's).
    enum { QUEUE_MAX = 16, ANY_SOURCE = -1, NO_REPLY = -1 };
    explicit CIoWaiter(CMarkEngine* pEngine) : m_pEngine(pEngine) {}
    ~CIoWaiter() { Stop(); }

    // A wait of an urgent source. A source with QUEUE_MAX waits queued has
    // the wait answered at once as a time-out; false then.
    bool Queue(int iSource, uint32_t pattern, int timeoutMs);
    // A wait on the caller's thread (the main channel's); any host leaving
    // ends it. Its answer goes to iReplyTo (a SEND_TO_* value).
    void WaitHere(uint32_t pattern, int timeoutMs, int iReplyTo);
    // An urgent abort: every wait, running or queued, answers as a time-out.
    void Abort() { ++m_uAborts; }
    // The host of the source (ANY_SOURCE: of every source) left.
    void SourceLeft(int iSource);
    // The main host left: the main channel's waits end, the urgent ones
    // end with their own link (a next host's may have begun already).
    void MainLeft() { ++m_uAnyLeft; }
    // Ends the waits unanswered and the threads.
    void Stop();

private:
    CIoWaiter(const CIoWaiter&) = delete;
    CIoWaiter& operator=(const CIoWaiter&) = delete;

    typedef std::chrono::steady_clock Clock;
    struct SWait {
        CIoWaiter* pWaiter;
        int iSource;
        int iReplyTo;  // the peer its answer goes to
        uint32_t pattern;
        int timeoutMs;  // negative: none
        Clock::time_point deadline;
        unsigned aborts;  // the counts when the wait was asked for
        unsigned left;
    };
    struct SSource {
        std::deque<SWait> queue;
        std::condition_variable wake;
        std::thread thread;
    };
    SWait MakeWait(int iSource, int iReplyTo, uint32_t pattern, int timeoutMs);
    HostSendCallback ReplyOf(const SWait& wait) const;
    unsigned LeftCount(int iSource) const;
    static int WaitEnd(void* pContext);
    static int EndsTimedOut(void* pContext);
    void Run(SWait* pWait);
    void AnswerTimedOut(const SWait& wait);
    void AnswerRanOut(const SWait& wait);
    // Answers the source's queued waits whose time ran out (time-out 0 at
    // once), each after one look at the inputs.
    void ExpireQueued(int iSource);
    void Serve(int iSource);

    CMarkEngine* m_pEngine;
    std::mutex m_Lock;
    SSource m_aSources[URGENT_SOURCES];
    bool m_bRun = true;
    std::atomic<bool> m_bStopping{false};
    std::atomic<unsigned> m_uAborts{0};
    std::atomic<unsigned> m_auLeft[URGENT_SOURCES] = {};
    std::atomic<unsigned> m_uAnyLeft{0};
};
