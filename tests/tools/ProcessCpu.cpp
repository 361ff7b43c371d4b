#include "ProcessCpu.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The name in parentheses may hold blanks: the fields count from its end.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come first, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    if (!(fields >> utime >> stime))
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
