/*
 * Gives a test a file tree of its own: a new temporary folder that TALVEX_ROOT names, with system
 * paths mapped by putting the folder's path in front. The variable belongs to the whole process,
 * so the root made last is the current one. The platform settings are reloaded after each change
 * of it. A destructor makes its own root current again for the cleanup and then leaves the
 * variable unset, even if another root is still alive.
 */
#include "TempRoot.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform.h"
#include "SysPath.h"

namespace {

// Semaphores made under this root that a killed program left behind: the
// desk keys of one root share their upper half.
void RemoveRootSemaphores()
{
    const key_t prefix = SemKey(0);
    if (prefix == 0)  // not a desk root: the keys are the system's own
        return;
    struct seminfo info = {};
    // SEM_INFO returns the highest index in use in the kernel's table. SEM_STAT then takes an
    // index, not an id, and returns the id; unused slots fail and are passed over.
    const int highest = semctl(0, 0, SEM_INFO, reinterpret_cast<struct semid_ds*>(&info));
    for (int index = 0; index <= highest; ++index) {
        struct semid_ds ds = {};
        const int id = semctl(index, 0, SEM_STAT, &ds);
        // With the prefix 0x12340000, key 0x12340007 is removed and 0x12350007 is left alone.
        if (id >= 0 && (ds.sem_perm.__key & ~0xFFFF) == prefix)
            semctl(id, 0, IPC_RMID);
    }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    // Handles files and empty folders alike; a result other than 0 ends the walk.
    return remove(path);
}

}  // namespace

CTempRoot::CTempRoot()
{
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so the pattern
    // must be writable.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvex-root-XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    if (!made)
        abort();
    m_strPath = made;
    // The folders every head has.
    for (const char* dir : {"/home", "/etc", "/tmp", "/var/run", "/var/log"})
        MakeDir(dir);
    setenv("TALVEX_ROOT", m_strPath.c_str(), 1);
    ReloadPlatformSettings();
}

CTempRoot::~CTempRoot()
{
    // The keys of this root (another may be the current one by now), while
    // it still exists: its registry slot names it.
    setenv("TALVEX_ROOT", m_strPath.c_str(), 1);
    ReloadPlatformSettings();
    RemoveRootSemaphores();
    // FTW_DEPTH visits a folder after its contents, when it is empty and can be removed. FTW_PHYS
    // does not follow symbolic links, so what they point to outside the root stays.
    nftw(m_strPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    unsetenv("TALVEX_ROOT");
    ReloadPlatformSettings();
}

void CTempRoot::MakeDir(const std::string& sysPath) const
{
    std::string path = m_strPath;
    std::stringstream parts(sysPath);
    std::string part;
    // "/var/run" splits into "", "var" and "run" and makes two levels. A level that exists already
    // just makes mkdir fail, which does no harm.
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        path += "/" + part;
        mkdir(path.c_str(), 0755);
    }
}

void CTempRoot::WriteFile(const std::string& sysPath, const std::string& content) const
{
    size_t slash = sysPath.rfind('/');
    // A file directly under the root has its only slash at 0 and needs no folder made.
    if (slash != std::string::npos && slash > 0)
        MakeDir(sysPath.substr(0, slash));
    std::ofstream out(HostPath(sysPath), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string CTempRoot::ReadFile(const std::string& sysPath) const { return ReadHostFile(HostPath(sysPath)); }

bool CTempRoot::Exists(const std::string& sysPath) const { return access(HostPath(sysPath).c_str(), F_OK) == 0; }

std::string ReadHostFile(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int CTempRoot::CountTemporaries(const std::string& sysFolder) const
{
    int n = 0;
    if (DIR* d = opendir(HostPath(sysFolder).c_str())) {
        while (const struct dirent* e = readdir(d))
            n += std::string(e->d_name).compare(0, 5, ".~tmp") == 0 ? 1 : 0;
        closedir(d);
    }
    return n;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moves on by one character, so overlaps count: "aa" stands twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
