// The marking program's host protocol object: takes whole messages out of
// the host ring, unscrambles them, dispatches them by magic and answers
// through the write callback. One instance, reached through g_pDataParser.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <sys/time.h>

#include "CArchive.h"
#include "CFile.h"
#include "CCircBuffer.h"
#include "AbortGate.h"
#include "CString.h"
#include "HostProtocol.h"
#include "IoWaiter.h"
#include "OvertempMonitor.h"
#include "ReplaceFile.h"
#include "ServoParams.h"
#include "TestMarkReceiver.h"
#include "UrgentAssembler.h"
#include "HostLink.h"
#include "Types.h"

class CDrawing;
class CLogSender;
class CMarkEngine;
class CMemArchive;
class CSysParams;
class CUpdater;

class CDataParser : public COvertempLink {
public:
    enum { WORK_BUFFER = 8192, RADIAL_WORDS = 6, TRACKING_WORDS = 7, UNKNOWN_LOOKS = 20 };

    explicit CDataParser(CMarkEngine* pEngine);
    ~CDataParser();

    // The main channel has two rings: the host's and the bridge's. iAsker
    // (SEND_TO_HOST or SEND_TO_BRIDGE) is the peer whose bytes the ring
    // holds; the replies to its messages go to it alone.
    enum { MAIN_RINGS = 2 };
    int SetWriteCB(HostSendCallback callback);
    int ProcessMessages(CCircBuffer* pRing, int iAsker = SEND_TO_HOST);
    // Bytes consumed; 0 when no complete message is at the head of the ring.
    int ProcessMessage(CCircBuffer* pRing, int iAsker = SEND_TO_HOST);
    // The peer whose message the calling thread serves now (SEND_TO_BOTH
    // when none): an input wait's answer goes where its request came from.
    static int CurrentAsker();
    // A stored test mark into the empty host ring (false when it holds
    // bytes or has no room). Its messages are nobody's: their replies go
    // nowhere, while what answers no request goes out as usual.
    bool ReplayTestMark(CCircBuffer* pRing, const char* pData, int* pLength);
    // Before a replay's flag is set: the span of the last one is over.
    void ForgetReplay();
    // The reply path for helpers that take a send callback (the updater,
    // the log sender, the test-mark receiver): routed like Send.
    static int ReplyCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge);

    int SendMarkEndStatus();
    // An abort's claim on the mark: false when one is pending already. One
    // taken in standalone mode while nothing marks is an idle abort: it is
    // ended on the main loop at once (EndIdleAbort), so the next mark's own
    // abort never finds it pending.
    bool ClaimAbort();
    void EndIdleAbort();
    // An idle abort's park is under way (main loop only): host messages wait.
    bool EndsIdleAbort() const { return m_bEndingIdleAbort.load() != 0; }
    int LoadDrawing(const char* pszPath, int bFromRam);
    int StartMarking();
    // The standalone run chosen by /filestore/master.ctl.
    int RunControlFile();

    // The input-change work of SIG_IOCHANGE, run on the signal thread
    // right after the handler recorded the signal.
    void ServeIOChange();
    void ServeAbortInput();
    void SendIOChange();

    // The file channel (DataParserFile.cpp). The granted buffer size, 0 on
    // failure (errno tells why).
    int OpenDownloadFile(int iSize, const CString& name, int bRam);
    // pHeader NULL with bFirst: the download starts with iLength bytes of
    // capacity. Otherwise the chunk's data length.
    int DownloadChunk(const unsigned char* pHeader, const unsigned char* pData, int iLength, int bFirst, int bRam);
    // path is the mapped-below-the-store name; 1 when the file is sent (a
    // host's upload is sent one chunk per turn of its ring, so the bridge's
    // messages are served between its chunks).
    int UploadFile(const unsigned char* pHeader, const CString& path);
    // A host's upload has chunks still to send.
    bool IsUploading() const { return m_Upload.bActive; }
    // pTable holds the whole table (its total at bytes 6-7).
    int HandleParams(unsigned char* pTable, int bFromMain);
    // One read of an urgent source, on that source's reader thread.
    void HandleUrgentData(int iSource, const void* pPacket, int iLength);
    // The one point every transport's leave passes through, on the thread
    // that saw it: the source's host left its urgent link (HOST_LEFT_URGENT)
    // or its main link (HOST_LEFT_MAIN). A main leave ends the host's input
    // waits unanswered, stops a primitive of its stream that is running, and
    // marks where its bytes end in the host ring: there the parser drops its
    // unfinished tail and closes its piece (CloseDepartedStream).
    void HostLeft(int iSource, int iWhat);
    // A main leave the parser has not yet reached in the ring.
    bool HostLeavePending() const { return m_uLeaves.load() != m_uLeavesClosed; }
    // Changes with every main leave and every main close reported: a host
    // message started at another count is a departed host's.
    unsigned LeaveCount() const { return m_uLeaves.load() + m_uCloses.load(); }
    int SendHeadStatus();
    // The bridge launch: start it in the background (or, when it is not to
    // be started, hand the running one its settings), stop it, make it quit.
    void StartCommServer(int bStart);
    void StopCommServer();
    void SendCommServerQuit();
    // The settings a bridge launched during a standalone session asked
    // for, with that session's record before them; on the parsing thread,
    // which owns the record (the main loop and the mark's host polls).
    void AnswerOwedSettings();

    CTestMarkReceiver m_TestMark;
    CUpdater* m_pUpdater;
    unsigned char* m_pEHTemp;
    std::atomic<HostSendCallback> m_pWriteCB;
    tagSERVOPARAMS m_ParamBlock;
    std::atomic<int> m_iIOWord;
    int m_iUpdateSize;
    std::atomic<int> m_bAbortPending;
    // The claim was taken while no standalone mark ran, and is not ended yet.
    std::atomic<int> m_bIdleAbort;
    // A standalone mark runs, from before its start ends what an idle abort
    // left until after its end; it and the claims are decided under the lock.
    int m_bMarkRunning;
    std::mutex m_ClaimLock;
    // The start took over an idle abort it has still to end (main loop only).
    int m_bIdleAbortLeft;
    std::atomic<int> m_bEndingIdleAbort;
    std::atomic<int> m_bLogAbort;
    std::atomic<int> m_iAbortStatus;
    // Every abort raised off the marking thread runs its steps inside it.
    CAbortGate m_AbortGate;
    CMarkEngine* m_pMarkEngine;
    std::atomic<int> m_bStandalone;
    time_t m_tStart;
    CDrawing* m_pDrawing;  // owned
    CMemArchive* m_pDownload;
    tagBUFDESC m_RamFile;
    CString m_strRamFileName;
    // The file a file-store download replaces, and the temporary beside it
    // that holds the bytes until the last chunk.
    CString m_strDownloadPath;
    CReplaceFile m_DownloadFile;
    // The system error of a failed write to the download's file; 0 while well.
    int m_iDownloadError;
    int m_bUpdating;
    int m_iFirmwareVersion;
    CSysParams* m_pSysParams;
    // The host stream's power factor; the urgent thread sets it (a PARAM
    // table, a SET_SYSTEM_PARAM of TalPowerAdjust) while the stream reads it.
    std::atomic<float> m_fPowerAdjust;
    int m_Radial[RADIAL_WORDS];
    std::atomic<int> m_bRadial;
    int m_bRadialTimeout;
    std::atomic<int> m_bInAbort;
    int m_BannerTracking[TRACKING_WORDS];
    uint32_t m_Banner[2];  // interval count, interval length (f32 bits)
    // When the first stream primitive of the current piece arrived.
    struct timeval m_PieceStart;
    // Set on the main thread; a host's leave reads it on its reader thread.
    std::atomic<int> m_bPieceOpen;
    // This piece's stream was already said to lie beyond the field.
    int m_bPieceEdgeNoted = 0;
    // This piece's vectors at a speed of 0 were already named.
    int m_bPieceNoSpeedNoted = 0;
    CLogSender* m_pLogSender;
    unsigned char* m_pUpdateData;
    // Per main ring (host, bridge): bytes of an oversized update message
    // still to be dropped from it, and whether the incomplete data message
    // at its head was answered.
    uint32_t m_anUpdateSkip[MAIN_RINGS];
    int m_abUpdatePartialAnswered[MAIN_RINGS];
    // The main ring being parsed (0 host, 1 bridge); main thread only.
    int m_iRing;
    // Bytes at the start of m_pEHTemp peeked and unscrambled for framing.
    int m_iHeadPeeked;

private:
    CDataParser(const CDataParser&) = delete;
    CDataParser& operator=(const CDataParser&) = delete;

    // The flags of g_ProgramFlags as read at the start of one message.
    struct SGates {
        bool bTestMark;
        bool bStandaloneRun;
        bool bStandaloneNoTest;
    };

    // Sets the calling thread's asker for the time of one message.
    class CAskerScope {
    public:
        explicit CAskerScope(int iAsker);
        ~CAskerScope();

    private:
        int m_iOuter;
    };
    // A reply: to the asker of the message being served; outside a message
    // as bToBridge says.
    void Send(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
    // A message that answers no request: to the host and the bridge.
    void Broadcast(const void* pBuffer, int iLength, int bUrgent);
    void BroadcastData(int code, uint32_t word1, uint32_t word2);
    // On the parsing thread, inside a message of a host that has left: its
    // replies go nowhere, and of what goes to both only the bridge's copy.
    bool IsDepartedMessage() const;
    // On the parsing thread, inside a message of a test-mark replay.
    static bool IsReplayMessage();
    // Whether the host ring's head lies in the replay's span; the first
    // host message behind it ends a replay that is still running.
    bool InReplay(CCircBuffer* pRing);
    // At the start of each message while a main leave is pending: true once
    // the parser reached where the departed host's bytes end, its
    // unfinished tail dropped (*pDropped bytes).
    bool EndDepartedStream(CCircBuffer* pRing, int* pDropped);
    // The message at the head of the ring, from a peer or a stored test mark.
    int ParseMessage(CCircBuffer* pRing, int iAsker);
    bool HeadMessageWithin(CCircBuffer* pRing, long long llBytes);
    void AbortSilently();
    // The park and the report that end an abort's claim.
    void ReportAbortEnd();
    void ReleaseAbort();
    // A standalone mark's run, begun before its start is answered: an abort
    // after the answer is this mark's. It takes over an idle abort still to
    // be ended, which EndLeftIdleAbort ends as the mark's prelude.
    void BeginMarkRun();
    void EndLeftIdleAbort();
    // An abort claimed after the end's report is one of nothing marking.
    void EndMarkRun();
    // The standalone mark itself (a drawing's session or the control file).
    int RunStandaloneMark(int useControlFile);
    void CloseDepartedStream();
    void StopDepartedStream();
    // Held bytes the current message may use: not beyond a departed host's
    // end, nor beyond what the host ring had stored when its leaves were
    // judged.
    int HeldForMessage(CCircBuffer* pRing) const;
    // Logs, and empties the ring: nothing behind bad bytes can be framed.
    void FlushRing(CCircBuffer* pRing, const char* pszWhy, unsigned value);
    int ReadMessage(CCircBuffer* pRing, uint32_t size, unsigned char* pDst);
    enum { FRAME_DROP = 2 };
    int FrameMessage(CCircBuffer* pRing, uint16_t magic, uint32_t* pSize);
    bool IsEmptyBlockEntity(uint16_t magic) const;
    int DropMessage(CCircBuffer* pRing, uint32_t size);
    int ProcessParams(CCircBuffer* pRing, uint32_t size);
    void Dispatch(uint16_t magic, unsigned char* p, uint32_t size, const SGates& gates);

    void HandlePad(const unsigned char* p);
    void HandleData(unsigned char* p, const SGates& gates);
    // false when the FPGA device could not be opened. iSource: the urgent
    // source, or CIoWaiter::ANY_SOURCE for the main channel.
    bool HandleIoAccess(unsigned char* p, int iSource);

    static bool UrgentMessage(void* pContext, unsigned char* pMessage, int iLength);
    bool HandleUrgentMessage(int iSource, unsigned char* p, int iLength);
    bool HandleUrgentAbort(const SDataHeader& h);
    void HandleUrgentIoAccess(int iSource, unsigned char* p, bool* pbContinue);
    void SendTemperatures();
    void SendSystemParam(const unsigned char* p, int iLength);
    void SetSystemParam(const unsigned char* p, int iLength);
    void SendCommSettings();
    // The bridge's ask for its settings: answered here, or owed to the
    // parsing thread while a session runs or one launched it.
    void AnswerCommSettings(int iSource);
    // Set when a bridge is launched during a session, until its ask.
    std::atomic<int> m_bHandOverDue{0};
    std::atomic<int> m_bSettingsOwed{0};
    void ApplyParamSettings();
    // Standalone mode, the clearing mark interval and the mark log level.
    void ApplyMarkSettings();
    int AnswerParamGet(const unsigned char* pTable);
    void SetParamEntries(unsigned char* pTable);
    void QueryParamEntries(const unsigned char* pTable);

    // The file channel, one handler per subtype (DataParserFile.cpp,
    // DataParserStore.cpp, DataParserFormat.cpp).
    void HandleFile(unsigned char* p, const SGates& gates);
    void SendFile(const SFileHeader& h, int bUrgent, int bToBridge);
    void FileDownload(unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FinishDownload(const unsigned char* pHeader, int bRam);
    void StoreEmptyDownload(uint16_t subtype, const CString& name, const CString& path);
    // A stored font or date-code file takes effect at once.
    void ReloadStoredFile(const CString& name);
    void DropDownload();
    void FileUpload(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    // The next chunk of the upload: its bytes. The last one ends the upload.
    int SendUploadChunk();
    void EndUpload();
    // On the host's turn: the running upload's next chunk, for the host
    // that asked it; 0 when none is due (one whose host left ends).
    int ContinueUpload();
    // The upload that goes on over the host's next turns.
    struct SUpload {
        CFile file;
        uint16_t subtype = 0;
        int index = 0;
        int count = 0;
        int bToBridge = 0;
        unsigned uLeaves = 0;  // LeaveCount() when it started
        bool bActive = false;
    };
    SUpload m_Upload;
    // The store requests naming a file: true, answered, when there is no
    // name or a standalone run holds the store.
    bool RefuseUnnamedFile(const SFileHeader& h, const SGates& gates);
    // Also maps the one name below the store: false, answered, when it
    // cannot be.
    bool StoreFileTarget(const unsigned char* p, const SFileHeader& h, const SGates& gates, CString* pName,
                         CString* pPath);
    void FileSpace(const SGates& gates);
    void FileDelete(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FileCopy(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FileDirectory(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FileFormat(const SFileHeader& h, const SGates& gates);
    void FileMkdir(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FileOpen(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FileOpenReport(const SFileHeader& h);
    void FileMark(const SGates& gates);
    // Subtypes 13, 14 and 16: 0 when refused (and answered).
    bool StandaloneGate(uint16_t subtype, const SGates& gates);
    void FileSetProperty(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FileGetProperty(const unsigned char* p, const SFileHeader& h, const SGates& gates);
    void FileNetworkMount(const SGates& gates);

    CUrgentAssembler m_aUrgent[URGENT_SOURCES];
    // What the assembler of a source hands back with each message.
    struct SUrgentSource {
        CDataParser* pParser;
        int iSource;
    };
    SUrgentSource m_aUrgentSource[URGENT_SOURCES];
    CIoWaiter m_IoWaiter;
    // Where departed main hosts' bytes end in the host ring (its stored
    // counts), oldest first; m_uLeaves counts the leaves reported, and
    // m_uLeavesClosed (main thread) those whose end the parser reached.
    std::mutex m_LeaveLock;
    std::deque<long long> m_LeaveEnds;
    std::atomic<unsigned> m_uLeaves{0};
    // Main closes reported (HOST_CLOSED_MAIN); m_bHostClosing while the
    // closing host's bytes are still being read, until its leave.
    std::atomic<unsigned> m_uCloses{0};
    std::atomic<int> m_bHostClosing{0};
    unsigned m_uLeavesClosed = 0;
    // Bytes of the departed host still ahead of the current message; -1
    // while no leave is pending (main thread).
    long long m_llDepartedAhead = -1;
    // The host ring's stored count at the look that judged the leaves for
    // the current message; -1 for the bridge's ring (main thread).
    long long m_llLookStored = -1;
    // Where the test-mark replay's bytes end in the host ring (its stored
    // count), 0 once the parser is past them; the host's bytes behind them
    // are the host's again.
    std::atomic<long long> m_llReplayEnd{0};
    // The leave stopped its host's running stream, or found its piece open.
    std::atomic<int> m_bLeaveAborted{0};
    void HandleLens(const unsigned char* p, const SGates& gates);
    void HandleTime(unsigned char* p, uint32_t size, const SGates& gates);
    void HandleTimeZone(unsigned char* p, const SGates& gates);
    void HandleTracking(const unsigned char* p, const SGates& gates);
    void HandleBanner(const unsigned char* p, const SGates& gates);
    void HandleControl(unsigned char* p, const SGates& gates);

    void HandleLog(const unsigned char* p, const SGates& gates);
    int ProcessUpdate(CCircBuffer* pRing, const SGates& gates);
    int UpdateData(CCircBuffer* pRing, const SUpdateHeader& h);
    void UpdateEnd();
    void SendUpdate(const SUpdateHeader& h);
    int DrainUpdateSkip(CCircBuffer* pRing);
    void HandleEntity(unsigned char* p, const SGates& gates);
    bool EntityGated(int type, const SGates& gates) const;
    void AdjustPower();
    void ReportEdgeClamp();
    // TRUE, named once per piece, when a line or arc would move at a speed
    // word of 0 (the servo's slowest step): it is not marked.
    bool RefuseNoSpeed(int type, const tagSERVOPARAMS& block, int laserOn);
    void MarkEntity(int type, const unsigned char* payload, uint32_t dataSize);
    void MarkRasterRow(const tagSERVOPARAMS& block, const unsigned char* payload, uint32_t dataSize);
    void EndPiece();
    void EndMark();
    void SetScaling(const unsigned char* payload, uint32_t dataSize);
    void ReadScaling();
    void SendData(int code, uint32_t word1, uint32_t word2);
    float LoadPowerAdjust();
};

extern CDataParser* g_pDataParser;
// The name (below /filestore) of the last file downloaded or deleted.
extern CString g_strLastFilePath;
extern int g_nDownloadWritten;
extern int g_nDownloadCapacity;
extern std::atomic<int> g_nUnknownMagic;
extern int g_bPowerWarned;

// The transports' urgent callback: hands the read to the parser.
void UrgentDataCallback(const void* pPacket, int iLength, int iSource);

// Reboots the head (the reboot request, the end of a reformat).
void RebootSystem();

// The marking engine's abort callback.
void ServoAbortCallback(int reason);
