// The FPGA stand-in's start-up answers (alive byte, switches, test-mark key,
// interrupt cause) and the offline markers of every stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Device.h"
#include "TempRoot.h"

namespace {

// Drives the simulated FPGA through the device calls a program would use, inside a temporary root.
// Open gives each test a descriptor, and the tests change the answers by writing files below /sim.
// Configuration outlives a descriptor, so a close and reopen is part of what is checked.
class FpgaSimTest : public CTempRootTest {
protected:
    int Open()
    {
        int fd = DevOpen("/dev/Xilinx", O_RDWR);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_F(FpgaSimTest, AliveOnlyAfterABitstreamWrite)
{
    int fd = Open();
    // Starts at 0xFF so that the expected 0 has to come from the read.
    unsigned char alive = 0xFF;
    ASSERT_EQ(1, DevRead(fd, &alive, 1));
    EXPECT_EQ(0, alive);
    const char bits[64] = {1};
    ASSERT_EQ(64, DevWrite(fd, bits, sizeof(bits)));
    DevClose(fd);
    fd = Open();
    ASSERT_EQ(1, DevRead(fd, &alive, 1));
    EXPECT_EQ(1, alive) << "the FPGA stays configured across opens";
    DevClose(fd);
}

TEST_F(FpgaSimTest, SwitchesKeyAndCauseFollowTheirFiles)
{
    // For the switches, arg 2 picks the first character and arg 3 the second: "10" gives 1, then
    // 0. The cause may be hex or decimal: "0x20" gives 32, "17" gives 17.
    struct Case {
        const char* file;
        const char* text;
        unsigned long request;
        int arg;
        int expected;
    } cases[] = {
        {"switches", "10\n", 0xAF26, 2, 1}, {"switches", "10\n", 0xAF26, 3, 0},
        {"switches", "01", 0xAF26, 2, 0},   {"switches", "01", 0xAF26, 3, 1},
        {"testkey", "1\n", 0xAF39, 0, 1},   {"testkey", "0", 0xAF39, 0, 0},
        {"irq.cause", "0x20\n", 0xAF5C, 0, 0x20}, {"irq.cause", "17", 0xAF5C, 0, 17},
    };
    int fd = Open();
    EXPECT_EQ(0, DevIoctl(fd, 0xAF26, 2)) << "no file: switch low";
    EXPECT_EQ(0, DevIoctl(fd, 0xAF39, 0)) << "no file: key not pressed";
    // The descriptor stays open while the files change, so a value cached at open would fail here.
    for (const Case& c : cases) {
        m_Root.WriteFile(std::string("/sim/") + c.file, c.text);
        EXPECT_EQ(c.expected, DevIoctl(fd, c.request, c.arg)) << c.file << " " << c.text << " " << c.arg;
    }
    DevClose(fd);
}

TEST_F(FpgaSimTest, AnOfflineMarkerFailsTheOpenLikeAMissingDriver)
{
    const char* nodes[][2] = {{"/dev/Xilinx", "Xilinx"}, {"/dev/servo", "servo"}, {"/dev/rtc", "rtc"},
                              {"/dev/mtd0", "mtd0"},     {"/dev/i2c/0", "i2c"}};
    for (const auto& node : nodes) {
        m_Root.WriteFile(std::string("/sim/") + node[1] + ".offline", "");
        // Cleared so that an errno left by the previous node cannot satisfy the check below.
        errno = 0;
        EXPECT_LT(DevOpen(node[0], O_RDWR), 0) << node[0];
        EXPECT_NE(0, errno) << node[0];
    }
    // Without the marker the same node opens.
    m_Root.WriteFile("/sim/servo.offline", "");
    EXPECT_LT(DevOpen("/dev/servo", O_RDWR), 0);
    ASSERT_EQ(0, unlink(m_Root.SimFile("servo.offline").c_str()));
    int fd = DevOpen("/dev/servo", O_RDWR);
    EXPECT_GE(fd, 0);
    DevClose(fd);
}

}  // namespace
