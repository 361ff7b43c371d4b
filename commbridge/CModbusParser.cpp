#include "CModbusParser.h"

#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "CCircBuffer.h"
#include "CFile.h"
#include "CModbusTranslator.h"
#include "Log.h"
#include "Scrambler.h"

namespace {

enum {
    MB_LENGTH_MIN = 2,
    MB_LENGTH_MAX = 254,
    MB_FC_READ_HOLDING = 3,
    MB_FC_READ_INPUT = 4,
    MB_FC_WRITE_SINGLE = 6,
    MB_FC_WRITE_MULTIPLE = 16,
    MB_TIME_FIELDS_SIZE = 16,
    MB_WAIT_DATA_SIZE = 8,
    MB_IO_DATA_SIZE = 2,
    MB_TURN_REQUESTS = 64,
};

// The sub-commands of the user function.
enum {
    SUB_LOAD_FILE = 1,
    SUB_DELETE = 2,
    SUB_FILE_LIST = 3,
    SUB_FILE_SPACE = 4,
    SUB_CURRENT_FILE = 5,
    SUB_EDIT_PROPERTY = 6,
    SUB_GET_PROPERTY = 7,
    SUB_COPY = 8,
    SUB_MOVE = 9,
    SUB_MKDIR = 10,
    SUB_FORMAT = 11,
    SUB_LOAD_NETWORK_FILE = 12,
    SUB_NETWORK_MOUNT = 13,
    SUB_UPDATE_START = 17,
    SUB_UPDATE_PACKET = 18,
    SUB_START_MARKING = 32,
    SUB_ABORT_MARK = 33,
    SUB_END_OF_MARK = 37,
    SUB_SET_PARAM = 49,
    SUB_GET_PARAM = 50,
    SUB_GET_TIME = 64,
    SUB_GET_HOST_TIME = 65,
    SUB_SET_TIME = 66,
    SUB_SET_HOST_TIME = 67,
    SUB_GET_TIME_ZONE = 68,
    SUB_SET_TIME_ZONE = 69,
    SUB_TEMPERATURES = 80,
    SUB_UPTIME = 81,
    SUB_HEAD_STATUS = 82,
    SUB_REBOOT = 83,
    SUB_WAIT_DIGITAL = 96,
    SUB_IO_CONTROL = 97,
};

const unsigned char kGzipSignature[] = {0x1F, 0x8B, 0x08};
// The updater takes the empty end download only this long after the last data.
const std::chrono::seconds kUpdateEndDelay(1);

int TextLength(const unsigned char* p, int n)
{
    const void* pEnd = n > 0 ? memchr(p, '\0', n) : nullptr;
    return pEnd ? static_cast<int>(static_cast<const unsigned char*>(pEnd) - p) : (n > 0 ? n : 0);
}

// The texts of a sub-command's data, one after another.
std::string TextAt(const unsigned char* pData, int iLength, int* pAt)
{
    if (*pAt >= iLength)
        return std::string();
    const int n = TextLength(pData + *pAt, iLength - *pAt);
    std::string text(reinterpret_cast<const char*>(pData + *pAt), n);
    *pAt += n + 1;
    return text;
}

int MinimumLength(int iFunction, int iUserFunction)
{
    if (iFunction == MB_FC_WRITE_MULTIPLE)
        return 7;
    if (iFunction == MB_FC_READ_HOLDING || iFunction == MB_FC_READ_INPUT || iFunction == MB_FC_WRITE_SINGLE ||
        iFunction == iUserFunction)
        return 6;
    return MB_LENGTH_MIN;
}

}  // namespace

CModbusParser::CModbusParser(CModbusTranslator* pTranslator, void (*pClosePeer)(void*), void* pCloseContext)
    : m_pTranslator(pTranslator), m_pUpdateBuffer(nullptr), m_nUpdateFill(0), m_iUpdatePeer(0), m_pClosePeer(pClosePeer),
      m_pCloseContext(pCloseContext), m_Work{}, m_Batch{}
{
}

CModbusParser::~CModbusParser() { FreeUpdate(); }

// The whole request at the front; a bad length takes nothing and is
// reported through the context.
int CModbusParser::MeasureBatch(const void* pHeld, int iHeld, void* pContext)
{
    SBatchMeasure* m = static_cast<SBatchMeasure*>(pContext);
    const unsigned char* held = static_cast<const unsigned char*>(pHeld);
    const int whole = m->pParser->RequestLength(held, iHeld);
    m->iBadLength = whole < 0 ? static_cast<int>(GetBE16(held + 4)) : -1;
    return whole < 0 ? 0 : whole;
}

// One request at a time: while one waits for the marking program, the
// next ones wait whole in the ring, in the order they came. A request is
// looked at and taken from the ring in one step, and only then answered: a
// peer that leaves once answered must find its bytes gone, or they would be
// taken for the next peer's.
void CModbusParser::Parse(CCircBuffer* pRing)
{
    m_pTranslator->CheckBound();
    EndUpdateRefused();
    SendUpdateEndWhenDue();
    while (TakeRequest(pRing)) {
    }
}

// A turn is bounded so that the other connections' requests are not held
// up long behind a master that sends many at once.
void CModbusParser::ParseTurn(CCircBuffer* pRing)
{
    m_pTranslator->CheckBound();
    EndUpdateRefused();
    SendUpdateEndWhenDue();
    for (int i = 0; i < MB_TURN_REQUESTS && TakeRequest(pRing); ++i) {
    }
}

bool CModbusParser::TakeRequest(CCircBuffer* pRing)
{
    // The count needs no lock: an empty ring costs nothing.
    if (pRing->GetCount() < MB_HEADER_SIZE)
        return false;
    // While a request waits for the marking program, another connection's
    // request the bridge answers itself is answered at once; the waiting
    // one's own connection keeps its order.
    const bool bLocal = m_pTranslator->IsBusy();
    if (bLocal && (m_pTranslator->BusyPeer() == m_pTranslator->CurrentPeer() || !IsLocalAtFront(pRing)))
        return false;
    // The connection's next request waits for the end's download and reply.
    if (m_bUpdateEndDue && m_iUpdatePeer == m_pTranslator->CurrentPeer())
        return false;
    if (m_pHasRoom && !m_pHasRoom(m_pCloseContext, m_pTranslator->CurrentPeer()))
        return false;
    SBatchMeasure measure = {this, -1};
    int used = MB_ADU_MAX;
    pRing->Take(m_Batch, &used, MeasureBatch, &measure);
    if (measure.iBadLength >= 0) {
        DropPeer(pRing, measure.iBadLength);
        return false;
    }
    if (used <= 0)
        return false;
    if (bLocal)
        m_pTranslator->BeginLocalAnswer();
    DispatchRequest(m_Batch);
    if (bLocal)
        m_pTranslator->EndLocalAnswer();
    return true;
}

bool CModbusParser::IsLocalAtFront(CCircBuffer* pRing)
{
    int held = pRing->GetCount();
    if (held > MB_ADU_MAX)
        held = MB_ADU_MAX;
    if (!pRing->Peek(m_Work, &held))
        return false;
    return RequestLength(m_Work, held) > 0 && m_pTranslator->IsAnsweredLocally(m_Work);
}

void CModbusParser::Idle(CCircBuffer* pRing) { Parse(pRing); }

// The connection whose peer changed is the translator's current one: an
// update it began ends.
void CModbusParser::Reset()
{
    if (!m_pUpdateBuffer || m_iUpdatePeer != m_pTranslator->CurrentPeer())
        return;
    // The end's timer sends the empty download, once; its answer goes to nobody.
    if (m_bUpdateEndDue) {
        m_bUpdateEndAnswers = false;
        m_iUpdatePeer = -1;  // the slot's next master waits for nothing
        return;
    }
    m_pTranslator->ExpectUpdateEnd(false);
    m_pTranslator->RequestPacketDownLoad(nullptr, 0);
    FreeUpdate();
}

int CModbusParser::ParseMessage(CCircBuffer* pRing)
{
    // The count needs no lock: the common case of an empty ring costs nothing.
    int held = pRing->GetCount();
    if (held < MB_HEADER_SIZE)
        return 0;
    if (held > MB_ADU_MAX)
        held = MB_ADU_MAX;
    if (!pRing->Peek(m_Work, &held))
        return 0;
    int whole = RequestLength(m_Work, held);
    if (whole < 0)
        DropPeer(pRing, static_cast<int>(GetBE16(m_Work + 4)));
    if (whole <= 0 || !pRing->Read(m_Work, &whole))
        return 0;
    DispatchRequest(m_Work);
    return whole;
}

// Nothing of a request is taken before all of it is there: the bytes it
// needs, 0 when it is not whole yet, -1 when its length is bad.
int CModbusParser::RequestLength(const unsigned char* pHeld, int iHeld) const
{
    if (iHeld < MB_HEADER_SIZE)
        return 0;
    const int length = static_cast<int>(GetBE16(pHeld + 4));
    const int function = pHeld[7];
    if (length < MinimumLength(function, m_pTranslator->m_iUserFunction) || length > MB_LENGTH_MAX)
        return -1;
    const int whole = 6 + length;
    return iHeld < whole ? 0 : whole;
}

void CModbusParser::DispatchRequest(const unsigned char* pRequest)
{
    // Not Modbus: skipped whole by its length, unanswered.
    if (GetBE16(pRequest + 2) != 0)
        return;
    const int length = static_cast<int>(GetBE16(pRequest + 4));
    m_pTranslator->SetRequestHeader(pRequest);
    Dispatch(pRequest[7], pRequest + MB_HEADER_SIZE, length - 2);
}

void CModbusParser::DropPeer(CCircBuffer* pRing, int iLength)
{
    LogError("MODBUS Parser - bad length %d", iLength);
    // Closing the peer empties the ring with the generation change; emptying
    // it again here could take a next peer's first request, already arrived.
    if (m_pClosePeer)
        m_pClosePeer(m_pCloseContext);
    else
        pRing->Empty();
}

void CModbusParser::Dispatch(int iFunction, const unsigned char* pData, int iDataLength)
{
    switch (iFunction) {
    case MB_FC_READ_HOLDING:
    case MB_FC_READ_INPUT:
        m_pTranslator->SetRegisterRequest(static_cast<uint16_t>(GetBE16(pData)), static_cast<uint16_t>(GetBE16(pData + 2)), 0);
        m_pTranslator->HandleReadHoldingRegs(iFunction);
        return;
    case MB_FC_WRITE_SINGLE:
        m_pTranslator->SetRegisterRequest(static_cast<uint16_t>(GetBE16(pData)), static_cast<uint16_t>(GetBE16(pData + 2)), 0);
        m_pTranslator->HandleWriteSingleReg();
        return;
    case MB_FC_WRITE_MULTIPLE:
        m_pTranslator->SetRegisterRequest(static_cast<uint16_t>(GetBE16(pData)), static_cast<uint16_t>(GetBE16(pData + 2)),
                                          pData[4]);
        m_pTranslator->HandleWriteMultipleReg(pData + 5);
        return;
    default: break;
    }
    if (iFunction == m_pTranslator->m_iUserFunction)
        UserFunction(pData, iDataLength);
    else
        m_pTranslator->SendException(MB_EXC_ILLEGAL_FUNCTION, iFunction);
}

void CModbusParser::UserFunction(const unsigned char* pData, int iDataLength)
{
    m_pTranslator->SetUserHeader(pData);
    const int sub = static_cast<int>(GetBE16(pData));
    const unsigned char* pSubData = pData + MB_USER_HEADER_SIZE;
    const int n = iDataLength - MB_USER_HEADER_SIZE;
    if (!FileCommand(sub, pSubData, n) && !MarkCommand(sub, pSubData, n) && !TimeCommand(sub, pSubData, n) &&
        !HeadCommand(sub, pSubData, n))
        m_pTranslator->SendUserReply(MB_REPLY_UNKNOWN);
}

void CModbusParser::LoadFile(const unsigned char* pData, int iLength, int iNetwork)
{
    int at = 0;
    std::string name = TextAt(pData, iLength, &at);
    if (name.empty()) {
        m_pTranslator->SendUserReply(MB_REPLY_LOAD_REFUSED);
        return;
    }
    name += '\0';
    m_pTranslator->RequestLoadFile(reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()),
                                   static_cast<uint32_t>(iNetwork));
}

bool CModbusParser::FileCommand(int iSub, const unsigned char* pData, int iLength)
{
    CModbusTranslator& t = *m_pTranslator;
    switch (iSub) {
    case SUB_LOAD_FILE: LoadFile(pData, iLength, 0); break;
    case SUB_LOAD_NETWORK_FILE: LoadFile(pData, iLength, 1); break;
    case SUB_DELETE: t.DeleteFile(pData, iLength); break;
    case SUB_FILE_LIST:
        if (t.TransactionId() == 0)
            t.BuildFileList();
        else
            t.SendFileListPacket(t.TransactionId());
        break;
    case SUB_FILE_SPACE: t.OnFileSpace(CFile::GetUsedSpace(2), CFile::GetFreeSpace(2)); break;
    case SUB_CURRENT_FILE: t.AskCurrentFile(); break;
    case SUB_EDIT_PROPERTY: t.RequestEditProperty(pData, iLength); break;
    case SUB_GET_PROPERTY: t.RequestGetProperty(pData, iLength); break;
    case SUB_COPY: t.CopyFile(pData, iLength, false); break;
    case SUB_MOVE: t.CopyFile(pData, iLength, true); break;
    case SUB_MKDIR: t.MakeDirectory(pData, iLength); break;
    case SUB_FORMAT: t.RequestFormatFilestore(); break;
    case SUB_NETWORK_MOUNT: t.RequestNetworkMount(); break;
    default: return false;
    }
    return true;
}

bool CModbusParser::MarkCommand(int iSub, const unsigned char* pData, int iLength)
{
    CModbusTranslator& t = *m_pTranslator;
    switch (iSub) {
    case SUB_UPDATE_START: UpdateStart(pData, iLength); break;
    case SUB_UPDATE_PACKET: UpdatePacket(pData, iLength); break;
    case SUB_START_MARKING:
        t.SetWaitForEnd(pData[-1]);  // the parameter's low byte
        t.RequestStartMarking();
        break;
    case SUB_ABORT_MARK:
        if (t.m_bMarkDone)
            t.OnAbortMark(0);
        else
            t.RequestAbortMark();
        break;
    case SUB_END_OF_MARK: t.ReportEndOfMark(true); break;
    default: return false;
    }
    return true;
}

bool CModbusParser::TimeCommand(int iSub, const unsigned char* pData, int iLength)
{
    CModbusTranslator& t = *m_pTranslator;
    switch (iSub) {
    case SUB_GET_TIME: t.RequestGetTime(); break;
    case SUB_GET_HOST_TIME: t.ReportHostTime(); break;
    case SUB_SET_TIME: {
        if (iLength < MB_TIME_FIELDS_SIZE) {
            t.SendUserReply(MB_REPLY_TIME_NOT_SET);
            break;
        }
        uint32_t words[4];
        for (int i = 0; i < 4; ++i)
            words[i] = GetBE16(pData + 4 * i) | (GetBE16(pData + 4 * i + 2) << 16);
        t.RequestSetTime(words[0], words[1], words[2], words[3]);
        break;
    }
    case SUB_SET_HOST_TIME:
        if (iLength < MB_TIME_FIELDS_SIZE)
            t.SendUserReply(MB_REPLY_TIME_NOT_SET);
        else
            t.OnSetTime(t.SetHostClock(pData) ? 2 : 0);
        break;
    case SUB_GET_TIME_ZONE: t.RequestGetTimeZone(); break;
    case SUB_SET_TIME_ZONE: {
        int at = 0;
        const std::string zone = TextAt(pData, iLength, &at);
        // The marking program's field holds 59 characters and the terminator.
        if (zone.empty() || zone.size() > TIME_ZONE_TEXT_MAX)
            t.SendUserReply(MB_REPLY_ZONE_NOT_SET);
        else
            t.RequestSetTimeZone(zone.c_str());
        break;
    }
    default: return false;
    }
    return true;
}

bool CModbusParser::HeadCommand(int iSub, const unsigned char* pData, int iLength)
{
    CModbusTranslator& t = *m_pTranslator;
    switch (iSub) {
    case SUB_SET_PARAM: {
        int at = 0;
        const std::string name = TextAt(pData, iLength, &at);
        const std::string value = TextAt(pData, iLength, &at);
        if (name.empty() || value.empty())
            t.SendUserReply(MB_REPLY_NO_PARAM);
        else
            t.RequestSetSystemParameter(name.c_str(), value.c_str());
        break;
    }
    case SUB_GET_PARAM: {
        int at = 0;
        const std::string name = TextAt(pData, iLength, &at);
        if (name.empty())
            t.SendUserReply(MB_REPLY_NO_PARAM);
        else
            t.RequestGetSystemParameter(name.c_str());
        break;
    }
    case SUB_TEMPERATURES: t.RequestTemperatures(); break;
    case SUB_UPTIME: t.RequestUptime(); break;
    case SUB_HEAD_STATUS: t.RequestHeadStatus(); break;
    case SUB_REBOOT: t.RequestReboot(); break;
    case SUB_WAIT_DIGITAL:
        if (iLength < MB_WAIT_DATA_SIZE)
            t.SendUserReply(MB_REPLY_UNKNOWN);
        if (iLength >= MB_WAIT_DATA_SIZE) {
            t.WaitForInputs(pData[0] | (static_cast<uint32_t>(pData[1]) << 8), GetBE32(pData + 4));
        }
        break;
    case SUB_IO_CONTROL:
        if (iLength < MB_IO_DATA_SIZE)
            t.SendUserReply(MB_REPLY_UNKNOWN);
        else
            t.RequestIOControl(static_cast<uint32_t>(pData[1]) << 8);
        break;
    default: return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Firmware update through the user function.

void CModbusParser::FreeUpdate()
{
    delete[] m_pUpdateBuffer;
    m_pUpdateBuffer = nullptr;
    m_nUpdateFill = 0;
}

void CModbusParser::UpdateStart(const unsigned char* pData, int iLength)
{
    if (iLength < 4) {
        LogStdout("Cant get filesize\n");
        m_pTranslator->SendUserReply(MB_REPLY_UPDATE_START);
        return;
    }
    // An update belongs to the connection that began it, until its end has gone.
    if (m_pUpdateBuffer && (m_iUpdatePeer != m_pTranslator->CurrentPeer() || m_bUpdateEndDue)) {
        m_pTranslator->SendUserReply(MB_REPLY_UPDATE_START);
        return;
    }
    FreeUpdate();
    m_iUpdatePeer = m_pTranslator->CurrentPeer();
    m_pUpdateBuffer = new (std::nothrow) unsigned char[MB_UPDATE_BUFFER_SIZE];
    if (!m_pUpdateBuffer) {
        m_pTranslator->SendUserReply(MB_REPLY_UPDATE_START);
        return;
    }
    m_pTranslator->RequestUpdateStart(GetU32(pData));
}

// The marking program's updater unscrambles what it stores, so the master's
// bytes are scrambled once more here: the head then stores them as sent.
void CModbusParser::SendUpdateBuffer()
{
    ScrambleBuffer(m_pUpdateBuffer, (m_nUpdateFill + 3) / 4);
    m_pTranslator->ExpectUpdateData();
    m_pTranslator->RequestPacketDownLoad(m_pUpdateBuffer, m_nUpdateFill);
    m_nUpdateFill = 0;
}

// The update stays the connection's until the empty download has gone.
void CModbusParser::EndUpdate(bool bAnswers)
{
    m_bUpdateEndDue = true;
    m_bUpdateEndAnswers = bAnswers;
    m_tUpdateEnd = std::chrono::steady_clock::now() + kUpdateEndDelay;
    if (bAnswers)
        m_pTranslator->SetAsideUpdateEnd();
}

void CModbusParser::EndUpdateRefused()
{
    if (m_pTranslator->TakeUpdateRefused() && !m_bUpdateEndDue)
        FreeUpdate();
}

void CModbusParser::SendUpdateEndWhenDue()
{
    if (!m_bUpdateEndDue || m_pTranslator->IsBusy() || std::chrono::steady_clock::now() < m_tUpdateEnd)
        return;
    m_bUpdateEndDue = false;
    m_pTranslator->SendUpdateEnd(m_bUpdateEndAnswers);
    FreeUpdate();
}

void CModbusParser::UpdatePacket(const unsigned char* pData, int iLength)
{
    if (!m_pUpdateBuffer || m_bUpdateEndDue || iLength > MB_PAYLOAD_MAX || m_iUpdatePeer != m_pTranslator->CurrentPeer()) {
        LogStdout("Cant get packet  iBytesProcessed = %d\n", iLength);
        m_pTranslator->SendUserReply(MB_REPLY_UPDATE_PACKET);
        return;
    }
    if (m_pTranslator->TransactionId() == 0 &&
        (iLength < static_cast<int>(sizeof(kGzipSignature)) || memcmp(pData, kGzipSignature, sizeof(kGzipSignature)) != 0)) {
        m_pTranslator->SendUserReply(MB_REPLY_UPDATE_START);
        EndUpdate(false);
        return;
    }
    // A packet that does not fit sends the buffer on first; the marking
    // program's answer to that download is then this packet's answer.
    const bool bSentFirst = m_nUpdateFill + iLength > MB_UPDATE_BUFFER_SIZE;
    if (bSentFirst)
        SendUpdateBuffer();
    memcpy(m_pUpdateBuffer + m_nUpdateFill, pData, iLength);
    m_nUpdateFill += iLength;
    if (bSentFirst && m_nUpdateFill < MB_UPDATE_BUFFER_SIZE)
        return;
    if (m_nUpdateFill == MB_UPDATE_BUFFER_SIZE || iLength == 0) {
        // The master's answer comes with the marking program's: to the rest
        // of the buffer when there is one, else to the end packet.
        const bool bRest = m_nUpdateFill > 0;
        if (bRest)
            SendUpdateBuffer();
        if (iLength == 0)
            EndUpdate(!bRest);
        return;
    }
    usleep(1);
    m_pTranslator->OnUpdatePacket(1);
}
