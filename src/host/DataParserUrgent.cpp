// The urgent channel: abort, uptime, I/O, temperatures, reboot, head status,
// single configuration values and the bridge's settings. Runs on the
// reader thread of each urgent source.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "CommandRunner.h"
#include "DataParser.h"
#include "Device.h"
#include "FpgaCodes.h"
#include "Log.h"
#include "MarkEngine.h"
#include "OvertempMonitor.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "Updater.h"
#include "general.h"

namespace {

// Unsigned fixed point with 8 fraction bits: 36.5 becomes 36.5 * 256 = 9344. Readings of zero or
// below give 0, and 256 degrees or more gives 0xFFFF.
uint16_t TemperatureWord(float celsius)
{
    const float scaled = celsius * 256.0f;
    // Written as a negated test so that NaN, for which every comparison is false, also ends as 0
    // and never reaches the cast.
    if (!(scaled > 0.0f))
        return 0;
    return scaled >= 65535.0f ? 0xFFFF : static_cast<uint16_t>(scaled);
}

}  // namespace

void UrgentDataCallback(const void* pPacket, int iLength, int iSource)
{
    // One read of the global, so the pointer tested is the pointer used.
    CDataParser* parser = g_pDataParser;
    if (parser)
        parser->HandleUrgentData(iSource, pPacket, iLength);
}

void CDataParser::HandleUrgentData(int iSource, const void* pPacket, int iLength)
{
    if (iSource < 0 || iSource >= URGENT_SOURCES)
        return;
    // A null packet reports a departure and is tested before the length, so HostLeft is reached
    // with a zero or negative iLength too.
    if (!pPacket) {
        HostLeft(iSource, iLength);
        return;
    }
    if (iLength <= 0)
        return;
    // Each source has its own feed and context, so the bytes of one source do not mix with those
    // of another.
    m_aUrgent[iSource].Feed(static_cast<const unsigned char*>(pPacket), iLength, UrgentMessage,
                            &m_aUrgentSource[iSource]);
}

// A host's packet ends at its abort. One read of the bridge's pipe is not
// one packet: it holds whatever the bridge wrote meanwhile, so every message
// of it is served.
bool CDataParser::UrgentMessage(void* pContext, unsigned char* pMessage, int iLength)
{
    const SUrgentSource* source = static_cast<const SUrgentSource*>(pContext);
    const bool bGoOn = source->pParser->HandleUrgentMessage(source->iSource, pMessage, iLength);
    return bGoOn || source->iSource == URGENT_FROM_BRIDGE;
}

bool CDataParser::HandleUrgentMessage(int iSource, unsigned char* p, int iLength)
{
    // Holds until the return, so it covers every reply sent while this message is handled.
    const CAskerScope asker(iSource == URGENT_FROM_BRIDGE ? SEND_TO_BRIDGE : SEND_TO_HOST);
    // A PARAM table carries its magic number where other messages have their header, so it must be
    // recognised before the header is decoded.
    if (GetU16(p) == PARAM_MAGIC_NUM) {
        HandleParams(p, 0);
        m_fPowerAdjust = LoadPowerAdjust();
        return true;
    }
    const SDataHeader h = DecodeDataHeader(p);
    bool bContinue = true;
    switch (h.code) {
    // These four codes are accepted without an answer; without their cases they would be logged as
    // unrecognized.
    case DATA_CODE_PIECE_DONE:
    case DATA_CODE_22:
    case DATA_CODE_HEAD_STATUS:
    case DATA_CODE_BRIDGE_HELLO: break;
    // The abort alone returns its own result, which is false and so ends a host's packet.
    case DATA_CODE_ABORT_MARK: return HandleUrgentAbort(h);
    case DATA_CODE_GET_UPTIME: SendData(DATA_CODE_GET_UPTIME, static_cast<uint32_t>(time(nullptr) - m_tStart), 0); break;
    case DATA_CODE_IO_ACCESS: HandleUrgentIoAccess(iSource, p, &bContinue); break;
    case DATA_CODE_GET_TEMPERATURES: SendTemperatures(); break;
    case DATA_CODE_REBOOT:
        SetProgramFlags(PROGFLAG_SERVO_FATAL);
        RebootSystem();
        SendData(DATA_CODE_REBOOT, DATA_CODE_REBOOT, h.word2);
        break;
    case DATA_CODE_GET_HEAD_STATUS: SendHeadStatus(); break;
    case DATA_CODE_GET_SYSTEM_PARAM: SendSystemParam(p, iLength); break;
    case DATA_CODE_SET_SYSTEM_PARAM: SetSystemParam(p, iLength); break;
    case DATA_CODE_COMM_SETTINGS: AnswerCommSettings(iSource); break;
    // An unknown code is only logged; bContinue stays true, so the messages behind it in the
    // packet are still served.
    default:
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Unrecognized type in Urgent Data Handler, type:%d\n", h.code);
        break;
    }
    return bContinue;
}

// Ends the handling of its packet either way.
bool CDataParser::HandleUrgentAbort(const SDataHeader& h)
{
    const CAbortSteps steps(m_AbortGate);
    g_nUnknownMagic = 0;
    // Before the engine's queue clear, which would withdraw them unanswered.
    m_IoWaiter.Abort();
    // Without the claim, the engine and the FPGA are left alone, and the abort is only passed on
    // when the bridge runs.
    if (!ClaimAbort()) {
        if (g_CommBridgeRunning)
            BroadcastData(DATA_CODE_ABORT_MARK, 0, 0);
        return false;
    }
    SetAbortFlag(1);
    if (m_pMarkEngine)
        m_iAbortStatus = m_pMarkEngine->AbortMark(static_cast<uint32_t>(-1));
    DevIoctl(fdXil, FPGA_TRACK_ARM, 0);
    // A zero second word asks for the abort to be logged, any other value turns that off.
    m_bLogAbort = h.word2 == 0 ? 1 : 0;
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, m_iIOWord);
    m_bInAbort = 0;
    m_bRadial = 0;
    return false;
}

void CDataParser::HandleUrgentIoAccess(int iSource, unsigned char* p, bool* pbContinue)
{
    // During a standalone run the access is not carried out. The asker gets its own code back with
    // both words all ones, but only when an external link type is set. *pbContinue keeps the
    // caller's value.
    if (TestProgramFlags(PROGFLAG_STANDALONE_RUN)) {
        if (g_ExternalCommType) {
            const SDataHeader h = DecodeDataHeader(p);
            SendData(h.code, 0xFFFFFFFFu, 0xFFFFFFFFu);
        }
        return;
    }
    *pbContinue = HandleIoAccess(p, iSource);
}

void CDataParser::SendTemperatures()
{
    // Zeroed first: without a monitor the reply still goes out, with zero temperatures, no hot
    // flags and the firmware version.
    STemperatures t{};
    COvertempMonitor* monitor = m_pOvertemp;
    if (monitor) {
        t.front = TemperatureWord(monitor->ReadTemperature(true, 0));
        t.rear = TemperatureWord(monitor->ReadTemperature(true, 1));
        t.bCpuHot = monitor->IsCpuOvertemp() != 0;
        t.bAmpHot = monitor->IsAmpsOvertemp() != 0;
    }
    t.version = static_cast<uint16_t>(m_iFirmwareVersion);
    const SDataHeader h = EncodeTemperatures(t);
    SendData(h.code, h.word1, h.word2);
}

int CDataParser::SendHeadStatus()
{
    // While a standalone run is active this state is sent as it is; the parameters are not read
    // and m_bStandalone keeps its value.
    int state = HEAD_STATE_STANDALONE_MARKING;
    if (!TestProgramFlags(PROGFLAG_STANDALONE_RUN)) {
        int standalone = 0;
        if (m_pSysParams->GetValue("StandaloneMode", &standalone) != SYSPARAM_OK)
            standalone = 0;
        m_bStandalone = standalone;
        int mounted = 0;
        if (m_pSysParams->GetValue("TalShareMounted", &mounted) != SYSPARAM_OK)
            mounted = 0;
        // The share's value is added to either mode, so one number carries both facts.
        state = (standalone ? HEAD_STATE_STANDALONE : HEAD_STATE_HOST) + (mounted ? HEAD_STATE_SHARE_MOUNTED : 0);
    }
    SendData(DATA_CODE_HEAD_STATUS, static_cast<uint32_t>(state), MARKER_PROGRAM_ID);
    // Tells whether a write callback is set, not whether the status reached anyone.
    return m_pWriteCB ? 1 : 0;
}

// The name runs to its NUL inside the message; none there: no name.
static bool MessageText(const unsigned char* p, int from, int end, CString* pText, int* pNext)
{
    if (from >= end)
        return false;
    // The search stops at the message's end, so text without a NUL cannot lead past it. With "AB"
    // and its NUL at offset 20, length is 2 and *pNext becomes 23, where a second text would
    // start.
    const void* nul = memchr(p + from, 0, static_cast<size_t>(end - from));
    if (!nul)
        return false;
    const int length = static_cast<int>(static_cast<const unsigned char*>(nul) - (p + from));
    *pText = CString(reinterpret_cast<const char*>(p + from), length);
    *pNext = from + length + 1;
    return true;
}

void CDataParser::SendSystemParam(const unsigned char* p, int iLength)
{
    CString name;
    CString value;
    int next = 0;
    const bool found = MessageText(p, DATA_HEADER_SIZE, iLength, &name, &next) &&
                       m_pSysParams->GetValueAsText(name, value) == SYSPARAM_OK;
    // Counts the closing NUL: "12.5" gives 5 and an empty value 1, while an unknown name gives 0,
    // with word1 0 as well.
    const uint32_t valueBytes = found ? static_cast<uint32_t>(value.m_iLength) + 1 : 0;
    // The zero fill supplies the value's NUL, so only the characters are copied. The last 4 bytes
    // are spare and are not part of the length sent.
    std::vector<unsigned char> reply(DATA_HEADER_SIZE + valueBytes + 4, 0);
    EncodeDataHeader(reply.data(), SDataHeader{DATA_CODE_GET_SYSTEM_PARAM, found ? 1u : 0u, valueBytes});
    if (found && value.m_iLength > 0)
        memcpy(reply.data() + DATA_HEADER_SIZE, value.m_pData, static_cast<size_t>(value.m_iLength));
    Send(reply.data(), static_cast<int>(DATA_HEADER_SIZE + valueBytes), 1, 1);
}

void CDataParser::SetSystemParam(const unsigned char* p, int iLength)
{
    CString name;
    CString value;
    CString stored;
    int next = 0;
    int done = 0;
    // Evaluated left to right: the value's text starts where the name's ended. The read into
    // stored only proves that the parameter exists; an unknown name is not set and is answered
    // with 0.
    if (MessageText(p, DATA_HEADER_SIZE, iLength, &name, &next) && MessageText(p, next, iLength, &value, &next) &&
        m_pSysParams->GetValueAsText(name, stored) == SYSPARAM_OK)
        done = m_pSysParams->SetValueFromText(name, value) == 1 ? 1 : 0;
    // The bridge sends every setting this way: the stream takes a new factor
    // at once, as after a PARAM table.
    if (done && name == "TalPowerAdjust")
        m_fPowerAdjust = LoadPowerAdjust();
    SDataHeader h = DecodeDataHeader(p);
    // Sent on failure too, with the request's second word returned to the asker.
    SendData(DATA_CODE_SET_SYSTEM_PARAM, static_cast<uint32_t>(done), h.word2);
}

void CDataParser::SendCommSettings()
{
    int function = DEFAULT_MODBUS_USER_FUNCTION;
    // Sets the default again, so whatever a failed read left in function is not sent.
    if (m_pSysParams->GetValue("ModbusUserFunction", &function) != SYSPARAM_OK)
        function = DEFAULT_MODBUS_USER_FUNCTION;
    SendData(DATA_CODE_COMM_SETTINGS, static_cast<uint32_t>(function), static_cast<uint32_t>(g_ExternalCommType.load()));
}
