#include "FpgaCodes.h"
#include "ServoCodes.h"
#include "MarkerSignals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "DataParser.h"
#include "Device.h"
#include "EthernetServer.h"
#include "HostLink.h"
#include "Log.h"
#include "MarkEngine.h"
#include "OvertempMonitor.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "USBServer.h"
#include "WakeEvent.h"
#include "general.h"

namespace {

const int kServed[] = {SIGINT, SIGTERM, SIG_TESTMARK, SIG_WAIT_IO, SIG_IOCHANGE, SIG_OVERTEMP};

std::atomic<unsigned> g_uInstalled(0);
std::atomic<int> g_bSignalThreadRun(0);
std::atomic<int> g_iTerminateSignal(0);
std::atomic<int> g_bTestMarkPending(0);
std::atomic<int> g_bWaitIoPending(0);
std::atomic<int> g_bIoChangePending(0);
std::thread g_SignalThread;

sigset_t ServedSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kServed)
        sigaddset(&set, sig);
    return set;
}

bool IsInstalled(int sig) { return (g_uInstalled.load() & (1u << sig)) != 0; }

// Phase, axes and the DSP as a program that ends must leave them.
void LeaveHardwareSafe()
{
    DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_FATAL);
    DevIoctl(fdXil, FPGA_AXIS_FAULT, 0);
    if (TestProgramFlags(PROGFLAG_SERVO_DEBUG))
        return;
    int fd = DevOpen("/dev/servo", O_RDWR);
    if (fd >= 0) {
        DevIoctl(fd, SERVO_IOCTL_RESET, 0);
        DevClose(fd);
    }
}

// The signals that end the program from their handler: faults, and the
// abort() a failed assertion ends in.
struct SFatalSignal {
    int iSignal;
    const char* pszMessage;
    const char* pszFailure;
};

const SFatalSignal kFatal[] = {
    {SIGSEGV, "Received SIGSEGV, terminating\n", "SIGSEGV sigaction failure"},
    {SIGILL, "Received SIGILL, terminating\n", "SIGILL sigaction failure"},
    {SIGABRT, "Received SIGABRT, terminating\n", "SIGABRT sigaction failure"},
    {SIGBUS, "Received SIGBUS, terminating\n", "SIGBUS sigaction failure"},
    {SIGFPE, "Received SIGFPE, terminating\n", "SIGFPE sigaction failure"},
};

const SFatalSignal* FindFatal(int sig)
{
    for (const SFatalSignal& f : kFatal)
        if (f.iSignal == sig)
            return &f;
    return nullptr;
}

const char* FatalSignalText(int sig)
{
    const SFatalSignal* f = FindFatal(sig);
    return f ? f->pszMessage : "Received a fatal signal, terminating\n";
}

// The process is in an unknown state and any thread may hold any lock: the
// same steps through the seam's signal-safe calls. Quit first, so that no
// thread starts the hardware again behind them.
void FatalSignalHandler(int sig)
{
    g_Quit = 1;
    DevSignalSafeFpgaIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_FATAL);
    DevSignalSafeFpgaIoctl(fdXil, FPGA_AXIS_FAULT, 0);
    if (!TestProgramFlags(PROGFLAG_SERVO_DEBUG))
        DevSignalSafeServoReset();
    const char* text = FatalSignalText(sig);
    (void)!write(STDERR_FILENO, text, strlen(text));
    _exit(1);
}

void RecordWaitIo(int) { g_bWaitIoPending = 1; }

void LogTestMark(const char* text) { LogError("%s", text); }

// What a termination request does, after the signal was recorded.
void TerminateWork()
{
    // Quit first: the marking thread does not start the hardware again
    // behind the safe steps.
    g_Quit = 1;
    LeaveHardwareSafe();
    g_MainLoopWake.Signal();
    if (g_bHeadReadyOutput)
        SetHeadReadyOutput(fdXil, 0);
    LogStdout("Terminating from console\n");
}

bool ReadTestMarkFile(char** ppData, int* pLength)
{
    int fd = DevOpen("/home/testmark.dat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogTestMark("Could not open testmark.dat to run testmark!");
        return false;
    }
    off_t length = DevLseek(fd, 0, SEEK_END);
    DevLseek(fd, 0, SEEK_SET);
    char* data = length > 0 ? static_cast<char*>(malloc(static_cast<size_t>(length))) : nullptr;
    if (!data) {
        LogTestMark("Could not allocate memory for testmark");
        DevClose(fd);
        return false;
    }
    ssize_t got = DevRead(fd, data, static_cast<size_t>(length));
    DevClose(fd);
    *ppData = data;
    *pLength = got > 0 ? static_cast<int>(got) : 0;
    return true;
}

void TestMarkTooEarly()
{
    CSysParams* params = GetSysParams();
    int standalone = 0;
    int markOnStart = 0;
    params->GetValue("StandaloneMode", &standalone);
    params->GetValue("MarkOnStart", &markOnStart);
    if (standalone && markOnStart) {
        const int off = 0;
        params->SetValue("MarkOnStart", SPT_BOOL, &off);
        LogTestMark("Mark On Startup turned off.");
    } else {
        LogTestMark("Test Mark key pressed too early.");
    }
}

void TestMarkWork()
{
    if (DevIoctl(fdXil, FPGA_READ_TESTKEY, 0) == 0) {
        LogTestMark("Test Mark false interrupt.");
        return;
    }
    // Each refusal tells the FPGA once; a replay that starts leaves that to
    // its end.
    CCircBuffer* ring = g_HostRing;
    CDataParser* parser = g_pDataParser;
    if (!ring || !parser) {
        DevIoctl(fdXil, FPGA_POLL, 0);
        TestMarkTooEarly();
        return;
    }
    if (ring->GetCount() > 0) {
        DevIoctl(fdXil, FPGA_POLL, 0);
        LogTestMark("Test Mark key pressed while marking, aborting testmark");
        return;
    }
    if (TestProgramFlags(PROGFLAG_STANDALONE_RUN)) {
        DevIoctl(fdXil, FPGA_POLL, 0);
        LogTestMark("Test Mark key pressed while standalone marking, aborting testmark");
        return;
    }
    char* data = nullptr;
    int length = 0;
    if (!ReadTestMarkFile(&data, &length)) {
        DevIoctl(fdXil, FPGA_POLL, 0);
        return;
    }
    int n = length;
    parser->ForgetReplay();
    // Set first: the main loop may parse the bytes as soon as they are in.
    // Host bytes that came since the check above keep the ring: the stored
    // mark would otherwise land inside the host's message.
    SetProgramFlags(PROGFLAG_TEST_MARK);
    if (!parser->ReplayTestMark(ring, data, &n)) {
        ClearProgramFlags(PROGFLAG_TEST_MARK);
        LogTestMark(ring->GetCount() > 0 ? "Test Mark key pressed while marking, aborting testmark"
                                         : "Test mark does not fit into the host ring, aborting testmark");
        DevIoctl(fdXil, FPGA_POLL, 0);
    }
    free(data);
}

void Serve(int sig, siginfo_t* pInfo)
{
    // A termination request before its handler's step still ends the program.
    if (!IsInstalled(sig) && sig != SIGINT && sig != SIGTERM)
        return;
    switch (sig) {
    case SIGINT:
    case SIGTERM:
        TerminateSignalHandler(sig);
        TerminateWork();
        break;
    case SIG_TESTMARK:
        TestMarkSignalHandler(sig);
        if (g_bTestMarkPending.exchange(0))
            TestMarkWork();
        break;
    case SIG_WAIT_IO:
        RecordWaitIo(sig);
        // The handler waits for the inputs: it runs here, off the signal.
        if (g_bWaitIoPending.exchange(0))
            WaitIOSignalHandler(sig, pInfo, nullptr);
        break;
    case SIG_IOCHANGE:
        IOChangeSignalHandler(sig);
        if (g_bIoChangePending.exchange(0) && g_pDataParser)
            g_pDataParser->ServeIOChange();
        break;
    case SIG_OVERTEMP:
        OvertempSignalHandler(sig);
        ProcessOvertempSignal();
        break;
    default: break;
    }
}

void SignalThread()
{
    // A quit is served here: no unasked message to a slow host holds it up.
    HoldHostWritesOnThisThread();
    HoldUsbWritesOnThisThread();
    const sigset_t set = ServedSet();
    const struct timespec tick = {0, 200 * 1000 * 1000};
    while (g_bSignalThreadRun) {
        siginfo_t info;
        int sig = sigtimedwait(&set, &info, &tick);
        if (sig > 0)
            Serve(sig, &info);
    }
}

using SignalHandler = void (*)(int);

// The handler a signal gets and the message of a failed sigaction; null
// for a signal the program does not take.
SignalHandler HandlerOf(int sig, const char** pFailure)
{
    if (const SFatalSignal* fatal = FindFatal(sig)) {
        *pFailure = fatal->pszFailure;
        return FatalSignalHandler;
    }
    switch (sig) {
    case SIG_TESTMARK: *pFailure = "SIG_TESTMARK sigaction failure"; return TestMarkSignalHandler;
    case SIG_WAIT_IO: *pFailure = "SIG_WAIT_IO sigaction failure"; return RecordWaitIo;
    case SIGINT:
    case SIGTERM: *pFailure = "SIGTERM sigaction failure"; return TerminateSignalHandler;
    case SIG_IOCHANGE: *pFailure = "SIG_IOCHANGE sigaction failure"; return IOChangeSignalHandler;
    case SIG_OVERTEMP: *pFailure = "SIG_OVERTEMP sigaction failure"; return OvertempSignalHandler;
    default: return nullptr;
    }
}

}  // namespace

void TerminateSignalHandler(int sig) { g_iTerminateSignal = sig; }

void TestMarkSignalHandler(int) { g_bTestMarkPending = 1; }

void IOChangeSignalHandler(int) { g_bIoChangePending = 1; }

void BlockServedSignals()
{
    sigset_t set = ServedSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallSignal(int sig)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    const char* failure = nullptr;
    action.sa_handler = HandlerOf(sig, &failure);
    if (!action.sa_handler)
        return;
    // The served signals stay blocked: the recorder also runs if one is
    // delivered to a thread that unblocked it, and the signal thread does the work.
    if (sigaction(sig, &action, nullptr) != 0)
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s\n", failure);
    g_uInstalled |= 1u << sig;
}

void StartSignalThread()
{
    g_bSignalThreadRun = 1;
    g_SignalThread = std::thread(SignalThread);
    // A fatal start-up failure exits from wherever it is found.
    atexit(StopSignalThread);
}

void StopSignalThread()
{
    g_bSignalThreadRun = 0;
    if (g_SignalThread.joinable())
        g_SignalThread.join();
}
