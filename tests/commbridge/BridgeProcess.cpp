/*
 * Runs the bridge program as a child process and gives the tests ways to watch it from outside.
 * The constructor forks and execs it with its output sent to two files under the root, which
 * Stdout and Stderr read back while it runs or after it ends. WaitExit reaps the child and keeps
 * its result, and the destructor relies on that to decide whether to kill. The free functions look
 * at a bridge from a peer's side through sockets, or find one launched by another process through
 * its pid file and /proc.
 */
#include "BridgeProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "WaitUntil.h"

CBridgeProcess::CBridgeProcess(const CTempRoot& root, const std::string& bindAddress,
                               const std::vector<std::string>& words)
    : m_Root(root)
{
    const std::string outPath = root.HostPath("/tmp/bridge.out");
    const std::string errPath = root.HostPath("/tmp/bridge.err");
    m_Pid = fork();
    if (m_Pid == 0) {
        // Set after the fork, so the test's own environment stays as it was and the next bridge
        // can get another address.
        setenv("TALVEX_ROOT", root.Path().c_str(), 1);
        setenv("TALVEX_BIND", bindAddress.c_str(), 1);
        // O_TRUNC drops what an earlier bridge on the same root wrote, so a search of the output
        // finds this run's text.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv = {const_cast<char*>(KORVANECOMMSERVER_PATH)};
        for (const std::string& w : words)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(KORVANECOMMSERVER_PATH, argv.data());
        // Reached when execv fails; WaitExit then gives 127, apart from the 0, 1 and 2 the tests
        // expect.
        _exit(127);
    }
}

CBridgeProcess::~CBridgeProcess()
{
    if (WaitExit(0) < 0) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
}

int CBridgeProcess::WaitExit(int iMillis)
{
    // A reaped child cannot be waited for again, so the kept code answers later calls, the
    // destructor's included.
    if (m_iExit >= 0 || m_Pid < 0)
        return m_iExit;
    WaitUntil(
        [&] {
            int status = 0;
            if (waitpid(m_Pid, &status, WNOHANG) != m_Pid)
                return false;
            // A death by signal is told apart as 128 plus its number: SIGKILL, 9, gives 137.
            m_iExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        std::chrono::milliseconds(iMillis));
    return m_iExit;
}

void CBridgeProcess::Signal(int iSignal) { kill(m_Pid, iSignal); }

std::string CBridgeProcess::Stdout() const { return m_Root.ReadFile("/tmp/bridge.out"); }
std::string CBridgeProcess::Stderr() const { return m_Root.ReadFile("/tmp/bridge.err"); }

int ConnectTo(const std::string& address, unsigned short port, const char* fromAddress, int iMillis)
{
    int connected = -1;
    WaitUntil(
        [&] {
            // Each try takes a new socket, since one whose connect failed is not reliably usable
            // for another.
            int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fromAddress) {
                // The source port stays 0, so the kernel picks a free one and just the address is
                // fixed.
                struct sockaddr_in from = {};
                from.sin_family = AF_INET;
                inet_pton(AF_INET, fromAddress, &from.sin_addr);
                bind(sock, reinterpret_cast<struct sockaddr*>(&from), sizeof(from));
            }
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &to.sin_addr);
            if (connect(sock, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) == 0) {
                connected = sock;
                return true;
            }
            close(sock);
            return false;
        },
        std::chrono::milliseconds(iMillis));
    return connected;
}

bool PeerClosed(int sock, int iMillis)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMillis);
    for (;;) {
        struct pollfd p = {sock, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        // Data that arrives is read and dropped, and the wait goes on with the time left; past the
        // deadline poll gets 0, one last look without waiting.
        if (poll(&p, 1, left > 0 ? left : 0) <= 0)
            return false;
        char buf[256];
        ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
    }
}

pid_t LaunchedBridgePid(const CTempRoot& root)
{
    return static_cast<pid_t>(atoi(root.ReadFile("/var/run/korvanecommserver.pid").c_str()));
}

bool IsBridgeRunning(pid_t pid)
{
    // Linux cuts the name in comm to 15 characters, hence the shortened name. Checking it keeps a
    // reused pid from passing for the bridge, and pid > 0 rules out the 0 atoi gives for text
    // without a number.
    return pid > 0 && ReadHostFile("/proc/" + std::to_string(pid) + "/comm").compare(0, 15, "korvanecommserv") == 0;
}

bool EndLaunchedBridge(const CTempRoot& root)
{
    const pid_t pid = LaunchedBridgePid(root);
    const bool bEnded = WaitUntil([&] { return !IsBridgeRunning(pid); });
    if (!bEnded)
        kill(pid, SIGKILL);
    return bEnded;
}
