// Stand-in of the real-time clock chip behind /dev/rtc: its clock and its
// 32 KiB of battery-backed memory, which read, write and lseek reach byte by
// byte on the same descriptor that takes the clock requests.
//
// What a test sees, under sim/:
//   rtc.nvram  the battery-backed memory (made 32 KiB of zeros on the first write)
//   rtc.time   the time of the last RTC_SET_TIME, "YYYY-MM-DD HH:MM:SS", and on a
//              second line "set-at <host seconds>"; RTC_RD_TIME runs on from it
// What a test sets, under sim/ (read at every request):
//   rtc.fault  words: "read-limit <n>" / "write-limit <n>" (each call moves at
//              most n bytes, 0 fails with EIO: a bus fault or a cut mid-record),
//              "settime-error" (RTC_SET_TIME fails with EIO)
// The machine's own clock is never touched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>

#include "../Device.h"

class CRtcSim {
public:
    enum { NVRAM_BYTES = 32768 };

    static std::unique_ptr<CDeviceStandIn> Open();
    static void Reset();
    static CRtcSim& Instance();

    ssize_t ReadAt(off_t pos, void* buf, size_t n);
    ssize_t WriteAt(off_t pos, const void* buf, size_t n);
    int Ioctl(unsigned long request, intptr_t arg);

private:
    int SetTime(const void* pRtcTime);
    int ReadTime(void* pRtcTime);

    std::mutex m_Lock;
};
