// The TCP client of the Ethernet-to-serial converter: a receive thread
// collects what the converter sends into the line ring, and the auto text
// takes it out one carriage-return line at a time.
#pragma once

#include <atomic>
#include <netinet/in.h>
#include <thread>

#include "CCircBuffer.h"
#include "CString.h"

// The converter's address when EthernetSerialClient is not configured.
extern const char* const DEFAULT_ETHERNET_SERIAL_CLIENT;

class CSerialEthernet {
public:
    enum { SERIAL_PORT = 7963, RECEIVE_BYTES = 2000, RECEIVE_BURST = 256 };

    CSerialEthernet();
    ~CSerialEthernet();

    void SetRing(CCircBuffer* pRing) { m_pSerialBuffer = pRing; }
    bool IsConnected() const { return m_bConnected != 0; }

    bool Connect();
    void Disconnect();
    // The next line without its carriage return; false after the time-out
    // or when the abort flag is set.
    bool ReadMessage(CString* pText, int timeoutMs);
    // 1 when the thread runs, -1 when it could not be started.
    int StartReceiveThread();
    // One receive burst: the bytes received.
    int ReceiveData();

    int m_hSocket;
    sockaddr_in m_ServerAddress;
    char m_ReceiveBuffer[RECEIVE_BYTES];
    CCircBuffer* m_pSerialBuffer;
    std::thread m_Thread;
    std::atomic<int> m_bRun;
    std::atomic<int> m_bConnected;

private:
    CSerialEthernet(const CSerialEthernet&) = delete;
    CSerialEthernet& operator=(const CSerialEthernet&) = delete;
    bool ReadServerAddress(CString* pAddress);
    bool OpenSocket(const CString& address);
    void CloseSocket();
    void ReceiveLoop();
    // A full ring with no line in it would stop reception for good.
    bool DropUnterminated();
};

// Published for the auto-text features.
extern CSerialEthernet* g_pSerialEthernet;
