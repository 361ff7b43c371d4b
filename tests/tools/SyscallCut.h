// Power cuts at exact steps of a program's write: the system calls that one
// thread of a running program makes while an action runs, traced once with
// strace, and the program killed on entering any one of them.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct SSyscallStep {
    std::string strName;  // the system call
    int iCount;           // its count on the thread since the tracer came
};

// Whether strace is there (scripts/dev/setup.sh installs it).
bool HaveSyscallTracer();
// The steps of the file system calls (open, write, flush, close, rename,
// unlink, truncate) that thread tid makes while action runs, in order; only
// those on a file or name below hostFolder, so that the log lines the program
// writes meanwhile are not cut one by one.
std::vector<SSyscallStep> TraceSteps(pid_t tid, const std::string& hostFolder, const std::function<void()>& action);
// The same for calls on files below any of hostFolders (a file's own path
// names just that file).
std::vector<SSyscallStep> TraceSteps(pid_t tid, const std::vector<std::string>& hostFolders,
                                     const std::function<void()>& action);
// Runs action with thread tid's program killed (SIGKILL) on entering step.
// false when the tracer could not attach.
bool CutAtStep(pid_t tid, const SSyscallStep& step, const std::function<void()>& action);
// Runs action with every flush (fsync) of the folder hostFolder itself by
// pid's threads failing with EIO, as a failing flash gives; the number of
// flushes failed so, or -1 when the tracer could not attach.
int FailFolderFlushes(pid_t pid, const std::string& hostFolder, const std::function<void()>& action);
// Runs action with every write to the file hostPath by pid's threads held
// delayMs before it is made, as a slow flash part takes its time; the
// number of writes held so, or -1 when the tracer could not attach.
int SlowFileWrites(pid_t pid, const std::string& hostPath, int delayMs, const std::function<void()>& action);
