#include "FpgaCodes.h"
#include "DataParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>


#include "LogSender.h"
#include "Device.h"
#include "Drawing.h"
#include "LogTrimmer.h"
#include "Log.h"
#include "MarkEngine.h"
#include "MarkLogFile.h"
#include "ProgramFlags.h"
#include "Scrambler.h"
#include "SysParams.h"
#include "Updater.h"
#include "general.h"
#include "HostLink.h"

CDataParser* g_pDataParser = nullptr;
std::atomic<int> g_nUnknownMagic(0);
int g_bPowerWarned = 0;

namespace {

const tagSERVOPARAMS kDefaultParams = {7500, 20000, 3000, 0, 200, 75, 250, 0, 0, 0, 5000, 20000, 0};

bool IsKnownMagic(uint16_t magic)
{
    switch (magic) {
    case PAD_MAGIC_NUM:
    case PARAM_MAGIC_NUM:
    case DATA_MAGIC_NUM:
    case LENS_MAGIC_NUM:
    case LOG_MAGIC_NUM:
    case FILE_MAGIC_NUM:
    case TIME_MAGIC_NUM:
    case TRACKING_MAGIC_NUM:
    case BANNER_MAGIC_NUM:
    case CONTROL_MAGIC_NUM:
    case ENTITY_MAGIC_NUM:
    case UPDATE_MAGIC_NUM: return true;
    default: return false;
    }
}

// The peer whose message this thread serves: the main thread's ring, or an
// urgent reader's source. SEND_TO_BOTH outside a message.
thread_local int t_iAsker = SEND_TO_BOTH;

// Whose host-ring message the parsing thread is in: a departed host's, or
// one that was being served when its host left, is answered to nobody.
struct SMessageOwner {
    bool bHostMessage;
    bool bDeparted;
    unsigned uLeaves;  // the main leaves reported when it started
    bool bReplay;  // a stored test mark's: nobody asked
};
thread_local SMessageOwner t_Owner = {false, false, 0, false};

// Messages nest: a standalone run polls the host link from inside one.
class CMessageScope {
public:
    CMessageScope(bool bHost, bool bDeparted, unsigned uLeaves, bool bReplay = false) : m_Outer(t_Owner)
    {
        t_Owner = {bHost, bDeparted, uLeaves, bReplay};
    }
    ~CMessageScope() { t_Owner = m_Outer; }

private:
    SMessageOwner m_Outer;
};

}  // namespace

CDataParser::CAskerScope::CAskerScope(int iAsker) : m_iOuter(t_iAsker) { t_iAsker = iAsker; }

CDataParser::CAskerScope::~CAskerScope() { t_iAsker = m_iOuter; }

int CDataParser::CurrentAsker() { return t_iAsker; }

int CDataParser::ReplyCallback(const void* pBuffer, int iLength, int bUrgent, int bToBridge)
{
    CDataParser* parser = g_pDataParser;
    if (!parser || !parser->m_pWriteCB)
        return -1;
    parser->Send(pBuffer, iLength, bUrgent, bToBridge);
    return iLength;
}

CDataParser::CDataParser(CMarkEngine* pEngine)
    : m_pUpdater(nullptr), m_pEHTemp(nullptr), m_pWriteCB(nullptr), m_ParamBlock(kDefaultParams), m_iIOWord(0),
      m_iUpdateSize(0), m_bAbortPending(0), m_bIdleAbort(0), m_bMarkRunning(0), m_bIdleAbortLeft(0),
      m_bEndingIdleAbort(0), m_bLogAbort(1), m_iAbortStatus(-1), m_pMarkEngine(pEngine),
      m_bStandalone(0), m_tStart(0), m_pDrawing(nullptr), m_pDownload(nullptr), m_RamFile{}, m_iDownloadError(0),
      m_bUpdating(0), m_iFirmwareVersion(0),
      m_pSysParams(nullptr), m_fPowerAdjust(1.0f), m_Radial{}, m_bRadial(0), m_bRadialTimeout(0), m_bInAbort(0),
      m_BannerTracking{}, m_Banner{}, m_PieceStart{}, m_bPieceOpen(0), m_pLogSender(nullptr),
      m_pUpdateData(nullptr), m_anUpdateSkip{}, m_abUpdatePartialAnswered{}, m_iRing(0), m_iHeadPeeked(0), m_IoWaiter(pEngine)
{
    for (int i = 0; i < URGENT_SOURCES; ++i)
        m_aUrgentSource[i] = SUrgentSource{this, i};
    g_pDataParser = this;
    if (m_pMarkEngine)
        m_pMarkEngine->m_pfnError = ServoAbortCallback;
    m_pEHTemp = new unsigned char[WORK_BUFFER];
    m_pUpdateData = new unsigned char[WORK_BUFFER];
    m_pSysParams = GetSysParams();
    m_fPowerAdjust = LoadPowerAdjust();
    ApplyMarkSettings();
    g_nUnknownMagic = 0;
    m_iFirmwareVersion = GetFirmwareVersion("/");
    m_tStart = time(nullptr);
    CLogTrimmer trimmer(200, 100);
    m_pUpdater = new CUpdater();
}

CDataParser::~CDataParser()
{
    m_IoWaiter.Stop();
    if (g_pDataParser == this)
        g_pDataParser = nullptr;
    if (m_pMarkEngine && m_pMarkEngine->m_pfnError == ServoAbortCallback)
        m_pMarkEngine->m_pfnError = nullptr;
    delete m_pUpdater;
    delete m_pLogSender;
    delete[] m_pUpdateData;
    DropDownload();
    delete m_pDrawing;
    free(m_RamFile.pData);
    delete[] m_pEHTemp;
}

float CDataParser::LoadPowerAdjust()
{
    float factor = 1.0f;
    if (m_pSysParams->GetValue("TalPowerAdjust", &factor) != SYSPARAM_OK)
        factor = 1.0f;
    return factor;
}

int CDataParser::SetWriteCB(HostSendCallback callback)
{
    // Another link: the hosts of the old one are gone.
    if (callback != m_pWriteCB)
        m_IoWaiter.SourceLeft(CIoWaiter::ANY_SOURCE);
    m_pWriteCB = callback;
    if (m_pMarkEngine)
        m_pMarkEngine->m_pfnSend = callback;
    if (g_pMarkLog)
        g_pMarkLog->SetSendCallback(callback);
    return callback ? 1 : 0;
}

bool CDataParser::IsReplayMessage() { return t_Owner.bReplay; }

void CDataParser::ForgetReplay() { m_llReplayEnd = 0; }

bool CDataParser::ReplayTestMark(CCircBuffer* pRing, const char* pData, int* pLength)
{
    // The span is set with the bytes, under the ring's lock: the main loop
    // may parse the first of them at once.
    return pRing->WriteIfEmpty(pData, pLength, &m_llReplayEnd) != 0;
}

bool CDataParser::InReplay(CCircBuffer* pRing)
{
    // The flag first: a replay's span is read only while its flag is set.
    const bool bRunning = TestProgramFlags(PROGFLAG_TEST_MARK) != 0;
    long long end = m_llReplayEnd.load();
    if (end <= 0)
        return false;
    if (pRing->TakenTotal() < end)
        return true;
    // The host's bytes behind the replay: the replay has ended, as at the
    // end of a piece, so that the host's own piece is its own again.
    if (m_llReplayEnd.compare_exchange_strong(end, 0) && bRunning &&
        (ClearProgramFlags(PROGFLAG_TEST_MARK) & PROGFLAG_TEST_MARK))
        DevIoctl(fdXil, FPGA_POLL, 0);
    return false;
}

bool CDataParser::IsDepartedMessage() const
{
    return t_Owner.bHostMessage && (t_Owner.bDeparted || t_Owner.uLeaves != LeaveCount());
}

void CDataParser::Send(const void* pBuffer, int iLength, int bUrgent, int bToBridge)
{
    // The departed host's answers: the next host did not ask; nor did
    // anybody ask a test-mark replay's.
    if (IsDepartedMessage() || IsReplayMessage())
        return;
    HostSendCallback callback = m_pWriteCB;
    const int asker = t_iAsker;
    if (callback)
        callback(pBuffer, iLength, bUrgent, asker == SEND_TO_BOTH ? bToBridge : asker);
}

void CDataParser::Broadcast(const void* pBuffer, int iLength, int bUrgent)
{
    HostSendCallback callback = m_pWriteCB;
    if (callback)
        callback(pBuffer, iLength, bUrgent, IsDepartedMessage() ? SEND_TO_BRIDGE : SEND_TO_BOTH);
}

void CDataParser::SendData(int code, uint32_t word1, uint32_t word2)
{
    unsigned char reply[DATA_HEADER_SIZE];
    EncodeDataHeader(reply, SDataHeader{static_cast<uint16_t>(code), word1, word2});
    Send(reply, DATA_HEADER_SIZE, 1, 1);
}

void CDataParser::BroadcastData(int code, uint32_t word1, uint32_t word2)
{
    unsigned char message[DATA_HEADER_SIZE];
    EncodeDataHeader(message, SDataHeader{static_cast<uint16_t>(code), word1, word2});
    Broadcast(message, DATA_HEADER_SIZE, 1);
}

int CDataParser::ProcessMessages(CCircBuffer* pRing, int iAsker)
{
    int total = 0;
    for (;;) {
        int n = ProcessMessage(pRing, iAsker);
        if (n <= 0)
            return total;
        total += n;
    }
}

void CDataParser::FlushRing(CCircBuffer* pRing, const char* pszWhy, unsigned value)
{
    LogError(pszWhy, value);
    g_nUnknownMagic = 0;
    // Everything held now goes: the bytes behind a bad message cannot be framed.
    int held = HeldForMessage(pRing);
    while (held > 0) {
        int n = held > WORK_BUFFER ? WORK_BUFFER : held;
        if (!pRing->Read(m_pEHTemp, &n))
            break;
        held -= n;
    }
}

// Takes exactly size bytes into pDst and unscrambles them; 0 when fewer are
// held (nothing is taken then).
int CDataParser::ReadMessage(CCircBuffer* pRing, uint32_t size, unsigned char* pDst)
{
    int n = static_cast<int>(size);
    if (!pRing->Read(pDst, &n))
        return 0;
    ScrambleBuffer(pDst, ScrambleWordsOf(size));
    return static_cast<int>(size);
}

// The whole length of the message at the head of the ring: 0 while it is not
// yet known or not yet wholly held, -1 after a framing error emptied the ring,
// FRAME_DROP for a whole message that is to be dropped alone.
int CDataParser::FrameMessage(CCircBuffer* pRing, uint16_t magic, uint32_t* pSize)
{
    int want = HostSizeHeaderBytes(magic);
    if (want > m_iHeadPeeked) {
        if (want > HeldForMessage(pRing))
            return 0;
        int n = want;
        if (!pRing->Peek(m_pEHTemp, &n))
            return 0;
        ScrambleBuffer(m_pEHTemp, ScrambleWordsOf(static_cast<uint32_t>(want)));
    }
    EHostSize rule = HostMessageSize(m_pEHTemp, static_cast<uint32_t>(want), HOST_MAIN_TO_HEAD, pSize);
    if (rule == HOST_SIZE_BAD && IsEmptyBlockEntity(magic)) {
        *pSize = ENTITY_PARAM_HEADER_SIZE;
        return HeldForMessage(pRing) >= static_cast<int>(*pSize) ? FRAME_DROP : 0;
    }
    // The work buffer holds every message but a parameter table.
    if (rule == HOST_SIZE_OK && magic != PARAM_MAGIC_NUM && *pSize > WORK_BUFFER)
        rule = HOST_SIZE_BAD;
    if (rule == HOST_SIZE_BAD) {
        FlushRing(pRing, "Bad message size for magic number 0x%x,flushing the buffers.", magic);
        return -1;
    }
    if (rule != HOST_SIZE_OK)
        return 0;
    return HeldForMessage(pRing) >= static_cast<int>(*pSize) ? 1 : 0;
}

// A stream primitive whose parameter block is followed by no data: its
// length is still known, so it alone is dropped and the messages behind it
// stay.
bool CDataParser::IsEmptyBlockEntity(uint16_t magic) const
{
    if (magic != ENTITY_MAGIC_NUM)
        return false;
    const SEntityHeader h = DecodeEntityHeader(m_pEHTemp);
    return EntityHasParams(h.type) && h.dataSize == 0;
}

int CDataParser::DropMessage(CCircBuffer* pRing, uint32_t size)
{
    if (!ReadMessage(pRing, size, m_pEHTemp))
        return 0;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Stream entity of type %d without data dropped\n",
             static_cast<int>(DecodeEntityHeader(m_pEHTemp).type));
    return static_cast<int>(size);
}

int CDataParser::ContinueUpload()
{
    if (!m_Upload.bActive)
        return 0;
    if (m_Upload.uLeaves != LeaveCount()) {
        EndUpload();
        return 0;
    }
    const CAskerScope asker(SEND_TO_HOST);
    CMessageScope scope(true, false, m_Upload.uLeaves);
    return SendUploadChunk();
}

int CDataParser::ProcessMessage(CCircBuffer* pRing, int iAsker)
{
    const bool bHost = iAsker == SEND_TO_HOST;
    // The host's next message waits until its upload is sent.
    const int uploaded = bHost ? ContinueUpload() : 0;
    if (uploaded > 0)
        return uploaded;
    // What the ring has stored, read before the leaves: the main thread
    // counts a host's leave before it stores the next host's first byte, so
    // every byte stored by this look is judged by the leaves taken after it.
    const long long stored = pRing->StoredTotal();
    // Taken before the leaves are looked at: one reported meanwhile makes
    // the message a departed host's.
    unsigned uLeaves = LeaveCount();
    while (bHost && HostLeavePending()) {
        int dropped = 0;
        const bool bEnded = EndDepartedStream(pRing, &dropped);
        if (bEnded) {
            const CAskerScope asker(iAsker);
            CMessageScope scope(true, true, LeaveCount());
            CloseDepartedStream();
            // What follows the departed host's end is a later host's.
            uLeaves = LeaveCount();
        }
        if (dropped > 0)
            return dropped;
        if (!bEnded)
            break;
    }
    // A message that begins beyond what the ring held at that look came
    // after it, perhaps from the next host behind a leave reported since:
    // the next call looks again and takes that leave first. The store that
    // brought it wakes the parsing thread.
    if (bHost && pRing->TakenTotal() >= stored)
        return 0;
    const bool bReplay = bHost && InReplay(pRing);
    // Between a host's close and its leave every byte in the ring is its.
    const bool bDeparted = bHost && (m_llDepartedAhead > 0 || m_bHostClosing.load());
    CMessageScope scope(bHost, bDeparted, uLeaves, bReplay);
    // Framed only within what that look judged: bytes stored since may be
    // the next host's behind a leave it did not see.
    m_llLookStored = bHost ? stored : -1;
    return ParseMessage(pRing, iAsker);
}

int CDataParser::ParseMessage(CCircBuffer* pRing, int iAsker)
{
    const CAskerScope asker(iAsker);
    m_iRing = iAsker == SEND_TO_BRIDGE ? 1 : 0;
    const int flags = g_ProgramFlags.load();
    SGates gates;
    gates.bTestMark = (flags & PROGFLAG_TEST_MARK) != 0;
    gates.bStandaloneRun = (flags & PROGFLAG_STANDALONE_RUN) != 0;
    gates.bStandaloneNoTest = m_bStandalone && !gates.bTestMark;

    if (m_anUpdateSkip[m_iRing] > 0)
        return DrainUpdateSkip(pRing);
    uint16_t magic = 0;
    for (;;) {
        // The magic and, in the same look, the size header of most messages.
        int n = std::min(HeldForMessage(pRing), 12);
        if (n < 8 || !pRing->Peek(m_pEHTemp, &n))
            return 0;
        ScrambleBuffer(m_pEHTemp, ScrambleWordsOf(static_cast<uint32_t>(n)));
        m_iHeadPeeked = n;
        magic = static_cast<uint16_t>(GetU16(m_pEHTemp));
        if (IsKnownMagic(magic))
            break;
        if (g_nUnknownMagic <= UNKNOWN_LOOKS) {
            ++g_nUnknownMagic;
            continue;
        }
        FlushRing(pRing, "Unrecognized entity magic number 0x%x,flushing the buffers.", magic);
        return 0;
    }
    // Update data is taken straight from the ring: its chunks may exceed the work buffer.
    if (magic == UPDATE_MAGIC_NUM)
        return ProcessUpdate(pRing, gates);
    uint32_t size = 0;
    const int framed = FrameMessage(pRing, magic, &size);
    if (framed <= 0)
        return 0;
    if (framed == FRAME_DROP)
        return DropMessage(pRing, size);
    if (magic == PARAM_MAGIC_NUM)
        return ProcessParams(pRing, size);
    if (!ReadMessage(pRing, size, m_pEHTemp))
        return 0;
    Dispatch(magic, m_pEHTemp, size, gates);
    return static_cast<int>(size);
}

int CDataParser::ProcessParams(CCircBuffer* pRing, uint32_t size)
{
    unsigned char* table = static_cast<unsigned char*>(malloc(size + 4));
    if (!table) {
        LogError("Could not allocate buffer for Params!");
        return 0;
    }
    if (!ReadMessage(pRing, size, table)) {
        free(table);
        return 0;
    }
    HandleParams(table, 1);
    m_fPowerAdjust = LoadPowerAdjust();
    free(table);
    return static_cast<int>(size);
}

void CDataParser::Dispatch(uint16_t magic, unsigned char* p, uint32_t size, const SGates& gates)
{
    switch (magic) {
    case PAD_MAGIC_NUM: HandlePad(p); break;
    case DATA_MAGIC_NUM: HandleData(p, gates); break;
    case LENS_MAGIC_NUM: HandleLens(p, gates); break;
    case TIME_MAGIC_NUM: HandleTime(p, size, gates); break;
    case TRACKING_MAGIC_NUM: HandleTracking(p, gates); break;
    case BANNER_MAGIC_NUM: HandleBanner(p, gates); break;
    case CONTROL_MAGIC_NUM: HandleControl(p, gates); break;
    case ENTITY_MAGIC_NUM: HandleEntity(p, gates); break;
    case LOG_MAGIC_NUM: HandleLog(p, gates); break;
    case FILE_MAGIC_NUM: HandleFile(p, gates); break;
    default:
        break;
    }
}
