// The parser of the framed text protocol: STX/ETX frames carrying a command
// number or a parameter, the single control bytes of the file transfers and
// the terminal's 260-byte download blocks. What the terminal asks for goes
// to the marking program through the translator's requests; the transfer
// state lives in the translator, which the marking program's answers move on.
#pragma once

#include <cstdint>
#include <string>

#include "CParser.h"
#include "CString.h"
#include "Types.h"

class CSmartTranslator;

enum {
    SMART_FRAME_BUFFER = 4096,
    SMART_STX = 0x02,
    SMART_ETX = 0x03,
    SMART_ACK = 0x06,
    SMART_NAK = 0x15,
    SMART_ESC = 0x1B,
    SMART_RS = 0x1E,
};

class CSmartParser : public CParser {
public:
    explicit CSmartParser(CSmartTranslator* pTranslator);
    virtual ~CSmartParser();

    void Parse(CCircBuffer* pRing) override;
    void Reset() override;
    // The resends of the transfer handshakes go on while the terminal is silent.
    void Idle(CCircBuffer* pRing) override;
    // Handles at most one input element: the bytes taken, 0 when nothing
    // complete is waiting.
    int ParseMessage(CCircBuffer* pRing);
    // The bytes the running transfer takes next, 0 for none yet.
    int CheckUploadInput(CCircBuffer* pRing);
    int CheckDownloadInput(CCircBuffer* pRing);

private:
    CSmartParser(const CSmartParser&) = delete;
    CSmartParser& operator=(const CSmartParser&) = delete;

    // The length of the next frame, ETX included; 0 when none is complete.
    // Input that can never be a frame is dropped on the way.
    int NextFrameLength(CCircBuffer* pRing);
    int DropBeforeStx(CCircBuffer* pRing);
    void DropBytes(CCircBuffer* pRing, int iCount);
    void EndDropping(int iLastBytes);
    // The text of the frame in m_pFrameBuffer: after its first byte, before its ETX.
    std::string FrameText() const;
    void Command(int iCommand, CCircBuffer* pRing, int* pTaken);
    void DownloadStep();
    void UploadStep();
    BOOL SecondFrame(CCircBuffer* pRing, int* pTaken, std::string* pText);
    void PropertyCommand(CCircBuffer* pRing, int* pTaken, BOOL bSet);
    void FileNameCommand(int iCommand, CCircBuffer* pRing, int* pTaken);
    void ResendOnceASecond(const char* pszFrame, unsigned char cByte);

    CSmartTranslator* m_pTranslator;
    unsigned char* m_pFrameBuffer;
    CString m_strDownloadName;
    uint32_t m_nDownloadSize;
    uint16_t m_nBlockCount;
    uint16_t m_nNextBlock;
    int m_nFrameLength;    // the frame in m_pFrameBuffer, ETX included
    int m_bDropping;       // a frame too long for the buffer is being dropped
    long long m_llDropped;  // its bytes dropped so far
    int m_iDiscarded;       // bytes dropped by the element being parsed
};
