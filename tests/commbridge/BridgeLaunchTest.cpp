// The bridge the real talvexmarker launches, as a host, a PLC and the
// bridge's client peer see it: it starts with the settings as they were
// last set (by a PARAM table on either channel, though the store writes
// the file a second later; by the settings line), and in client mode its
// lines name the address and port it could not reach.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BridgeProcess.h"
#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "ModbusPeer.h"
#include "CommandRunner.h"
#include "RunCapture.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#ifndef KORVANECOMMSERVER_PATH
#define KORVANECOMMSERVER_PATH "korvanecommserver"
#endif
#ifndef TALVEX_DESK_SETTINGS_PATH
#define TALVEX_DESK_SETTINGS_PATH "talvexdesksettings"
#endif

namespace {

const unsigned short kClientPort = 7962;  // where a client-mode bridge calls
const unsigned short kModbusPort = 502;
const int kRounds = 3;

Bytes TextValue(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A peer the client-mode bridge may call: a listener at one address.
class CClientPeer {
public:
    explicit CClientPeer(const std::string& address) : m_strAddress(address)
    {
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(kClientPort);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        m_bListening = bind(m_iListen, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 && listen(m_iListen, 4) == 0;
    }
    CClientPeer(const CClientPeer&) = delete;
    CClientPeer& operator=(const CClientPeer&) = delete;
    ~CClientPeer()
    {
        Drop();
        close(m_iListen);
    }
    const std::string& Address() const { return m_strAddress; }
    bool Listening() const { return m_bListening; }
    // Takes a call that is waiting; false when none is.
    bool Answer()
    {
        const int call = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (call < 0)
            return false;
        m_Calls.push_back(call);
        return true;
    }
    // Whether the bridge has hung up every call taken.
    bool AllHungUp() const
    {
        for (int call : m_Calls)
            if (!PeerClosed(call, 0))
                return false;
        return true;
    }
    void Drop()
    {
        for (int call : m_Calls)
            close(call);
        m_Calls.clear();
    }

private:
    std::string m_strAddress;
    int m_iListen = -1;
    bool m_bListening = false;
    std::vector<int> m_Calls;
};

// A master at `from` reads holding register 56: 1 answered, 0 the bridge
// closed on it unanswered, -1 no connection.
int ReadRegister56(const std::string& head, const std::string& from)
{
    const int sock = ConnectTo(head, kModbusPort, from.c_str());
    if (sock < 0)
        return -1;
    const Bytes ask = Request(1, 3, {0, 56, 0, 1});
    const bool sent = send(sock, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size());
    int result = 0;
    pollfd p = {sock, POLLIN, 0};
    unsigned char reply[64];
    if (sent && poll(&p, 1, kWaitMs) == 1) {
        const ssize_t n = recv(sock, reply, sizeof(reply), 0);
        result = n >= 9 && reply[7] == 3 ? 1 : 0;
    }
    close(sock);
    return result;
}

class BridgeLaunchTest : public CTempRootTest {
protected:
    void TearDown() override { StopMarker(); }

    void StartMarker(const std::string& lines)
    {
        m_Root.WriteFile("/home/talvex.config", ConfigFileText(lines));
        StartOnRoot();
    }
    // The program on the root as it stands (a file the settings line wrote).
    void StartOnRoot()
    {
        m_Root.WriteFile("/home/korvanecommserver", ReadHostFile(KORVANECOMMSERVER_PATH));
        ASSERT_EQ(0, chmod(m_Root.HostPath("/home/korvanecommserver").c_str(), 0755));
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        ASSERT_TRUE(m_pMarker->Start());
    }
    void StopMarker()
    {
        if (!m_pMarker)
            return;
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
        EXPECT_TRUE(EndLaunchedBridge(m_Root)) << "the bridge ends with the marking program";
    }
    pid_t BridgePid() const { return LaunchedBridgePid(m_Root); }
    static bool Running(pid_t pid) { return IsBridgeRunning(pid); }
    // A set table on the main or the urgent channel; its echo comes on the
    // main channel.
    std::vector<ParamEntry> Set(CHostClient& host, bool bUrgent, const std::vector<ParamEntry>& entries)
    {
        const std::vector<ParamEntry> echo = SetByTable(host, bUrgent, entries, kWaitMs);
        EXPECT_FALSE(echo.empty()) << "no echo of the set table";
        return echo;
    }
    bool FileHas(const std::string& line) const
    {
        return m_Root.ReadFile("/home/talvex.config").find("\n" + line + "\n") != std::string::npos;
    }

    std::unique_ptr<CMarkerProcess> m_pMarker;
};

// One row: the file the head starts with, the table that launches the
// bridge in a round, the table that stops it again, the file lines that say
// the stop was saved, and what the bridge's peers see after a launch.
struct SLaunchRow {
    const char* name;
    std::function<std::string()> startLines;
    std::function<std::vector<ParamEntry>(int round)> launch;
    std::vector<ParamEntry> stop;
    std::function<std::vector<std::string>(int round)> stopped;
    std::function<void(int round)> check;
};

class BridgeLaunchChannelTest : public BridgeLaunchTest, public ::testing::WithParamInterface<bool> {};

// A table that launches the bridge, round after round on one head: the
// bridge takes what the table set, not the file from before it.
TEST_P(BridgeLaunchChannelTest, TheBridgeStartsWithTheSettingsOfTheTableThatLaunchesIt)
{
    const bool bUrgent = GetParam();
    // The client-mode bridge calls the peer the launching table names; the
    // file named the other one.
    CClientPeer peers[2] = {CClientPeer(UniqueLoopbackAddress()), CClientPeer(UniqueLoopbackAddress())};
    ASSERT_TRUE(peers[0].Listening() && peers[1].Listening());
    const std::string inside = UniqueLoopbackAddress(), outside = UniqueLoopbackAddress();
    const std::vector<SLaunchRow> rows = {
        {"client peer",
         [&] { return "\tStandaloneMode=0\n\tExternalCommType=4\n\tSmartSerialClient=" + peers[1].Address() + "\n"; },
         [&](int round) {
             return std::vector<ParamEntry>{
                 {PARAM_TYPE_TEXT2, "SmartSerialClient", TextValue(peers[round % 2].Address())},
                 {PARAM_TYPE_BOOL, "StandaloneMode", U32Bytes(1)},
                 {PARAM_TYPE_INT2, "ExternalCommType", U32Bytes(4)}};
         },
         {{PARAM_TYPE_BOOL, "StandaloneMode", U32Bytes(0)}},
         [&](int round) {
             return std::vector<std::string>{"StandaloneMode=0", "SmartSerialClient=" + peers[round % 2].Address()};
         },
         [&](int round) {
             CClientPeer& wanted = peers[round % 2];
             CClientPeer& before = peers[(round + 1) % 2];
             EXPECT_TRUE(WaitUntil([&] { return wanted.Answer(); })) << m_pMarker->Stderr();
             EXPECT_FALSE(before.Answer()) << "the bridge called the peer the file named before the table";
         }},
        {"access check",
         [&] {
             return "\tStandaloneMode=0\n\tExternalCommType=1\n\tTalUseSecurity=0\n\tTalIpRange0=" + inside + "/" +
                    inside + "\n";
         },
         [&](int) {
             return std::vector<ParamEntry>{{PARAM_TYPE_BOOL, "TalUseSecurity", U32Bytes(1)},
                                            {PARAM_TYPE_BOOL, "StandaloneMode", U32Bytes(1)},
                                            {PARAM_TYPE_INT2, "ExternalCommType", U32Bytes(1)}};
         },
         {{PARAM_TYPE_BOOL, "TalUseSecurity", U32Bytes(0)}, {PARAM_TYPE_BOOL, "StandaloneMode", U32Bytes(0)}},
         [](int) { return std::vector<std::string>{"StandaloneMode=0", "TalUseSecurity=0"}; },
         [&](int) {
             const std::string head = m_pMarker->Address();
             EXPECT_EQ(0, ReadRegister56(head, outside)) << "at once";
             EXPECT_EQ(1, ReadRegister56(head, inside));
             ASSERT_TRUE(WaitUntil([&] { return FileHas("TalUseSecurity=1"); }));
             EXPECT_EQ(0, ReadRegister56(head, outside)) << "once the file is written";
         }},
    };
    for (const SLaunchRow& row : rows) {
        SCOPED_TRACE(row.name);
        StartMarker(row.startLines() + "\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n");
        CHostClient host;
        ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs));
        // Served once the head's first status frame arrives.
        Bytes frame;
        ASSERT_TRUE(host.ReceiveUrgent(&frame, kWaitMs));
        pid_t previous = -1;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            for (const ParamEntry& e : Set(host, bUrgent, row.launch(round)))
                EXPECT_NE(PARAM_TYPE_NONE, e.type) << e.name;
            ASSERT_TRUE(WaitUntil([&] { return BridgePid() != previous && Running(BridgePid()); }))
                << m_pMarker->Stderr();
            previous = BridgePid();
            row.check(round);
            Set(host, bUrgent, row.stop);
            ASSERT_TRUE(WaitUntil([&] { return !Running(previous); })) << "the table's stop ends the bridge";
            for (const std::string& line : row.stopped(round))
                ASSERT_TRUE(WaitUntil([&] { return FileHas(line); })) << line;
            for (CClientPeer& peer : peers)
                peer.Drop();
        }
        host.Close();
        StopMarker();
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, BridgeLaunchChannelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Urgent" : "Main"; });

// Access ranges and security given on the settings line, as the run
// command writes a new root: the bridge refuses a master outside the range
// and answers one inside it.
TEST_F(BridgeLaunchTest, ARangeFromTheSettingsLineKeepsAMasterOutsideItOut)
{
    const std::string inside = UniqueLoopbackAddress(), outside = UniqueLoopbackAddress();
    int status = -1;
    const std::string settings =
        "StandaloneMode=1 ExternalCommType=1 TalUseSecurity=1 TalIpRange0=" + inside + "/" + inside;
    const std::string out = RunTool("TALVEX_ROOT=" + ShellWord(m_Root.Path()) + " TALVEX_SETTINGS=" +
                                        ShellWord(settings) + " " + ShellWord(TALVEX_DESK_SETTINGS_PATH),
                                    &status);
    ASSERT_EQ(0, status) << out;
    StartOnRoot();
    const std::string head = m_pMarker->Address();
    EXPECT_EQ(1, ReadRegister56(head, inside)) << m_pMarker->Stderr();
    EXPECT_EQ(0, ReadRegister56(head, outside));
}

// An access change while the bridge runs: a table turning the check on, and
// code 36 moving the range while it is on. Soon after, the master the
// change leaves outside is refused and stays so, and the one inside is
// served; the head's answer to the change is as before.
TEST_F(BridgeLaunchTest, AnAccessChangeReachesTheRunningBridge)
{
    // The host comes from a range of its own, which no change touches.
    const std::string a = UniqueLoopbackAddress(), b = UniqueLoopbackAddress(), h = UniqueLoopbackAddress();
    struct SAccessRow {
        const char* name;
        std::string security, range;
        std::string servedBefore, inside, outside;
        std::function<void(CHostClient&)> change;
    };
    const std::vector<SAccessRow> rows = {
        {"a table turns the check on", "0", a + "/" + a, b, a, b,
         [&](CHostClient& host) {
             for (const ParamEntry& e : Set(host, false, {{PARAM_TYPE_BOOL, "TalUseSecurity", U32Bytes(1)}}))
                 EXPECT_EQ(PARAM_TYPE_BOOL, e.type) << e.name;
         }},
        {"code 36 moves the range", "1", a + "/" + a, a, b, a,
         [&](CHostClient& host) {
             ASSERT_TRUE(host.SendUrgent(SetParam("TalIpRange0", b + "/" + b)));
             Bytes reply;
             while (host.ReceiveUrgentReply(&reply, kWaitMs) && ReadU16(reply, 2) != DATA_CODE_SET_SYSTEM_PARAM) {
             }
             ASSERT_GE(reply.size(), 8u);
             EXPECT_EQ(1u, ReadU32(reply, 4));
         }},
    };
    for (const SAccessRow& row : rows) {
        SCOPED_TRACE(row.name);
        StartMarker("\tStandaloneMode=1\n\tExternalCommType=1\n\tTalUseSecurity=" + row.security +
                    "\n\tTalIpRange0=" + row.range + "\n\tTalIpRange1=" + h + "/" + h + "\n");
        CHostClient host;
        host.SetSourceAddress(h);
        ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(host.ReceiveUrgent(&frame, kWaitMs));
        const std::string head = m_pMarker->Address();
        ASSERT_TRUE(WaitUntil([&] { return ReadRegister56(head, row.servedBefore) == 1; })) << m_pMarker->Stderr();
        row.change(host);
        // Refused is anything but an answer: closed unanswered, or no
        // connection while the bridge starts again.
        EXPECT_TRUE(WaitUntil([&] { return ReadRegister56(head, row.outside) != 1; })) << m_pMarker->Stderr();
        EXPECT_TRUE(WaitUntil([&] { return ReadRegister56(head, row.inside) == 1; })) << m_pMarker->Stderr();
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(0, ReadRegister56(head, row.outside)) << "read " << i;
            EXPECT_EQ(1, ReadRegister56(head, row.inside)) << "read " << i;
        }
        host.Close();
        StopMarker();
    }
}

// A client-mode bridge with nothing at its peer names the address and the
// port it tried in both of its lines.
TEST_F(BridgeLaunchTest, AClientWithNothingAtThePeerNamesTheAddressAndPort)
{
    const std::string peer = UniqueLoopbackAddress();
    StartMarker("\tStandaloneMode=1\n\tExternalCommType=4\n\tSmartSerialClient=" + peer + "\n");
    const std::string tried = " at IP: " + peer + " port " + std::to_string(kClientPort);
    for (const char* line : {"KorCom Client cannot connect to Ethernet", "Unable to Launch KorCom SmartTH Client"})
        EXPECT_TRUE(m_pMarker->WaitForOutput(line + tried, kWaitMs)) << m_pMarker->Stderr();
}

}  // namespace
