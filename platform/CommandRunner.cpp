#include "CommandRunner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Log.h"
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

// A program of the head's own (below /home, such as the bridge) that the
// root lacks is a desk root set up short, not a PC command: say so.
void NoteMissingOwnProgram(const std::string& program)
{
    if (program.compare(0, 6, "/home/") == 0)
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s is not in the desk root, only recorded\n",
                 program.c_str());
}

void Record(const char* commandLine)
{
    size_t end = 0;
    NoteMissingOwnProgram(FirstWord(commandLine, &end));
    FILE* f = fopen(SimPath("commands.log").c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", commandLine);
    fclose(f);
}

// The program below the desk root: an absolute name mapped, a bare name
// looked up in the head's program folders. Empty when there is none.
std::string DeskProgram(const std::string& program)
{
    if (program.empty())
        return std::string();
    if (program[0] == '/') {
        std::string mapped = MapPath(program);
        return access(mapped.c_str(), X_OK) == 0 ? mapped : std::string();
    }
    if (program.find('/') != std::string::npos)
        return std::string();
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string mapped = MapPath(std::string(dir) + program);
        if (access(mapped.c_str(), X_OK) == 0)
            return mapped;
    }
    return std::string();
}

// The desk head's line for the shell, or empty when the command is only recorded.
std::string DeskCommandLine(const char* commandLine)
{
    std::string line(commandLine);
    size_t end = 0;
    std::string mapped = DeskProgram(FirstWord(line, &end));
    if (mapped.empty())
        return std::string();
    return "TALVEX_ROOT=" + ShellWord(GetDeskRoot()) + " " + ShellWord(mapped) + line.substr(end);
}

}  // namespace

std::string ShellWord(const std::string& text)
{
    std::string word = "'";
    for (char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

void RecordCommand(const char* commandLine)
{
    if (commandLine && IsDeskHead())
        Record(commandLine);
}

namespace {

// A line whose end is a lone '&' (not "&&"): the line before it, which the
// caller runs in the background itself. The shell's own '&' would start it
// with SIGINT and SIGQUIT ignored.
bool TakeBackgroundMark(std::string* pLine)
{
    const size_t last = pLine->find_last_not_of(" \t\n");
    if (last == std::string::npos || (*pLine)[last] != '&' || (last > 0 && (*pLine)[last - 1] == '&'))
        return false;
    pLine->erase(last);
    return true;
}

// /bin/sh -c line, as system() and popen() start it.
pid_t StartShell(std::string& line, int outFd, bool bBackground)
{
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char* const argv[] = {shell, option, &line[0], nullptr};
    return bBackground ? SpawnDetachedChild(argv) : SpawnChild(argv, outFd);
}

// The shell's exit status as system() gives it, or 0 at once for a
// background line.
int RunShell(std::string line)
{
    const bool background = TakeBackgroundMark(&line);
    const pid_t pid = StartShell(line, -1, background);
    return pid < 0 ? -1 : WaitChild(pid);
}

// The shells OpenCommand started, by their output stream, for CloseCommand.
std::mutex g_OpenLock;
std::vector<std::pair<FILE*, pid_t>> g_Opened;

// popen(line, "r").
FILE* OpenShell(std::string line)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;
    const pid_t pid = StartShell(line, fds[1], false);
    close(fds[1]);
    FILE* output = pid < 0 ? nullptr : fdopen(fds[0], "r");
    if (!output) {
        close(fds[0]);
        if (pid > 0)
            WaitChild(pid);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_OpenLock);
    g_Opened.emplace_back(output, pid);
    return output;
}

}  // namespace

int RunCommand(const char* commandLine)
{
    if (!commandLine)
        return -1;
    if (!IsDeskHead())
        return RunShell(commandLine);
    std::string run = DeskCommandLine(commandLine);
    if (!run.empty())
        return RunShell(run);
    Record(commandLine);
    return 0;
}

namespace {

std::string JoinWords(const char* const* argv)
{
    std::string line;
    for (int i = 0; argv[i]; ++i) {
        if (i)
            line += ' ';
        line += argv[i];
    }
    return line;
}

}  // namespace

int StartProgram(const char* const* argv)
{
    if (!argv || !argv[0])
        return -1;
    std::vector<std::string> words;
    for (int i = 0; argv[i]; ++i)
        words.push_back(IsDeskHead() && argv[i][0] == '/' ? MapPath(argv[i]) : std::string(argv[i]));
    if (IsDeskHead() && access(words[0].c_str(), X_OK) != 0) {
        Record(JoinWords(argv).c_str());
        return 0;
    }
    std::vector<char*> args;
    for (std::string& w : words)
        args.push_back(&w[0]);
    args.push_back(nullptr);
    const pid_t pid = SpawnChild(args.data(), -1);
    return pid > 0 ? static_cast<int>(pid) : -1;
}

int WaitProgram(int pid, bool bNoHang, int* pStatus)
{
    *pStatus = 0;
    if (pid == 0)
        return 1;
    int raw = 0;
    pid_t r;
    do
        r = waitpid(pid, &raw, bNoHang ? WNOHANG : 0);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return 0;
    if (r < 0) {
        *pStatus = -1;
        return 1;
    }
    *pStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return 1;
}

int RunProgram(const char* const* argv)
{
    int pid = StartProgram(argv);
    if (pid < 0)
        return -1;
    int status = 0;
    WaitProgram(pid, false, &status);
    return status;
}

FILE* OpenCommand(const char* commandLine)
{
    if (!commandLine)
        return nullptr;
    if (!IsDeskHead())
        return OpenShell(commandLine);
    std::string run = DeskCommandLine(commandLine);
    if (!run.empty())
        return OpenShell(run);
    Record(commandLine);
    return OpenShell("true");
}

int CloseCommand(FILE* pOutput)
{
    if (!pOutput)
        return -1;
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> guard(g_OpenLock);
        for (size_t i = 0; i < g_Opened.size(); ++i)
            if (g_Opened[i].first == pOutput) {
                pid = g_Opened[i].second;
                g_Opened.erase(g_Opened.begin() + static_cast<long>(i));
                break;
            }
    }
    fclose(pOutput);
    return pid > 0 ? WaitChild(pid) : -1;
}
