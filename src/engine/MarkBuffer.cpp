/*
 * Carries a marking job to the DSP servo board. The constructor opens the device, boots the DSP
 * image, sends tuning and a neutral lens, and after that callers ask GetFreePackets for room, pass
 * blocks to Write and finish with WaitForEndOfMark. These share m_iStatus, the last status word,
 * whose low byte Write raises as an estimate of queued blocks so that the servo need not be asked
 * before each block. An abort comes in through ClearServoQueue on another thread, which shares a
 * lock with Write and also withdraws running input waits. CheckStatus judges the status readings
 * and can set the program's quit flag.
 */
#include "ByteOrder.h"
#include "HostProtocol.h"
#include "MarkBuffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "Device.h"
#include "FpgaCodes.h"
#include "LensCorrection.h"
#include "ServoPacket.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "TrackerSetup.h"
#include "TuneParams.h"

ServoPacketsFn g_pfnServoPackets = DevRead;
ServoWriteFn g_pfnServoWrite = DevWrite;
CMarkBuffer* g_pMarkBuffer = nullptr;

namespace {


enum {
    // BringUp reads the servo's state after each boot pass and before each tuning send, and ends
    // the program once the attempts are used up.
    BOOT_ATTEMPTS = 3,
    TUNING_ATTEMPTS = 3,
    MIN_IMAGE_BYTES = 16,
    BAD_POWER_WARN_AFTER = 50,
    PWM_FAULT_WARN_AFTER = 10,
    POLL_HOST_EVERY = 5000,
    IDLE_READINGS_FOR_LOCKUP = 5,
    WAIT_REPLY_CODE = 24,
    WAIT_MATCHED = 4,
    WAIT_TIMED_OUT = 12,
    WAIT_SLICE_MS = 100,  // the longest FPGA wait between two end checks
};

const char kLoaderPath[] = "/home/Talvex.ldr";
const char kPlotLoaderPath[] = "/home/TalvexPlot.ldr";

// Consecutive-reading counters of the status warnings, for the whole program.
int g_iBadPowerCount = 0;
int g_iPwmFaultCount = 0;
bool g_bPwmWarned = false;

// Static rather than per link, so it can be switched off before a link exists and still applies
// when that link is destroyed.
std::atomic<bool> g_bStopOnRelease(true);

// Warnings that go to syslog and, as a line, to standard output.
void LogWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* fmt, ...)
{
    // Longer messages are cut to 255 characters. The finished text is then passed on through "%s",
    // so a percent sign in it is not read as a format.
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    LogSyslog(LOG_WARNING, "%s", text);
    LogStdout("%s\n", text);
}

// The servo link cannot work: the program ends.
[[noreturn]] void FatalExit() { exit(1); }

void SignalFatalPhase() { DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_FATAL); }

// Swaps nibbles, then bit pairs, then single bits. For example 0x12 becomes 0x21, then 0x84, then
// 0x48, which is 00010010 read backwards.
unsigned char ReverseBits(unsigned char b)
{
    b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The image as the DSP's boot loader takes it: in every whole 32-bit word the
// 16-bit halves swapped, then every byte bit-reversed (a trailing part word
// only bit-reversed).
void TransformDSPImage(unsigned char* p, int length)
{
    // The bytes 01 02 03 04 become 03 04 01 02 here, and C0 20 80 40 after the bit reversal below.
    // The bound i + 4 <= length keeps the swap inside the buffer when the length is not a multiple
    // of four.
    for (int i = 0; i + 4 <= length; i += 4) {
        unsigned char b0 = p[i], b1 = p[i + 1];
        p[i] = p[i + 2];
        p[i + 1] = p[i + 3];
        p[i + 2] = b0;
        p[i + 3] = b1;
    }
    for (int i = 0; i < length; ++i)
        p[i] = ReverseBits(p[i]);
}

}  // namespace

// The counters outlive any one CMarkBuffer, and the constructor does not touch them, so a new link
// continues the old counts unless this is called.
void ResetStatusWarnings()
{
    g_iBadPowerCount = 0;
    g_iPwmFaultCount = 0;
    g_bPwmWarned = false;
}

// On platform 0, or with the skip flag set, the link is left open but nothing is booted, tuned or
// given a lens. Failing to open the device ends the program, so an object that exists holds a
// valid descriptor.
CMarkBuffer::CMarkBuffer()
    : m_iPacketCount(0), m_fdServo(-1), m_iStatus(0), m_bTracking(0), m_bAbort(0), m_bPollHost(0),
      m_bWaitingIO(0), m_iPlatform(g_Platform.load())
{
    m_fdServo = DevOpen("/dev/servo", O_RDWR);
    if (m_fdServo < 0) {
        LogError("Error acquiring m_fdServo errno:%d", errno);
        SignalFatalPhase();
        FatalExit();
    }
    g_pMarkBuffer = this;
    DevIoctl(m_fdServo, SERVO_IOCTL_MODE, SERVO_MODE_OPEN);
    g_pfnServoPackets = DevRead;
    g_pfnServoWrite = DevWrite;
    if (m_iPlatform == 0 || (g_ProgramFlags.load() & PROGFLAG_SKIP_SERVO_BOOT))
        return;
    BringUp();
}

void CMarkBuffer::SetStopOnRelease(bool bStop) { g_bStopOnRelease = bStop; }

// The stop has to come before the close because Run still talks through m_fdServo. The global
// pointer is cleared only if it still names this object, so a link created later keeps its
// registration.
CMarkBuffer::~CMarkBuffer()
{
    if (g_bStopOnRelease)
        Run(0);
    DevClose(m_fdServo);
    m_fdServo = -1;
    if (g_pMarkBuffer == this)
        g_pMarkBuffer = nullptr;
}

// Boot, tuning and the neutral lens; any failure ends the program.
void CMarkBuffer::BringUp()
{
    if (fdXil == -1) {
        LogError("Error acquiring fdXil");
        FatalExit();
    }
    // The development-mode flag selects the second loader image. With the servo debug flag set,
    // BootDSP leaves a DSP that already answers as alive untouched.
    const char* loader = g_DevelopmentMode.load() ? kPlotLoaderPath : kLoaderPath;
    int leaveRunning = g_ProgramFlags.load() & PROGFLAG_SERVO_DEBUG;
    int attempt = 0;
    for (; attempt < BOOT_ATTEMPTS; ++attempt) {
        // The result is ignored on purpose: BootDSP also returns 0 when it leaves a running DSP
        // alone, so only the alive bit read afterwards decides whether the pass succeeded.
        BootDSP(loader, leaveRunning);
        usleep(500);
        if (IsServoAlive() == 1)
            break;
        LogError("pass %d of Booting the servo failed", attempt);
    }
    if (attempt == BOOT_ATTEMPTS) {
        SignalFatalPhase();
        LogError("Error Starting Servo!");
        FatalExit();
    }
    int tries = 0;
    for (; tries < TUNING_ATTEMPTS; ++tries) {
        // Each pass reads first and sends only while a tuning bit is still set, so a servo that
        // already has its parameters gets none.
        m_iStatus = ReadStatus(1);
        if (!(m_iStatus & SERVO_WANTS_TUNING))
            break;
        SendTuningParams(m_iStatus);
    }
    if (tries == TUNING_ATTEMPTS) {
        LogError("Sending Tuning Coefficients to Servo failed %d times", TUNING_ATTEMPTS);
        SignalFatalPhase();
        FatalExit();
    }
    DevIoctl(m_fdServo, SERVO_IOCTL_MODE, SERVO_MODE_RUNNING);
    SendLensCoefficients(LENS_UNKNOWN);
}

// A failed request reads as a word with no bits: a dead, not-ready servo.
uint32_t CMarkBuffer::ReadStatus(int request)
{
    if (request == 1) {
        static const unsigned char kRequest[SERVO_PACKET_BYTES] = {0, SERVO_CMD_STATUS, 0, 0, 0, 0, 0, 0};
        ssize_t answer = g_pfnServoWrite(m_fdServo, kRequest, sizeof(kRequest));
        return answer < 0 ? 0 : static_cast<uint32_t>(answer);
    }
    int answer = DevIoctl(m_fdServo, SERVO_IOCTL_STATUS, 0);
    return answer < 0 ? 0 : static_cast<uint32_t>(answer);
}

// Returns 1 when the caller must stop, on a fatal or not-ready status, and 0 when work may go on.
// It is more than a test: it may signal the FPGA, send tuning, set program flags and raise g_Quit.
int CMarkBuffer::CheckStatus(uint32_t status)
{
    if (status & SERVO_FATAL_MASK) {
        LogError("Fatal Error received from Servo, status:0x%x", status);
        SignalFatalPhase();
        // The fresh reading replaces m_iStatus only. The axis test below still judges the word
        // that was passed in.
        if (status & SERVO_FATAL_RECHECK)
            m_iStatus = ReadStatus(1);
        if (status & SERVO_AXIS_FAULT) {
            SetProgramFlags(PROGFLAG_SERVO_FATAL);
            g_Quit = 1;
            SignalFatalPhase();
            DevIoctl(fdXil, FPGA_AXIS_FAULT, 0);
        }
        return 1;
    }
    if (status & SERVO_BAD_POWER) {
        // The warning comes on the 51st bad reading in a row, and the count then starts again, so
        // a lasting fault is reported once per 51 readings.
        if (++g_iBadPowerCount > BAD_POWER_WARN_AFTER) {
            LogWarning("Servo reporting bad power %d times consecutively", g_iBadPowerCount);
            g_iBadPowerCount = 0;
        }
    } else {
        g_iBadPowerCount = 0;
    }
    // Once the warning has been given, the latch sends later readings to the else branch, which
    // holds the count at zero until ResetStatusWarnings.
    if ((status & SERVO_PWM_FAULT) && !g_bPwmWarned) {
        if (++g_iPwmFaultCount > PWM_FAULT_WARN_AFTER) {
            LogWarning("Xilinx reporting PWM fault %d times consecutively", g_iPwmFaultCount);
            g_iPwmFaultCount = 0;
            g_bPwmWarned = true;
        }
    } else {
        g_iPwmFaultCount = 0;
    }
    if (status & SERVO_WANTS_TUNING)
        SendTuningParams(status);
    // SERVO_READY is two bits and both must be set: 0x01000000 alone means alive but not ready. A
    // failed reading, which is 0, therefore ends here and makes the program quit.
    if ((status & SERVO_READY) == SERVO_READY)
        return 0;
    LogError("Servo reporting it is not ready, status:0x%x", status);
    SetProgramFlags(PROGFLAG_SERVO_FATAL);
    g_Quit = 1;
    return 1;
}

int CMarkBuffer::ReadyAnswer() { return DevIoctl(m_fdServo, SERVO_IOCTL_READY, 0); }

// Returns how many packets may be written now, 0 when there is no room or the servo is not ready,
// a negative driver answer, or SERVO_STOP. *pWasFull reports that the estimate showed a full
// queue, even if the new reading then finds room.
int CMarkBuffer::GetFreePackets(int wanted, int* pWasFull)
{
    *pWasFull = 0;
    // With 200 blocks queued, 5376 - 24 * 200 leaves room for 576 packets. An empty queue gives
    // 5376, which the end of the method limits to 4095.
    int room = SERVO_QUEUE_PACKETS - SERVO_BLOCK_PACKETS * static_cast<int>(m_iStatus & SERVO_QUEUED_BLOCKS);
    if (room <= 0) {
        *pWasFull = 1;
        // The estimate may be too high because the servo has gone on working, so a full queue is
        // believed only after the servo itself has been asked.
        m_iStatus = ReadStatus(1);
        if (CheckStatus(m_iStatus) || m_bAbort.load())
            return SERVO_STOP;
        room = SERVO_QUEUE_PACKETS - SERVO_BLOCK_PACKETS * static_cast<int>(m_iStatus & SERVO_QUEUED_BLOCKS);
        if (room <= 0)
            return 0;
    }
    int ready = ReadyAnswer();
    if (ready <= 0)
        return ready;
    int n = wanted < room ? wanted : room;
    return n < SERVO_MAX_WRITE ? n : SERVO_MAX_WRITE;
}

// Hands over one block of 1 to 4095 packets. A nonzero waitReady makes a single ready check and
// refuses the block if it fails; it does not wait.
int CMarkBuffer::Write(const void* packets, int n, int waitReady)
{
    if (waitReady && ReadyAnswer() < 1)
        return 0;
    if (n <= 0 || n > SERVO_MAX_WRITE) {
        // The driver takes at most one block per call; more would be cut off.
        LogError("CMarkBuffer::Write refused %d packets", n);
        return 0;
    }
    ssize_t taken;
    {
        // The abort check and the hand-over must stay under one lock. ClearServoQueue sets the
        // flag and clears under the same lock, so a block is either in the queue before the clear
        // or refused here.
        std::lock_guard<std::mutex> guard(m_HandOverLock);
        if (m_bAbort.load())
            return 0;
        // The driver's read entry takes the block; it only reads from it.
        taken = g_pfnServoPackets(m_fdServo, const_cast<void*>(packets), static_cast<size_t>(n) * SERVO_PACKET_BYTES);
    }
    if (taken < 0) {
        LogError("Could not hand %d packets to the servo, errno:%d", n, errno);
        return 0;
    }
    m_iPacketCount += n;
    int answer = DevIoctl(m_fdServo, SERVO_IOCTL_STATUS, 0);
    if (answer < 0) {
        // Without a reading, count the queue as full so that the next
        // free-room check asks the servo.
        m_iStatus = (m_iStatus & ~SERVO_QUEUED_BLOCKS) | (SERVO_QUEUE_PACKETS / SERVO_BLOCK_PACKETS);
        return n;
    }
    uint32_t status = static_cast<uint32_t>(answer);
    uint32_t blocks = status & SERVO_QUEUED_BLOCKS;
    // Rounds the new packets up generously: 100 packets count as 100 / 24 + 1 = 5 blocks, so the
    // estimate errs towards a fuller queue.
    uint32_t estimate = blocks + static_cast<uint32_t>(n / SERVO_BLOCK_PACKETS) + 1;
    // Detects a sum that no longer fits the low byte. With 100 blocks queued and 4095 packets
    // added, 100 + 170 + 1 = 271 wraps to 15, below 100. Adding it to the status would carry into
    // the idle bit, so the plain reading is kept.
    if ((estimate & 0xFF) < blocks) {
        LogStdout("CMarkBuffer::Write Problem, numPackets:%d m_iStatus:0x%2x, stat:0x%2x\n", n, status, estimate & 0xFF);
        m_iStatus = status;
    } else {
        m_iStatus = status + static_cast<uint32_t>(n / SERVO_BLOCK_PACKETS) + 1;
    }
    return n;
}

// The endless polling loops call this on each pass, so an abort or a quit gets them out even if
// the servo never reaches the awaited state. Abort is named first when both are set.
bool CMarkBuffer::WaitInterrupted(const char* what)
{
    const char* cause = m_bAbort.load() ? "abort" : g_Quit.load() ? "quit" : nullptr;
    if (!cause)
        return false;
    LogSyslog(LOG_WARNING, "Servo wait for %s given up on %s", what, cause);
    return true;
}

// Polls until the end-of-mark bit appears. After a fatal status, an abort or a quit the returned
// word may lack that bit, so callers can tell the cases apart. The packet count is zeroed on each
// way out.
uint32_t CMarkBuffer::WaitForEndOfMark()
{
    // Nothing handed to the servo since the last end of mark (a drawing
    // refused whole): no end will come, so the wait would only end as a lock-up.
    if (m_iPacketCount == 0)
        return ForceEndOfMark();
    m_iStatus = ReadStatus(1);
    int readings = 0;
    int idle = 0;
    for (;;) {
        if (m_iStatus & SERVO_END_OF_MARK)
            break;
        if (CheckStatus(m_iStatus) || WaitInterrupted("the end of mark"))
            break;
        m_iStatus = ReadStatus(1);
        // The sixth idle reading without an end of mark is taken as a lost end signal, and the bit
        // is set by hand so that the caller sees a finished mark.
        if ((m_iStatus & SERVO_IDLE) && ++idle > IDLE_READINGS_FOR_LOCKUP) {
            LogStdout("EOM lockup, breaking...\n");
            m_iStatus |= SERVO_END_OF_MARK;
            break;
        }
        // True on the first pass and then on every 5000th, which keeps the host link served
        // without slowing the polling.
        if (m_bPollHost && readings % POLL_HOST_EVERY == 0)
            PollHostLink();
        ++readings;
    }
    m_iPacketCount = 0;
    return m_iStatus;
}

// Reports an end of mark whatever the servo says. CheckStatus is called for its effects, such as
// raising g_Quit, and its verdict does not change the result.
uint32_t CMarkBuffer::ForceEndOfMark()
{
    m_iStatus = ReadStatus(1);
    CheckStatus(m_iStatus);
    m_iPacketCount = 0;
    m_iStatus |= SERVO_END_OF_MARK;
    return m_iStatus;
}

// The idle bit is tested before the status is judged, so an idle servo counts as idle whatever
// else it reports. Zero means the wait was given up.
uint32_t CMarkBuffer::WaitForIdle()
{
    for (;;) {
        m_iStatus = ReadStatus(1);
        if (m_iStatus & SERVO_IDLE)
            break;
        if (CheckStatus(m_iStatus) || WaitInterrupted("idle"))
            break;
    }
    return m_iStatus & SERVO_IDLE;
}

// Starting takes effect at once, while stopping first waits for a ready answer. If that wait is
// interrupted or the driver reports an error, no stop command is sent.
void CMarkBuffer::Run(int run)
{
    if (run) {
        DevIoctl(m_fdServo, SERVO_IOCTL_RUN, 1);
        return;
    }
    ReadStatus(1);
    int ready;
    while ((ready = ReadyAnswer()) == 0) {
        if (WaitInterrupted("ready to end the run"))
            return;
    }
    if (ready < 0)
        return;
    DevIoctl(m_fdServo, SERVO_IOCTL_RUN, 0);
}

// With keepRunning set the queue is emptied but m_bAbort stays as it was, so later writes can
// still pass. Returns the low 16 bits of the servo's answer.
uint16_t CMarkBuffer::ClearServoQueue(int keepRunning)
{
    static const unsigned char kClear[SERVO_PACKET_BYTES] = {0, SERVO_CMD_CLEAR, 0, 0, 0, 0, 0, 0};
    ssize_t answer;
    {
        std::lock_guard<std::mutex> guard(m_HandOverLock);
        if (!keepRunning)
            m_bAbort = 1;
        answer = g_pfnServoWrite(m_fdServo, kClear, sizeof(kClear));
    }
    m_bWaitingIO = 0;
    // A counter rather than a flag, because several input waits may run at once and each compares
    // it with the value it noted at its start.
    ++m_uQueueClears;
    m_bTracking = 0;
    return static_cast<uint16_t>(answer & 0xFFFF);
}

// Passing -1 only asks for the current value; any other value is stored first.
int CMarkBuffer::SetTracking(int on)
{
    if (on != -1)
        m_bTracking = on;
    return m_bTracking.load();
}

// Either of the two tuning bits is enough to trigger a send. The result is 1 in all cases, so
// success shows only in a later status reading.
int CMarkBuffer::SendTuningParams(uint32_t status)
{
    if (!(status & SERVO_WANTS_TUNING))
        return 1;
    // Without readable flash the defaults go out, so the servo still runs.
    CTuneParams tune;
    if (!tune.ReadFlash())
        LogError("Problem with getting tuning parameters from flash");
    tune.SendParamsToServo(false, false);
    return 1;
}

// Returns 0 if the servo still reports that it has no lens after the transfer. On platform 0 the
// coefficients are sent but not checked.
int CMarkBuffer::SendLensCoefficients(int lensCode)
{
    CLensCorrection lens(lensCode);
    lens.SendToServo(m_fdServo);
    if (m_iPlatform == 0)
        return 1;
    return (ReadStatus(1) & SERVO_NO_LENS) ? 0 : 1;
}

// Tests the alive bit alone, not the full ready state, and leaves the reading in m_iStatus.
// Platform 0 counts as alive without being asked.
int CMarkBuffer::IsServoAlive()
{
    if (m_iPlatform == 0)
        return 1;
    m_iStatus = ReadStatus(1);
    int alive = (m_iStatus & SERVO_ALIVE) ? 1 : 0;
    LogWarning("Servo is %s, status is 0x%08x", alive ? "alive" : "dead", m_iStatus);
    return alive;
}

// Reads the whole loader file; 0 (with the file closed) on failure.
int CMarkBuffer::ReadImage(int fd, const char* path, int length, unsigned char** ppImage)
{
    // At least one byte is requested, because malloc(0) may return null and an empty file would
    // then look like a lack of memory.
    unsigned char* image = static_cast<unsigned char*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    if (!image) {
        LogError("Could not allocate memory for DSP boot file transfer");
        DevClose(fd);
        return 0;
    }
    int got = 0;
    while (got < length) {
        // One read may deliver less than was asked for, so the loop goes on until the image is
        // complete or a read brings nothing.
        ssize_t r = DevRead(fd, image + got, static_cast<size_t>(length - got));
        if (r <= 0)
            break;
        got += static_cast<int>(r);
    }
    DevClose(fd);
    if (got < length) {
        // A short image would boot the DSP with garbage.
        LogError("Could not read %s to boot the DSP", path);
        free(image);
        return 0;
    }
    *ppImage = image;
    return 1;
}

// Returns 1 once an image has been written, which does not yet prove that the DSP runs; BringUp
// checks that with IsServoAlive. It returns 0 on failure and also when no boot was needed.
int CMarkBuffer::BootDSP(const char* path, int leaveRunningDSP)
{
    if (m_iPlatform == 0)
        return 0;
    if (leaveRunningDSP && IsServoAlive() == 1)
        return 0;
    int largest = DevIoctl(m_fdServo, SERVO_IOCTL_MAX_IMAGE, 0);
    if (largest < MIN_IMAGE_BYTES)
        return 0;
    if (!path)
        path = kLoaderPath;
    int fd = DevOpen(path, O_RDONLY);
    LogSyslog(LOG_INFO, "Booting DSP using %s", path);
    if (fd < 0 || m_fdServo < 0) {
        LogError("Error opening %s to boot the DSP", path);
        if (fd >= 0)
            DevClose(fd);
        return 0;
    }
    off_t end = DevLseek(fd, 0, SEEK_END);
    // Seeking to the end gave the size. Without the return to the start, ReadImage would find
    // nothing to read.
    DevLseek(fd, 0, SEEK_SET);
    DevIoctl(m_fdServo, SERVO_IOCTL_MODE, SERVO_MODE_IMAGE);
    if (end < 0 || end > largest) {
        LogError("Servo Module boot error size:%d, MaxTransferrable:%d", static_cast<int>(end), largest);
        DevClose(fd);
        // Left in transfer mode, the next command would be taken as image data.
        DevIoctl(m_fdServo, SERVO_IOCTL_MODE, SERVO_MODE_OPEN);
        return 0;
    }
    int length = static_cast<int>(end);
    unsigned char* image = nullptr;
    if (!ReadImage(fd, path, length, &image)) {
        DevIoctl(m_fdServo, SERVO_IOCTL_MODE, SERVO_MODE_OPEN);
        return 0;
    }
    TransformDSPImage(image, length);
    // The reset and the 100 ms pause come between preparing the image and sending it, so the DSP
    // is freshly reset when the first byte arrives.
    DevIoctl(m_fdServo, SERVO_IOCTL_RESET, 0);
    usleep(100000);
    g_pfnServoWrite(m_fdServo, image, static_cast<size_t>(length));
    free(image);
    // Ends the image transfer, so that the status request that follows is taken as a command.
    DevIoctl(m_fdServo, SERVO_IOCTL_MODE, SERVO_MODE_OPEN);
    return 1;
}

// The message is 12 bytes: two 16-bit fields, then the result and the pattern as 32-bit fields.
// The pattern is echoed so the receiver can tell which wait was answered.
void CMarkBuffer::SendWaitReply(HostSendCallback reply, int iReplyTo, uint32_t code, uint32_t pattern)
{
    if (!reply)
        return;
    unsigned char message[12];
    PutU16(message, DATA_MAGIC_NUM);
    PutU16(message + 2, WAIT_REPLY_CODE);
    PutU32(message + 4, code);
    PutU32(message + 8, pattern);
    reply(message, sizeof(message), 1, iReplyTo);
}

// The FPGA waits in slices, so that a wait without a time-out (negative)
// or a long one still ends on what ends every wait: the caller's end check,
// the program's end and a queue clear (which withdraws it unanswered).
namespace {

// Kept per thread, so a wait made for a host's request on another thread does not start serving
// the link itself.
thread_local bool t_bPollHostInWaits = false;

}  // namespace

void CMarkBuffer::SetPollHostInWaits(bool bPoll) { t_bPollHostInWaits = bPoll; }

// Waits for digital inputs. The pattern's low byte is the wanted value and the next byte the mask:
// 0x0301 wants bit 0 on and bit 1 off and ignores the rest. Returns 1 only for a timed wait that
// ran out; a time-out of 0 tests once and returns 0 either way, leaving the outcome to the reply.
int CMarkBuffer::WaitIO(uint32_t pattern, int timeoutMs, HostSendCallback reply, int iReplyTo, WaitEndFn pfnEnd,
                        void* pContext)
{
    if (timeoutMs == 0) {
        uint32_t value = pattern & 0xFF;
        uint32_t mask = (pattern >> 8) & 0xFF;
        int inputs = DevIoctl(fdXil, FPGA_READ_IO, 0);
        // An unreadable input word matches nothing.
        bool match = inputs >= 0 && (static_cast<uint32_t>(inputs) & mask) == value;
        SendWaitReply(reply, iReplyTo, match ? WAIT_MATCHED : WAIT_TIMED_OUT, pattern);
        return 0;
    }
    // A tracking mode still pending is passed to the FPGA before the wait begins, and the flag is
    // then cleared so it is sent once.
    if (g_bTrackingWordPending.load()) {
        DevIoctl(fdXil, FPGA_TRACKING_WORD, g_wTrackingMode.load());
        g_bTrackingWordPending = 0;
    }
    m_bWaitingIO = 1;
    // Noted before the first slice, so a clear at any later moment of the wait makes the counts
    // differ.
    const unsigned clears = m_uQueueClears.load();
    const auto start = std::chrono::steady_clock::now();
    bool matched = false;
    int end = WAIT_GOES_ON;
    while (!matched && (end = WaitEnd(clears, pfnEnd, pContext)) == WAIT_GOES_ON) {
        const long long spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const long long slice = WAIT_SLICE_MS;
        // A time-out of 250 ms gives slices of about 100, 100 and 50 ms. A negative one always has
        // a full slice left and never times out here.
        const long long left = timeoutMs < 0 ? slice : timeoutMs - spent;
        if (left <= 0) {
            end = WAIT_ENDS_TIMED_OUT;
            break;
        }
        uint32_t request[2] = {pattern, static_cast<uint32_t>(std::min(left, slice))};
        matched = DevIoctl(fdXil, FPGA_WAIT_INPUTS, reinterpret_cast<intptr_t>(request)) >= 0;
        // A run waiting for its start input still follows the link, so a
        // host plugged in meanwhile finds a server and can abort the run.
        if (!matched && t_bPollHostInWaits && m_bPollHost && TestProgramFlags(PROGFLAG_STANDALONE_RUN))
            PollHostLink();
    }
    // The match may have come in the same slice as a queue clear or a quit. Asking again lets
    // these win, so a withdrawn wait is not answered as matched.
    if (matched)
        end = WaitEnd(clears, pfnEnd, pContext);
    m_bWaitingIO = 0;
    if (end == WAIT_ENDS_SILENT)
        return 0;
    const bool timedOut = end == WAIT_ENDS_TIMED_OUT;
    SendWaitReply(reply, iReplyTo, timedOut ? WAIT_TIMED_OUT : WAIT_MATCHED, pattern);
    return timedOut ? 1 : 0;
}

// The caller's own check comes first, so it can have the wait answered as a time-out even while
// the program is quitting. A quit or a queue clear ends the wait without an answer.
int CMarkBuffer::WaitEnd(unsigned clears, WaitEndFn pfnEnd, void* pContext) const
{
    const int end = pfnEnd ? pfnEnd(pContext) : WAIT_GOES_ON;
    if (end != WAIT_GOES_ON)
        return end;
    return g_Quit.load() || m_uQueueClears.load() != clears ? WAIT_ENDS_SILENT : WAIT_GOES_ON;
}

int CMarkBuffer::QueryPosition(int axis)
{
    // The query is always followed by a status request; the answer's low
    // half is the position.
    unsigned char query[2 * SERVO_PACKET_BYTES] = {static_cast<unsigned char>(axis), SERVO_CMD_POSITION, 0, 0, 0, 0, 0, 0,
                                                   0, SERVO_CMD_STATUS, 0, 0, 0, 0, 0, 0};
    ssize_t answer = g_pfnServoWrite(m_fdServo, query, sizeof(query));
    // The 16-bit cast restores the sign: a low half of 0xFFF6 reads as -10, not 65526.
    return static_cast<int16_t>(static_cast<uint16_t>(answer & 0xFFFF));
}

int CMarkBuffer::ReadPosition(int* x, int* y)
{
    *x = QueryPosition(0);
    *y = QueryPosition(1);
    int lens = LENS_UNKNOWN;
    // If the setting cannot be read, the lens goes back to unknown, in case the call changed the
    // variable.
    if (GetSysParams()->GetValue("TalLens", &lens) != 0)
        lens = LENS_UNKNOWN;
    CorrectLensPoint(x, y, lens);
    return 1;
}

// Zeroing the count also means that a WaitForEndOfMark called next takes the forced path instead
// of waiting.
void CMarkBuffer::ReportPacketsSent()
{
    LogStdout("Sent %d packets for mark\n", m_iPacketCount);
    m_iPacketCount = 0;
}
