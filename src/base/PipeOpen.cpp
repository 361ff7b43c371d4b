/*
 * Opens first and then checks and changes the file through its descriptor, so both apply to the
 * very file that was opened, whatever the path names by then.
 */
#include "PipeOpen.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "SysPath.h"

int OpenPipe(const char* sysPath, int flags)
{
    int fd = open(MapPath(sysPath).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
        close(fd);
        // Set after close(), which may change errno itself.
        errno = ENXIO;
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        LogError("Cleared group and other write permission of %s", sysPath);
    }
    return fd;
}
