// Stand-in of the DSP servo board behind /dev/servo: a small model of the
// DSP with its own state. The image written in transfer mode makes it alive;
// it asks for tuning parameters until a valid 224-byte tuning block arrives
// and reports lens coefficients missing until valid lens records arrive; its
// queue holds 5376 packets, counted in blocks of 24, and drains at a set rate.
// A block handed over shows in the status from the second reading on: the
// reading right after the hand-over does not count it yet. Every open shares
// the one state.
//
// What a test sees, under sim/:
//   servo.pkt       every packet taken, 8 bytes each, in order
//   servo.log       one line per request: "ioctl 0x%08lX %ld", "write <n> <hex>",
//                   "image <n>", "packets <count>"; a run of identical lines
//                   is written once and followed by "repeat <more>"
//   servo.dsp       the last image written
//   servo.overfill  created when a block exceeded the free room last reported
//                   (less what that report did not count yet) or the
//                   driver's 4095-packet limit, one line per event
// The log and the packets are held back in memory while the program only
// hands over packets and polls; they are written out at any other request,
// when the node is closed, when a reader asks (FlushOutput, FlushLog) and
// when the state goes.
// What a test sets, under sim/:
//   servo.fault     "<set> [<clear>]": hexadecimal status bits forced on (and off)
//   servo.rate      drain rate in packets per second (read when the state is made)
//   servo.maximage  largest image in bytes the driver accepts (same)
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "../Device.h"
#include "../ServoCodes.h"

class CServoSim {
public:
    enum {
        QUEUE_PACKETS = 5376,
        BLOCK_PACKETS = 24,
        MAX_BLOCK = 4095,
        TUNING_BYTES = 224,
        LENS_RECORDS = 12,
    };

    static std::unique_ptr<CDeviceStandIn> Open();
    static void Reset();
    static CServoSim& Instance();
    ~CServoSim();

    // The driver's read entry: n bytes of whole 8-byte packets for the queue.
    ssize_t TakePackets(const void* buf, size_t n);
    // The driver's write entry: the DSP image in transfer mode, else commands
    // and records; the result is the answer.
    ssize_t Write(const void* buf, size_t n);
    int Ioctl(unsigned long request, intptr_t arg);
    // A request made from a signal handler: recorded in sim/servo.log only,
    // with no lock taken (output still held back is not written).
    static int RecordFromSignal(unsigned long request, intptr_t arg);

    // Controls and views for tests; none of them is logged.
    void SetDrainRate(double packetsPerSecond);
    unsigned PeekStatus();
    int QueuedPackets();
    bool Overfilled();
    // Writes the pending repeat count of the log and all held-back output,
    // when a state exists.
    static void FlushLog();
    // Writes the held-back output only, when a state exists.
    static void FlushOutput();

private:
    CServoSim();
    void Drain();
    void ExecutePacket(uint64_t packet);
    unsigned ComposeStatus();
    unsigned Report();
    void RefreshFaults();
    void ClearQueue();
    void CountNewPackets();
    ssize_t WriteImage(const unsigned char* p, size_t n);
    ssize_t WriteCommands(const unsigned char* p, size_t n);
    void AcceptRecords(const unsigned char* p, size_t n);
    void Log(const std::string& line);
    void FlushRepeats();
    void EmitLine(const std::string& line);
    void FlagOverfill(const char* what, int packets, int room);
    void AppendPackets(const void* buf, size_t bytes);
    void WriteHeldOutput();
    static void WriteHeld(int* pFd, const char* name, std::string* pHeld);

    std::mutex m_Lock;
    // DSP state.
    int m_iMode = 0;
    bool m_bAlive = false;
    bool m_bTuned = false;
    bool m_bLensLoaded = false;
    bool m_bRunning = false;
    int m_iPosX = 0;
    int m_iPosY = 0;
    int m_iPendingAxis = -1;
    // The queue: a fixed ring of packets, drained at m_dRate per second.
    std::vector<uint64_t> m_Ring;
    size_t m_uHead = 0;
    int m_iQueued = 0;
    int m_iUnreported = 0;  // the newest packets, not yet counted by a status reading
    double m_dRate = 100000.0;
    double m_dDrainCredit = 0.0;
    std::chrono::steady_clock::time_point m_LastDrain;
    // Flow-control watch.
    int m_iRoomReported = QUEUE_PACKETS;
    bool m_bOverfilled = false;
    // Injected faults and their file's identity.
    unsigned m_uFaultSet = 0;
    unsigned m_uFaultClear = 0;
    struct timespec m_FaultStamp = {0, 0};
    off_t m_FaultSize = -1;
    int m_iMaxImage = 0x40000;
    // Output files.
    int m_fdLog = -1;
    int m_fdPackets = -1;
    std::string m_strHeldLog;
    std::string m_strHeldPackets;
    std::string m_strFaultPath;
    std::string m_strLastLine;
    int m_iRepeats = 0;
};
