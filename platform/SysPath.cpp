/*
 * Decides on first use whether paths are redirected, and sends the Sys* file calls through that
 * decision. Settings() fills the shared g_Settings, MapPath turns a path into the one the
 * operating system gets, and the wrappers hand that to the call they are named after.
 * ReloadPlatformSettings drops the loaded values, so that the next lookup reads the environment
 * again.
 */
#include "SysPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <unistd.h>

#include "Platform.h"
#include "sim/StandIns.h"

namespace {

struct SPathSettings {
    bool bLoaded = false;
    bool bDesk = false;
    std::string strRoot;
};

std::mutex g_SettingsLock;
SPathSettings g_Settings;
// Once loaded the settings are read without the lock: a fatal-signal handler
// reaches the device seam, which asks IsDeskHead.
std::atomic<bool> g_bSettingsLoaded(false);

std::string DefaultDeskRoot()
{
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        return "talvex-root";
    return std::string(cwd) + "/talvex-root";
}

const SPathSettings& Settings()
{
    // Pairs with the release store below: a thread that sees the flag set also sees the finished
    // g_Settings.
    if (g_bSettingsLoaded.load(std::memory_order_acquire))
        return g_Settings;
    std::lock_guard<std::mutex> guard(g_SettingsLock);
    // Tested again under the lock, as another thread may have loaded the values while this one
    // waited.
    if (!g_Settings.bLoaded) {
#ifdef TALVEX_HEAD
        g_Settings.bDesk = false;
#else
        g_Settings.bDesk = true;
        const char* root = getenv("TALVEX_ROOT");
        g_Settings.strRoot = (root && *root) ? root : DefaultDeskRoot();
        // MapPath appends paths that begin with a slash, so trailing ones go: "/tmp/r/" becomes
        // "/tmp/r", and "/etc/x" then maps to "/tmp/r/etc/x".
        while (g_Settings.strRoot.size() > 1 && g_Settings.strRoot.back() == '/')
            g_Settings.strRoot.pop_back();
#endif
        g_Settings.bLoaded = true;
        g_bSettingsLoaded.store(true, std::memory_order_release);
    }
    return g_Settings;
}

}  // namespace

bool IsDeskHead() { return Settings().bDesk; }

const std::string& GetDeskRoot() { return Settings().strRoot; }

void ReloadPlatformSettings()
{
    {
        std::lock_guard<std::mutex> guard(g_SettingsLock);
        g_bSettingsLoaded.store(false, std::memory_order_release);
        g_Settings = SPathSettings();
    }
    // Called with the lock released: a call from here back into Settings() would otherwise lock
    // the non-recursive mutex twice.
    ReloadPlatformType();
    ResetBuiltinStandIns();
}

std::string MapPath(const char* path)
{
    if (!path)
        return std::string();
    const SPathSettings& s = Settings();
    // Relative paths stay relative to the working directory on both kinds of machine.
    if (!s.bDesk || path[0] != '/')
        return path;
    return s.strRoot + path;
}

std::string SimPath(const char* name)
{
    std::string dir = MapPath("/sim");
    // The result is ignored because the folder may exist already. Only this last level is made, so
    // the root itself must be there.
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

int SysStat(const char* path, struct stat* st) { return stat(MapPath(path).c_str(), st); }
int SysLstat(const char* path, struct stat* st) { return lstat(MapPath(path).c_str(), st); }
int SysStatfs(const char* path, struct statfs* st) { return statfs(MapPath(path).c_str(), st); }
int SysRename(const char* from, const char* to) { return rename(MapPath(from).c_str(), MapPath(to).c_str()); }
int SysRemove(const char* path) { return remove(MapPath(path).c_str()); }
int SysUnlink(const char* path) { return unlink(MapPath(path).c_str()); }
int SysMkdir(const char* path, mode_t mode) { return mkdir(MapPath(path).c_str(), mode); }
int SysRmdir(const char* path) { return rmdir(MapPath(path).c_str()); }
int SysAccess(const char* path, int mode) { return access(MapPath(path).c_str(), mode); }
DIR* SysOpendir(const char* path) { return opendir(MapPath(path).c_str()); }
int SysChmod(const char* path, mode_t mode) { return chmod(MapPath(path).c_str(), mode); }

int SysChown(const char* path, uid_t owner, gid_t group)
{
    // The access check keeps a missing file an error, as chown would report it.
    if (IsDeskHead() && geteuid() != 0)
        return SysAccess(path, F_OK);
    return chown(MapPath(path).c_str(), owner, group);
}
