// The TCP transport to the host: a main and an urgent port on the head's
// address, one host on each. Main-channel bytes go into the host ring, urgent
// bytes to the urgent callback; the urgent thread sends the head status every
// 500 ms. Write is the link's one sending path.
#pragma once

#include <atomic>
#include <thread>

#include "HostLink.h"

class CEthernetServer {
public:
    CEthernetServer();
    ~CEthernetServer();

    // Opens the bridge pipes, the two listening sockets and starts both
    // reader threads; false on any failure.
    bool StartServer();
    int StopServer();
    bool SetUrgentCallback(UrgentDataCallbackFn callback);
    // Scrambles a private copy of the message and sends it on the chosen
    // channel; -1 when no host is connected there, 0 during a test mark.
    int Write(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
    // The copy to the bridge (/home/com_in), unscrambled.
    int WriteToBridge(const void* pBuffer, int iLength, int bToBridge);
    bool IsRunning() const { return m_MainThread.joinable(); }

    std::atomic<UrgentDataCallbackFn> m_pfnUrgent;
    unsigned short m_wMainPort;
    unsigned short m_wUrgentPort;
    int m_hMainListen;
    int m_hUrgentListen;
    std::atomic<int> m_hMainClient;
    std::atomic<int> m_hUrgentClient;
    CCircBuffer* m_pVecBuffer;
    std::atomic<int> m_bRun;
    int m_hComm_Out;
    int m_hComm_Out_Urgent;
    int m_hComm_In;

private:
    CEthernetServer(const CEthernetServer&) = delete;
    CEthernetServer& operator=(const CEthernetServer&) = delete;

    bool SetupServer(int* pSlot, unsigned short port, bool bNoDelay);
    bool OpenBridgePipes();
    void MainServer();
    void UrgentServer();
    bool AcceptClient(std::atomic<int>* pSlot, int listenSocket);
    int ReceiveMainData(int handle);
    int ReceiveUrgentData(int handle);
    void SendStatusFrame();
    void CloseClient(std::atomic<int>* pSlot);
    // Waits for the listening socket or the client, and the wake-up pipe.
    int WaitReadable(int listenSocket, int client, int timeoutMs, bool* pListen, bool* pClient);

    int m_aiWake[2];
    std::thread m_MainThread;
    std::thread m_UrgentThread;
    char m_acMainBuf[2000];
    char m_acUrgentBuf[4096];
};

// The parser's write callback for the Ethernet link.
int EthernetWriteCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
