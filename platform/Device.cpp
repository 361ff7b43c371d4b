#include "Device.h"

#include <atomic>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ServoCodes.h"
#include "SysPath.h"
#include "sim/StandIns.h"

ssize_t CDeviceStandIn::Read(void*, size_t) { errno = EINVAL; return -1; }
ssize_t CDeviceStandIn::Write(const void*, size_t) { errno = EINVAL; return -1; }
off_t CDeviceStandIn::Lseek(off_t, int) { errno = ESPIPE; return -1; }
int CDeviceStandIn::Ioctl(unsigned long, intptr_t) { errno = ENOTTY; return -1; }

int CDeviceStandIn::Fstat(struct stat* st)
{
    *st = {};
    // Callers that look at the file type see a character device, not the real descriptor behind
    // the number.
    st->st_mode = S_IFCHR | 0600;
    return 0;
}

namespace {

std::mutex g_DevLock;
std::map<int, std::shared_ptr<CDeviceStandIn>> g_OpenStandIns;
std::map<std::string, StandInFactory> g_Overrides;

std::shared_ptr<CDeviceStandIn> Find(int fd)
{
    std::lock_guard<std::mutex> guard(g_DevLock);
    auto it = g_OpenStandIns.find(fd);
    return it == g_OpenStandIns.end() ? nullptr : it->second;
}

std::unique_ptr<CDeviceStandIn> MakeStandIn(const char* path, int flags)
{
    {
        // The override factory runs with this lock held, so it must not call DevOpen or anything
        // else here that takes it; std::mutex is not recursive.
        std::lock_guard<std::mutex> guard(g_DevLock);
        auto it = g_Overrides.find(path);
        if (it != g_Overrides.end())
            return it->second(path, flags);
    }
    return CreateBuiltinStandIn(path, flags);
}

}  // namespace

int DevOpen(const char* path, int flags, mode_t mode)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (IsDeskHead()) {
        // Tested before the overrides, so an offline node fails with ENODEV even when a factory is
        // set for it.
        if (IsStandInOffline(path)) {
            errno = ENODEV;
            return -1;
        }
        std::unique_ptr<CDeviceStandIn> standIn = MakeStandIn(path, flags);
        if (standIn) {
            // A real descriptor keeps the number unique among the process's files.
            int fd = standIn->Descriptor();
            if (fd < 0)
                fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return -1;
            std::lock_guard<std::mutex> guard(g_DevLock);
            g_OpenStandIns[fd] = std::move(standIn);
            return fd;
        }
    }
    return open(MapPath(path).c_str(), flags, mode);
}

int DevClose(int fd)
{
    // The entry goes before the descriptor is closed. Once closed, the number can be given to
    // another open, and a late erase would then drop the newcomer's entry. Detach runs outside the
    // lock.
    std::shared_ptr<CDeviceStandIn> standIn;
    {
        std::lock_guard<std::mutex> guard(g_DevLock);
        auto it = g_OpenStandIns.find(fd);
        if (it != g_OpenStandIns.end()) {
            standIn = it->second;
            g_OpenStandIns.erase(it);
        }
    }
    if (standIn)
        standIn->Detach();
    return close(fd);
}

ssize_t DevRead(int fd, void* buf, size_t n)
{
    if (auto s = Find(fd))
        return s->Read(buf, n);
    return read(fd, buf, n);
}

ssize_t DevWrite(int fd, const void* buf, size_t n)
{
    if (auto s = Find(fd))
        return s->Write(buf, n);
    return write(fd, buf, n);
}

off_t DevLseek(int fd, off_t offset, int whence)
{
    if (auto s = Find(fd))
        return s->Lseek(offset, whence);
    return lseek(fd, offset, whence);
}

int DevIoctl(int fd, unsigned long request, intptr_t arg)
{
    if (auto s = Find(fd))
        return s->Ioctl(request, arg);
    return ioctl(fd, request, arg);
}

int DevFstat(int fd, struct stat* st)
{
    if (auto s = Find(fd))
        return s->Fstat(st);
    return fstat(fd, st);
}

int DevFtruncate(int fd, off_t length)
{
    if (Find(fd)) {
        errno = EINVAL;
        return -1;
    }
    return ftruncate(fd, length);
}

bool DevIsStandIn(int fd)
{
    return Find(fd) != nullptr;
}

int DevSignalSafeFpgaIoctl(int fd, unsigned long request, intptr_t arg)
{
    // The choice below is made at compile time, because a table lookup would need a mutex that the
    // interrupted thread may hold.
    if (fd < 0)
        return -1;
#ifdef TALVEX_HEAD
    return ioctl(fd, request, arg);
#else
    return RecordFpgaRequestFromSignal(request, arg);
#endif
}

int DevSignalSafeServoReset()
{
#ifdef TALVEX_HEAD
    // The path is a literal passed straight to open; MapPath yields a string, which may allocate
    // and so has no place in a signal handler.
    const int fd = open("/dev/servo", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = ioctl(fd, SERVO_IOCTL_RESET, 0);
    close(fd);
    return result;
#else
    return RecordServoRequestFromSignal(SERVO_IOCTL_RESET, 0);
#endif
}

void SetStandInFactory(const char* devPath, StandInFactory factory)
{
    std::lock_guard<std::mutex> guard(g_DevLock);
    if (factory)
        g_Overrides[devPath] = factory;
    else
        g_Overrides.erase(devPath);
}

void ResetStandIns() { ResetBuiltinStandIns(); }
