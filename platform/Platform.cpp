#include "Platform.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <arpa/inet.h>
#include <sys/utsname.h>

#include "Log.h"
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

bool CheckBindAddress()
{
    if (!IsDeskHead())
        return true;
    const std::string bind = GetBindAddress();
    // Dotted form only: inet_pton takes no host names and no short forms.
    in_addr address = {};
    const bool loopback = inet_pton(AF_INET, bind.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
    if (loopback)
        return true;
    // A desk head has no login and may install updates unchecked: only a
    // deliberate choice opens it to the network.
    const char* any = getenv("TALVEX_BIND_ANY");
    if (any && strcmp(any, "1") == 0) {
        LogError("Warning: TALVEX_BIND %s is not an IPv4 loopback address; serving on it (TALVEX_BIND_ANY=1)",
                 bind.c_str());
        return true;
    }
    LogError("TALVEX_BIND %s is not an IPv4 loopback address (127.0.0.0/8); TALVEX_BIND_ANY=1 takes it", bind.c_str());
    return false;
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
