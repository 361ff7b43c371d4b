// The marking program's memory-resident log of marking events: a ring of
// fixed-size text buffers; lines at or below the level threshold also go to
// the host as they are written. The host parser and the marking thread both
// write it, so one lock guards the ring and the level.
#pragma once

#include <mutex>

#include "Types.h"

class CString;

class CMarkLogFile {
public:
    CMarkLogFile(int sizeKiB, int count);
    ~CMarkLogFile();

    int WriteToLog(int level, const CString& text, int send);
    int SetLogLevel(int level);
    void SetSendCallback(HostSendCallback callback);
    void NextBuffer();
    // The whole log, oldest line first, without a terminator; the caller
    // frees the block.
    char* GetLogText(int* size);

    int m_nBuffers;
    int m_iBufferSize;
    int m_iCurrent;
    int m_iUsed;
    int m_iLogLevel;
    HostSendCallback m_pfnSendCallback;
    char** m_ppBuffers;
    int* m_pUsedLengths;

private:
    CMarkLogFile(const CMarkLogFile&) = delete;
    CMarkLogFile& operator=(const CMarkLogFile&) = delete;
    static int SendToHost(HostSendCallback callback, int level, const char* text, int length);
    // These two expect m_Lock held.
    void Store(const char* text, int length);
    void MoveToNextBuffer();

    std::mutex m_Lock;
};

extern CMarkLogFile* g_pMarkLog;
