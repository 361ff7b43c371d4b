/*
 * Models the servo DSP's packet queue, status word and record checks in one CServoSim that all
 * handles share. A handle's requests take m_Lock and call Drain first, so elapsed time is settled
 * before anything is decided. Packets enter by TakePackets, wait in the ring and leave through
 * ExecutePacket, which moves the beam position. Report gives out the status and fixes the room
 * that the next blocks are checked against. Log lines and packets gather in strings that WriteHeld
 * appends to files. Code needing both locks takes g_InstanceLock before m_Lock.
 */
#include "ServoSim.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../SysPath.h"
#include "SimFiles.h"

namespace {

// Flags sit above the low byte of the status word, which carries the count of queued blocks.
enum : unsigned {
    ST_IDLE = 0x100,
    ST_END_OF_MARK = 0x2000,
    ST_WANTS_TUNING = 0x30000,
    ST_NO_LENS = 0x40000,
    ST_ALIVE = 0x1000000,
    ST_READY = 0x2000000,
};

// These values are compared with the second byte of an 8-byte record.
enum : unsigned char {
    CMD_CLEAR = 0x10,
    CMD_STATUS = 0x18,
    CMD_POSITION = 0x68,
    REC_LENS = 'H',
    REC_DISTANCE = 'p',
    REC_FILTER = 'P',
    REC_GAIN = 'X',
    REC_GAIN_ALT = 0x5C,
};

// Room for twice the queue, so that an overfill is recorded, not lost.
constexpr size_t RING_PACKETS = 2 * CServoSim::QUEUE_PACKETS + CServoSim::MAX_BLOCK;
// Output held back before it is written out regardless.
constexpr size_t HELD_BYTES = 64 * 1024;

// Nodes still open at exit are closed among the statics' destructors, where
// the state may be gone already; the state writes its own output then.
std::atomic<bool> g_bCloseFlushes(true);

void StopCloseFlushes() { g_bCloseFlushes = false; }

class CServoHandle : public CDeviceStandIn {
public:
    ~CServoHandle() override
    {
        if (g_bCloseFlushes)
            CServoSim::FlushOutput();
    }
    // A read carries data towards the device here: buf is the source of the packets and is not
    // filled.
    ssize_t Read(void* buf, size_t n) override { return CServoSim::Instance().TakePackets(buf, n); }
    ssize_t Write(const void* buf, size_t n) override { return CServoSim::Instance().Write(buf, n); }
    int Ioctl(unsigned long request, intptr_t arg) override { return CServoSim::Instance().Ioctl(request, arg); }
};

std::mutex g_InstanceLock;
std::unique_ptr<CServoSim> g_pInstance;
// The log's descriptor for requests from a signal handler, open while the
// state exists.
std::atomic<int> g_iSignalLog(-1);

// The record check as the DSP verifies it: the sum of the four words with
// the check word itself taken as zero.
bool CheckWordValid(const unsigned char* r)
{
    // Words are little-endian. For 02 48 in the first word, 0x0010 in the third and 0x0001 in the
    // fourth, the sum is 0x4813, so the check bytes must be 13 48. Carries above 16 bits are
    // dropped.
    unsigned sum = (r[0] | (r[1] << 8)) + (r[4] | (r[5] << 8)) + (r[6] | (r[7] << 8));
    return (sum & 0xFFFF) == static_cast<unsigned>(r[2] | (r[3] << 8));
}

// Returns at most 127 bytes. A missing file and an empty one both give an empty string, which
// leaves the constructor's defaults in place.
std::string ReadSmallFile(const char* name)
{
    FILE* f = fopen(SimPath(name).c_str(), "r");
    if (!f)
        return std::string();
    char text[128];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    return std::string(text, n);
}

void AppendHex(std::string& line, const unsigned char* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        line += kDigits[p[i] >> 4];
        line += kDigits[p[i] & 0xF];
    }
}

void WriteAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    // Continues after a short write and retries an interrupted one. Another error ends the loop
    // with the rest unwritten, and the caller is not told.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

std::unique_ptr<CDeviceStandIn> CServoSim::Open() { return std::make_unique<CServoHandle>(); }

CServoSim& CServoSim::Instance()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    // Exit runs handlers and static destructors in reverse order of registration, so registering
    // at first use lets the flag drop before statics set up earlier are destroyed.
    static const int s_iAtExit = atexit(StopCloseFlushes);
    (void)s_iAtExit;
    if (!g_pInstance)
        g_pInstance.reset(new CServoSim());
    return *g_pInstance;
}

void CServoSim::Reset()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    // The destructor writes out what is still held. The next Instance starts a new DSP and reads
    // the rate and image limit again.
    g_pInstance.reset();
}

CServoSim::CServoSim()
    : m_Ring(RING_PACKETS, 0), m_LastDrain(std::chrono::steady_clock::now()), m_strFaultPath(SimPath("servo.fault"))
{
    std::string rate = ReadSmallFile("servo.rate");
    if (!rate.empty())
        m_dRate = atof(rate.c_str());
    std::string maxImage = ReadSmallFile("servo.maximage");
    if (!maxImage.empty())
        m_iMaxImage = atoi(maxImage.c_str());
    // Opened ahead of any signal, so that RecordFromSignal has just to load the descriptor.
    g_iSignalLog = OpenSimLog("servo.log");
}

int CServoSim::RecordFromSignal(unsigned long request, intptr_t arg)
{
    return WriteRequestFromSignal(g_iSignalLog.load(), "ioctl ", 8, request, static_cast<long>(arg));
}

CServoSim::~CServoSim()
{
    // Swapped to -1 before the close, so a signal arriving afterwards does not pick up a closed
    // descriptor number.
    const int signalLog = g_iSignalLog.exchange(-1);
    if (signalLog >= 0)
        close(signalLog);
    // Must precede WriteHeldOutput, because the repeat line it emits goes into the held log.
    FlushRepeats();
    WriteHeldOutput();
    if (m_fdLog >= 0)
        close(m_fdLog);
    if (m_fdPackets >= 0)
        close(m_fdPackets);
}

void CServoSim::SetDrainRate(double packetsPerSecond)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    // Charges the time already passed at the old rate; without this the new rate would apply to it
    // as well.
    Drain();
    m_dRate = packetsPerSecond;
}

unsigned CServoSim::PeekStatus()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    Drain();
    // Uses ComposeStatus and not Report, so a test's look neither counts the newest block nor
    // changes the reported room.
    return ComposeStatus();
}

int CServoSim::QueuedPackets()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    Drain();
    return m_iQueued;
}

bool CServoSim::Overfilled()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bOverfilled;
}

void CServoSim::FlushLog()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    // Looks at g_pInstance directly: Instance would lock the same mutex again, and would create a
    // state just to flush it.
    if (!g_pInstance)
        return;
    std::lock_guard<std::mutex> stateGuard(g_pInstance->m_Lock);
    g_pInstance->FlushRepeats();
    g_pInstance->WriteHeldOutput();
}

void CServoSim::FlushOutput()
{
    std::lock_guard<std::mutex> guard(g_InstanceLock);
    if (!g_pInstance)
        return;
    std::lock_guard<std::mutex> stateGuard(g_pInstance->m_Lock);
    // The repeat count is left pending, so closing a node does not split a run of identical log
    // lines.
    g_pInstance->WriteHeldOutput();
}

void CServoSim::WriteHeldOutput()
{
    WriteHeld(&m_fdLog, "servo.log", &m_strHeldLog);
    WriteHeld(&m_fdPackets, "servo.pkt", &m_strHeldPackets);
}

void CServoSim::WriteHeld(int* pFd, const char* name, std::string* pHeld)
{
    // With nothing held the file is not even created.
    if (pHeld->empty())
        return;
    if (*pFd < 0)
        *pFd = open(SimPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (*pFd >= 0)
        WriteAll(*pFd, pHeld->data(), pHeld->size());
    // Cleared even if the open failed, so held output cannot pile up in memory.
    pHeld->clear();
}

void CServoSim::FlushRepeats()
{
    if (m_iRepeats > 0)
        EmitLine("repeat " + std::to_string(m_iRepeats));
    m_iRepeats = 0;
    // Forgetting the last line makes the next identical request appear in full and start a new
    // run.
    m_strLastLine.clear();
}

// Executes what the DSP has had time for since the last look; a DSP that
// is not alive executes nothing.
void CServoSim::Drain()
{
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - m_LastDrain).count();
    m_LastDrain = now;
    if (!m_bAlive || m_iQueued == 0) {
        // Idle or dead time earns no credit; otherwise packets arriving after a pause would be
        // executed at once.
        m_dDrainCredit = 0.0;
        return;
    }
    m_dDrainCredit += seconds * m_dRate;
    // At 100000 packets per second, 15 microseconds give a credit of 1.5: one packet runs and 0.5
    // is kept, so frequent polls lose nothing. Comparing before the cast keeps a huge credit after
    // a long pause from overflowing int.
    int n = m_dDrainCredit >= m_iQueued ? m_iQueued : static_cast<int>(m_dDrainCredit);
    m_dDrainCredit -= n;
    for (int i = 0; i < n; ++i) {
        ExecutePacket(m_Ring[m_uHead]);
        m_uHead = (m_uHead + 1) % m_Ring.size();
    }
    m_iQueued -= n;
    // The oldest packets leave first, so the uncounted newest ones can be no more than what
    // remains.
    if (m_iUnreported > m_iQueued)
        m_iUnreported = m_iQueued;
    if (m_iQueued == 0)
        m_dDrainCredit = 0.0;
}

void CServoSim::ExecutePacket(uint64_t packet)
{
    unsigned command = static_cast<unsigned>(packet >> 8) & 0xFF;
    if (command & 0xF8)
        return;  // not a vector: the beam stays where it is
    // X is bytes 4 and 5 of the packet, Y bytes 6 and 7. The cast to int16_t restores the sign, so
    // 0xFFFF becomes -1.
    m_iPosX = static_cast<int16_t>(static_cast<uint16_t>(packet >> 32));
    m_iPosY = static_cast<int16_t>(static_cast<uint16_t>(packet >> 48));
}

void CServoSim::RefreshFaults()
{
    struct stat st;
    if (stat(m_strFaultPath.c_str(), &st) != 0) {
        m_uFaultSet = m_uFaultClear = 0;
        // No real file has size -1, so a fault file that appears later is certain to be read.
        m_FaultSize = -1;
        return;
    }
    // An unchanged size and modification time skip the read, which keeps busy status polling
    // cheap.
    if (st.st_size == m_FaultSize && st.st_mtim.tv_sec == m_FaultStamp.tv_sec &&
        st.st_mtim.tv_nsec == m_FaultStamp.tv_nsec)
        return;
    m_FaultSize = st.st_size;
    m_FaultStamp = st.st_mtim;
    std::string text = ReadSmallFile("servo.fault");
    char* end = nullptr;
    // The second number is parsed from where the first one ended, and a missing number counts as
    // 0. The text "40000 2000000" forces ST_NO_LENS on and ST_READY off.
    m_uFaultSet = static_cast<unsigned>(strtoul(text.c_str(), &end, 16));
    m_uFaultClear = static_cast<unsigned>(strtoul(end, nullptr, 16));
}

unsigned CServoSim::ComposeStatus()
{
    RefreshFaults();
    // Rounds up to whole blocks: 49 queued with 24 unreported leave 25, shown as 2. The cap of 255
    // below keeps the count out of the flag bits.
    int blocks = (m_iQueued - m_iUnreported + BLOCK_PACKETS - 1) / BLOCK_PACKETS;
    unsigned status = static_cast<unsigned>(blocks > 255 ? 255 : blocks);
    // Tests the real queue, so a block just handed over can show a count of 0 without the idle
    // flag.
    if (m_iQueued == 0) {
        status |= ST_IDLE;
        if (!m_bRunning)
            status |= ST_END_OF_MARK;
    }
    if (m_bAlive) {
        status |= ST_ALIVE;
        status |= m_bTuned ? ST_READY : ST_WANTS_TUNING;
        if (!m_bLensLoaded)
            status |= ST_NO_LENS;
    }
    // A bit both set and cleared by the fault file ends up clear.
    return (status | m_uFaultSet) & ~m_uFaultClear;
}

// A status word leaves the DSP. It does not count yet the block handed over
// just before it; the room the program may fill is what the word shows less
// that block. From then on the block counts.
unsigned CServoSim::Report()
{
    unsigned status = ComposeStatus();
    // Needs m_iUnreported before CountNewPackets zeroes it. With 2 blocks shown and 24 packets
    // unreported, the room is 5376 - 48 - 24 = 5304. Fault bits forced into the low byte change
    // the room too.
    m_iRoomReported = QUEUE_PACKETS - BLOCK_PACKETS * static_cast<int>(status & 0xFF) - m_iUnreported;
    CountNewPackets();
    return status;
}

void CServoSim::CountNewPackets() { m_iUnreported = 0; }

// Drops packets without executing them, so the beam stays put. m_uHead may keep its value since an
// empty ring can start anywhere, and the reported room stands until the next Report.
void CServoSim::ClearQueue()
{
    m_iQueued = 0;
    m_iUnreported = 0;
    m_dDrainCredit = 0.0;
}

ssize_t CServoSim::TakePackets(const void* buf, size_t n)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    Drain();
    if (n % 8 != 0) {
        Log("packets bad length " + std::to_string(n));
        errno = EINVAL;
        return -1;
    }
    // Any earlier block counts from now on; this one takes its place as the unreported block at
    // the end.
    CountNewPackets();
    int count = static_cast<int>(n / 8);
    Log("packets " + std::to_string(count));
    if (count > MAX_BLOCK)
        FlagOverfill("block larger than the driver takes", count, MAX_BLOCK);
    // An excess is recorded, but the block is still taken in full.
    if (count > m_iRoomReported)
        FlagOverfill("block larger than the free room reported", count, m_iRoomReported);
    // Blocks sent without a status reading between them share one room: with 100 reported, a block
    // of 60 passes and a second one is flagged against the remaining 40.
    m_iRoomReported -= count;
    AppendPackets(buf, n);
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    for (int i = 0; i < count; ++i) {
        uint64_t packet = 0;
        // Starting at byte 7 puts the first byte in the lowest bits on any host, which is the
        // layout ExecutePacket reads.
        for (int b = 7; b >= 0; --b)
            packet = (packet << 8) | p[8 * i + b];
        if (static_cast<size_t>(m_iQueued) == m_Ring.size()) {
            // Past any real queue: what cannot be held is executed at once.
            ExecutePacket(m_Ring[m_uHead]);
            m_uHead = (m_uHead + 1) % m_Ring.size();
            --m_iQueued;
        }
        m_Ring[(m_uHead + static_cast<size_t>(m_iQueued)) % m_Ring.size()] = packet;
        ++m_iQueued;
    }
    // Limited to the queue's length, as a full ring may have executed packets during the loop.
    m_iUnreported = m_iUnreported + count < m_iQueued ? m_iUnreported + count : m_iQueued;
    return static_cast<ssize_t>(n);
}

ssize_t CServoSim::Write(const void* buf, size_t n)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    Drain();
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    ssize_t answer = m_iMode == SERVO_MODE_IMAGE ? WriteImage(p, n) : WriteCommands(p, n);
    WriteHeldOutput();
    return answer;
}

ssize_t CServoSim::WriteImage(const unsigned char* p, size_t n)
{
    // An image ends the grace of the last block even if the file below cannot be opened.
    CountNewPackets();
    Log("image " + std::to_string(n));
    int fd = open(SimPath("servo.dsp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        WriteAll(fd, p, n);
        close(fd);
    }
    // A fresh image starts from nothing: no tuning, no lens, empty queue.
    m_bAlive = n > 0;
    // The mode and beam position are kept, so the program must leave image mode by ioctl before
    // its writes are taken as commands.
    m_bTuned = false;
    m_bLensLoaded = false;
    m_bRunning = false;
    ClearQueue();
    return static_cast<ssize_t>(n);
}

ssize_t CServoSim::WriteCommands(const unsigned char* p, size_t n)
{
    std::string line = "write " + std::to_string(n) + " ";
    AppendHex(line, p, n);
    // Logged ahead of the length check, so rejected writes appear as well.
    Log(line);
    if (n == 0 || n % 8 != 0) {
        errno = EINVAL;
        return -1;
    }
    bool reports = false;
    // Looks ahead for a record that reports. If there is one, the newest block must stay uncounted
    // until Report has worked out its answer.
    for (size_t off = 0; off < n; off += 8)
        reports = reports || p[off + 1] == CMD_STATUS || p[off + 1] == CMD_CLEAR;
    if (!reports)
        CountNewPackets();
    // The byte count is the answer unless a clear or status record replaces it; with several of
    // these, the last one wins.
    ssize_t answer = static_cast<ssize_t>(n);
    bool bPositionAsked = false;
    int position = 0;
    for (size_t off = 0; off < n; off += 8) {
        const unsigned char* r = p + off;
        switch (r[1]) {
        case CMD_CLEAR:
            ClearQueue();
            answer = static_cast<ssize_t>(Report());
            break;
        case CMD_POSITION:
            // Just noted here: the position reaches the caller only if a status record follows in
            // the same write.
            bPositionAsked = true;
            position = r[0] == 0 ? m_iPosX : m_iPosY;
            break;
        case CMD_STATUS:
            answer = static_cast<ssize_t>(Report());
            // A status of 0x03000100 with position -2 becomes 0x0300FFFE. The mask also drops bit
            // 31, so the answer cannot turn negative.
            if (bPositionAsked) {
                // A position query answers in the low half, the status above it.
                answer = static_cast<ssize_t>((static_cast<unsigned>(answer) & 0x7FFF0000u) |
                                              (static_cast<unsigned>(position) & 0xFFFFu));
                bPositionAsked = false;
            }
            break;
        default:
            break;
        }
    }
    AcceptRecords(p, n);
    return answer;
}

// Tuning blocks and lens sets take effect only when whole and intact, and
// only in a DSP that runs.
void CServoSim::AcceptRecords(const unsigned char* p, size_t n)
{
    if (!m_bAlive)
        return;
    size_t count = n / 8;
    bool allValid = true;
    // One bad check word rejects the entire write.
    for (size_t i = 0; i < count; ++i)
        allValid = allValid && CheckWordValid(p + 8 * i);
    if (!allValid)
        return;
    // 224 bytes are 28 records: the first 20 must be filters and the last 8 gains, of either gain
    // type.
    if (n == TUNING_BYTES) {
        bool tuning = true;
        for (size_t i = 0; i < count; ++i) {
            unsigned char type = p[8 * i + 1];
            bool gain = type == REC_GAIN || type == REC_GAIN_ALT;
            tuning = tuning && (i < 20 ? type == REC_FILTER : gain);
        }
        if (tuning)
            m_bTuned = true;
        return;
    }
    if (count == LENS_RECORDS) {
        bool lens = true;
        // The first byte numbers the records, so a set with one repeated, missing or out of order
        // is refused.
        for (size_t i = 0; i < count; ++i)
            lens = lens && p[8 * i + 1] == REC_LENS && p[8 * i] == i;
        if (lens)
            m_bLensLoaded = true;
        return;
    }
    // A single distance record is enough to count as lens data.
    if (count == 1 && p[1] == REC_DISTANCE)
        m_bLensLoaded = true;
}

int CServoSim::Ioctl(unsigned long request, intptr_t arg)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    Drain();
    char line[64];
    snprintf(line, sizeof(line), "ioctl 0x%08lX %ld", request, static_cast<long>(arg));
    Log(line);
    // For a status request Report does the counting itself, after it has used the old value.
    if (request != SERVO_IOCTL_STATUS)
        CountNewPackets();
    // Polls come between packets; anything else may be what a peer waits for.
    if (request != SERVO_IOCTL_STATUS && request != SERVO_IOCTL_READY)
        WriteHeldOutput();
    switch (request) {
    case SERVO_IOCTL_MODE:
        m_iMode = static_cast<int>(arg);
        return 0;
    case SERVO_IOCTL_MAX_IMAGE:
        return m_iMaxImage;
    case SERVO_IOCTL_RESET:
        // The mode and the beam position survive a reset; a new image is needed to bring the DSP
        // back to life.
        m_bAlive = m_bTuned = m_bLensLoaded = m_bRunning = false;
        ClearQueue();
        return 0;
    case SERVO_IOCTL_RUN:
        m_bRunning = arg != 0;
        return 0;
    case SERVO_IOCTL_READY:
        if (!m_bAlive) {
            errno = EIO;
            return -1;
        }
        // Goes by the real queue length, including packets that the status does not show yet.
        return m_iQueued < QUEUE_PACKETS ? 1 : 0;
    case SERVO_IOCTL_STATUS:
        return static_cast<int>(Report());
    default:
        errno = ENOTTY;
        return -1;
    }
}

void CServoSim::FlagOverfill(const char* what, int packets, int room)
{
    m_bOverfilled = true;
    char line[128];
    // snprintf returns the untruncated length, which WriteAll then uses, so what must be short
    // enough for the whole text to fit.
    int n = snprintf(line, sizeof(line), "%s: %d packets, room %d\n", what, packets, room);
    // Written at once and not held back, so a test can see the event without a flush.
    int fd = open(SimPath("servo.overfill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    WriteAll(fd, line, static_cast<size_t>(n));
    close(fd);
}

void CServoSim::AppendPackets(const void* buf, size_t bytes)
{
    m_strHeldPackets.append(static_cast<const char*>(buf), bytes);
    // Checked after appending, so a block goes to the held output whole and the string may pass
    // HELD_BYTES by one block.
    if (m_strHeldPackets.size() >= HELD_BYTES)
        WriteHeld(&m_fdPackets, "servo.pkt", &m_strHeldPackets);
}

void CServoSim::Log(const std::string& line)
{
    // Busy polls repeat one request many times; those collapse into a count.
    if (line == m_strLastLine) {
        ++m_iRepeats;
        return;
    }
    // The pending count belongs to the previous line and must come out before the new one. It also
    // clears m_strLastLine, which is why that is set last.
    FlushRepeats();
    EmitLine(line);
    m_strLastLine = line;
}

// Bypasses the comparison in Log, which lets FlushRepeats write its count without being called
// again from there.
void CServoSim::EmitLine(const std::string& line)
{
    m_strHeldLog += line;
    m_strHeldLog += '\n';
    if (m_strHeldLog.size() >= HELD_BYTES)
        WriteHeld(&m_fdLog, "servo.log", &m_strHeldLog);
}
