#include "SimFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "../SysPath.h"

int ReadSimNumber(const char* name)
{
    FILE* f = fopen(SimPath(name).c_str(), "r");
    if (!f)
        return 0;
    char text[32] = {0};
    if (!fgets(text, sizeof(text), f))
        text[0] = 0;
    fclose(f);
    // Base 0 takes the base from the text: "0x10" gives 16, "10" gives 10. Text without a number
    // gives 0.
    return static_cast<int>(strtol(text, nullptr, 0));
}

void AppendSimRequest(const char* name, unsigned long request, long arg)
{
    FILE* f = fopen(SimPath(name).c_str(), "a");
    if (!f)
        return;
    fprintf(f, "0x%04lX %ld\n", request, arg);
    fclose(f);
}

int OpenSimLog(const char* name)
{
    return open(SimPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int WriteRequestFromSignal(int fd, const char* pszPrefix, int iHexDigits, unsigned long request, long arg)
{
    if (fd < 0)
        return -1;
    char line[96];
    size_t n = 0;
    // The prefix is cut at 32 characters, which keeps the longest line, 80 characters with a
    // 64-bit long, inside the buffer.
    for (const char* p = pszPrefix; *p && n < 32; ++p)
        line[n++] = *p;
    line[n++] = '0';
    line[n++] = 'x';
    char digits[24];
    int count = 0;
    // Digits come out lowest first and are copied backwards; that leaves count at 0 for the
    // decimal digits.
    do {
        digits[count++] = "0123456789ABCDEF"[request & 0xF];
        request >>= 4;
    } while (request != 0);
    while (count < iHexDigits && count < static_cast<int>(sizeof(digits)))
        digits[count++] = '0';
    while (count > 0)
        line[n++] = digits[--count];
    line[n++] = ' ';
    // The magnitude as unsigned: the most negative long has no positive twin.
    unsigned long magnitude = arg < 0 ? 0ul - static_cast<unsigned long>(arg) : static_cast<unsigned long>(arg);
    if (arg < 0)
        line[n++] = '-';
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0)
        line[n++] = digits[--count];
    line[n++] = '\n';
    return write(fd, line, n) == static_cast<ssize_t>(n) ? 0 : -1;
}
