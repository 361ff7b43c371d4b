// Sends one of the head's logs to the host as numbered LOG packets of at most
// 4084 bytes, ten per request, so that the host paces the transfer.
#pragma once

#include "Types.h"

class CLogSender {
public:
    enum { PACKETS_PER_REQUEST = 10 };

    CLogSender(HostSendCallback writeFn, int type);
    ~CLogSender();

    // restart non-zero: a new image and its first ten packets; 0: the next ten.
    void Send(int restart);
    void SendEmptyPacket();
    void SendPackets(int count);
    void SendFile(const char* pszPath);
    void SendMarkLog();

    int m_nType;
    int m_nTotal;
    int m_nSequence;
    int m_nRemaining;
    HostSendCallback m_pWriteFn;
    char* m_pFileBuffer;
    char* m_pNext;

private:
    CLogSender(const CLogSender&) = delete;
    CLogSender& operator=(const CLogSender&) = delete;
    void FreeImage();
    void SetCounts(int size);
    void SendPacket(const unsigned char* pPacket, int length);
};

// The file of a log type; any type but 2 to 5 is the system log.
const char* LogSourcePath(int type);
