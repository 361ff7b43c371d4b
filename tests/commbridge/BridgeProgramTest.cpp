// korvanecommserver as the marking program and a peer see it: the real
// program on a fresh root, the fake marking program on the FIFOs, clients
// and listeners on the program's own loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "BridgeProcess.h"
#include "FakeMarker.h"
#include "HostProtocol.h"

namespace {

// The urgent messages are compared whole: two fixed bytes, the code at offset 2, and zeros up to
// twelve bytes.
const Bytes kHello = {0x73, 0x34, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kSettingsRequest = {0x73, 0x34, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class BridgeProgramTest : public CTempRootTest {
protected:
    // The ports are fixed by the program, so an address for each test keeps bridges of different
    // tests from meeting on one port.
    std::string m_Address = UniqueLoopbackAddress();
};

int Listen(const std::string& address, unsigned short port)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the bind succeed over connections still in TIME_WAIT; on Linux a port that another
    // socket listens on is still refused, so success means no listener is left there.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 || listen(sock, 4) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// A listening socket polls readable once a completed connection waits to be accepted. Nothing is
// accepted here, so the connection stays queued, and the timeout of 0 reports this very moment.
bool HasPending(int listenSock)
{
    struct pollfd p = {listenSock, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int CountCode(const std::vector<Bytes>& messages, int code)
{
    int n = 0;
    for (const Bytes& m : messages)
        n += m.size() >= 4 && m[0] == 0x73 && m[1] == 0x34 && m[2] == code;
    return n;
}

TEST_F(BridgeProgramTest, ModbusServerGreetsAsksForSettingsAndQuitsOnRequest)
{
    CFakeMarker marker(m_Root);
    CBridgeProcess bridge(m_Root, m_Address, {"server", "modbus"});
    ASSERT_TRUE(marker.WaitForUrgent(2, kWaitMs)) << bridge.Stderr();
    std::vector<Bytes> urgent = marker.Urgent();
    EXPECT_EQ(kHello, urgent[0]);
    EXPECT_EQ(kSettingsRequest, urgent[1]);
    ASSERT_TRUE(marker.WaitForComIn(kWaitMs));
    // Time for a second hello to turn up; counting at once would pass even if one were on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, CountCode(marker.Urgent(), DATA_CODE_BRIDGE_HELLO)) << "one hello per set-up";
    EXPECT_NE(std::string::npos, bridge.Stdout().find("KorComm v 4.57 "));
    EXPECT_NE(std::string::npos, bridge.Stdout().find("Running Modbus IP as Server"));
    // The three files must hold the same pid, compared as whole text, so a trailing newline in
    // what ReadFile returns would fail.
    EXPECT_EQ(std::to_string(bridge.Pid()), m_Root.ReadFile("/var/run/korvanecommserver.pid"));
    EXPECT_EQ(std::to_string(bridge.Pid()), m_Root.ReadFile("/var/run/mhserver.pid"));
    EXPECT_EQ(std::to_string(bridge.Pid()), m_Root.ReadFile("/var/run/extcom.pid"));

    ASSERT_TRUE(marker.Send(DataMessage(DATA_CODE_BRIDGE_QUIT, 0, 0)));
    EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
    EXPECT_NE(std::string::npos, bridge.Stdout().find("KorCom Done"));
}

TEST_F(BridgeProgramTest, ConsoleSignalsEndTheTextServerInOrder)
{
    // Both rounds share one root. At the end of a round the bridge is destroyed before the marker,
    // the reverse of their construction, so the next round starts with neither.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        CFakeMarker marker(m_Root);
        CBridgeProcess bridge(m_Root, UniqueLoopbackAddress(), {"server", "smart"});
        ASSERT_TRUE(marker.WaitForUrgent(1, kWaitMs)) << bridge.Stderr();
        ASSERT_TRUE(marker.WaitForComIn(kWaitMs));
        // Absence can only be shown by waiting: a settings request or a main message would have
        // this long to appear before the checks below.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(std::vector<Bytes>{kHello}, marker.Urgent()) << "the text protocol asks for no settings";
        EXPECT_TRUE(marker.Main().empty());
        EXPECT_NE(std::string::npos, bridge.Stdout().find("Running Vurez IZ as Server"));
        bridge.Signal(sig);
        EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
        // Read after the exit, when the program has nothing more to write.
        const std::string out = bridge.Stdout();
        EXPECT_NE(std::string::npos, out.find("KorComm Terminating from console"));
        EXPECT_NE(std::string::npos, out.find("KorCom Done"));
    }
}

TEST_F(BridgeProgramTest, WithoutTheMarkingProgramTheBridgeDoesNotStart)
{
    CFakeMarker marker(m_Root, false);
    CBridgeProcess bridge(m_Root, m_Address, {"server", "smart"});
    // 1 is a failure after the words were accepted; refused words give 2 and a failed exec 127, so
    // the code tells which happened.
    EXPECT_EQ(1, bridge.WaitExit(kWaitMs));
    EXPECT_NE(std::string::npos, bridge.Stderr().find("KorCom cannot open pipe to Marking Head"));
}

TEST_F(BridgeProgramTest, UnknownOrMissingWordsRefuseToStart)
{
    // No words, a missing protocol, an unknown protocol, and a known one in the wrong case, which
    // shows that words are matched exactly.
    const std::vector<std::vector<std::string>> cases = {{}, {"server"}, {"client", "serial"}, {"server", "Modbus"}};
    // The marking program is present here, so the refusal comes from the words and not from a pipe
    // that cannot be opened.
    CFakeMarker marker(m_Root);
    for (const std::vector<std::string>& words : cases) {
        CBridgeProcess bridge(m_Root, m_Address, words);
        EXPECT_EQ(2, bridge.WaitExit(kWaitMs));
        EXPECT_NE(std::string::npos,
                  bridge.Stderr().find("KorComm usage: korvanecommserver server|client modbus|smart|web"));
        EXPECT_FALSE(m_Root.Exists("/var/run/korvanecommserver.pid"));
    }
    EXPECT_TRUE(marker.Urgent().empty()) << "nothing was opened";
}

struct ClientCase {
    const char* word;
    unsigned short port;
    const char* banner;
};

TEST_F(BridgeProgramTest, ClientConnectsToTheConfiguredPeerBeforeItsHello)
{
    // The port is the one the peer listens on for that protocol; the program is told only the word
    // and must choose it itself.
    const ClientCase cases[] = {{"smart", 7962, "Running Vurez IZ as Client"}, {"modbus", 502, "Running Modbus IP as Client"}};
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.word);
        const std::string peer = UniqueLoopbackAddress();
        // Listening before the bridge starts, so its first connect can succeed.
        int listener = Listen(peer, c.port);
        ASSERT_GE(listener, 0);
        // Both protocols take the peer from this one key. The lines end in CR LF here, so a CR
        // left on the value would spoil the address.
        m_Root.WriteFile("/home/talvex.config", "\tSmartSerialClient=" + peer + "\r\n\tTalIpAddress=10.0.0.1\r\n");
        CFakeMarker marker(m_Root);
        CBridgeProcess bridge(m_Root, m_Address, {"client", c.word});
        ASSERT_TRUE(marker.WaitForUrgent(1, kWaitMs)) << bridge.Stderr();
        // Checked without waiting, right after the hello has arrived: a connection made later than
        // the hello could still be missing from the queue, and the test would fail.
        EXPECT_TRUE(HasPending(listener)) << "connected before the hello";
        EXPECT_EQ(kHello, marker.Urgent()[0]);
        EXPECT_NE(std::string::npos, bridge.Stdout().find(c.banner));
        ASSERT_TRUE(marker.WaitForComIn(kWaitMs));
        ASSERT_TRUE(marker.Send(DataMessage(DATA_CODE_BRIDGE_QUIT, 0, 0)));
        EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
        close(listener);
    }
}

TEST_F(BridgeProgramTest, ClientWithoutConfiguredPeerEnds)
{
    // A readable config with another key in it, so it is the missing peer that ends the program
    // and not a missing file.
    m_Root.WriteFile("/home/talvex.config", "\tTalIpAddress=10.0.0.1\n");
    CFakeMarker marker(m_Root);
    CBridgeProcess bridge(m_Root, m_Address, {"client", "smart"});
    EXPECT_EQ(1, bridge.WaitExit(kWaitMs));
    EXPECT_NE(std::string::npos, bridge.Stderr().find("Unable to retrieve SmartClient IP from config"));
    // No hello was sent: the peer is looked up before the marking program is greeted.
    EXPECT_TRUE(marker.Urgent().empty());
}

TEST_F(BridgeProgramTest, GarbageFromTheMarkingProgramIsFlushedAndTheBridgeGoesOn)
{
    CFakeMarker marker(m_Root);
    CBridgeProcess bridge(m_Root, m_Address, {"server", "smart"});
    ASSERT_TRUE(marker.WaitForComIn(kWaitMs)) << bridge.Stderr();
    // Sixteen bytes are four more than the twelve of a message. If the rest were kept, the next
    // message would be read four bytes out of step and its magic would be eeee again.
    ASSERT_TRUE(marker.Send(Bytes(16, 0xEE)));
    // The next message waits for this report; sent sooner, it could be flushed together with the
    // garbage.
    EXPECT_TRUE(WaitUntil([&] { return bridge.Stderr().find("Unknown Magic Num: eeee") != std::string::npos; }));
    // Fields are low byte first: 0x34, 0x12 reads as 1234, then 7, 0 as 7 and 9, 0, 0, 0 as 9, the
    // numbers in the report checked below.
    ASSERT_TRUE(marker.Send({0x34, 0x12, 7, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(WaitUntil([&] { return bridge.Stderr().find("Unknown Magic Num: 1234") != std::string::npos; }));
    ASSERT_TRUE(marker.Send(DataMessage(DATA_CODE_BRIDGE_QUIT, 0, 0)));
    EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
    const std::string err = bridge.Stderr();
    EXPECT_NE(std::string::npos, err.find("KorCom Unknown Magic Num: eeee"));
    EXPECT_NE(std::string::npos, err.find("KorCom Unknown Magic Num: 1234 - 7  - 9"));
}

TEST_F(BridgeProgramTest, MarkingProgramGoneEndsTheBridgeAndFreesThePort)
{
    CFakeMarker marker(m_Root);
    CBridgeProcess bridge(m_Root, m_Address, {"server", "smart"});
    ASSERT_TRUE(marker.WaitForComIn(kWaitMs)) << bridge.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The bridge gets no quit message and no signal here; the closed pipe alone must end it, and
    // with exit code 0.
    marker.CloseComIn();
    EXPECT_EQ(0, bridge.WaitExit(kWaitMs)) << bridge.Stdout() << bridge.Stderr();
    EXPECT_NE(std::string::npos, bridge.Stdout().find("KorCom Done"));
    // The port the text server listened on; binding it again shows that no process still holds it.
    int again = Listen(m_Address, 35938);
    EXPECT_GE(again, 0);
    close(again);
}

TEST_F(BridgeProgramTest, NewConnectionReplacesTheServedOne)
{
    CFakeMarker marker(m_Root);
    CBridgeProcess bridge(m_Root, m_Address, {"server", "smart"});
    ASSERT_TRUE(marker.WaitForComIn(kWaitMs)) << bridge.Stderr();
    int first = ConnectTo(m_Address, 35938);
    ASSERT_GE(first, 0);
    // Makes sure the first peer is being served before the second comes, so that its later close
    // can be put down to the replacement.
    ASSERT_FALSE(PeerClosed(first, 300));
    int second = ConnectTo(m_Address, 35938);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(PeerClosed(first, kWaitMs)) << "the replaced peer is closed";
    EXPECT_FALSE(PeerClosed(second, 300)) << "the new one is served";
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/eth.log").find("SIOCETHTOOL 17 1"));
    close(first);
    close(second);
}

TEST_F(BridgeProgramTest, SecurityClosesPeersOutsideTheRanges)
{
    const std::string head = UniqueLoopbackAddress();
    m_Root.WriteFile("/home/talvex.config",
                     "\tTalIpAddress=" + head + "\n\tTalUseSecurity=1\n\tTalIpRange0=10.0.0.1/10.0.0.2\n");
    CFakeMarker marker(m_Root);
    CBridgeProcess bridge(m_Root, m_Address, {"server", "smart"});
    ASSERT_TRUE(marker.WaitForComIn(kWaitMs)) << bridge.Stderr();
    const std::string stranger = UniqueLoopbackAddress();
    int refused = ConnectTo(m_Address, 35938, stranger.c_str());
    // The kernel completes the connection before the program can judge the peer, so a refused
    // client still connects; the refusal shows as a close afterwards.
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(PeerClosed(refused, kWaitMs));
    int own = ConnectTo(m_Address, 35938, head.c_str());
    ASSERT_GE(own, 0);
    EXPECT_FALSE(PeerClosed(own, 300)) << "the head's own address is always served";
    EXPECT_NE(std::string::npos, bridge.Stderr().find("IP Address: " + stranger + " is not a valid client."));
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/eth.log").find("SIOCETHTOOL 17 0"));
    close(refused);
    close(own);
}

}  // namespace
