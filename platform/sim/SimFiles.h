// The small files through which the stand-ins and a test talk.
#pragma once

// A number written by a test: decimal, or hexadecimal with 0x; 0 when absent.
int ReadSimNumber(const char* name);
// Appends "code argument" (the code in hex) to sim/<name>.
void AppendSimRequest(const char* name, unsigned long request, long arg);
// sim/<name> opened for appending, for the records below; -1 on failure.
int OpenSimLog(const char* name);
// From a signal handler: "<prefix>0x<request in upper-case hex, at least
// iHexDigits> <argument>\n" in one write(2) to fd, formatted without stdio
// or allocation. -1 when fd is not open.
int WriteRequestFromSignal(int fd, const char* pszPrefix, int iHexDigits, unsigned long request, long arg);
