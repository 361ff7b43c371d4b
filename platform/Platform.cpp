#include "Platform.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/utsname.h>

#include "SysPath.h"

namespace {

std::mutex g_TypeLock;
bool g_bTypeLoaded = false;
std::string g_strMachine;
std::string g_strBind;

void LoadType()
{
    std::lock_guard<std::mutex> guard(g_TypeLock);
    if (g_bTypeLoaded)
        return;
    struct utsname u;
    g_strMachine = uname(&u) == 0 ? u.machine : "";
    g_strBind = "0.0.0.0";
    if (IsDeskHead()) {
        const char* forced = getenv("TALVEX_PLATFORM");
        if (forced && *forced)
            g_strMachine = forced;
        const char* bind = getenv("TALVEX_BIND");
        g_strBind = (bind && *bind) ? bind : "127.0.0.1";
    }
    g_bTypeLoaded = true;
}

// FNV-1a over the root: stable for one root, different for the next.
unsigned HashRoot(const std::string& root)
{
    unsigned h = 2166136261u;
    for (unsigned char c : root) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

}  // namespace

std::string GetMachineName()
{
    LoadType();
    return g_strMachine;
}

std::string GetBindAddress()
{
    LoadType();
    return g_strBind;
}

void ReloadPlatformType()
{
    std::lock_guard<std::mutex> guard(g_TypeLock);
    g_bTypeLoaded = false;
}

key_t SemKey(int key)
{
    if (!IsDeskHead())
        return key;
    // The system's keys are below 0x10000; the root picks the upper half.
    unsigned upper = (HashRoot(GetDeskRoot()) % 0x7FFEu) + 1u;
    return static_cast<key_t>((upper << 16) | (static_cast<unsigned>(key) & 0xFFFFu));
}
