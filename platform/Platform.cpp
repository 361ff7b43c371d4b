#include "Platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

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

// The upper halves of the desk keys are slots in a registry that every desk
// head on the PC shares: a symbolic link per slot, named by its number,
// naming the root that holds it. A root starts from the slot its hash picks
// and takes the first that is free, its own, or held by a root that no
// longer exists; the root's hash alone lets two live roots meet in one slot,
// where they would share their locks and one's clean-up would remove the
// other's semaphores.
const char kSemSlots[] = "/tmp/talvex-semkeys";
const unsigned kSemSlotCount = 0x7FFEu;

unsigned HashSlot(const std::string& root) { return HashRoot(root) % kSemSlotCount + 1u; }

bool TakeSemSlot(const std::string& slot, const char* pszRoot)
{
    char held[PATH_MAX];
    const ssize_t n = readlink(slot.c_str(), held, sizeof(held) - 1);
    if (n >= 0) {
        held[n] = '\0';
        struct stat st;
        if (strcmp(held, pszRoot) == 0)
            return true;
        if (stat(held, &st) == 0 || unlink(slot.c_str()) != 0)
            return false;
    } else if (errno != ENOENT) {
        return false;
    }
    return symlink(pszRoot, slot.c_str()) == 0;
}

// 0 when the registry cannot be used (the root does not exist yet, say).
unsigned ClaimSemSlot(const std::string& root)
{
    char real[PATH_MAX];
    if (!realpath(root.c_str(), real))
        return 0;
    if (mkdir(kSemSlots, 01777) == 0)
        chmod(kSemSlots, 01777);  // every user's desk heads share it
    const int lock = open((std::string(kSemSlots) + "/.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return 0;
    int taken;
    do
        taken = flock(lock, LOCK_EX);
    while (taken != 0 && errno == EINTR);
    unsigned claimed = 0;
    const unsigned first = HashSlot(real);
    for (unsigned i = 0; taken == 0 && claimed == 0 && i < kSemSlotCount; ++i) {
        const unsigned slot = (first - 1u + i) % kSemSlotCount + 1u;
        if (TakeSemSlot(std::string(kSemSlots) + "/" + std::to_string(slot), real))
            claimed = slot;
    }
    close(lock);
    return claimed;
}

// Claimed once per root in a process.
unsigned DeskSemSlot()
{
    static std::mutex s_Lock;
    static std::string s_strRoot;
    static unsigned s_uSlot = 0;
    const std::string root = GetDeskRoot();
    std::lock_guard<std::mutex> guard(s_Lock);
    if (s_uSlot != 0 && s_strRoot == root)
        return s_uSlot;
    const unsigned slot = ClaimSemSlot(root);
    if (slot == 0)
        return HashSlot(root);
    s_strRoot = root;
    s_uSlot = slot;
    return slot;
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
    // The system's keys are below 0x10000; the root's slot is the upper half.
    return static_cast<key_t>((DeskSemSlot() << 16) | (static_cast<unsigned>(key) & 0xFFFFu));
}
