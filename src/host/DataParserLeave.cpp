// A host that leaves: the one point every transport's leave passes through,
// and the end of the departed host's stream where its bytes end in the ring.
#include <algorithm>
#include <cstring>

#include "DataParser.h"
#include "Log.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "Scrambler.h"
#include "WakeEvent.h"
#include "general.h"

namespace {

// No host message is shorter: fewer bytes are the start of one.
const long long kShortestMessage = PAD_RECORD_SIZE;

bool IsHostsOwnRun() { return !TestProgramFlags(PROGFLAG_STANDALONE_RUN | PROGFLAG_TEST_MARK); }

}  // namespace

// An abort nobody asked for: no report, and a running spot or line stops at
// once. Nothing happens while another abort is pending.
void CDataParser::AbortSilently()
{
    const CAbortSteps steps(m_AbortGate);
    if (!ClaimAbort())
        return;
    m_bLogAbort = 0;
    SetAbortFlag(1);
    if (m_pMarkEngine)
        m_pMarkEngine->AbortNow();
}

void CDataParser::HostLeft(int iSource, int iWhat)
{
    if (iSource < 0 || iSource >= URGENT_SOURCES)
        return;
    if (iWhat == HOST_LEFT_URGENT) {
        // Nobody waits for its waits' answers, and the next host's bytes
        // must not complete the message it cut short.
        m_aUrgent[iSource].Reset();
        m_IoWaiter.SourceLeft(iSource);
        return;
    }
    if (iWhat == HOST_CLOSED_MAIN) {
        // Its close came before its last bytes were read: what of it is
        // still to come in the ring is its departed stream from now on.
        m_bHostClosing = 1;
        ++m_uCloses;
        StopDepartedStream();
        g_MainLoopWake.Signal();
        return;
    }
    CCircBuffer* ring = g_HostRing;
    {
        std::lock_guard<std::mutex> guard(m_LeaveLock);
        m_LeaveEnds.push_back(ring ? ring->StoredTotal() : 0);
    }
    // Before the leave is published: the main thread closes the stream only
    // once the abort is wholly in place.
    StopDepartedStream();
    ++m_uLeaves;
    // After the count: a parser that finds the close over sees the leave.
    m_bHostClosing = 0;
    g_MainLoopWake.Signal();
}

// A spot or line of its stream that is running stops at once, as on an
// urgent abort; a standalone run or a test-mark replay is not its own. Its
// input waits end unanswered.
void CDataParser::StopDepartedStream()
{
    if (m_bPieceOpen.load() && IsHostsOwnRun()) {
        m_bLeaveAborted = 1;
        AbortSilently();
    }
    m_IoWaiter.MainLeft();
}

bool CDataParser::EndDepartedStream(CCircBuffer* pRing, int* pDropped)
{
    long long end = 0;
    {
        std::lock_guard<std::mutex> guard(m_LeaveLock);
        if (m_LeaveEnds.empty()) {
            m_llDepartedAhead = -1;
            return false;
        }
        end = m_LeaveEnds.front();
    }
    const long long ahead = end - pRing->TakenTotal();
    m_llDepartedAhead = ahead;
    if (ahead > 0) {
        if (m_anUpdateSkip[0] > 0) {
            if (m_anUpdateSkip[0] > ahead)
                m_anUpdateSkip[0] = static_cast<uint32_t>(ahead);
            return false;
        }
        if (HeadMessageWithin(pRing, ahead))
            return false;
        // Its unfinished last message: the next host's bytes behind it must
        // not complete it.
        int left = static_cast<int>(ahead);
        while (left > 0) {
            int n = left > WORK_BUFFER ? WORK_BUFFER : left;
            if (n > pRing->GetCount())
                n = pRing->GetCount();
            if (n <= 0 || !pRing->Read(m_pEHTemp, &n))
                break;
            left -= n;
            *pDropped += n;
        }
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Dropped %d bytes of an incomplete host message\n",
                 *pDropped);
    }
    // Its open download can never be finished: it goes with its temporary.
    DropDownload();
    {
        std::lock_guard<std::mutex> guard(m_LeaveLock);
        m_LeaveEnds.pop_front();
    }
    ++m_uLeavesClosed;
    m_llDepartedAhead = -1;
    return true;
}

bool CDataParser::HeadMessageWithin(CCircBuffer* pRing, long long llBytes)
{
    if (llBytes < kShortestMessage)
        return false;
    unsigned char head[HOST_SIZE_PEEK] = {};
    int n = llBytes < HOST_SIZE_PEEK ? static_cast<int>(llBytes) : static_cast<int>(HOST_SIZE_PEEK);
    if (!pRing->Peek(head, &n))
        return false;
    ScrambleBuffer(head, ScrambleWordsOf(HOST_SIZE_PEEK));
    uint32_t size = 0;
    const EHostSize rule = HostMessageSize(head, static_cast<uint32_t>(n), HOST_MAIN_TO_HEAD, &size);
    if (rule == HOST_SIZE_SHORT)
        return false;
    if (rule == HOST_SIZE_BAD && GetU16(head) == ENTITY_MAGIC_NUM) {
        // A primitive without data is dropped alone by its parameter block's length.
        const SEntityHeader h = DecodeEntityHeader(head);
        if (EntityHasParams(h.type) && h.dataSize == 0)
            return ENTITY_PARAM_HEADER_SIZE <= llBytes;
    }
    // Other bad bytes are flushed by the parser, no further than here.
    return rule != HOST_SIZE_OK || size <= llBytes;
}

// As at END_MARK after an abort: the waiting packets dropped, the beam
// parked with the laser off, the run ended and the mark closed; the abort's
// pending state goes, so the next host's first line starts from a jump.
void CDataParser::CloseDepartedStream()
{
    const bool bStopped = m_bLeaveAborted.exchange(0) != 0;
    if (!IsHostsOwnRun())
        return;
    if (!bStopped && !m_bPieceOpen.load() && !m_bAbortPending.load())
        return;
    // A piece that opened after the leave was noted is aborted here.
    AbortSilently();
    EndMark();
    m_bPieceOpen = 0;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "The stream of a departed host was closed\n");
}

int CDataParser::HeldForMessage(CCircBuffer* pRing) const
{
    long long held = pRing->GetCount();
    if (m_iRing != 0)
        return static_cast<int>(held);
    if (m_llDepartedAhead >= 0)
        held = std::min(held, m_llDepartedAhead);
    if (m_llLookStored >= 0)
        held = std::min(held, std::max(0LL, m_llLookStored - pRing->TakenTotal()));
    return static_cast<int>(held);
}
