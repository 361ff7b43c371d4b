// The transport to the host over the USB device link: /dev/usb_main carries
// the main channel, /dev/usb_urgent the urgent one. The USBServer thread
// reads both: main bytes go into the host ring, urgent bytes to the urgent
// callback. The link is up from the host's first byte until a second of
// silence; while it is up the head status goes out every 500 ms and replies
// are sent. It knows the parser only through its callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "HostLink.h"

class CUSBServer {
public:
    CUSBServer();
    ~CUSBServer();

    // Probes for a USB host; once the driver has answered non-zero, every
    // later call answers false without probing.
    bool IsHostConnected();
    bool SetUrgentCallback(UrgentDataCallbackFn callback);
    // Opens both nodes and starts the thread; false when a node cannot open.
    bool StartServer();
    void StopServer();
    bool CloseDevices();
    bool StartThread();
    // Sends a private scrambled copy of the message on the chosen node, with
    // a pad record after a message whose length is a multiple of 64. On
    // main it waits for room while the host takes bytes, and only main's
    // writers wait behind it; as a hole would break the stream, the host's
    // link ends after HOST_SEND_GIVE_UP_MS instead. No urgent write waits:
    // what the node cannot take now is held and goes out in the order
    // written, and a held message the host takes nothing of for 5 s, or one
    // past HOST_HELD_BYTES_MAX held, is dropped with a log line. The holding
    // threads (see HoldUsbWritesOnThisThread) do not wait on main either. 0
    // while the link is down, -1 when the node is not open.
    int Write(const void* pBuffer, int iLength, int bUrgent);
    bool IsRunning() const { return m_Thread.joinable(); }
    bool IsLinkUp() const { return m_bLinkUp != 0; }

    std::atomic<UrgentDataCallbackFn> m_pfnUrgent;
    CCircBuffer* m_pVecBuffer;

private:
    CUSBServer(const CUSBServer&) = delete;
    CUSBServer& operator=(const CUSBServer&) = delete;

    void USBServer();
    void ReadMain();
    void ReadUrgent();
    void NoteHostData();
    bool HostBytesWaiting() const;
    // A silent second, or a main node given up, is the host's leave of both
    // nodes: on this thread, which owns the urgent reassembly.
    void EndLink();
    void NoteHostLeft();
    void SendStatusFrame();

    // How a write meets a full node or a busy writer: waits (within the
    // node's bound), is held and sent later in its order, or is sent now or
    // not at all (status frames: the next one replaces it).
    enum ESendMode { SEND_WAIT, SEND_HOLD, SEND_NOW };
    enum { NODE_MAIN = 0, NODE_URGENT = 1 };
    // Each node has a writer lock of its own: a message waiting for room on
    // one never holds the other. Messages that found no room or a busy
    // writer (any urgent one, a holding thread's on main) wait in m_Held,
    // oldest first; only the holder of m_Writer sends or drops them, others
    // add at the back under m_HeldLock. The reading thread sends them as room
    // comes, should no later writer do so first.
    struct SNode {
        std::mutex m_Writer;
        std::mutex m_HeldLock;
        std::deque<std::vector<unsigned char>> m_Held;
        size_t m_uFrontSent = 0;  // of the first held message, already written
        size_t m_uHeldBytes = 0;
        long long m_llGiveUp = 0;  // when the first held message is given up
        // The first held message and how much of it is written, or NULL. A
        // deque keeps it in place while others add at the back.
        std::vector<unsigned char>* Front(size_t* pSent)
        {
            std::lock_guard<std::mutex> guard(m_HeldLock);
            *pSent = m_uFrontSent;
            return m_Held.empty() ? nullptr : &m_Held.front();
        }
        size_t Count()
        {
            std::lock_guard<std::mutex> guard(m_HeldLock);
            return m_Held.size();
        }
        // Under m_HeldLock.
        void PopFront()
        {
            m_uHeldBytes -= m_Held.front().size();
            m_Held.pop_front();
            m_uFrontSent = 0;
        }
    };
    int Send(const void* pBuffer, int iLength, int bUrgent, ESendMode mode);
    int SendWaitingLocked(int node, int handle, const std::vector<unsigned char>& message, unsigned epoch);
    int SendNow(int node, const std::vector<unsigned char>& message, unsigned epoch);
    int SendOrHold(int node, std::vector<unsigned char>& message, unsigned epoch);
    void Hold(int node, std::vector<unsigned char>& message, size_t sent, bool bFront, unsigned epoch);
    // Under the node's writer lock: what is held, oldest first. bWait (main
    // only): waits for room, within the node's bound for each message, for
    // what was held before the call; else as much as the node takes now.
    // True when all of that is written.
    bool PushHeld(int node, int handle, bool bWait, unsigned epoch);
    // What the holding threads left, as far as the nodes take it now.
    void FlushHeld();
    void DropHeld(int node);
    int WriteWaiting(int node, int handle, const unsigned char* pData, int iLength, unsigned epoch);
    // A message of node that cannot go: urgent drops it with its line, main
    // ends the host's link (no later message may follow it).
    void GiveUp(int node, int iSent, int iLength, unsigned epoch);
    // Main cannot go on: every write is refused from now until the reading
    // thread has ended the link and reported the leave.
    void EndMainStream(const char* pszWhy);
    // A writer that ended the main stream waits (bounded) for the leave
    // report, so that its next message is already the departed host's.
    void AwaitLinkEnd();
    bool LinkEnded(unsigned epoch) const;
    void Wake();
    static long long NowMs();

    std::thread m_Thread;
    int m_iProbeState;
    std::atomic<int> m_hMain;
    std::atomic<int> m_hUrgent;
    std::atomic<int> m_bRun;
    std::atomic<int> m_bLinkUp;
    long long m_llLastDataMs;
    std::vector<char> m_MainBuf;
    std::vector<char> m_UrgentBuf;
    int m_aiWake[2];
    SNode m_aNodes[2];
    // Bumped at every end of the link: a message written for an earlier
    // link is dropped, not sent to the next.
    std::atomic<unsigned> m_uLinkEpoch;
    std::atomic<int> m_bEndingMain;
    std::mutex m_EndLock;
    std::condition_variable m_EndDone;
};

// The calling thread's writes on the main node never wait either (no urgent
// write does), neither for room nor for the node's writer: what finds either
// busy is held and sent after in its order. For the signal thread, which
// also serves quit and the abort input, and the USB reader, which serves the
// host's urgent abort.
void HoldUsbWritesOnThisThread();

// The parser's write callback for the USB link; the bridge flag is ignored,
// the bridge never runs on the USB link.
int UsbWriteCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
