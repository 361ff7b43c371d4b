// The one seam to files and driver nodes: open, close, read, write, lseek,
// ioctl. On the head these are the system calls. On the desk head a driver
// node with a stand-in opens the stand-in; every other path is mapped below
// the root and opened for real.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

// One open of a stand-in device. Opens of one device share the device's
// state; a handle keeps only what belongs to one open (a file position).
class CDeviceStandIn {
public:
    virtual ~CDeviceStandIn() = default;
    virtual ssize_t Read(void* buf, size_t n);
    virtual ssize_t Write(const void* buf, size_t n);
    virtual off_t Lseek(off_t offset, int whence);
    virtual int Ioctl(unsigned long request, intptr_t arg);
    virtual int Fstat(struct stat* st);
    // A stand-in that must work with select gives the program a real
    // descriptor of its own; -1: the number is a descriptor of /dev/null.
    virtual int Descriptor() { return -1; }
    // Runs before the program's descriptor is closed: from then on the
    // stand-in leaves the descriptor alone.
    virtual void Detach() {}
};

using StandInFactory = std::unique_ptr<CDeviceStandIn> (*)(const char* path, int flags);

int DevOpen(const char* path, int flags, mode_t mode = 0600);
int DevClose(int fd);
ssize_t DevRead(int fd, void* buf, size_t n);
ssize_t DevWrite(int fd, const void* buf, size_t n);
off_t DevLseek(int fd, off_t offset, int whence);
int DevIoctl(int fd, unsigned long request, intptr_t arg = 0);
int DevFstat(int fd, struct stat* st);
int DevFtruncate(int fd, off_t length);
bool DevIsStandIn(int fd);
// For a fatal-signal handler, whatever the other threads hold: the requests
// that leave the hardware safe, made with async-signal-safe calls only (no
// lock, no allocation, no path mapping). On the head they are the system
// calls; on a desk head the FPGA and servo stand-ins record them, one
// write(2) each to log descriptors they opened beforehand.
int DevSignalSafeFpgaIoctl(int fd, unsigned long request, intptr_t arg);
// open, the reset request and close of /dev/servo.
int DevSignalSafeServoReset();

// Replaces the stand-in of a driver node (tests); nullptr restores the built-in one.
void SetStandInFactory(const char* devPath, StandInFactory factory);
// Drops the stand-ins' shared state, so the next open starts from the files
// under the current root.
void ResetStandIns();
