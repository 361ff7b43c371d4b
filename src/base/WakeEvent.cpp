#include "WakeEvent.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

CWakeEvent g_MainLoopWake;

CWakeEvent::CWakeEvent() : m_hEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeEvent::~CWakeEvent()
{
    if (m_hEvent >= 0)
        close(m_hEvent);
}

void CWakeEvent::Signal()
{
    const uint64_t one = 1;
    if (m_hEvent >= 0)
        (void)!write(m_hEvent, &one, sizeof(one));
}

bool CWakeEvent::Wait(int timeoutMs)
{
    if (m_hEvent < 0) {
        usleep(static_cast<useconds_t>(timeoutMs > 0 ? timeoutMs : 0) * 1000u);
        return false;
    }
    pollfd pfd = {m_hEvent, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0)
        return false;
    uint64_t count = 0;
    return read(m_hEvent, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
}
