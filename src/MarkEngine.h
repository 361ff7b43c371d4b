// The one object through which everything that marks reaches the scan
// head: field geometry and lens, the servo link, a buffer of 16384 servo
// packets, the laser timing state, the chain state of the segment join and
// the output that drains the buffer into the servo (or, on the desk build,
// into two vector files).
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "FieldParams.h"
#include "MarkBuffer.h"
#include "PointF.h"
#include "ServoPacket.h"
#include "ServoParams.h"
#include "Types.h"

class CNoCross;
struct SVectorFile;

typedef void (*EngineErrorCallback)(int code);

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
    // The output operations, in table order.
    enum { OUTPUT_SERVO = 0, OUTPUT_FILE = 1, OUTPUT_NOCROSS = 2 };
    typedef int (CMarkEngine::*OutputFn)(int flush, int active);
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

    // Packet emitters.
    int AddVector(int step, int x, int y, int power);
    int AddVectorHere(int step, int power, int flush);
    void SetLaserOnDelay(uint16_t delay);
    void SetTimeScale(int scale);
    void SetFrequency(int hz);
    // The one way into the packet buffer: drains a full buffer first and
    // drops the packet (0) when it cannot drain, as during an abort.
    int AppendPacket(const tagSERVOPACKET& packet);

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
    // Mode 0 limits both axes to the DAC range, 1 only Y, 2 only X.
    SPointF FieldToCounts(float x, float y, int mode);
    int ClampToField(float p1[2], float p2[2]);
    int ClampCounts(int* x, int* y);
    SPointF CountsToField(float cx, float cy);

    // Tables (EngineTables.cpp).
    void BuildTables();
    void FreeTables();
    float CosDeg(float degrees) const;
    float SinDeg(float degrees) const { return CosDeg(degrees - 90.0f); }
    float FastLength(float dx, float dy) const;
    int FastLengthInt(int dx, int dy) const;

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
    int m_bStandalone;
    int m_iSessionPieces;
    int m_iPieceCount;
    uint32_t m_uMinPieceTime;  // ms
    uint32_t m_uMaxPieceTime;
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
    HostSendCallback m_pfnSend;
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

    int CallOutput(int flush) { return (this->*m_pfnOutput)(flush, m_bNoCrossActive); }
    // Hands the first n packets to the servo and moves the rest to the front.
    void WriteFront(int n);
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
