// The share mount as the machine sees it: the calls recorded by the desk
// head's mount seam, and the echo request caught by a raw socket of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "CString.h"
#include "Log.h"
#include "NetworkMount.h"
#include "TempRoot.h"

namespace {

class NetworkMountTest : public CTempRootTest {
protected:
    // Gives the recorded calls in the order they were made, one entry per line. Passwords are
    // already masked in the log.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> lines;
        std::istringstream in(m_Root.ReadFile("/sim/commands.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The share name holds one backslash, so each mount also goes through the conversion to
    // slashes. User and domain are what the tests vary; the password stays "pw".
    void SetShare(CNetworkMount* pMount, const char* user, const char* domain)
    {
        pMount->SetShare(CString(domain), CString("Jobs\\2024"), CString("srv1"), CString(user), CString("pw"), 0);
    }
    CLogCapture m_Log;
};

TEST_F(NetworkMountTest, BackslashesOfTheShareBecomeSlashesAndThePasswordIsMasked)
{
    m_Root.WriteFile("/proc/driver/talvex", "ethernet\n");
    CNetworkMount mount;
    SetShare(&mount, "op", "");
    EXPECT_TRUE(mount.Mount());
    // The server is pinged before the mount is tried. The mask has eight stars for a password of
    // two characters, so not even its length shows.
    std::vector<std::string> expected = {"ping srv1", "mount -t cifs -o user=op,pass=******** //srv1/Jobs/2024 /network"};
    EXPECT_EQ(expected, Commands());
    EXPECT_EQ(1, mount.m_bMounted);

    EXPECT_TRUE(mount.Unmount());
    expected.insert(expected.end(), {"umount -l /network", "umount2 /network force"});
    EXPECT_EQ(expected, Commands());
    EXPECT_EQ(0, mount.m_bMounted);
    // The cleared flag decides this: the call succeeds without adding to the record.
    EXPECT_TRUE(mount.Unmount()) << "nothing mounted: nothing to do";
    EXPECT_EQ(expected, Commands());
}

TEST_F(NetworkMountTest, ACommaInUserOrDomainRefusesTheMount)
{
    m_Root.WriteFile("/proc/driver/talvex", "both\n");
    struct SCase {
        const char* user;
        // Commas separate the options of a mount, so "op,uid=0" as a user would slip in a uid
        // option of its own. The domain would do the same.
        const char* domain;
    } cases[] = {{"op,uid=0", ""}, {"op", "works,uid=0"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.domain);
        CNetworkMount mount;
        SetShare(&mount, c.user, c.domain);
        EXPECT_FALSE(mount.Mount());
        EXPECT_EQ(0, mount.m_bMounted);
        EXPECT_FALSE(m_Root.Exists("/sim/commands.log")) << "neither ping nor mount";
        EXPECT_TRUE(m_Log.Contains("mount refused on /network: the share's user or domain holds a ','"));
    }
}

// With the link on USB only nothing on the network is touched, and the
// mounted flag stays as it was.
TEST_F(NetworkMountTest, WithoutTheEthernetLinkMountAndUnmountFailAndRecordNothing)
{
    // The link state has to be a first line that is complete: "ethernet" without its newline
    // fails, and so does an "ethernet" that stands on the second line.
    for (const char* link : {"usb\n", "none\n", "ethernet", "usb\nethernet\n"}) {
        SCOPED_TRACE(link);
        m_Root.WriteFile("/proc/driver/talvex", link);
        CNetworkMount mount;
        SetShare(&mount, "op", "");
        EXPECT_FALSE(mount.Mount());
        EXPECT_EQ(0, mount.m_bMounted);
        // The flag is set by hand because Unmount has nothing to do, and succeeds, when it is 0.
        mount.m_bMounted = 1;
        EXPECT_FALSE(mount.Unmount());
        EXPECT_EQ(1, mount.m_bMounted);
        EXPECT_FALSE(m_Root.Exists("/sim/commands.log"));
        // Nothing was really mounted, so the flag is taken back before the object is destroyed.
        mount.m_bMounted = 0;
    }
}

// The test's own raw ICMP socket sees every ICMP packet on the loopback
// device, so it sees the request exactly as it went out.
TEST_F(NetworkMountTest, ALoopbackPingSendsOneZeroEchoRequestAndIsAnswered)
{
    // The socket is opened before the ping, or it would miss the request.
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        GTEST_SKIP() << "no raw socket without CAP_NET_RAW";
    CNetworkMount mount;
    EXPECT_TRUE(mount.Ping("127.0.0.1"));
    EXPECT_FALSE(m_Root.Exists("/sim/commands.log")) << "a loopback echo is real, not recorded";

    // The message is type 8 followed by zeros. Its checksum is the complement of the one nonzero
    // word, 0x0800, which is 0xF7FF.
    std::vector<unsigned char> expected(192, 0);
    expected[0] = 0x08;
    expected[2] = 0xF7;
    expected[3] = 0xFF;
    int requests = 0;
    unsigned char packet[512];
    pollfd pfd = {fd, POLLIN, 0};
    // Ping has returned by now, so the packets are waiting; 200 ms of silence end the loop.
    while (poll(&pfd, 1, 200) > 0) {
        sockaddr_in from = {};
        socklen_t length = sizeof(from);
        ssize_t n = recvfrom(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &length);
        ASSERT_GT(n, 20);
        // A raw IPv4 socket delivers the IP header too. Its low four bits count 32-bit words, so 5
        // means the ICMP message starts at byte 20.
        int ip = (packet[0] & 0x0F) * 4;
        // The reply passes through the same loopback device and is skipped here.
        if (packet[ip] != 0x08)
            continue;
        ++requests;
        EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
        EXPECT_EQ(expected, std::vector<unsigned char>(packet + ip, packet + n));
    }
    close(fd);
    EXPECT_EQ(1, requests);
}

// The recorded ping counts as answered, so a mount can go on from it. An empty name fails and
// leaves no record.
TEST_F(NetworkMountTest, AnOtherServerIsOnlyRecordedOnTheDeskHead)
{
    CNetworkMount mount;
    EXPECT_TRUE(mount.Ping("192.0.2.7"));
    EXPECT_FALSE(mount.Ping(""));
    EXPECT_EQ(std::vector<std::string>{"ping 192.0.2.7"}, Commands());
}

}  // namespace
