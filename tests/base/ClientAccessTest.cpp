// The range test of IP security and the pipe check of the bridge pipes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientAccess.h"
#include "PipeOpen.h"
#include "RunCapture.h"
#include "TempRoot.h"

namespace {

// Gives the address in network byte order, the form in which ranges and peers are passed to
// IsValidClient. The text must be a valid dotted IPv4 address.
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

// A zeroed slot matches nobody, so an unconfigured table shuts out the loopback address as well.
TEST(ClientAccessTest, DefaultRangesRefuseEveryone)
{
    SIpRange ranges[CLIENT_RANGE_COUNT] = {};
    EXPECT_FALSE(IsValidClient(ranges, CLIENT_RANGE_COUNT, Ip("127.0.0.1")));
}

// The reverse of Ip: takes an address in network byte order and gives its dotted text.
std::string Dotted(unsigned networkOrder)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a;
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// Addresses near the ends of a range, across byte borders and at the ends
// of the address space, so that the cases land on every edge.
unsigned EdgeAddress(std::mt19937* pRandom, const std::vector<unsigned>& hostOrderEnds)
{
    std::uniform_int_distribution<int> pick(0, 9);
    const int kind = pick(*pRandom);
    // Six draws in ten land on a range end or one beside it. With no ends to choose from, they
    // fall through to the fixed addresses.
    if (kind < 6 && !hostOrderEnds.empty()) {
        const unsigned end = hostOrderEnds[(*pRandom)() % hostOrderEnds.size()];
        return htonl(end + static_cast<unsigned>(pick(*pRandom) % 3) - 1u);
    }
    const unsigned specials[] = {0x00000000u, 0xFFFFFFFFu, 0x7F000001u, 0x0A0000FFu, 0x0A000100u, 0xC0A801FFu};
    if (kind < 8)
        return htonl(specials[(*pRandom)() % 6]);
    return (*pRandom)();
}

// Random configurations and peers, decided by Python's ipaddress from the
// dotted texts alone: byte order, inclusive ends, reversed ranges, empty
// slots and the open ends that allow nobody.
TEST(ClientAccessTest, RandomRangesAgreeWithPythonIpaddress)
{
    CTempRoot root;
    // The fixed seed gives the same cases on each run, so a failure can be repeated.
    std::mt19937 random(20261218);
    std::ostringstream cases;
    std::vector<BOOL> ours;
    for (int c = 0; c < 3000; ++c) {
        SIpRange ranges[CLIENT_RANGE_COUNT] = {};
        std::vector<unsigned> ends;
        const int used = static_cast<int>(random() % (CLIENT_RANGE_COUNT + 1));
        for (int i = 0; i < used; ++i) {
            unsigned first = random() % 4 == 0 ? 0u : 0x0A000000u + random() % 0x30000u;
            // A range spans at most 0x3FF addresses. Taking off 0x500 therefore puts the end below
            // a nonzero start, which makes a reversed range; from a start of 0 it wraps to a high
            // address.
            unsigned last = first + random() % 0x400u - (random() % 8 == 0 ? 0x500u : 0u);
            if (random() % 10 == 0)
                last = 0xFFFFFFFFu;
            ranges[i] = {htonl(first), htonl(last)};
            ends.push_back(first);
            ends.push_back(last);
        }
        const unsigned peer = EdgeAddress(&random, ends);
        ours.push_back(IsValidClient(ranges, CLIENT_RANGE_COUNT, peer));
        // One line per case, the peer first and then every slot, in the order of the answers kept
        // in ours. The loop below pairs them by position.
        cases << Dotted(peer);
        for (int i = 0; i < CLIENT_RANGE_COUNT; ++i)
            cases << ' ' << Dotted(ranges[i].uFirst) << '-' << Dotted(ranges[i].uLast);
        cases << '\n';
    }
    const std::string file = root.Path() + "/cases.txt";
    std::ofstream(file) << cases.str();
    const std::string script = TALVEX_RANGES_SCRIPT;
    std::string output;
    ASSERT_EQ(0, RunCapture({"/usr/bin/python3", script, file}, root.Path() + "/out.txt", output));
    std::istringstream theirs(output);
    std::istringstream lines(cases.str());
    int allowed = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        // If the script printed too few answers, this stays -1 and matches neither result.
        int expected = -1;
        theirs >> expected;
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(expected, ours[i] ? 1 : 0) << line;
        allowed += expected == 1;
    }
    // With 3000 cases, each answer must come up in more than a tenth of them. Otherwise a check
    // that gives one constant answer could nearly agree.
    EXPECT_GT(allowed, 300) << "the cases reach both answers";
    EXPECT_LT(allowed, 2700);
}

class PipeOpenTest : public CTempRootTest {};

TEST_F(PipeOpenTest, OnlyAFifoItselfOpens)
{
    ASSERT_EQ(0, mkfifo(m_Root.HostPath("/home/com_in").c_str(), 0600));
    // Without O_NONBLOCK, opening a FIFO for reading waits until a writer opens it, and the test
    // would hang.
    int fd = OpenPipe("/home/com_in", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    close(fd);

    m_Root.WriteFile("/home/com_out", "");
    // Cleared so that the ENXIO below must come from this call on a regular file.
    errno = 0;
    EXPECT_EQ(-1, OpenPipe("/home/com_out", O_RDONLY | O_NONBLOCK));
    EXPECT_EQ(ENXIO, errno);

    // The link leads to the FIFO that opened above, so only the link itself can be the reason for
    // the refusal.
    ASSERT_EQ(0, symlink(m_Root.HostPath("/home/com_in").c_str(), m_Root.HostPath("/home/com_out_urg").c_str()));
    EXPECT_EQ(-1, OpenPipe("/home/com_out_urg", O_RDONLY | O_NONBLOCK)) << "a link is not followed";

    EXPECT_EQ(-1, OpenPipe("/home/missing", O_RDONLY | O_NONBLOCK));
}

}  // namespace
