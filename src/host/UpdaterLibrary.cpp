// The system's shared libraries: replaced so that the loader always finds a
// complete library behind the link it loads.
#include "Updater.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "SysPath.h"

namespace {

struct SLibraryPair {
    const char* pszFile;
    const char* pszLink;
};

const SLibraryPair kLibraries[] = {
    {"libuClibc-0.9.26.so", "libc.so.0"},     {"ld-uClibc-0.9.26.so", "ld-uClibc.so.0"},
    {"libcrypt-0.9.26.so", "libcrypt.so.0"},  {"libdl-0.9.26.so", "libdl.so.0"},
    {"libm-0.9.26.so", "libm.so.0"},          {"libnsl-0.9.26.so", "libnsl.so.0"},
    {"libpthread-0.9.26.so", "libpthread.so.0"}, {"libresolv-0.9.26.so", "libresolv.so.0"},
    {"libthread_db-0.9.26.so", "libthread_db.so.1"}, {"libutil-0.9.26.so", "libutil.so.0"},
    {"libstdc++.so.5.0.6", "libstdc++.so.5"}, {"libgcc_s.so.1", "libgcc_s.so"},
    {"libmatrixcode.so.1", "libmatrixcode.so"}, {"libfreetype.so.6.3.16", "libfreetype.so"},
};

const char* const FORBIDDEN_LIBRARY = "libfloat.so.1";
const char* const LIBRARY_DIR = "/mnt/lib";

enum { ELF_HEADER = 52, ET_DYN_TYPE = 3, EM_ARM_MACHINE = 40 };

void LogNotice(const char* fmt, const char* name)
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, fmt, name);
    LogStdout("\n");
}

bool IsArmSharedObject(const std::string& path)
{
    int fd = open(MapPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char h[ELF_HEADER];
    ssize_t n = read(fd, h, sizeof(h));
    close(fd);
    if (n != ELF_HEADER || memcmp(h, "\x7F" "ELF", 4) != 0)
        return false;
    // e_type and e_machine, little endian as the head's objects are.
    return (h[16] | h[17] << 8) == ET_DYN_TYPE && (h[18] | h[19] << 8) == EM_ARM_MACHINE;
}

// Makes link (in dir) a symbolic link to target. The new link is made beside
// it and renamed over it, so a failure leaves the link as it was.
bool Relink(const std::string& dir, const char* link, const std::string& target)
{
    const std::string path = dir + "/" + link;
    const std::string fresh = path + ".link";
    SysUnlink(fresh.c_str());
    if (symlink(target.c_str(), MapPath(fresh).c_str()) != 0)
        return false;
    if (SysRename(fresh.c_str(), path.c_str()) == 0)
        return true;
    SysUnlink(fresh.c_str());
    return false;
}

}  // namespace

int CUpdater::UpdateLibrary(const char* name, const std::string& source, const std::string& destination)
{
    if (destination != LIBRARY_DIR)
        return -1;
    const std::string from = source + "/" + name;
    if (!IsArmSharedObject(from))
        return -1;
    for (size_t i = 0; i < sizeof(kLibraries) / sizeof(kLibraries[0]); ++i)
        if (strcmp(name, kLibraries[i].pszFile) == 0)
            return static_cast<int>(i);
    if (strcmp(name, FORBIDDEN_LIBRARY) == 0) {
        LogNotice("%s is a library that is forbidden to be updated, ignoring...", name);
        DeleteFile(from);
        return -1;
    }
    struct stat st;
    const std::string to = destination + "/" + name;
    if (SysLstat(to.c_str(), &st) == 0 || errno != ENOENT) {
        LogNotice("%s is a library that is not allowed to be updated, ignoring...", name);
        DeleteFile(from);
        return -1;
    }
    LogNotice("Adding new library %s to the firmware...", name);
    return -1;
}

// A link left on another file (the .temp copy a cut between the relinks
// leaves) is put back on the name, which a new copy only ever reaches by
// rename and so is always whole; then no copy of the update writes a file
// the loader uses. False when the link stays where it was.
bool CUpdater::LinkOnName(const std::string& dir, const char* link, const char* name)
{
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(MapPath(dir + "/" + link).c_str(), target, sizeof(target) - 1);
    if (n >= 0 && strcmp(target, name) == 0)
        return true;
    struct stat st;
    const std::string file = dir + "/" + name;
    if (SysLstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !Relink(dir, link, name))
        return false;
    FlushPath(dir, O_RDONLY | O_DIRECTORY);
    return true;
}

// While the library file is replaced its link points at a .temp copy,
// flushed before the link reaches it. The link is made by its full path:
// the working directory stays as it is. Whichever step fails, the name keeps
// a whole library (the old one, or the new one once moved in), the link is
// put back on it, and no part-written copy stays; only a link that cannot be
// put back keeps the .temp it needs.
BOOL CUpdater::ReplaceLibrary(int pair, const char* name, const std::string& source, const std::string& destination)
{
    const char* link = kLibraries[pair].pszLink;
    const std::string from = source + "/" + name;
    const std::string to = destination + "/" + name;
    const std::string aside = to + ".temp";
    LogNotice("Copying %s library...", name);
    // A stale .temp is a leftover, as a stale .NEW is.
    const auto copyAside = [&] {
        SysUnlink(aside.c_str());
        if (!CopyFile(to, aside, nullptr))
            return false;
        FlushPath(aside, O_RDONLY);
        return true;
    };
    const char* failure = nullptr;
    bool linkAside = false;
    if (!LinkOnName(destination, link, name)) {
        linkAside = true;
        failure = "Step1: Could not link library %s to %s";
    } else if (!copyAside()) {
        failure = "Step1: Could not copy library %s to %s";
    } else if (!Relink(destination, link, std::string(name) + ".temp")) {
        failure = "Step3: Could not link library %s to %s";
    } else {
        switch (InstallFile(from, to, nullptr)) {
        case INSTALL_COPY_FAILED: failure = "Step4: Could not copy library %s to %s"; break;
        case INSTALL_MOVE_FAILED: failure = "Step5: Could not move library %s to %s"; break;
        case INSTALL_DONE: break;
        }
        if (!Relink(destination, link, name)) {
            linkAside = true;
            if (!failure)
                failure = "Step6: Could not link library %s to %s";
        }
        FlushPath(destination, O_RDONLY | O_DIRECTORY);
    }
    if (failure) {
        LogError(failure, name, link);
        if (!linkAside)
            SysUnlink(aside.c_str());
        DeleteFile(from);
        return FALSE;
    }
    DeleteFile(aside);
    DeleteFile(from);
    return TRUE;
}
