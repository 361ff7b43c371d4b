// The start-up steps of the marking program that main runs in order:
// command line, pid file, FPGA bitstream, configuration defaults,
// temperature limits and mark on start.
#pragma once

#include "ProgramStartup.h"

class CDataParser;
class CServerArbiter;
class COvertempMonitor;

enum {
    MARKER_OPTION_NONE = 0,
    MARKER_OPTION_PRELOAD = 1,
};

// Sets the servo flags of g_ProgramFlags; MARKER_OPTION_PRELOAD for "preload".
int ParseCommandLine(int argc, char** argv);
// Writes back each of the twelve keys that is missing and refreshes the
// cached values.
void WriteConfigDefaults();
// The temporaries of files being replaced when the power went: removed from
// /home, /etc and the file store, so they take no space.
void RemoveCutTemporaries();
void SetTemperatureLimits(COvertempMonitor* pMonitor);
void MarkOnStart(CDataParser* pParser, CServerArbiter* pArbiter);

