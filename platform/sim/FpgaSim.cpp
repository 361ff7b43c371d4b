#include "FpgaSim.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <thread>
#include <utility>
#include <vector>

#include "../FpgaCodes.h"
#include "../SysPath.h"
#include "SimFiles.h"

namespace {

class CFpgaHandle : public CDeviceStandIn {
public:
    ssize_t Write(const void* buf, size_t n) override { return CFpgaSim::Instance().Write(buf, n); }
    ssize_t Read(void* buf, size_t n) override { return CFpgaSim::Instance().Read(buf, n); }
    int Ioctl(unsigned long request, intptr_t arg) override { return CFpgaSim::Instance().Ioctl(request, arg); }
};

std::mutex g_InstanceLock;
std::unique_ptr<CFpgaSim> g_pInstance;
// The log's descriptor for requests from a signal handler, open while the
// state exists.
std::atomic<int> g_iSignalLog(-1);

// Eight characters, line 1 first; anything but '1' is off.
unsigned ParseInputs(const char* text)
{
    unsigned word = 0;
    for (int i = 0; i < 8 && text[i]; ++i)
        if (text[i] == '1')
            word |= 1u << i;
    return word;
}

unsigned ReadInputs()
{
    FILE* f = fopen(SimPath("inputs").c_str(), "r");
    if (!f)
        return 0;
    char text[16] = {0};
    if (!fgets(text, sizeof(text), f))
        text[0] = 0;
    fclose(f);
    return ParseInputs(text);
}

void WriteInputs(const char* text)
{
    std::string path = SimPath("inputs");
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    fprintf(f, "%.8s\n", text);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

// Switch 2 is the first character of sim/switches, switch 3 the second.
int ReadSwitch(intptr_t which)
{
    FILE* f = fopen(SimPath("switches").c_str(), "r");
    if (!f)
        return 0;
    char text[8] = {0};
    if (!fgets(text, sizeof(text), f))
        text[0] = 0;
    fclose(f);
    size_t index = which == 2 ? 0 : which == 3 ? 1 : sizeof(text);
    return index < sizeof(text) && text[index] == '1' ? 1 : 0;
}

std::vector<std::pair<long, std::string>> ReadInputScript()
{
    std::vector<std::pair<long, std::string>> steps;
    FILE* f = fopen(SimPath("inputs.script").c_str(), "r");
    if (!f)
        return steps;
    long ms;
    char text[16];
    while (fscanf(f, "%ld %15s", &ms, text) == 2)
        steps.emplace_back(ms, text);
    fclose(f);
    return steps;
}

}  // namespace

std::unique_ptr<CDeviceStandIn> CFpgaSim::Open() { return std::make_unique<CFpgaHandle>(); }

CFpgaSim::CFpgaSim() { g_iSignalLog = OpenSimLog("fpga.log"); }

CFpgaSim::~CFpgaSim()
{
    const int fd = g_iSignalLog.exchange(-1);
    if (fd >= 0)
        close(fd);
}

int CFpgaSim::RecordFromSignal(unsigned long request, intptr_t arg)
{
    return WriteRequestFromSignal(g_iSignalLog.load(), "", 4, request, static_cast<long>(arg));
}

CFpgaSim& CFpgaSim::Instance()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    if (!g_pInstance)
        g_pInstance.reset(new CFpgaSim());
    return *g_pInstance;
}

void CFpgaSim::Reset()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    g_pInstance.reset();
}

unsigned CFpgaSim::GetOutputs()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_uOutputs;
}

ssize_t CFpgaSim::Write(const void*, size_t n)
{
    // The bitstream load: the stand-in has no logic to configure, but the
    // FPGA answers alive from now on.
    std::lock_guard<std::mutex> guard(m_Lock);
    if (n > 0)
        m_bConfigured = true;
    return static_cast<ssize_t>(n);
}

ssize_t CFpgaSim::Read(void* buf, size_t n)
{
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> guard(m_Lock);
    static_cast<unsigned char*>(buf)[0] = m_bConfigured ? 1 : 0;
    return 1;
}

int CFpgaSim::Ioctl(unsigned long request, intptr_t arg)
{
    if (request == FPGA_WAIT_INPUTS)
        return WaitForInputs(arg);
    std::lock_guard<std::mutex> guard(m_Lock);
    LogRequest(request, arg);
    switch (request) {
    case FPGA_READ_IO:
        // The I/O word: the inputs in the low byte, the outputs above them.
        return static_cast<int>((m_uOutputs & 0xFF00u) | ReadInputs());
    case FPGA_WRITE_OUTPUTS:
        StoreOutputs(static_cast<unsigned>(arg) & 0xFFFFu);
        return 0;
    case FPGA_READ_IO_CONFIG:
        // The I/O configuration word: the driver keeps what was last written.
        return static_cast<int>(m_uIoConfig);
    case FPGA_WRITE_IO_CONFIG:
        m_uIoConfig = static_cast<unsigned>(arg) & 0xFFFFu;
        return 0;
    case FPGA_READ_SWITCH:
        return ReadSwitch(arg);
    case FPGA_READ_TESTKEY:
        return ReadSimNumber("testkey");
    case FPGA_READ_IRQ_CAUSE:
        return ReadSimNumber("irq.cause");
    default:
        return 0;
    }
}

// The argument points to {pattern, time-out in ms}: the pattern's low byte is
// the awaited value, its second byte the mask. The answer is 0 on a match,
// -1 with ETIMEDOUT when the time-out passes. Other requests go on meanwhile.
int CFpgaSim::WaitForInputs(intptr_t arg)
{
    uint32_t pair[2];
    memcpy(pair, reinterpret_cast<const void*>(arg), sizeof(pair));
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        LogRequest(FPGA_WAIT_INPUTS, static_cast<intptr_t>(pair[0]));
    }
    unsigned value = pair[0] & 0xFFu;
    unsigned mask = (pair[0] >> 8) & 0xFFu;
    long timeout = static_cast<long>(pair[1]);
    std::vector<std::pair<long, std::string>> steps = ReadInputScript();
    size_t next = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        for (; next < steps.size() && steps[next].first <= elapsed; ++next)
            WriteInputs(steps[next].second.c_str());
        if ((ReadInputs() & mask) == value)
            return 0;
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CFpgaSim::LogRequest(unsigned long request, intptr_t arg)
{
    AppendSimRequest("fpga.log", request, static_cast<long>(arg));
}

void CFpgaSim::StoreOutputs(unsigned word)
{
    if (word == m_uOutputs)
        return;
    m_uOutputs = word;
    // The output lines are bits 8-15: line 1 first, then the whole word
    // (bit 14 is the head-ready output).
    char lines[9];
    for (int i = 0; i < 8; ++i)
        lines[i] = (word & (1u << (8 + i))) ? '1' : '0';
    lines[8] = 0;
    std::string path = SimPath("outputs");
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    fprintf(f, "%s\n0x%04X\n", lines, word);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}
