// The marking program's link to the DSP servo board through /dev/servo: DSP
// boot, tuning and lens hand-over, packet flow with a running estimate of
// the servo queue, status judgement, end-of-mark and idle waits, the queue
// clear of an abort, timed digital-input waits and the beam position.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "ServoCodes.h"
#include "Types.h"

// Status word bits.
enum : uint32_t {
    SERVO_QUEUED_BLOCKS = 0x000000FF,
    SERVO_IDLE = 0x00000100,
    SERVO_END_OF_MARK = 0x00002000,
    SERVO_FATAL_RECHECK = 0x00008000,
    SERVO_WANTS_TUNING = 0x00030000,
    SERVO_NO_LENS = 0x00040000,
    SERVO_AXIS_FAULT = 0x00300000,
    SERVO_TRACK_START_MISSED = 0x00400000,
    SERVO_TRACK_TOO_FAST = 0x00800000,
    SERVO_ALIVE = 0x01000000,
    SERVO_READY = 0x03000000,
    SERVO_PWM_FAULT = 0x10000000,
    SERVO_BAD_POWER = 0x20000000,
    SERVO_FATAL_MASK = 0x04308200,
};

enum {
    SERVO_QUEUE_PACKETS = 5376,
    SERVO_BLOCK_PACKETS = 24,
    SERVO_MAX_WRITE = 4095,   // packets in one driver call
    SERVO_STOP = -16,         // GetFreePackets: fatal status or abort
    SERVO_PACKET_BYTES = 8,
};


// The two calls that carry all traffic to /dev/servo: the driver takes
// packets through its read entry, and answers commands through its write.
typedef ssize_t (*ServoPacketsFn)(int fd, void* buf, size_t n);
typedef ssize_t (*ServoWriteFn)(int fd, const void* buf, size_t n);
extern ServoPacketsFn g_pfnServoPackets;
extern ServoWriteFn g_pfnServoWrite;

class CMarkBuffer;
// The one servo link, once /dev/servo is open.
extern CMarkBuffer* g_pMarkBuffer;

// Why an input wait ends before its pattern or its time: it goes on, it is
// answered as a time-out, or it ends unanswered.
enum EWaitEnd { WAIT_GOES_ON = 0, WAIT_ENDS_TIMED_OUT = 1, WAIT_ENDS_SILENT = 2 };
// Asked between the slices of an input wait; an EWaitEnd.
typedef int (*WaitEndFn)(void* pContext);

// The status warnings count consecutive readings and warn of a PWM fault
// once for the whole program; this starts them again as at start-up.
void ResetStatusWarnings();

class CMarkBuffer {
public:
    // Opens the device and brings the servo up; ends the program when the
    // servo cannot be reached or booted.
    CMarkBuffer();
    ~CMarkBuffer();
    // Off: releasing the link leaves the servo running as it is (the tuning
    // program boots its image and lets the DSP run it). On by default.
    static void SetStopOnRelease(bool bStop);

    uint32_t ReadStatus(int request);
    int CheckStatus(uint32_t status);
    int GetFreePackets(int wanted, int* pWasFull);
    // Packets handed over: n, or 0 when refused.
    int Write(const void* packets, int n, int waitReady);
    uint32_t WaitForEndOfMark();
    uint32_t ForceEndOfMark();
    uint32_t WaitForIdle();
    void Run(int run);
    uint16_t ClearServoQueue(int keepRunning);
    int SetTracking(int on);
    int SendTuningParams(uint32_t status);
    int SendLensCoefficients(int lensCode);
    int IsServoAlive();
    int BootDSP(const char* path, int leaveRunningDSP);
    // A negative time-out waits until the pattern comes or the wait ends
    // otherwise (pfnEnd, the program's end, a queue clear).
    // The answer goes through reply to iReplyTo (a SEND_TO_* value), both
    // given per wait: waits of different peers may run at once.
    // The waits of this thread serve the host link while a standalone run
    // is on: only the thread that runs a drawing's session sets it, never a
    // thread that waits for a host's request.
    static void SetPollHostInWaits(bool bPoll);
    int WaitIO(uint32_t pattern, int timeoutMs, HostSendCallback reply, int iReplyTo = SEND_TO_BOTH,
               WaitEndFn pfnEnd = nullptr, void* pContext = nullptr);
    int ReadPosition(int* x, int* y);
    void ReportPacketsSent();

    int m_iPacketCount;
    int m_fdServo;
    uint32_t m_iStatus;
    // Cleared by an abort from the urgent-channel thread.
    std::atomic<int> m_bTracking;
    std::atomic<int> m_bAbort;
    // Orders a hand-over of packets against the queue clear of an abort from
    // another thread: no block that passed the abort check reaches the servo
    // after the clear.
    std::mutex m_HandOverLock;
    // Set by a settings change on the urgent thread while a mark waits here.
    std::atomic<int> m_bPollHost;
    std::atomic<int> m_bWaitingIO;
    // Queue clears so far: a wait that sees another is withdrawn.
    std::atomic<unsigned> m_uQueueClears{0};
    int m_iPlatform;

private:
    CMarkBuffer(const CMarkBuffer&) = delete;
    CMarkBuffer& operator=(const CMarkBuffer&) = delete;

    void BringUp();
    int ReadyAnswer();
    int ReadImage(int fd, const char* path, int length, unsigned char** ppImage);
    // Ends a wait early on an abort or the quit flag, saying so.
    bool WaitInterrupted(const char* what);
    int WaitEnd(unsigned clears, WaitEndFn pfnEnd, void* pContext) const;
    static void SendWaitReply(HostSendCallback reply, int iReplyTo, uint32_t code, uint32_t pattern);
    int QueryPosition(int axis);
};
