// The servo stand-in as a program sees it through the device seam.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <vector>

#include "Device.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "sim/ServoSim.h"

namespace {

// Exercises the simulated servo by sending it 8-byte packets and reading back its status word,
// queue count and log files. Free functions build the checksummed records and the vectors; the
// fixture opens the device, stops the queue from draining and wraps the calls. Boot loads an
// image, after which tuning and lens records can clear the status bits that ask for them. Vectors
// go in through DevRead, while records and requests go through DevWrite. The simulator is one
// shared instance, so its state is not tied to a single descriptor.
enum : unsigned {
    ST_IDLE = 0x100,
    ST_END_OF_MARK = 0x2000,
    ST_WANTS_TUNING = 0x30000,
    ST_NO_LENS = 0x40000,
    ST_ALIVE = 0x1000000,
    ST_READY = 0x3000000,
};

// Packs address, type, a 16-bit check word and the value, whose high half comes first, each half
// low byte first. The check word is the sum of the four little-endian words, taken while its own
// field is still zero, with carries above 16 bits dropped. Address 0, type 'P', value 0x3F800000
// gives 0x5000 + 0x3F80 = 0x8F80, stored as 80 8F.
std::vector<uint8_t> Record(uint8_t address, uint8_t type, uint32_t value)
{
    std::vector<uint8_t> r = {address, type, 0, 0, static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24),
                              static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    unsigned sum = 0;
    for (int i = 0; i < 8; i += 2)
        sum += r[i] | (r[i + 1] << 8);
    r[2] = static_cast<uint8_t>(sum);
    r[3] = static_cast<uint8_t>(sum >> 8);
    return r;
}

// 20 'P' records with addresses 0 to 19, then 8 'X' records whose addresses restart at 0, since 20
// % 20 is 0. That makes 224 bytes, each record with a different value.
std::vector<uint8_t> TuningBlock()
{
    std::vector<uint8_t> block;
    for (int i = 0; i < 28; ++i) {
        std::vector<uint8_t> r = Record(static_cast<uint8_t>(i % 20), i < 20 ? 'P' : 'X', 0x3F800000u + i);
        block.insert(block.end(), r.begin(), r.end());
    }
    return block;
}

std::vector<uint8_t> LensSet()
{
    std::vector<uint8_t> set;
    for (int j = 0; j < 12; ++j) {
        std::vector<uint8_t> r = Record(static_cast<uint8_t>(j), 'H', j < 2 ? 0x3F800000u : 0);
        set.insert(set.end(), r.begin(), r.end());
    }
    return set;
}

// Puts x in bytes 4 and 5 and y = -x in bytes 6 and 7, low byte first. With n = 10 and x0 = -300,
// x runs from -300 to -291 and y from 300 to 291.
std::vector<uint8_t> Vectors(int n, int16_t x0 = 0)
{
    std::vector<uint8_t> packets(static_cast<size_t>(n) * 8, 0);
    for (int i = 0; i < n; ++i) {
        int16_t x = static_cast<int16_t>(x0 + i);
        int16_t y = static_cast<int16_t>(-x);
        packets[8 * i + 4] = static_cast<uint8_t>(x);
        packets[8 * i + 5] = static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8);
        packets[8 * i + 6] = static_cast<uint8_t>(y);
        packets[8 * i + 7] = static_cast<uint8_t>(static_cast<uint16_t>(y) >> 8);
    }
    return packets;
}

class ServoSimTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        m_fd = DevOpen("/dev/servo", O_RDWR);
        ASSERT_GE(m_fd, 0);
        // Rate 0 holds the queue still, so block counts are exact; it also undoes a rate set by an
        // earlier test on the shared instance.
        CServoSim::Instance().SetDrainRate(0);
    }
    void TearDown() override { DevClose(m_fd); }

    // The status word comes back as the return value of the write, in place of a byte count.
    unsigned Status()
    {
        static const uint8_t kRequest[8] = {0, 0x18, 0, 0, 0, 0, 0, 0};
        return static_cast<unsigned>(DevWrite(m_fd, kRequest, 8));
    }
    void WriteBytes(const std::vector<uint8_t>& bytes) { DevWrite(m_fd, bytes.data(), bytes.size()); }
    // The order matters: the 64 bytes count as the image because they are written between the
    // switch to image mode and the switch out of it.
    void Boot()
    {
        DevIoctl(m_fd, SERVO_IOCTL_RESET, 0);
        DevIoctl(m_fd, SERVO_IOCTL_MODE, SERVO_MODE_IMAGE);
        WriteBytes(std::vector<uint8_t>(64, 0xA5));
        DevIoctl(m_fd, SERVO_IOCTL_MODE, 641);
    }
    // DevRead hands the packets over, and it needs a writable buffer, hence the copy. A failed
    // ASSERT leaves this helper but not the calling test.
    void Hand(const std::vector<uint8_t>& packets)
    {
        std::vector<uint8_t> copy = packets;
        ASSERT_EQ(static_cast<ssize_t>(copy.size()), DevRead(m_fd, copy.data(), copy.size()));
    }

    int m_fd = -1;
};

TEST_F(ServoSimTest, BootTuningAndLensFollowWhatArrives)
{
    EXPECT_EQ(0u, Status() & ST_ALIVE) << "no image yet";
    Boot();
    unsigned s = Status();
    // ST_READY contains the ST_ALIVE bit, so this mask also proves that the second ready bit is
    // still clear.
    EXPECT_EQ(ST_ALIVE | ST_WANTS_TUNING | ST_NO_LENS, s & (ST_READY | ST_WANTS_TUNING | ST_NO_LENS));
    EXPECT_EQ(std::string(64, static_cast<char>(0xA5)), ReadHostFile(m_Root.SimFile("servo.dsp")));

    // A block with a broken check word is not taken.
    std::vector<uint8_t> bad = TuningBlock();
    // One flipped bit in the first record's check word is enough to have the block refused.
    bad[2] ^= 1;
    WriteBytes(bad);
    EXPECT_EQ(ST_WANTS_TUNING, Status() & ST_WANTS_TUNING);

    // Another open reaches the same DSP.
    int other = DevOpen("/dev/servo", O_RDWR);
    ASSERT_GE(other, 0);
    std::vector<uint8_t> block = TuningBlock();
    DevWrite(other, block.data(), block.size());
    DevClose(other);
    s = Status();
    EXPECT_EQ(ST_READY, s & ST_READY);
    EXPECT_EQ(0u, s & ST_WANTS_TUNING);
    EXPECT_EQ(ST_NO_LENS, s & ST_NO_LENS);

    WriteBytes(LensSet());
    EXPECT_EQ(0u, Status() & ST_NO_LENS);

    // A reset forgets it all.
    DevIoctl(m_fd, SERVO_IOCTL_RESET, 0);
    EXPECT_EQ(0u, Status() & (ST_ALIVE | ST_READY));
}

TEST_F(ServoSimTest, QueueCountsBlocksAndDrainsAtItsRate)
{
    Boot();
    DevIoctl(m_fd, SERVO_IOCTL_RUN, 1);
    Hand(Vectors(25));
    EXPECT_EQ(0, DevIoctl(m_fd, SERVO_IOCTL_STATUS, 0) & 0xFF) << "the reading right after does not count it";
    unsigned s = Status();
    // A block holds 24 packets, so 25 packets make 2.
    EXPECT_EQ(2u, s & 0xFF) << "a part block counts as a whole one";
    EXPECT_EQ(0u, s & (ST_IDLE | ST_END_OF_MARK));

    CServoSim::Instance().SetDrainRate(1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = Status();
    EXPECT_EQ(ST_IDLE, s & (0xFF | ST_IDLE | ST_END_OF_MARK)) << "drained, but the run goes on";
    DevIoctl(m_fd, SERVO_IOCTL_RUN, 0);
    EXPECT_EQ(ST_IDLE | ST_END_OF_MARK, Status() & (ST_IDLE | ST_END_OF_MARK));

    std::vector<SServoPacket> taken = ReadServoPackets(m_Root.Path());
    ASSERT_EQ(25u, taken.size());
    EXPECT_EQ(24, taken[24].X());
    EXPECT_EQ(-24, taken[24].Y());
}

TEST_F(ServoSimTest, QueueClearEmptiesAndPositionFollowsExecutedVectors)
{
    Boot();
    Hand(Vectors(10, -300));
    CServoSim::Instance().SetDrainRate(1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Two requests in one write: the position query in the first 8 bytes, the status request in
    // the next 8. The answer carries the position in its low 16 bits, where the queue count would
    // otherwise stand.
    uint8_t query[16] = {1, 0x68, 0, 0, 0, 0, 0, 0, 0, 0x18};
    ssize_t answer = DevWrite(m_fd, query, sizeof(query));
    EXPECT_EQ(291, static_cast<int16_t>(answer & 0xFFFF)) << "the last vector's y";
    EXPECT_EQ(ST_ALIVE, static_cast<unsigned>(answer) & ST_ALIVE) << "the status stands above it";

    CServoSim::Instance().SetDrainRate(0);
    Hand(Vectors(100));
    // This reading leaves out the block just handed over; the next one counts it, and 100 packets
    // round up to 5 blocks.
    Status();
    EXPECT_EQ(5u, Status() & 0xFF);
    uint8_t clear[8] = {0, 0x10};
    WriteBytes(std::vector<uint8_t>(clear, clear + 8));
    EXPECT_EQ(0, CServoSim::Instance().QueuedPackets());
}

TEST_F(ServoSimTest, OverfillIsFlaggedAgainstTheRoomLastReported)
{
    Boot();
    // This reading reports an empty queue, which sets the room for the following hand-overs to
    // 5376 packets, or 224 blocks of 24.
    EXPECT_EQ(0u, Status() & 0xFF);
    // Split in two because a single block of 4096 packets or more is flagged for its size alone.
    Hand(Vectors(4095));
    Hand(Vectors(1281));  // exactly the 5376 reported before
    EXPECT_FALSE(CServoSim::Instance().Overfilled());
    EXPECT_FALSE(m_Root.Exists("/sim/servo.overfill"));

    EXPECT_EQ(171u, Status() & 0xFF) << "the last block not counted yet";
    EXPECT_EQ(224u, Status() & 0xFF);
    Hand(Vectors(1));
    EXPECT_TRUE(CServoSim::Instance().Overfilled());
    EXPECT_NE(std::string::npos, ReadHostFile(m_Root.SimFile("servo.overfill")).find("1 packets, room 0"));
}

TEST_F(ServoSimTest, BlocksLargerThanTheDriverTakesAreFlagged)
{
    Boot();
    Status();
    // 4096 packets would fit the room of 5376, so the flag comes from the block size.
    Hand(Vectors(4096));
    EXPECT_TRUE(CServoSim::Instance().Overfilled());
}

TEST_F(ServoSimTest, FaultFileForcesStatusBits)
{
    Boot();
    // Tuning sets both ready bits first, so that taking one away below can be seen.
    WriteBytes(TuningBlock());
    m_Root.WriteFile("/sim/servo.fault", "0x00100000\n");
    EXPECT_EQ(0x00100000u, Status() & 0x00100000u);
    // The first number gives bits to force on, the second bits to take away: 0x3000000 without
    // 0x2000000 leaves ST_ALIVE.
    m_Root.WriteFile("/sim/servo.fault", "0 0x02000000\n");
    unsigned s = Status();
    EXPECT_EQ(0u, s & 0x00100000u);
    EXPECT_EQ(ST_ALIVE, s & ST_READY) << "one ready bit taken away";
}

TEST_F(ServoSimTest, LogCollapsesRepeatedRequests)
{
    for (int i = 0; i < 4; ++i)
        Status();
    DevIoctl(m_fd, SERVO_IOCTL_READY, 0);
    std::vector<std::string> lines = ReadServoLog(m_Root.Path());
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("write 8 0018000000000000", lines[0]);
    EXPECT_EQ("repeat 3", lines[1]);
    EXPECT_EQ("ioctl 0x8004AF08 0", lines[2]);
    // With true the repeats are written out again: four status requests and one ioctl.
    EXPECT_EQ(5u, ReadServoLog(m_Root.Path(), true).size());
}

}  // namespace
