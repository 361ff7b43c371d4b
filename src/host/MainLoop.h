// The marking program's main loop and the host-link step that long servo
// waits run through PollHostLink.
#pragma once

class CServerArbiter;
class COvertempMonitor;

// Runs until g_Quit is set.
void RunMainLoop(CServerArbiter* pArbiter, COvertempMonitor* pMonitor);
// Installs the step behind PollHostLink.
void InstallPollHostLink();
