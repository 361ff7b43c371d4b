// The range test of IP security and the pipe check of the bridge pipes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientAccess.h"
#include "PipeOpen.h"
#include "TempRoot.h"

namespace {

unsigned Ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct AccessCase {
    const char* name;
    const char* peer;
    BOOL bValid;
};

TEST(ClientAccessTest, AddressInsideAConfiguredRangeIsValid)
{
    SIpRange ranges[CLIENT_RANGE_COUNT] = {};
    ranges[0] = {Ip("192.168.1.10"), Ip("192.168.1.20")};
    ranges[3] = {Ip("10.0.0.1"), Ip("10.0.1.0")};  // spans a byte: compared as numbers
    ranges[4] = {Ip("0.0.0.0"), Ip("255.255.255.255")};  // an open end allows nobody
    const AccessCase cases[] = {
        {"inside", "192.168.1.15", TRUE},
        {"first", "192.168.1.10", TRUE},
        {"last", "192.168.1.20", TRUE},
        {"above", "192.168.1.21", FALSE},
        {"below", "192.168.1.9", FALSE},
        {"across a byte", "10.0.0.200", TRUE},
        {"outside every range", "172.16.0.1", FALSE},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bValid, IsValidClient(ranges, CLIENT_RANGE_COUNT, Ip(c.peer)));
    }
}

TEST(ClientAccessTest, DefaultRangesRefuseEveryone)
{
    SIpRange ranges[CLIENT_RANGE_COUNT] = {};
    EXPECT_FALSE(IsValidClient(ranges, CLIENT_RANGE_COUNT, Ip("127.0.0.1")));
}

class PipeOpenTest : public CTempRootTest {};

TEST_F(PipeOpenTest, OnlyAFifoItselfOpens)
{
    ASSERT_EQ(0, mkfifo(m_Root.HostPath("/home/com_in").c_str(), 0600));
    int fd = OpenPipe("/home/com_in", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    close(fd);

    m_Root.WriteFile("/home/com_out", "");
    errno = 0;
    EXPECT_EQ(-1, OpenPipe("/home/com_out", O_RDONLY | O_NONBLOCK));
    EXPECT_EQ(ENXIO, errno);

    ASSERT_EQ(0, symlink(m_Root.HostPath("/home/com_in").c_str(), m_Root.HostPath("/home/com_out_urg").c_str()));
    EXPECT_EQ(-1, OpenPipe("/home/com_out_urg", O_RDONLY | O_NONBLOCK)) << "a link is not followed";

    EXPECT_EQ(-1, OpenPipe("/home/missing", O_RDONLY | O_NONBLOCK));
}

}  // namespace
