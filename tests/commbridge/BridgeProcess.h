// The real korvanecommserver, started on a test's root with its own
// loopback address; standard output and error go to files under the root.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "LoopbackAddress.h"
#include "TempRoot.h"
#include "WaitUntil.h"

class CBridgeProcess {
public:
    CBridgeProcess(const CTempRoot& root, const std::string& bindAddress, const std::vector<std::string>& words);
    ~CBridgeProcess();

    pid_t Pid() const { return m_Pid; }
    // The exit code, or -1 when the program is still running after iMillis.
    int WaitExit(int iMillis);
    void Signal(int iSignal);
    std::string Stdout() const;
    std::string Stderr() const;

private:
    const CTempRoot& m_Root;
    pid_t m_Pid = -1;
    int m_iExit = -1;
};

// A TCP connection to address:port, or -1.
int ConnectTo(const std::string& address, unsigned short port, const char* fromAddress = nullptr, int iMillis = kWaitMs);
// Whether the peer closed the connection within iMillis.
bool PeerClosed(int sock, int iMillis);

// The bridge the marking program launched on the root, by its pid file.
pid_t LaunchedBridgePid(const CTempRoot& root);
bool IsBridgeRunning(pid_t pid);
// Once the marking program has stopped: whether its bridge ended with it;
// one still there is killed.
bool EndLaunchedBridge(const CTempRoot& root);
