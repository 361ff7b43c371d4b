// The one object through which everything that marks reaches the scan
// head: field geometry and lens, the servo link, a buffer of 16384 servo
// packets, the laser timing state, the chain state of the segment join and
// the output that drains the buffer into the servo (or, on the desk build,
// into two vector files).
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>

#include "ArcParams.h"
#include "FieldParams.h"
#include "MarkBuffer.h"
#include "PointF.h"
#include "ServoPacket.h"
#include "ServoParams.h"
#include "Types.h"

class CNoCross;
struct SVectorFile;
class CTrackingWindow;
struct tagRASTERWINDOW;
struct timeval;

// The clock of the piece times: gettimeofday's reading.
typedef int (*TimeOfDayFn)(struct timeval* pNow);
int SystemTimeOfDay(struct timeval* pNow);

typedef void (*EngineErrorCallback)(int code);

// The shortest piece time before any piece was timed.
constexpr uint32_t PIECE_TIME_UNSET = 0x7FFFFFFF;

class CMarkEngine {
public:
    enum {
        PACKET_BUFFER = 16384,
        FLUSH_THRESHOLD = 12288,  // above it every emitter drains the buffer
        RADIAL_RECORD_WORDS = 7,
        ARC_STEP_ENTRIES = 2048,
        LENGTH_ENTRIES = 8192,
        DEFAULT_PULSE_VALUE = 135,
        DEFAULT_FREQUENCY = 20000,
        DEFAULT_RESOLUTION = 100,
    };
    // One micro-vector at normal speed, seconds.
    static constexpr float TICK_SECONDS = 2.50001e-5f;
    // Counts to 18.14 fixed point.
    static constexpr float FIXED_ONE = 16384.0f;
    // The output seam: drains the waiting packets (all of them with flush)
    // through ConsumePackets; active is the no-cross blanking flag. The
    // built-in outputs are in s_apfnOutputs, in table order; a benchmark or
    // a test plugs in its own.
    typedef int (*OutputFn)(CMarkEngine& engine, int flush, int active);
    enum { OUTPUT_SERVO = 0, OUTPUT_FILE = 1, OUTPUT_NOCROSS = 2 };
    static const OutputFn s_apfnOutputs[3];

    CMarkEngine();
    ~CMarkEngine();

    // Life cycle and state (MarkEngine.cpp).
    void SetTracking(int on);
    int IsTracking();
    void SetResolution(int dpi);
    // Inches between dots of the spot-marking style.
    float GetDotSpacing() const;
    void WaitForIdle();
    void StartSession(int pieces);

    // Packet emitters. A step beyond one packet's time goes on in further
    // packets at the same point: a delay passes whole where it is asked.
    int AddVector(int step, int x, int y, int power);
    int AddVectorHere(int step, int power, int flush);
    void SetLaserOnDelay(uint16_t delay);
    void SetTimeScale(int scale);
    void SetFrequency(int hz);
    // The packet buffer m_Packets / m_iBufCount is written only by the
    // members below. Free places, draining a full buffer first; 0 when it
    // stays full (an abort).
    int PacketRoom() { return m_iBufCount < PACKET_BUFFER ? PACKET_BUFFER - m_iBufCount : DrainFullBuffer(); }
    // Appends one packet; 0 when the buffer stays full.
    int AppendPacket(const tagSERVOPACKET& packet)
    {
        if (PacketRoom() == 0)
            return 0;
        m_Packets[m_iBufCount++] = packet;
        return 1;
    }
    // A vector of step microseconds to (x, y), carried on by dwell packets
    // there while the time is beyond one packet's; 0 when the buffer stays full.
    int AppendTimedVector(unsigned char command, int step, int x, int y, int power);
    // The same, refused while an abort is in progress.
    bool AppendUnlessAborting(const tagSERVOPACKET& packet)
    {
        if (PacketRoom() == 0 || m_bAborting)
            return false;
        m_Packets[m_iBufCount++] = packet;
        return true;
    }
    // Micro-vectors 1..n from (x, y) in 18.14 by (sx, sy), the last one on
    // (endX, endY) in counts; an abort stops them.
    void AppendSteps(int x, int y, int sx, int sy, int n, int endX, int endY, int tick, int power);
    // Removes the first n waiting packets (an output took them).
    void ConsumePackets(int n);
    // Sends the block's PWM frequency when it names one that differs.
    void ApplyFrequency(const tagSERVOPARAMS& params)
    {
        if (params.wFrequency != 0 && params.wFrequency != m_wFrequency)
            SetFrequency(params.wFrequency);
    }

    // Segment join.
    int SegmentJoin(tagSERVOPARAMS params, int laserOn, int x, int y, int nextX, int nextY, int length);
    int StartLaser(tagSERVOPARAMS params);
    void SetSegmentLength(tagSERVOPARAMS params, int x, int y);

    // Output (MarkEngineOutput.cpp).
    int SendMicroVectors(int flush, int active);
    int WriteVectorsToFile(int flush, int active);
    int SendMicroVectorsNoCross(int flush, int active);
    void FlushPackets();
    BOOL OpenDebugFiles();
    void CloseDebugFiles();
    void ResetNoCross();

    // Abort (MarkEngineAbort.cpp).
    void AbortNow();
    int AbortMark(uint32_t status);

    // Field geometry and lens (FieldGeometry.cpp, EngineLens.cpp).
    void SetFieldParams(const tagFIELDPARAMS* pBlock);
    // The drawing's field properties; null means the default block.
    void SetFieldParamsFromDrawing(const SFieldSettings* pSettings);
    void TransformToField(float point[2], int clampToHalfField);
    void TransformFromField(float point[2]);
    // Whether the half-field clamp moved a point since the last call, which
    // clears it: the caller names what was marked up to the field's edge.
    int TakeEdgeClamp();
    void ClampToHalfField(float point[2]);
    // Mode 0 limits both axes to the DAC range, 1 only Y, 2 only X.
    SPointF FieldToCounts(float x, float y, int mode);
    int ClampToField(float p1[2], float p2[2]);
    int ClampCounts(int* x, int* y);
    // "The Mark is outside the field boundary" to the mark log.
    void ReportOutsideField();
    SPointF CountsToField(float cx, float cy);

    // Tables (EngineTables.cpp).
    void BuildTables();
    void FreeTables();
    float CosDeg(float degrees) const;
    float SinDeg(float degrees) const { return CosDeg(degrees - 90.0f); }
    float FastLength(float dx, float dy) const;
    int FastLengthInt(int dx, int dy) const;

    // Line generation (LineGen.cpp). Points are drawing inches unless an
    // argument says they already lie in the field; raster runs are counts.
    int LineTo(tagSERVOPARAMS params, float x, float y, int laserOn);
    int HostVector(tagSERVOPARAMS params, float x0, float y0, float x1, float y1, int laserOn);
    int MarkSpot(tagSERVOPARAMS params, float x, float y, unsigned durationUs);
    int VectorTo(tagSERVOPARAMS params, float x0, float y0, float x1, float y1, int laserOn, int startInField);
    int MarkDot(tagSERVOPARAMS params, float x, float y, unsigned durationUs, int jumpAtMarkSpeed, int pointInField);
    int DotLine(tagSERVOPARAMS params, float x0, float y0, float x1, float y1, int startInField);
    // A dot's point in the field and in counts; false, reported, beyond the field.
    bool DotCounts(float pPoint[2], int pointInField, int* pX, int* pY);
    int WobbleLine(tagSERVOPARAMS params, float x1, float y1, float stepSize, float thickness, int style);
    int RasterRunLine(tagSERVOPARAMS params, int x0, int y0, int x1, int y1, int laserOn);
    int RasterRunDots(tagSERVOPARAMS params, int x0, int y0, int x1, int y1, int laserOn);
    // A primitive outside the field: the mark is aborted in standalone mode,
    // else the error callback gets code 28. Always 0.
    int RefuseOutsideField();
    // Refusals so far: a generator sees whether a primitive it called was
    // refused for the field.
    unsigned m_uOutsideRefusals = 0;
    // The least wobble step: one count of the field, in inches.
    float MinWobbleStep() const;
    // Raises *pStep (inches per tick) to the lens's minimum step and gives
    // the tick time and time scale that stretch the tick to match.
    void StepTiming(float* pStep, int* pTick, int* pScale) const;

    // Arc generation (ArcGen.cpp). Arcs start at the current position.
    void Arc(tagSERVOPARAMS params, tagARCPARAMS arc, int laserOn, int centerClamp);
    void ArcVectors(tagSERVOPARAMS params, tagARCPARAMS arc, int laserOn, int centerClamp);
    void ArcDots(tagSERVOPARAMS params, tagARCPARAMS arc);
    void WobbleArc(tagSERVOPARAMS params, tagARCPARAMS arc, float stepSize, float thickness, int style);

    // End of a mark and of a piece, recovery after an abort, the clearing
    // mark (FinishPiece.cpp; the abort itself is in MarkEngineAbort.cpp).
    // wait 0 takes the servo's status once instead of waiting for the end.
    void WaitForEndOfMark(int wait);
    // 1 when a standalone piece reported a tracking speed fault.
    int FinishPiece(const struct timeval* pPieceStart);
    // The session's record as far as it has come (a SAEOM record of
    // SAEOM_CODE_HANDOVER, SAEOM_RECORD_SIZE bytes): what a bridge launched
    // during the session reads instead of its blank image.
    void FillSessionRecord(unsigned char* pRecord, bool bRunning) const;
    void DisarmTracking();
    void ResetAfterAbort();
    // 0 when no abort is in progress.
    int ParkAfterAbort(tagSERVOPARAMS params);
    void ClearingMark(int repeats);
    // The sweep's packets (new[], the caller deletes them); null when no
    // memory.
    tagSERVOPACKET* BuildClearingPath(int* pCount);
    void SetClearingMarkInterval(int index);
    // Standalone marks keep serving the host link while they wait on the servo.
    void SetStandalone(int bStandalone)
    {
        m_bStandalone = bStandalone;
        m_MarkBuffer.m_bPollHost = bStandalone;
    }
    // The 12-byte data reply {magic, code, 1, status} through m_pfnSend.
    void SendDataReply(int code, uint32_t status);
    // Marking thread only: forgets the aborted mark's waiting packets and
    // closes its chain.
    void DropAbortedMark();
    void CloseRunAfterAbort();
    // True (the abort ended) once the program quits.
    bool StaysStoppedOnQuit();
    // Piece times read this clock; the mark session takes its piece starts
    // from it too.
    TimeOfDayFn m_pfnTimeOfDay = SystemTimeOfDay;
    // The thread that built the engine is the one that marks: it alone
    // moves the packet buffer. An abort from another thread leaves the
    // waiting packets to it (the servo link refuses them meanwhile).
    std::thread::id m_MarkingThread = std::this_thread::get_id();

    // Banner-window clipping (BannerClip.cpp). Points are drawing inches;
    // what survives is moved by the window's offset and marked through
    // LineTo and Arc.
    static int ClipLineToWindow(const CTrackingWindow* pWindow, float out[2], float x0, float y0, float x1, float y1,
                                float edgeFromX, float edgeFromY, float edgeToX, float edgeToY);
    static int ArcWindowIntersections(const CTrackingWindow* pWindow, float out1[2], float out2[2], float* pAngle1,
                                      float* pAngle2, tagARCPARAMS arc, float edgeFromX, float edgeFromY,
                                      float edgeToX, float edgeToY);
    void LineToInWindow(tagSERVOPARAMS params, const CTrackingWindow* pWindow, float x0, float y0, float x1, float y1,
                        float lowerLeftX, float lowerLeftY, float upperRightX, float upperRightY, int moveToStart,
                        int laserOn);
    void ArcInWindow(tagSERVOPARAMS params, const CTrackingWindow* pWindow, float startX, float startY, float endX,
                     float endY, float lowerLeftX, float lowerLeftY, float upperRightX, float upperRightY,
                     float startDeg, float endDeg, int fullCircle, int reversed, int unused1, tagARCPARAMS arc,
                     float extentX0, float extentY0, float extentX1, float extentY1, int unused2);
    static int ClipRasterToWindow(tagRASTERWINDOW* pRecord);
    // A jump that is left out when the beam is already at the point.
    void JumpInWindow(tagSERVOPARAMS params, SPointF point);

    int m_aiRadialRecord[RADIAL_RECORD_WORDS];  // the raster engine's radial settings
    float m_fFieldWidth;  // inches
    float m_fFieldHeight;
    EngineErrorCallback m_pfnError;
    uint32_t m_uClearingInterval;
    tagFIELDPARAMS m_FieldParams;
    int m_bFieldParamsSet;
    float m_fCurX;  // field inches
    float m_fCurY;
    int m_iPrevX;  // counts
    int m_iPrevY;
    int m_iPrevLength;
    // Set from the urgent-channel thread by an abort.
    std::atomic<int> m_bAborting;
    int m_bLaserStateChanged;
    int m_bOutputStarted;
    int m_bChainOpen;
    int m_bPrevLaserOn;
    int m_bIdentityTransform;
    int m_bNoCrossActive;
    CNoCross* m_pNoCross;
    int m_iResolution;
    int m_iGenResolution;
    int m_iDotStride;
    int m_iDotCounter;
    std::atomic<int> m_bStandalone;
    int m_iSessionPieces;
    int m_iPieceCount;
    // Counts the mark sessions, so that a note once per session can tell a
    // new one; the half-field clamp's note (TakeEdgeClamp).
    unsigned m_uSessionSerial;
    int m_bEdgeClamped;
    uint32_t m_uMinPieceTime;  // ms; PIECE_TIME_UNSET until a piece is timed
    uint32_t m_uMaxPieceTime;
    // The session's piece times summed (hundredths of a second) and the
    // last piece's servo status, for the record a relaunched bridge takes.
    uint32_t m_uSessionTicks;
    uint32_t m_uLastPieceStatus;
    int m_iCurrentPower;
    int m_iLaserOnDelay;
    int m_iTimeScale;
    int m_iPulseValue;
    CMarkBuffer m_MarkBuffer;
    uint16_t m_wWaitPattern;
    int m_iWaitTimeout;  // ms
    uint16_t m_wChainStep;
    int m_iLensCode;
    float m_fWorkingDistance;  // inches
    tagSERVOPACKET m_Packets[PACKET_BUFFER];
    int m_iBufCount;  // packets waiting, counted from index 0
    const int* m_pCosTable;
    int* m_pArcStepTable;
    float* m_pLengthTable;
    uint16_t m_wFrequency;  // Hz
    std::atomic<HostSendCallback> m_pfnSend;
    int m_iLensFactor;
    float m_fCountsPerInchX;
    float m_fCountsPerInchY;
    float m_fMinStep;  // inches
    SVectorFile* m_pOnVectorFile;
    SVectorFile* m_pOffVectorFile;
    int m_bVectorFileLaserOn;
    OutputFn m_pfnOutput;

private:
    CMarkEngine(const CMarkEngine&) = delete;
    CMarkEngine& operator=(const CMarkEngine&) = delete;

    int CallOutput(int flush) { return m_pfnOutput(*this, flush, m_bNoCrossActive); }
    int CallOutput(int flush, int active) { return m_pfnOutput(*this, flush, active); }
    int DrainFullBuffer();
    // Hands the first n packets to the servo and moves the rest to the front;
    // false when the servo did not take them (the mark is then aborted).
    bool WriteFront(int n);
    int BlankMarkedRun(int first, int* pPrev);
    void ApplyStartupLens();
    void SwitchLens(int code);
    void RefreshWorkingDistance();
    BOOL SendLensWithRetries(int code);
    bool BeginAbort(uint16_t* pCleared);
};

extern CMarkEngine* g_pMarkEngine;

// Main's handler of SIG_WAIT_IO, run after the signal was recorded; called
// directly with signal -1 and pair = {pattern, time-out}, where a time-out
// comes back as pair[1] = -99.
void WaitIOSignalHandler(int signal, siginfo_t* pInfo, int* pPair);
