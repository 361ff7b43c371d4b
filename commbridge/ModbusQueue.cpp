/*
 * Tracks requests to the marking program by serial number and decides which request an arriving
 * answer settles. A serial handed out at the start is attached to each answer that is expected,
 * and an arriving kind is looked up oldest first. Finishing a request zeroes its serial in that
 * list instead of deleting the entries, so a late answer is absorbed and not credited to a newer
 * request. Input waits follow a separate path: they leave the in-flight place, queue here and go
 * out one at a time. No locking is done here, and time limits act only when the caller polls with
 * the current time.
 */
#include "ModbusQueue.h"

#include <cstring>

#include "HostProtocol.h"

namespace {

enum : uint32_t {
    IO_OPERATIONS = IO_ACCESS_READ | IO_ACCESS_WRITE | IO_ACCESS_WAIT | IO_ACCESS_WRITE_IOWORD,
    IO_REFUSED = 0xFF,  // the marking program's refusal answers any I/O access
    KIND_IO = (static_cast<uint32_t>(DATA_MAGIC_NUM) << 16) | DATA_CODE_IO_ACCESS,
};

uint32_t Kind(uint16_t uMagic, uint32_t uCode) { return (static_cast<uint32_t>(uMagic) << 16) | uCode; }

bool IsIoKind(uint32_t uKind) { return (uKind & 0xFFFF00FFu) == KIND_IO; }

// The test is one-sided: uWanted is what a request expects and uKind is what arrived. A refused
// I/O access names no operation, so it satisfies an expected read, write or wait alike, while an
// ordinary read answer still matches only an expected read.
bool Matches(uint32_t uWanted, uint32_t uKind)
{
    if (uWanted == uKind)
        return true;
    return IsIoKind(uWanted) && IsIoKind(uKind) && ((uKind >> 8) & 0xFF) == IO_REFUSED;
}

}  // namespace

const std::chrono::milliseconds CModbusQueue::kBound(5000);

uint32_t CModbusQueue::KindOf(const unsigned char* pMessage, int iLength)
{
    // Zero means "no kind"; Expect ignores it, so a message too short for magic and code never
    // leaves an entry behind.
    if (iLength < 4)
        return 0;
    const uint16_t magic = static_cast<uint16_t>(GetU16(pMessage));
    uint32_t code = GetU16(pMessage + 2);
    if (magic == TIME_MAGIC_NUM)
        return Kind(magic, code & (TIME_CODE_SET | TIME_CODE_ZONE));
    if (magic != DATA_MAGIC_NUM)
        return Kind(magic, code);
    // The marking program answers a head-status request with the head status.
    if (code == DATA_CODE_GET_HEAD_STATUS)
        code = DATA_CODE_HEAD_STATUS;
    // The operation goes into bits 8 to 15 of the kind, which keeps answers to different I/O
    // operations apart. All ones is tested before masking, as it would otherwise look like every
    // operation at once.
    if (code == DATA_CODE_IO_ACCESS && iLength >= 8) {
        const uint32_t word1 = GetU32(pMessage + 4);
        const uint32_t operation = word1 == 0xFFFFFFFFu ? IO_REFUSED : (word1 & IO_OPERATIONS);
        code |= operation << 8;
    }
    return Kind(magic, code);
}

bool CModbusQueue::IsUnsolicited(uint32_t uKind)
{
    return uKind == Kind(DATA_MAGIC_NUM, DATA_CODE_IO_CHANGE) || uKind == Kind(FILE_MAGIC_NUM, FILE_SUBTYPE_MARK_DONE) ||
           uKind == Kind(FILE_MAGIC_NUM, FILE_SUBTYPE_MARKLOG_LINE) || (uKind >> 16) == SAEOM_MAGIC_NUM ||
           uKind == Kind(DATA_MAGIC_NUM, DATA_CODE_COMM_SETTINGS) || uKind == Kind(DATA_MAGIC_NUM, DATA_CODE_BRIDGE_QUIT);
}

uint32_t CModbusQueue::NextSerial()
{
    // Zero is skipped on wrap-around because it stands for "none" and marks owed entries.
    if (++m_uNextSerial == 0)
        ++m_uNextSerial;
    return m_uNextSerial;
}

// Replaces whatever was in flight without finishing it, so call it only when IsBusy is false.
uint32_t CModbusQueue::Begin(int iPeer)
{
    m_iInFlightPeer = iPeer;
    m_uInFlight = NextSerial();
    m_tSent = Clock::now();
    return m_uInFlight;
}

void CModbusQueue::Remove(int i)
{
    for (int k = i + 1; k < m_nExpected; ++k)
        m_Expected[k - 1] = m_Expected[k];
    --m_nExpected;
}

void CModbusQueue::Expect(uint32_t uSerial, uint32_t uKind, bool bUrgent)
{
    if (uSerial == 0 || uKind == 0)
        return;
    // If no entry is owed, drop stays 0 and the oldest entry goes even though its request still
    // waits for it.
    if (m_nExpected == EXPECTED_MAX) {
        // Full of answers that never came: the oldest owed one goes first.
        int drop = 0;
        for (int i = 0; i < m_nExpected; ++i) {
            if (m_Expected[i].uSerial == 0) {
                drop = i;
                break;
            }
        }
        Remove(drop);
    }
    m_Expected[m_nExpected++] = SExpected{uKind, uSerial, bUrgent, ++m_uSent, Clock::now()};
}

// Searches from the newest entry back, so when a request sent two messages of one kind, the later
// one is taken out and the earlier one stays expected.
void CModbusQueue::Withdraw(uint32_t uSerial, uint32_t uKind)
{
    for (int i = m_nExpected - 1; i >= 0; --i) {
        if (m_Expected[i].uSerial == uSerial && m_Expected[i].uKind == uKind) {
            Remove(i);
            return;
        }
    }
}

uint32_t CModbusQueue::Match(uint32_t uKind)
{
    for (int i = 0; i < m_nExpected; ++i) {
        if (!Matches(m_Expected[i].uKind, uKind))
            continue;
        // Copied before Remove, which shifts the following entries down over this slot.
        const SExpected answered = m_Expected[i];
        Remove(i);
        if (answered.uSerial != 0)
            ForgetOwedBefore(answered);
        return answered.uSerial;
    }
    return 0;
}

// An answer the marking program never sent (or the bridge dropped) would
// otherwise be waited for for ever, and each later answer of its kind taken
// for the one before.
void CModbusQueue::ForgetOwedBefore(const SExpected& answered)
{
    for (int i = 0; i < m_nExpected;) {
        const SExpected& e = m_Expected[i];
        // The signed difference keeps the order right when the send counter wraps: 2 against
        // 0xFFFFFFFE gives 4, so the latter counts as earlier. After a removal i stays put, since
        // the next entry has moved into its place.
        if (e.uSerial == 0 && e.bUrgent == answered.bUrgent && static_cast<int32_t>(answered.uSent - e.uSent) > 0)
            Remove(i);
        else
            ++i;
    }
}

void CModbusQueue::Finish(uint32_t uSerial)
{
    // Serial 0 would match every owed entry and every empty held slot.
    if (uSerial == 0)
        return;
    for (int i = 0; i < m_nExpected; ++i)
        if (m_Expected[i].uSerial == uSerial)
            m_Expected[i].uSerial = 0;
    if (m_uInFlight == uSerial)
        m_uInFlight = 0;
    // Kept back, never sent: nothing of them is owed.
    if (m_uDeferred == uSerial) {
        m_uDeferred = 0;
        m_nDeferred = 0;
    }
    for (auto& peer : m_Held)
        for (SModbusRequest& held : peer)
            if (held.uSerial == uSerial)
                held = SModbusRequest();
    // The marking program runs the wait in flight to its end all the same.
    if (m_bWaitInFlight && m_WaitInFlight.request.uSerial == uSerial)
        m_WaitInFlight.request.bLive = 0;
    // The index steps back after a removal so that the entry shifted into this place is looked at
    // too.
    for (int i = 0; i < m_nWaits; ++i)
        if (m_Waits[i].request.uSerial == uSerial)
            RemoveWait(i--);
}

// An accepted start has answered the wait for the earlier mark already.
void CModbusQueue::Hold(EModbusHeld eKind, const SModbusRequest& request)
{
    // A peer number outside 0 to PEERS - 1 uses slot 0. Only the in-flight mark is cleared for the
    // new request; answers it expects keep its serial, so Match still finds it while its reply is
    // held.
    const int peer = request.iPeer >= 0 && request.iPeer < PEERS ? request.iPeer : 0;
    Finish(m_Held[peer][eKind].uSerial);
    m_Held[peer][eKind] = request;
    if (m_uInFlight == request.uSerial)
        m_uInFlight = 0;
}

void CModbusQueue::RemoveWait(int i)
{
    for (int k = i + 1; k < m_nWaits; ++k)
        m_Waits[k - 1] = m_Waits[k];
    --m_nWaits;
}

// Frees the in-flight place first, so the next request can begin while this wait is queued.
// *pGivenWay is written only when the result is true.
bool CModbusQueue::QueueWait(const SModbusWait& wait, SModbusWait* pGivenWay)
{
    if (m_uInFlight == wait.request.uSerial)
        m_uInFlight = 0;
    const bool bFull = m_nWaits == WAITS_MAX;
    if (bFull) {
        *pGivenWay = m_Waits[0];
        RemoveWait(0);
    }
    m_Waits[m_nWaits++] = wait;
    return bFull;
}

bool CModbusQueue::NextWait(Clock::time_point now, SModbusWait* pNext)
{
    if (m_bWaitInFlight)
        return false;
    // One given up on already is left to be answered as such: sent now, its
    // answer would come after its master had been told.
    int next = 0;
    // Skipped entries keep their place for QueuedWaitExpired to collect.
    while (next < m_nWaits && now >= GivenUpAt(m_Waits[next]))
        ++next;
    if (next == m_nWaits)
        return false;
    m_WaitInFlight = m_Waits[next];
    // The deadline must be taken before uTimeoutMs is reduced, as it counts from tAsked. A wait of
    // 8000 ms asked at 0 and sent at 3000 goes out with 5000 left and is given up at 13000;
    // computed afterwards, the deadline would be 10000.
    RemoveWait(next);
    // A wait whose time ran out while it waited here still goes: it gets
    // what the inputs are now. Its master waits no longer for it than for
    // one sent at once.
    m_tWaitUntil = GivenUpAt(m_WaitInFlight);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_WaitInFlight.tAsked).count();
    const auto timeout = static_cast<long long>(m_WaitInFlight.uTimeoutMs);
    m_WaitInFlight.uTimeoutMs = static_cast<uint32_t>(waited < timeout ? timeout - waited : 0);
    m_bWaitInFlight = true;
    *pNext = m_WaitInFlight;
    return true;
}

bool CModbusQueue::AnswerWait(uint32_t uPattern, bool bAny, SModbusRequest* pRequest)
{
    // An answer with other inputs is a late one to a wait given up on.
    if (!m_bWaitInFlight || (!bAny && uPattern != m_WaitInFlight.uPattern))
        return false;
    return DropWait(pRequest);
}

// Ends the wait even if its master has left, so the caller must check bLive in *pRequest before
// replying.
bool CModbusQueue::DropWait(SModbusRequest* pRequest)
{
    if (!m_bWaitInFlight)
        return false;
    *pRequest = m_WaitInFlight.request;
    m_WaitInFlight = SModbusWait();
    m_bWaitInFlight = false;
    return true;
}

bool CModbusQueue::WaitExpired(Clock::time_point now, SModbusRequest* pRequest)
{
    return m_bWaitInFlight && now >= m_tWaitUntil && DropWait(pRequest);
}

CModbusQueue::Clock::time_point CModbusQueue::GivenUpAt(const SModbusWait& wait)
{
    return wait.tAsked + std::chrono::milliseconds(wait.uTimeoutMs) + kBound;
}

// Hands out one wait per call; repeat until it returns false to collect all that have expired.
bool CModbusQueue::QueuedWaitExpired(Clock::time_point now, SModbusRequest* pRequest)
{
    for (int i = 0; i < m_nWaits; ++i) {
        if (now < GivenUpAt(m_Waits[i]))
            continue;
        *pRequest = m_Waits[i].request;
        RemoveWait(i);
        return true;
    }
    return false;
}

// Peer -1 belongs to no connection, so a master leaving does not end the probe through ClearPeer.
uint32_t CModbusQueue::BeginProbe()
{
    m_iInFlightPeer = -1;
    m_uProbe = m_uInFlight = NextSerial();
    m_tSent = Clock::now();
    return m_uProbe;
}

void CModbusQueue::EndProbe(bool bTimedOut)
{
    if (m_uProbe == 0)
        return;
    for (int i = 0; bTimedOut && i < m_nExpected; ++i) {
        if (m_Expected[i].uSerial == m_uProbe) {
            ForgetOwedBefore(m_Expected[i]);
            break;
        }
    }
    // The serial is saved and m_uProbe cleared before Finish, which frees the in-flight place and
    // turns an answer the probe still expects into an owed one.
    const uint32_t probe = m_uProbe;
    m_uProbe = 0;
    Finish(probe);
}

bool CModbusQueue::IsOwedOn(bool bUrgent) const
{
    for (int i = 0; i < m_nExpected; ++i)
        if (m_Expected[i].uSerial == 0 && m_Expected[i].bUrgent == bUrgent)
            return true;
    return false;
}

bool CModbusQueue::IsAwaited(uint32_t uKind) const
{
    for (int i = 0; i < m_nExpected; ++i)
        if (m_Expected[i].uSerial != 0 && Matches(m_Expected[i].uKind, uKind))
            return true;
    return false;
}

// Kinds are compared exactly here, unlike in IsAwaited: an owed I/O read does not hold back an I/O
// write.
bool CModbusQueue::IsOwed(uint32_t uKind, bool bMainOnly) const
{
    for (int i = 0; i < m_nExpected; ++i)
        if (m_Expected[i].uSerial == 0 && m_Expected[i].uKind == uKind && !(bMainOnly && m_Expected[i].bUrgent))
            return true;
    return false;
}

void CModbusQueue::ForgetLost(Clock::time_point now)
{
    for (int i = 0; i < m_nExpected;) {
        const SExpected& e = m_Expected[i];
        if (e.uSerial == 0 && !e.bUrgent && now - e.tSent >= 2 * kBound)
            Remove(i);
        else
            ++i;
    }
}

bool CModbusQueue::Defer(uint32_t uSerial, const void* pMessage, int iLength)
{
    // One request owns the buffer at a time. With the two length bytes counted, a single message
    // can have at most 2046 bytes.
    if (uSerial == 0 || iLength <= 0 || iLength > 0xFFFF || (m_uDeferred != 0 && m_uDeferred != uSerial) ||
        m_nDeferred + 2 + iLength > DEFERRED_MAX)
        return false;
    m_uDeferred = uSerial;
    // The length is stored low byte first: 300 becomes 44 and 1, read back as 44 + 256.
    m_Deferred[m_nDeferred] = static_cast<unsigned char>(iLength);
    m_Deferred[m_nDeferred + 1] = static_cast<unsigned char>(iLength >> 8);
    memcpy(m_Deferred + m_nDeferred + 2, pMessage, iLength);
    m_nDeferred += 2 + iLength;
    return true;
}

// Only the first message is considered, so a blocked one also holds back those behind it and the
// order is kept. pMessage must have room for the whole stored message, as no size is passed in.
bool CModbusQueue::TakeDeferred(uint32_t uSerial, unsigned char* pMessage, int* pLength)
{
    if (m_uDeferred == 0)
        return false;
    // Checked before uSerial, so leftovers of a finished request are cleared whichever request
    // asks.
    if (m_uDeferred != m_uInFlight) {
        m_uDeferred = 0;
        m_nDeferred = 0;
        return false;
    }
    if (m_uDeferred != uSerial)
        return false;
    const int length = m_Deferred[0] | m_Deferred[1] << 8;
    if (IsOwed(KindOf(m_Deferred + 2, length), true))
        return false;
    memcpy(pMessage, m_Deferred + 2, length);
    *pLength = length;
    m_nDeferred -= 2 + length;
    // m_nDeferred is already reduced and is exactly the number of bytes left to move; the ranges
    // can overlap, hence memmove.
    memmove(m_Deferred, m_Deferred + 2 + length, m_nDeferred);
    if (m_nDeferred == 0)
        m_uDeferred = 0;
    return true;
}

// iPeer is used as an index directly and must be 0 to PEERS - 1. The pointer refers to the slot
// itself, so a later Hold or Finish changes what it shows.
SModbusRequest* CModbusQueue::Held(int iPeer, EModbusHeld eKind)
{
    return m_Held[iPeer][eKind].bLive ? &m_Held[iPeer][eKind] : nullptr;
}

// Waits still queued are not searched, only the one in flight and the held replies.
SModbusRequest* CModbusQueue::HeldBySerial(uint32_t uSerial)
{
    if (m_bWaitInFlight && m_WaitInFlight.request.bLive && uSerial != 0 && m_WaitInFlight.request.uSerial == uSerial)
        return &m_WaitInFlight.request;
    for (auto& peer : m_Held)
        for (SModbusRequest& held : peer)
            if (held.bLive && uSerial != 0 && held.uSerial == uSerial)
                return &held;
    return nullptr;
}

// Only reports: the request stays in flight until the caller finishes it.
uint32_t CModbusQueue::Expired(Clock::time_point now) const
{
    return m_uInFlight != 0 && now - m_tSent >= kBound ? m_uInFlight : 0;
}

bool CModbusQueue::IsPeerActive(int iPeer) const
{
    if (m_uInFlight != 0 && m_iInFlightPeer == iPeer)
        return true;
    for (const SModbusRequest& held : m_Held[iPeer])
        if (held.bLive)
            return true;
    // A wait whose master left is no longer live and does not count, though it still occupies the
    // marking program.
    if (m_bWaitInFlight && m_WaitInFlight.request.bLive && m_WaitInFlight.request.iPeer == iPeer)
        return true;
    for (int i = 0; i < m_nWaits; ++i)
        if (m_Waits[i].request.iPeer == iPeer)
            return true;
    return false;
}

void CModbusQueue::ClearPeer(int iPeer)
{
    if (m_uInFlight != 0 && m_iInFlightPeer == iPeer)
        Finish(m_uInFlight);
    for (SModbusRequest& held : m_Held[iPeer])
        Finish(held.uSerial);
    // Finish only marks this wait as not live; it stays in flight, so NextWait sends no other
    // until it is answered or expires.
    if (m_bWaitInFlight && m_WaitInFlight.request.iPeer == iPeer)
        Finish(m_WaitInFlight.request.uSerial);
    for (int i = 0; i < m_nWaits; ++i)
        if (m_Waits[i].request.iPeer == iPeer)
            RemoveWait(i--);
}
