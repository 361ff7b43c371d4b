// The firmware updater where a package or the system around it is not what
// the update expects: a refused package confirmed anyway, a link planted
// where the package goes, a pid file naming another process, and copies of
// the system's cp and mv that stop half-way.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CommandRunner.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "Log.h"
#include "MarkerProcess.h"
#include "RunCapture.h"
#include "TempRoot.h"
#include "Updater.h"
#include "WaitUntil.h"

namespace {

// An Ed25519 key of a signer whose signature the package does not carry.
const char kUpdateKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAtcIsPMQdwp8lzRUl8IeI/tfS5YCzgne3BqUr2dEK//U=\n"
    "-----END PUBLIC KEY-----\n";

Bytes Update(uint16_t subtype, uint32_t word1, uint32_t word2, const std::string& data = "")
{
    Bytes m;
    AppendU16(&m, UPDATE_MAGIC_NUM);
    AppendU16(&m, subtype);
    AppendU32(&m, word1);
    AppendU32(&m, word2);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// The next UPDATE reply on the main channel, as "subtype,word1,word2".
std::string NextUpdateReply(CHostClient* pHost)
{
    Bytes m;
    while (pHost->ReceiveMain(&m, kWaitMs))
        if (ReadU16(m, 0) == UPDATE_MAGIC_NUM)
            return std::to_string(ReadU16(m, 2)) + "," + std::to_string(ReadU32(m, 4)) + "," +
                   std::to_string(ReadU32(m, 8));
    return "none";
}

// A package sent as a host sends it: begin, its bytes, then the empty chunk
// that ends it.
::testing::AssertionResult SendPackage(CHostClient* pHost, const std::string& package)
{
    const uint32_t size = static_cast<uint32_t>(package.size());
    if (!pHost->SendMain(Update(UPDATE_SUBTYPE_BEGIN, size, 0)))
        return ::testing::AssertionFailure() << "the begin was not sent";
    const std::string begun = NextUpdateReply(pHost);
    if (begun != "100," + std::to_string(size) + ",1")
        return ::testing::AssertionFailure() << "the begin was answered " << begun;
    if (!pHost->SendMain(Update(UPDATE_SUBTYPE_DATA, size, 0, package)) ||
        !pHost->SendMain(Update(UPDATE_SUBTYPE_DATA, 0, 0)))
        return ::testing::AssertionFailure() << "the package was not sent";
    return ::testing::AssertionSuccess();
}

// With a key configured an unsigned package is refused at the unpack; the
// host's confirmation then installs nothing and the head does not reboot.
TEST(UpdaterCommitGateTest, AConfirmedRefusedPackageIsCancelledAndRemoved)
{
    CTempRoot root;
    root.WriteFile("/home/update.pub", kUpdateKey);
    CMarkerProcess marker(root, false);
    ASSERT_TRUE(marker.Start());
    CHostClient host;
    ASSERT_TRUE(host.Connect(marker.Address(), kWaitMs)) << marker.Stderr();
    ASSERT_TRUE(SendPackage(&host, std::string(3000, 'p')));
    EXPECT_EQ("101,0,1", NextUpdateReply(&host)) << "the whole package arrived";
    EXPECT_EQ("101,0,0", NextUpdateReply(&host)) << "and was refused";
    ASSERT_TRUE(root.Exists("/tmp/Update.tar.gz"));

    ASSERT_TRUE(host.SendMain(Update(UPDATE_SUBTYPE_CONFIRM, 0, 1)));
    EXPECT_TRUE(WaitUntil([&] { return !root.Exists("/tmp/Update.tar.gz"); })) << "the refused package goes";
    EXPECT_TRUE(marker.WaitForOutput("Update confirmed without a verified unpack, update cancelled", kWaitMs));
    const std::string commands = ReadHostFile(root.SimFile("commands.log"));
    EXPECT_EQ(std::string::npos, commands.find("updateScripts/commit")) << commands;
    EXPECT_EQ(std::string::npos, commands.find("/sbin/reboot")) << commands;
    host.Close();
    EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
}

class UpdaterFaultsTest : public CTempRootTest {
protected:
    CLogCapture m_Log;
    CUpdater m_Updater;
};

// Whatever waits at the package's name, the package is a file of its own.
TEST_F(UpdaterFaultsTest, ALinkPlantedAtThePackageIsNotWrittenThrough)
{
    m_Root.WriteFile("/home/precious", "keep me");
    ASSERT_EQ(0, symlink(m_Root.HostPath("/home/precious").c_str(), m_Root.HostPath("/tmp/Update.tar.gz").c_str()));
    ASSERT_TRUE(m_Updater.Begin(8));
    unsigned char data[8] = {'p', 'a', 'c', 'k', 'a', 'g', 'e', 's'};
    ASSERT_TRUE(m_Updater.Write(data, sizeof(data)));
    EXPECT_EQ(8, m_Updater.End());
    EXPECT_EQ("keep me", m_Root.ReadFile("/home/precious"));
    struct stat st;
    ASSERT_EQ(0, lstat(m_Root.HostPath("/tmp/Update.tar.gz").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the package replaced the link";
    EXPECT_EQ(8u, m_Root.ReadFile("/tmp/Update.tar.gz").size());
}

struct SPidCase {
    const char* pszName;
    const char* pszComm;  // what /proc/<pid>/comm names
    bool bSignalled;
};

// A child that pause()s stands for a running program.
class UpdaterRunningChildTest : public UpdaterFaultsTest {
protected:
    void SetUp() override
    {
        m_Child = fork();
        if (m_Child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(m_Child, 0);
        m_Root.MakeDir("/proc/" + std::to_string(m_Child));
        m_Root.MakeDir("/mnt/bin");
        m_Root.MakeDir("/tmp/bin");
        m_Root.MakeDir("/bin");
        for (const char* tool : {"cp", "mv"}) {
            const std::string path = std::string("/bin/") + tool;
            m_Root.WriteFile(path, "#!/bin/sh\necho \"" + std::string(tool) + " $(basename \"$1\") $(basename \"$2\")\" >> " +
                                       m_Root.HostPath("/steps.log") + "\nexec " + path + " \"$@\"\n");
            chmod(m_Root.HostPath(path).c_str(), 0755);
        }
    }
    void TearDown() override
    {
        if (m_Child > 0) {
            kill(m_Child, SIGKILL);
            waitpid(m_Child, nullptr, 0);
        }
    }
    // True when the child has ended by a signal.
    bool ChildSignalled()
    {
        int status = 0;
        if (waitpid(m_Child, &status, WNOHANG) != m_Child)
            return false;
        m_Child = -1;
        return WIFSIGNALED(status);
    }

    pid_t m_Child = -1;
};

class UpdaterPidFileTest : public UpdaterRunningChildTest, public ::testing::WithParamInterface<SPidCase> {};

TEST_P(UpdaterPidFileTest, OnlyTheProgramThePidFileNamesIsStopped)
{
    m_Root.WriteFile("/var/run/boa.pid", std::to_string(m_Child));
    m_Root.WriteFile("/proc/" + std::to_string(m_Child) + "/comm", std::string(GetParam().pszComm) + "\n");
    m_Root.WriteFile("/mnt/bin/boa", "old server");
    m_Root.WriteFile("/tmp/bin/boa", "new server");
    EXPECT_TRUE(m_Updater.UpdateExecutable("boa", "boa", "/tmp/bin", "/mnt/bin"));
    EXPECT_EQ("new server", m_Root.ReadFile("/mnt/bin/boa"));
    if (GetParam().bSignalled) {
        EXPECT_TRUE(WaitUntil([&] { return ChildSignalled(); })) << "the running server is stopped";
        EXPECT_EQ("cp boa boa.NEW\nmv boa.NEW boa\n", m_Root.ReadFile("/steps.log")) << "and replaced through .NEW";
    } else {
        EXPECT_FALSE(ChildSignalled()) << "another program keeps running";
        EXPECT_EQ("cp boa boa.NEW\nmv boa.NEW boa\n", m_Root.ReadFile("/steps.log"));
        EXPECT_TRUE(m_Log.Contains("/var/run/boa.pid names no boa process"));
    }
}

INSTANTIATE_TEST_SUITE_P(Comm, UpdaterPidFileTest,
                         ::testing::Values(SPidCase{"TheServer", "boa", true},
                                           SPidCase{"AnotherProgram", "sleep", false}),
                         [](const ::testing::TestParamInfo<SPidCase>& info) { return info.param.pszName; });

// The 52-byte header of a 32-bit little-endian ARM shared object.
std::string ArmLibrary(const std::string& body)
{
    std::string h(52, '\0');
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = h[5] = h[6] = 1;
    h[16] = 3;   // ET_DYN
    h[18] = 40;  // EM_ARM
    h[20] = 1;
    return h + body;
}

struct SLibraryStepCase {
    const char* pszName;
    const char* pszFailing;  // "cp <name of the target>" or "mv"
    const char* pszMessage;
};

class UpdaterLibraryStepTest : public UpdaterFaultsTest, public ::testing::WithParamInterface<SLibraryStepCase> {};

// A step that fails leaves the installed library whole behind its link and
// drops the new one.
TEST_P(UpdaterLibraryStepTest, AFailingStepKeepsACompleteLibraryBehindTheLink)
{
    m_Root.MakeDir("/mnt/lib");
    m_Root.MakeDir("/tmp/lib");
    m_Root.MakeDir("/bin");
    m_Root.WriteFile("/fail", GetParam().pszFailing);
    const std::string fail = m_Root.HostPath("/fail");
    for (const char* tool : {"cp", "mv"}) {
        const std::string path = std::string("/bin/") + tool;
        m_Root.WriteFile(path, "#!/bin/sh\ncase \"" + std::string(tool) + " $(basename \"$2\")\" in \"$(cat " + fail +
                                   ")\"*) exit 1;; esac\nexec " + path + " \"$@\"\n");
        chmod(m_Root.HostPath(path).c_str(), 0755);
    }
    m_Root.WriteFile("/mnt/lib/libm-0.9.26.so", ArmLibrary("old"));
    m_Root.WriteFile("/tmp/lib/libm-0.9.26.so", ArmLibrary("new"));
    ASSERT_EQ(0, symlink("libm-0.9.26.so", m_Root.HostPath("/mnt/lib/libm.so.0").c_str()));
    const int pair = m_Updater.UpdateLibrary("libm-0.9.26.so", "/tmp/lib", "/mnt/lib");
    ASSERT_GE(pair, 0);

    EXPECT_FALSE(m_Updater.ReplaceLibrary(pair, "libm-0.9.26.so", "/tmp/lib", "/mnt/lib"));
    EXPECT_TRUE(m_Log.Contains(GetParam().pszMessage));
    EXPECT_EQ(ArmLibrary("old"), m_Root.ReadFile("/mnt/lib/libm.so.0")) << "the loader finds the old library";
    EXPECT_FALSE(m_Root.Exists("/tmp/lib/libm-0.9.26.so")) << "the new one is dropped";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpdaterLibraryStepTest,
    ::testing::Values(SLibraryStepCase{"CopyAside", "cp libm-0.9.26.so.temp", "Step1: Could not copy library"},
                      SLibraryStepCase{"CopyNew", "cp libm-0.9.26.so.NEW", "Step4: Could not copy library"},
                      SLibraryStepCase{"MoveNew", "mv", "Step5: Could not move library"}),
    [](const ::testing::TestParamInfo<SLibraryStepCase>& info) { return info.param.pszName; });

struct SHalfCopyCase {
    const char* pszName;
    bool bCopyCompletes;
};

// Programs of the package go in whole or not at all: the copy runs into a
// name beside the target, which is renamed onto it only once complete.
class UpdaterHalfCopyTest : public UpdaterRunningChildTest, public ::testing::WithParamInterface<SHalfCopyCase> {};

TEST_P(UpdaterHalfCopyTest, EveryProgramIsTheOldOrTheNewNeverAPart)
{
    const bool completes = GetParam().bCopyCompletes;
    const std::string half = "head -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$2\"; exit 1\n";
    m_Root.WriteFile("/bin/cp", "#!/bin/sh\n" + (completes ? std::string("exec /bin/cp \"$@\"\n") : half));
    m_Root.WriteFile("/var/run/boa.pid", std::to_string(m_Child));
    m_Root.WriteFile("/proc/" + std::to_string(m_Child) + "/comm", "boa\n");
    m_Root.MakeDir("/mnt/usr/bin");
    m_Root.MakeDir("/tmp/usr/bin");
    struct SProgram {
        const char* pszOld;  // the name that gets run, or its earlier .update
        const char* pszNew;  // where the package's copy lands
        const char* pszSource;
    };
    const SProgram programs[] = {
        {"/mnt/bin/boa", "/mnt/bin/boa", "/tmp/bin/boa"},
        {"/mnt/bin/commit", "/mnt/bin/commit", "/tmp/bin/commit"},
        {nullptr, "/mnt/usr/bin/talvexmarker.update", "/tmp/usr/bin/talvexmarker"},
        {"/mnt/usr/bin/korvanecommserver.update", "/mnt/usr/bin/korvanecommserver.update",
         "/tmp/usr/bin/korvanecommserver"},
    };
    m_Root.WriteFile("/mnt/usr/bin/talvexmarker", std::string(8000, 'm'));
    m_Root.WriteFile("/mnt/usr/bin/korvanecommserver", std::string(8000, 'k'));
    for (const SProgram& p : programs) {
        m_Root.WriteFile(p.pszSource, std::string(8000, 'N'));
        chmod(m_Root.HostPath(p.pszSource).c_str(), 0755);
        if (p.pszOld) {
            m_Root.WriteFile(p.pszOld, std::string(8000, 'O'));
            chmod(m_Root.HostPath(p.pszOld).c_str(), 0750);
        }
    }
    m_Updater.BuildDirTree("/tmp", "/mnt");

    for (const SProgram& p : programs) {
        SCOPED_TRACE(p.pszNew);
        struct stat st;
        if (completes) {
            EXPECT_EQ(std::string(8000, 'N'), m_Root.ReadFile(p.pszNew));
            ASSERT_EQ(0, stat(m_Root.HostPath(p.pszNew).c_str(), &st));
            EXPECT_EQ(p.pszOld ? 0750u : 0755u, st.st_mode & 0777) << "an old name keeps its mode, a new one the source's";
        } else if (p.pszOld) {
            EXPECT_EQ(std::string(8000, 'O'), m_Root.ReadFile(p.pszOld)) << "the old file stays whole";
        } else {
            EXPECT_FALSE(m_Root.Exists(p.pszNew)) << "no part of a program is left under its name";
        }
        EXPECT_FALSE(m_Root.Exists(std::string(p.pszNew) + ".NEW")) << "no temporary stays";
    }
    EXPECT_EQ(std::string(8000, 'm'), m_Root.ReadFile("/mnt/usr/bin/talvexmarker"));
}

INSTANTIATE_TEST_SUITE_P(Copy, UpdaterHalfCopyTest,
                         ::testing::Values(SHalfCopyCase{"StoppedHalfWay", false}, SHalfCopyCase{"Completes", true}),
                         [](const ::testing::TestParamInfo<SHalfCopyCase>& info) { return info.param.pszName; });

// A root whose update package changes one of the system's libraries, the
// system's cp and mv as scripts that stop or fail on the targets given, and
// the whole update over the host link.
class UpdaterLibraryRootTest : public ::testing::Test {
protected:
    const std::string m_Old = ArmLibrary(std::string(8000, 'o'));
    const std::string m_New = ArmLibrary(std::string(8000, 'n'));

    void Script(const std::string& path, const std::string& body)
    {
        m_Root.WriteFile(path, "#!/bin/sh\n" + body);
        chmod(m_Root.HostPath(path).c_str(), 0755);
    }
    // cpStops: a shell pattern of the copy targets whose cp writes half and
    // fails; mvFails: of the targets whose mv fails, moving nothing.
    void LayRoot(const std::string& cpStops, const std::string& mvFails)
    {
        m_Root.MakeDir("/tmp");
        m_Root.MakeDir("/mnt/lib");
        m_Root.WriteFile("/release/libm-0.9.26.so", m_New);
        Script("/home/updateScripts/unpack",
               "mkdir -p \"$2/lib\" && cp " + ShellWord(m_Root.HostPath("/release/libm-0.9.26.so")) + " \"$2/lib/\"\n");
        Script("/home/updateScripts/commit", "exit 0\n");
        Script("/bin/cp", "case \"$(basename \"$2\")\" in " + cpStops +
                              ") head -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$2\"; exit 1;; esac\n"
                              "exec /bin/cp \"$@\"\n");
        Script("/bin/mv", "case \"$(basename \"$2\")\" in " + mvFails + ") exit 1;; esac\nexec /bin/mv \"$@\"\n");
    }
    // The old library behind its link; with linkOnTemp as a cut between the
    // relinks leaves it: the link on a whole .temp copy.
    void LayLibrary(bool linkOnTemp)
    {
        m_Root.WriteFile("/mnt/lib/libm-0.9.26.so", m_Old);
        if (linkOnTemp)
            m_Root.WriteFile("/mnt/lib/libm-0.9.26.so.temp", m_Old);
        ASSERT_EQ(0, symlink(linkOnTemp ? "libm-0.9.26.so.temp" : "libm-0.9.26.so",
                             m_Root.HostPath("/mnt/lib/libm.so.0").c_str()));
    }
    // The commit's reply ("subtype,word1,word2"); atReply runs as soon as it
    // arrives. *pIncomplete: whether the head said the update is incomplete.
    std::string UpdateOverTheHost(bool* pIncomplete, const std::function<void()>& atReply = {})
    {
        CMarkerProcess marker(m_Root, false);
        if (!marker.Start())
            return "no start";
        CHostClient host;
        EXPECT_TRUE(host.Connect(marker.Address(), kWaitMs)) << marker.Stderr();
        EXPECT_TRUE(SendPackage(&host, std::string(3000, 'p')));
        std::string reply;
        do
            reply = NextUpdateReply(&host);
        while (reply == "101,0,1");
        EXPECT_EQ(0u, reply.rfind("103,", 0)) << reply << ": the package unpacked and waits for the host";
        EXPECT_TRUE(host.SendMain(Update(UPDATE_SUBTYPE_CONFIRM, 0, 1)));
        reply = NextUpdateReply(&host);
        if (atReply)
            atReply();
        EXPECT_TRUE(WaitUntil([&] { return ReadHostFile(m_Root.SimFile("commands.log")).find("/sbin/reboot") !=
                                           std::string::npos; }))
            << "the commit ends in a reboot";
        *pIncomplete = marker.Stderr().find("Update incomplete") != std::string::npos;
        host.Close();
        EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
        return reply;
    }
    // The library at its name and behind its link, the link on the name.
    static void ExpectLibrary(const std::string& hostDir, const std::string& library)
    {
        for (const char* name : {"/libm-0.9.26.so", "/libm.so.0"}) {
            const std::string found = ReadHostFile(hostDir + name);
            EXPECT_TRUE(found == library) << name << " holds " << found.size() << " bytes, "
                                          << (found.size() > 52 ? found[52] : '-') << " at the body";
        }
        char target[100] = {};
        EXPECT_LT(0, readlink((hostDir + "/libm.so.0").c_str(), target, sizeof(target) - 1));
        EXPECT_STREQ("libm-0.9.26.so", target);
    }

    CTempRoot m_Root;
};

struct SLibraryCommitCase {
    const char* pszName;
    const char* pszCpStops;  // a shell pattern: the copy targets whose cp writes half and fails
    const char* pszMvFails;  // a shell pattern: the targets whose mv fails, moving nothing
    const char* pszReply;
    char cInstalled;  // what the library holds afterwards: 'o' the old one, 'n' the new one
    bool bLinkOnTemp;  // the root as a cut between the relinks leaves it
};

class UpdaterLibraryCommitTest : public UpdaterLibraryRootTest,
                                 public ::testing::WithParamInterface<SLibraryCommitCase> {};

// A whole update over the host link whose package changes one of the
// system's libraries. A replacement that fails at any copy answers the
// commit as not installed; whatever happens the library's name and its link
// hold a whole library and no part-written copy is left for the next update.
// A link a cut left on the .temp copy is put back on the name first, so the
// copy aside never writes the file the loader uses.
TEST_P(UpdaterLibraryCommitTest, ALibraryGoesInWholeOrTheCommitIsAnsweredIncomplete)
{
    const SLibraryCommitCase& c = GetParam();
    LayRoot(c.pszCpStops, c.pszMvFails);
    LayLibrary(c.bLinkOnTemp);
    bool incomplete = false;
    EXPECT_EQ(c.pszReply, UpdateOverTheHost(&incomplete));
    EXPECT_EQ(c.cInstalled == 'o', incomplete);
    ExpectLibrary(m_Root.HostPath("/mnt/lib"), c.cInstalled == 'o' ? m_Old : m_New);
    for (const char* left : {"/mnt/lib/libm-0.9.26.so.temp", "/mnt/lib/libm-0.9.26.so.NEW",
                             "/mnt/lib/libm.so.0.link", "/tmp/lib/libm-0.9.26.so"})
        EXPECT_FALSE(m_Root.Exists(left)) << left << " is left";
}

INSTANTIATE_TEST_SUITE_P(
    Copies, UpdaterLibraryCommitTest,
    ::testing::Values(SLibraryCommitCase{"TheCopyAsideStops", "*.temp", "none", "104,0,0", 'o', false},
                      SLibraryCommitCase{"TheNewCopyStops", "*.NEW", "none", "104,0,0", 'o', false},
                      SLibraryCommitCase{"TheMoveFails", "none", "*", "104,0,0", 'o', false},
                      SLibraryCommitCase{"EveryCopyWhole", "none", "none", "104,1,0", 'n', false},
                      SLibraryCommitCase{"LinkOnTempTheCopyAsideStops", "*.temp", "none", "104,0,0", 'o', true},
                      SLibraryCommitCase{"LinkOnTempEveryCopyWhole", "none", "none", "104,1,0", 'n', true}),
    [](const ::testing::TestParamInfo<SLibraryCommitCase>& info) { return info.param.pszName; });

// An ext4 file system on a loop image, mounted at a folder (made with
// mkfs first when bFresh); Mounted() false where this machine cannot.
class CLoopMount {
public:
    CLoopMount(const std::string& image, const std::string& folder, bool bFresh) : m_strFolder(folder)
    {
        int status = -1;
        if (bFresh && !HaveTool("mkfs.ext4"))
            return;
        if (bFresh) {
            RunTool("truncate -s 32M " + ShellWord(image) + " && mkfs.ext4 -q -F " + ShellWord(image), &status);
            if (status != 0)
                return;
        }
        RunTool("mkdir -p " + ShellWord(folder) + " && mount -o loop " + ShellWord(image) + " " + ShellWord(folder),
                &status);
        m_bMounted = status == 0;
    }
    CLoopMount(const CLoopMount&) = delete;
    CLoopMount& operator=(const CLoopMount&) = delete;
    ~CLoopMount()
    {
        if (!m_bMounted)
            return;
        int status = -1;
        RunTool("umount " + ShellWord(m_strFolder) + " || umount -l " + ShellWord(m_strFolder), &status);
    }
    bool Mounted() const { return m_bMounted; }

private:
    std::string m_strFolder;
    bool m_bMounted = false;
};

// A power cut right at the reply that says the library is installed, on a
// file system that loses what was not flushed (the image copied as it
// stands, unsynced, and mounted as a head would after the cut): the link
// reaches the new library whole, since the .temp copy is flushed before the
// link points at it and the folder after the last relink.
TEST_F(UpdaterLibraryRootTest, ACutAtTheInstalledReplyLeavesTheNewLibraryWhole)
{
    const std::string image = m_Root.HostPath("/images/mnt.img"), cut = m_Root.HostPath("/images/cut.img");
    m_Root.MakeDir("/images");
    CLoopMount mnt(image, m_Root.HostPath("/mnt"), true);
    if (!mnt.Mounted())
        GTEST_SKIP() << "no ext4 loop mount on this machine";
    LayRoot("none", "none");
    LayLibrary(false);
    int status = -1;
    RunTool("sync -f " + ShellWord(m_Root.HostPath("/mnt/lib")), &status);
    ASSERT_EQ(0, status);
    bool incomplete = true;
    const std::string reply = UpdateOverTheHost(&incomplete, [&] {
        const std::string bytes = ReadHostFile(image);
        FILE* f = fopen(cut.c_str(), "wb");
        ASSERT_TRUE(f);
        EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
        fclose(f);
    });
    EXPECT_EQ("104,1,0", reply);
    EXPECT_FALSE(incomplete);
    CLoopMount after(cut, m_Root.HostPath("/after"), false);
    ASSERT_TRUE(after.Mounted());
    ExpectLibrary(m_Root.HostPath("/after/lib"), m_New);
}

}  // namespace
