/*
 * Shortens a log in place by reading its tail into memory, truncating the file and writing the
 * tail back. The constructor does this for both web-server logs. A file that cannot be opened, is
 * within the limit or has no later line start is left as it is.
 */
#include "LogTrimmer.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Log.h"
#include "SysPath.h"

namespace {

enum { SEARCH_BLOCK = 255 };

// Offset of the first line feed at or after from; -1 when the file has none
// up to its end.
long FindLineFeed(int fd, long from)
{
    char block[SEARCH_BLOCK];
    for (long at = from;;) {
        ssize_t n = pread(fd, block, sizeof(block), at);
        if (n <= 0)
            return -1;
        for (ssize_t i = 0; i < n; ++i)
            if (block[i] == '\n')
                return at + i;
        at += n;
    }
}

}  // namespace

CLogTrimmer::CLogTrimmer(int limitKiB, int keepKiB) : m_nLimit(limitKiB * 1024), m_nKeep(keepKiB * 1024)
{
    TrimFile("/var/log/httpd_access_log");
    TrimFile("/var/log/httpd_error_log");
}

void CLogTrimmer::TrimFile(const char* pszPath)
{
    if (!pszPath || !*pszPath)
        return;
    std::string path = MapPath(pszPath);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    long size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    // With a limit of 8 KiB, 4 KiB to keep and a size of 10000, the search starts at 5904; a line
    // feed at 5950 keeps the 4049 bytes from 5951 on, so the log does not open with part of a
    // line.
    long cut = size > m_nLimit ? FindLineFeed(fd, size - m_nKeep) : -1;
    if (cut < 0 || cut + 1 >= size) {
        close(fd);
        return;
    }
    std::vector<char> kept(static_cast<size_t>(size - cut - 1));
    ssize_t got = pread(fd, kept.data(), kept.size(), cut + 1);
    close(fd);
    if (got <= 0)
        return;
    fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t written = write(fd, kept.data(), static_cast<size_t>(got));
    close(fd);
    LogSyslog(LOG_INFO, "Trimmed log %s Old:%d bytes, New:%d bytes", pszPath, static_cast<int>(size),
              static_cast<int>(written > 0 ? written : 0));
}
