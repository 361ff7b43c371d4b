/*
 * Counts running aborts under a mutex and wakes waiting readers each time one ends.
 */
#include "AbortGate.h"

#include <chrono>

void CAbortGate::Begin()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    ++m_iRunning;
}

void CAbortGate::End()
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        --m_iRunning;
    }
    m_Idle.notify_all();
}

int CAbortGate::ReadWhenIdle(const std::atomic<int>& value, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_Lock);
    // The count is tested before sleeping, so an idle gate returns at once.
    m_Idle.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_iRunning == 0; });
    return value.load();
}
