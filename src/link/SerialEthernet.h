// The TCP client of the Ethernet-to-serial converter: a receive thread
// collects what the converter sends into the line ring, and the auto text
// takes it out one carriage-return line at a time.
#pragma once

#include <atomic>
#include <netinet/in.h>
#include <thread>

#include "CCircBuffer.h"
#include "CString.h"

class CSerialEthernet {
public:
    enum { SERIAL_PORT = 7963, RECEIVE_BYTES = 2000, RECEIVE_BURST = 256 };
    // A connect without a time-out of its own; the slices let an abort end it.
    enum { CONNECT_DEFAULT_MS = 3000, CONNECT_SLICE_MS = 100 };

    CSerialEthernet();
    ~CSerialEthernet();

    void SetRing(CCircBuffer* pRing) { m_pSerialBuffer = pRing; }
    bool IsConnected() const { return m_bConnected != 0; }

    // Gives up after timeoutMs (CONNECT_DEFAULT_MS when 0 or less).
    bool Connect(int timeoutMs = 0);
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
    bool OpenSocket(const CString& address, int timeoutMs);
    bool ConnectWithin(int timeoutMs);
    void CloseSocket();
    void ReceiveLoop();
    // A full ring with no line in it would stop reception for good.
    bool DropUnterminated();
};

// Published for the auto-text features.
extern CSerialEthernet* g_pSerialEthernet;
