#include "CommandRunner.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "SysPath.h"

namespace {

std::string FirstWord(const std::string& line, size_t* pEnd)
{
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) {
        *pEnd = line.size();
        return std::string();
    }
    size_t end = line.find_first_of(" \t;&|<>", start);
    if (end == std::string::npos)
        end = line.size();
    *pEnd = end;
    return line.substr(start, end - start);
}

void Record(const char* commandLine)
{
    FILE* f = fopen(SimPath("commands.log").c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", commandLine);
    fclose(f);
}

}  // namespace

int RunCommand(const char* commandLine)
{
    if (!commandLine)
        return -1;
    if (!IsDeskHead())
        return system(commandLine);

    std::string line(commandLine);
    size_t end = 0;
    std::string program = FirstWord(line, &end);
    if (!program.empty() && program[0] == '/') {
        std::string mapped = MapPath(program);
        if (access(mapped.c_str(), X_OK) == 0) {
            std::string run = "TALVEX_ROOT='" + GetDeskRoot() + "' " + mapped + line.substr(end);
            return system(run.c_str());
        }
    }
    Record(commandLine);
    return 0;
}
