// A wake-up that other threads and signal handlers give one waiting thread:
// an eventfd, so Signal may be called from a handler.
#pragma once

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
};

// The main loop's: writes to the host ring, the save alarm, a quit request.
extern CWakeEvent g_MainLoopWake;
