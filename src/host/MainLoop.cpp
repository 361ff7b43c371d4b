#include "FpgaCodes.h"
#include "MainLoop.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "DataParser.h"
#include "Device.h"
#include "HostLink.h"
#include "Log.h"
#include "OvertempMonitor.h"
#include "ProgramFlags.h"
#include "ServerArbiter.h"
#include "SysParams.h"
#include "WakeEvent.h"

namespace {

// How often replies held for a slow host are offered to it again.
const int HELD_RETRY_MS = 10;

// Host bytes at the head of the ring; 0 when nothing was consumed (also for
// a message that is still arriving). A host's leave is taken also when the
// ring is empty: its stream is closed where its bytes end. So are an upload's
// next chunk and replies held for the host.
int DrainHostRing(CServerArbiter* pArbiter)
{
    CDataParser* parser = g_pDataParser;
    const bool bParserWork = parser && (parser->HostLeavePending() || parser->IsUploading());
    if (!pArbiter->IsConnected() || (!pArbiter->HasHeldBytes() && !bParserWork && !pArbiter->HostWritesHeld()))
        return 0;
    return pArbiter->ProcessMessages();
}

// A stored test mark's replay has ended once the parser took its bytes and
// has nothing more to take: the host is served again, whether or not the
// replay ended a piece.
void EndTestMarkReplay(bool bParsed, bool* pbReplayParsed)
{
    if (!TestProgramFlags(PROGFLAG_TEST_MARK)) {
        *pbReplayParsed = false;
        return;
    }
    if (bParsed) {
        *pbReplayParsed = true;
        return;
    }
    // Ended as at the end of a piece: the flag goes and the FPGA hears of it.
    if (*pbReplayParsed && (ClearProgramFlags(PROGFLAG_TEST_MARK) & PROGFLAG_TEST_MARK))
        DevIoctl(fdXil, FPGA_POLL, 0);
    *pbReplayParsed = false;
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

// A bridge's ask for its settings that the parsing thread owes it.
void AnswerOwedSettings()
{
    if (CDataParser* parser = g_pDataParser)
        parser->AnswerOwedSettings();
}

void PollHostLinkStep()
{
    AnswerOwedSettings();
    CServerArbiter* arbiter = g_pServerArbiter;
    if (!arbiter || !g_HostRing.load() || TestProgramFlags(PROGFLAG_TEST_MARK))
        return;
    if (g_pDataParser && g_pDataParser->EndsIdleAbort())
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

// The wall clock, read the same way for the second and the wait up to the
// next one (time() may read a coarser clock that lags behind).
timespec WallClock()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Until the wall clock's next second, when the once-a-second work is due.
int MsToNextSecond(const timespec& now) { return 1000 - static_cast<int>(now.tv_nsec / 1000000); }

}  // namespace

void RunMainLoop(CServerArbiter* pArbiter, COvertempMonitor* pMonitor)
{
    CSysParams* params = GetSysParams();
    pArbiter->SetWriteWake(&g_MainLoopWake);
    time_t lastSecond = -1;
    bool bReplayParsed = false;
    while (!g_Quit) {
        AnswerOwedSettings();
        // An abort taken while nothing marks ends at once, not at the next start.
        if (g_pDataParser)
            g_pDataParser->EndIdleAbort();
        const bool bParsed = DrainHostRing(pArbiter) > 0;
        EndTestMarkReplay(bParsed, &bReplayParsed);
        if (bParsed)
            continue;
        // Also hands on a save released elsewhere and saves once the alarm fired.
        params->ProcessPendingSave();
        const timespec now = WallClock();
        if (now.tv_sec != lastSecond) {
            lastSecond = now.tv_sec;
            DevIoctl(fdXil, FPGA_POLL, 0);
            pArbiter->CheckLink();
            PrintTemperatures(pMonitor);
            // A link set up just now may make held bytes parseable.
            continue;
        }
        // A message still arriving waits for its next bytes, not in a spin.
        const int untilSecond = MsToNextSecond(now);
        g_MainLoopWake.Wait(pArbiter->HostWritesHeld() ? std::min(HELD_RETRY_MS, untilSecond) : untilSecond);
    }
}

void InstallPollHostLink() { SetPollHostLinkHook(PollHostLinkStep); }
