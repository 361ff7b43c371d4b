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

#include "SysPath.h"
#include "sim/StandIns.h"

ssize_t CDeviceStandIn::Read(void*, size_t) { errno = EINVAL; return -1; }
ssize_t CDeviceStandIn::Write(const void*, size_t) { errno = EINVAL; return -1; }
off_t CDeviceStandIn::Lseek(off_t, int) { errno = ESPIPE; return -1; }
int CDeviceStandIn::Ioctl(unsigned long, intptr_t) { errno = ENOTTY; return -1; }

int CDeviceStandIn::Fstat(struct stat* st)
{
    *st = {};
    st->st_mode = S_IFCHR | 0600;
    return 0;
}

namespace {

std::mutex g_DevLock;
std::map<int, std::shared_ptr<CDeviceStandIn>> g_OpenStandIns;
std::map<std::string, StandInFactory> g_Overrides;

// The seam's lock for a fatal-signal handler on a desk head: the stand-ins
// take locks of their own, so the handler may use the seam only while no
// other thread is inside it. Calls count themselves in; the handler's claim
// makes later callers wait (the process is about to end).
std::atomic<int> g_iSeamUsers(0);
std::atomic<bool> g_bSeamClaimed(false);
// How long a fatal-signal handler waits for other threads to leave the seam.
const int kSignalClaimWaitMs = 200;
thread_local bool t_bSeamClaimant = false;

class CSeamUse {
public:
    CSeamUse() : m_bCounted(!t_bSeamClaimant && IsDeskHead())
    {
        while (m_bCounted) {
            g_iSeamUsers.fetch_add(1);
            if (!g_bSeamClaimed.load())
                break;
            g_iSeamUsers.fetch_sub(1);
            usleep(1000);
        }
    }
    ~CSeamUse()
    {
        if (m_bCounted)
            g_iSeamUsers.fetch_sub(1);
    }

private:
    bool m_bCounted;
};

std::shared_ptr<CDeviceStandIn> Find(int fd)
{
    std::lock_guard<std::mutex> guard(g_DevLock);
    auto it = g_OpenStandIns.find(fd);
    return it == g_OpenStandIns.end() ? nullptr : it->second;
}

std::unique_ptr<CDeviceStandIn> MakeStandIn(const char* path, int flags)
{
    {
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
    CSeamUse use;
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (IsDeskHead()) {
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
    CSeamUse use;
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
    CSeamUse use;
    if (auto s = Find(fd))
        return s->Read(buf, n);
    return read(fd, buf, n);
}

ssize_t DevWrite(int fd, const void* buf, size_t n)
{
    CSeamUse use;
    if (auto s = Find(fd))
        return s->Write(buf, n);
    return write(fd, buf, n);
}

off_t DevLseek(int fd, off_t offset, int whence)
{
    CSeamUse use;
    if (auto s = Find(fd))
        return s->Lseek(offset, whence);
    return lseek(fd, offset, whence);
}

int DevIoctl(int fd, unsigned long request, intptr_t arg)
{
    CSeamUse use;
    if (auto s = Find(fd))
        return s->Ioctl(request, arg);
    return ioctl(fd, request, arg);
}

int DevFstat(int fd, struct stat* st)
{
    CSeamUse use;
    if (auto s = Find(fd))
        return s->Fstat(st);
    return fstat(fd, st);
}

int DevFtruncate(int fd, off_t length)
{
    CSeamUse use;
    if (Find(fd)) {
        errno = EINVAL;
        return -1;
    }
    return ftruncate(fd, length);
}

bool DevIsStandIn(int fd)
{
    CSeamUse use;
    return Find(fd) != nullptr;
}

bool DevTryClaimForSignal()
{
    if (!IsDeskHead())
        return true;
    bool expected = false;
    if (!g_bSeamClaimed.compare_exchange_strong(expected, true))
        return t_bSeamClaimant;
    // No one enters now. A thread passing through leaves within moments; one
    // that waits inside (an input wait at a stand-in) does not: give up then.
    for (int i = 0; i < kSignalClaimWaitMs && g_iSeamUsers.load() != 0; ++i) {
        const timespec oneMs = {0, 1000000};
        nanosleep(&oneMs, nullptr);
    }
    if (g_iSeamUsers.load() != 0) {
        g_bSeamClaimed.store(false);
        return false;
    }
    t_bSeamClaimant = true;
    return true;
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
