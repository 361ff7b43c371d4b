/*
 * Answers clock requests and byte access to the battery-backed memory from files, so their state
 * outlives the handles and the CRtcSim object. A CRtcHandle holds just a position and passes the
 * work to the one shared CRtcSim, whose m_Lock admits one request at a time. ReadAt and WriteAt
 * let Allowed settle the byte count from freshly read faults, then use positioned I/O. SetTime
 * stores a time together with the host's clock, and ReadTime adds the host seconds that have
 * passed since.
 */
#include "RtcSim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/rtc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../SysPath.h"

namespace {

// One open: the memory's file position belongs to the descriptor.
class CRtcHandle : public CDeviceStandIn {
public:
    ssize_t Read(void* buf, size_t n) override
    {
        ssize_t got = CRtcSim::Instance().ReadAt(m_Pos, buf, n);
        // Moves on by the count really transferred, so a caller that retries after a short read
        // continues at the right byte; an error leaves the position alone.
        if (got > 0)
            m_Pos += got;
        return got;
    }
    ssize_t Write(const void* buf, size_t n) override
    {
        ssize_t put = CRtcSim::Instance().WriteAt(m_Pos, buf, n);
        if (put > 0)
            m_Pos += put;
        return put;
    }
    off_t Lseek(off_t offset, int whence) override
    {
        // An unknown whence becomes -1 and fails below. SEEK_END with -16 gives 32752. A position
        // past the end is accepted, and transfers there move 0 bytes.
        off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m_Pos : whence == SEEK_END ? CRtcSim::NVRAM_BYTES : -1;
        if (base < 0 || base + offset < 0) {
            errno = EINVAL;
            return -1;
        }
        m_Pos = base + offset;
        return m_Pos;
    }
    int Ioctl(unsigned long request, intptr_t arg) override { return CRtcSim::Instance().Ioctl(request, arg); }

private:
    off_t m_Pos = 0;
};

std::mutex g_InstanceLock;
std::unique_ptr<CRtcSim> g_pInstance;

// A negative limit means no limit, which is also the result when the fault file is absent.
struct SRtcFaults {
    long lReadLimit = -1;
    long lWriteLimit = -1;
    bool bSetTimeError = false;
};

SRtcFaults ReadFaults()
{
    SRtcFaults faults;
    FILE* f = fopen(SimPath("rtc.fault").c_str(), "r");
    if (!f)
        return faults;
    char word[32];
    while (fscanf(f, "%31s", word) == 1) {
        // The number is consumed inside the condition. A word without a valid number puts its
        // limit back to -1; after a good number the later tests simply fail to match the word.
        if (strcmp(word, "read-limit") == 0 && fscanf(f, "%ld", &faults.lReadLimit) != 1)
            faults.lReadLimit = -1;
        else if (strcmp(word, "write-limit") == 0 && fscanf(f, "%ld", &faults.lWriteLimit) != 1)
            faults.lWriteLimit = -1;
        else if (strcmp(word, "settime-error") == 0)
            faults.bSetTimeError = true;
    }
    fclose(f);
    return faults;
}

// How many of n bytes at pos a call moves: the memory's end and an injected
// limit cut it short; -1 (EIO) when the limit is 0.
ssize_t Allowed(off_t pos, size_t n, long limit)
{
    if (limit == 0) {
        errno = EIO;
        return -1;
    }
    // At pos 32760 with n 16 the room is 8, so 8 bytes move; a limit of 4 cuts that to 4. Past the
    // end the room is 0, never negative, which keeps the casts below valid.
    off_t room = pos < CRtcSim::NVRAM_BYTES ? CRtcSim::NVRAM_BYTES - pos : 0;
    size_t allowed = n < static_cast<size_t>(room) ? n : static_cast<size_t>(room);
    if (limit > 0 && allowed > static_cast<size_t>(limit))
        allowed = static_cast<size_t>(limit);
    return static_cast<ssize_t>(allowed);
}

// The checks a clock chip's driver makes before it programs the chip.
bool ValidRtcTime(const struct rtc_time& t)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month range must be checked before tm_mon indexes kDays. Years count from 1900, so 70 is
    // 1970.
    if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 ||
        t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59 || t.tm_mday < 1)
        return false;
    int year = t.tm_year + 1900;
    // 2000 is a leap year and 2100 is not, so 29 February passes in the first and fails in the
    // second.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return t.tm_mday <= kDays[t.tm_mon] + (t.tm_mon == 1 && leap ? 1 : 0);
}

}  // namespace

std::unique_ptr<CDeviceStandIn> CRtcSim::Open() { return std::make_unique<CRtcHandle>(); }

CRtcSim& CRtcSim::Instance()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    if (!g_pInstance)
        g_pInstance.reset(new CRtcSim());
    return *g_pInstance;
}

// Destroys the object, so no reference from Instance may be in use across this call. The files
// stay, and the next instance carries on with the same memory and time.
void CRtcSim::Reset()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    g_pInstance.reset();
}

ssize_t CRtcSim::ReadAt(off_t pos, void* buf, size_t n)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    ssize_t allowed = Allowed(pos, n, ReadFaults().lReadLimit);
    if (allowed <= 0)
        return allowed;
    // Memory the file does not hold yet reads as zeros.
    memset(buf, 0, static_cast<size_t>(allowed));
    int fd = open(SimPath("rtc.nvram").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A short pread is not an error: the bytes it did not fill keep their zeros and the full
        // allowed count is returned.
        if (pread(fd, buf, static_cast<size_t>(allowed), pos) < 0)
            allowed = -1;
        close(fd);
    }
    return allowed;
}

ssize_t CRtcSim::WriteAt(off_t pos, const void* buf, size_t n)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    ssize_t allowed = Allowed(pos, n, ReadFaults().lWriteLimit);
    if (allowed <= 0)
        return allowed;
    int fd = open(SimPath("rtc.nvram").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    ssize_t put = -1;
    // Growing the file to full size first makes the bytes around the written range read as zeros;
    // a file already that large is not cut.
    if (fstat(fd, &st) == 0 && (st.st_size >= NVRAM_BYTES || ftruncate(fd, NVRAM_BYTES) == 0))
        put = pwrite(fd, buf, static_cast<size_t>(allowed), pos);
    // close may change errno, and the caller needs the value from the step that failed.
    int err = errno;
    close(fd);
    errno = err;
    return put;
}

int CRtcSim::Ioctl(unsigned long request, intptr_t arg)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (request == RTC_SET_TIME)
        return SetTime(reinterpret_cast<const void*>(arg));
    if (request == RTC_RD_TIME)
        return ReadTime(reinterpret_cast<void*>(arg));
    errno = ENOTTY;
    return -1;
}

int CRtcSim::SetTime(const void* pRtcTime)
{
    struct rtc_time t;
    memcpy(&t, pRtcTime, sizeof(t));
    // Tested before the date, so an injected fault gives EIO even for a time that would fail with
    // EINVAL.
    if (ReadFaults().bSetTimeError) {
        errno = EIO;
        return -1;
    }
    if (!ValidRtcTime(t)) {
        errno = EINVAL;
        return -1;
    }
    std::string path = SimPath("rtc.time");
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d\nset-at %lld\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
            t.tm_min, t.tm_sec, static_cast<long long>(time(nullptr)));
    // fclose reports buffered text that could not be written. The rename then swaps in the
    // complete file, and on failure the previous time stays in force.
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
        return -1;
    return 0;
}

// The chip runs on from the time last set; never set, it has the host's UTC.
int CRtcSim::ReadTime(void* pRtcTime)
{
    time_t now = time(nullptr);
    FILE* f = fopen(SimPath("rtc.time").c_str(), "r");
    if (f) {
        struct tm set = {};
        long long setAt = 0;
        // All seven values must parse; otherwise the host's time stands.
        if (fscanf(f, "%d-%d-%d %d:%d:%d set-at %lld", &set.tm_year, &set.tm_mon, &set.tm_mday, &set.tm_hour,
                   &set.tm_min, &set.tm_sec, &setAt) == 7) {
            set.tm_year -= 1900;
            set.tm_mon -= 1;
            // timegm takes the fields as UTC, so the host's time zone has no effect. A time of
            // 12:00:00 set at host second 1000 and read at second 1060 comes back as 12:01:00.
            now = timegm(&set) + (now - static_cast<time_t>(setAt));
        }
        fclose(f);
    }
    struct tm utc;
    gmtime_r(&now, &utc);
    struct rtc_time t = {};
    t.tm_sec = utc.tm_sec;
    t.tm_min = utc.tm_min;
    t.tm_hour = utc.tm_hour;
    t.tm_mday = utc.tm_mday;
    t.tm_mon = utc.tm_mon;
    t.tm_year = utc.tm_year;
    t.tm_wday = utc.tm_wday;
    t.tm_yday = utc.tm_yday;
    memcpy(pRtcTime, &t, sizeof(t));
    return 0;
}
