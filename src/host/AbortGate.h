// The steps of an abort raised off the marking thread (the abort input, an
// urgent or a PLC's abort, a host's leave), as the end of a mark sees them.
// The marking thread stops on the first flag such an abort raises, and can
// reach its end of mark while the abort's steps still run: the park needs
// the engine's abort state, and the abort flag must not be raised again
// after the end has cleared it. The end waits, bounded, until no abort is
// between its first and its last step; it holds no lock meanwhile that
// those steps take.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class CAbortGate {
public:
    CAbortGate() = default;

    void Begin();
    void End();
    // The value, read once no abort is between its steps, or when timeoutMs
    // has passed without that (the end then goes on as it stands). An abort
    // sets what it claims after Begin, so a claim read here is complete.
    int ReadWhenIdle(const std::atomic<int>& value, int timeoutMs);

private:
    CAbortGate(const CAbortGate&) = delete;
    CAbortGate& operator=(const CAbortGate&) = delete;

    std::mutex m_Lock;
    std::condition_variable m_Idle;
    int m_iRunning = 0;
};

// One abort's steps, from its first to its last, on every way out.
class CAbortSteps {
public:
    explicit CAbortSteps(CAbortGate& gate) : m_Gate(gate) { m_Gate.Begin(); }
    ~CAbortSteps() { m_Gate.End(); }

private:
    CAbortSteps(const CAbortSteps&) = delete;
    CAbortSteps& operator=(const CAbortSteps&) = delete;
    CAbortGate& m_Gate;
};
