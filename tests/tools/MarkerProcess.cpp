/*
 * Starts a marker program as a child process on a prepared root and tracks it until it ends. The
 * constructor picks the address and lays out the root; Start() forks and sends the child's output
 * to two files, which Stdout(), Stderr() and WaitForOutput() read back. m_Pid is positive only
 * while there is a child left to reap: Wait() collects it and resets the field, and Stop() and the
 * destructor rely on that. The text functions build a configuration file with a matching check
 * line.
 */
#include "MarkerProcess.h"

#include <cstdio>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LoopbackAddress.h"
#include "WaitUntil.h"

#ifndef TALVEX_MARKER_PATH
#define TALVEX_MARKER_PATH "talvexmarker"
#endif
#ifndef TALVEX_STROKE_FONT_DIR
#define TALVEX_STROKE_FONT_DIR "fonts"
#endif

const char* MarkerProgramPath() { return TALVEX_MARKER_PATH; }

std::string WithCheckLine(std::string text)
{
    // "#0x00000000#" is 12 characters long, and the sum starts right after it. A text shorter than
    // that makes substr throw.
    std::string covered = text.substr(12);
    // Rounds up to a multiple of four: 5 bytes become 8, 8 stay 8. The padding counts for the sum
    // only and is not added to the text.
    covered.resize((covered.size() + 3) & ~size_t(3), '\0');
    char check[11];
    snprintf(check, sizeof(check), "0x%08lx",
             crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size())));
    // Ten characters replace ten, so the covered bytes stay at their offset.
    text.replace(1, 10, check);
    return text;
}

std::string ConfigFileText(const std::string& lines)
{
    return WithCheckLine("#0x00000000#Config file for talvex, with CRC check\n" + lines);
}

CMarkerProcess::CMarkerProcess(const CTempRoot& root, bool arm)
    : m_Root(root), m_bArm(arm), m_strAddress(UniqueLoopbackAddress()), m_strOutDir(root.Path() + "/test-out"),
      m_strProgram(TALVEX_MARKER_PATH)
{
    PrepareRoot();
}

CMarkerProcess::~CMarkerProcess()
{
    if (m_Pid > 0 && Wait(0) == -1)
        Stop(SIGKILL, kWaitMs);
}

void CMarkerProcess::PrepareRoot()
{
    for (const char* dir : {"/filestore", "/network", "/mnt", "/dev", "/sim", "/proc/driver", "/test-out"})
        m_Root.MakeDir(dir);
    // On a second call mkfifo fails for pipes that already exist and leaves them as they are.
    for (const char* fifo : {"/home/com_in", "/home/com_out", "/home/com_out_urg"})
        mkfifo(m_Root.HostPath(fifo).c_str(), 0600);
    m_Root.WriteFile("/sim/inputs", "00000000\n");
    m_Root.WriteFile("/sim/filestore.mounted", "");
    // The stroke fonts every head ships, as the run command installs them.
    for (const char* file : {"Simplex.kvf", "Simple.kvf", "HersheyFonts.txt"})
        m_Root.WriteFile(std::string("/home/fonts/") + file, ReadHostFile(std::string(TALVEX_STROKE_FONT_DIR "/") + file));
    if (m_bArm) {
        m_Root.WriteFile("/home/talvex_top.bin", std::string(2048, 'U'));
        m_Root.WriteFile("/home/Talvex.ldr", std::string(4096, '\xAA'));
        m_Root.WriteFile("/proc/driver/talvex", "ethernet\n");
    }
}

bool CMarkerProcess::Start(const std::vector<std::string>& args)
{
    const std::string out = m_strOutDir + "/stdout";
    const std::string err = m_strOutDir + "/stderr";
    m_Pid = fork();
    if (m_Pid < 0)
        return false;
    if (m_Pid == 0) {
        // Truncating at each start keeps the output of an earlier run from satisfying
        // WaitForOutput().
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        setenv("TALVEX_ROOT", m_Root.Path().c_str(), 1);
        setenv("TALVEX_BIND", m_strAddress.c_str(), 1);
        setenv("TZ", "UTC", 1);
        // Unset explicitly, or a value in the tester's own environment would reach the program.
        if (m_bArm)
            setenv("TALVEX_PLATFORM", "arm", 1);
        else
            unsetenv("TALVEX_PLATFORM");
        for (const auto& variable : m_Environment)
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        // The test process blocks nothing the program relies on.
        sigset_t none;
        // A blocked signal stays blocked across fork and exec, so the mask has to be cleared here.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(m_strProgram.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(m_strProgram.c_str(), argv.data());
        // Reached only when execv fails; Wait() then reports 127, though Start() has returned
        // true.
        _exit(127);
    }
    return true;
}

int CMarkerProcess::Wait(int timeoutMs)
{
    int code = -1;
    WaitUntil(
        [&] {
            int status = 0;
            if (m_Pid <= 0 || waitpid(m_Pid, &status, WNOHANG) != m_Pid)
                return false;
            // Once reaped, the id may be given to another process, so it must not be signalled
            // again.
            m_Pid = -1;
            // A program ended by SIGKILL (9) gives 137.
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        std::chrono::milliseconds(timeoutMs));
    return code;
}

int CMarkerProcess::Stop(int sig, int timeoutMs)
{
    if (m_Pid <= 0)
        return -1;
    // After a time-out m_Pid is still set, so a second Stop() with a harder signal can follow.
    kill(m_Pid, sig);
    return Wait(timeoutMs);
}

bool CMarkerProcess::WaitForOutput(const std::string& text, int timeoutMs) const
{
    return WaitUntil(
        [&] { return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos; },
        std::chrono::milliseconds(timeoutMs));
}

std::string CMarkerProcess::Stdout() const { return ReadHostFile(m_strOutDir + "/stdout"); }

std::string CMarkerProcess::Stderr() const { return ReadHostFile(m_strOutDir + "/stderr"); }
