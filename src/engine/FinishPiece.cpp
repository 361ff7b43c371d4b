// Closing what the packet emitters open: the end of a mark and of a piece
// (servo run, end-of-mark wait, fault reports, piece statistics and the
// reply to the host or the bridge), the recovery after an abort, and the
// clearing mark: a fast laser-off sweep of the mirrors along the field
// diagonal, repeated, with two FPGA outputs switched around it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/time.h>

#include "ByteOrder.h"
#include "CountLimit.h"
#include "Device.h"
#include "FpgaCodes.h"
#include "HostProtocol.h"
#include "Log.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "RtcStore.h"
#include "TrackerSetup.h"
#include "general.h"

namespace {

enum {
    CLEARING_OUTPUT = 0x20,
    TIMING_CLEARING_SWEEP = 0x10,  // time-scale byte flag of the sweep's timing packet
};
enum : uint32_t { SERVO_Y_AXIS_FAULT = 0x00200000 };
enum {
    SAEOM_BYTES = 32,
    LOG_LEVEL_FAULT = 0,
    LOG_LEVEL_PIECE = 4,
    CLEARING_PATH_PACKETS = 462,
    CLEARING_SWEEPS_WHEN_DUE = 25,
    CLEARING_STEP_TIME = 40,
    CLEARING_RETURN_TIME = 20,
    CLEARING_SETTLE_TIME = 10,
    PARK_MIN_JUMP_VELOCITY = 20000,  // 200.00 inches per second
};

// What the desk build reports as the servo status of a finished piece: a
// servo that is alive, ready, idle and at the end of its mark.
constexpr uint32_t kDeskPieceStatus = SERVO_READY | SERVO_END_OF_MARK | SERVO_IDLE;

// Marks between clearing marks, by ClearingMarkInterval; 0 never.
const uint32_t kClearingIntervals[] = {0, 500, 1000, 2000, 5000, 10000, 15000};

// Marking 150 and jumps 200 inches per second, break angle 30 degrees, end
// delay 200, inter-segment 75, jump delay 250, 200 dpi, laser off, 20 kHz.
const tagSERVOPARAMS kClearingParams = {15000, 20000, 3000, 0, 200, 75, 250, 200, 0, 0, 5000, 20000, 0};

// The sweep position of path packet i (both axes): out along the diagonal
// with rising speed, a turn, and back slowing down.
int ClearingPathValue(int i)
{
    int64_t v;
    if (i < 210) {
        int64_t k = i;
        v = 11888 * k * k;
    } else if (i < 252) {
        int64_t k = i - 210;
        v = 524280000 + 4992960 * k - 118880 * k * k;
    } else {
        int64_t k = i - 252;
        v = 524280000 - 4992960 * k + 11888 * k * k;
    }
    return static_cast<int>(v / 10000 - 29491);
}

bool IsDeskBuild(const CMarkBuffer& link) { return link.m_iPlatform == 0; }

// The speed faults of a tracked mark; true when one was reported.
bool ReportTrackingFaults(uint32_t status)
{
    if (status & SERVO_TRACK_TOO_FAST)
        WriteMarkLog(LOG_LEVEL_FAULT, TRUE, "Tracking - Line Speed too fast to finish");
    if (status & SERVO_TRACK_START_MISSED)
        WriteMarkLog(LOG_LEVEL_FAULT, TRUE, "Tracking - Line Speed too fast, missed start of next mark");
    return (status & (SERVO_TRACK_TOO_FAST | SERVO_TRACK_START_MISSED)) != 0;
}

void ReportFatalStatus(uint32_t status)
{
    if (!(status & SERVO_FATAL_MASK))
        return;
    char text[80];
    if (status & SERVO_AXIS_FAULT)
        snprintf(text, sizeof(text), "%s Axis Servo Fault detected", (status & SERVO_Y_AXIS_FAULT) ? "Y" : "X");
    else
        snprintf(text, sizeof(text), "Fault Detected, Shutting down.  Status: 0x%08x", status);
    WriteMarkLog(LOG_LEVEL_FAULT, TRUE, text);
}

// A test mark ends without a reply; true when one was running.
bool EndTestMark()
{
    if (!(ClearProgramFlags(PROGFLAG_TEST_MARK) & PROGFLAG_TEST_MARK))
        return false;
    DevIoctl(fdXil, FPGA_POLL, 0);
    return true;
}

void SignalMarkClosed()
{
    if (!g_Quit)
        DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_MARK_CLOSED);
}

// Elapsed time in microseconds, taken whole so that a borrow between the
// seconds and the microseconds cannot round the piece time up; a clock set
// back counts as no time.
int64_t ElapsedMicroseconds(const timeval& start, const timeval& now)
{
    int64_t us = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    return us < 0 ? 0 : us;
}

uint32_t ClampU32(int64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// The chain's closing dwell, then a laser-off packet at the current position
// that drains the buffer.
void CloseMarkOutput(CMarkEngine& engine)
{
    if (engine.m_bChainOpen)
        engine.AddVectorHere(engine.m_wChainStep, engine.m_iCurrentPower, 0);
    engine.m_iCurrentPower = 0;
    engine.m_bChainOpen = 0;
    engine.m_bLaserStateChanged = 1;
    engine.AddVectorHere(1, 0, 1);
}

// The piece's run ends and its status is waited for; the mark counter
// advances and a clearing mark that falls due follows.
uint32_t EndPieceRun(CMarkEngine& engine)
{
    engine.m_MarkBuffer.Run(0);
    const uint32_t status = engine.m_MarkBuffer.WaitForEndOfMark();
    RTC_Inc_MarkCount();
    if (RTC_Clearing_Due(engine.m_uClearingInterval)) {
        // The piece's run has ended: the sweep is a run of its own, started
        // by its first output and ended here.
        engine.m_bOutputStarted = 0;
        engine.ClearingMark(CLEARING_SWEEPS_WHEN_DUE);
        engine.m_MarkBuffer.Run(0);
    }
    return status;
}

// The words of a SAEOM record; until a piece is timed its shortest time is 0,
// never above the longest.
void PutRecord(const CMarkEngine& engine, uint16_t code, uint32_t status, uint32_t ticks, unsigned char* record)
{
    const uint32_t shortest = engine.m_uMinPieceTime == PIECE_TIME_UNSET ? 0 : engine.m_uMinPieceTime;
    PutU16(record, SAEOM_MAGIC_NUM);
    PutU16(record + 2, code);
    PutU32(record + 4, status);
    PutU32(record + 8, static_cast<uint32_t>(engine.m_iPieceCount));
    PutU32(record + 12, ticks);
    PutU32(record + 16, static_cast<uint32_t>(engine.m_iSessionPieces));
    PutU32(record + 20, shortest / 10);
    PutU32(record + 24, engine.m_uMaxPieceTime / 10);
}

// A standalone piece: its faults reported, the session statistics advanced
// and its record filled. 1 when a tracking speed fault was reported.
int FillPieceRecord(CMarkEngine& engine, uint32_t status, const timeval* pPieceStart, unsigned char* record)
{
    const int result = ReportTrackingFaults(status) ? 1 : 0;
    ReportFatalStatus(status);
    int64_t us = 0;
    if (pPieceStart) {
        timeval now = {0, 0};
        engine.m_pfnTimeOfDay(&now);
        us = ElapsedMicroseconds(*pPieceStart, now);
    }
    const uint32_t hundredths = ClampU32(us / 10000);
    const uint32_t ms = ClampU32(us / 1000);
    ++engine.m_iPieceCount;
    if (ms != 0) {
        if (ms > engine.m_uMaxPieceTime)
            engine.m_uMaxPieceTime = ms;
        if (ms < engine.m_uMinPieceTime)
            engine.m_uMinPieceTime = ms;
    }
    engine.m_uSessionTicks = ClampU32(static_cast<int64_t>(engine.m_uSessionTicks) + hundredths);
    engine.m_uLastPieceStatus = status;
    PutRecord(engine, SAEOM_CODE_RECORD, status, hundredths, record);
    char text[40];
    snprintf(text, sizeof(text), "Finished Piece %d", engine.m_iPieceCount);
    WriteMarkLog(LOG_LEVEL_PIECE, FALSE, text);
    return result;
}

}  // namespace

int SystemTimeOfDay(struct timeval* pNow) { return gettimeofday(pNow, nullptr); }

void CMarkEngine::FillSessionRecord(unsigned char* pRecord, bool bRunning) const
{
    memset(pRecord, 0, SAEOM_BYTES);
    PutRecord(*this, SAEOM_CODE_HANDOVER, m_uLastPieceStatus, m_uSessionTicks, pRecord);
    PutU32(pRecord + 28, bRunning ? 1 : 0);
}

void CMarkEngine::WaitForEndOfMark(int wait)
{
    CloseMarkOutput(*this);
    if (!IsDeskBuild(m_MarkBuffer)) {
        m_MarkBuffer.Run(0);
        uint32_t status = wait ? m_MarkBuffer.WaitForEndOfMark() : m_MarkBuffer.ForceEndOfMark();
        ReportTrackingFaults(status);
        ReportFatalStatus(status);
    }
    m_bOutputStarted = 0;
    SignalMarkClosed();
}

int CMarkEngine::FinishPiece(const struct timeval* pPieceStart)
{
    CloseMarkOutput(*this);
    const bool desk = IsDeskBuild(m_MarkBuffer);
    uint32_t status = kDeskPieceStatus;
    if (desk)
        m_MarkBuffer.ReportPacketsSent();
    else
        status = EndPieceRun(*this);
    int result = 0;
    unsigned char record[SAEOM_BYTES] = {0};
    if (m_bStandalone)
        result = FillPieceRecord(*this, status, pPieceStart, record);
    // One report per piece: the record in standalone mode, else the reply.
    if (!EndTestMark()) {
        if (!m_bStandalone)
            SendDataReply(DATA_CODE_PIECE_DONE, status);
        else if (const HostSendCallback send = m_pfnSend)
            send(record, SAEOM_BYTES, 1, 1);
    }
    m_bOutputStarted = 0;
    if (!desk)
        SignalMarkClosed();
    return result;
}

void CMarkEngine::DisarmTracking()
{
    DevIoctl(fdXil, FPGA_TRACK_DISARM, 0);
    m_MarkBuffer.ClearServoQueue(1);
}

// The aborted mark's packets are dropped and its chain closed first, so the
// first jump afterwards does not fire the end-of-chain dwell, laser on, at
// the end of a line that was never marked.
void CMarkEngine::ResetAfterAbort()
{
    DropAbortedMark();
    m_MarkBuffer.m_bAbort = 0;
    if (StaysStoppedOnQuit())
        return;
    SetTimeScale(-1);
    m_MarkBuffer.Run(1);
    m_bLaserStateChanged = 1;
    m_bAborting = 0;
    CloseRunAfterAbort();
}

// A program that quits has left the hardware safe (phase, axes, DSP reset):
// an abort then ends without the park, the restart of the servo and the
// closing phase.
bool CMarkEngine::StaysStoppedOnQuit()
{
    if (!g_Quit.load())
        return false;
    m_bAborting = 0;
    return true;
}

// The beam goes from where the servo left it to the drawing origin.
int CMarkEngine::ParkAfterAbort(tagSERVOPARAMS params)
{
    if (!m_bAborting)
        return 0;
    DropAbortedMark();
    if (StaysStoppedOnQuit()) {
        m_MarkBuffer.m_bAbort = 0;
        return 0;
    }
    int x = 0;
    int y = 0;
    m_MarkBuffer.ReadPosition(&x, &y);
    m_MarkBuffer.m_bAbort = 0;
    // The lens-corrected read-back of a beam on the field's edge lies beyond
    // the count range: the park starts from the edge, and so does every move
    // after it, instead of being refused as outside the field for good.
    LimitCount(x);
    LimitCount(y);
    SPointF beam = CountsToField(static_cast<float>(x), static_cast<float>(y));
    m_fCurX = beam.fX;
    m_fCurY = beam.fY;
    SetTimeScale(-1);
    m_MarkBuffer.Run(1);
    if (params.wJumpVelocity < PARK_MIN_JUMP_VELOCITY)
        params.wJumpVelocity = PARK_MIN_JUMP_VELOCITY;
    m_bAborting = 0;
    // The origin is given in drawing coordinates: the generator moves it
    // into the field once.
    VectorTo(params, m_fCurX, m_fCurY, 0.0f, 0.0f, 0, 1);
    m_bLaserStateChanged = 1;
    CloseRunAfterAbort();
    return 1;
}

// The closing packet, the end of the run and the mark-closed phase.
void CMarkEngine::CloseRunAfterAbort()
{
    AddVectorHere(1, 0, 1);
    if (!IsDeskBuild(m_MarkBuffer)) {
        // The end of mark comes once the run has ended and the closing
        // packets have drained: waited for with the run open, it came only
        // as a lock-up.
        m_MarkBuffer.Run(0);
        m_MarkBuffer.WaitForEndOfMark();
    }
    DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_MARK_CLOSED);
    m_bOutputStarted = 0;
}

tagSERVOPACKET* CMarkEngine::BuildClearingPath(int* pCount)
{
    *pCount = 0;
    tagSERVOPACKET* path = new (std::nothrow) tagSERVOPACKET[CLEARING_PATH_PACKETS];
    if (!path) {
        LogError("Could not allocate the clearing mark's path");
        return nullptr;
    }
    for (int i = 0; i < CLEARING_PATH_PACKETS; ++i) {
        int p = ClearingPathValue(i);
        path[i] = MakeVectorPacket(SERVO_CMD_VECTOR, CLEARING_STEP_TIME, p, p, 0);
    }
    *pCount = CLEARING_PATH_PACKETS;
    return path;
}

void CMarkEngine::SetClearingMarkInterval(int index)
{
    const int last = static_cast<int>(sizeof(kClearingIntervals) / sizeof(kClearingIntervals[0])) - 1;
    if (index < 0)
        index = 0;
    if (index > last)
        index = last;
    m_uClearingInterval = kClearingIntervals[index];
}

void CMarkEngine::ClearingMark(int repeats)
{
    int count = 0;
    // Released on every way out.
    std::unique_ptr<tagSERVOPACKET[]> path(BuildClearingPath(&count));
    if (m_MarkBuffer.SetTracking(-1)) {
        CTrackerSetup tracker;
        if (!tracker.ReadConfig(0)) {
            LogError("Could not turn off tracking to do clearing mark, Aborting ClearingMark run!");
            return;
        }
    }
    if (!path)
        return;
    SPointF here = FieldToCounts(m_fCurX, m_fCurY, 0);
    const int cx = static_cast<int>(here.fX);
    const int cy = static_cast<int>(here.fY);
    const int startX = PacketX(path[0]);
    const int startY = PacketY(path[0]);
    RasterRunLine(kClearingParams, cx, cy, startX, startY, 0);
    DevIoctl(fdXil, FPGA_STATUS_SET, CLEARING_OUTPUT);
    AppendPacket(MakeTimingPacket(static_cast<unsigned>(m_iTimeScale) | TIMING_CLEARING_SWEEP,
                                  static_cast<unsigned>(m_iLaserOnDelay), static_cast<unsigned>(m_iPulseValue)));
    // The path goes in only while it fits: the bounded append drains a full
    // buffer and refuses once it cannot (an abort), which ends the sweeps.
    bool refused = false;
    for (int r = 0; r < repeats && !refused; ++r) {
        for (int i = 0; i < count && !refused; ++i)
            refused = !AppendPacket(path[i]);
        if (!refused)
            AddVector(CLEARING_RETURN_TIME, startX, startY, 0);
    }
    AppendPacket(MakeTimingPacket(static_cast<unsigned>(m_iTimeScale), static_cast<unsigned>(m_iLaserOnDelay),
                                  static_cast<unsigned>(m_iPulseValue)));
    RasterRunLine(kClearingParams, startX, startY, cx, cy, 0);
    AddVectorHere(CLEARING_SETTLE_TIME, 0, 1);
    if (!IsDeskBuild(m_MarkBuffer))
        m_MarkBuffer.WaitForIdle();
    DevIoctl(fdXil, FPGA_STATUS_CLEAR, CLEARING_OUTPUT);
    // A sweep cut short by an abort did not clear: it stays due.
    if (!refused)
        RTC_Clearing_Done();
}
