// The transport to the host over the USB device link: /dev/usb_main carries
// the main channel, /dev/usb_urgent the urgent one. The USBServer thread
// reads both: main bytes go into the host ring, urgent bytes to the urgent
// callback. The link is up from the host's first byte until a second of
// silence; while it is up the head status goes out every 500 ms and replies
// are sent. It knows the parser only through its callbacks.
#pragma once

#include <atomic>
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
    // a pad record after a message whose length is a multiple of 64. Waits
    // for room while the host takes bytes; a message the host takes nothing
    // of for 5 s is dropped with a log line, and only this node's writers
    // wait behind it. 0 while the link is down, -1 when the node is not open.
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
    // A silent second is the host's leave of both nodes.
    void NoteHostLeft();
    void SendStatusFrame();
    // bWait: waits for room as long as the host takes bytes (see Write).
    int Send(const void* pBuffer, int iLength, int bUrgent, bool bWait);
    int SendLocked(int handle, const void* pBuffer, int iLength, bool bWait);
    int WriteWaiting(int handle, const unsigned char* pData, int iLength, bool bWait);
    // Each node has a writer lock of its own: a message waiting for room on
    // one never holds the other.
    std::mutex& NodeLock(bool bUrgent);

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
    std::mutex m_MainLock;
    std::mutex m_UrgentLock;
};

// The parser's write callback for the USB link; the bridge flag is ignored,
// the bridge never runs on the USB link.
int UsbWriteCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
