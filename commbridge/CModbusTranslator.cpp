#include "CModbusTranslator.h"

#include <cstdlib>
#include <cstring>

#include "BridgeConfig.h"
#include "BridgeGlobals.h"
#include "FileSystemData.h"
#include "ModbusTranslatorCodes.h"

namespace {

// The head of a format answer, for its kind.
const unsigned char kFormatKind[4] = {FILE_MAGIC_NUM & 0xFF, FILE_MAGIC_NUM >> 8, FILE_SUBTYPE_FORMAT, 0};

}  // namespace

CModbusTranslator::CModbusTranslator()
    : m_iUserFunction(ReadUserFunction()), m_bWebComm(0), m_nAwaitCurrentFile(0), m_iPeer(0), m_bAbortKept(0),
      m_bSwapped(0), m_uAnswerKind(0), m_uAnswerOwner(0), m_uSentKind(0), m_bSentUrgent(false),
      m_bSendingWait(false), m_bProbing(false), m_bWaitAnswered(false), m_bUpdateEnding(0), m_bUpdateEndAnswers(0),
      m_Reply{}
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
    if (m_UpdateEnd.iPeer == m_iPeer)
        m_UpdateEnd = SModbusRequest();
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
    if (m_bLocalAnswer)
        return;  // serial 0: no answer of the marking program is its
    m_Request.uSerial = m_Queue.Begin(m_iPeer);
    m_bUpdateEndAnswers = 0;
}

void CModbusTranslator::BeginLocalAnswer()
{
    m_InFlight = m_Request;
    m_bLocalAnswer = 1;
}

void CModbusTranslator::EndLocalAnswer()
{
    m_Request = m_InFlight;
    m_bLocalAnswer = 0;
}

void CModbusTranslator::SetAsideUpdateEnd()
{
    if (!m_Request.bLive)
        return;
    m_UpdateEnd = m_Request;
    m_Queue.Finish(m_Request.uSerial);
    m_Request.bLive = 0;
}

// Sent only while no request waits for the marking program: the download's
// answer can belong to nobody else.
void CModbusTranslator::SendUpdateEnd(bool bAnswers)
{
    const SModbusRequest saved = m_Request;
    m_Request = SModbusRequest();
    if (bAnswers && m_UpdateEnd.bLive) {
        m_Request = m_UpdateEnd;
        m_Request.uSerial = m_Queue.Begin(m_Request.iPeer);
    }
    m_UpdateEnd = SModbusRequest();
    const bool bOwned = m_Request.bLive != 0;
    ExpectUpdateEnd(bOwned);
    RequestPacketDownLoad(nullptr, 0);
    if (!bOwned)
        m_Request = saved;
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
    // The wait in flight is known by its place, not by what is expected.
    if (m_bSendingWait)
        return;
    if (m_bProbing)
        m_Queue.Expect(m_Queue.Probe(), m_uSentKind, m_bSentUrgent);
    else if (m_Request.bLive)
        m_Queue.Expect(m_Request.uSerial, m_uSentKind, m_bSentUrgent);
}

// The marking program never saw it: its answer will not come.
void CModbusTranslator::OnRequestDropped()
{
    SModbusRequest wait;
    if (m_bSendingWait && m_Queue.DropWait(&wait)) {
        AnswerTargetFailed(wait);
        return;
    }
    if (m_bProbing) {
        m_Queue.Withdraw(m_Queue.Probe(), m_uSentKind);
        m_Queue.EndProbe(false);
        return;
    }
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
    if (BeginWaitAnswer(pMessage, iLength))
        return;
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
    if (m_uAnswerOwner != 0 && m_uAnswerOwner == m_Queue.Probe())
        m_Queue.EndProbe(false);
    SendDeferred();
    if (m_bWaitAnswered) {
        m_bWaitAnswered = false;
        SendNextWait(CModbusQueue::Clock::now());
    }
}

// A request the marking program left unanswered for the bound, and an
// input wait, in flight or still queued, past its time-out and the bound,
// are answered exception 11. The bridge's own question that settles a
// lost answer ends at its bound too, and what was owed before it is
// forgotten. An answer owed on the main pipe is forgotten twice the bound
// after its message went, and the request held back by it goes.
void CModbusTranslator::CheckBound()
{
    const CModbusQueue::Clock::time_point now = CModbusQueue::Clock::now();
    m_Queue.ForgetLost(now);
    SendDeferred();
    const uint32_t expired = m_Queue.Expired(now);
    if (expired != 0 && expired == m_Queue.Probe()) {
        m_Queue.EndProbe(true);
    } else if (m_Request.bLive && expired == m_Request.uSerial) {
        LogError("MODBUS request %u not answered in time", static_cast<unsigned>(TransactionId()));
        SendException(MB_EXC_TARGET_FAILED, m_Request.header[7]);
        AskProbe();
    }
    SModbusRequest wait;
    while (m_Queue.QueuedWaitExpired(now, &wait))
        AnswerTargetFailed(wait);
    if (m_Queue.WaitExpired(now, &wait)) {
        AnswerTargetFailed(wait);
        SendNextWait(now);
    }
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

void CModbusTranslator::SendException(int iCode, int iFunction)
{
    memcpy(m_Reply, m_Request.header, 4);
    m_Reply[6] = m_Request.header[6];
    m_Reply[7] = static_cast<unsigned char>(iFunction | 0x80);
    m_Reply[8] = static_cast<unsigned char>(iCode);
    SendFrame(9);
}
