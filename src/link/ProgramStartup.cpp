/*
 * Brings the target up: records and checks process ids, loads the FPGA and repairs the boot
 * environment. ConfigureFpga walks the bitstream list and hands each path to ConfigureXilinx,
 * which reads the file into memory, writes it to the already open fdXil and then asks the device
 * whether it is alive. Failures come back as false, except that a closed fdXil ends the program.
 */
#include "FpgaCodes.h"
#include "ProgramStartup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Device.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "TuneParams.h"

namespace {

enum { FPGA_PASSES = 3, COMM_BYTES = 15 };

const char* const kBitstreams[] = {"/home/talvex_top.bin", "/home/talvex_top_XC3S200A.bin"};

// On success the caller owns *ppData and must free it; on false nothing is allocated and neither
// output is set.
bool ReadWholeFile(int fd, char** ppData, long* pLength)
{
    off_t length = DevLseek(fd, 0, SEEK_END);
    if (length < 0 || DevLseek(fd, 0, SEEK_SET) != 0)
        return false;
    // An empty file still asks for one byte, because malloc(0) may return null and would then look
    // like a lack of memory.
    char* data = static_cast<char*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    if (!data)
        return false;
    long got = 0;
    while (got < length) {
        ssize_t n = DevRead(fd, data + got, static_cast<size_t>(length - got));
        if (n <= 0)
            break;
        got += n;
    }
    *ppData = data;
    *pLength = got;
    return true;
}

}  // namespace

bool WritePidFile(const char* pszProgram)
{
    char path[128];
    snprintf(path, sizeof(path), "/var/run/%s.pid", pszProgram);
    // O_TRUNC matters when the new id is shorter: writing 99 over 12345 without it would leave
    // 99345.
    int fd = DevOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char text[32];
    int n = snprintf(text, sizeof(text), "%d", static_cast<int>(getpid()));
    bool ok = DevWrite(fd, text, static_cast<size_t>(n)) == n;
    DevClose(fd);
    return ok;
}

bool IsProcessNamed(int pid, const char* pszProgram)
{
    // Refuses 0, negative numbers and process 1, none of which can be a program named in a pid
    // file.
    if (pid <= 1 || !pszProgram)
        return false;
    char path[40];
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    int fd = DevOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Room for 15 name characters, the line end and a terminating zero; the read leaves the last
    // byte alone, so the text is terminated.
    char name[COMM_BYTES + 2] = {};
    ssize_t n = DevRead(fd, name, sizeof(name) - 1);
    DevClose(fd);
    if (n <= 0)
        return false;
    name[strcspn(name, "\n")] = '\0';
    // The kernel keeps the first COMM_BYTES characters of a program's name.
    return strncmp(name, pszProgram, COMM_BYTES) == 0 && strlen(name) == std::min(strlen(pszProgram), size_t(COMM_BYTES));
}

bool ConfigureXilinx(const char* pszPath)
{
    if (fdXil < 0) {
        LogError("Could not open Xilinx to check for programming");
        exit(1);
    }
    // Under servo debugging an FPGA that already reports alive is kept as it runs; if it does not,
    // the normal load follows.
    if (TestProgramFlags(PROGFLAG_SERVO_DEBUG)) {
        unsigned char alive = 0;
        if (DevRead(fdXil, &alive, 1) == 1 && alive) {
            LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_INFO, "Xilinx Configure skipped due to Servo Debugging\n");
            return true;
        }
    }
    int fd = DevOpen(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogError("Could not open %s", pszPath);
        return false;
    }
    char* data = nullptr;
    long length = 0;
    if (!ReadWholeFile(fd, &data, &length)) {
        LogError("Could not allocate memory for Xilinx file transfer");
        DevClose(fd);
        return false;
    }
    DevClose(fd);
    ssize_t written = DevWrite(fdXil, data, static_cast<size_t>(length));
    free(data);
    unsigned char alive = 0;
    if (DevRead(fdXil, &alive, 1) != 1)
        alive = 0;
    LogStdout("Xilinx wrote:%d,expected:%d,alive:%s\n", static_cast<int>(written), static_cast<int>(length),
              alive ? "yes" : "no");
    // A full write is not enough: the device must also answer with a nonzero byte before the
    // driver is told it is configured and the I/O word is cleared.
    if (written != length || !alive)
        return false;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_INFO, "Xilinx Configured Successfully\n");
    DevIoctl(fdXil, FPGA_CONFIGURED, 1);
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, 0);
    return true;
}

bool ConfigureFpga()
{
    // Each pass tries both files before the next begins, so a total failure takes 3 x 2 = 6
    // attempts and logs each one.
    for (int pass = 0; pass < FPGA_PASSES; ++pass) {
        for (const char* path : kBitstreams) {
            if (ConfigureXilinx(path))
                return true;
            LogError("pass:%d Xilinx Configure %s failed", pass, path);
        }
    }
    return false;
}

void RestoreBootEnvironment()
{
    if (!CTuneParams::HasSoundCopy())
        return;
    CTuneParams tune;
    tune.ReadFlash();
    // The flash is written only when the values just read came from the copy; a failed write is
    // logged and start-up goes on.
    if (tune.IsFromCopy() && !tune.RestoreFlash())
        LogError("Could not restore the boot environment from its copy");
}
