#include "SimFiles.h"

#include <cstdio>
#include <cstdlib>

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
