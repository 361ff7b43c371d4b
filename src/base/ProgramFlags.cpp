/*
 * Defines the shared program state and holds the hook through which PollHostLink() reaches the
 * host link.
 */
#include "ProgramFlags.h"

#include <strings.h>

std::atomic<int> g_ProgramFlags(0);

int fdXil = -1;

std::atomic<int> g_Quit(0);
std::atomic<int> g_Platform(0);
std::atomic<int> g_DevelopmentMode(0);
std::atomic<int> g_bAbortInput(0);
std::atomic<int> g_bTrackingWordPending(0);
std::atomic<int> g_CommBridgeRunning(0);

int PlatformFromMachineName(const char* machine)
{
    if (!machine)
        return 0;
    // Only the first three letters count here, so "armv7l" gives 1.
    if (strncasecmp(machine, "arm", 3) == 0)
        return 1;
    if (strcasecmp(machine, "ppc") == 0)
        return 2;
    return 0;
}

namespace {

std::atomic<void (*)()> g_pfnPollHostLink(nullptr);

}  // namespace

void PollHostLink()
{
    // Loaded once, so the pointer tested is the one called.
    void (*hook)() = g_pfnPollHostLink.load();
    if (hook)
        hook();
}

void SetPollHostLinkHook(void (*hook)()) { g_pfnPollHostLink.store(hook); }
