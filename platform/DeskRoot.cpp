/*
 * Guards the start-up of a desk head with a check that the root is a directory and an exclusive
 * flock on a file below it. The check belongs first, because the lock file cannot be created in a
 * missing folder. The lock alone decides who holds the root; the pid file is read only to word the
 * error. Off the desk head both functions return true and touch nothing.
 */
#include "DeskRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "SysPath.h"

namespace {

const char kLockPath[] = "/var/run/talvexmarker.lock";
const char kPidPath[] = "/var/run/talvexmarker.pid";

// Kept open, never closed: the lock ends with the process. Close-on-exec,
// so that a program it launches (the bridge) does not hold the root after it.
int g_fdRootLock = -1;

// The pid the holder wrote; 0 when there is none yet.
int ReadHolderPid()
{
    const int fd = open(MapPath(kPidPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // One byte more than read may fill, all zeroed, so atoi finds a terminated string.
    char text[24] = {};
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    return n > 0 ? atoi(text) : 0;
}

}  // namespace

bool CheckDeskRootExists()
{
    if (!IsDeskHead())
        return true;
    struct stat st;
    if (stat(GetDeskRoot().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    LogError("desk root %s does not exist (TALVEX_ROOT)", GetDeskRoot().c_str());
    return false;
}

bool HoldDeskRoot()
{
    // A repeated call must stop here: flock belongs to the open file, so a second open would be
    // refused by this process's own lock.
    if (!IsDeskHead() || g_fdRootLock >= 0)
        return true;
    const std::string path = MapPath(kLockPath);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        LogError("Could not open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    int taken;
    do
        taken = flock(fd, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close(fd);
        if (error != EWOULDBLOCK) {
            LogError("Could not lock %s: %s", path.c_str(), strerror(error));
            return false;
        }
        const int pid = ReadHolderPid();
        if (pid > 0)
            LogError("desk root %s is in use by pid %d", GetDeskRoot().c_str(), pid);
        else
            LogError("desk root %s is in use by another program", GetDeskRoot().c_str());
        return false;
    }
    g_fdRootLock = fd;
    return true;
}
