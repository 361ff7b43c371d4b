// The commit's walk of the unpacked tree (/tmp) against the installed system
// (/mnt), on fixture trees in a temporary root. cp and mv are the system's
// own, reached through stand-ins below the root that note what the library
// link points at when they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "Log.h"
#include "ProgramFlags.h"
#include "TempRoot.h"
#include "Updater.h"

namespace {

// The 52-byte header of a 32-bit little-endian ARM shared object.
std::string ArmLibrary(const std::string& body)
{
    std::string h(52, '\0');
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = 1;
    h[5] = 1;
    h[6] = 1;
    h[16] = 3;  // ET_DYN
    h[18] = 40; // EM_ARM
    h[20] = 1;
    return h + body;
}

std::vector<std::string> g_Replies;

int CaptureReply(const void* pBuffer, int iLength, int, int)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
    auto word = [p](int at) { return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24; };
    if (iLength == 12)
        g_Replies.push_back(std::to_string(p[2]) + "," + std::to_string(word(4)) + "," + std::to_string(word(8)));
    return iLength;
}

class UpdaterTreeTest : public CTempRootTest {
protected:
    UpdaterTreeTest()
    {
        g_Replies.clear();
        m_Root.MakeDir("/mnt/lib");
        m_Root.MakeDir("/tmp/lib");
        m_Root.MakeDir("/bin");
        const std::string lib = m_Root.HostPath("/mnt/lib");
        for (const char* tool : {"cp", "mv"})
            WriteScript("/bin/" + std::string(tool),
                        "echo \"" + std::string(tool) + " $(basename \"$1\") $(basename \"$2\") link=$(readlink " + lib +
                            "/libm.so.0)\" >> " + m_Root.HostPath("/steps.log") + "\nexec /bin/" + tool +
                            " \"$@\"\n");
    }
    void WriteScript(const std::string& path, const std::string& body)
    {
        m_Root.WriteFile(path, "#!/bin/sh\n" + body);
        chmod(m_Root.HostPath(path).c_str(), 0755);
    }
    void Link(const std::string& target, const std::string& sysPath)
    {
        ASSERT_EQ(0, symlink(target.c_str(), m_Root.HostPath(sysPath).c_str()));
    }
    std::string ReadLink(const std::string& sysPath)
    {
        char text[200] = {};
        ssize_t n = readlink(m_Root.HostPath(sysPath).c_str(), text, sizeof(text) - 1);
        return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
    }
    // Every entry below the folder that is not a folder, as system paths.
    std::vector<std::string> Leaves(const std::string& sysPath)
    {
        std::vector<std::string> out;
        DIR* dir = opendir(m_Root.HostPath(sysPath).c_str());
        if (!dir)
            return out;
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            lstat(m_Root.HostPath(sysPath + "/" + name).c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                for (const std::string& leaf : Leaves(sysPath + "/" + name))
                    out.push_back(leaf);
            } else {
                out.push_back(sysPath + "/" + name);
            }
        }
        closedir(dir);
        return out;
    }
    // The same file at both tops.
    void Both(const std::string& path, const std::string& content)
    {
        m_Root.WriteFile("/mnt" + path, content);
        m_Root.WriteFile("/tmp" + path, content);
    }

    CLogCapture m_Log;
    CUpdater m_Updater;
};

TEST_F(UpdaterTreeTest, AnIdenticalTreeLeavesNothingInTmpAndRunsNothing)
{
    Both("/etc/hosts", "127.0.0.1 localhost\n");
    Both("/motd", "");
    Both("/lib/libm-0.9.26.so", ArmLibrary("same"));
    Both("/home/testmark.dat", "the head keeps its own");
    Link("libm-0.9.26.so", "/mnt/lib/libm.so.0");
    Link("libm-0.9.26.so", "/tmp/lib/libm.so.0");
    EXPECT_TRUE(m_Updater.BuildDirTree("/tmp", "/mnt"));
    EXPECT_EQ(std::vector<std::string>{}, Leaves("/tmp"));
    EXPECT_EQ(5u, Leaves("/mnt").size());
    EXPECT_EQ("libm-0.9.26.so", ReadLink("/mnt/lib/libm.so.0"));
    EXPECT_FALSE(m_Root.Exists("/steps.log")) << "neither cp nor mv ran";
    EXPECT_FALSE(m_Root.Exists("/sim/commands.log"));
}

// While the library is replaced its link points at a complete copy.
TEST_F(UpdaterTreeTest, ALibraryIsReplacedBehindItsLinkAndTheForbiddenOneIsDropped)
{
    m_Root.WriteFile("/mnt/lib/libm-0.9.26.so", ArmLibrary("old"));
    m_Root.WriteFile("/tmp/lib/libm-0.9.26.so", ArmLibrary("new"));
    Link("libm-0.9.26.so", "/mnt/lib/libm.so.0");
    m_Root.WriteFile("/mnt/lib/libfloat.so.1", ArmLibrary("installed"));
    m_Root.WriteFile("/tmp/lib/libfloat.so.1", ArmLibrary("changed"));
    m_Root.WriteFile("/tmp/lib/libnew.so", ArmLibrary("new library"));
    m_Root.WriteFile("/tmp/lib/README", "changed text");
    EXPECT_TRUE(m_Updater.BuildDirTree("/tmp", "/mnt"));

    const std::string steps = "cp libm-0.9.26.so libm-0.9.26.so.temp link=libm-0.9.26.so\n"
                              "cp libm-0.9.26.so libm-0.9.26.so.NEW link=libm-0.9.26.so.temp\n"
                              "mv libm-0.9.26.so.NEW libm-0.9.26.so link=libm-0.9.26.so.temp\n";
    EXPECT_EQ(steps, m_Root.ReadFile("/steps.log"));
    EXPECT_EQ(ArmLibrary("new"), m_Root.ReadFile("/mnt/lib/libm-0.9.26.so"));
    EXPECT_EQ("libm-0.9.26.so", ReadLink("/mnt/lib/libm.so.0"));
    EXPECT_EQ(ArmLibrary("installed"), m_Root.ReadFile("/mnt/lib/libfloat.so.1"));
    EXPECT_TRUE(m_Log.Contains("libfloat.so.1 is a library that is forbidden to be updated, ignoring..."));
    EXPECT_TRUE(m_Log.Contains("Adding new library libnew.so to the firmware..."));
    std::vector<std::string> left = Leaves("/tmp");
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"/tmp/lib/README", "/tmp/lib/libnew.so"}), left)
        << "what differs otherwise is left for the commit script";
    std::vector<std::string> installed = Leaves("/mnt/lib");
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ((std::vector<std::string>{"/mnt/lib/libfloat.so.1", "/mnt/lib/libm-0.9.26.so", "/mnt/lib/libm.so.0"}),
              installed)
        << "no .temp or .NEW copy stays";
}

// A device that differs or is missing is made on the installed side through
// the mount seam (recorded, never made, on the desk head); an identical one
// only leaves /tmp.
TEST_F(UpdaterTreeTest, DeviceFilesAreMadeWhereTheyDifferAndLeaveTmp)
{
    m_Root.MakeDir("/mnt/dev");
    m_Root.MakeDir("/tmp/dev");
    struct Node {
        const char* path;
        mode_t kind;
        unsigned major, minor;
    };
    const Node nodes[] = {
        {"/tmp/dev/zero", S_IFCHR, 1, 5},   {"/mnt/dev/zero", S_IFCHR, 1, 5},   // identical
        {"/tmp/dev/null", S_IFCHR, 1, 3},   {"/mnt/dev/null", S_IFCHR, 1, 7},   // other minor
        {"/tmp/dev/mtdblock2", S_IFBLK, 31, 2}, {"/mnt/dev/mtdblock2", S_IFCHR, 31, 2},  // other kind
        {"/tmp/dev/ttyS1", S_IFCHR, 4, 65},  // missing on the head
    };
    for (const Node& n : nodes) {
        if (mknod(m_Root.HostPath(n.path).c_str(), n.kind | 0600, makedev(n.major, n.minor)) != 0)
            GTEST_SKIP() << "device files cannot be made here (not root)";
    }
    EXPECT_TRUE(m_Updater.BuildDirTree("/tmp", "/mnt"));
    EXPECT_EQ(std::vector<std::string>{}, Leaves("/tmp"));
    std::string log = m_Root.ReadFile("/sim/commands.log");
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(log.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ((std::vector<std::string>{"mknod /mnt/dev/mtdblock2 b 31 2", "mknod /mnt/dev/null c 1 3",
                                        "mknod /mnt/dev/ttyS1 c 4 65"}),
              lines);
    struct stat st;
    ASSERT_EQ(0, lstat(m_Root.HostPath("/mnt/dev/null").c_str(), &st));
    EXPECT_EQ(makedev(1, 7), st.st_rdev) << "the desk head makes no device";
    EXPECT_FALSE(m_Root.Exists("/mnt/dev/ttyS1"));
}

// The marking program is not replaced while it runs: a changed one waits
// beside it as ".update"; an unchanged one only leaves /tmp.
TEST_F(UpdaterTreeTest, AChangedMarkingProgramIsCopiedBesideItAsUpdate)
{
    m_Root.MakeDir("/mnt/usr/bin");
    m_Root.MakeDir("/tmp/usr/bin");
    m_Root.WriteFile("/mnt/usr/bin/talvexmarker", "old marker");
    m_Root.WriteFile("/tmp/usr/bin/talvexmarker", "new marker");
    Both("/usr/bin/korvanecommserver", "same bridge");
    EXPECT_TRUE(m_Updater.BuildDirTree("/tmp", "/mnt"));
    EXPECT_EQ("cp talvexmarker talvexmarker.update.NEW link=\nmv talvexmarker.update.NEW talvexmarker.update link=\n",
              m_Root.ReadFile("/steps.log"));
    EXPECT_EQ("new marker", m_Root.ReadFile("/mnt/usr/bin/talvexmarker.update"));
    EXPECT_EQ("old marker", m_Root.ReadFile("/mnt/usr/bin/talvexmarker"));
    EXPECT_FALSE(m_Root.Exists("/mnt/usr/bin/korvanecommserver.update"));
    EXPECT_EQ(std::vector<std::string>{}, Leaves("/tmp"));
}

// Without a pid file the web server is not running: the new one is copied
// as ".NEW" and moved over the old one.
TEST_F(UpdaterTreeTest, TheWebServerWithoutAPidFileIsInstalledThroughNew)
{
    m_Root.MakeDir("/mnt/bin");
    m_Root.MakeDir("/tmp/bin");
    m_Root.WriteFile("/mnt/bin/boa", "old server");
    m_Root.WriteFile("/tmp/bin/boa", "new server");
    EXPECT_TRUE(m_Updater.BuildDirTree("/tmp", "/mnt"));
    EXPECT_EQ("cp boa boa.NEW link=\nmv boa.NEW boa link=\n", m_Root.ReadFile("/steps.log"));
    EXPECT_EQ("new server", m_Root.ReadFile("/mnt/bin/boa"));
    EXPECT_FALSE(m_Root.Exists("/mnt/bin/boa.NEW"));
    EXPECT_EQ(std::vector<std::string>{}, Leaves("/tmp"));
}

// Only an ARM or PPC head copies a kernel; a desk build drops the image.
TEST_F(UpdaterTreeTest, AKernelImageIsIgnoredOnADeskBuild)
{
    ASSERT_EQ(0, g_Platform.load());
    WriteScript("/home/updateScripts/kernelcopy", "touch " + m_Root.HostPath("/kernel-copied") + "\n");
    m_Root.WriteFile("/mnt/uImage", "old kernel");
    m_Root.WriteFile("/tmp/uImage", "new kernel");
    EXPECT_TRUE(m_Updater.BuildDirTree("/tmp", "/mnt"));
    EXPECT_FALSE(m_Root.Exists("/kernel-copied"));
    EXPECT_FALSE(m_Root.Exists("/sim/commands.log"));
    EXPECT_EQ("old kernel", m_Root.ReadFile("/mnt/uImage"));
    EXPECT_EQ(std::vector<std::string>{}, Leaves("/tmp"));
}

struct SCommitCase {
    const char* pszName;
    const char* pszStops;  // a shell pattern: the copy targets whose cp stops half-way
    bool bKernelFails;
    const char* pszReply;
};

// On a head: the kernel image is copied too.
class UpdaterCommitAnswerTest : public UpdaterTreeTest, public ::testing::WithParamInterface<SCommitCase> {
protected:
    void SetUp() override { g_Platform = 1; }
    void TearDown() override { g_Platform = 0; }
};

// The commit answers installed only when every program and the kernel went
// in. One that could not be copied keeps its old file whole, and the rest of
// the update is committed all the same, with the reboot after it.
TEST_P(UpdaterCommitAnswerTest, InstalledOnlyWhenEveryProgramAndTheKernelWentIn)
{
    const SCommitCase& c = GetParam();
    WriteScript("/bin/cp", "case \"$(basename \"$2\")\" in " + std::string(c.pszStops) +
                               ") head -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$2\"; exit 1;; esac\n"
                               "exec /bin/cp \"$@\"\n");
    WriteScript("/home/updateScripts/kernelcopy", c.bKernelFails ? "exit 1\n" : "exit 0\n");
    WriteScript("/home/updateScripts/commit", "touch " + m_Root.HostPath("/committed") + "\n");
    WriteScript("/home/updateScripts/unpack", "exit 0\n");
    m_Root.MakeDir("/mnt/bin");
    m_Root.MakeDir("/tmp/bin");
    m_Root.MakeDir("/mnt/usr/bin");
    m_Root.MakeDir("/tmp/usr/bin");
    m_Root.WriteFile("/tmp/uImage", "new kernel");
    const struct {
        const char* pszTarget;  // where the package's copy lands
        const char* pszSource;
        bool bOld;  // the target holds an old program
    } programs[] = {
        {"/mnt/bin/boa", "/tmp/bin/boa", true},
        {"/mnt/bin/busybox", "/tmp/bin/busybox", true},
        {"/mnt/bin/commit", "/tmp/bin/commit", true},
        {"/mnt/usr/bin/talvexmarker.update", "/tmp/usr/bin/talvexmarker", false},
        {"/mnt/usr/bin/korvanecommserver.update", "/tmp/usr/bin/korvanecommserver", false},
    };
    m_Root.WriteFile("/mnt/usr/bin/talvexmarker", std::string(8000, 'm'));
    m_Root.WriteFile("/mnt/usr/bin/korvanecommserver", std::string(8000, 'k'));
    for (const auto& p : programs) {
        m_Root.WriteFile(p.pszSource, std::string(8000, 'N'));
        if (p.bOld)
            m_Root.WriteFile(p.pszTarget, std::string(8000, 'O'));
    }
    // A package unpacked as a confirmed update is.
    m_Root.WriteFile("/tmp/Update.tar.gz", "package");
    ASSERT_TRUE(m_Updater.Unpack(CaptureReply));
    g_Replies.clear();

    m_Updater.Commit(CaptureReply);
    EXPECT_EQ(std::vector<std::string>{c.pszReply}, g_Replies);
    for (const auto& p : programs) {
        SCOPED_TRACE(p.pszTarget);
        const std::string target = p.pszTarget;
        const std::string copy = target.substr(target.rfind('/') + 1) + ".NEW";
        if (fnmatch(c.pszStops, copy.c_str(), 0) != 0)
            EXPECT_EQ(std::string(8000, 'N'), m_Root.ReadFile(target));
        else if (p.bOld)
            EXPECT_EQ(std::string(8000, 'O'), m_Root.ReadFile(target)) << "the old program stays whole";
        else
            EXPECT_FALSE(m_Root.Exists(target)) << "no part of a program is left under its name";
        EXPECT_FALSE(m_Root.Exists(target + ".NEW")) << "no temporary stays";
    }
    EXPECT_EQ(std::string(8000, 'm'), m_Root.ReadFile("/mnt/usr/bin/talvexmarker"));
    EXPECT_TRUE(m_Root.Exists("/committed")) << "the commit script ran";
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/commands.log").find("/sbin/reboot"));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, UpdaterCommitAnswerTest,
    ::testing::Values(SCommitCase{"EveryCopyStopsHalfWay", "*", false, "104,0,0"},
                      SCommitCase{"TheMarkingProgramsCopyStops", "talvexmarker.update.NEW", false, "104,0,0"},
                      SCommitCase{"TheWebServersUpdateStops", "boa.NEW", false, "104,0,0"},
                      SCommitCase{"TheKernelCopyFails", "none", true, "104,0,0"},
                      SCommitCase{"EveryCopyWhole", "none", false, "104,1,0"}),
    [](const ::testing::TestParamInfo<SCommitCase>& info) { return info.param.pszName; });

// A FIFO at the top fails the walk: no commit script, but still a reboot.
TEST_F(UpdaterTreeTest, AFifoAtTheTopFailsTheCommitWhichStillReboots)
{
    WriteScript("/home/updateScripts/commit", "touch " + m_Root.HostPath("/committed") + "\n");
    // A package unpacked as a confirmed update is.
    WriteScript("/home/updateScripts/unpack", "exit 0\n");
    m_Root.WriteFile("/tmp/Update.tar.gz", "package");
    ASSERT_TRUE(m_Updater.Unpack(CaptureReply));
    g_Replies.clear();
    ASSERT_EQ(0, mkfifo(m_Root.HostPath("/tmp/pipe").c_str(), 0600));
    m_Updater.Commit(CaptureReply);
    EXPECT_EQ(std::vector<std::string>{"104,0,0"}, g_Replies);
    EXPECT_FALSE(m_Root.Exists("/committed"));
    EXPECT_TRUE(m_Log.Contains("BuildDirTree failed."));
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/commands.log").find("/sbin/reboot"));
}

// Below the top a FIFO only ends that folder's walk.
TEST_F(UpdaterTreeTest, AFifoInAFolderEndsOnlyThatFolder)
{
    m_Root.MakeDir("/tmp/var");
    ASSERT_EQ(0, mkfifo(m_Root.HostPath("/tmp/var/pipe").c_str(), 0600));
    Both("/motd", "same");
    EXPECT_TRUE(m_Updater.BuildDirTree("/tmp", "/mnt"));
    EXPECT_FALSE(m_Root.Exists("/tmp/motd"));
}

}  // namespace
