// talvexmarker: brings the head up in its fixed order, owns the long-lived
// objects, runs the main loop and shuts down.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "FpgaCodes.h"
#include "ServoCodes.h"
#include "CProperty.h"
#include "BarcodeEntity.h"
#include "C2DBarcodeEntity.h"
#include "CTrueTypeFont.h"
#include "DataParser.h"
#include "Device.h"
#include "EthernetServer.h"
#include "HostLink.h"
#include "Log.h"
#include "MainLoop.h"
#include "MarkEngine.h"
#include "MarkLogFile.h"
#include "MarkerSignals.h"
#include "DateCodes.h"
#include "DeskRoot.h"
#include "MarkerStartup.h"
#include "OvertempMonitor.h"
#include "Platform.h"
#include "ProgramFlags.h"
#include "ProgramStartup.h"
#include "RtcStore.h"
#include "SerialClientHook.h"
#include "SerialEthernet.h"
#include "ServerArbiter.h"
#include "SysParams.h"
#include "TextEntity.h"
#include "TuneParams.h"
#include "USBServer.h"
#include "general.h"

namespace {

const char kVersionText[] = "Version: 3.90";

enum { MARK_LOG_KIB = 8, MARK_LOG_BUFFERS = 8 };

void CreateIfMissing(const char* path)
{
    int fd = DevOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = DevOpen(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        DevClose(fd);
}

// Exits: the option ends the program here.
void ResetServo()
{
    int fd = DevOpen("/dev/servo", O_RDWR);
    if (fd < 0)
        exit(1);
    DevIoctl(fd, SERVO_IOCTL_RESET, 0);
    DevClose(fd);
    exit(0);
}

void OpenXilinx()
{
    fdXil = DevOpen("/dev/Xilinx", O_RDWR | O_CLOEXEC);
    if (fdXil < 0) {
        LogError("Could not open file %s for Xilinx access!", "/dev/Xilinx");
        exit(1);
    }
    if (DevIoctl(fdXil, FPGA_READ_SWITCH, 3) > 0) {
        LogError("Detected Switch 3 high, running Talvex in Development Mode!");
        g_DevelopmentMode = 1;
    }
    if (TestProgramFlags(PROGFLAG_SERVO_RESET))
        ResetServo();
}

void StartTarget()
{
    if (!WritePidFile("talvexmarker"))
        LogError("Could not put pid in /var/run/dir");
    DevIoctl(fdXil, FPGA_ENCODER_PERIOD, 0);
    if (!ConfigureFpga())
        exit(1);
}

int ParserSetWriteCB(void* pParser, HostSendCallback callback)
{
    return static_cast<CDataParser*>(pParser)->SetWriteCB(callback);
}

int ParserProcessMessage(void* pParser, CCircBuffer* pRing, int iAsker)
{
    return static_cast<CDataParser*>(pParser)->ProcessMessage(pRing, iAsker);
}

void ParserStartCommServer(void* pParser, int bStart) { static_cast<CDataParser*>(pParser)->StartCommServer(bStart); }
void ParserStopCommServer(void* pParser) { static_cast<CDataParser*>(pParser)->StopCommServer(); }
void ParserSendCommServerQuit(void* pParser) { static_cast<CDataParser*>(pParser)->SendCommServerQuit(); }

// The last steps of a normal end, run when main's scope closes: after the
// objects declared below it, whose threads use the FPGA and the clock.
struct SHardwareRelease {
    SHardwareRelease() = default;
    SHardwareRelease(const SHardwareRelease&) = delete;
    SHardwareRelease& operator=(const SHardwareRelease&) = delete;
    ~SHardwareRelease()
    {
        DevIoctl(fdXil, FPGA_HW_PHASE, 1);
        DevClose(fdXil);
        fdXil = -1;
        RTC_Close();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    g_ProgramFlags = 0;
    // The root first: a second program on it would reset this one's
    // semaphores and remove its files.
    if (!CheckDeskRootExists() || !HoldDeskRoot() || !CheckBindAddress())
        exit(1);
    if (!WritePidFile("talvexmarker"))
        LogError("Could not put pid in /var/run/dir");
    g_WriteLock.Get();
    // Before any thread exists: every thread inherits the blocked set.
    BlockServedSignals();
    const int option = ParseCommandLine(argc, argv);
    if (option == MARKER_OPTION_PRELOAD)
        LogStdout("FreeType Library Preload\n");
    else
        LogStdout("Talvexmarker %s %s: %s\n", kVersionText, __DATE__, __TIME__);
    fflush(stdout);
    LogOpen("talvexmarker");
    FillPropertyMap();
    CSysParams* params = GetSysParams();
    CMarkLogFile markLog(MARK_LOG_KIB, MARK_LOG_BUFFERS);
    g_pMarkLog = &markLog;
    RegisterTextEntityClass();
    CTrueTypeFont::AddFont();
    RegisterBarcodeEntity();
    Register2DBarcodeEntity();
    if (option == MARKER_OPTION_PRELOAD)
        exit(1);
    RemoveCutTemporaries();
    RestoreBootEnvironment();
    CreateIfMissing("/var/log/messages.0");
    CreateIfMissing("/filestore/CustomDate.dat");
    OpenXilinx();
    g_Platform = PlatformFromMachineName(GetMachineName().c_str());
    const bool target = g_Platform == 1;
    StartSignalThread();
    if (target) {
        InstallSignal(SIGSEGV);
        InstallSignal(SIGILL);
        // Also the other faults, and the abort() a failed assertion ends in.
        InstallSignal(SIGABRT);
        InstallSignal(SIGBUS);
        InstallSignal(SIGFPE);
        InstallSignal(SIG_TESTMARK);
    }
    InstallSignal(SIG_WAIT_IO);
    if (target)
        StartTarget();
    WriteConfigDefaults();
    int standalone = 0;
    if (params->GetValue("StandaloneMode", &standalone) != SYSPARAM_OK)
        standalone = 0;
    g_StandaloneMode = standalone;

    const SHardwareRelease release;
    CEthernetServer ethernet;
    CUSBServer usb;
    CMarkEngine engine;
    CDataParser parser(&engine);
    COvertempMonitor monitor(&parser);
    // Before the limits are programmed: programming them can raise the
    // alarm of a head that starts hot, and the bridge's launch pauses.
    InstallSignal(SIG_OVERTEMP);
    CTuneParams tune;
    SetTemperatureLimits(&monitor);
    params->ApplyIOSettings(false);
    // Before the arbiter: it launches the bridge and pauses 2 s while the
    // bridge already serves its masters, and an input change taken before
    // its handler's step would be dropped.
    InstallSignal(SIG_IOCHANGE);
    const SParserLink link = {&parser,           ParserSetWriteCB,      ParserProcessMessage,    UrgentDataCallback,
                              ParserStartCommServer, ParserStopCommServer, ParserSendCommServerQuit};
    CServerArbiter arbiter(link, &g_HostRing, &ethernet, &usb);
    g_pServerArbiter = &arbiter;
    InstallPollHostLink();
    InstallSignal(SIGINT);
    // Also SIGTERM: a service manager stops the program that way.
    InstallSignal(SIGTERM);
    InitDateCodes();
    srand(static_cast<unsigned>(time(nullptr)));
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, 0);
    CSerialEthernet serial;
    serial.SetRing(&g_SerialLineRing.Get());
    InstallSerialClientHook(&serial);
    if (g_StandaloneMode)
        MarkOnStart(&parser, &arbiter);
    if (g_bHeadReadyOutput)
        SetHeadReadyOutput(fdXil, 1);

    RunMainLoop(&arbiter, &monitor);

    StopSignalThread();
    LogStdout("Shutdown\n");
    fflush(stdout);
    SetPollHostLinkHook(nullptr);
    InstallSerialClientHook(nullptr);
    g_pServerArbiter = nullptr;
    return 0;
}
