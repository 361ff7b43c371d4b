/*
 * Drives strace against a running program to record, kill, fail or delay its system calls. Each
 * entry point attaches a tracer, runs the action in the calling thread, stops the tracer and
 * removes its scratch files. A power cut takes two passes: TraceSteps lists the calls with their
 * counts, then CutAtStep repeats the action and kills at one of them. That works only if the
 * action makes the same calls in the same order both times, since a step is found again by its
 * name and count alone.
 */
#include "SyscallCut.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "RunCapture.h"
#include "WaitUntil.h"

namespace {

// The variants are listed side by side because the C library chooses which one a program really
// makes: an open() usually shows up as openat.
const char kFileCalls[] =
    "openat,open,creat,write,pwrite64,writev,fsync,fdatasync,close,rename,renameat,renameat2,unlink,unlinkat,"
    "ftruncate,truncate";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// strace on one thread: its pid, with its own messages in errPath.
pid_t StartTracer(pid_t tid, const std::vector<std::string>& options, const std::string& errPath)
{
    // Built before the fork, so the child starts from a finished list. The caller's options follow
    // the pid.
    std::vector<std::string> args = {"strace", "-p", std::to_string(tid)};
    args.insert(args.end(), options.begin(), options.end());
    pid_t pid = fork();
    if (pid == 0) {
        // Standard error goes to a file because the parent reads it to learn when strace has
        // attached.
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execvp("strace", argv.data());
        // Reached only when strace could not be started. _exit skips the exit handlers and
        // buffered output the child inherited from the test, which would otherwise run or print
        // twice.
        _exit(127);
    }
    if (pid < 0)
        return -1;
    // The action must not start before strace is attached: calls made earlier would be missing
    // from the trace and every count after them would shift.
    if (!WaitUntil([&] { return ReadAll(errPath).find("attached") != std::string::npos; })) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie is left.
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void StopTracer(pid_t pid)
{
    // On SIGINT strace detaches and leaves the program running. Waiting for its end matters as
    // much, since the trace file is complete only then. A tracer that ended earlier with its
    // program is still unreaped, so the pid is still its own.
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
}

std::string ScratchName(const char* what)
{
    // mkstemp creates the file and thereby reserves the name; callers add their own endings to it
    // and must unlink the bare file too.
    char name[] = "/tmp/talvex-cut-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return std::string(name) + what;
}

}  // namespace

bool HaveSyscallTracer() { return HaveTool("strace"); }

std::vector<SSyscallStep> TraceSteps(pid_t tid, const std::string& hostFolder, const std::function<void()>& action)
{
    return TraceSteps(tid, std::vector<std::string>{hostFolder}, action);
}

std::vector<SSyscallStep> TraceSteps(pid_t tid, const std::vector<std::string>& hostFolders,
                                     const std::function<void()>& action)
{
    const std::string base = ScratchName("");
    const std::string out = base + ".trace", err = base + ".err";
    std::vector<SSyscallStep> steps;
    // With -y strace prints the path behind each descriptor, as in write(5</path>, ...), so that
    // calls without a path argument can be matched to a folder as well.
    pid_t tracer = StartTracer(tid, {"-y", "-e", std::string("trace=") + kFileCalls, "-o", out}, err);
    if (tracer < 0)
        return steps;
    action();
    StopTracer(tracer);
    std::map<std::string, int> counts;
    std::istringstream lines(ReadAll(out));
    for (std::string line; std::getline(lines, line);) {
        const size_t paren = line.find('(');
        // Skips lines that do not begin a call: resumed calls ("<..."), exit notes ("+++") and
        // signals ("---").
        if (line.empty() || line[0] == '<' || line[0] == '+' || line[0] == '-' || paren == std::string::npos)
            continue;
        // The count is over every call of that name: the cut counts them all.
        const std::string name = line.substr(0, paren);
        const int count = ++counts[name];
        for (const std::string& folder : hostFolders) {
            // If the first write goes to a log elsewhere and the second to a file in the folder,
            // the step is {write, 2}. The break keeps a rename between two of the folders a single
            // step.
            if (line.find(folder) != std::string::npos) {
                steps.push_back(SSyscallStep{name, count});
                break;
            }
        }
    }
    unlink(out.c_str());
    unlink(err.c_str());
    unlink(base.c_str());
    return steps;
}

bool CutAtStep(pid_t tid, const SSyscallStep& step, const std::function<void()>& action)
{
    const std::string base = ScratchName("");
    const std::string err = base + ".err";
    // The step {fsync, 2} becomes "inject=fsync:signal=KILL:when=2". Only that call name is
    // traced, which leaves its count as TraceSteps took it.
    const std::string inject = "inject=" + step.strName + ":signal=KILL:when=" + std::to_string(step.iCount);
    pid_t tracer = StartTracer(tid, {"-e", "trace=" + step.strName, "-e", inject, "-o", "/dev/null"}, err);
    if (tracer < 0)
        return false;
    action();
    StopTracer(tracer);
    unlink(err.c_str());
    unlink(base.c_str());
    // True says that the tracer was attached, not that the action got as far as the step.
    return true;
}

namespace {

// Runs action under a tracer of every thread of pid with the options, and
// counts the calls the tracer marked with pszMark (what it did to them); -1
// when it could not attach.
int CountTampered(pid_t pid, const std::vector<std::string>& options, const char* pszMark,
                  const std::function<void()>& action)
{
    const std::string base = ScratchName("");
    const std::string out = base + ".trace", err = base + ".err";
    // With -f strace attaches to all threads of the process, where TraceSteps and CutAtStep follow
    // just one.
    std::vector<std::string> args = {"-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out});
    pid_t tracer = StartTracer(pid, args, err);
    if (tracer < 0)
        return -1;
    action();
    StopTracer(tracer);
    int injected = 0;
    std::istringstream lines(ReadAll(out));
    for (std::string line; std::getline(lines, line);)
        injected += line.find(pszMark) != std::string::npos ? 1 : 0;
    unlink(out.c_str());
    unlink(err.c_str());
    unlink(base.c_str());
    return injected;
}

}  // namespace

int FailFolderFlushes(pid_t pid, const std::string& hostFolder, const std::function<void()>& action)
{
    // -P names the folder alone: the flushes of files in it go through.
    return CountTampered(pid, {"-P", hostFolder, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"}, "(INJECTED)",
                         action);
}

int SlowFileWrites(pid_t pid, const std::string& hostPath, int delayMs, const std::function<void()>& action)
{
    const std::string calls = "write,pwrite64,writev";
    // strace takes the delay in microseconds, so 5 ms is passed as 5000. The same list of calls is
    // used for tracing and for the delay.
    return CountTampered(pid,
                         {"-P", hostPath, "-e", "trace=" + calls, "-e",
                          "inject=" + calls + ":delay_enter=" + std::to_string(delayMs * 1000)},
                         "(DELAYED)", action);
}
