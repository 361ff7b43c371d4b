// The desk root as a new user meets it: scripts/dev/desk-root.sh (the root
// steps of the run command) on folders of every kind, the real programs
// started on the roots it makes, a second program on a root in use, and the
// start-up lines of a root, an address or a port that cannot serve. The
// folders "inside the checkout" are those of a temporary copy of the
// scripts' tree, whose default root is its own build/desk-root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "RunCapture.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#ifndef TALVEX_TUNE_PATH
#define TALVEX_TUNE_PATH "talvextune"
#endif
#ifndef KORVANECOMMSERVER_PATH
#define KORVANECOMMSERVER_PATH "korvanecommserver"
#endif
#ifndef TALVEX_SOURCE_DIR
#define TALVEX_SOURCE_DIR "."
#endif
#ifndef TALVEX_BUILD_DIR
#define TALVEX_BUILD_DIR "build"
#endif

namespace {

const char kMarker[] = "/.talvex-desk-root";
const char kBootLines[][52] = {"Bad CRC on the boot environment", "Problem with getting tuning parameters from flash"};

struct SScript {
    int iStatus;
    std::string strOutput;
    // The last line: the root made.
    std::string Root() const
    {
        std::string text = strOutput;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        const size_t start = text.rfind('\n');
        return start == std::string::npos ? text : text.substr(start + 1);
    }
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A connection to a port of the program's address once it listens; -1 when
// it never does.
int ConnectWhenListening(const std::string& address, unsigned short port)
{
    int fd = -1;
    WaitUntil([&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0)
            return true;
        close(fd);
        fd = -1;
        return false;
    });
    return fd;
}

// Reads until the bytes read are complete or the deadline passes.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& complete)
{
    std::string got;
    WaitUntil([&] {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
        return complete(got);
    });
    return got;
}

void WriteHost(const std::string& path, const std::string& text)
{
    ASSERT_EQ(0, system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()));
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

class DeskRootTest : public ::testing::Test {
protected:
    DeskRootTest() : m_strTree(m_Scratch.Path() + "/tree")
    {
        // The scripts' tree, copied: the script takes its checkout from where it lies.
        int status = -1;
        RunTool("mkdir -p '" + m_strTree + "/scripts/dev' '" + m_strTree + "/src' && cp '" TALVEX_SOURCE_DIR
                "/scripts/dev/desk-root.sh' '" + m_strTree + "/scripts/dev/'",
                &status);
        EXPECT_EQ(0, status);
    }
    void SetUp() override
    {
        if (!HaveTool("mkenvimage") || !HaveTool("flock"))
            GTEST_SKIP() << "u-boot-tools and util-linux are installed by scripts/dev/setup.sh";
    }
    // The root steps of the run command, for the program, on the desk or the target path.
    SScript Make(const std::string& root, const std::string& program = "talvexmarker", bool arm = false) const
    {
        SScript r{-1, ""};
        r.strOutput = RunTool(std::string("TALVEX_PLATFORM=") + (arm ? "arm" : "") + " bash '" + m_strTree +
                                  "/scripts/dev/desk-root.sh' '" + root + "' " + program + " '" TALVEX_BUILD_DIR "'",
                              &r.iStatus);
        return r;
    }
    // A program of the build on a root the script made; its output is kept
    // in a scratch root of its own.
    CMarkerProcess& Program(const std::string& root, bool arm, const char* path = nullptr)
    {
        m_Outputs.emplace_back(new CTempRoot);
        m_Programs.emplace_back(new CMarkerProcess(*m_Outputs.back(), arm));
        CMarkerProcess& p = *m_Programs.back();
        if (path)
            p.SetProgram(path);
        p.SetEnvironment("TALVEX_ROOT", root);
        return p;
    }
    // Started and serving its host ports.
    void Serve(CMarkerProcess& p, const std::vector<std::string>& args, CHostClient* pHost)
    {
        ASSERT_TRUE(p.Start(args));
        ASSERT_TRUE(pHost->Connect(p.Address(), kWaitMs)) << p.Stdout() << p.Stderr();
        Bytes frame;
        ASSERT_TRUE(pHost->ReceiveUrgent(&frame, kWaitMs));
    }
    void TearDown() override
    {
        for (auto& p : m_Programs) {
            if (p->Pid() > 0) {
                EXPECT_EQ(0, p->Stop(SIGINT, kWaitMs));
            }
        }
    }

    CTempRoot m_Scratch;
    const std::string m_strTree;
    std::vector<std::unique_ptr<CTempRoot>> m_Outputs;
    std::vector<std::unique_ptr<CMarkerProcess>> m_Programs;
};

TEST_F(DeskRootTest, FoldersThatAreNoDeskRootAreRefusedNamedAndKept)
{
    const std::string outside = m_Scratch.Path() + "/notes";
    WriteHost(outside + "/docs/notes.txt", "mine");
    WriteHost(m_strTree + "/docs/notes.txt", "mine");
    WriteHost(m_strTree + "/src/main.cpp", "mine");
    WriteHost(m_strTree + "/build/CMakeCache.txt", "mine");
    ASSERT_EQ(0, symlink((m_strTree + "/src").c_str(), (m_Scratch.Path() + "/link").c_str()));
    const struct {
        const char* name;
        std::string root;
        std::string named;   // the resolved folder the refusal names
        std::string keeps;   // a file that must survive
    } cases[] = {
        {"a folder holding files outside the checkout", outside, outside, outside + "/docs/notes.txt"},
        {"a folder of the checkout by a relative name", "docs", m_strTree + "/docs", m_strTree + "/docs/notes.txt"},
        {"a new folder in the checkout", "newroot", m_strTree + "/newroot", ""},
        {"the checkout", ".", m_strTree, m_strTree + "/src/main.cpp"},
        {"build itself", "build/", m_strTree + "/build", m_strTree + "/build/CMakeCache.txt"},
        {"out of build by ..", "build/../src", m_strTree + "/src", m_strTree + "/src/main.cpp"},
        {"a link into the checkout", m_Scratch.Path() + "/link", m_strTree + "/src", m_strTree + "/src/main.cpp"},
        {"the whole machine", "/", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SScript r = Make(c.root);
        EXPECT_EQ(1, r.iStatus) << r.strOutput;
        EXPECT_NE(std::string::npos, r.strOutput.find("TALVEX_ROOT " + c.named + ":")) << r.strOutput;
        if (!c.keeps.empty()) {
            EXPECT_EQ("mine", ReadHostFile(c.keeps));
        }
    }
    EXPECT_NE(std::string::npos, Make(outside).strOutput.find("empty it, remove it or name another"));
    EXPECT_FALSE(Exists(m_strTree + "/newroot")) << "a refused root is not made";
}

TEST_F(DeskRootTest, NewFoldersAndItsOwnRootAreMadeAnewAndServe)
{
    const std::string fresh = m_Scratch.Path() + "/fresh";
    const std::string empty = m_Scratch.Path() + "/empty";
    ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
    const std::string own = m_strTree + "/build/desk-root";
    // The default root as an older run command left it: no marker file.
    WriteHost(own + "/filestore/old.mrk", "old");
    const struct {
        const char* name;
        std::string given;
        std::string root;
        bool bLeaveFile;  // a file of the last run before this one
    } cases[] = {
        {"a new folder", fresh, fresh, false},
        {"the same folder again", fresh, fresh, true},
        {"an empty folder", empty, empty, false},
        {"the run command's own root", "", own, true},
        {"a new folder below build", "build/second", m_strTree + "/build/second", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bLeaveFile)
            WriteHost(c.root + "/filestore/left.txt", "left");
        const SScript r = Make(c.given);
        ASSERT_EQ(0, r.iStatus) << r.strOutput;
        EXPECT_EQ(c.root, r.Root());
        EXPECT_TRUE(Exists(c.root + kMarker));
        EXPECT_FALSE(Exists(c.root + "/filestore/left.txt"));
        EXPECT_FALSE(Exists(c.root + "/filestore/old.mrk"));
        EXPECT_TRUE(Exists(c.root + "/home/korvanecommserver"));
    }
    // The root made serves, and the boot environment is good on both paths.
    for (bool arm : {false, true}) {
        SCOPED_TRACE(arm ? "target path" : "desk path");
        ASSERT_EQ(0, Make("", "talvexmarker", arm).iStatus);
        CMarkerProcess& marker = Program(own, arm);
        CHostClient host;
        Serve(marker, {}, &host);
        host.Close();
        EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
        for (const char* line : kBootLines)
            EXPECT_EQ(std::string::npos, (marker.Stdout() + marker.Stderr()).find(line)) << marker.Stdout();
    }
}

TEST_F(DeskRootTest, ARootInUseRefusesASecondStartAndTheFirstServesOn)
{
    const std::string root = m_Scratch.Path() + "/desk";
    ASSERT_EQ(0, Make(root).iStatus);
    CMarkerProcess& first = Program(root, false);
    CHostClient host;
    Serve(first, {}, &host);
    const std::string inUse = "desk root " + root + " is in use by pid " + std::to_string(first.Pid());

    WriteHost(root + "/filestore/job.mrk", "mine");
    const SScript again = Make(root);
    EXPECT_EQ(1, again.iStatus);
    EXPECT_NE(std::string::npos, again.strOutput.find(inUse)) << again.strOutput;
    CMarkerProcess& second = Program(root, false);
    second.SetEnvironment("TALVEX_BIND", first.Address());
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(1, second.Wait(kWaitMs));
    EXPECT_EQ(inUse + "\n", second.Stderr());
    EXPECT_EQ("", second.Stdout());

    // The first head kept its files and its locks.
    EXPECT_EQ("mine", ReadHostFile(root + "/filestore/job.mrk"));
    SDrawingParts parts;
    parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}})});
    const Bytes drawing = Drawing(parts);
    ASSERT_TRUE(host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, static_cast<uint32_t>(drawing.size()), 0,
                                          Text("/line.mrk"))));
    ASSERT_TRUE(host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 1, 0, 0, drawing)));
    ASSERT_TRUE(host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/line.mrk"))));
    std::vector<uint32_t> results;
    Bytes m;
    while (results.size() < 3 && host.ReceiveMain(&m, kWaitMs))
        if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) != FILE_SUBTYPE_MARKLOG_LINE)
            results.push_back(ReadU32(m, 12));
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), results) << "download opened, stored, drawing opened";
    EXPECT_EQ(std::string(drawing.begin(), drawing.end()), ReadHostFile(root + "/filestore/line.mrk"));
    host.Close();
    const int firstPid = first.Pid();
    EXPECT_EQ(0, first.Stop(SIGINT, kWaitMs));
    EXPECT_EQ(std::string::npos, (first.Stdout() + first.Stderr()).find("CSingleLock")) << first.Stderr();

    // A pid file that outlived its program, or names a live process of
    // another root, blocks nothing: only the lock counts.
    for (const std::string& pid : {std::to_string(firstPid), std::to_string(getpid())}) {
        SCOPED_TRACE(pid);
        WriteHost(root + "/var/run/talvexmarker.pid", pid);
        CMarkerProcess& next = Program(root, false);
        CHostClient nextHost;
        Serve(next, {}, &nextHost);
        nextHost.Close();
        EXPECT_EQ(0, next.Stop(SIGINT, kWaitMs));
    }
}

TEST_F(DeskRootTest, TheTuningAndTheMarkingProgramTakeTheRootInTurn)
{
    const std::string root = m_Scratch.Path() + "/tune";
    ASSERT_EQ(0, Make(root, "talvextune", true).iStatus);
    CMarkerProcess& tune = Program(root, true, TALVEX_TUNE_PATH);
    CHostClient host;
    ASSERT_TRUE(tune.Start({"ethernet"}));
    ASSERT_TRUE(host.Connect(tune.Address(), kWaitMs)) << tune.Stderr();
    const std::string inUse = "desk root " + root + " is in use by pid " + std::to_string(tune.Pid());
    for (const char* program : {"talvexmarker", "talvextune"}) {
        SCOPED_TRACE(program);
        const SScript r = Make(root, program, true);
        EXPECT_EQ(1, r.iStatus);
        EXPECT_NE(std::string::npos, r.strOutput.find(inUse)) << r.strOutput;
    }
    CMarkerProcess& marker = Program(root, true);
    ASSERT_TRUE(marker.Start());
    EXPECT_EQ(1, marker.Wait(kWaitMs));
    EXPECT_EQ(inUse + "\n", marker.Stderr());
    host.Close();
    EXPECT_EQ(0, tune.Stop(SIGINT, kWaitMs));

    // And the other way round.
    ASSERT_EQ(0, Make(root, "talvexmarker", true).iStatus);
    CMarkerProcess& head = Program(root, true);
    Serve(head, {}, &host);
    CMarkerProcess& late = Program(root, true, TALVEX_TUNE_PATH);
    ASSERT_TRUE(late.Start({"ethernet"}));
    EXPECT_EQ(1, late.Wait(kWaitMs));
    EXPECT_EQ("desk root " + root + " is in use by pid " + std::to_string(head.Pid()) + "\n", late.Stderr());
    host.Close();
}

TEST_F(DeskRootTest, ARootThatDoesNotExistIsNamed)
{
    const std::string missing = m_Scratch.Path() + "/nothing";
    const struct {
        const char* name;
        const char* path;
        bool arm;
        std::vector<std::string> args;
    } cases[] = {
        {"marking program, desk path", nullptr, false, {}},
        {"marking program, target path", nullptr, true, {}},
        {"tuning program", TALVEX_TUNE_PATH, true, {"ethernet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMarkerProcess& p = Program(missing, c.arm, c.path);
        ASSERT_TRUE(p.Start(c.args));
        EXPECT_EQ(1, p.Wait(kWaitMs));
        EXPECT_EQ("desk root " + missing + " does not exist (TALVEX_ROOT)\n", p.Stderr());
    }
    EXPECT_FALSE(Exists(missing));
}

// The address check comes before any bind; a port in use is named with the
// system's reason.
TEST_F(DeskRootTest, AddressesThatCannotServeAreNamed)
{
    const std::string root = m_Scratch.Path() + "/desk";
    ASSERT_EQ(0, Make(root).iStatus);
    const struct {
        const char* name;
        const char* path;
        std::vector<std::string> args;
        const char* bind;
    } refused[] = {
        {"marking program, any address", nullptr, {}, "0.0.0.0"},
        {"marking program, a LAN address", nullptr, {}, "192.0.2.1"},
        {"marking program, a host name", nullptr, {}, "localhost"},
        {"marking program, IPv6 loopback", nullptr, {}, "::1"},
        {"tuning program", TALVEX_TUNE_PATH, {"ethernet"}, "0.0.0.0"},
        {"bridge", KORVANECOMMSERVER_PATH, {"server", "modbus"}, "10.1.2.3"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        CMarkerProcess& p = Program(root, false, c.path);
        p.SetEnvironment("TALVEX_BIND", c.bind);
        ASSERT_TRUE(p.Start(c.args));
        EXPECT_EQ(1, p.Wait(kWaitMs));
        EXPECT_NE(std::string::npos,
                  p.Stderr().find(std::string("TALVEX_BIND ") + c.bind + " is not an IPv4 loopback address"))
            << p.Stderr();
        EXPECT_EQ(std::string::npos, p.Stderr().find("bind call failure")) << p.Stderr();
    }

    // Taken on purpose: the warning, then the bind the machine refuses.
    CMarkerProcess& any = Program(root, false);
    any.SetEnvironment("TALVEX_BIND", "192.0.2.1");
    any.SetEnvironment("TALVEX_BIND_ANY", "1");
    ASSERT_TRUE(any.Start());
    EXPECT_EQ(1, any.Wait(kWaitMs));
    EXPECT_NE(std::string::npos, any.Stderr().find("TALVEX_BIND 192.0.2.1 is not an IPv4 loopback address; serving"))
        << any.Stderr();
    EXPECT_NE(std::string::npos, any.Stderr().find("bind call failure: 192.0.2.1:35937: Cannot assign requested address"))
        << any.Stderr();

    // The main port held by another program.
    CMarkerProcess& busy = Program(root, false);
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(35937);
    ASSERT_EQ(1, inet_pton(AF_INET, busy.Address().c_str(), &at.sin_addr));
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    ASSERT_EQ(0, listen(holder, 1));
    ASSERT_TRUE(busy.Start());
    EXPECT_EQ(1, busy.Wait(kWaitMs));
    close(holder);
    EXPECT_NE(std::string::npos,
              busy.Stderr().find("bind call failure: " + busy.Address() + ":35937: Address already in use"))
        << busy.Stderr();
    EXPECT_NE(std::string::npos, busy.Stderr().find("Could not start Ethernet Server")) << busy.Stderr();
}

// The settings a PLC or a terminal needs, set as the README says: a PARAM
// table (the urgent settings message only stores them for the next start).
void SetBridgeSettings(CHostClient& host, uint32_t commType, bool bStandalone)
{
    std::vector<ParamEntry> entries = {{PARAM_TYPE_INT2, "ExternalCommType", U32Bytes(commType)}};
    if (bStandalone)
        entries.push_back({PARAM_TYPE_BOOL, "StandaloneMode", U32Bytes(1)});
    ASSERT_TRUE(host.SendMain(ParamTable(PARAM_CODE_SET, entries)));
    Bytes reply;
    ASSERT_TRUE(host.ReceiveMain(&reply, kWaitMs));
    for (const ParamEntry& e : ParamEntries(reply))
        EXPECT_NE(PARAM_TYPE_NONE, e.type) << e.name << " stored";
}

// The run command's root holds the bridge, and the marking program launches
// it: a Modbus master reads the status registers, then a terminal is
// answered, on both paths.
TEST_F(DeskRootTest, TheBridgePlacedServesAPlcAndThenATerminal)
{
    for (bool arm : {false, true}) {
        SCOPED_TRACE(arm ? "target path" : "desk path");
        const std::string root = m_Scratch.Path() + (arm ? "/arm" : "/desk");
        ASSERT_EQ(0, Make(root, "talvexmarker", arm).iStatus);
        CMarkerProcess& marker = Program(root, arm);
        CHostClient host;
        Serve(marker, {}, &host);
        SetBridgeSettings(host, 1, true);
        // Function 3, 4 registers from byte address 56 (MHStatus). Exception
        // 11 (no answer from the marking program within 5 s) is retried, as a
        // PLC does: the first answers wait for the program's settings.
        std::string reply;
        WaitUntil([&] {
            const int plc = ConnectWhenListening(marker.Address(), 502);
            if (plc < 0)
                return false;
            const unsigned char read[] = {0, 7, 0, 0, 0, 6, 1, 3, 0, 56, 0, 4};
            if (send(plc, read, sizeof(read), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(read)))
                reply = ReadUntil(plc, [](const std::string& got) {
                    // MBAP, then an exception (9 bytes) or the 8 register bytes (17).
                    return got.size() >= 9 && got.size() >= (static_cast<unsigned char>(got[7]) == 3 ? 17u : 9u);
                });
            close(plc);
            return reply.size() >= 9 && static_cast<unsigned char>(reply[7]) == 3;
        });
        ASSERT_GE(reply.size(), 17u) << ::testing::PrintToString(Bytes(reply.begin(), reply.end())) << marker.Stdout()
                                     << marker.Stderr() << ReadHostFile(root + "/sim/commands.log");
        EXPECT_EQ(std::string("\0\x07\0\0\0\x0b\x01\x03\x08", 9), reply.substr(0, 9));

        SetBridgeSettings(host, 3, false);
        const int terminal = ConnectWhenListening(marker.Address(), 35938);
        ASSERT_GE(terminal, 0) << marker.Stdout();
        const std::string five = "\x02" "5" "\x03";
        ASSERT_EQ(static_cast<ssize_t>(five.size()), send(terminal, five.data(), five.size(), MSG_NOSIGNAL));
        const std::string frames =
            ReadUntil(terminal, [](const std::string& got) { return got.find("\x02S") != std::string::npos; });
        close(terminal);
        EXPECT_NE(std::string::npos, frames.find("\x02S")) << frames;

        host.Close();
        const pid_t bridge = static_cast<pid_t>(atoi(ReadHostFile(root + "/var/run/korvanecommserver.pid").c_str()));
        EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
        if (bridge > 0) {
            EXPECT_TRUE(WaitUntil([&] { return kill(bridge, 0) != 0; })) << "the bridge ends with the marking program";
            kill(bridge, SIGKILL);
        }
    }
}

TEST_F(DeskRootTest, ABridgeMissingFromTheRootIsNamedAndRecorded)
{
    const std::string root = m_Scratch.Path() + "/desk";
    ASSERT_EQ(0, Make(root).iStatus);
    ASSERT_EQ(0, unlink((root + "/home/korvanecommserver").c_str()));
    CMarkerProcess& marker = Program(root, false);
    CHostClient host;
    Serve(marker, {}, &host);
    SetBridgeSettings(host, 1, true);
    const std::string line = "/home/korvanecommserver is not in the desk root, only recorded\n";
    EXPECT_TRUE(marker.WaitForOutput(line, kWaitMs)) << marker.Stdout();
    EXPECT_TRUE(WaitUntil([&] {
        return ReadHostFile(root + "/sim/commands.log").find("/home/korvanecommserver server modbus&\n") !=
               std::string::npos;
    })) << ReadHostFile(root + "/sim/commands.log");
    const std::string out = marker.Stdout();
    EXPECT_EQ(out.find(line), out.rfind(line)) << "one line\n" << out;
}

}  // namespace
