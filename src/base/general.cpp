/*
 * Gathers independent helpers: checksums, an abort flag, the head-ready output bit, a version vote
 * over the start-up scripts, table-based sine and cosine, a file search and a guarded write to the
 * mark log. The flags are atomics, so threads can share them without a lock. The CRC table is
 * filled during static initialisation and only read afterwards.
 */
#include "general.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "CString.h"
#include "Device.h"
#include "Log.h"
#include "MarkLogFile.h"
#include "SysPath.h"
#include "TrigTables.h"

std::atomic<int> g_bHeadReadyOutput(0);

namespace {

std::atomic<int> g_iAbortFlag(0);

struct SCrcTable {
    unsigned auValue[256];
    SCrcTable()
    {
        for (unsigned n = 0; n < 256; ++n) {
            unsigned c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            auValue[n] = c;
        }
    }
};

const SCrcTable g_CrcTable;

}  // namespace

// The inversions at entry and exit cancel between calls, so data can be summed in pieces: start
// with 0 and pass each result as the next crc.
unsigned CalcCRC32(unsigned crc, const void* data, int len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (int i = 0; i < len; ++i)
        crc = g_CrcTable.auValue[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Takes each word low byte first whatever the processor's order: bytes 01 02 add 0x0201. The
// buffer must hold 2 * nWords bytes.
int Checksum16(const void* data, int nWords)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned sum = 0;
    for (int i = 0; i < nWords; ++i)
        sum += p[2 * i] | (p[2 * i + 1] << 8);
    return static_cast<int>(sum & 0xFFFF);
}

// Hands back the previous value in the same atomic step, so of several threads setting the flag
// only one sees it change.
int SetAbortFlag(int value) { return g_iAbortFlag.exchange(value); }

int GetAbortFlag() { return g_iAbortFlag.load(); }

namespace {
std::atomic<int> g_bHeadReadyDisabled(0);
}  // namespace

void DisableHeadReadyOutput() { g_bHeadReadyDisabled = 1; }

void SetHeadReadyOutput(int fd, BOOL bOn)
{
    if (g_bHeadReadyDisabled)
        return;
    int word = DevIoctl(fd, FPGA_READ_IO, 0);
    if (word < 0) {
        // Writing back a failed read would switch on every upper output.
        LogError("Could not read the digital outputs, err:%d", errno);
        return;
    }
    // Only bits 8 to 15 are written back: a read of 0x81A5 becomes 0x8100, and with bOn 0xC100.
    word &= 0xFF00;
    if (bOn)
        word |= HEAD_READY_BIT;
    else
        word &= ~HEAD_READY_BIT;
    DevIoctl(fd, FPGA_WRITE_OUTPUTS, word);
}

BOOL AddHeadReadyBit(int* piOutputs, BOOL bHeadReady)
{
    if (!bHeadReady)
        return FALSE;
    *piOutputs |= HEAD_READY_BIT;
    return TRUE;
}

namespace {

enum { VERSION_PEEK = 100 };

// -1 when the file cannot be read (the vote stops there), else the version x 100.
int ReadScriptVersion(const std::string& path)
{
    int fd = DevOpen(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    char text[VERSION_PEEK + 1];
    ssize_t n = DevRead(fd, text, VERSION_PEEK);
    DevClose(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    const char* found = strstr(text, "Version:");
    if (!found)
        return 0;
    // The number stands after the colon and one separator.
    if (found + 9 >= text + n)
        return 0;
    // The 0.001 keeps a value stored just below its decimal from being cut a step low: 2.30
    // becomes 2.301 and yields 230.
    float version = static_cast<float>(atof(found + 9));
    return static_cast<int>((version + 0.001f) * 100.0f);
}

}  // namespace

int GetFirmwareVersion(const char* root)
{
    static const char* const kScripts[] = {"/home/startup", "/etc/init.d/rcS", "/etc/netstart"};
    int results[3] = {0, 0, 0};
    std::string prefix = root ? root : "";
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    for (int i = 0; i < 3; ++i) {
        int v = ReadScriptVersion(prefix + kScripts[i]);
        // An unreadable script ends the vote with the later results still 0, so a missing first
        // script gives 0 even if the other two agree.
        if (v < 0)
            break;
        results[i] = v;
    }
    // Two non-zero results are required, so two scripts without a version cannot win by matching
    // each other at 0.
    int nonZero = (results[0] != 0) + (results[1] != 0) + (results[2] != 0);
    if (nonZero < 2)
        return 0;
    if (results[0] == results[1])
        return results[0];
    if (results[0] == results[2])
        return results[0];
    if (results[1] == results[2])
        return results[1];
    return 0;
}

float GetCosine(int angle) { return CosTable(angle) / 16384.0f; }

float GetSine(int angle) { return CosTable(angle - 9000) / 16384.0f; }

int FindFiles(BOOL bRecurse, const char* dir, const char* ext, std::vector<CString*>* list)
{
    std::string prefix = dir;
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    std::string upperExt;
    if (ext)
        for (const char* p = ext; *p; ++p)
            upperExt += static_cast<char>(toupper(static_cast<unsigned char>(*p)));

    DIR* d = SysOpendir(dir);
    if (!d) {
        LogStdout("Could not open directory %s\n", dir);
        return 0;
    }
    int count = 0;
    while (struct dirent* entry = readdir(d)) {
        std::string path = prefix + entry->d_name;
        struct stat st;
        if (SysLstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The entries "." and ".." would make the recursion endless.
            if (bRecurse && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                count += FindFiles(bRecurse, path.c_str(), ext, list);
        } else if (S_ISREG(st.st_mode)) {
            // The extension may stand anywhere in the name, as given or in capitals: ".bmp" takes
            // a.bmp.old and A.BMP, but not a.Bmp.
            if (!ext || strstr(entry->d_name, ext) || strstr(entry->d_name, upperExt.c_str())) {
                // The caller owns the new strings and must delete them.
                list->push_back(new CString(path.c_str()));
                ++count;
            }
        }
    }
    closedir(d);
    return count;
}

void WriteMarkLog(int level, BOOL bSendToHost, const char* text)
{
    if (!g_pMarkLog)
        return;
    CString line(text);
    g_pMarkLog->WriteToLog(level, line, bSendToHost);
}
