#include "CModbusTranslator.h"

#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "BridgeConfig.h"
#include "BridgeGlobals.h"
#include "CFile.h"
#include "FileSystemData.h"
#include "FolderName.h"
#include "Log.h"
#include "OutsideName.h"
#include "SysPath.h"
#include "SystemClock.h"

namespace {

const char kFilestore[] = "/filestore";
const char kWriteMulti[] = "CModbusTranslator::HandleWriteMultipleReg";
const int kFileOwner = 501;
const char kRecordSeparator = 0x1E;
const int kEomFields[] = {MB_MARK_STATUS, MB_MARK_COUNT, MB_CURRENT_PIECE, MB_TICKS, MB_TICK_MIN, MB_TICK_MAX,
                          MB_SERVO_STATUS};

enum {
    MB_FC_READ_HOLDING = 3,
    MB_FC_READ_INPUT = 4,
    MB_FC_WRITE_SINGLE = 6,
    MB_FC_WRITE_MULTIPLE = 16,
    MB_READ_MAX = 125,
    ERR_MARKING_NOT_DONE = 32,
    ERR_NO_MARK_FILE = 34,
    ERR_INVALID_PROPERTY = 35,
    ERR_EMPTY_PROPERTY_TEXT = 37,
    ERR_PARAM_NOT_FOUND = 38,
    ERR_PARAM_REFUSED = 39,
    ERR_MOUNT_FAILED = 44,
    ERR_NOT_TERMINATED = 45,
    ERR_HEAD_IN_USE = 48,
    ERR_NOT_STANDALONE = 49,
    ERR_TIME_NOT_SET = 67,
    ERR_WAIT_TIMEOUT = 80,
    FILE_RESULT_MARKING = 16,
    CURRENT_FILE_ANSWER = 1,
    FORMAT_BUSY = -1,
    FORMAT_DONE = 101,
    HOST_TIME_CODE = 2,  // bit 1: the answer carries a valid time
    PROGRAM_ID_IGNORED = 9999,
};

bool EndsWithNul(const unsigned char* p, int n) { return n > 0 && p[n - 1] == 0; }

// The head of a format answer, for its kind.
const unsigned char kFormatKind[4] = {FILE_MAGIC_NUM & 0xFF, FILE_MAGIC_NUM >> 8, FILE_SUBTYPE_FORMAT, 0};

// A user function code must be a request code and none the bridge serves
// itself, or those requests would be taken for user requests (or the user
// function could never be asked for).
bool IsUsableUserFunction(long lCode)
{
    return lCode >= 1 && lCode <= 127 && lCode != MB_FC_READ_HOLDING && lCode != MB_FC_READ_INPUT &&
           lCode != MB_FC_WRITE_SINGLE && lCode != MB_FC_WRITE_MULTIPLE;
}

void LogRefusedUserFunction(long lCode, int iKept)
{
    LogError("ModbusUserFunction %ld refused, %d kept", lCode, iKept);
}

int TextLength(const unsigned char* p, int n)
{
    const void* pEnd = memchr(p, '\0', n);
    return pEnd ? static_cast<int>(static_cast<const unsigned char*>(pEnd) - p) : n;
}

}  // namespace

CModbusTranslator::CModbusTranslator()
    : m_iUserFunction(ReadUserFunction()), m_bWebComm(0), m_nAwaitCurrentFile(0), m_iPeer(0), m_bAbortKept(0),
      m_bSwapped(0), m_uAnswerKind(0), m_uAnswerOwner(0), m_uSentKind(0), m_bSentUrgent(false),
      m_bUpdateEnding(0), m_bUpdateEndAnswers(0), m_Reply{}
{
    m_bMarkDone = 1;
}

CModbusTranslator::~CModbusTranslator() = default;

int CModbusTranslator::ReadUserFunction()
{
    CString text;
    CString value;
    if (!LoadConfigText(&text, TRUE) || !FindConfigValue(text, "ModbusUserFunction", &value))
        return DEFAULT_MODBUS_USER_FUNCTION;
    const long code = atol(value.m_pData ? value.m_pData : "");
    if (IsUsableUserFunction(code))
        return static_cast<int>(code);
    LogRefusedUserFunction(code, DEFAULT_MODBUS_USER_FUNCTION);
    return DEFAULT_MODBUS_USER_FUNCTION;
}

void CModbusTranslator::ResetPeerState()
{
    CTranslator::ResetPeerState();
    // What the marking program still owes the master that left is owed on:
    // those answers are never taken for the next master's requests.
    m_Queue.ClearPeer(m_iPeer);
    if (m_Request.iPeer == m_iPeer)
        m_Request = SModbusRequest();
    m_Peers[m_iPeer] = SModbusPeer();
    if (!m_Queue.IsBusy())
        m_nAwaitCurrentFile = 0;
    m_bUpdateEndAnswers = 0;
}

// ---------------------------------------------------------------------------
// The newest request.

void CModbusTranslator::SetRequestHeader(const unsigned char* pHeader)
{
    m_Request = SModbusRequest();
    m_Request.iPeer = m_iPeer;
    memcpy(m_Request.header, pHeader, MB_HEADER_SIZE);
    memcpy(Peer().newestHeader, pHeader, MB_HEADER_SIZE);
    memset(Peer().newestUser, 0, sizeof(Peer().newestUser));
    m_Request.bLive = 1;
    m_Request.uSerial = m_Queue.Begin(m_iPeer);
    m_bUpdateEndAnswers = 0;
}

void CModbusTranslator::SetUserHeader(const unsigned char* pUserHeader)
{
    memcpy(m_Request.user, pUserHeader, MB_USER_HEADER_SIZE);
    memcpy(Peer().newestUser, pUserHeader, MB_USER_HEADER_SIZE);
    Peer().bUsedUserFunction = 1;
}

void CModbusTranslator::OnRequestSent(const void* pMessage, int iLength, int bUrgent)
{
    m_uSentKind = CModbusQueue::KindOf(static_cast<const unsigned char*>(pMessage), iLength);
    m_bSentUrgent = bUrgent != 0;
    if (m_Request.bLive)
        m_Queue.Expect(m_Request.uSerial, m_uSentKind, m_bSentUrgent);
}

// The marking program never saw it: its answer will not come.
void CModbusTranslator::OnRequestDropped()
{
    if (!m_Request.bLive)
        return;
    m_Queue.Withdraw(m_Request.uSerial, m_uSentKind);
    SendException(MB_EXC_TARGET_FAILED, m_Request.header[7]);
}

// The asker of an answer: the request in flight, a held one, or nobody (an
// answer owed to a request already answered, or one that comes unasked),
// whose answer only updates the image.
void CModbusTranslator::BeginAnswer(const unsigned char* pMessage, int iLength)
{
    m_uAnswerKind = CModbusQueue::KindOf(pMessage, iLength);
    m_uAnswerOwner = CModbusQueue::IsUnsolicited(m_uAnswerKind) ? 0 : m_Queue.Match(m_uAnswerKind);
    if (m_uAnswerOwner != 0 && m_Request.bLive && m_uAnswerOwner == m_Request.uSerial) {
        m_Queue.Progress();
        return;
    }
    m_Saved = m_Request;
    m_bSwapped = 1;
    const SModbusRequest* pHeld = m_Queue.HeldBySerial(m_uAnswerOwner);
    m_Request = pHeld ? *pHeld : SModbusRequest();
}

void CModbusTranslator::EndAnswer()
{
    // The format's percentages come before its end.
    if (!m_bSwapped && m_Request.bLive && m_uAnswerOwner == m_Request.uSerial &&
        m_uAnswerKind == CModbusQueue::KindOf(kFormatKind, sizeof(kFormatKind)))
        m_Queue.Expect(m_Request.uSerial, m_uAnswerKind, false);
    if (m_bSwapped)
        m_Request = m_Saved;
    m_bSwapped = 0;
}

// A request the marking program left unanswered for the bound, and a held
// input wait past its time-out and the bound, are answered exception 11.
void CModbusTranslator::CheckBound()
{
    const CModbusQueue::Clock::time_point now = CModbusQueue::Clock::now();
    if (m_Request.bLive && m_Queue.Expired(now) == m_Request.uSerial) {
        LogError("MODBUS request %u not answered in time", static_cast<unsigned>(TransactionId()));
        SendException(MB_EXC_TARGET_FAILED, m_Request.header[7]);
    }
    while (SModbusRequest* pHeld = m_Queue.HeldExpired(now)) {
        const SModbusRequest saved = m_Request;
        m_Request = *pHeld;
        SendException(MB_EXC_TARGET_FAILED, m_Request.header[7]);
        m_Request = saved;
    }
}

void CModbusTranslator::HoldInputWait(uint32_t uTimeoutMs)
{
    if (!m_Request.bLive)
        return;
    const uint32_t kLongest = 24u * 3600u * 1000u;
    m_Queue.Hold(MB_HELD_WAIT_INPUT, m_Request, static_cast<int>(uTimeoutMs < kLongest ? uTimeoutMs : kLongest));
    m_Request.bLive = 0;
}

// The record of the mark each sub 32 waits for, under that request's header.
void CModbusTranslator::AnswerEndOfMarkWait(int iCode)
{
    for (int i = 0; i < MB_PEERS_MAX; ++i) {
        SModbusRequest* pHeld = m_Queue.Held(i, MB_HELD_END_OF_MARK);
        if (!pHeld)
            continue;
        const SModbusRequest saved = m_Request;
        m_Request = *pHeld;
        if (iCode == 0)
            ReportEndOfMark(true);
        else
            SendUserReply(iCode);
        m_Request = saved;
    }
}

bool CModbusTranslator::IsWaitingForEndOfMark()
{
    for (int i = 0; i < MB_PEERS_MAX; ++i)
        if (m_Queue.Held(i, MB_HELD_END_OF_MARK))
            return true;
    return false;
}

void CModbusTranslator::SetRegisterRequest(uint16_t uAddress, uint16_t uCount, int iByteCount)
{
    m_Request.uAddress = uAddress;
    m_Request.uCount = uCount;
    m_Request.iByteCount = iByteCount;
}

bool CModbusTranslator::IsUserRequest() const
{
    return m_Request.bLive && m_Request.header[7] == static_cast<unsigned char>(m_iUserFunction);
}

// Each master reads the error of its own last request.
void CModbusTranslator::SetKorError(int iCode)
{
    if (!m_Request.bLive)
        return;
    Peer().uKorError = static_cast<uint16_t>(iCode);
    if (iCode != 0)
        m_Request.bError = 1;
}

// ---------------------------------------------------------------------------
// Frames to the master.

// The one reply of the request being answered.
void CModbusTranslator::SendFrame(int iLength)
{
    if (!m_Request.bLive)
        return;
    PutBE16(m_Reply + 4, static_cast<uint32_t>(iLength - 6));
    if (m_pSelectCB)
        m_pSelectCB(m_Request.iPeer);
    Send(m_Reply, iLength, 0, 0);
    m_Request.bLive = 0;
    m_Queue.Finish(m_Request.uSerial);
}

int CModbusTranslator::BeginUserFrame(int iFunction, int iSubCommand, int iStatus)
{
    memcpy(m_Reply, m_Request.header, 4);
    m_Reply[6] = m_Request.header[6];
    m_Reply[7] = static_cast<unsigned char>(iFunction);
    PutBE16(m_Reply + 8, static_cast<uint32_t>(iSubCommand));
    m_Reply[10] = static_cast<unsigned char>(iStatus);
    m_Reply[11] = m_Request.user[3];
    return MB_HEADER_SIZE + MB_USER_HEADER_SIZE;
}

void CModbusTranslator::SendUserReply(int iCode)
{
    const int function = IsUserRequest() ? m_Request.header[7] : m_iUserFunction;
    SendFrame(BeginUserFrame(function, static_cast<int>(GetBE16(m_Request.user)), iCode));
}

void CModbusTranslator::SendUserPayload(const unsigned char* pPayload, int iLength)
{
    if (iLength > MB_PAYLOAD_MAX)
        iLength = MB_PAYLOAD_MAX;
    if (iLength < 0)
        iLength = 0;
    const int head = BeginUserFrame(m_Request.header[7], static_cast<int>(GetBE16(m_Request.user)), 0);
    if (iLength > 0)
        memcpy(m_Reply + head, pPayload, iLength);
    SendFrame(head + iLength);
}

// Only to masters that use the user function (a register master would
// take the frame for a reply), each under its newest request's header;
// bWebOnly: not to the head's own web front end.
void CModbusTranslator::SendUnsolicited(int iSubCommand, const unsigned char* pPayload, int iLength, bool bWebOnly)
{
    if (iLength > MB_PAYLOAD_MAX)
        iLength = MB_PAYLOAD_MAX;
    if (iLength < 0)
        iLength = 0;
    const int head = MB_HEADER_SIZE + MB_USER_HEADER_SIZE;
    for (int i = 0; i < MB_PEERS_MAX; ++i) {
        const SModbusPeer& peer = m_Peers[i];
        if (!peer.bUsedUserFunction || (bWebOnly && (g_WebClient || (m_pIsWebCB && m_pIsWebCB(i)))))
            continue;
        memcpy(m_Reply, peer.newestHeader, 4);
        m_Reply[6] = peer.newestHeader[6];
        m_Reply[7] = static_cast<unsigned char>(m_iUserFunction);
        PutBE16(m_Reply + 8, static_cast<uint32_t>(iSubCommand));
        m_Reply[10] = 0;
        m_Reply[11] = peer.newestUser[3];
        if (iLength > 0)
            memcpy(m_Reply + head, pPayload, iLength);
        PutBE16(m_Reply + 4, static_cast<uint32_t>(head + iLength - 6));
        if (m_pSelectCB)
            m_pSelectCB(i);
        Send(m_Reply, head + iLength, 0, 0);
    }
}

void CModbusTranslator::SendException(int iCode, int iFunction)
{
    memcpy(m_Reply, m_Request.header, 4);
    m_Reply[6] = m_Request.header[6];
    m_Reply[7] = static_cast<unsigned char>(iFunction | 0x80);
    m_Reply[8] = static_cast<unsigned char>(iCode);
    SendFrame(9);
}

void CModbusTranslator::SendReadResponse()
{
    const int bytes = 2 * m_Request.uCount;
    m_Image.Put16(MB_KOR_ERROR, Peer().uKorError);
    memcpy(m_Reply, m_Request.header, MB_HEADER_SIZE);
    m_Reply[8] = static_cast<unsigned char>(bytes);
    memcpy(m_Reply + 9, m_Image.Bytes(m_Request.uAddress), bytes);
    SendFrame(9 + bytes);
}

void CModbusTranslator::SendEchoResponse()
{
    memcpy(m_Reply, m_Request.header, MB_HEADER_SIZE);
    PutBE16(m_Reply + 8, m_Request.uAddress);
    PutBE16(m_Reply + 10, m_Request.uCount);
    SendFrame(12);
}

void CModbusTranslator::SendWriteResponse() { SendEchoResponse(); }

void CModbusTranslator::SendRegisterResponse()
{
    switch (m_Request.header[7]) {
    case MB_FC_READ_HOLDING:
    case MB_FC_READ_INPUT: SendReadResponse(); break;
    case MB_FC_WRITE_SINGLE: SendEchoResponse(); break;
    case MB_FC_WRITE_MULTIPLE: SendWriteResponse(); break;
    default: break;
    }
}

void CModbusTranslator::Complete(uint32_t uBit, int iException)
{
    if (!(m_Request.uPending & uBit))
        return;
    m_Request.uPending &= ~uBit;
    if (m_Request.uPending != 0)
        return;
    if (m_Request.bError && iException)
        SendException(iException, m_Request.header[7]);
    else
        SendRegisterResponse();
}

void CModbusTranslator::Fail(uint32_t uBit, int iException)
{
    if (!(m_Request.uPending & uBit))
        return;
    m_Request.uPending = 0;
    SendException(iException, m_Request.header[7]);
}

// ---------------------------------------------------------------------------
// Register requests.

void CModbusTranslator::HandleReadHoldingRegs(int iFunction)
{
    m_Request.uPending = 0;
    const int q = m_Request.uCount;
    if (q < 1 || q > MB_READ_MAX) {
        LogStdout("HandleReadHoldingRegs Invalid num registers: %d\n", q);
        SetKorError(0);
        SendException(MB_EXC_ILLEGAL_VALUE, iFunction);
        return;
    }
    const int first = m_Request.uAddress;
    const int end = first + 2 * q;
    if (end > MB_IMAGE_SIZE) {
        SendException(MB_EXC_ILLEGAL_ADDRESS, iFunction);
        return;
    }
    // A field takes part when its first register is read whole: a read at an
    // odd address holds half registers only.
    auto has = [first, end](int off) { return first <= off && off + 2 <= end; };
    auto hasAny = [&has](int from, int to) {
        for (int off = from; off <= to; off += 2)
            if (has(off))
                return true;
        return false;
    };
    if (!has(MB_KOR_ERROR))
        SetKorError(0);
    const bool bProperty = has(MB_PROPERTY_VALUE);
    if (bProperty && (m_Image.IsEmpty(MB_OBJECT_NAME) || m_Image.IsEmpty(MB_PROPERTY_NAME))) {
        SetKorError(ERR_INVALID_PROPERTY);
        SendException(MB_EXC_ILLEGAL_VALUE, iFunction);
        return;
    }
    const bool bParam = has(MB_PARAM_VALUE);
    if (bParam && m_Image.IsEmpty(MB_PARAM_NAME)) {
        SetKorError(ERR_PARAM_NOT_FOUND);
        SendException(MB_EXC_ILLEGAL_VALUE, iFunction);
        return;
    }

    bool bLocal = has(MB_KOR_ERROR);
    bool bEom = false;
    for (int off : kEomFields)
        bEom = bEom || has(off);
    if (bEom)
        ReportEndOfMark(false);
    if (hasAny(MB_TIME, MB_TIME_LAST))
        ReportHostTime();
    if (has(MB_SPACE_USED) || has(MB_SPACE_FREE))
        OnFileSpace(CFile::GetUsedSpace(2), CFile::GetFreeSpace(2));
    bLocal = bLocal || bEom || hasAny(MB_TIME, MB_TIME_LAST) || has(MB_SPACE_USED) || has(MB_SPACE_FREE);

    uint32_t pending = 0;
    if (has(MB_INPUTS) || has(MB_OUTPUTS))
        pending |= MB_PENDING_IO;
    if (has(MB_UPTIME))
        pending |= MB_PENDING_UPTIME;
    if (hasAny(MB_TEMP_FRONT, MB_TEMP_REAR_OT))
        pending |= MB_PENDING_TEMPERATURES;
    if (hasAny(MB_HEAD_PROGRAM, MB_HEAD_BIT3))
        pending |= MB_PENDING_HEAD_STATUS;
    if (has(MB_FILENAME))
        pending |= MB_PENDING_FILE;
    if (bProperty)
        pending |= MB_PENDING_GET_PROPERTY;
    if (bParam)
        pending |= MB_PENDING_GET_PARAM;
    if (!pending) {
        if (bLocal)
            SendReadResponse();
        else
            SendException(MB_EXC_ILLEGAL_ADDRESS, iFunction);
        return;
    }
    m_Request.uPending = pending;
    if (pending & MB_PENDING_IO)
        RequestReadInputs(1, nullptr);
    if (pending & MB_PENDING_UPTIME)
        RequestUptime();
    if (pending & MB_PENDING_TEMPERATURES)
        RequestTemperatures();
    if (pending & MB_PENDING_HEAD_STATUS)
        RequestHeadStatus();
    if (pending & MB_PENDING_FILE)
        AskCurrentFile();
    if (pending & MB_PENDING_GET_PROPERTY) {
        std::string block = std::string(m_Image.Text(MB_OBJECT_NAME)) + '\0' + m_Image.Text(MB_PROPERTY_NAME) + '\0';
        RequestGetProperty(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
    }
    if (pending & MB_PENDING_GET_PARAM)
        RequestGetSystemParameter(m_Image.Text(MB_PARAM_NAME));
}

void CModbusTranslator::HandleWriteSingleReg()
{
    SetKorError(0);
    m_Request.uPending = 0;
    const int a = m_Request.uAddress;
    const int v = m_Request.uCount;
    if (a == 1 || a == MB_OUTPUTS) {
        m_Request.uPending = MB_PENDING_IO;
        RequestSetOutputs(static_cast<uint32_t>(v) * 256);
    } else if (a == MB_HEAD_BIT3 - 1 || a == MB_HEAD_BIT3) {
        m_Request.uPending = MB_PENDING_MOUNT;
        RequestNetworkMount();
    } else if (a == MB_MARK_STATUS - 1 || a == MB_MARK_STATUS) {
        if (v == 1) {
            m_Request.bWaitForEnd = 0;
            m_Request.uPending = MB_PENDING_START;
            RequestStartMarking();
        } else if (v == 2) {
            m_Request.uPending = MB_PENDING_ABORT;
            RequestAbortMark();
        } else {
            SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_SINGLE);
        }
    } else {
        SendException(MB_EXC_ILLEGAL_ADDRESS, MB_FC_WRITE_SINGLE);
    }
}

void CModbusTranslator::RefuseWrite(int iKorError, const char* pszMessage)
{
    SetKorError(iKorError);
    SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_MULTIPLE);
    LogError("%s%s", kWriteMulti, pszMessage);
}

void CModbusTranslator::HandleWriteMultipleReg(const unsigned char* pValues)
{
    SetKorError(0);
    m_Request.uPending = 0;
    const int count = m_Request.iByteCount;
    if (count != 2 * m_Request.uCount || count != RequestLength() - 7) {
        SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_MULTIPLE);
        LogError("%s  Bytecount does not match register count", kWriteMulti);
        return;
    }
    bool bValid = true;
    switch (m_Request.uAddress) {
    case MB_TIME:
        if (count > MB_TIME_WRITE_MAX) {
            bValid = false;
        } else if (count < MB_TIME_SIZE) {
            SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_MULTIPLE);
        } else if (!IsRealDate(pValues)) {
            RefuseWrite(ERR_TIME_NOT_SET, "  Set Time: no such date");
        } else {
            const bool bSet = SetHostClock(pValues);
            m_Request.uPending = MB_PENDING_SET_TIME;
            OnSetTime(bSet ? HOST_TIME_CODE : 0);
        }
        break;
    case MB_FILENAME:
    case MB_NETWORK_FILE:
        if (count > MB_FILENAME_SIZE) {
            bValid = false;
        } else if (!EndsWithNul(pValues, count)) {
            RefuseWrite(ERR_NOT_TERMINATED, m_Request.uAddress == MB_FILENAME
                                                ? "  Load File: String is not null-terminated"
                                                : "  Load Network File: String is not null-terminated");
        } else {
            m_Request.uPending = MB_PENDING_FILE;
            RequestLoadFile(pValues, count, m_Request.uAddress == MB_FILENAME ? 0 : 1);
        }
        break;
    case MB_OBJECT_NAME: bValid = count <= MB_FILENAME_SIZE && (WriteObjectBlock(pValues, count), true); break;
    case MB_PROPERTY_NAME:
    case MB_PROPERTY_VALUE: {
        const bool bName = m_Request.uAddress == MB_PROPERTY_NAME;
        const int size = bName ? MB_PROPERTY_NAME_SIZE : MB_PROPERTY_VALUE_SIZE;
        if (count > size) {
            bValid = false;
        } else if (!EndsWithNul(pValues, count)) {
            RefuseWrite(ERR_NOT_TERMINATED, "   Set File Prop : String is not null-terminated");
        } else {
            m_Image.PutText(m_Request.uAddress, size, pValues, count);
            if (bName)
                SendWriteResponse();
            else if (m_Image.IsEmpty(MB_OBJECT_NAME) || m_Image.IsEmpty(MB_PROPERTY_NAME))
                RefuseWrite(ERR_EMPTY_PROPERTY_TEXT, "   Set File Prop : Object name or property name is null");
            else
                SendPropertyEdit();
        }
        break;
    }
    case MB_PARAM_NAME: bValid = count <= MB_PARAM_NAME_SIZE + MB_PARAM_VALUE_SIZE && (WriteParamBlock(pValues, count), true); break;
    case MB_PARAM_VALUE:
        if (count > MB_PARAM_VALUE_SIZE) {
            bValid = false;
        } else if (!EndsWithNul(pValues, count)) {
            RefuseWrite(ERR_NOT_TERMINATED, "   Set System Params Param Value: String is not null-terminated");
        } else {
            m_Image.PutText(MB_PARAM_VALUE, MB_PARAM_VALUE_SIZE, pValues, count);
            if (m_Image.IsEmpty(MB_PARAM_NAME) || m_Image.IsEmpty(MB_PARAM_VALUE)) {
                RefuseWrite(ERR_PARAM_REFUSED, "   Set System Params : Invalid Data");
            } else {
                m_Request.uPending = MB_PENDING_SET_PARAM;
                RequestSetSystemParameter(m_Image.Text(MB_PARAM_NAME), m_Image.Text(MB_PARAM_VALUE));
            }
        }
        break;
    default: bValid = false; break;
    }
    if (!bValid) {
        LogStdout("No Valid Address\n");
        SendException(MB_EXC_ILLEGAL_ADDRESS, MB_FC_WRITE_MULTIPLE);
        LogError("%s   Invalid Address", kWriteMulti);
    }
}

// Up to 40 bytes the object name; up to 88 also the property name (from
// byte 40); more also the value (from byte 88), which edits the property.
void CModbusTranslator::WriteObjectBlock(const unsigned char* pValues, int iCount)
{
    const int propertyAt = MB_OBJECT_NAME_SIZE;
    const int valueAt = MB_OBJECT_NAME_SIZE + MB_PROPERTY_NAME_SIZE;
    if (!EndsWithNul(pValues, iCount)) {
        RefuseWrite(ERR_NOT_TERMINATED,
                    iCount <= propertyAt ? "   Set File Prop Object Name: String is not null-terminated"
                    : iCount <= valueAt  ? "   Set File Prop Prop Name: String is not null-terminated"
                                         : "   Set File Prop Prop Value: String is not null-terminated");
        return;
    }
    if (iCount > valueAt && (pValues[0] == 0 || pValues[propertyAt] == 0 || pValues[valueAt] == 0)) {
        RefuseWrite(ERR_EMPTY_PROPERTY_TEXT, "   Set File Prop : String starts with Null ");
        return;
    }
    m_Image.PutText(MB_OBJECT_NAME, MB_OBJECT_NAME_SIZE, pValues, iCount < propertyAt ? iCount : propertyAt);
    if (iCount > propertyAt)
        m_Image.PutText(MB_PROPERTY_NAME, MB_PROPERTY_NAME_SIZE, pValues + propertyAt,
                        (iCount < valueAt ? iCount : valueAt) - propertyAt);
    if (iCount <= valueAt) {
        SendWriteResponse();
        return;
    }
    m_Image.PutText(MB_PROPERTY_VALUE, MB_PROPERTY_VALUE_SIZE, pValues + valueAt, iCount - valueAt);
    SendPropertyEdit();
}

// Up to 88 bytes the name; more also the value (from byte 88), which is set.
void CModbusTranslator::WriteParamBlock(const unsigned char* pValues, int iCount)
{
    const int valueAt = MB_PARAM_NAME_SIZE;
    if (!EndsWithNul(pValues, iCount)) {
        if (iCount <= valueAt)
            LogStdout("NULL Term Error\n");
        RefuseWrite(ERR_NOT_TERMINATED, iCount <= valueAt
                                            ? "   Set System Params Param Name: String is not null-terminated"
                                            : "   Set System Params Param Value: String is not null-terminated");
        return;
    }
    if (iCount <= valueAt) {
        m_Image.PutText(MB_PARAM_NAME, MB_PARAM_NAME_SIZE, pValues, iCount);
        SendWriteResponse();
        return;
    }
    if (pValues[0] == 0 || pValues[valueAt] == 0) {
        RefuseWrite(ERR_PARAM_REFUSED, "   Set System Params: Invalid Data");
        return;
    }
    m_Image.PutText(MB_PARAM_NAME, MB_PARAM_NAME_SIZE, pValues, valueAt);
    m_Image.PutText(MB_PARAM_VALUE, MB_PARAM_VALUE_SIZE, pValues + valueAt, iCount - valueAt);
    m_Request.uPending = MB_PENDING_SET_PARAM;
    RequestSetSystemParameter(m_Image.Text(MB_PARAM_NAME), m_Image.Text(MB_PARAM_VALUE));
}

void CModbusTranslator::SendPropertyEdit()
{
    std::string block = std::string(m_Image.Text(MB_OBJECT_NAME)) + '\0' + m_Image.Text(MB_PROPERTY_NAME) + '\0' +
                        m_Image.Text(MB_PROPERTY_VALUE) + '\0';
    m_Request.uPending = MB_PENDING_EDIT_PROPERTY;
    RequestEditProperty(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
}

// ---------------------------------------------------------------------------
// End of mark, time.

void CModbusTranslator::EndOfMarkPayload(unsigned char* p) const
{
    memset(p, 0, MB_EOM_PAYLOAD_SIZE);
    PutBE16(p, m_Record.uStatus);
    PutBE32(p + 4, m_Record.uServoStatus);
    PutBE32(p + 8, m_Record.uCurrentPiece);
    PutBE32(p + 12, m_Record.uTicks);
    PutBE32(p + 16, m_Record.uMarkCount);
    PutBE32(p + 20, m_Record.uTickMin);
    PutBE32(p + 24, m_Record.uTickMax);
}

void CModbusTranslator::ReportEndOfMark(bool bSend)
{
    m_Image.Put16(MB_MARK_STATUS, m_Record.uStatus);
    m_Image.Put32(MB_MARK_COUNT, m_Record.uMarkCount);
    m_Image.Put32(MB_CURRENT_PIECE, m_Record.uCurrentPiece);
    m_Image.Put32(MB_TICKS, m_Record.uTicks);
    m_Image.Put32(MB_TICK_MIN, m_Record.uTickMin);
    m_Image.Put32(MB_TICK_MAX, m_Record.uTickMax);
    m_Image.Put32(MB_SERVO_STATUS, m_Record.uServoStatus);
    if (!bSend)
        return;
    unsigned char payload[MB_EOM_PAYLOAD_SIZE];
    EndOfMarkPayload(payload);
    SendUserPayload(payload, sizeof(payload));
}

void CModbusTranslator::RestartRecord(uint32_t uMarkCount)
{
    m_bAbortKept = 0;
    m_Record = SModbusMarkRecord();
    m_Record.uStatus = 1;
    m_Record.uMarkCount = uMarkCount;
}

void CModbusTranslator::PutTimeFields(const struct tm& t, int iMillis)
{
    const int fields[8] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_wday, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, iMillis};
    for (int i = 0; i < 8; ++i)
        m_Image.Put16(MB_TIME + 2 * i, static_cast<uint32_t>(fields[i]));
}

void CModbusTranslator::ReportHostTime()
{
    const time_t now = GetSystemClock();
    struct tm t = {};
    localtime_r(&now, &t);
    const uint32_t year = static_cast<uint32_t>(t.tm_year + 1900), month = static_cast<uint32_t>(t.tm_mon + 1);
    OnGetTime(HOST_TIME_CODE, year | (month << 16), static_cast<uint32_t>(t.tm_wday) | (static_cast<uint32_t>(t.tm_mday) << 16),
              static_cast<uint32_t>(t.tm_hour) | (static_cast<uint32_t>(t.tm_min) << 16), static_cast<uint32_t>(t.tm_sec));
}

namespace {

bool IsLeapYear(int iYear) { return (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0; }

}  // namespace

// mktime would carry a month 13 or a day 40 into the next year or month.
bool CModbusTranslator::IsRealDate(const unsigned char* pFields)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = static_cast<int>(GetBE16(pFields));
    const int month = static_cast<int>(GetBE16(pFields + 2));
    const int day = static_cast<int>(GetBE16(pFields + 6));
    if (month < 1 || month > 12 || day < 1)
        return false;
    const int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day <= days && GetBE16(pFields + 8) <= 23 && GetBE16(pFields + 10) <= 59 && GetBE16(pFields + 12) <= 59;
}

bool CModbusTranslator::SetHostClock(const unsigned char* pFields)
{
    if (!IsRealDate(pFields))
        return false;
    struct tm t = {};
    t.tm_year = static_cast<int>(GetBE16(pFields)) - 1900;
    t.tm_mon = static_cast<int>(GetBE16(pFields + 2)) - 1;
    t.tm_mday = static_cast<int>(GetBE16(pFields + 6));
    t.tm_hour = static_cast<int>(GetBE16(pFields + 8));
    t.tm_min = static_cast<int>(GetBE16(pFields + 10));
    t.tm_sec = static_cast<int>(GetBE16(pFields + 12));
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1) || SetSystemClock(when) != 0)
        return false;
    struct tm utc = {};
    gmtime_r(&when, &utc);
    PutTimeFields(utc, 0);
    return true;
}

void CModbusTranslator::AskCurrentFile()
{
    ++m_nAwaitCurrentFile;
    RequestCurrentFile();
}

// ---------------------------------------------------------------------------
// Local file operations.

namespace {

// The first NUL-terminated text of the data, and where the next one starts.
const char* NextText(const unsigned char* pData, int iLength, int* pAt, int* pTextLength)
{
    if (*pAt >= iLength) {
        *pTextLength = 0;
        return "";
    }
    const char* p = reinterpret_cast<const char*>(pData + *pAt);
    *pTextLength = TextLength(pData + *pAt, iLength - *pAt);
    *pAt += *pTextLength + 1;
    return p;
}

// A peer's name joined to the file store, which it must not leave, links
// followed or not.
bool StoreName(const char* pName, int iLength, CString* pPath)
{
    return JoinFolderName(kFilestore, pName, iLength, pPath) && IsResolvedInside(pPath->m_pData, kFilestore);
}

bool SetOwnerAndMode(const char* pszPath, mode_t mode)
{
    return SysChmod(pszPath, mode) == 0 && SysChown(pszPath, kFileOwner, static_cast<gid_t>(-1)) == 0;
}

}  // namespace

void CModbusTranslator::DeleteFile(const unsigned char* pData, int iLength)
{
    int at = 0, n = 0;
    const char* pName = NextText(pData, iLength, &at, &n);
    CString path;
    const bool ok = StoreName(pName, n, &path) && CFile::Remove(path.m_pData);
    SendUserReply(ok ? MB_REPLY_OK : MB_REPLY_DELETE_FAILED);
}

void CModbusTranslator::CopyFile(const unsigned char* pData, int iLength, bool bMove)
{
    int at = 0, nFrom = 0, nTo = 0;
    const char* pFrom = NextText(pData, iLength, &at, &nFrom);
    const char* pTo = NextText(pData, iLength, &at, &nTo);
    CString from, to;
    bool ok = StoreName(pFrom, nFrom, &from) && StoreName(pTo, nTo, &to);
    if (ok)
        ok = bMove ? CFile::Rename(from.m_pData, to.m_pData) != FALSE : CFile::Copy(from.m_pData, to.m_pData) > 0;
    ok = ok && SetOwnerAndMode(to.m_pData, 0770);
    SendUserReply(ok ? MB_REPLY_OK : MB_REPLY_COPY_FAILED);
}

void CModbusTranslator::MakeDirectory(const unsigned char* pData, int iLength)
{
    int at = 0, n = 0;
    const char* pName = NextText(pData, iLength, &at, &n);
    CString path;
    const bool ok = StoreName(pName, n, &path) && SysMkdir(path.m_pData, 0770) == 0 &&
                    SetOwnerAndMode(path.m_pData, 0777);
    SendUserReply(ok ? MB_REPLY_OK : MB_REPLY_MKDIR_FAILED);
}

void CModbusTranslator::FreeFileList()
{
    std::string().swap(Peer().strFileList);
    Peer().nFilePackets = 0;
    Peer().bFileListBuilt = 0;
}

void CModbusTranslator::BuildFileList()
{
    FreeFileList();
    CFileSystemData listing(kFilestore);
    int length = 0;
    const char* p = listing.Build(&length);
    for (int at = 0; p && at + FSENTRY_HEADER_BYTES <= length;) {
        const unsigned char* entry = reinterpret_cast<const unsigned char*>(p + at);
        const int n = static_cast<int>(GetU16(entry + 10));
        if (n > 0 && at + FSENTRY_HEADER_BYTES + n <= length) {
            if (GetU16(entry + 4) == FSENTRY_DIRECTORY)
                Peer().strFileList += '/';
            Peer().strFileList.append(p + at + FSENTRY_HEADER_BYTES, TextLength(entry + FSENTRY_HEADER_BYTES, n));
            Peer().strFileList += kRecordSeparator;
        }
        at += FSENTRY_HEADER_BYTES + n;
    }
    Peer().nFilePackets = static_cast<int>(Peer().strFileList.size() / MB_FILE_PACKET_DATA);
    Peer().bFileListBuilt = 1;
    SendFileListPacket(0);
}

void CModbusTranslator::SendFileListPacket(int iPacket)
{
    const int size = static_cast<int>(Peer().strFileList.size());
    // An empty list is the one packet 0 with no data.
    const int packets = size == 0 ? 1 : Peer().nFilePackets + (size % MB_FILE_PACKET_DATA ? 1 : 0);
    if (!Peer().bFileListBuilt || iPacket < 0 || iPacket >= packets) {
        SendUserReply(MB_REPLY_UNKNOWN);
        return;
    }
    const int from = iPacket * MB_FILE_PACKET_DATA;
    const int n = size - from < MB_FILE_PACKET_DATA ? size - from : MB_FILE_PACKET_DATA;
    int at = BeginUserFrame(m_Request.header[7], static_cast<int>(GetBE16(m_Request.user)), 0);
    PutBE16(m_Reply + at, static_cast<uint32_t>(iPacket));
    PutBE16(m_Reply + at + 2, static_cast<uint32_t>(Peer().nFilePackets));
    at += 4;
    for (int i = 0; i < n; ++i) {
        const char c = Peer().strFileList[from + i];
        m_Reply[at + i] = c == kRecordSeparator ? 0 : static_cast<unsigned char>(c);
    }
    SendFrame(at + n);
    if (iPacket == packets - 1)
        FreeFileList();
}

// ---------------------------------------------------------------------------
// The marking program's answers.

// Result 0 refuses (the head in use, or not in standalone mode), result 1
// reports no marking; 0 means neither.
int CModbusTranslator::StartCode(uint32_t uResult, uint32_t uInfo) const
{
    if (uResult == 0)
        return static_cast<int32_t>(uInfo) == FILE_ERROR_STANDALONE_MARKING ? ERR_HEAD_IN_USE : ERR_NOT_STANDALONE;
    return uResult == 1 ? ERR_MARKING_NOT_DONE : 0;
}

int CModbusTranslator::PropertyCode(uint32_t uResult, uint32_t uInfo) const
{
    if (uResult == 1)
        return ERR_NO_MARK_FILE;
    if (uResult == 0)
        return StartCode(uResult, uInfo);
    return uResult == 2 && uInfo == 0 ? ERR_INVALID_PROPERTY : 0;
}

void CModbusTranslator::OnTemperatures(float, float fFront, float fRear, int bFrontHot, int bRearHot)
{
    const uint32_t front = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int>(fFront * 10)));
    const uint32_t rear = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int>(fRear * 10)));
    if (IsUserRequest()) {
        unsigned char payload[8];
        PutBE16(payload, front);
        PutBE16(payload + 2, rear);
        PutBE16(payload + 4, bFrontHot ? 1 : 0);
        PutBE16(payload + 6, bRearHot ? 1 : 0);
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    m_Image.Put16(MB_TEMP_FRONT, front);
    m_Image.Put16(MB_TEMP_REAR, rear);
    m_Image.Put16(MB_TEMP_FRONT_OT, bFrontHot ? 1 : 0);
    m_Image.Put16(MB_TEMP_REAR_OT, bRearHot ? 1 : 0);
    Complete(MB_PENDING_TEMPERATURES, 0);
}

void CModbusTranslator::OnLoadFile(uint32_t uResult, int iNameLength, const unsigned char* pName, uint32_t uInfo)
{
    const bool bBusy = uResult == 0 && uInfo == FILE_RESULT_MARKING;
    const bool bCurrent = !bBusy && uInfo == CURRENT_FILE_ANSWER && m_nAwaitCurrentFile > 0;
    if (bCurrent)
        --m_nAwaitCurrentFile;
    const int nameLength = pName && iNameLength > 0 ? TextLength(pName, iNameLength) : 0;
    const bool bLoaded = !bBusy && !bCurrent && uResult != 0;
    if (bLoaded) {
        m_Record = SModbusMarkRecord();
        m_Record.uMarkCount = 0;
        m_bAbortKept = 0;
        m_bMarkDone = 0;
    }
    if (IsUserRequest()) {
        if (bBusy)
            SendUserReply(ERR_HEAD_IN_USE);
        else if (bCurrent && nameLength > 0)
            SendUserPayload(pName, nameLength);
        else if (bCurrent)
            SendUserReply(ERR_MARKING_NOT_DONE);
        else
            SendUserReply(bLoaded ? MB_REPLY_OK : MB_REPLY_LOAD_REFUSED);
        return;
    }
    if (bBusy) {
        Fail(MB_PENDING_FILE, MB_EXC_BUSY);
    } else if (bCurrent) {
        m_Image.PutText(MB_FILENAME, MB_FILENAME_SIZE, pName, nameLength);
        Complete(MB_PENDING_FILE, 0);
    } else if (bLoaded) {
        Complete(MB_PENDING_FILE, 0);
    } else {
        Fail(MB_PENDING_FILE, MB_EXC_ILLEGAL_VALUE);
    }
}

void CModbusTranslator::OnStartMarking(uint32_t uResult, uint32_t uInfo)
{
    const int code = StartCode(uResult, uInfo);
    if (code == 0)
        RestartRecord(uInfo);
    else
        m_bMarkDone = 1;  // refused: nothing is running
    if (IsUserRequest()) {
        if (code != 0) {
            SendUserReply(code);
        } else if (!m_Request.bWaitForEnd) {
            unsigned char payload[4];
            PutBE32(payload, uInfo);
            SendUserPayload(payload, sizeof(payload));
        } else {
            // The record goes at the end of the mark; the requests behind
            // this one do not wait for it.
            m_Queue.Hold(MB_HELD_END_OF_MARK, m_Request, 0);
            m_Request.bLive = 0;
        }
        return;
    }
    if (code != 0)
        SetKorError(code);
    Complete(MB_PENDING_START, MB_EXC_ILLEGAL_FUNCTION);
}

void CModbusTranslator::OnMarkComplete(uint32_t uResult, uint32_t uInfo)
{
    const int code = uResult == 0 && uInfo == 0 ? 0 : StartCode(uResult, uInfo);
    m_bMarkDone = 1;  // a mark that ended is not running
    if (code != 0)
        SetKorError(code);
    if (IsWaitingForEndOfMark() && !m_bAbortKept)
        m_Record.uStatus = 0;
    AnswerEndOfMarkWait(code);
}

void CModbusTranslator::OnLogMessage(const unsigned char* pText, uint32_t, int iLength)
{
    if (m_bWebComm)
        SendUnsolicited(MB_SUB_LOG_LINE, pText, iLength, true);
}

void CModbusTranslator::OnFileSpace(long long llUsed, long long llFree)
{
    const uint32_t used = static_cast<uint32_t>(llUsed);
    const uint32_t available = static_cast<uint32_t>(llFree);
    if (IsUserRequest()) {
        if (llUsed == 0 && llFree == 0) {
            SendUserReply(MB_REPLY_NO_SPACE_FIGURES);
            return;
        }
        unsigned char payload[8];
        PutBE32(payload, used);
        PutBE32(payload + 4, available);
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    m_Image.Put32(MB_SPACE_USED, used);
    m_Image.Put32(MB_SPACE_FREE, available);
}

void CModbusTranslator::OnNetworkMount(uint32_t uResult, uint32_t uInfo)
{
    const int code = uResult == 0 ? StartCode(uResult, uInfo) : uResult == 1 ? ERR_MOUNT_FAILED : 0;
    if (IsUserRequest()) {
        SendUserReply(code);
        return;
    }
    if (code != 0)
        SetKorError(code);
    Complete(MB_PENDING_MOUNT, MB_EXC_ILLEGAL_FUNCTION);
}

// An abort of a running mark brings two reports: the engine's, then the
// end status after the aborted piece's record. The first one that answers
// a request answers it; the status stays 2 through the piece's record.
void CModbusTranslator::OnAbortMark(uint32_t uWord1)
{
    if (!m_bMarkDone) {
        m_Record.uServoStatus = uWord1;
        m_Record.uStatus = 2;
        m_bAbortKept = 1;
    } else if (m_bAbortKept) {
        m_bAbortKept = 0;
        AnswerEndOfMarkWait(0);
    }
    m_bMarkDone = 1;
    const bool bUser = IsUserRequest();
    ReportEndOfMark(bUser);
    if (!bUser)
        Complete(MB_PENDING_ABORT, 0);
}

void CModbusTranslator::OnIOState(uint32_t uWord1, uint32_t uWord2)
{
    // Answers of the user function's input wait and I/O control. A refusal
    // (all bits set) answers a user request by the same bits too: the master
    // would otherwise wait for a reply that never comes.
    const bool bRefused = uWord1 == 0xFFFFFFFFu;
    if ((uWord1 & (IO_ACCESS_WAIT | IO_ACCESS_WRITE_IOWORD)) && (!bRefused || IsUserRequest())) {
        if (!m_Request.bLive)
            return;
        int code = MB_REPLY_OK;
        if ((uWord1 & IO_ACCESS_WAIT) && (uWord1 & 0x08)) {
            code = ERR_WAIT_TIMEOUT;
            SetKorError(code);
        }
        SendUserReply(code);
        return;
    }
    if (IsUserRequest())
        return;
    if (uWord1 == 0xFFFFFFFFu && uWord2 == 0xFFFFFFFFu) {
        Fail(MB_PENDING_IO, MB_EXC_BUSY);
        return;
    }
    if (uWord1 & IO_ACCESS_READ)
        m_Image.Put16(MB_INPUTS, uWord2 & 0xFF);
    if (uWord1 & (IO_ACCESS_READ | IO_ACCESS_WRITE)) {
        m_Image.Put16(MB_OUTPUTS, (uWord2 >> 8) & 0xFF);
        Complete(MB_PENDING_IO, 0);
    }
}

void CModbusTranslator::OnEndOfMark(const uint32_t* pWords)
{
    m_Record.uServoStatus = pWords[1];
    m_Record.uCurrentPiece = pWords[2];
    m_Record.uTicks += pWords[3];
    m_Record.uMarkCount = pWords[4];
    m_Record.uTickMin = pWords[5];
    m_Record.uTickMax = pWords[6];
    if (!m_bAbortKept)
        m_Record.uStatus = m_Record.uMarkCount != 0 && m_Record.uMarkCount == m_Record.uCurrentPiece ? 0 : 1;
    ReportEndOfMark(false);
    if (m_bWebComm) {
        unsigned char payload[MB_EOM_PAYLOAD_SIZE];
        EndOfMarkPayload(payload);
        SendUnsolicited(MB_SUB_END_OF_MARK, payload, sizeof(payload), true);
    }
}

void CModbusTranslator::OnEditProperty(uint32_t uResult, uint32_t uInfo)
{
    const int code = PropertyCode(uResult, uInfo);
    if (IsUserRequest()) {
        SendUserReply(code);
        return;
    }
    if (code != 0)
        SetKorError(code);
    Complete(MB_PENDING_EDIT_PROPERTY, code == ERR_HEAD_IN_USE ? MB_EXC_BUSY : MB_EXC_ILLEGAL_VALUE);
}

void CModbusTranslator::OnGetProperty(uint32_t uResult, uint32_t uInfo, int iLength, const unsigned char* pValue)
{
    const int code = PropertyCode(uResult, uInfo);
    const bool bFound = uResult == 2 && uInfo != 0;
    if (iLength < 0 || !pValue)
        iLength = 0;
    if (IsUserRequest()) {
        if (bFound)
            SendUserPayload(pValue, iLength);
        else
            SendUserReply(code);
        return;
    }
    if (bFound)
        m_Image.PutText(MB_PROPERTY_VALUE, MB_PROPERTY_VALUE_SIZE, pValue, iLength);
    if (code != 0)
        SetKorError(code);
    Complete(MB_PENDING_GET_PROPERTY, code == ERR_HEAD_IN_USE ? MB_EXC_BUSY : MB_EXC_ILLEGAL_VALUE);
}

void CModbusTranslator::OnGetSystemParameter(uint32_t uFound, int iLength, const unsigned char* pValue)
{
    if (iLength < 0 || !pValue)
        iLength = 0;
    if (IsUserRequest()) {
        if (uFound)
            SendUserPayload(pValue, iLength);
        else
            SendUserReply(MB_REPLY_NO_PARAM);
        return;
    }
    if (uFound)
        m_Image.PutText(MB_PARAM_VALUE, MB_PARAM_VALUE_SIZE, pValue, iLength);
    else
        SetKorError(ERR_PARAM_NOT_FOUND);
    Complete(MB_PENDING_GET_PARAM, MB_EXC_BUSY);
}

void CModbusTranslator::OnSetSystemParameter(uint32_t uWord1, uint32_t)
{
    if (IsUserRequest()) {
        SendUserReply(uWord1 == 0 ? static_cast<int>(ERR_PARAM_REFUSED) : static_cast<int>(MB_REPLY_OK));
        return;
    }
    // A refused value is not printed: it may be a password.
    if (uWord1 == 0)
        SetKorError(ERR_PARAM_REFUSED);
    Complete(MB_PENDING_SET_PARAM, MB_EXC_ILLEGAL_VALUE);
}

void CModbusTranslator::OnGetTime(int iCode, uint32_t uWord4, uint32_t uWord8, uint32_t uWord12, uint32_t uWord16)
{
    const bool bValid = (iCode & HOST_TIME_CODE) != 0;
    if (bValid) {
        const uint32_t words[4] = {uWord4, uWord8, uWord12, uWord16};
        for (int i = 0; i < 8; ++i)
            m_Image.Put16(MB_TIME + 2 * i, (words[i / 2] >> (16 * (i % 2))) & 0xFFFF);
    }
    if (!IsUserRequest())
        return;
    if (bValid)
        SendUserPayload(m_Image.Bytes(MB_TIME), MB_TIME_SIZE);
    else
        SendUserReply(MB_REPLY_TIME_NOT_READ);
}

void CModbusTranslator::OnSetTime(int iCode)
{
    const bool bSet = (iCode & HOST_TIME_CODE) != 0;
    if (IsUserRequest()) {
        SendUserReply(bSet ? MB_REPLY_OK : MB_REPLY_TIME_NOT_SET);
        return;
    }
    if (!bSet)
        SetKorError(ERR_TIME_NOT_SET);
    Complete(MB_PENDING_SET_TIME, MB_EXC_BUSY);
}

void CModbusTranslator::OnGetTimeZone(int iCode, const char* pszZone)
{
    if (!IsUserRequest())
        return;
    const int n = pszZone ? static_cast<int>(strnlen(pszZone, TIME_ZONE_TEXT_SIZE)) : 0;
    if ((iCode & HOST_TIME_CODE) && n > 0)
        SendUserPayload(reinterpret_cast<const unsigned char*>(pszZone), n);
    else
        SendUserReply(MB_REPLY_ZONE_NOT_READ);
}

void CModbusTranslator::OnSetTimeZone(int iCode)
{
    if (IsUserRequest())
        SendUserReply((iCode & HOST_TIME_CODE) ? MB_REPLY_OK : MB_REPLY_ZONE_NOT_SET);
}

void CModbusTranslator::OnUptime(uint32_t uSeconds)
{
    if (IsUserRequest()) {
        unsigned char payload[4];
        PutBE32(payload, uSeconds);
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    m_Image.Put32(MB_UPTIME, uSeconds);
    Complete(MB_PENDING_UPTIME, 0);
}

void CModbusTranslator::OnReboot()
{
    if (IsUserRequest())
        SendUserReply(MB_REPLY_OK);
}

void CModbusTranslator::OnHeadStatus(uint32_t uState, uint32_t uProgram)
{
    if (uProgram == PROGRAM_ID_IGNORED) {
        sched_yield();
        return;
    }
    const uint32_t values[4] = {uProgram == MARKER_PROGRAM_ID ? 1u : 2u, uState & 1, (uState >> 1) & 1, (uState >> 3) & 1};
    if (IsUserRequest()) {
        const unsigned char payload[4] = {static_cast<unsigned char>(values[0]), static_cast<unsigned char>(values[1]),
                                          static_cast<unsigned char>(values[2]), static_cast<unsigned char>(values[3])};
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    for (int i = 0; i < 4; ++i)
        m_Image.Put16(MB_HEAD_PROGRAM + 2 * i, values[i]);
    Complete(MB_PENDING_HEAD_STATUS, 0);
}

void CModbusTranslator::OnCommSettings(uint32_t uUserFunction, uint32_t uCommType)
{
    const long code = static_cast<int32_t>(uUserFunction);
    if (IsUsableUserFunction(code))
        m_iUserFunction = static_cast<int>(code);
    else
        LogRefusedUserFunction(code, m_iUserFunction);
    m_bWebComm = uCommType == 2;
}

void CModbusTranslator::OnFormatFilestore(uint32_t uResult, uint32_t)
{
    if (!IsUserRequest())
        return;
    if (static_cast<int32_t>(uResult) == FORMAT_BUSY)
        SendUserReply(ERR_HEAD_IN_USE);
    else if (uResult == FORMAT_DONE)
        SendUserReply(MB_REPLY_OK);
}

void CModbusTranslator::OnIOChange(uint32_t uInputs, uint32_t)
{
    const unsigned char payload[8] = {static_cast<unsigned char>(uInputs & 0xFF), 0xFF, 0, 0, 0, 0, 0, 0};
    SendUnsolicited(MB_SUB_INPUT_CHANGE, payload, sizeof(payload), false);
}

void CModbusTranslator::OnUpdateStart(uint32_t uWord2)
{
    if (IsUserRequest())
        SendUserReply(uWord2 == 0 ? MB_REPLY_UPDATE_START : MB_REPLY_OK);
}

void CModbusTranslator::OnUpdatePacket(uint32_t uWord2)
{
    if (IsUserRequest())
        SendUserReply(uWord2 == 0 ? MB_REPLY_UPDATE_PACKET : MB_REPLY_OK);
}

void CModbusTranslator::OnUpdateEnd(uint32_t uWord2)
{
    if (m_bUpdateEnding && !m_bUpdateEndAnswers)
        return;
    m_bUpdateEndAnswers = 0;
    OnUpdatePacket(uWord2);
}
