// Runs the real talvexmarker on a temporary desk root: prepares the root as
// scripts/dev/run.sh does, starts the program with its own loopback address,
// and stops it by its process id.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "TempRoot.h"

class CMarkerProcess {
public:
    // arm: the target's start-up path (TALVEX_PLATFORM=arm) with a 2048-byte
    // bitstream, a DSP image and "ethernet\n" as the link state.
    CMarkerProcess(const CTempRoot& root, bool arm);
    ~CMarkerProcess();

    // Another of the programs that take the marking program's place (the
    // tuning program), started the same way.
    void SetProgram(const std::string& path) { m_strProgram = path; }
    // An environment variable of the program's own, set after the usual
    // ones at Start (another TALVEX_ROOT or TALVEX_BIND, TALVEX_BIND_ANY).
    void SetEnvironment(const std::string& name, const std::string& value) { m_Environment.push_back({name, value}); }
    // Lays out the desk root; a test may change it before Start.
    void PrepareRoot();
    bool Start(const std::vector<std::string>& args = {});
    // Exit code, or 128 + signal when it was killed; -1 on time-out.
    int Wait(int timeoutMs);
    // Sends sig and waits.
    int Stop(int sig, int timeoutMs);
    bool WaitForOutput(const std::string& text, int timeoutMs) const;

    std::string Stdout() const;
    std::string Stderr() const;
    const std::string& Address() const { return m_strAddress; }
    pid_t Pid() const { return m_Pid; }

private:
    CMarkerProcess(const CMarkerProcess&) = delete;
    CMarkerProcess& operator=(const CMarkerProcess&) = delete;

    const CTempRoot& m_Root;
    bool m_bArm;
    pid_t m_Pid = -1;
    std::string m_strAddress;
    std::string m_strOutDir;
    std::string m_strProgram;
    std::vector<std::pair<std::string, std::string>> m_Environment;
};

// The configuration file's text with its check line: CRC-32 from byte 12
// over whole words, zero-padded, in the "#0x%08x#" at its start.
std::string WithCheckLine(std::string text);
// A configuration file of these Key=Value lines (missing keys take their
// defaults when the program starts).
std::string ConfigFileText(const std::string& lines);

// The program under test, as the build placed it.
const char* MarkerProgramPath();
