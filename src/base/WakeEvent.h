// A wake-up that other threads and signal handlers give one waiting thread:
// an eventfd, so Signal may be called from a handler. The eventfd is written
// only while the thread waits (or is about to): a busy thread takes the
// signal from a flag when it next waits, without a system call per signal.
#pragma once

#include <atomic>

class CWakeEvent {
public:
    CWakeEvent();
    ~CWakeEvent();

    // Async-signal-safe.
    void Signal();
    // Until signalled or timeoutMs passed; clears the signal. True when signalled.
    bool Wait(int timeoutMs);

private:
    CWakeEvent(const CWakeEvent&) = delete;
    CWakeEvent& operator=(const CWakeEvent&) = delete;
    int m_hEvent;
    // A signal not yet taken by Wait.
    std::atomic<bool> m_bPending;
    // The waiter is in Wait: a signal must write the eventfd.
    std::atomic<bool> m_bWaiting;
};

// The main loop's: writes to the host ring, the save alarm, a quit request.
extern CWakeEvent g_MainLoopWake;
