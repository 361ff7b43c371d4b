// The test tools' loopback addresses: none handed out twice, within one test
// process (past one block) or between two running at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "LoopbackAddress.h"

namespace {

std::vector<std::string> Take(int count)
{
    std::vector<std::string> taken;
    for (int i = 0; i < count; ++i)
        taken.push_back(UniqueLoopbackAddress());
    return taken;
}

void ExpectLoopbackOutsideTheFixedOnes(const std::string& address)
{
    in_addr a = {};
    ASSERT_EQ(1, inet_pton(AF_INET, address.c_str(), &a)) << address;
    // In host order the first octet is the top byte, so the shifts below pick octets the same way
    // on every machine.
    const uint32_t host = ntohl(a.s_addr);
    EXPECT_EQ(127u, host >> 24) << address;
    EXPECT_NE(0u, (host >> 16) & 0xFF) << address << " lies among the fixed 127.0.x.y";
    EXPECT_NE(0u, host & 0xFF) << address;
    EXPECT_NE(255u, host & 0xFF) << address;
}

}  // namespace

TEST(LoopbackAddress, NoneRepeatsWithinAProcessOrBetweenTwo)
{
    // A forked process stands for a second test program: it reports its
    // addresses over a pipe.
    int channel[2];
    ASSERT_EQ(0, pipe(channel));
    // Taken before the fork so that the child inherits a partly used block; it must drop that
    // block, or it would repeat the parent's next addresses.
    const std::vector<std::string> before = Take(10);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        std::string text;
        // 600 addresses are more than two blocks of 254, so each process has to change blocks on
        // the way.
        for (const std::string& a : Take(600))
            text += a + "\n";
        const bool whole = write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit keeps the child from running the rest of the test program and its exit handlers.
        _exit(whole ? 0 : 1);
    }
    // While the parent holds a write end, read() never reports the end of the data and the loop
    // below would hang.
    close(channel[1]);
    std::vector<std::string> ours = Take(600);
    ours.insert(ours.end(), before.begin(), before.end());
    std::string theirs;
    char buffer[4096];
    // The pipe is drained before waitpid(), so a child blocked on a full pipe can still finish.
    for (ssize_t n; (n = read(channel[0], buffer, sizeof(buffer))) > 0;)
        theirs.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<std::string> seen;
    for (const std::string& a : ours) {
        ExpectLoopbackOutsideTheFixedOnes(a);
        EXPECT_TRUE(seen.insert(a).second) << a << " handed out twice in one process";
    }
    size_t count = 0;
    for (size_t start = 0, end; (end = theirs.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
        const std::string a = theirs.substr(start, end - start);
        EXPECT_TRUE(seen.insert(a).second) << a << " handed out in both processes";
    }
    // Without this count, missing output from the child would pass as having no duplicates.
    EXPECT_EQ(600u, count);
}
