#include "MarkEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Device.h"
#include "FpgaCodes.h"
#include "LensCorrection.h"
#include "LensField.h"
#include "Log.h"
#include "NoCross.h"
#include "ProgramFlags.h"
#include "TrigTables.h"

CMarkEngine* g_pMarkEngine = nullptr;

namespace {


constexpr float DEFAULT_WORKING_DISTANCE_IN = 7.874f;
constexpr float DEFAULT_MIN_STEP = 0.005f;

}  // namespace

CMarkEngine::CMarkEngine()
    : m_aiRadialRecord(),
      m_fFieldWidth(DEFAULT_FIELD_WIDTH),
      m_fFieldHeight(DEFAULT_FIELD_HEIGHT),
      m_pfnError(nullptr),
      m_uClearingInterval(0),
      m_FieldParams(),
      m_bFieldParamsSet(0),
      m_fCurX(0),
      m_fCurY(0),
      m_iPrevX(0),
      m_iPrevY(0),
      m_iPrevLength(0),
      m_bAborting(0),
      m_bLaserStateChanged(0),
      m_bOutputStarted(0),
      m_bChainOpen(0),
      m_bPrevLaserOn(0),
      m_bIdentityTransform(0),
      m_bNoCrossActive(1),
      m_pNoCross(nullptr),
      m_iResolution(DEFAULT_RESOLUTION),
      m_iGenResolution(DEFAULT_RESOLUTION),
      m_iDotStride(1),
      m_iDotCounter(0),
      m_bStandalone(0),
      m_iSessionPieces(0),
      m_iPieceCount(0),
      m_uSessionSerial(0),
      m_bEdgeClamped(0),
      m_uMinPieceTime(PIECE_TIME_UNSET),
      m_uMaxPieceTime(0),
      m_uSessionTicks(0),
      m_uLastPieceStatus(0),
      m_iCurrentPower(0),
      m_iLaserOnDelay(0),
      m_iTimeScale(0),
      m_iPulseValue(DEFAULT_PULSE_VALUE),
      m_MarkBuffer(),  // opens /dev/servo and boots the DSP before anything else
      m_wWaitPattern(0),
      m_iWaitTimeout(-1),
      m_wChainStep(0),
      m_iLensCode(LENS_UNKNOWN),
      m_fWorkingDistance(DEFAULT_WORKING_DISTANCE_IN),
      m_iBufCount(0),
      m_pCosTable(nullptr),
      m_pArcStepTable(nullptr),
      m_pLengthTable(nullptr),
      m_wFrequency(DEFAULT_FREQUENCY),
      m_pfnSend(nullptr),
      m_iLensFactor(LENS_FACTOR_DEFAULT),
      m_fCountsPerInchX(0),
      m_fCountsPerInchY(0),
      m_fMinStep(DEFAULT_MIN_STEP),
      m_pOnVectorFile(nullptr),
      m_pOffVectorFile(nullptr),
      m_bVectorFileLaserOn(0),
      m_pfnOutput(s_apfnOutputs[OUTPUT_SERVO])
{
    // The default field block and the configured lens; the lens is sent now.
    SetFieldParams(nullptr);
    StartSession(0);
    g_pMarkEngine = this;
    BuildTables();
    // The first field block with a lens must apply it again.
    m_iLensCode = LENS_UNKNOWN;
    memset(m_Packets, 0, sizeof(m_Packets));
    DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_MARK_CLOSED);
    // The configured lens and the default block stay applied (field,
    // factor, step, counts per inch, the identity transform): a host that
    // streams before its first field block marks where it asks.
    m_bOutputStarted = 0;
    m_MarkBuffer.Run(0);
    m_pfnOutput = s_apfnOutputs[OUTPUT_SERVO];
    if (g_Platform == 0) {
        if (OpenDebugFiles())
            m_pfnOutput = s_apfnOutputs[OUTPUT_FILE];
        else
            LogStdout("X86 debug init failed!\n");
    }
    m_iResolution = DEFAULT_RESOLUTION;
    m_iGenResolution = DEFAULT_RESOLUTION;
    m_iDotStride = 1;
    m_iDotCounter = 0;
    m_pNoCross = new CNoCross(&m_FieldParams);
}

CMarkEngine::~CMarkEngine()
{
    CloseDebugFiles();
    delete m_pNoCross;
    m_pNoCross = nullptr;
    FreeTables();
    if (g_pMarkEngine == this)
        g_pMarkEngine = nullptr;
}

void CMarkEngine::SetTracking(int on) { m_MarkBuffer.SetTracking(on); }

int CMarkEngine::IsTracking() { return m_MarkBuffer.SetTracking(-1) & 0xFF; }

void CMarkEngine::WaitForIdle() { m_MarkBuffer.WaitForIdle(); }

void CMarkEngine::StartSession(int pieces)
{
    m_uMinPieceTime = PIECE_TIME_UNSET;
    m_iSessionPieces = pieces;
    m_uMaxPieceTime = 0;
    m_uSessionTicks = 0;
    m_uLastPieceStatus = 0;
    m_iPieceCount = 0;
    ++m_uSessionSerial;
}

// Below 200 dpi the dots are generated at a multiple of the resolution and
// only one in m_iDotStride is marked.
void CMarkEngine::SetResolution(int dpi)
{
    m_iResolution = dpi;
    m_iDotCounter = 0;
    if (dpi <= 0) {
        // No resolution: stride 1 and the default dot spacing.
        m_iDotStride = 1;
        m_iGenResolution = 0;
        return;
    }
    if (dpi >= 200) {
        m_iGenResolution = dpi;
        m_iDotStride = 1;
        return;
    }
    m_iDotStride = 200 / dpi + 1;
    m_iGenResolution = dpi * m_iDotStride;
}

float CMarkEngine::GetDotSpacing() const
{
    if (m_iGenResolution <= 0)
        return 0.01f;
    return 1.0f / static_cast<float>(m_iGenResolution);
}

int CMarkEngine::DrainFullBuffer()
{
    CallOutput(1);
    return m_iBufCount < PACKET_BUFFER ? PACKET_BUFFER - m_iBufCount : 0;
}

void CMarkEngine::ConsumePackets(int n)
{
    if (n > m_iBufCount) {
        LogStdout("m_iBufCount problem in SendMicroVectors!\n");
        n = m_iBufCount;
    }
    if (n <= 0)
        return;
    m_iBufCount -= n;
    if (m_iBufCount > 0)
        memmove(m_Packets, m_Packets + n, static_cast<size_t>(m_iBufCount) * sizeof(m_Packets[0]));
}

// Every packet goes straight into the buffer; a full buffer is drained in
// between, and an abort stops the run before the next packet is counted.
void CMarkEngine::AppendSteps(int x, int y, int sx, int sy, int n, int endX, int endY, int tick, int power)
{
    const tagSERVOPACKET head = MakeVectorPacket(SERVO_CMD_VECTOR, tick, 0, 0, power);
    int i = 1;
    while (i < n) {
        int room = PacketRoom();
        if (room == 0 || m_bAborting)
            return;
        int last = std::min(n - 1, i + room - 1);
        tagSERVOPACKET* p = m_Packets + m_iBufCount;
        for (; i <= last; ++i, ++p) {
            x += sx;
            y += sy;
            *p = head;
            SetPacketPosition(*p, x >> 14, y >> 14);
            if (m_bAborting)
                return;
            ++m_iBufCount;
        }
    }
    tagSERVOPACKET end = head;
    SetPacketPosition(end, endX, endY);
    AppendUnlessAborting(end);
}

int CMarkEngine::AppendTimedVector(unsigned char command, int step, int x, int y, int power)
{
    do {
        const int time = std::min(step, static_cast<int>(SERVO_TIME_MAX));
        if (!AppendPacket(MakeVectorPacket(command, time, x, y, power)))
            return 0;
        command = SERVO_CMD_VECTOR;
        step -= time;
    } while (step > 0);
    return 1;
}

int CMarkEngine::AddVector(int step, int x, int y, int power)
{
    int full = m_iBufCount > FLUSH_THRESHOLD;
    if (step < 0 || (m_bAborting && power != 0))
        return 0;
    unsigned char command = SERVO_CMD_VECTOR;
    if (m_bLaserStateChanged) {
        command = SERVO_CMD_VECTOR_NEW_STATE;
        full = 1;
        m_bLaserStateChanged = 0;
    }
    if (!AppendTimedVector(command, step, x, y, power))
        return 0;
    // Laser-off vectors hand the buffer on at once so that marking starts early.
    if (power == 0 || full)
        CallOutput(full);
    return 1;
}

int CMarkEngine::AddVectorHere(int step, int power, int flush)
{
    if (step < 0 || (m_bAborting && power != 0))
        return 0;
    SPointF counts = FieldToCounts(m_fCurX, m_fCurY, 0);
    unsigned char command = SERVO_CMD_VECTOR;
    if (m_bLaserStateChanged) {
        command = SERVO_CMD_VECTOR_NEW_STATE;
        m_bLaserStateChanged = 0;
    }
    if (!AppendTimedVector(command, step, static_cast<int>(counts.fX), static_cast<int>(counts.fY), power))
        return 0;
    if (m_iBufCount > FLUSH_THRESHOLD)
        flush = 1;
    if (power == 0 || flush)
        CallOutput(flush);
    return 1;
}

void CMarkEngine::SetLaserOnDelay(uint16_t delay)
{
    int value = (delay & 0x8000) ? 0 : delay;
    if (value == m_iLaserOnDelay)
        return;
    if (value > SERVO_TIME_MAX)
        value = SERVO_TIME_MAX;
    AppendPacket(MakeTimingPacket(static_cast<unsigned>(m_iTimeScale), static_cast<unsigned>(value),
                                  static_cast<unsigned>(m_iPulseValue)));
    m_iLaserOnDelay = value;
}

void CMarkEngine::SetTimeScale(int scale)
{
    if (scale == m_iTimeScale)
        return;
    if (scale < 0)
        scale = 0;
    if (scale > 15)
        scale = 15;
    AppendPacket(MakeTimingPacket(static_cast<unsigned>(scale), static_cast<unsigned>(m_iLaserOnDelay),
                                  static_cast<unsigned>(m_iPulseValue)));
    m_iTimeScale = scale;
}

void CMarkEngine::SetFrequency(int hz)
{
    unsigned value = static_cast<unsigned>(hz) & 0xFFFF;
    if (value < 100)
        value = 100;
    if (value > 50000)
        value = 50000;
    m_wFrequency = static_cast<uint16_t>(value);
    AppendPacket(MakeFrequencyPacket(50000000u / value));
}

// (x, y) starts the new segment, (nextX, nextY) ends it; counts. The
// products of the corner test leave 32 bits on a full field, so it runs in
// 64 bits. A chain ends with the end dwell of the block it started with,
// not with that of the jump's block that closes it. A chain's laser-off
// start hands the buffer on before the chain's step is taken, so the
// no-cross edit gives the chains before it their own end dwell.
int CMarkEngine::SegmentJoin(tagSERVOPARAMS params, int laserOn, int x, int y, int nextX, int nextY, int length)
{
    int result = 0;
    if (laserOn && !m_bChainOpen) {
        AddVector(params.wOffVectorDelay, x, y, 0);
        m_wChainStep = params.wPlineEndDelay;
        result = params.wPlineStartDelay != 0;
    } else if (!laserOn && m_bChainOpen) {
        AddVector(m_wChainStep, x, y, m_iCurrentPower);
    } else if (laserOn && m_bChainOpen) {
        int64_t c = CosTable(params.wBreakAngle);
        int64_t d = static_cast<int64_t>(x >> 1) * (m_iPrevX + nextX - x) - static_cast<int64_t>(nextX >> 1) * m_iPrevX +
                    static_cast<int64_t>(y >> 1) * (m_iPrevY + nextY - y) - static_cast<int64_t>(nextY >> 1) * m_iPrevY;
        int64_t t = static_cast<int64_t>(m_iPrevLength) * ((c * length) >> 15);
        if (d < t)
            AddVector(params.wIntersegDelay, x, y, m_iCurrentPower);
    } else {
        CallOutput(m_iBufCount > FLUSH_THRESHOLD);
    }
    m_bChainOpen = laserOn;
    if (laserOn) {
        m_iPrevX = x;
        m_iPrevY = y;
        m_iPrevLength = length;
    }
    return result;
}

int CMarkEngine::StartLaser(tagSERVOPARAMS params)
{
    int result = 0;
    if (!m_bChainOpen) {
        AddVectorHere(params.wOffVectorDelay, 0, 0);
        m_wChainStep = params.wPlineEndDelay;
        result = params.wPlineStartDelay != 0;
    } else {
        AddVectorHere(params.wIntersegDelay, m_iCurrentPower, 0);
    }
    m_bChainOpen = 1;
    return result;
}

void CMarkEngine::SetSegmentLength(tagSERVOPARAMS, int x, int y)
{
    double dx = static_cast<double>(x) - m_iPrevX;
    double dy = static_cast<double>(y) - m_iPrevY;
    m_iPrevLength = static_cast<int>(sqrt(dx * dx + dy * dy));
}

void WaitIOSignalHandler(int signal, siginfo_t*, int* pPair)
{
    CMarkEngine* engine = g_pMarkEngine;
    if (!engine || (signal == -1 && !pPair))
        return;
    uint32_t pattern = engine->m_wWaitPattern;
    int timeout = engine->m_iWaitTimeout;
    if (signal == -1) {
        pattern = static_cast<uint32_t>(pPair[0]);
        timeout = pPair[1];
    }
    int timedOut = engine->m_MarkBuffer.WaitIO(pattern, timeout, engine->m_pfnSend);
    if (signal == -1 && timedOut == 1)
        pPair[1] = -99;
}
