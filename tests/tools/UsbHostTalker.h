// A USB host that keeps talking from a thread of its own: a pad record on
// main every 300 ms keeps its link up however long a busy machine holds up
// the test's thread. It reads the nodes it is told to as their packets
// come, each unscrambled with its arrival, and can ask an urgent request
// at a period, as a host's status poll does. The test sends through it, so
// its messages and the pad records never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "UsbHostClient.h"

class CUsbHostTalker {
public:
    struct SHeard {
        Bytes message;  // unscrambled
        std::chrono::steady_clock::time_point at;
    };

    // Starts talking at once; reads nothing until told.
    explicit CUsbHostTalker(CUsbHostClient& host);
    ~CUsbHostTalker();

    void ReadMain(bool bRead) { m_bReadMain = bRead; }
    void ReadUrgent(bool bRead) { m_bReadUrgent = bRead; }
    // Asks `request` on urgent now and then every periodMs; 0 stops it.
    void Poll(const Bytes& request, int periodMs);
    bool SendMain(const Bytes& message);
    bool SendUrgent(const Bytes& message);
    // The packets read of the node so far, oldest first.
    std::vector<SHeard> Main() const { return Heard(m_Main); }
    std::vector<SHeard> Urgent() const { return Heard(m_Urgent); }
    // Whether done() holds for what the node brought so far, waited for
    // with the tree's wait.
    bool WaitForMain(const std::function<bool(const std::vector<SHeard>&)>& done,
                     std::chrono::milliseconds deadline);
    bool WaitForUrgent(const std::function<bool(const std::vector<SHeard>&)>& done,
                       std::chrono::milliseconds deadline);

private:
    CUsbHostTalker(const CUsbHostTalker&) = delete;
    CUsbHostTalker& operator=(const CUsbHostTalker&) = delete;
    void Run();
    void Drain(bool bUrgent, std::vector<SHeard>* pHeard);
    std::vector<SHeard> Heard(const std::vector<SHeard>& heard) const;
    bool WaitFor(const std::vector<SHeard>& heard, const std::function<bool(const std::vector<SHeard>&)>& done,
                 std::chrono::milliseconds deadline);

    CUsbHostClient& m_Host;
    std::mutex m_SendLock;
    mutable std::mutex m_HeardLock;
    std::vector<SHeard> m_Main;
    std::vector<SHeard> m_Urgent;
    std::mutex m_PollLock;
    Bytes m_Poll;
    int m_iPollMs = 0;
    std::chrono::steady_clock::time_point m_NextPoll;
    std::atomic<bool> m_bReadMain{false};
    std::atomic<bool> m_bReadUrgent{false};
    std::mutex m_RunLock;
    std::condition_variable m_Stop;
    bool m_bStop = false;
    std::thread m_Thread;
};
