// The translator of the bridge's Modbus mode: the register image a Modbus
// TCP master reads and writes (functions 3, 4, 6, 16), the replies of the
// user function, and the marking program's answers turned into either.
// A register request that needs the marking program's answers waits for
// them through the pending bits; the requests behind it wait in the queue.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "CModbusImage.h"
#include "CTranslator.h"
#include "ModbusQueue.h"

enum {
    MB_HEADER_SIZE = 8,        // MBAP header and function code
    MB_USER_HEADER_SIZE = 4,   // sub-command and parameter
    MB_REPLY_MAX = 260,
    MB_PAYLOAD_MAX = 248,      // what a user reply carries after its header
    MB_EOM_PAYLOAD_SIZE = 28,
    MB_FILE_PACKET_DATA = 244,
};

// Modbus exception codes.
enum {
    MB_EXC_ILLEGAL_FUNCTION = 1,
    MB_EXC_ILLEGAL_ADDRESS = 2,
    MB_EXC_ILLEGAL_VALUE = 3,
    MB_EXC_BUSY = 6,
    MB_EXC_TARGET_FAILED = 11,  // the marking program gave no answer in time
};

// The pending bits: answers still awaited before the register response.
enum : uint32_t {
    MB_PENDING_IO = 0x1,
    MB_PENDING_UPTIME = 0x2,
    MB_PENDING_TEMPERATURES = 0x4,
    MB_PENDING_HEAD_STATUS = 0x8,
    MB_PENDING_FILE = 0x40,
    MB_PENDING_START = 0x80,
    MB_PENDING_ABORT = 0x100,
    MB_PENDING_GET_PROPERTY = 0x200,
    MB_PENDING_EDIT_PROPERTY = 0x800,
    MB_PENDING_GET_PARAM = 0x1000,
    MB_PENDING_SET_PARAM = 0x2000,
    MB_PENDING_SET_TIME = 0x4000,
    MB_PENDING_MOUNT = 0x8000,
};

// Short user reply codes beyond the KorError values.
enum {
    MB_REPLY_OK = 0,
    MB_REPLY_LOAD_REFUSED = 33,
    MB_REPLY_NO_SPACE_FIGURES = 36,
    MB_REPLY_NO_PARAM = 38,
    MB_REPLY_DELETE_FAILED = 40,
    MB_REPLY_COPY_FAILED = 41,
    MB_REPLY_MKDIR_FAILED = 42,
    MB_REPLY_UPDATE_START = 50,
    MB_REPLY_UPDATE_PACKET = 51,
    MB_REPLY_TIME_NOT_READ = 64,
    MB_REPLY_TIME_NOT_SET = 66,
    MB_REPLY_ZONE_NOT_READ = 68,
    MB_REPLY_ZONE_NOT_SET = 69,
    MB_REPLY_UNKNOWN = 121,
};

// Sub-commands the translator sends unsolicited.
enum {
    MB_SUB_LOG_LINE = 16,
    MB_SUB_END_OF_MARK = 35,
    MB_SUB_INPUT_CHANGE = 98,
};

enum { MB_PEERS_MAX = 4 };

// What the bridge keeps of each connected master.
struct SModbusPeer {
    unsigned char newestHeader[8] = {};  // for the frames it is sent unasked
    unsigned char newestUser[4] = {};
    int bUsedUserFunction = 0;
    uint16_t uKorError = 0;  // of its own last request
    std::string strFileList;
    int nFilePackets = 0;  // full packets; one more holds the remainder
    int bFileListBuilt = 0;
};

struct SModbusMarkRecord {
    uint16_t uStatus = 0;  // 0 ended, 1 marking, 2 aborted
    uint32_t uServoStatus = 0;
    uint32_t uCurrentPiece = 0;
    uint32_t uTicks = 0;
    uint32_t uMarkCount = 1;
    uint32_t uTickMin = 0;
    uint32_t uTickMax = 0;
};

class CModbusTranslator : public CTranslator {
public:
    CModbusTranslator();
    ~CModbusTranslator() override;

    // ModbusUserFunction from the configuration file; 67 when it is not there
    // or names no usable user function (a request code the bridge does not serve itself).
    static int ReadUserFunction();

    void OnTemperatures(float fVersion, float fFront, float fRear, int bFrontHot, int bRearHot) override;
    void OnDirectoryEntry() override {}
    void OnLoadFile(uint32_t uResult, int iNameLength, const unsigned char* pName, uint32_t uInfo) override;
    void OnStartMarking(uint32_t uResult, uint32_t uInfo) override;
    void OnMarkComplete(uint32_t uResult, uint32_t uInfo) override;
    void OnLogMessage(const unsigned char* pText, uint32_t uLevel, int iLength) override;
    void OnFileSpace(long long llUsed, long long llFree) override;
    void OnFileDownLoad(uint32_t, int, uint32_t) override {}
    void OnFileUpload(const unsigned char*, const unsigned char*) override {}
    void OnFileResult() override {}
    void Reserved10() override {}
    void Reserved11() override {}
    void OnNetworkMount(uint32_t uResult, uint32_t uInfo) override;
    void OnAbortMark(uint32_t uWord1) override;
    void OnIOState(uint32_t uWord1, uint32_t uWord2) override;
    void OnEndOfMark(const uint32_t* pWords) override;
    void OnMarkHandedOver(const uint32_t* pWords) override;
    // A bridge launched during a session takes no master's request until
    // it has the session's record, or the wait's bound (ms) has passed.
    void AwaitHandOver(int iMillis);
    bool ServesPeers() const;
    void OnEditProperty(uint32_t uResult, uint32_t uInfo) override;
    void OnGetProperty(uint32_t uResult, uint32_t uInfo, int iLength, const unsigned char* pValue) override;
    void OnGetSystemParameter(uint32_t uFound, int iLength, const unsigned char* pValue) override;
    void OnSetSystemParameter(uint32_t uWord1, uint32_t uWord2) override;
    void OnGetTime(int iCode, uint32_t uWord4, uint32_t uWord8, uint32_t uWord12, uint32_t uWord16) override;
    void OnSetTime(int iCode) override;
    void OnGetTimeZone(int iCode, const char* pszZone) override;
    void OnSetTimeZone(int iCode) override;
    void OnUptime(uint32_t uSeconds) override;
    void OnReboot() override;
    void OnHeadStatus(uint32_t uState, uint32_t uProgram) override;
    void OnCommSettings(uint32_t uUserFunction, uint32_t uCommType) override;
    void OnFormatFilestore(uint32_t uResult, uint32_t uInfo) override;
    void OnIOChange(uint32_t uInputs, uint32_t uWord2) override;
    void OnUpdateStart(uint32_t uWord2) override;
    void OnUpdatePacket(uint32_t uWord2) override;
    void OnUpdateEnd(uint32_t uWord2) override;
    // An update download goes to the marking program: its answer answers the
    // newest request.
    void ExpectUpdateData() { m_bUpdateEnding = m_bUpdateEndAnswers = 0; }
    // The end packet goes: the answers without data that follow (its own and
    // the unpack's progress) reach no master, except the first one when
    // bAnswers is set (an end mark with nothing left to send has no other).
    void ExpectUpdateEnd(bool bAnswers)
    {
        m_bUpdateEnding = 1;
        m_bUpdateEndAnswers = bAnswers ? 1 : 0;
    }

    // The end packet of an update waits for the empty download its timer
    // sends later: its request leaves the queue meanwhile, so the other
    // connections go on.
    void SetAsideUpdateEnd();
    // The empty download goes; with bAnswers the request set aside takes
    // its answer (unless its master left).
    void SendUpdateEnd(bool bAnswers);
    // Whether the marking program refused an update's start since last asked.
    bool TakeUpdateRefused()
    {
        const bool bRefused = m_bUpdateRefused != 0;
        m_bUpdateRefused = 0;
        return bRefused;
    }

    void ResetPeerState() override;
    // The connection whose requests are taken, or whose state is reset, next.
    void SetPeer(int iPeer) { m_iPeer = iPeer >= 0 && iPeer < MB_PEERS_MAX ? iPeer : 0; }
    int CurrentPeer() const { return m_iPeer; }
    // A request of the connection waits in flight or its reply is held.
    bool IsPeerActive(int iPeer) const { return m_Queue.IsPeerActive(iPeer); }
    void BeginAnswer(const unsigned char* pMessage, int iLength) override;
    void EndAnswer() override;
    // A request waits for the marking program: the next one waits too,
    // unless the bridge answers it itself.
    bool IsBusy() const { return m_Queue.IsBusy(); }
    // The connection of the request waiting for the marking program, -1 for none.
    int BusyPeer() const { return m_Queue.IsBusy() && m_Request.bLive ? m_Request.iPeer : -1; }
    // Whether the request (whole, from its MBAP header) is answered from
    // the bridge's image without asking the marking program.
    bool IsAnsweredLocally(const unsigned char* pRequest) const;
    // A request answered locally while another waits: the one in flight is
    // kept aside meanwhile, and the local one takes no place in the queue.
    void BeginLocalAnswer();
    void EndLocalAnswer();
    void CheckBound();
    // Sub 96: the wait goes to the marking program in its turn, its reply
    // comes with that wait's own answer; the requests behind it go on.
    void WaitForInputs(uint32_t uPattern, uint32_t uTimeoutMs);

    // The newest request, as received: its 8 header bytes, then for the user
    // function its sub-command and parameter, for a register request its
    // address (or start), value (or quantity) and byte count.
    void SetRequestHeader(const unsigned char* pHeader);
    void SetUserHeader(const unsigned char* pUserHeader);
    void SetRegisterRequest(uint16_t uAddress, uint16_t uCount, int iByteCount);
    uint16_t TransactionId() const { return static_cast<uint16_t>(GetBE16(m_Request.header)); }
    int RequestLength() const { return static_cast<int>(GetBE16(m_Request.header + 4)); }

    void HandleReadHoldingRegs(int iFunction);
    void HandleWriteSingleReg();
    void HandleWriteMultipleReg(const unsigned char* pValues);

    void SendReadResponse();
    void SendEchoResponse();
    void SendWriteResponse();
    void SendUserReply(int iCode);
    void SendUserPayload(const unsigned char* pPayload, int iLength);
    void SendException(int iCode, int iFunction);

    // Local file operations of the user function; each answers the master.
    void DeleteFile(const unsigned char* pData, int iLength);
    void CopyFile(const unsigned char* pData, int iLength, bool bMove);
    void MakeDirectory(const unsigned char* pData, int iLength);
    void BuildFileList();
    void SendFileListPacket(int iPacket);

    // Copies the kept record into the image; with bSend also answers the
    // master with the 28-byte end-of-mark payload.
    void ReportEndOfMark(bool bSend);
    // Answers a time read with the head's own local time.
    void ReportHostTime();
    // Sets the head's own clock from eight big-endian 16-bit fields taken as
    // local time and keeps the resulting UTC time in the image.
    bool SetHostClock(const unsigned char* pFields);
    // Month 1-12, a day of that month, hour 0-23, minute and second 0-59.
    static bool IsRealDate(const unsigned char* pFields);
    // Asks for the loaded file's name (a user request or a register read).
    void AskCurrentFile();
    void SetWaitForEnd(int bWait) { m_Request.bWaitForEnd = bWait; }

    int m_iUserFunction;
    int m_bWebComm;
    CModbusImage m_Image;
    SModbusMarkRecord m_Record;

protected:
    void OnRequestSent(const void* pMessage, int iLength, int bUrgent) override;
    void OnRequestDropped() override;
    bool HoldRequest(const void* pMessage, int iLength, int bUrgent) override;

private:
    bool IsUserRequest() const;
    void SendNextWait(CModbusQueue::Clock::time_point now);
    void AnswerWaitTimedOut(const SModbusRequest& wait);
    void AnswerTargetFailed(const SModbusRequest& request);
    // Routes an answer to an input wait to the wait in flight.
    bool BeginWaitAnswer(const unsigned char* pMessage, int iLength);
    void AskProbe();
    // The messages kept back for the request in flight go once nothing of
    // their kind is owed.
    void SendDeferred();
    void AnswerEndOfMarkWait(int iCode);
    bool IsWaitingForEndOfMark();
    int StartCode(uint32_t uResult, uint32_t uInfo) const;
    int PropertyCode(uint32_t uResult, uint32_t uInfo) const;
    // KorError in the image; a non-zero code also marks the newest request failed.
    void SetKorError(int iCode);
    // Clears one pending bit; the answer that clears the last one sends the
    // register response, or the exception when KorError is set.
    void Complete(uint32_t uBit, int iException);
    // A pending register request fails at once with the exception.
    void Fail(uint32_t uBit, int iException);
    void SendRegisterResponse();
    void SendFrame(int iLength);
    int BeginUserFrame(int iFunction, int iSubCommand, int iStatus);
    void SendUnsolicited(int iSubCommand, const unsigned char* pPayload, int iLength, bool bWebOnly);
    SModbusPeer& Peer() { return m_Peers[m_Request.iPeer]; }
    void EndOfMarkPayload(unsigned char* pPayload) const;
    void RestartRecord(uint32_t uMarkCount);
    void RefuseWrite(int iKorError, const char* pszMessage);
    void WriteObjectBlock(const unsigned char* pValues, int iCount);
    void WriteParamBlock(const unsigned char* pValues, int iCount);
    void SendPropertyEdit();
    void FreeFileList();
    void PutTimeFields(const struct tm& t, int iMillis);

    // The request being answered: the one in flight, a held one whose event
    // came, or none (bLive 0) while an answer nobody waits for is taken.
    SModbusRequest m_Request;
    CModbusQueue m_Queue;
    int m_nAwaitCurrentFile;  // current-file requests not answered yet
    SModbusPeer m_Peers[MB_PEERS_MAX];
    int m_iPeer;  // the connection whose requests are taken now
    int m_bAbortKept;         // an abort's status 2 outlives the aborted piece's record
    long long m_llHandOverBoundMs = 0;  // steady clock; 0: no record awaited
    SModbusRequest m_Saved;   // the request set aside while another is answered
    int m_bSwapped;
    uint32_t m_uAnswerKind;   // of the marking program's message being handled
    uint32_t m_uAnswerOwner;  // its asker's serial, 0 for none
    uint32_t m_uSentKind;     // of the last message to the marking program
    bool m_bSentUrgent;       // and its pipe
    bool m_bSendingWait;      // an input wait is being sent
    bool m_bProbing;          // the bridge's own question is being sent
    bool m_bWaitAnswered;     // the answer being handled ends the wait in flight
    bool m_bSendingDeferred = false;
    unsigned char m_DeferredMessage[CModbusQueue::DEFERRED_MAX];
    int m_bUpdateEnding;
    int m_bUpdateEndAnswers;
    int m_bUpdateRefused = 0;
    SModbusRequest m_UpdateEnd;  // the end packet set aside
    SModbusRequest m_InFlight;   // kept while a local request is answered
    int m_bLocalAnswer = 0;
    unsigned char m_Reply[MB_REPLY_MAX];
};
