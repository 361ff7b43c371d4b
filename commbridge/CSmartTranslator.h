// The translator of the framed text protocol: the marking program's answers
// become STX/ETX text frames for the terminal, file uploads become 260-byte
// blocks, and the file list and file deletion are done here, on the bridge.
#pragma once

#include <cstdint>
#include <vector>

#include "CString.h"
#include "CTranslator.h"

enum {
    SMART_BLOCK_DATA = 256,
    SMART_BLOCK_PAD = 0x1A,
    SMART_EOT = 0x04,
};

class CSmartTranslator : public CTranslator {
public:
    CSmartTranslator();
    ~CSmartTranslator() override = default;

    void OnTemperatures(float fVersion, float fFront, float fRear, int bFrontHot, int bRearHot) override;
    void OnDirectoryEntry() override {}
    void OnLoadFile(uint32_t uResult, int iNameLength, const unsigned char* pName, uint32_t uInfo) override;
    void OnStartMarking(uint32_t uResult, uint32_t uInfo) override;
    void OnMarkComplete(uint32_t uResult, uint32_t uInfo) override;
    void OnLogMessage(const unsigned char* pText, uint32_t uLevel, int iLength) override;
    void OnFileSpace(long long llUsed, long long llFree) override;
    void OnFileDownLoad(uint32_t uResult, int iChunkIndex, uint32_t uInfo) override;
    void OnFileUpload(const unsigned char* pHeader, const unsigned char* pData) override;
    void OnFileResult() override {}
    void Reserved10() override {}
    void Reserved11() override {}
    void OnNetworkMount(uint32_t, uint32_t) override {}
    void OnAbortMark(uint32_t uWord1) override;
    void OnIOState(uint32_t uWord1, uint32_t uWord2) override;
    void OnEndOfMark(const uint32_t* pWords) override;
    void OnEditProperty(uint32_t uResult, uint32_t uInfo) override;
    void OnGetProperty(uint32_t uResult, uint32_t uInfo, int iLength, const unsigned char* pValue) override;
    void OnGetSystemParameter(uint32_t, int, const unsigned char*) override {}
    void OnSetSystemParameter(uint32_t, uint32_t) override {}
    void OnGetTime(int, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnSetTime(int) override {}
    void OnGetTimeZone(int, const char*) override {}
    void OnSetTimeZone(int) override {}
    void OnUptime(uint32_t) override {}
    void OnReboot() override {}
    void OnHeadStatus(uint32_t uState, uint32_t uProgram) override;
    void OnCommSettings(uint32_t, uint32_t) override {}
    void OnFormatFilestore(uint32_t uResult, uint32_t uInfo) override;
    void OnIOChange(uint32_t, uint32_t) override {}
    void OnUpdateStart(uint32_t) override {}
    void OnUpdatePacket(uint32_t) override {}

    void ResetPeerState() override;

    // Local operations of the parser.
    void SendFileList();
    void DeleteFile(const char* pszName);

    // One reply frame: STX, the formatted text, ETX.
    void SendFrame(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void SendByte(unsigned char c);

    // Upload pacing. The upload the terminal asked for: chunks are taken
    // only while it waits for them.
    void ExpectUpload(const char* pszName);
    // Sends m_TransferBlock as it stands.
    void SendTransferBlock();
    // Builds the block after the one sent and sends it.
    void SendNextBlock();
    // Ends the upload and forgets its file.
    void EndUpload();

    CString m_strSetObject;
    CString m_strSetProperty;
    CString m_strSetValue;
    int m_nMarkStatus;
    int m_nMarkCount;
    int m_nTotalTicks;
    int m_nPiece;
    int m_nMinTicks;
    int m_nMaxTicks;
    uint32_t m_dwHeadStatus;
    CString m_strFileList;

private:
    uint32_t ShownStatus() const { return m_dwHeadStatus & ~1u; }
    void ClearMarkTimes();
    void PropertyReply(uint32_t uResult, uint32_t uInfo, const char* pszSetText);
    void QueueChunk(const unsigned char* pHeader, const unsigned char* pData);
    // Fills m_TransferBlock from the file at m_nUploadOffset; sets m_bLastBlock.
    void BuildBlock();

    int m_bUploadWaiting;                // RequestFileUpload sent, chunks not all in
    std::vector<unsigned char> m_Upload;  // the whole file being uploaded
    size_t m_nUploadOffset;               // start of the block in m_TransferBlock
    unsigned m_nUploadBlock;              // its number, counting from 0
};
