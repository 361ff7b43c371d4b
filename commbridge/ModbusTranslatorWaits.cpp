#include "CModbusTranslator.h"

#include "HostProtocol.h"
#include "ModbusTranslatorCodes.h"

namespace {

// The kind of an uptime answer: the bridge's own question when one is owed.
const unsigned char kUptimeKind[4] = {DATA_MAGIC_NUM & 0xFF, DATA_MAGIC_NUM >> 8, DATA_CODE_GET_UPTIME, 0};

}  // namespace

// ---------------------------------------------------------------------------
// Input waits.

void CModbusTranslator::WaitForInputs(uint32_t uPattern, uint32_t uTimeoutMs)
{
    if (!m_Request.bLive)
        return;
    SModbusWait wait;
    wait.request = m_Request;
    wait.uPattern = uPattern & 0xFFFF;
    // The bridge holds the wait for as long as the marking program is told.
    wait.uTimeoutMs = LimitWaitTimeout(uTimeoutMs);
    wait.tAsked = CModbusQueue::Clock::now();
    m_Request.bLive = 0;
    SModbusWait givenWay;
    if (m_Queue.QueueWait(wait, &givenWay))
        AnswerWaitTimedOut(givenWay.request);
    // A wait that goes at once goes with its whole time-out.
    SendNextWait(wait.tAsked);
}

// One wait at a time goes to the marking program: it answers its own queue
// of waits in no fixed order, so two in flight could swap answers.
void CModbusTranslator::SendNextWait(CModbusQueue::Clock::time_point now)
{
    SModbusWait next;
    while (m_Queue.NextWait(now, &next)) {
        m_bSendingWait = true;
        RequestWaitDigital(next.uPattern, next.uTimeoutMs);
        m_bSendingWait = false;
    }
}

void CModbusTranslator::AnswerWaitTimedOut(const SModbusRequest& wait)
{
    const SModbusRequest saved = m_Request;
    m_Request = wait;
    SetKorError(ERR_WAIT_TIMEOUT);
    SendUserReply(ERR_WAIT_TIMEOUT);
    m_Request = saved;
}

void CModbusTranslator::AnswerTargetFailed(const SModbusRequest& request)
{
    if (!request.bLive)
        return;
    const SModbusRequest saved = m_Request;
    m_Request = request;
    SendException(MB_EXC_TARGET_FAILED, m_Request.header[7]);
    m_Request = saved;
}

// An input wait's answer carries the inputs it waited for: it is the wait
// in flight's when they are its own, else a late one nobody waits for. A
// refusal carries none: it is the wait's when no other I/O access awaits one.
bool CModbusTranslator::BeginWaitAnswer(const unsigned char* pMessage, int iLength)
{
    m_bWaitAnswered = false;
    if (iLength < DATA_HEADER_SIZE || GetU16(pMessage) != DATA_MAGIC_NUM || GetU16(pMessage + 2) != DATA_CODE_IO_ACCESS)
        return false;
    const uint32_t word1 = GetU32(pMessage + 4);
    const bool bRefused = word1 == 0xFFFFFFFFu;
    if (bRefused ? !m_Queue.IsWaitInFlight() || m_Queue.IsAwaited(m_uAnswerKind) : !(word1 & IO_ACCESS_WAIT))
        return false;
    SModbusRequest wait;
    m_bWaitAnswered = m_Queue.AnswerWait(GetU32(pMessage + 8) & 0xFFFF, bRefused, &wait);
    m_uAnswerOwner = wait.bLive ? wait.uSerial : 0;
    m_Saved = m_Request;
    m_bSwapped = 1;
    m_Request = wait.bLive ? wait : SModbusRequest();
    return true;
}

// ---------------------------------------------------------------------------
// A lost answer.

// The marking program answers each pipe in order: the answer to a cheap
// question of another kind shows that what was owed before it will not come.
void CModbusTranslator::AskProbe()
{
    if (!m_Queue.IsOwedOn(true))
        return;
    m_Queue.BeginProbe();
    m_bProbing = true;
    if (m_Queue.IsOwed(CModbusQueue::KindOf(kUptimeKind, sizeof(kUptimeKind))))
        RequestHeadStatus();
    else
        RequestUptime();
    m_bProbing = false;
}

// Answers carry only their kind: while one of a kind is owed on the main
// pipe, the next answer of that kind would be taken for the owed one and
// the new request would wait in vain, and be owed in turn. Its message
// waits here instead, until the owed answer comes or is forgotten.
bool CModbusTranslator::HoldRequest(const void* pMessage, int iLength, int bUrgent)
{
    if (bUrgent || m_bSendingDeferred || m_bSendingWait || m_bProbing || m_bSwapped || !m_Request.bLive ||
        m_Request.uSerial == 0 || m_Request.uSerial != m_Queue.InFlight())
        return false;
    const unsigned char* message = static_cast<const unsigned char*>(pMessage);
    if (!m_Queue.IsDeferring() && !m_Queue.IsOwed(CModbusQueue::KindOf(message, iLength), true))
        return false;
    return m_Queue.Defer(m_Request.uSerial, pMessage, iLength);
}

void CModbusTranslator::SendDeferred()
{
    if (!m_Queue.IsDeferring() || m_bSwapped)
        return;
    const uint32_t serial = m_Request.bLive ? m_Request.uSerial : 0;
    int length = 0;
    while (m_Queue.TakeDeferred(serial, m_DeferredMessage, &length)) {
        m_bSendingDeferred = true;
        Send(m_DeferredMessage, length, 1, 0);
        m_bSendingDeferred = false;
    }
}
