// Stand-in of the FPGA I/O board's driver. It keeps the digital output word,
// writes it to sim/outputs on every change and appends every request to
// sim/fpga.log as "code argument", so a test sees what the program asked for.
// The digital inputs are sim/inputs (eight characters '0'/'1', line 1 first);
// a timed input wait follows sim/inputs.script, lines of "<ms> <inputs>" that
// set the inputs that many milliseconds after the wait began.
// Reading the device gives the alive byte: 1 once a bitstream was written.
// Switches 2 and 3 (request 0xAF26) come from sim/switches ('0'/'1', switch 2
// first); the test-mark key (0xAF39) and the interrupt cause (0xAF5C) answer
// the number in sim/testkey and sim/irq.cause (decimal or 0x hex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../Device.h"

class CFpgaSim {
public:
    static std::unique_ptr<CDeviceStandIn> Open();
    static void Reset();
    static CFpgaSim& Instance();

    CFpgaSim();
    ~CFpgaSim();
    CFpgaSim(const CFpgaSim&) = delete;
    CFpgaSim& operator=(const CFpgaSim&) = delete;

    // A request made from a signal handler: recorded in sim/fpga.log only,
    // with no lock taken.
    static int RecordFromSignal(unsigned long request, intptr_t arg);
    int Ioctl(unsigned long request, intptr_t arg);
    ssize_t Write(const void* buf, size_t n);
    ssize_t Read(void* buf, size_t n);
    unsigned GetOutputs();

private:
    void LogRequest(unsigned long request, intptr_t arg);
    int WaitForInputs(intptr_t arg);
    void StoreOutputs(unsigned word);

    std::mutex m_Lock;
    unsigned m_uOutputs = 0;
    unsigned m_uIoConfig = 0;
    bool m_bConfigured = false;
};
