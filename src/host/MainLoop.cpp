#include "FpgaCodes.h"
#include "MainLoop.h"

#include <cstdio>
#include <ctime>
#include <sched.h>

#include "Device.h"
#include "HostLink.h"
#include "Log.h"
#include "OvertempMonitor.h"
#include "ProgramFlags.h"
#include "ServerArbiter.h"
#include "SysParams.h"

namespace {

// Host bytes at the head of the ring; 0 when nothing was consumed (also for
// a message that is still arriving).
int DrainHostRing(CServerArbiter* pArbiter)
{
    CCircBuffer* ring = g_HostRing;
    if (!pArbiter->IsConnected() || !ring || ring->GetCount() <= 0)
        return 0;
    return pArbiter->ProcessMessages();
}

void PrintTemperatures(COvertempMonitor* pMonitor)
{
    if (g_Platform != 1 || !pMonitor)
        return;
    if (!pMonitor->IsCpuOvertemp() && !pMonitor->IsAmpsOvertemp())
        return;
    LogStdout("FTemp:%.2f C BTemp:%.2f C\r", pMonitor->ReadTemperature(true, 0), pMonitor->ReadTemperature(true, 1));
    fflush(stdout);
}

void PollHostLinkStep()
{
    CServerArbiter* arbiter = g_pServerArbiter;
    if (!arbiter || !g_HostRing.load() || TestProgramFlags(PROGFLAG_TEST_MARK))
        return;
    if (DrainHostRing(arbiter) > 0)
        return;
    static time_t s_LastSecond = -1;
    time_t now = time(nullptr);
    if (now == s_LastSecond)
        return;
    s_LastSecond = now;
    DevIoctl(fdXil, FPGA_POLL, 0);
    arbiter->CheckLink();
}

}  // namespace

void RunMainLoop(CServerArbiter* pArbiter, COvertempMonitor* pMonitor)
{
    CSysParams* params = GetSysParams();
    time_t lastSecond = -1;
    while (!g_Quit) {
        if (DrainHostRing(pArbiter) > 0)
            continue;
        // Also hands on a save released elsewhere and saves once the alarm fired.
        params->ProcessPendingSave();
        sched_yield();
        time_t now = time(nullptr);
        if (now == lastSecond)
            continue;
        lastSecond = now;
        DevIoctl(fdXil, FPGA_POLL, 0);
        pArbiter->CheckLink();
        PrintTemperatures(pMonitor);
    }
}

void InstallPollHostLink() { SetPollHostLinkHook(PollHostLinkStep); }
