// The tuning program's host protocol object. It takes the tuning messages
// (ENTITY_MAGIC_NUM, types 60 to 68) from the host ring, lets a CTuneParams
// read or change the boot environment, the servo tuning and the scaling
// potentiometer, and answers each with a DATA reply on the urgent channel.
// It shares no code with the marking program's parser of the same name;
// the two never meet in one program.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>

#include "CCircBuffer.h"
#include "HostProtocol.h"
#include "Types.h"

class CMarkEngine;

class CDataParser {
public:
    enum { WORK_BUFFER = 8192 };

    // The engine is always null here: the tuning program marks nothing.
    // Boots the DSP with the tuning image.
    explicit CDataParser(CMarkEngine* pEngine);
    ~CDataParser();

    int SetWriteCB(HostSendCallback callback);
    // On the reader's thread: the main host left, every byte of it is in the
    // host ring. What it left unfinished is dropped once the whole messages
    // before it are handled, so the next host is framed from its first byte.
    void HostLeft();
    // Handles every complete message the ring holds.
    void TuneReceive(CCircBuffer* pRing);

    int FirmwareVersion() const { return m_iFirmwareVersion; }

private:
    CDataParser(const CDataParser&) = delete;
    CDataParser& operator=(const CDataParser&) = delete;

    // One message (or one step of dropping bytes) taken: true.
    bool ReceiveOne(CCircBuffer* pRing);
    bool SkipBadHeader(CCircBuffer* pRing);
    // At a departed host's end: false when its next message lies wholly
    // before it (*pDeparted is then set); otherwise its unfinished rest is
    // dropped.
    bool EndDepartedStream(CCircBuffer* pRing, bool* pDeparted);
    // The message being handled is a host's that has left: by its bytes,
    // or by a leave that came while it ran.
    bool IsDepartedMessage() const;
    void Dispatch(uint16_t type, const unsigned char* pPayload, uint32_t size);
    bool SizeIs(const char* pszName, uint32_t size, uint32_t expected) const;
    void BootTuningImage();

    void HandleScale(const unsigned char* p);
    void HandleTune(const unsigned char* p, int bSecondForm);
    void HandleCommit(const unsigned char* p);
    void HandleSerialMac(const unsigned char* p);
    void SendTuningInit();
    void SendSerialMac();
    void SendScaling();
    void Reply(uint16_t code, uint32_t result, uint32_t extra);
    void Send(const void* pBuffer, int iLength);

    unsigned char* m_pEHTemp;
    HostSendCallback m_pWriteCB;
    SEntityParams m_ParamBlock;
    float m_fPowerAdjust;
    int m_iFirmwareVersion;
    time_t m_tStart;
    // TUNE and COMMIT need the tuning image running on the DSP.
    bool m_bTuningImageBooted;
    // Where departed hosts' bytes end in the ring, oldest first.
    std::mutex m_LeaveLock;
    std::deque<long long> m_LeaveEnds;
    // Leaves noted, counted after their end is queued.
    std::atomic<unsigned> m_uLeaves;
    // The message being handled: whose it is, and the leaves when it began.
    bool m_bMessageDeparted;
    unsigned m_uMessageLeaves;
};

// The program's one parser.
extern CDataParser* g_pDataParser;
