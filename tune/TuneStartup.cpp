/*
 * Small helpers over shared globals; main makes the write lock before the servers start and
 * removes it once they have stopped.
 */
#include "TuneStartup.h"

#include <cstring>

#include "HostLink.h"
#include "ProgramFlags.h"
#include "ProgramStartup.h"
#include "WakeEvent.h"

bool ParseTuneCommandLine(int argc, char** argv)
{
    if (argc < 2 || !argv[1])
        return false;
    // "servdbg" still returns false below, so servo debugging runs over USB.
    if (strcmp(argv[1], "servdbg") == 0)
        SetProgramFlags(PROGFLAG_SERVO_DEBUG);
    return strcmp(argv[1], "ethernet") == 0;
}

bool WriteTunePidFile(const char* pszProgram) { return WritePidFile(pszProgram); }

void TuneTerminateHandler(int /*sig*/)
{
    // The flag goes first, so the loop woken by the signal finds it set and ends.
    g_Quit = 1;
    g_MainLoopWake.Signal();
}

void TuneMainStaticInit() { g_WriteLock.Get(); }

void TuneMainStaticExit() { g_WriteLock.Get().Remove(); }
