#include "DataParser.h"

#include <cstring>
#include <fcntl.h>

#include "ByteOrder.h"
#include "EthernetServer.h"
#include "Log.h"
#include "MarkBuffer.h"
#include "ProgramFlags.h"
#include "Scrambler.h"
#include "SysParams.h"
#include "HostLink.h"
#include "WakeEvent.h"
#include "general.h"

CDataParser* g_pDataParser = nullptr;

namespace {

// The same defaults as the marking program's parser.
const SEntityParams kDefaultParams = {7500, 20000, 3000, 0, 200, 75, 250, 0, 0, 0, 5000, 20000, 0};

const char kTuningImage[] = "/home/TalvexTune.ldr";

// The magic's two bytes as they arrive: a message is scrambled from its own
// first byte, so a message can start only where these stand.
const unsigned char kMagicLow = static_cast<unsigned char>((ENTITY_MAGIC_NUM ^ CHANNEL_SCRAMBLE_MASK) & 0xFF);
const unsigned char kMagicHigh = static_cast<unsigned char>(((ENTITY_MAGIC_NUM ^ CHANNEL_SCRAMBLE_MASK) >> 8) & 0xFF);

// Where the next message could start in what is held, from the second byte
// on; a last byte that could begin a magic is kept for the bytes after it.
int NextMessageStart(const unsigned char* p, int held)
{
    for (int i = 1; i + 1 < held; ++i)
        if (p[i] == kMagicLow && p[i + 1] == kMagicHigh)
            return i;
    return p[held - 1] == kMagicLow ? held - 1 : held;
}

}  // namespace

CDataParser::CDataParser(CMarkEngine* /*pEngine*/)
    : m_pEHTemp(new unsigned char[WORK_BUFFER]), m_pWriteCB(nullptr), m_ParamBlock(kDefaultParams),
      m_fPowerAdjust(1.0f), m_iFirmwareVersion(0), m_tStart(0),
      m_bTuningImageBooted(false), m_uLeaves(0), m_bMessageDeparted(false), m_uMessageLeaves(0)
{
    g_pDataParser = this;
    CSysParams* params = GetSysParams();
    if (!params || params->GetValue("TalPowerAdjust", &m_fPowerAdjust) != SYSPARAM_OK)
        m_fPowerAdjust = 1.0f;
    m_iFirmwareVersion = GetFirmwareVersion("/");
    m_tStart = time(nullptr);
    BootTuningImage();
}

CDataParser::~CDataParser()
{
    if (g_pDataParser == this)
        g_pDataParser = nullptr;
    delete[] m_pEHTemp;
}

// The link's own boot is skipped (g_ProgramFlags has 0x04); its release
// leaves the DSP running the tuning image (main turned the stop off).
void CDataParser::BootTuningImage()
{
    CMarkBuffer servo;
    const bool bLeaveRunning = TestProgramFlags(PROGFLAG_SERVO_DEBUG);
    // Off the target there is no DSP to boot. Servo debugging keeps a DSP
    // that runs already: what it runs is the technician's choice, not a
    // failed boot.
    m_bTuningImageBooted = servo.m_iPlatform == 0 || servo.BootDSP(kTuningImage, bLeaveRunning ? 1 : 0) != 0 ||
                           (bLeaveRunning && servo.IsServoAlive() == 1);
    if (!m_bTuningImageBooted)
        LogError("The tuning image did not boot: tuning and commits are refused");
}

int CDataParser::SetWriteCB(HostSendCallback callback)
{
    m_pWriteCB = callback;
    return callback ? 1 : 0;
}

void CDataParser::TuneReceive(CCircBuffer* pRing)
{
    while (ReceiveOne(pRing)) {
    }
}

void CDataParser::HostLeft()
{
    CCircBuffer* ring = g_HostRing;
    if (!ring)
        return;
    {
        std::lock_guard<std::mutex> guard(m_LeaveLock);
        m_LeaveEnds.push_back(ring->StoredTotal());
    }
    ++m_uLeaves;
    g_MainLoopWake.Signal();
}

bool CDataParser::EndDepartedStream(CCircBuffer* pRing, bool* pDeparted)
{
    long long end = 0;
    {
        std::lock_guard<std::mutex> guard(m_LeaveLock);
        if (m_LeaveEnds.empty())
            return false;
        end = m_LeaveEnds.front();
    }
    long long ahead = end - pRing->TakenTotal();
    if (ahead >= ENTITY_HEADER_SIZE) {
        int n = ENTITY_HEADER_SIZE;
        if (pRing->Peek(m_pEHTemp, &n)) {
            ScrambleBuffer(m_pEHTemp, 2);
            const SEntityHeader header = DecodeEntityHeader(m_pEHTemp);
            const uint64_t total = static_cast<uint64_t>(EntityPayloadOffset(header.type)) + header.dataSize;
            if (GetU16(m_pEHTemp) == ENTITY_MAGIC_NUM && total <= static_cast<uint64_t>(ahead)) {
                *pDeparted = true;
                return false;
            }
        }
    }
    int dropped = 0;
    while (ahead > 0) {
        int n = ahead > WORK_BUFFER ? WORK_BUFFER : static_cast<int>(ahead);
        if (!pRing->Read(m_pEHTemp, &n))
            break;
        ahead -= n;
        dropped += n;
    }
    if (dropped > 0)
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Dropped %d bytes of an incomplete host message\n", dropped);
    std::lock_guard<std::mutex> guard(m_LeaveLock);
    m_LeaveEnds.pop_front();
    return true;
}

bool CDataParser::ReceiveOne(CCircBuffer* pRing)
{
    // Taken before the leaves are looked at: a leave queued after that look
    // changes the count, so its host's message is still known as departed.
    m_uMessageLeaves = m_uLeaves.load();
    m_bMessageDeparted = false;
    if (EndDepartedStream(pRing, &m_bMessageDeparted))
        return true;
    int n = ENTITY_HEADER_SIZE;
    if (!pRing->Peek(m_pEHTemp, &n))
        return false;
    ScrambleBuffer(m_pEHTemp, 2);
    const uint16_t magic = static_cast<uint16_t>(GetU16(m_pEHTemp));
    if (magic != ENTITY_MAGIC_NUM)
        return SkipBadHeader(pRing);
    const SEntityHeader header = DecodeEntityHeader(m_pEHTemp);
    const uint64_t total = static_cast<uint64_t>(EntityPayloadOffset(header.type)) + header.dataSize;
    if (total > WORK_BUFFER) {
        // No tuning message comes near the work buffer: a size above it is
        // a framing error. Nothing of it is waited for; its header goes, and
        // the bytes after it up to the next message start.
        LogError("Tuning message of DataSize %u is larger than the work buffer, dropped",
                 static_cast<unsigned>(header.dataSize));
        int n = ENTITY_HEADER_SIZE;
        return pRing->Read(m_pEHTemp, &n) != 0;
    }
    int length = static_cast<int>(total);
    // Its answers go to the clients its host had as its last byte was read.
    const CReplyOwnerScope owner(EthernetOwnerOf(pRing->TakenTotal() + length - 1));
    if (!pRing->Read(m_pEHTemp, &length))
        return false;
    ScrambleBuffer(m_pEHTemp, (length + 3) / 4);
    if (EntityHasParams(header.type)) {
        // Without a payload the message breaks the protocol: taken, not used.
        if (header.dataSize == 0)
            return true;
        m_ParamBlock = DecodeEntityParams(m_pEHTemp + ENTITY_HEADER_SIZE);
    }
    Dispatch(header.type, m_pEHTemp + EntityPayloadOffset(header.type), header.dataSize);
    return true;
}

// Stray bytes go up to the next place a message could start.
bool CDataParser::SkipBadHeader(CCircBuffer* pRing)
{
    int held = pRing->GetCount();
    if (held > WORK_BUFFER)
        held = WORK_BUFFER;
    if (held < 2 || !pRing->Peek(m_pEHTemp, &held))
        return false;
    int skip = NextMessageStart(m_pEHTemp, held);
    if (skip <= 0 || !pRing->Read(m_pEHTemp, &skip))
        return false;
    LogError("No tuning message start, %d bytes skipped", skip);
    return true;
}

bool CDataParser::IsDepartedMessage() const
{
    return m_bMessageDeparted || m_uLeaves.load() != m_uMessageLeaves;
}

void CDataParser::Reply(uint16_t code, uint32_t result, uint32_t extra)
{
    unsigned char reply[DATA_HEADER_SIZE];
    EncodeDataHeader(reply, SDataHeader{code, result, extra});
    Send(reply, DATA_HEADER_SIZE);
}

// Every reply is urgent and also for the bridge, as the host expects them.
// A departed host's answer goes nowhere: whoever holds the link now did not
// ask.
void CDataParser::Send(const void* pBuffer, int iLength)
{
    if (m_pWriteCB && !IsDepartedMessage())
        m_pWriteCB(pBuffer, iLength, 1, 1);
}
