// The mark session: the drawing's pieces one after the other with the event
// lists, the digital patterns, the entities' hooks, the tracking and banner
// set-up and the engine's end of piece.
#include <atomic>
#include <cstdlib>
#include <sys/time.h>

#include "Device.h"
#include "Drawing.h"
#include "FuncList.h"
#include "MarkEngine.h"
#include "MarkFuncs.h"
#include "MarkSessionLinks.h"
#include "ProgramFlags.h"
#include "FpgaCodes.h"
#include "SessionState.h"
#include "SysParams.h"
#include "general.h"

namespace {

enum {
    PHASE_CONTROL_FILE_PIECE = 22,
    PHASE_MARK_END = 2,
    SESSION_CLEARING_SWEEPS = 25,
};

const char kAborted[] = "  *** ABORTED ***  ";

// Only the pointer is stored, so the hook structure must stay alive for as long as it is
// installed.
std::atomic<const SSerialClientHook*> s_pSerialClient{nullptr};

void LogAborted() { WriteMarkLog(3, TRUE, kAborted); }

// An abort, a program quit and the abort input all end a session alike; it is asked again after
// each wait, since a wait can end through any of them.
bool SessionInterrupted() { return GetAbortFlag() || g_Quit.load() || g_bAbortInput.load(); }

// True only for a strobe file whose before-mark setting matches the one asked for. RunPiece asks
// with 1 before a piece and with 0 after it, so a given file is tested at just one of the two
// places.
bool IsStrobeFile(CSessionControlFile* pControl, int strobeBeforeMark)
{
    return pControl && pControl->GetType() == CSessionControlFile::TYPE_STROBE &&
           (pControl->GetStrobeBeforeMark() != 0) == (strobeBeforeMark != 0);
}

}  // namespace

void SetSerialClientHook(const SSerialClientHook* pHook) { s_pSerialClient.store(pHook); }

const SSerialClientHook* GetSerialClientHook() { return s_pSerialClient.load(); }

// Runs a list and records it once, however many pieces run it, so that EndSession can restore
// properties and send the end call. A list that cannot be recorded, for want of memory or of a
// free slot, is reported but still runs.
CPLN_Func::eCPLNType CDrawing::DoEvent(CPLN_FUNCLIST* pList)
{
    if (m_nEvents == 0 && !m_pEvents) {
        m_pEvents = static_cast<CPLN_FUNCLIST**>(calloc(MAX_NUM_EVENTS, sizeof(CPLN_FUNCLIST*)));
        if (!m_pEvents)
            ReportAssert("m_pEvents != 0", "DOEVENT: Failed to start", "src/DrawingFeature", 104);
    }
    if (m_pEvents) {
        int i = 0;
        while (i < m_nEvents && m_pEvents[i] != pList)
            ++i;
        if (i == m_nEvents) {
            if (i < MAX_NUM_EVENTS)
                m_pEvents[m_nEvents++] = pList;
            else
                ReportAssert("i < MAX_NUM_EVENTS", "DOEVENT: Too many events", "src/DrawingFeature", 115);
        }
    }
    return pList->ExecCPLNFunc(this);
}

int CDrawing::OnBeforeMarkSession()
{
    AssertValid();
    // With no entities to ask, the abort flag stands in for their result, so a pending abort still
    // counts as a stop. The three hooks below do the same.
    return m_EntityList.m_nEntities ? m_EntityList.OnBeforeMarkSession() : GetAbortFlag();
}

int CDrawing::OnBeforeMarkPiece()
{
    return m_EntityList.m_nEntities ? m_EntityList.OnBeforeMarkPiece() : GetAbortFlag();
}

int CDrawing::OnAfterMarkPiece()
{
    return m_EntityList.m_nEntities ? m_EntityList.OnAfterMarkPiece() : GetAbortFlag();
}

int CDrawing::OnAfterMarkSession()
{
    return m_EntityList.m_nEntities ? m_EntityList.OnAfterMarkSession() : GetAbortFlag();
}

void CDrawing::SendFieldToEngine()
{
    SFieldSettings f;
    f.fOriginX = m_fFieldTransformOrgX;
    f.fOriginY = m_fFieldTransformOrgY;
    f.fOffsetX = m_fFieldOffsetX;
    f.fOffsetY = m_fFieldOffsetY;
    f.fScaleX = m_fFieldScaleX;
    f.fScaleY = m_fFieldScaleY;
    f.fRotation = m_fFieldRotation;
    f.fNoCrossGap = m_fNoCrossGap;
    f.bInvertX = (m_dwDrawingFlags & DRAWING_INVERT_X) != 0;
    f.bInvertY = (m_dwDrawingFlags & DRAWING_INVERT_Y) != 0;
    f.bNoCross = (m_dwDrawingFlags & DRAWING_NO_CROSS) != 0;
    g_pMarkEngine->SetFieldParamsFromDrawing(&f);
}

// Returns 0 for a regular end and non-zero for a stop. The field goes to the engine before any
// event or hook runs, tracking is set up before StartSession, and EndSession undoes what the
// session changed.
int CDrawing::MarkSession(CSessionControlFile* pControlFile)
{
    AssertValid();
    SSessionState s;
    s.pControl = pControlFile;
    s.bTracking = (m_dwDrawingFlags & DRAWING_TRACK_MARKING) != 0;
    s.bBanner = (m_dwDrawingFlags & DRAWING_BANNER_MARKING) != 0;
    // A count of 0 means no limit in RunPieces, so a tracked session outside a standalone run goes
    // on until something stops it.
    if (s.bTracking && !TestProgramFlags(PROGFLAG_STANDALONE_RUN))
        m_iMarkCount = 0;
    if (m_EntityList.m_nEntities == 0)
        return 0;
    SendFieldToEngine();
    if (pDoEventsBeforeSession && DoEvent(pDoEventsBeforeSession) == CPLN_Func::CPLN_STOP)
        s.stop = 1;
    if (!s.stop)
        s.stop = OnBeforeMarkSession();
    if (s.stop) {
        LogAborted();
        return s.stop;
    }
    int clearing = 0;
    if (GetSysParams()->GetValue("ClearingMarkSessionStart", &clearing) == SYSPARAM_OK && clearing)
        g_pMarkEngine->ClearingMark(SESSION_CLEARING_SWEEPS);
    if (s.bTracking && SetupTracking(s))
        return 1;
    g_pMarkEngine->SetTracking(s.bTracking);
    // Tracking puts its own trigger pattern in place of the drawing's wait pattern; EndSession
    // puts the saved one back.
    s.savedWaitBeforePiece = m_strWaitDigitalBeforePiece;
    if (s.bTracking)
        m_strWaitDigitalBeforePiece = (s.tracker.m_uMode & TRACK_FALLING_EDGE) ? "0-------" : "1-------";
    // A single file gives 1 and so one piece; a strobe file gives 0 and repeats until its strobe
    // or a stop ends it. Without a valid file the count is unchanged.
    if (pControlFile)
        m_iMarkCount = pControlFile->IsSingleType(m_iMarkCount);
    g_pMarkEngine->StartSession(m_iMarkCount);
    RunPieces(s);
    return EndSession(s);
}

// A negative count runs nothing, 0 runs without limit, and 3 runs pieces 0, 1 and 2 unless
// RunPiece ends the loop earlier.
void CDrawing::RunPieces(SSessionState& s)
{
    if (m_iMarkCount < 0)
        return;
    for (int piece = 0; m_iMarkCount == 0 || piece < m_iMarkCount; ++piece)
        if (!RunPiece(s, piece))
            return;
}

// FALSE ends the loop over the pieces. Only s.stop tells a stop from a regular end: a strobe that
// ends the session returns FALSE with s.stop still 0, so EndSession takes its normal path.
BOOL CDrawing::RunPiece(SSessionState& s, int piece)
{
    timeval start;
    // Taken before the waits, so the time handed to FinishPiece includes them.
    SystemTimeOfDay(&start);
    if (SessionInterrupted()) {
        s.stop = 1;
        return FALSE;
    }
    if (IsStrobeFile(s.pControl, 1) && s.pControl->IsStrobeActive())
        return FALSE;
    SetOrWaitDigitalPattern(m_strSetDigitalBeforePiece, PATTERN_SET_OUTPUTS);
    // FinishPiece of the previous piece asked for this; the request is cleared first so that it
    // serves one piece only.
    if (s.rearm) {
        s.rearm = 0;
        m_strWaitDigitalBeforePiece = "1-------";
        SetOrWaitDigitalPattern(m_strWaitDigitalBeforePiece, PATTERN_WAIT_INPUTS);
    }
    // Without tracking each piece waits for its inputs; with tracking only the first does so here.
    // The pending flag is raised just for that wait.
    if (!s.bTracking || piece == 0) {
        if (s.bTracking)
            g_bTrackingWordPending = 1;
        SetOrWaitDigitalPattern(m_strWaitDigitalBeforePiece, PATTERN_WAIT_INPUTS);
        g_bTrackingWordPending = 0;
    }
    // A wait ended by a quit or an abort is a stop: the piece is not run.
    if (SessionInterrupted()) {
        s.stop = 1;
        return FALSE;
    }
    if (pDoEventsBeforePiece) {
        if (DoEvent(pDoEventsBeforePiece) == CPLN_Func::CPLN_STOP) {
            s.stop = 1;
            return FALSE;
        }
        // The event functions are given the drawing and may have changed its field settings, so
        // the engine gets them again before marking.
        SendFieldToEngine();
    }
    OnBeforeMarkPiece();
    SetOrWaitDigitalPattern(m_strSetDigitalBeforeMark, PATTERN_SET_OUTPUTS);
    if (m_EntityList.m_nEntities) {
        MarkBannerSteps(s);
        // The banner steps move the window, so the corners go back to their starting values for
        // the next piece, after a stop as well.
        m_TrackingWindow.m_ptCorner1 = s.corner1;
        m_TrackingWindow.m_ptCorner2 = s.corner2;
        m_TrackingWindow.m_ptOffset = {0, 0};
        if (!s.stop)
            s.rearm = g_pMarkEngine->FinishPiece(&start);
        if (s.pControl)
            DevIoctl(fdXil, FPGA_HW_PHASE, PHASE_CONTROL_FILE_PIECE);
    }
    // MarkBannerSteps can return early on the abort input with s.stop still 0; this turns that
    // case into a stop too.
    if (g_bAbortInput.load() || s.stop || GetAbortFlag()) {
        s.stop = 1;
        return FALSE;
    }
    SetOrWaitDigitalPattern(m_strWaitDigitalAfterPiece, PATTERN_WAIT_INPUTS);
    if (SessionInterrupted()) {
        s.stop = 1;
        return FALSE;
    }
    // The event list runs first, and if it stops, the entities' hooks are not called.
    if ((pDoEventsAfterPiece && DoEvent(pDoEventsAfterPiece) == CPLN_Func::CPLN_STOP) || OnAfterMarkPiece()) {
        s.stop = 1;
        return FALSE;
    }
    SetOrWaitDigitalPattern(m_strSetDigitalAfterMark, PATTERN_SET_OUTPUTS);
    if (s.bTracking && !s.bBanner) {
        // Tracking is disarmed, set and armed afresh, and the tracker's settings are sent again;
        // the early return skips the next-part signal and the strobe test.
        if (s.rearm) {
            g_pMarkEngine->DisarmTracking();
            g_pMarkEngine->SetTracking(s.bTracking);
            DevIoctl(fdXil, FPGA_TRACK_ARM, 0);
            s.tracker.SendToServo();
            return TRUE;
        }
        // No next part is announced after the last piece: with a count of 3, pieces 0 and 1 send
        // it and piece 2 does not. Without a limit each piece sends it.
        if (m_iMarkCount == 0 || piece < m_iMarkCount - 1)
            DevIoctl(fdXil, FPGA_TRACK_NEXT_PART, 0);
    }
    if (IsStrobeFile(s.pControl, 0) && s.pControl->IsStrobeActive())
        return FALSE;
    return TRUE;
}

void CDrawing::MarkBannerSteps(SSessionState& s)
{
    for (int step = 0; step < s.steps; ++step) {
        s.stop = m_EntityList.Mark(0, nullptr);
        if (s.stop || g_bAbortInput.load())
            return;
        if (s.bTracking && s.bBanner) {
            // The wait falls between steps only: of 3 steps, the first two wait. The window moves
            // after each step, the last included.
            if (step + 1 < s.steps)
                g_pMarkEngine->WaitForEndOfMark(1);
            MoveBannerWindow(s);
        }
        g_pMarkEngine->ResetNoCross();
    }
}

// The abort list runs as any list runs, with no abort pending: the abort
// that ended the session stops neither the list nor its functions (pauses,
// waits), a new one ends it. The ending abort stays pending afterwards.
void CDrawing::RunAbortList()
{
    // Clearing the flag returns its old value. It is put back only if the flag is still 0, so the
    // value of a new abort raised by the list is not overwritten.
    const int pending = SetAbortFlag(0);
    DoEvent(pDoEventsOnAbort);
    if (GetAbortFlag() == 0)
        SetAbortFlag(pending);
}

int CDrawing::EndSession(SSessionState& s)
{
    if (s.pControl)
        DevIoctl(fdXil, FPGA_HW_PHASE, PHASE_MARK_END);
    if (s.bTracking)
        m_strWaitDigitalBeforePiece = s.savedWaitBeforePiece;
    if (!s.stop) {
        if (pDoEventsAfterSession && DoEvent(pDoEventsAfterSession) == CPLN_Func::CPLN_STOP)
            s.stop = 1;
        // The hooks run even when the event list has just asked for a stop, and either result is
        // enough to make the session return non-zero.
        s.stop |= OnAfterMarkSession();
    } else {
        LogAborted();
        if (pDoEventsOnAbort)
            RunAbortList();
    }
    // Properties are restored only after a regular end, and before the record of the lists is
    // freed.
    if (!s.stop)
        for (int i = 0; i < m_nEvents; ++i)
            m_pEvents[i]->RestoreProperties(this);
    // Sent after a stop too: it clears each list's started state, so the next session starts its
    // functions anew.
    for (int i = 0; i < m_nEvents; ++i)
        m_pEvents[i]->DoMarkEndCPLNFunc();
    // Only the array of pointers is freed; the lists themselves are not deleted here.
    free(m_pEvents);
    m_pEvents = nullptr;
    m_nEvents = 0;
    if (!s.stop && s.bTracking && m_iMarkCount != 0 && TestProgramFlags(PROGFLAG_STANDALONE_RUN))
        g_pMarkEngine->DisarmTracking();
    const SSerialClientHook* client = s_pSerialClient.load();
    if (client && client->pfnIsConnected && client->pfnIsConnected() && client->pfnDisconnect)
        client->pfnDisconnect();
    return s.stop;
}
