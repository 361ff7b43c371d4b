#include "LoopbackAddress.h"

#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every test process takes blocks of addresses from one counter, kept in a
// file under a lock: 127.B1.B2.1-254 for block number B1 * 256 + B2 (B1 from
// 1). The count wraps only after tens of thousands of processes, far more
// than run at once.
constexpr unsigned kBlockSize = 254;
constexpr unsigned kBlockCount = 254 * 256;
const char kCounterPath[] = "/tmp/talvex-test-loopback.count";

std::mutex g_Lock;
pid_t g_Owner = -1;  // a forked child takes blocks of its own
unsigned g_uBlock = 0;
unsigned g_uNext = kBlockSize;

unsigned TakeBlock()
{
    const int fd = open(kCounterPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return static_cast<unsigned>(getpid()) % kBlockCount;
    fchmod(fd, 0666);  // shared by every user's test runs
    uint32_t count = 0;
    flock(fd, LOCK_EX);
    if (pread(fd, &count, sizeof(count), 0) != static_cast<ssize_t>(sizeof(count)))
        count = 0;
    const uint32_t next = count + 1;
    if (pwrite(fd, &next, sizeof(next), 0) != static_cast<ssize_t>(sizeof(next)))
        count = static_cast<uint32_t>(getpid());
    flock(fd, LOCK_UN);
    close(fd);
    return count % kBlockCount;
}

}  // namespace

std::string UniqueLoopbackAddress()
{
    std::lock_guard<std::mutex> hold(g_Lock);
    if (g_Owner != getpid() || g_uNext >= kBlockSize) {
        g_Owner = getpid();
        g_uBlock = TakeBlock();
        g_uNext = 0;
    }
    const unsigned host = 1 + g_uNext++;
    return "127." + std::to_string(1 + g_uBlock / 256) + "." + std::to_string(g_uBlock % 256) + "." + std::to_string(host);
}
