#include "DataParser.h"

#include <climits>
#include <cstring>
#include <fcntl.h>

#include "ByteOrder.h"
#include "Log.h"
#include "MarkBuffer.h"
#include "ProgramFlags.h"
#include "Scrambler.h"
#include "SysParams.h"
#include "general.h"

CDataParser* g_pDataParser = nullptr;

namespace {

// The same defaults as the marking program's parser.
const SEntityParams kDefaultParams = {7500, 20000, 3000, 0, 200, 75, 250, 0, 0, 0, 5000, 20000, 0};

const char kTuningImage[] = "/home/TalvexTune.ldr";

// Headers looked at before a ring that cannot be framed is emptied, as the
// marking program's parser does.
enum { BAD_HEADER_LOOKS = 21 };

int Clamped(uint64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

}  // namespace

CDataParser::CDataParser(CMarkEngine* /*pEngine*/)
    : m_pEHTemp(new unsigned char[WORK_BUFFER]), m_pWriteCB(nullptr), m_ParamBlock(kDefaultParams),
      m_fPowerAdjust(1.0f), m_iFirmwareVersion(0), m_tStart(0), m_nBadHeaders(0), m_uDropLeft(0)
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
    servo.BootDSP(kTuningImage, TestProgramFlags(PROGFLAG_SERVO_DEBUG) ? 1 : 0);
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

bool CDataParser::ReceiveOne(CCircBuffer* pRing)
{
    if (m_uDropLeft > 0)
        return DropOversize(pRing);
    int n = ENTITY_HEADER_SIZE;
    if (!pRing->Peek(m_pEHTemp, &n))
        return false;
    ScrambleBuffer(m_pEHTemp, 2);
    const uint16_t magic = static_cast<uint16_t>(GetU16(m_pEHTemp));
    if (magic != ENTITY_MAGIC_NUM)
        return SkipBadHeader(pRing, magic);
    m_nBadHeaders = 0;
    const SEntityHeader header = DecodeEntityHeader(m_pEHTemp);
    const uint64_t total = static_cast<uint64_t>(EntityPayloadOffset(header.type)) + header.dataSize;
    if (total > WORK_BUFFER) {
        // It can never fit the work buffer: its bytes go as they arrive, so
        // the host's next message is framed again.
        LogError("Tuning message too large, %d bytes dropped", Clamped(total));
        m_uDropLeft = total;
        return DropOversize(pRing);
    }
    int length = static_cast<int>(total);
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

bool CDataParser::DropOversize(CCircBuffer* pRing)
{
    const int held = pRing->GetCount();
    if (held <= 0)
        return false;
    int n = static_cast<int>(m_uDropLeft < static_cast<uint64_t>(held) ? m_uDropLeft : static_cast<uint64_t>(held));
    if (n > WORK_BUFFER)
        n = WORK_BUFFER;
    if (!pRing->Read(m_pEHTemp, &n))
        return false;
    m_uDropLeft -= static_cast<uint64_t>(n);
    return true;
}

bool CDataParser::SkipBadHeader(CCircBuffer* pRing, uint16_t magic)
{
    if (++m_nBadHeaders < BAD_HEADER_LOOKS)
        return true;
    LogError("Unrecognized entity magic number 0x%x,flushing the buffers.", magic);
    m_nBadHeaders = 0;
    pRing->Empty();
    return false;
}

void CDataParser::Reply(uint16_t code, uint32_t result, uint32_t extra)
{
    unsigned char reply[DATA_HEADER_SIZE];
    EncodeDataHeader(reply, SDataHeader{code, result, extra});
    Send(reply, DATA_HEADER_SIZE);
}

// Every reply is urgent and also for the bridge, as the host expects them.
void CDataParser::Send(const void* pBuffer, int iLength)
{
    if (m_pWriteCB)
        m_pWriteCB(pBuffer, iLength, 1, 1);
}
