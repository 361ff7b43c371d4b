// The TCP transport to the host and the program's end of the bridge pipes:
// a main and an urgent port on the head's address, one host on each, and
// readers of /home/com_out and /home/com_out_urg. Main-channel bytes go into
// the host ring, urgent bytes to the urgent callback; the urgent thread
// sends the head status every 500 ms. Write is the link's one sending path.
#pragma once

#include <atomic>
#include <netinet/in.h>
#include <thread>

#include "ClientAccess.h"
#include "HostLink.h"

class CEthernetServer {
public:
    CEthernetServer();
    ~CEthernetServer();

    // Opens the bridge pipes, the two listening sockets and starts both
    // reader threads; false on any failure.
    bool StartServer();
    int StopServer();
    bool StartExtCommServers();
    void StopExtCommServers();
    bool SetUrgentCallback(UrgentDataCallbackFn callback);
    // Scrambles a private copy of the message and sends it on the chosen
    // channel; -1 when no host is connected there, 0 during a test mark.
    int Write(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
    int SetClientIndicator(int value);
    bool RenewDhcpLease();
    bool LoadIpRanges();
    bool IsValidClient(unsigned uAddress) const;
    // Under the write lock: the bridge copy, unscrambled.
    int KorCommWrite(const void* pBuffer, int iLength, int bToBridge);
    bool IsRunning() const { return m_MainThread.joinable(); }

    std::atomic<UrgentDataCallbackFn> m_pfnUrgent;
    unsigned short m_wMainPort;
    unsigned short m_wUrgentPort;
    in_addr m_InterfaceAddress;
    SIpRange m_aIpRanges[CLIENT_RANGE_COUNT];
    int m_hMainListen;
    int m_hUrgentListen;
    std::atomic<int> m_hMainClient;
    std::atomic<int> m_hUrgentClient;
    int m_hInterface;
    CCircBuffer* m_pVecBuffer;
    std::atomic<int> m_bRun;
    std::atomic<int> m_bExtRun;
    int m_bUseSecurity;
    int m_hComm_Out;
    int m_hComm_Out_Urgent;
    // Written under g_WriteLock only; read without it by the pipe readers.
    std::atomic<int> m_hComm_In;

private:
    CEthernetServer(const CEthernetServer&) = delete;
    CEthernetServer& operator=(const CEthernetServer&) = delete;

    bool SetupServer(int* pSlot, unsigned short port, bool bNoDelay);
    bool OpenBridgePipe(int* pSlot, const char* pszPath, const char* pszWhat);
    void EthMainServer();
    void EthUrgentServer();
    // Tells the urgent callback, with no data, that the host left a link
    // (HOST_LEFT_URGENT or HOST_LEFT_MAIN).
    void NoteHostLeft(int iWhat);
    void EthExtCommServer();
    void EthExtUrgentCommServer();
    void ReadPipe(int handle, bool bUrgent);
    void OpenBridgeInput();
    bool AcceptClient(std::atomic<int>* pSlot, int listenSocket);
    int ReceiveMainData(int handle);
    int ReceiveUrgentData(int handle);
    int ReceiveExtData(int handle);
    int ReceiveExtUrgentData(int handle);
    int ReceiveInto(int handle, bool bUrgent, char* pBuffer, int iChunk, bool bPipe);
    void SendStatusFrame();
    void CloseClient(std::atomic<int>* pSlot);
    int SendAll(int client, const unsigned char* pData, int iLength);
    void StopPipeReaders();
    static void Wake(const int* pWake);
    static void DrainWake(const int* pWake);
    // Waits for fd or the wake-up pipe; true when fd is ready.
    static bool WaitReadable(int fd, const int* pWake, int timeoutMs);

    int m_aiWake[2];
    int m_aiExtWake[2];
    int m_hComm_Out_Keep;  // our own writer ends: a pipe without its
    int m_hComm_Out_Urgent_Keep;  // bridge reads empty, not as ended
    std::thread m_MainThread;
    std::thread m_UrgentThread;
    std::thread m_ExtThread;
    std::thread m_ExtUrgentThread;
    char m_acMainBuf[2000];
    char m_acUrgentBuf[4096];
    char m_acExtBuf[4096];
    char m_acExtUrgentBuf[4096];
};

// The parser's write callback for the Ethernet link.
int EthernetWriteCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
// The bridge copy of a message, as the pipe endpoint writes it.
class CKorComm {
public:
    static int Write(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
};
