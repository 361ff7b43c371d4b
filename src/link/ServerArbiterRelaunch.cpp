// A change of the bridge's settings while a standalone session marks. The
// relaunch a link change makes pauses the main loop for seconds, and the
// new bridge starts with a blank register image: during a session that
// would hold the marking and let a PLC read the running mark as ended. So
// a change that shuts no master out waits for the session's end; one that
// does (the check turned on, a range narrowed or moved) cannot wait, as a
// session of MarkCount 0 marks for hours, and relaunches at once in steps
// taken by the link checks, the new bridge taking over the session's record.
// A held change relaunches in the same steps: a PLC's start sent as it
// begins is served at once, and the new bridge takes that mark over too.
#include "ServerArbiter.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>

#include "EthernetServer.h"
#include "Log.h"
#include "ProgramFlags.h"

namespace {

// After a session's end the old bridge keeps serving its end record at
// least this long before a held change relaunches it.
const long long MARK_END_KEPT_MS = 2000;
// Between the steps of a relaunch during a session, as the pauses of the
// relaunch at other times: the old bridge's quit, then its pipes.
const long long RELAUNCH_STEP_MS = 1000;

long long SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LogRelaunch(const char* pszLine) { LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s\n", pszLine); }

// Whether the address range [first, last] (host order) lies inside the
// ranges of the access words.
bool RangeCovered(unsigned first, unsigned last, const unsigned* pWords)
{
    unsigned from = first;
    for (;;) {
        bool bAdvanced = false;
        for (int i = 0; i < CLIENT_RANGE_COUNT; ++i) {
            const unsigned a = pWords[1 + 2 * i], b = pWords[2 + 2 * i];
            if (a == 0 || b == 0 || ntohl(a) > from || from > ntohl(b))
                continue;
            if (ntohl(b) >= last)
                return true;
            from = ntohl(b) + 1;
            bAdvanced = true;
            break;
        }
        if (!bAdvanced)
            return false;
    }
}

// Whether a master the old check let in is left out by the new one (word 0
// TalUseSecurity, then each range's first and last address).
bool ShutsMasterOut(const unsigned* pOld, const unsigned* pNew)
{
    if (!pNew[0])
        return false;
    if (!pOld[0])
        return true;
    for (int i = 0; i < CLIENT_RANGE_COUNT; ++i) {
        const unsigned a = pOld[1 + 2 * i], b = pOld[2 + 2 * i];
        if (a != 0 && b != 0 && ntohl(a) <= ntohl(b) && !RangeCovered(ntohl(a), ntohl(b), pNew))
            return true;
    }
    return false;
}

}  // namespace

// A standalone session runs, or ran since the last check, or ended so
// recently that its end record may not have been read yet.
bool CServerArbiter::MarkActive()
{
    const long long now = SteadyMs();
    if (TestProgramFlags(PROGFLAG_STANDALONE_RUN)) {
        m_bMarkSeen = true;
        m_llMarkSeenAtMs = now;
        return true;
    }
    return m_bMarkSeen && now - m_llMarkSeenAtMs < MARK_END_KEPT_MS;
}

// A change the copies do not hold yet that may wait for the session's end.
// A change that shuts a master out goes at once, and whatever else
// changed beside it goes with it.
bool CServerArbiter::HoldForMark()
{
    const int standalone = g_StandaloneMode;
    const int commType = g_ExternalCommType;
    bool bPending = (standalone != m_bStandaloneCopy && m_iExtCommCopy != 0) ||
                    (standalone && commType != m_iExtCommCopy);
    const char* pszLine = "The bridge's settings changed: the bridge is launched again once the mark has ended";
    if (standalone && commType && m_bBridgeRunning) {
        unsigned now[ACCESS_WORDS];
        ReadAccess(now);
        if (memcmp(now, m_AccessCopy, sizeof(now)) != 0) {
            if (ShutsMasterOut(m_AccessCopy, now))
                return false;
            if (!bPending)
                pszLine = "The access check changed: the bridge is launched again once the mark has ended";
            bPending = true;
        }
    }
    if (bPending && !m_bHoldNoted)
        LogRelaunch(pszLine);
    m_bHoldNoted = m_bHoldNoted || bPending;
    return bPending;
}

void CServerArbiter::BeginRelaunch(int iCode, bool bDuringMark)
{
    LogRelaunch(bDuringMark ? "The bridge is launched again while a mark runs: the mark goes on, the new bridge takes its state"
                            : "The bridge is launched again now that the mark has ended: the new bridge takes its end");
    m_iRelaunchCode = iCode;
    m_iRelaunchStep = RELAUNCH_QUITTING;
    m_llStepAtMs = SteadyMs();
    if (m_Parser.pfnSendCommServerQuit)
        m_Parser.pfnSendCommServerQuit(m_Parser.pParser);
    m_iLinkType = LINK_ETHERNET;
    m_bSetup = 1;
}

// The relaunch's steps, as SetupBridgeChange takes them with its pauses.
void CServerArbiter::StepRelaunch()
{
    const long long now = SteadyMs();
    if (now - m_llStepAtMs < RELAUNCH_STEP_MS)
        return;
    m_llStepAtMs = now;
    const bool bLaunch = m_iRelaunchCode != EXTCOMM_STOP && g_ExternalCommType && g_StandaloneMode;
    if (m_iRelaunchStep == RELAUNCH_QUITTING) {
        g_CommBridgeRunning = 0;
        m_bBridgeRunning = 0;
        if (m_iRelaunchCode != EXTCOMM_START)
            m_pEthernet->StopExtCommServers();
        if (bLaunch && m_iRelaunchCode == EXTCOMM_RESTART) {
            m_iRelaunchStep = RELAUNCH_STOPPED;
            return;
        }
    }
    m_iRelaunchStep = RELAUNCH_NONE;
    if (bLaunch)
        StartBridge(BRIDGE_LAUNCH_TAKING_MARK);
}
