// Receiver of the host's test-mark chunks: collects them in memory and, after
// the last one, installs them as /home/testmark.dat, which the test-mark key
// replays into the host ring.
#pragma once

#include "Types.h"

class CTestMarkReceiver {
public:
    enum { CHUNK_BUFFER_BYTES = 130944 };

    CTestMarkReceiver();
    ~CTestMarkReceiver();

    // payload: chunk word, total size, then dataSize - 8 bytes.
    void ReceiveChunk(HostSendCallback callback, const unsigned char* payload, int dataSize);

    HostSendCallback m_pCallback;
    int m_nReceived;
    unsigned char* m_pChunkBuffer;
    unsigned char* m_pWritePos;

private:
    CTestMarkReceiver(const CTestMarkReceiver&) = delete;
    CTestMarkReceiver& operator=(const CTestMarkReceiver&) = delete;
    bool Install(int total);
    void SendResult(bool bInstalled);

    // A chunk 1 began the current transfer.
    bool m_bCollecting;
    // The transfer outgrew the buffer: it cannot be installed.
    bool m_bOverflow;
};
