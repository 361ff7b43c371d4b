// The desk root as a new user meets it: scripts/dev/desk-root.sh (the root
// steps of the run command) on folders of every kind, the real programs
// started on the roots it makes, a second program or run command on a root
// in use, the settings a root starts with, the run command's address check,
// and the start-up lines of a root, an address or a port that cannot serve. The
// folders "inside the checkout" are those of a temporary copy of the
// scripts' tree, whose default root is its own build/desk-root.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CommandRunner.h"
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
    ASSERT_EQ(0, system(("mkdir -p " + ShellWord(path.substr(0, path.rfind('/')))).c_str()));
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// What a laid-out root holds for the marking program to start on it.
const char* const kLayout[] = {"/.talvex-desk-root", "/home/com_in", "/home/com_out", "/home/com_out_urg",
                               "/home/fonts/Simplex.kvf", "/home/korvanecommserver", "/sim/inputs", "/sim/mtd0",
                               "/sim/filestore.mounted", "/proc/driver/talvex", "/network/Talvex Fonts",
                               "/filestore/Talvex Fonts", "/var/run/talvexmarker.lock"};
// What a shell says when a step of the root steps fails under it.
const char* const kShellErrors[] = {"desk-root.sh: line", "rm: ", "mkdir: ", "mkfifo: ", "find: ", "cp: ", "flock: "};

// The start of every stand-in of a command the scripts call by name: the
// real command is found past the stand-ins' folder, and while the test holds
// the command (a fifo NAME.go), its first call waits for the test to let go.
const char kStandInStart[] = R"(#!/bin/bash
dir=$(dirname "$0")
name=$(basename "$0")
PATH=${PATH#"$dir":}
if [ -p "$dir/$name.go" ] && mkdir "$dir/$name.reached" 2>/dev/null; then
  timeout 120 cat "$dir/$name.go" >/dev/null
fi
)";
// The stand-in that only passes the call on.
const char kPassOn[] = "exec \"$name\" \"$@\"\n";
// The command runs; once its words hold CUT_AFTER, the script that called
// it ends at once, as in a power cut.
const char kCutAfter[] = R"("$name" "$@"
status=$?
if [[ " $* " == *" $CUT_AFTER "* ]]; then
  kill -KILL "$PPID"
fi
exit $status
)";
// What a build tool says when two builds race in one folder.
const char* const kBuildErrors[] = {"CMake Error", "Could NOT find", "make: ***", "gmake", "/usr/bin/ar:"};

// The files a process holds open whose name ends as given, as the kernel
// names them (a removed file gains " (deleted)").
std::vector<std::string> OpenFilesNamed(pid_t pid, const std::string& ending)
{
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        const ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        const std::string name(target, static_cast<size_t>(n));
        if (name.find(ending) != std::string::npos)
            names.push_back(name);
    }
    return names;
}

std::string Bytes8(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// A Modbus TCP frame: the header of transaction tid, then unit, function and data.
std::string ModbusFrame(int tid, const std::string& pdu)
{
    const size_t n = pdu.size();
    return Bytes8({tid >> 8, tid & 0xFF, 0, 0, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)}) + pdu;
}

// Sends one request and reads its whole answer; what arrived when the
// connection ends first.
std::string ModbusAsk(int fd, const std::string& request)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::string();
    return ReadUntil(fd, [](const std::string& got) {
        return got.size() >= 6 &&
               got.size() >= 6u + (static_cast<unsigned char>(got[4]) << 8 | static_cast<unsigned char>(got[5]));
    });
}

int Occurrences(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The README's settings line for a Modbus master.
const char kPlcSettings[] = "StandaloneMode=1 ExternalCommType=1";

void WriteBinary(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
}

class DeskRootTest : public ::testing::Test {
protected:
    DeskRootTest() : m_strTree(m_Scratch.Path() + "/tree")
    {
        // The scripts' tree, copied: the script takes its checkout from where it lies.
        int status = -1;
        RunTool("mkdir -p " + ShellWord(m_strTree + "/scripts/dev") + " " + ShellWord(m_strTree + "/src") +
                    " && cp " + ShellWord(TALVEX_SOURCE_DIR "/scripts/dev/desk-root.sh") + " " +
                    ShellWord(m_strTree + "/scripts/dev/"),
                &status);
        EXPECT_EQ(0, status);
    }
    void SetUp() override
    {
        if (!HaveTool("mkenvimage") || !HaveTool("flock"))
            GTEST_SKIP() << "u-boot-tools and util-linux are installed by scripts/dev/setup.sh";
    }
    // The root steps of the run command, for the program, on the desk or the
    // target path; env is put before them (variables for the shell).
    std::string MakeLine(const std::string& root, const std::string& program = "talvexmarker", bool arm = false,
                         const std::string& settings = "", const std::string& env = "") const
    {
        return std::string("TALVEX_PLATFORM=") + (arm ? "arm" : "") + " TALVEX_SETTINGS=" + ShellWord(settings) +
               " " + env + " bash " + ShellWord(m_strTree + "/scripts/dev/desk-root.sh") + " " + ShellWord(root) +
               " " + program + " " + ShellWord(TALVEX_BUILD_DIR);
    }
    SScript Make(const std::string& root, const std::string& program = "talvexmarker", bool arm = false,
                 const std::string& settings = "", const std::string& env = "") const
    {
        SScript r{-1, ""};
        r.strOutput = RunTool(MakeLine(root, program, arm, settings, env), &r.iStatus);
        return r;
    }
    // A stand-in for a command the scripts call by name, in the folder that
    // StandInPath puts first.
    void StandIn(const std::string& name, const std::string& body = kPassOn)
    {
        const std::string path = m_strStandIns + "/" + name;
        WriteHost(path, kStandInStart + body);
        ASSERT_EQ(0, chmod(path.c_str(), 0755));
    }
    std::string StandInPath() const { return m_strStandIns + ":" + getenv("PATH"); }
    // The next first call of the command waits until LetGo.
    void Hold(const std::string& name)
    {
        ASSERT_EQ(0, mkfifo((m_strStandIns + "/" + name + ".go").c_str(), 0600));
        m_Held.push_back(name);
    }
    bool Reached(const std::string& name) const { return Exists(m_strStandIns + "/" + name + ".reached"); }
    void LetGo(const std::string& name)
    {
        const std::string go = m_strStandIns + "/" + name + ".go";
        // A stand-in at its hold may not have opened the pipe yet: until it
        // has, there is no reader to let go, and it would wait on.
        if (Reached(name)) {
            EXPECT_TRUE(WaitUntil([&] {
                const int fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            })) << name << " was not let go";
        }
        unlink(go.c_str());
        rmdir((m_strStandIns + "/" + name + ".reached").c_str());
    }
    // run.sh in the copy of the tree, with a set-up that installs nothing
    // and a cmake stand-in: configuring makes build/, building links the
    // real build's programs and fonts in. A cmake started while another
    // runs in build/ fails as two makes in one folder do.
    void PlaceRunScript()
    {
        int status = -1;
        RunTool("cp " + ShellWord(TALVEX_SOURCE_DIR "/scripts/dev/run.sh") + " " +
                    ShellWord(m_strTree + "/scripts/dev/"),
                &status);
        ASSERT_EQ(0, status);
        WriteHost(m_strTree + "/scripts/dev/setup.sh", "true\n");
        const std::string build = TALVEX_BUILD_DIR;
        StandIn("cmake", "mkdir -p build\n"
                         "if ! mkdir build/.busy 2>/dev/null; then\n"
                         "  echo \"make: *** build/ is being built by another cmake\" >&2\n"
                         "  exit 2\n"
                         "fi\n"
                         "trap 'rmdir build/.busy' EXIT\n"
                         "if [ \"$1\" = --build ]; then\n"
                         "  mkdir -p build/src/host build/commbridge build/platform\n"
                         "  ln -sfn " + ShellWord(build + "/fonts") + " build/fonts\n"
                         "  ln -sf " + ShellWord(MarkerProgramPath()) + " build/src/host/talvexmarker\n"
                         "  ln -sf " + ShellWord(KORVANECOMMSERVER_PATH) + " build/commbridge/korvanecommserver\n"
                         "  ln -sf " + ShellWord(build + "/platform/talvexdesksettings") + " build/platform/\n"
                         "fi\n");
    }
    // run.sh of the copy of the tree on the root; the marking program takes its place.
    CMarkerProcess& RunScript(const std::string& root, const std::string& settings = "")
    {
        CMarkerProcess& p = RunCommand(root, false, settings);
        p.SetEnvironment("PATH", StandInPath());
        return p;
    }
    std::vector<std::string> RunScriptArgs() const { return {m_strTree + "/scripts/dev/run.sh"}; }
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
    // The run command from its root steps on, as it takes them: the
    // script's last line names the root, and the marking program takes the
    // shell's place. TALVEX_SETTINGS, when given, reaches the script.
    // Started with RunArgs (root).
    CMarkerProcess& RunCommand(const std::string& root, bool arm = false, const std::string& settings = "")
    {
        CMarkerProcess& p = Program(root, arm, "/bin/bash");
        if (!settings.empty())
            p.SetEnvironment("TALVEX_SETTINGS", settings);
        return p;
    }
    std::vector<std::string> RunArgs(const std::string& root) const
    {
        return {"-c", "set -euo pipefail; root=$(bash " + ShellWord(m_strTree + "/scripts/dev/desk-root.sh") + " " +
                          ShellWord(root) + " talvexmarker " + ShellWord(TALVEX_BUILD_DIR) +
                          " | tail -n 1); export TALVEX_ROOT=$root; exec " + ShellWord(MarkerProgramPath())};
    }
    // A PLC's steps as the README gives them: once 502 answers the status
    // read (MHStatus, 4 registers at 56; exception 11, no answer from the
    // marking program within 5 s, is asked again as a PLC does), a drawing
    // copied into the root's filestore is loaded by its name at 256 and
    // marked by a 1 at 4; the mark ends as MarkStatus at 4 goes back to 0,
    // and MarkCount at 6 holds the drawing's mark count from the record.
    void PlcMarksADrawing(CMarkerProcess& marker, const std::string& root)
    {
        int plc = -1;
        std::string status;
        WaitUntil([&] {
            plc = ConnectWhenListening(marker.Address(), 502);
            if (plc < 0)
                return false;
            status = ModbusAsk(plc, ModbusFrame(1, Bytes8({1, 3, 0, 56, 0, 4})));
            if (status.size() == 17 && status[7] == 3)
                return true;
            close(plc);
            plc = -1;
            return false;
        });
        ASSERT_GE(plc, 0) << ::testing::PrintToString(Bytes(status.begin(), status.end())) << marker.Stdout()
                          << marker.Stderr();
        EXPECT_EQ(Bytes8({1, 3, 8}), status.substr(6, 3));

        SDrawingParts parts;
        parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}})});
        const Bytes drawing = Drawing(parts);
        WriteBinary(root + "/filestore/line.mrk", std::string(drawing.begin(), drawing.end()));
        const std::string load = ModbusFrame(2, Bytes8({1, 0x10, 1, 0, 0, 5, 10}) + std::string("line.mrk\0\0", 10));
        EXPECT_EQ(ModbusFrame(2, Bytes8({1, 0x10, 1, 0, 0, 5})), ModbusAsk(plc, load)) << marker.Stdout();
        const std::string mark = ModbusFrame(3, Bytes8({1, 6, 0, 4, 0, 1}));
        EXPECT_EQ(mark, ModbusAsk(plc, mark)) << marker.Stdout();
        const std::string ended = ModbusFrame(4, Bytes8({1, 3, 2, 0, 0}));
        std::string markStatus;
        WaitUntil([&] { return (markStatus = ModbusAsk(plc, ModbusFrame(4, Bytes8({1, 3, 0, 4, 0, 1})))) == ended; });
        EXPECT_EQ(::testing::PrintToString(Bytes(ended.begin(), ended.end())),
                  ::testing::PrintToString(Bytes(markStatus.begin(), markStatus.end())))
            << "MarkStatus back to 0\n" << marker.Stdout();
        const std::string counted = ModbusFrame(5, Bytes8({1, 3, 4, 0, 0, 0, 1}));
        EXPECT_EQ(counted, ModbusAsk(plc, ModbusFrame(5, Bytes8({1, 3, 0, 6, 0, 2})))) << marker.Stdout();
        close(plc);
    }
    // Stops the marking program; the bridge it launched ends with it.
    void StopWithBridge(CMarkerProcess& marker, const std::string& root)
    {
        const pid_t bridge = static_cast<pid_t>(atoi(ReadHostFile(root + "/var/run/korvanecommserver.pid").c_str()));
        EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
        if (bridge > 0) {
            EXPECT_TRUE(WaitUntil([&] { return kill(bridge, 0) != 0; })) << "the bridge ends with the marking program";
            kill(bridge, SIGKILL);
        }
    }
    // A program started on the root serves its host, then ends.
    void ServeOnce(const std::string& root)
    {
        CMarkerProcess& p = Program(root, false);
        CHostClient host;
        Serve(p, {}, &host);
        host.Close();
        EXPECT_EQ(0, p.Stop(SIGINT, kWaitMs));
    }
    // The next run takes the root: laid out whole, and a program serves on it.
    void NextRunTakes(const std::string& root)
    {
        const SScript next = Make(root);
        ASSERT_EQ(0, next.iStatus) << next.strOutput;
        for (const char* path : kLayout)
            EXPECT_TRUE(Exists(root + path)) << path;
        ServeOnce(root);
    }
    // Started and serving its host ports.
    void Serve(CMarkerProcess& p, const std::vector<std::string>& args, CHostClient* pHost)
    {
        ASSERT_TRUE(p.Start(args));
        AwaitServing(p, pHost);
    }
    void AwaitServing(CMarkerProcess& p, CHostClient* pHost)
    {
        ASSERT_TRUE(pHost->Connect(p.Address(), kWaitMs)) << p.Stdout() << p.Stderr();
        Bytes frame;
        ASSERT_TRUE(pHost->ReceiveUrgent(&frame, kWaitMs));
    }
    void TearDown() override
    {
        // A stand-in never outwaits its test.
        for (const std::string& name : m_Held)
            LetGo(name);
        for (auto& p : m_Programs) {
            if (p->Pid() > 0) {
                EXPECT_EQ(0, p->Stop(SIGINT, kWaitMs));
            }
        }
    }

    CTempRoot m_Scratch;
    const std::string m_strTree;
    const std::string m_strStandIns = m_Scratch.Path() + "/stand-ins";
    std::vector<std::string> m_Held;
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
        ServeOnce(root);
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

// The settings a PLC or a terminal needs, set by a host as the README says:
// a PARAM table (the urgent settings message only stores them for the next
// start).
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

// Two run commands started together on one root, a new one or one laid out
// before: one program runs, on the lock file of its whole layout; the other
// start is refused as a root in use, in one line, with no shell error.
TEST_F(DeskRootTest, TwoRunCommandsAtOnceLeaveOneProgramOnAWholeRoot)
{
    const std::string root = m_Scratch.Path() + "/race";
    const struct {
        bool bNewRoot;
        int iApartMs;  // how far apart the two start: the race itself, not a wait
    } rounds[] = {{true, 0}, {false, 0}, {true, 5}, {false, 5}, {true, 20}, {false, 40}, {true, 70}, {false, 100}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(std::string(r.bNewRoot ? "new root, " : "laid-out root, ") + std::to_string(r.iApartMs) + " ms");
        if (r.bNewRoot) {
            int status = -1;
            RunTool("rm -rf " + ShellWord(root), &status);
            ASSERT_EQ(0, status);
        }
        CMarkerProcess& first = RunCommand(root);
        CMarkerProcess& second = RunCommand(root);
        ASSERT_TRUE(first.Start(RunArgs(root)));
        usleep(static_cast<useconds_t>(r.iApartMs) * 1000);
        ASSERT_TRUE(second.Start(RunArgs(root)));
        CMarkerProcess* refused = nullptr;
        int status = -1;
        ASSERT_TRUE(WaitUntil([&] {
            for (CMarkerProcess* p : {&first, &second})
                if ((status = p->Wait(0)) != -1) {
                    refused = p;
                    return true;
                }
            return false;
        })) << "neither start was refused";
        CMarkerProcess& runs = refused == &first ? second : first;
        const std::string said = refused->Stderr();
        EXPECT_EQ(1, status) << said;
        EXPECT_EQ(0u, said.rfind("desk root " + root + " is in use by ", 0)) << said;
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;

        CHostClient host;
        AwaitServing(runs, &host);
        EXPECT_EQ(std::vector<std::string>{root + "/var/run/talvexmarker.lock"},
                  OpenFilesNamed(runs.Pid(), "talvexmarker.lock"));
        for (const char* path : kLayout)
            EXPECT_TRUE(Exists(root + path)) << path;
        for (const char* error : kShellErrors)
            EXPECT_EQ(std::string::npos, (runs.Stderr() + said).find(error)) << runs.Stderr() << said;
        host.Close();
        EXPECT_EQ(0, runs.Stop(SIGINT, kWaitMs));
    }
}

// A new root is held from the moment its lock file exists: a program started
// while the root steps take the lock finds no lock of its own to take, and
// whichever is refused, the next run takes the root.
TEST_F(DeskRootTest, AProgramStartedWhileANewRootIsLockedLeavesARootTheNextRunTakes)
{
    StandIn("flock");
    StandIn("mv");
    const struct {
        const char* name;
        const char* held;  // the command of the lock step the root steps wait at
    } rounds[] = {{"before the lock is taken", "flock"}, {"before var/run appears", "mv"}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.name);
        const std::string root = m_Scratch.Path() + "/new-" + r.held;
        Hold(r.held);
        CMarkerProcess& steps = Program(root, false, "/bin/bash");
        ASSERT_TRUE(steps.Start({"-c", MakeLine(root, "talvexmarker", false, "", "PATH=" + ShellWord(StandInPath()))}));
        ASSERT_TRUE(WaitUntil([&] { return Reached(r.held); })) << steps.Stderr();
        CMarkerProcess& early = Program(root, false);
        ASSERT_TRUE(early.Start());
        // Refused, or holding a lock file of the root: then it is held
        // there while the root steps go on, as a slow program would be.
        int program = -1;
        bool bHolds = false;
        ASSERT_TRUE(WaitUntil([&] {
            return (program = early.Wait(0)) != -1 ||
                   (bHolds = !OpenFilesNamed(early.Pid(), "talvexmarker.lock").empty());
        }));
        if (bHolds)
            kill(early.Pid(), SIGSTOP);
        LetGo(r.held);
        const int script = steps.Wait(kWaitMs);
        if (bHolds) {
            kill(early.Pid(), SIGCONT);
            program = early.Stop(SIGINT, kWaitMs);
        }
        if (script == 1) {
            EXPECT_NE(std::string::npos, steps.Stderr().find("is in use by ")) << steps.Stderr();
        } else {
            EXPECT_EQ(0, script) << steps.Stderr();
            EXPECT_EQ(1, program) << early.Stderr();
        }

        NextRunTakes(root);
    }
}

// The root steps cut short at any step of the wipe or the layout, on a
// laid-out root or a new one: the next run takes the root.
TEST_F(DeskRootTest, RootStepsCutShortLeaveARootTheNextRunTakes)
{
    StandIn("find", kCutAfter);
    StandIn("mkdir", kCutAfter);
    const std::string root = m_Scratch.Path() + "/cut";
    const struct {
        const char* name;
        bool bNewRoot;
        std::string cutAfter;  // the words of the step the script ends after
    } cuts[] = {
        {"laid-out root, top-level wipe", false, root + " -mindepth 1 -maxdepth 1 ! -name var"},
        {"laid-out root, var's wipe", false, root + "/var -mindepth 1 -maxdepth 1 ! -name run"},
        {"laid-out root, the layout's folders", false, "-p " + root + "/home"},
        {"new root, top-level wipe", true, root + " -mindepth 1 -maxdepth 1 ! -name var"},
        {"new root, the layout's folders", true, "-p " + root + "/home"},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        int status = -1;
        RunTool("rm -rf " + ShellWord(root), &status);
        ASSERT_EQ(0, status);
        if (!c.bNewRoot) {
            ASSERT_EQ(0, Make(root).iStatus);
            WriteHost(root + "/filestore/job.mrk", "old");
        }
        const std::string env = "CUT_AFTER=" + ShellWord(c.cutAfter) + " PATH=" + ShellWord(StandInPath());
        const SScript cut = Make(root, "talvexmarker", false, "", env);
        ASSERT_EQ(128 + SIGKILL, cut.iStatus) << "cut at the step\n" << cut.strOutput;

        NextRunTakes(root);
        EXPECT_FALSE(Exists(root + "/filestore/job.mrk"));
    }
}

// Roots named with blanks, quotes and "$(...)": the marking program starts
// the bridge on them (a PLC is answered on 502), and no part of the name is
// ever run.
TEST_F(DeskRootTest, TheBridgeStartsOnARootOfAnyNameAndNoPartOfTheNameRuns)
{
    // Where a name run by the shell would leave it: the programs' working folder.
    unlink("INJECTED");
    const char* const names[] = {"a root with blanks", "r$(touch INJECTED)", "it's r'$(touch INJECTED)'"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string root = m_Scratch.Path() + "/" + name;
        const SScript made = Make(root, "talvexmarker", false, kPlcSettings);
        ASSERT_EQ(0, made.iStatus) << made.strOutput;
        CMarkerProcess& marker = Program(root, false);
        ASSERT_TRUE(marker.Start());
        PlcMarksADrawing(marker, root);
        StopWithBridge(marker, root);
        EXPECT_EQ(std::string::npos, (marker.Stdout() + marker.Stderr()).find("not found")) << marker.Stdout();
    }
    int status = -1;
    EXPECT_EQ("", RunTool("find " + ShellWord(m_Scratch.Path()) + " -name INJECTED", &status));
    EXPECT_FALSE(Exists("INJECTED"));
}

// Two run.sh started together on a tree with nothing built, each on a root
// of its own: the second waits for the first's set-up and build, saying so
// once, then both run their program. The build stands in for cmake.
TEST_F(DeskRootTest, TwoRunScriptsOnAnUnbuiltTreeBuildInTurnAndBothRun)
{
    PlaceRunScript();
    Hold("cmake");
    CMarkerProcess& first = RunScript(m_Scratch.Path() + "/first");
    CMarkerProcess& second = RunScript(m_Scratch.Path() + "/second");
    ASSERT_TRUE(first.Start(RunScriptArgs()));
    ASSERT_TRUE(second.Start(RunScriptArgs()));
    const std::string waits = "Another run.sh is setting up or building in build/; waiting for it.\n";
    EXPECT_TRUE(WaitUntil([&] {
        return Reached("cmake") && (first.Stderr() + second.Stderr()).find(waits) != std::string::npos;
    })) << first.Stderr() << second.Stderr();
    LetGo("cmake");
    for (CMarkerProcess* p : {&first, &second}) {
        CHostClient host;
        AwaitServing(*p, &host);
        host.Close();
    }
    const std::string said = first.Stderr() + second.Stderr();
    EXPECT_EQ(1, Occurrences(said, waits)) << said;
    for (const char* error : kBuildErrors)
        EXPECT_EQ(std::string::npos, said.find(error)) << said;
}

// The settings line, a secret in it, reaches the root's configuration and
// goes no further: neither the marking program nor the bridge it starts
// holds it in its environment.
TEST_F(DeskRootTest, TheSettingsLineStaysOutOfTheProgramsEnvironment)
{
    PlaceRunScript();
    const std::string root = m_Scratch.Path() + "/secret";
    const std::string secret = "Qx7-share-word";
    CMarkerProcess& marker = RunScript(root, std::string(kPlcSettings) + " TalSharePassword=" + secret);
    ASSERT_TRUE(marker.Start(RunScriptArgs()));
    CHostClient host;
    AwaitServing(marker, &host);
    host.Close();
    const std::string bridgePid = root + "/var/run/korvanecommserver.pid";
    ASSERT_TRUE(WaitUntil([&] { return atoi(ReadHostFile(bridgePid).c_str()) > 0; })) << marker.Stdout();
    const std::string config = ReadHostFile(root + "/home/talvex.config");
    EXPECT_NE(std::string::npos, config.find("\nTalSharePassword=" + secret + "\n")) << "the settings are in the file";
    for (const std::string& pid : {std::to_string(marker.Pid()), ReadHostFile(bridgePid)}) {
        SCOPED_TRACE(pid);
        std::string environment = ReadHostFile("/proc/" + std::to_string(atoi(pid.c_str())) + "/environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        EXPECT_NE(std::string::npos, environment.find("TALVEX_ROOT=" + root + "\n")) << environment;
        EXPECT_EQ(std::string::npos, environment.find(secret)) << environment;
        EXPECT_EQ(std::string::npos, environment.find("TALVEX_SETTINGS")) << environment;
    }
    StopWithBridge(marker, root);
}

// The run command's address check is its first step, with the program's
// own rule and line: nothing is set up, built or laid out before it.
TEST_F(DeskRootTest, TheRunCommandChecksTheBindAddressAsTheProgramDoes)
{
    int status = -1;
    // The steps after the check, in the copy of the tree: they only say that
    // the check was passed.
    RunTool("cp " + ShellWord(TALVEX_SOURCE_DIR "/scripts/dev/run.sh") + " " + ShellWord(m_strTree + "/scripts/dev/") +
                " && printf 'echo passed; exit 3\n' > " + ShellWord(m_strTree + "/scripts/dev/setup.sh"),
            &status);
    ASSERT_EQ(0, status);
    const std::string unmade = m_Scratch.Path() + "/unmade";
    const auto runScript = [&](const std::string& bind, int* pStatus) {
        return RunTool("TALVEX_BIND=" + ShellWord(bind) + " TALVEX_ROOT=" + ShellWord(unmade) + " bash " +
                           ShellWord(m_strTree + "/scripts/dev/run.sh") + " 2>&1",
                       pStatus);
    };
    const std::string any = runScript("0.0.0.0", &status);
    EXPECT_EQ(1, status);
    EXPECT_EQ(0u, any.find("TALVEX_BIND 0.0.0.0 is not an IPv4 loopback address (127.0.0.0/8); TALVEX_BIND_ANY=1 takes it\n"))
        << any;
    EXPECT_FALSE(Exists(unmade));
    EXPECT_FALSE(Exists(m_strTree + "/build"));

    const std::string root = m_Scratch.Path() + "/desk";
    ASSERT_EQ(0, Make(root).iStatus);
    const struct {
        const char* bind;
        bool bLoopback;
    } forms[] = {{"0.0.0.0", false},    {"127.1", false}, {"127.0.0.01", false},      {"127.0.0.256", false},
                 {"127.0.0.2 ", false}, {"::1", false},   {"localhost", false},        {"127.255.255.254", true},
                 {"128.0.0.1", false}};
    for (const auto& f : forms) {
        SCOPED_TRACE(std::string("\"") + f.bind + "\"");
        const std::string refusal =
            std::string("TALVEX_BIND ") + f.bind + " is not an IPv4 loopback address (127.0.0.0/8)";
        const std::string said = runScript(f.bind, &status);
        EXPECT_EQ(f.bLoopback ? 3 : 1, status) << said;
        EXPECT_EQ(f.bLoopback ? "passed\n" : refusal + "; TALVEX_BIND_ANY=1 takes it\n", said);
        EXPECT_FALSE(Exists(unmade));

        CMarkerProcess& program = Program(root, false);
        program.SetEnvironment("TALVEX_BIND", f.bind);
        ASSERT_TRUE(program.Start());
        if (f.bLoopback) {
            const int fd = ConnectWhenListening(f.bind, 35937);
            EXPECT_GE(fd, 0) << program.Stderr();
            close(fd);
            EXPECT_EQ(0, program.Stop(SIGINT, kWaitMs));
        } else {
            EXPECT_EQ(1, program.Wait(kWaitMs));
            EXPECT_NE(std::string::npos, program.Stderr().find(refusal)) << program.Stderr();
        }
    }
    // Taken on purpose, the address goes on to the program.
    const std::string taken = RunTool("TALVEX_BIND_ANY=1 TALVEX_BIND=0.0.0.0 TALVEX_ROOT=" + ShellWord(unmade) +
                                          " bash " + ShellWord(m_strTree + "/scripts/dev/run.sh") + " 2>&1",
                                      &status);
    EXPECT_EQ(3, status);
    EXPECT_EQ("passed\n", taken);
}

// The settings of a fresh root (TALVEX_SETTINGS) are written by the store:
// a PLC is served with no host ever connected, and a drawing copied into the
// root's filestore is loaded and marked, on both paths. A fresh root starts
// with no alarm without a cause, and the target path makes its mark count
// record at the first piece, saying so once.
TEST_F(DeskRootTest, TheSettingsLineLetsAPlcMarkADrawingWithNoHost)
{
    for (bool arm : {false, true}) {
        SCOPED_TRACE(arm ? "target path" : "desk path");
        const std::string root = m_Scratch.Path() + (arm ? "/plc-arm" : "/plc");
        CMarkerProcess& marker = RunCommand(root, arm, kPlcSettings);
        ASSERT_TRUE(marker.Start(RunArgs(root)));
        EXPECT_TRUE(marker.WaitForOutput("Settings of the new root: " + std::string(kPlcSettings) + "\n", kWaitMs))
            << marker.Stderr();
        PlcMarksADrawing(marker, root);
        const std::string config = ReadHostFile(root + "/home/talvex.config");
        EXPECT_EQ(WithCheckLine(config), config);
        EXPECT_NE(std::string::npos, config.find("\nStandaloneMode=1\n")) << config;
        EXPECT_NE(std::string::npos, config.find("\nExternalCommType=1\n")) << config;

        const std::string made = "MarkCount Magic is wrong 0 != 1786101894 (correct)";
        if (arm) {
            EXPECT_TRUE(marker.WaitForOutput(made, kWaitMs));
        }
        StopWithBridge(marker, root);
        const std::string out = marker.Stdout() + marker.Stderr();
        for (const char* alarm : {"for link detection", "Could not open directory"})
            EXPECT_EQ(std::string::npos, out.find(alarm)) << out;
        EXPECT_EQ(arm ? 1 : 0, Occurrences(out, made)) << out;
    }
}

// The lines of the README's code blocks (indented by four or more) that
// start with the word given.
std::vector<std::string> ReadmeLines(const std::string& word)
{
    std::vector<std::string> lines;
    const std::string text = ReadHostFile(TALVEX_SOURCE_DIR "/README.md");
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && start >= 4 && line.compare(start, word.size(), word) == 0)
            lines.push_back(line.substr(start));
        at = end + 1;
    }
    return lines;
}

// The README's fw_printenv line, run in the folder of a tuning root whose
// path holds a blank, reads the boot environment the root was made with.
TEST_F(DeskRootTest, TheReadmesBootEnvironmentLineReadsARootWithABlankInItsPath)
{
    if (!HaveTool("fw_printenv"))
        GTEST_SKIP() << "libubootenv-tool is installed by scripts/dev/setup.sh";
    const std::vector<std::string> lines = ReadmeLines("printf 'sim/mtd0 ");
    ASSERT_EQ(1u, lines.size()) << "one fw_printenv line";
    const std::string root = m_Scratch.Path() + "/tune root";
    ASSERT_EQ(0, Make(root, "talvextune", true).iStatus);
    int status = -1;
    const std::string said = RunTool("cd " + ShellWord(root) + " && " + lines[0], &status);
    EXPECT_EQ(0, status) << said;
    const auto sorted = [](const std::string& text) {
        std::vector<std::string> pairs;
        std::istringstream in(text);
        for (std::string pair; std::getline(in, pair);)
            pairs.push_back(pair);
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    const std::vector<std::string> written = sorted(ReadHostFile(root + "/sim/env.txt"));
    EXPECT_EQ(35u, written.size()) << "three boot pairs, scaling, serial number, MAC and 28 tuning values";
    EXPECT_EQ(written, sorted(said));
}

// The README's mbpoll lines for a PLC as they are pasted (but for the
// address: each case has one of its own), on the README's path: the
// settings line's root, the drawing copied into its filestore, the first
// line as soon as 502 takes a connection. Each succeeds, and the mark they
// start ends: MarkStatus back to 0, the drawing's mark count at 6.
TEST_F(DeskRootTest, TheReadmesMbpollLinesWorkAsPastedOnce502Opens)
{
    if (!HaveTool("mbpoll"))
        GTEST_SKIP() << "mbpoll is installed by scripts/dev/setup.sh";
    const std::vector<std::string> lines = ReadmeLines("mbpoll ");
    ASSERT_GE(lines.size(), 3u) << "the load, the start and a read";
    const std::string root = m_Scratch.Path() + "/readme";
    ASSERT_EQ(0, Make(root, "talvexmarker", false, kPlcSettings).iStatus);
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Label"}, {"MarkCount", "3"}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}})});
    const Bytes drawing = Drawing(parts);
    WriteBinary(root + "/filestore/label.mrk", std::string(drawing.begin(), drawing.end()));
    CMarkerProcess& marker = Program(root, false);
    ASSERT_TRUE(marker.Start());
    const int opened = ConnectWhenListening(marker.Address(), 502);
    ASSERT_GE(opened, 0) << marker.Stdout() << marker.Stderr();
    close(opened);
    for (std::string line : lines) {
        SCOPED_TRACE(line);
        const size_t at = (line + " ").find(" 127.0.0.1 ");
        ASSERT_NE(std::string::npos, at) << "the README's address";
        line.replace(at + 1, 9, marker.Address());
        int status = -1;
        const std::string said = RunTool(line + " 2>&1", &status);
        EXPECT_EQ(0, status) << said;
    }
    const int plc = ConnectWhenListening(marker.Address(), 502);
    ASSERT_GE(plc, 0);
    const std::string ended = ModbusFrame(1, Bytes8({1, 3, 2, 0, 0}));
    EXPECT_TRUE(WaitUntil([&] { return ModbusAsk(plc, ModbusFrame(1, Bytes8({1, 3, 0, 4, 0, 1}))) == ended; }))
        << "MarkStatus back to 0";
    EXPECT_EQ(ModbusFrame(2, Bytes8({1, 3, 4, 0, 0, 0, 3})), ModbusAsk(plc, ModbusFrame(2, Bytes8({1, 3, 0, 6, 0, 2}))));
    // A name that is not in the filestore, as the README says: exception 3,
    // KorError 0, the drawing before still loaded.
    EXPECT_EQ(ModbusFrame(3, Bytes8({1, 0x90, 3})),
              ModbusAsk(plc, ModbusFrame(3, Bytes8({1, 0x10, 1, 0, 0, 5, 10}) + std::string("none.mrk\0\0", 10))));
    EXPECT_EQ(ModbusFrame(4, Bytes8({1, 3, 2, 0, 0})), ModbusAsk(plc, ModbusFrame(4, Bytes8({1, 3, 0, 102, 0, 1}))));
    EXPECT_EQ(ModbusFrame(5, Bytes8({1, 3, 10}) + std::string("/label.mrk", 10)),
              ModbusAsk(plc, ModbusFrame(5, Bytes8({1, 3, 1, 0, 0, 5}))));
    close(plc);
    StopWithBridge(marker, root);
}

// A settings line the store cannot take stops the root steps with one line
// naming the word or the key, and no configuration is written; a secret is
// never shown, neither refused nor taken.
TEST_F(DeskRootTest, SettingsTheStoreCannotTakeStopTheStartNamed)
{
    const std::string root = m_Scratch.Path() + "/desk";
    const struct {
        const char* settings;
        const char* line;
    } refused[] = {
        {"StandaloneMode=1 NoSuchSetting=1", "TALVEX_SETTINGS: NoSuchSetting is no setting of the configuration\n"},
        {"TalVersion=9.99", "TALVEX_SETTINGS: TalVersion is reported by the head, not set\n"},
        {"TalIpRange6=127.0.0.0", "TALVEX_SETTINGS: TalIpRange6 does not take \"127.0.0.0\"\n"},
        {"ExternalCommType=one", "TALVEX_SETTINGS: ExternalCommType does not take \"one\"\n"},
        {"TalPowerAdjust=12x", "TALVEX_SETTINGS: TalPowerAdjust does not take \"12x\"\n"},
        {"StandaloneMode", "TALVEX_SETTINGS: word 1 is not Key=Value\n"},
        {"TalSecurityPW=s3cret =s3cret", "TALVEX_SETTINGS: word 2 is not Key=Value\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.settings);
        const SScript r = Make(root, "talvexmarker", false, c.settings);
        EXPECT_EQ(1, r.iStatus) << r.strOutput;
        EXPECT_NE(std::string::npos, r.strOutput.find(c.line)) << r.strOutput;
        EXPECT_EQ(std::string::npos, r.strOutput.find("s3cret")) << r.strOutput;
        EXPECT_FALSE(Exists(root + "/home/talvex.config"));
    }
    const SScript taken = Make(root, "talvexmarker", false, "TalSecurityPW=s3cret ObjectName=Line4");
    ASSERT_EQ(0, taken.iStatus) << taken.strOutput;
    EXPECT_NE(std::string::npos,
              taken.strOutput.find("Settings of the new root: TalSecurityPW=******** ObjectName=Line4\n"))
        << taken.strOutput;
    EXPECT_EQ(std::string::npos, taken.strOutput.find("s3cret")) << taken.strOutput;
    EXPECT_EQ(std::string::npos, taken.strOutput.find("using defaults")) << "a new root has no file to miss";
    const std::string config = ReadHostFile(root + "/home/talvex.config");
    EXPECT_NE(std::string::npos, config.find("\nTalSecurityPW=s3cret\n"));
    struct stat st;
    ASSERT_EQ(0, stat((root + "/home/talvex.config").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// The start-up lines that name a real cause stay: a target without its link
// state file, and a mark count record another firmware left.
TEST_F(DeskRootTest, AMissingLinkStateAndAForeignMarkCountAreStillNamed)
{
    const std::string root = m_Scratch.Path() + "/arm";
    ASSERT_EQ(0, Make(root, "talvexmarker", true).iStatus);
    ASSERT_EQ(0, unlink((root + "/proc/driver/talvex").c_str()));
    CMarkerProcess& unlinked = Program(root, true);
    ASSERT_TRUE(unlinked.Start());
    EXPECT_TRUE(unlinked.WaitForOutput("Could not open /proc/driver/talvex for link detection", kWaitMs))
        << unlinked.Stdout() << unlinked.Stderr();
    EXPECT_EQ(0, unlinked.Stop(SIGINT, kWaitMs));

    ASSERT_EQ(0, Make(root, "talvexmarker", true, kPlcSettings).iStatus);
    std::string nvram(32768, '\0');
    const uint32_t magic = 0x12345678;
    memcpy(&nvram[32480], &magic, sizeof(magic));
    WriteBinary(root + "/sim/rtc.nvram", nvram);
    CMarkerProcess& marker = Program(root, true);
    ASSERT_TRUE(marker.Start());
    PlcMarksADrawing(marker, root);
    const std::string foreign = "MarkCount Magic is wrong 305419896 != 1786101894 (correct)";
    EXPECT_TRUE(marker.WaitForOutput(foreign, kWaitMs)) << marker.Stdout() << marker.Stderr();
    StopWithBridge(marker, root);
    EXPECT_EQ(1, Occurrences(marker.Stdout() + marker.Stderr(), foreign));
}

}  // namespace
