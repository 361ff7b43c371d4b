#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// No signal blocked, none ignored or caught: the marking program blocks
// the signals its signal thread serves and ignores SIGPIPE, and both would
// otherwise survive exec. Set here, in the child, not by unblocking the
// caller's thread, where a served signal would then only be recorded. Runs
// in the child of a threaded program: only async-signal-safe calls.
void ResetSignalsInChild()
{
    struct sigaction initial;
    memset(&initial, 0, sizeof(initial));
    initial.sa_handler = SIG_DFL;
    sigemptyset(&initial.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &initial, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void ExecInChild(char* const* argv)
{
    ResetSignalsInChild();
    execv(argv[0], argv);
    _exit(127);
}

}  // namespace

pid_t SpawnChild(char* const* argv, int outFd)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (outFd == STDOUT_FILENO)
            fcntl(outFd, F_SETFD, 0);
        else if (outFd >= 0)
            dup2(outFd, STDOUT_FILENO);
        ExecInChild(argv);
    }
    return pid;
}

pid_t SpawnDetachedChild(char* const* argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const pid_t program = fork();
        if (program == 0)
            ExecInChild(argv);
        _exit(program > 0 ? 0 : 127);
    }
    return pid;
}

int WaitChild(pid_t pid)
{
    int raw = 0;
    pid_t r;
    do
        r = waitpid(pid, &raw, 0);
    while (r < 0 && errno == EINTR);
    return r == pid ? raw : -1;
}
