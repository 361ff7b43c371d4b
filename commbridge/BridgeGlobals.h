// Flags of the bridge process that several threads and the signal handler
// touch.
#pragma once

#include <atomic>

// Ends the main loop: the interrupt and termination signals, the marking
// program's quit message, and the marking program going away.
extern std::atomic<int> g_Quit;
// The signal that set g_Quit from the console, 0 when none did.
extern std::atomic<int> g_QuitSignal;
// Set while the served peer is the head itself (or by the word "web"); the
// Modbus translator reads it.
extern std::atomic<int> g_WebClient;
