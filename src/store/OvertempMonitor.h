// The over-temperature monitor: programs the two sensors' limits, reads
// their temperatures and follows the FPGA's over-temperature interrupt.
#pragma once

#include <atomic>

#include "Types.h"

class COvertempMonitor;

// What the monitor shares with the host parser: the parser keeps the
// monitor's address (for its temperature replies) and the processor
// over-temperature state, which holds back host messages while it is set.
class COvertempLink {
public:
    COvertempMonitor* m_pOvertemp = nullptr;
    std::atomic<int> m_bOvertemp{0};
};

enum { SIG_OVERTEMP = 23 };

// Bits of the FPGA's over-temperature word.
enum {
    OVERTEMP_AMPS_SET = 0x1,
    OVERTEMP_AMPS_CLEAR = 0x2,
    OVERTEMP_CPU_SET = 0x4,
    OVERTEMP_CPU_CLEAR = 0x8,
};

class COvertempMonitor {
public:
    explicit COvertempMonitor(COvertempLink* pParser);
    ~COvertempMonitor();

    // 1 when both sensors read back both limits; 0 off the head's bus (a
    // machine of another kind that is no desk head).
    int SetTempLimits(float overtemp, float hysteresis);
    // which: 0 front, 1 back, anything else the mean of both.
    float ReadTemperature(bool celsius, int which);
    // The work of one over-temperature interrupt: runs on the main loop
    // after OvertempSignalHandler recorded the signal.
    void HandleOvertemp();

    BOOL IsConfigured() const { return m_bConfigured; }
    BOOL IsCpuOvertemp() const { return m_bCpuOvertemp.load(); }
    BOOL IsAmpsOvertemp() const { return m_bAmpsOvertemp.load(); }

    COvertempLink* m_pParser;
    // Set on the main thread as the limits are programmed, read by the
    // signal's work.
    std::atomic<int> m_bConfigured;
    std::atomic<int> m_bCpuOvertemp;
    std::atomic<int> m_bAmpsOvertemp;
    float m_fOvertempLimit;
    float m_fHysteresis;

private:
    COvertempMonitor(const COvertempMonitor&) = delete;
    COvertempMonitor& operator=(const COvertempMonitor&) = delete;
};

extern COvertempMonitor* g_pOvertempMonitor;

// The SIG_OVERTEMP handler: only records the signal.
void OvertempSignalHandler(int sig);
// Runs the recorded signal's work on the calling thread (the main loop);
// TRUE when one was pending.
BOOL ProcessOvertempSignal();
