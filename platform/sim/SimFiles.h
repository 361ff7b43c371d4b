// The small files through which the stand-ins and a test talk.
#pragma once

// A number written by a test: decimal, or hexadecimal with 0x; 0 when absent.
int ReadSimNumber(const char* name);
// Appends "code argument" (the code in hex) to sim/<name>.
void AppendSimRequest(const char* name, unsigned long request, long arg);
