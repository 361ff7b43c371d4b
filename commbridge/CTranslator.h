// Base of the bridge's protocol translators: the 32 reply slots through
// which the marking program's answers arrive (CMHParser), and the request
// builders that turn a peer's commands into host messages. Every message
// that leaves the bridge goes through the write callback under one write
// lock shared by all translators of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/time.h>

#include "CSingleLock.h"
#include "CString.h"
#include "HostProtocol.h"
#include "Types.h"

// (buffer, length, toMH, urgent): toMH 1 writes to the marking program (urgent
// 1 on /home/com_out_urg), 0 to the peer.
typedef int (*BridgeWriteCallback)(const void* pBuffer, int iLength, int bToMH, int bUrgent);
// Served peers are numbered from 0: the one the next peer writes go to, and
// whether one connected from the head's own address.
typedef void (*BridgeSelectCallback)(int iSlot);
typedef int (*BridgeWebCallback)(int iSlot);

enum {
    TRANSFER_BLOCK_SIZE = 260,
    PROPERTY_BLOCK_MAX = 280,
    TIME_ZONE_TEXT_MAX = 59,
    PACKET_CHUNK_SIZE = 256,  // the last file chunk carries what is left of it
    IO_WAIT_TIMEOUT_MAX = 524287,  // ms: the longest input wait word1 carries
};

class CTranslator {
public:
    CTranslator();
    virtual ~CTranslator();

    // The reply slots, in slot order. Words are the 32-bit little-endian
    // fields of the answer at the byte offset their names give.
    virtual void OnTemperatures(float fVersion, float fFront, float fRear, int bFrontHot, int bRearHot) = 0;  // 0
    virtual void OnDirectoryEntry() = 0;                                                                      // 1
    virtual void OnLoadFile(uint32_t uResult, int iNameLength, const unsigned char* pName, uint32_t uInfo) = 0;  // 2
    virtual void OnStartMarking(uint32_t uResult, uint32_t uInfo) = 0;                                        // 3
    virtual void OnMarkComplete(uint32_t uResult, uint32_t uInfo) = 0;                                        // 4
    virtual void OnLogMessage(const unsigned char* pText, uint32_t uLevel, int iLength) = 0;                  // 5
    virtual void OnFileSpace(long long llUsed, long long llFree) = 0;                                         // 6
    virtual void OnFileDownLoad(uint32_t uResult, int iChunkIndex, uint32_t uInfo) = 0;                       // 7
    virtual void OnFileUpload(const unsigned char* pHeader, const unsigned char* pData) = 0;                  // 8
    virtual void OnFileResult() = 0;                                                                          // 9
    virtual void Reserved10() = 0;                                                                            // 10
    virtual void Reserved11() = 0;                                                                            // 11
    virtual void OnNetworkMount(uint32_t uResult, uint32_t uInfo) = 0;                                        // 12
    virtual void OnAbortMark(uint32_t uWord1) = 0;                                                            // 13
    virtual void OnIOState(uint32_t uWord1, uint32_t uWord2) = 0;                                             // 14
    virtual void OnEndOfMark(const uint32_t* pWords) = 0;  // the record's eight words                        // 15
    virtual void OnEditProperty(uint32_t uResult, uint32_t uInfo) = 0;                                        // 16
    virtual void OnGetProperty(uint32_t uResult, uint32_t uInfo, int iLength, const unsigned char* pValue) = 0;  // 17
    virtual void OnGetSystemParameter(uint32_t uFound, int iLength, const unsigned char* pValue) = 0;         // 18
    virtual void OnSetSystemParameter(uint32_t uWord1, uint32_t uWord2) = 0;                                  // 19
    virtual void OnGetTime(int iCode, uint32_t uWord4, uint32_t uWord8, uint32_t uWord12, uint32_t uWord16) = 0;  // 20
    virtual void OnSetTime(int iCode) = 0;                                                                    // 21
    virtual void OnGetTimeZone(int iCode, const char* pszZone) = 0;                                           // 22
    virtual void OnSetTimeZone(int iCode) = 0;                                                                // 23
    virtual void OnUptime(uint32_t uSeconds) = 0;                                                             // 24
    virtual void OnReboot() = 0;                                                                              // 25
    virtual void OnHeadStatus(uint32_t uState, uint32_t uProgram) = 0;                                        // 26
    virtual void OnCommSettings(uint32_t uUserFunction, uint32_t uCommType) = 0;                              // 27
    virtual void OnFormatFilestore(uint32_t uResult, uint32_t uInfo) = 0;                                     // 28
    virtual void OnIOChange(uint32_t uInputs, uint32_t uWord2) = 0;                                           // 29
    virtual void OnUpdateStart(uint32_t uWord2) = 0;                                                          // 30
    virtual void OnUpdatePacket(uint32_t uWord2) = 0;                                                         // 31
    // The answer to an empty update packet, the end of an update: by default
    // an update answer like the others.
    virtual void OnUpdateEnd(uint32_t uWord2) { OnUpdatePacket(uWord2); }
    // The record of the session that ran when this bridge was launched (the
    // handover record's eight words, word 7 set while it still runs): by
    // default nothing is kept of it.
    virtual void OnMarkHandedOver(const uint32_t* pWords) { (void)pWords; }

    // A new peer is served (or the last one left): nothing of the previous
    // peer's exchange may carry over. Derived translators add their own state.
    virtual void ResetPeerState();

    // Around each message of the marking program, before and after its slot:
    // a translator that matches answers to requests picks the asker here.
    virtual void BeginAnswer(const unsigned char* pMessage, int iLength)
    {
        (void)pMessage;
        (void)iLength;
    }
    virtual void EndAnswer() {}

    BOOL SetWriteCB(BridgeWriteCallback pCallback);
    void SetPeerCBs(BridgeSelectCallback pSelect, BridgeWebCallback pIsWeb)
    {
        m_pSelectCB = pSelect;
        m_pIsWebCB = pIsWeb;
    }
    int Send(const void* pBuffer, int iLength, int bToMH, int bUrgent);
    // Unlocks the shared write lock when held and removes its semaphore.
    void ReleaseLock();

    // Requests to the marking program.
    void RequestUpdateStart(uint32_t uTotalSize);
    void RequestPacketDownLoad(const unsigned char* pData, int iLength);
    void RequestUpdateCommit();
    void RequestFormatFilestore();
    void RequestGetTimeZone();
    void RequestSetTimeZone(const char* pszZone);
    void RequestGetTime();
    void RequestSetTime(uint32_t uWord4, uint32_t uWord8, uint32_t uWord12, uint32_t uWord16);
    void RequestIOControl(uint32_t uValue);
    // The time-out is limited to IO_WAIT_TIMEOUT_MAX.
    void RequestWaitDigital(uint32_t uPattern, uint32_t uTimeout);
    static uint32_t LimitWaitTimeout(uint32_t uTimeoutMs);
    void RequestSetOutputs(uint32_t uBits);
    void RequestReadInputs(int iKind, const char* pszPattern);
    void RequestGetSystemParameter(const char* pszName);
    void RequestSetSystemParameter(const char* pszName, const char* pszValue);
    void RequestAbortMark();
    void RequestHeadStatus();
    void RequestTemperatures();
    void RequestUptime();
    void RequestReboot();
    void RequestCommSettings();
    void RequestGetProperty(const char* pszObject, const char* pszProperty);
    void RequestGetProperty(const unsigned char* pBlock, int iLength);
    void RequestEditProperty(const char* pszObject, const char* pszProperty, const char* pszValue);
    void RequestEditProperty(const unsigned char* pBlock, int iLength);
    int RequestLoadFile(const char* pszName, uint32_t uFlag);
    int RequestLoadFile(const unsigned char* pName, int iLength, uint32_t uFlag);
    void RequestCurrentFile();
    void RequestStartMarking();
    void RequestNetworkMount();
    int RequestFileUpload(const char* pszName);
    int RequestFileDownLoad(const char* pszName, uint32_t uTotalSize);
    int RequestPacketDownLoad(const unsigned char* pData, int iChunkIndex, int iChunkCount, int iChunkLength,
                              uint32_t uTotalSize);

    int m_bDownloadActive;
    int m_bUploadActive;
    int m_bLastBlock;
    unsigned char m_nTransferState;
    struct timeval m_tvTransferTime;
    int m_iUnused;
    unsigned char m_TransferBlock[TRANSFER_BLOCK_SIZE];
    int m_nIORequest;
    CString m_strIORequest;
    int m_bMarkDone;
    // A start is asked and the head has not answered it yet.
    int m_bStartAsked = 0;
    unsigned char m_Spare[4];
    BridgeWriteCallback m_pWriteCB;
    BridgeSelectCallback m_pSelectCB = nullptr;
    BridgeWebCallback m_pIsWebCB = nullptr;
    CString m_strCurrentFile;

protected:
    // A message went to the marking program.
    virtual void OnRequestSent(const void* pMessage, int iLength, int bUrgent)
    {
        (void)pMessage;
        (void)iLength;
        (void)bUrgent;
    }
    // A message could not go to the marking program (its pipe stayed full).
    virtual void OnRequestDropped() {}
    // The translator keeps the message back for now (it sends it later
    // through Send); the caller takes it as written.
    virtual bool HoldRequest(const void* pMessage, int iLength, int bUrgent)
    {
        (void)pMessage;
        (void)iLength;
        (void)bUrgent;
        return false;
    }

private:
    CTranslator(const CTranslator&) = delete;
    CTranslator& operator=(const CTranslator&) = delete;
    void SendData(uint16_t uCode, uint32_t uWord1, uint32_t uWord2);
    void SendDataWithText(uint16_t uCode, const std::string& text, const char* pszWhat);
    void SendFile(const SFileHeader& header, const unsigned char* pData, int iLength, const char* pszWhat);
    int SendFileName(uint16_t uSubtype, const char* pszName, uint32_t uResult, const char* pszWhat);

    // The one semaphore (key 35839) of every translator in the process.
    std::shared_ptr<CSingleLock> m_pWriteLock;
};
