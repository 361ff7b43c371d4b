/*
 * Serves reads, writes and seeks on the flash device from an image file. CMtdSim::Open takes a
 * descriptor from OpenImage and gives it to a CMtdHandle, which owns it until its destructor
 * closes it. The device position is that descriptor's kernel offset, so the handle stores none.
 * Write asks ReadProtection afresh once it knows there is room, so protection can change between
 * two writes.
 */
#include "MtdSim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../SysPath.h"

namespace {

enum EProtection { PROTECT_NONE, PROTECT_DROP, PROTECT_ERROR };

EProtection ReadProtection()
{
    FILE* f = fopen(SimPath("mtd0.readonly").c_str(), "r");
    if (!f)
        return PROTECT_NONE;
    char text[16] = {0};
    if (!fgets(text, sizeof(text), f))
        text[0] = 0;
    fclose(f);
    return strncmp(text, "error", 5) == 0 ? PROTECT_ERROR : PROTECT_DROP;
}

// Opens the image, making an erased one when there is none yet.
int OpenImage()
{
    std::string path = SimPath("mtd0");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Creation follows only when the file is missing; other failures return with errno as open
    // left it.
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // Filled under a temporary name and renamed when whole, because the file's size becomes the
    // device's size and a half-written image would shrink it.
    std::string tmp = path + ".new";
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    std::vector<unsigned char> erased(CMtdSim::ERASED_SIZE, 0xFF);
    bool ok = write(fd, erased.data(), erased.size()) == static_cast<ssize_t>(erased.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

class CMtdHandle : public CDeviceStandIn {
public:
    // OpenImage opens read-write whatever was asked, so the requested access mode is kept here for
    // Read and Write to enforce.
    CMtdHandle(int fd, int flags) : m_fd(fd), m_iAccess(flags & O_ACCMODE) {}
    ~CMtdHandle() override { close(m_fd); }

    ssize_t Read(void* buf, size_t n) override
    {
        if (m_iAccess == O_WRONLY) {
            errno = EBADF;
            return -1;
        }
        return read(m_fd, buf, n);
    }

    ssize_t Write(const void* buf, size_t n) override
    {
        if (m_iAccess == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
        off_t pos = lseek(m_fd, 0, SEEK_CUR);
        off_t size = DeviceSize();
        if (pos < 0 || size < 0)
            return -1;
        // A flash part does not grow.
        if (pos >= size) {
            errno = ENOSPC;
            return -1;
        }
        // With 0x40000 bytes and the position at 0x3FFF0, a write of 32 bytes is cut to 16.
        if (static_cast<off_t>(n) > size - pos)
            n = static_cast<size_t>(size - pos);
        switch (ReadProtection()) {
        case PROTECT_ERROR:
            errno = EROFS;
            return -1;
        case PROTECT_DROP:
            // The offset moves as if the data had been stored, so the caller notices the loss only
            // by reading back.
            lseek(m_fd, static_cast<off_t>(n), SEEK_CUR);
            return static_cast<ssize_t>(n);
        default:
            return write(m_fd, buf, n);
        }
    }

    off_t Lseek(off_t offset, int whence) override { return lseek(m_fd, offset, whence); }

    int Fstat(struct stat* st) override
    {
        CDeviceStandIn::Fstat(st);
        st->st_size = DeviceSize();
        return 0;
    }

private:
    off_t DeviceSize()
    {
        struct stat st;
        return fstat(m_fd, &st) == 0 ? st.st_size : -1;
    }

    int m_fd;
    int m_iAccess;
};

}  // namespace

std::unique_ptr<CDeviceStandIn> CMtdSim::Open(int flags)
{
    int fd = OpenImage();
    if (fd < 0)
        return nullptr;
    return std::make_unique<CMtdHandle>(fd, flags);
}
