/*
 * Gives a test a tmpfs that it can fill and empty again. Mount moves the process into its own
 * mount namespace first, Fill writes one filler file until a write fails, and Free removes that
 * file. Fill and Free need an earlier successful Mount, as they build the filler's path from the
 * folder it stored.
 */
#include "FullDisk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char* const kFiller = "/.filler";

// Once per process: later mounts stay inside this process and its children.
bool PrivateNamespace(std::string* pWhy)
{
    // -1 means not tried yet, 0 done, and anything else the errno that later calls report again.
    static int s_iError = -1;
    if (s_iError < 0) {
        s_iError = 0;
        // Without the private remount, mounts made here could still spread to the namespace the
        // process came from.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            s_iError = errno;
    }
    if (s_iError != 0)
        *pWhy = std::string("no private mount namespace: ") + strerror(s_iError);
    return s_iError == 0;
}

}  // namespace

CFullDisk::~CFullDisk()
{
    if (!m_strFolder.empty())
        umount2(m_strFolder.c_str(), MNT_DETACH);
}

bool CFullDisk::Mount(const std::string& hostFolder, size_t bytes, std::string* pWhy)
{
    if (!PrivateNamespace(pWhy))
        return false;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", hostFolder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        *pWhy = std::string("tmpfs mount: ") + strerror(errno);
        return false;
    }
    // Set only after the mount worked, so the destructor unmounts nothing that was not mounted
    // here.
    m_strFolder = hostFolder;
    return true;
}

bool CFullDisk::Fill()
{
    int fd = open((m_strFolder + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // On a full disk even creating the file can fail, which counts as full too.
    if (fd < 0)
        return errno == ENOSPC;
    static const char kBlock[4096] = {};
    // Whole blocks first, then what is left of the last one.
    while (write(fd, kBlock, sizeof(kBlock)) > 0) {
    }
    while (write(fd, kBlock, 1) > 0) {
    }
    // Read before close, which may change errno.
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

void CFullDisk::Free() { unlink((m_strFolder + kFiller).c_str()); }
