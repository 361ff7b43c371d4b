/*
 * Holds the bridge's shared flags, all zero until something sets them.
 */
#include "BridgeGlobals.h"

std::atomic<int> g_Quit(0);
std::atomic<int> g_QuitSignal(0);
std::atomic<int> g_WebClient(0);
