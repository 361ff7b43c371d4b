// talvextune: boots the servo with its tuning image, opens one host link
// (USB, or Ethernet when asked) and answers the tuning messages until it is
// interrupted from the console.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "DataParser.h"
#include "DeskRoot.h"
#include "Device.h"
#include "EthernetServer.h"
#include "FpgaCodes.h"
#include "HostLink.h"
#include "Log.h"
#include "MarkBuffer.h"
#include "Platform.h"
#include "ProgramFlags.h"
#include "ProgramStartup.h"
#include "ReplaceFile.h"
#include "TuneParams.h"
#include "TuneStartup.h"
#include "USBServer.h"
#include "WakeEvent.h"
#include "general.h"

namespace {

const char kVersionText[] = "Version: 3.90";

// Only a quit request that came between a check and the wait needs it.
const int IDLE_WAIT_MS = 1000;

// Urgent bytes are read and dropped: every tuning message comes on the main
// channel. A main host's leave ends its stream.
void DropUrgentData(const void* pData, int iLength, int /*iSource*/)
{
    CDataParser* parser = g_pDataParser;
    if (!pData && iLength == HOST_LEFT_MAIN && parser)
        parser->HostLeft();
}

void StartTarget()
{
    if (!WriteTunePidFile("talvexmarker"))
        LogError("Could not put pid in /var/run/dir");
    DevIoctl(fdXil, FPGA_ENCODER_PERIOD, 0);
    if (!ConfigureFpga())
        exit(1);
}

// What sets the tuning program apart from the marking program, made before
// any object exists.
void ApplyTuneSettings()
{
    DisableHeadReadyOutput();
    CMarkBuffer::SetStopOnRelease(false);
    g_HeadStatusProgramId = TUNE_PROGRAM_ID;
}

bool StartEthernet(CEthernetServer& ethernet, CDataParser& parser, CCircBuffer* pRing)
{
    ethernet.m_pVecBuffer = pRing;
    ethernet.SetUrgentCallback(DropUrgentData);
    parser.SetWriteCB(EthernetWriteCallback);
    if (ethernet.StartServer())
        return true;
    LogError("Could not start Ethernet server for talvextune!");
    return false;
}

bool StartUsb(CUSBServer& usb, CDataParser& parser, CCircBuffer* pRing)
{
    usb.m_pVecBuffer = pRing;
    usb.SetUrgentCallback(DropUrgentData);
    parser.SetWriteCB(UsbWriteCallback);
    if (usb.StartServer())
        return true;
    LogError("Could not start USB server for talvextune!");
    return false;
}

void InstallInterrupt(const struct sigaction& action)
{
    if (sigaction(SIGINT, &action, nullptr) != 0)
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "SIGINT sigaction failure\n");
    // Only the main thread takes it: the server threads keep it blocked.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

void RunMainLoop(CDataParser& parser, CCircBuffer& ring)
{
    ring.SetWriteWake(&g_MainLoopWake);
    while (!g_Quit) {
        if (ring.GetCount() > 0)
            parser.TuneReceive(&ring);
        // What is left is a message still arriving: its next bytes wake us.
        g_MainLoopWake.Wait(IDLE_WAIT_MS);
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Terminating from console\n");
}

// A block that a torn write left goes back to its good copy before the
// servo is booted from it.
void RepairStoredFiles()
{
    // A cut while the good copy was written leaves its temporary in /home;
    // the marking program, which would remove it, does not run meanwhile.
    const int removed = RemoveReplaceTemporaries("/home", FALSE);
    if (removed > 0)
        LogStdout("Removed %d temporary files left by an interrupted write\n", removed);
    RestoreBootEnvironment();
}

int RunTune(bool bUseEthernet)
{
    struct sigaction action = {};
    action.sa_handler = TuneTerminateHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;

    RepairStoredFiles();
    // The ring and the parser before the servers: the server threads use
    // both until the servers stop, which their destructors do first.
    CCircBuffer ring(HOST_RING_BYTES, SEMKEY_ARBITER_RING);
    CDataParser parser(nullptr);
    CUSBServer usb;
    CEthernetServer ethernet;
    g_HostRing = &ring;
    const bool started = bUseEthernet ? StartEthernet(ethernet, parser, &ring) : StartUsb(usb, parser, &ring);
    if (!started)
        return 1;
    InstallInterrupt(action);
    RunMainLoop(parser, ring);
    g_HostRing = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The marking program's root and pid file: one of the two at a time.
    if (!CheckDeskRootExists() || !HoldDeskRoot() || !CheckBindAddress())
        return 1;
    if (!WriteTunePidFile("talvexmarker"))
        LogError("Could not put pid in /var/run/dir");
    TuneMainStaticInit();
    // Held back until the handler is in place, and kept from the server
    // threads, which inherit the mask.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

    LogStdout("Talvextune-ARM %s %s: %s\n", kVersionText, __DATE__, __TIME__);
    g_ProgramFlags = PROGFLAG_SKIP_SERVO_BOOT;
    const bool useEthernet = ParseTuneCommandLine(argc, argv);
    fdXil = DevOpen("/dev/Xilinx", O_RDWR | O_CLOEXEC);
    LogOpen("talvextune");
    // No real-time policy is asked for: at a real-time priority the main
    // loop and the server threads would leave the rest of a one-core head
    // only the kernel's throttling share.
    g_Platform = PlatformFromMachineName(GetMachineName().c_str());
    if (g_Platform == 1 || g_Platform == 2)
        StartTarget();
    ApplyTuneSettings();
    const int code = RunTune(useEthernet);
    // Only now: the server threads, which use the FPGA, ended with RunTune.
    DevClose(fdXil);
    fdXil = -1;
    TuneMainStaticExit();
    return code;
}
