#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "CommandRunner.h"
#include "Device.h"
#include "Log.h"
#include "Platform.h"
#include "SysPath.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

class PlatformTest : public CTempRootTest {};

TEST_F(PlatformTest, SystemPathsLiveBelowTheRoot)
{
    EXPECT_TRUE(IsDeskHead());
    EXPECT_EQ(m_Root.Path() + "/home/talvex.config", MapPath("/home/talvex.config"));
    EXPECT_EQ("relative/x", MapPath("relative/x"));

    int fd = DevOpen("/home/talvex.config", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, DevWrite(fd, "a=b", 3));
    DevClose(fd);
    EXPECT_EQ("a=b", m_Root.ReadFile("/home/talvex.config"));
    struct stat st;
    ASSERT_EQ(0, SysStat("/home/talvex.config", &st));
    EXPECT_EQ(3, st.st_size);
    ASSERT_EQ(0, SysRename("/home/talvex.config", "/home/old.config"));
    EXPECT_TRUE(m_Root.Exists("/home/old.config"));
}

TEST_F(PlatformTest, DriverNodesOpenTheirStandIns)
{
    int fd = DevOpen("/dev/Xilinx", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(DevIsStandIn(fd));
    EXPECT_EQ(0, DevIoctl(fd, 0xAF30, 0));
    DevClose(fd);
    EXPECT_FALSE(m_Root.Exists("/dev/Xilinx")) << "no file is made for a stand-in";

    // A node without a stand-in is a plain file below the root.
    EXPECT_LT(DevOpen("/dev/mtd3", O_RDWR), 0);
}

TEST_F(PlatformTest, CommandsOutsideTheRootAreRecordedNotRun)
{
    EXPECT_EQ(0, RunCommand("/sbin/reboot"));
    EXPECT_EQ(0, RunCommand("flash_eraseall /dev/mtd3"));
    EXPECT_EQ("/sbin/reboot\nflash_eraseall /dev/mtd3\n", ReadHostFile(m_Root.SimFile("commands.log")));
}

TEST_F(PlatformTest, ACommandBelowTheRootRuns)
{
    m_Root.WriteFile("/sbin/reboot", "#!/bin/sh\necho \"$1\" > \"$TALVEX_ROOT/rebooted\"\nexit 3\n");
    chmod(m_Root.HostPath("/sbin/reboot").c_str(), 0755);
    int status = RunCommand("/sbin/reboot now");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    EXPECT_EQ("now\n", m_Root.ReadFile("/rebooted"));
    EXPECT_FALSE(m_Root.Exists("/sim/commands.log"));
}

// Every way the head starts a program gives it no signal blocked and none
// ignored, whatever the starting thread blocks (the marking program blocks
// the signals its signal thread serves) and the program ignores (SIGPIPE);
// the shell's ways stay: the environment, a line ending in '&' not waited
// for, the command's output.
TEST_F(PlatformTest, AStartedProgramBeginsWithNoSignalBlockedOrIgnored)
{
    // The background start waits (30 s at most) for the file /go.
    m_Root.WriteFile("/sbin/report",
                     "#!/bin/sh\n"
                     "n=0; while [ \"$1\" = background ] && [ ! -e \"$TALVEX_ROOT/go\" ] && [ $n -lt 600 ]; do\n"
                     "  sleep 0.05; n=$((n + 1)); done\n"
                     // Read by the shell itself: it blocks signals while a child of its own runs.
                     "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status \\\n"
                     "  > \"$TALVEX_ROOT/$1.part\"\n"
                     "echo \"$TALVEX_KEPT\" >> \"$TALVEX_ROOT/$1.part\"\n"
                     "mv \"$TALVEX_ROOT/$1.part\" \"$TALVEX_ROOT/$1\"\n"
                     "echo said\n");
    ASSERT_EQ(0, chmod(m_Root.HostPath("/sbin/report").c_str(), 0755));
    setenv("TALVEX_KEPT", "kept", 1);
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    std::string said;
    std::thread starter([&] {
        sigset_t served;
        sigemptyset(&served);
        for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH, SIGURG})
            sigaddset(&served, sig);
        pthread_sigmask(SIG_BLOCK, &served, nullptr);
        EXPECT_EQ(0, RunCommand("report shell"));
        EXPECT_EQ(0, RunCommand("/sbin/report background &"));
        m_Root.WriteFile("/go", "");
        const char* const argv[] = {"/sbin/report", "program", nullptr};
        EXPECT_EQ(0, RunProgram(argv));
        FILE* output = OpenCommand("report output");
        ASSERT_NE(nullptr, output);
        char line[64];
        while (fgets(line, sizeof(line), output))
            said += line;
        EXPECT_EQ(0, CloseCommand(output));
    });
    starter.join();
    sigaction(SIGPIPE, &before, nullptr);
    unsetenv("TALVEX_KEPT");
    EXPECT_EQ("said\n", said);
    for (const char* start : {"shell", "background", "program", "output"}) {
        SCOPED_TRACE(start);
        const std::string path = std::string("/") + start;
        EXPECT_TRUE(WaitUntil([&] { return m_Root.Exists(path); }));
        EXPECT_EQ("SigBlk: 0000000000000000\nSigIgn: 0000000000000000\nkept\n", m_Root.ReadFile(path));
    }
}

TEST_F(PlatformTest, MachineNameCanBeForcedOnTheDesk)
{
    setenv("TALVEX_PLATFORM", "arm", 1);
    ReloadPlatformSettings();
    EXPECT_EQ("arm", GetMachineName());
    unsetenv("TALVEX_PLATFORM");
    ReloadPlatformSettings();
    EXPECT_NE("arm", GetMachineName());
    EXPECT_EQ("127.0.0.1", GetBindAddress());
}

TEST_F(PlatformTest, SemaphoreKeysFollowTheRoot)
{
    key_t here = SemKey(14941);
    EXPECT_EQ(14941, here & 0xFFFF);
    EXPECT_NE(14941, here);
    EXPECT_NE(here, SemKey(55555));
    CTempRoot other;
    EXPECT_NE(here, SemKey(14941));
}

void UseRoot(const std::string& path)
{
    setenv("TALVEX_ROOT", path.c_str(), 1);
    ReloadPlatformSettings();
}

// Two live roots that meet in one slot, as when their hashes do: the one
// that comes second takes a slot of its own, and keeps it, so their locks
// and their clean-ups stay apart.
TEST_F(PlatformTest, RootsWhoseSlotsMeetKeepKeysOfTheirOwn)
{
    const key_t first = SemKey(14941);
    const std::string slot = "/tmp/talvex-semkeys/" + std::to_string(first >> 16);
    CTempRoot other;
    const key_t otherKey = SemKey(14941);
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(other.Path().c_str(), real));
    ASSERT_EQ(0, unlink(slot.c_str()));
    ASSERT_EQ(0, symlink(real, slot.c_str()));

    UseRoot(m_Root.Path());
    const key_t moved = SemKey(14941);
    EXPECT_NE(first, moved) << "the slot is another live root's";
    EXPECT_NE(otherKey, moved);
    EXPECT_EQ(14941, moved & 0xFFFF);
    UseRoot(other.Path());
    UseRoot(m_Root.Path());
    EXPECT_EQ(moved, SemKey(14941)) << "the root keeps the slot it took";
}

TEST(LogTest, ErrorsGoToSyslogAndStandardError)
{
    CLogCapture log;
    LogError("Could not open file %s, flags:%d, err:%d\n", "/x", 0, 2);
    auto lines = log.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(LOGTO_SYSLOG, lines[0].iTarget);
    EXPECT_EQ(LOG_ERR, lines[0].iPriority);
    EXPECT_EQ(LOGTO_STDERR, lines[1].iTarget);
    EXPECT_EQ("Could not open file /x, flags:0, err:2\n", lines[1].strText);
}

}  // namespace
