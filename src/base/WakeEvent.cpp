#include "WakeEvent.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

CWakeEvent g_MainLoopWake;

CWakeEvent::CWakeEvent() : m_hEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_bPending(false), m_bWaiting(false) {}

CWakeEvent::~CWakeEvent()
{
    if (m_hEvent >= 0)
        close(m_hEvent);
}

// The pending flag is set before the waiting flag is looked at, and Wait sets
// its waiting flag before it looks at the pending one: a signal either is
// seen as pending or finds the waiter waiting (both sequentially consistent).
void CWakeEvent::Signal()
{
    m_bPending.store(true);
    if (!m_bWaiting.exchange(false))
        return;
    const uint64_t one = 1;
    if (m_hEvent >= 0)
        (void)!write(m_hEvent, &one, sizeof(one));
}

bool CWakeEvent::Wait(int timeoutMs)
{
    if (m_hEvent < 0) {
        usleep(static_cast<useconds_t>(timeoutMs > 0 ? timeoutMs : 0) * 1000u);
        return m_bPending.exchange(false);
    }
    m_bWaiting.store(true);
    if (m_bPending.exchange(false)) {
        m_bWaiting.store(false);
        return true;
    }
    pollfd pfd = {m_hEvent, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    m_bWaiting.store(false);
    if (ready > 0) {
        uint64_t count = 0;
        (void)!read(m_hEvent, &count, sizeof(count));
    }
    return m_bPending.exchange(false);
}
