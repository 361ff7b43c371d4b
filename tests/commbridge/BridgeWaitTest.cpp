// The bridge waits for its input instead of spinning: idle it uses next to
// no CPU, a master polling one request at a time is answered at once, a
// reader whose ring is full waits for room, and the text protocol's
// once-a-second resends still come.
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "ModbusFixture.h"
#include "ProcessCpu.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono;

// CPU seconds the process's threads have used; without the main thread
// (the first task) when bReadersOnly is set.
double CpuSeconds(pid_t pid, bool bReadersOnly)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return 0;
    long long ticks = 0;
    while (const dirent* e = readdir(dir)) {
        const int tid = atoi(e->d_name);
        if (tid <= 0 || (bReadersOnly && tid == pid))
            continue;
        const std::string stat = ReadHostFile(tasks + "/" + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state (field 3) ... utime (14), stime (15).
        long long utime = 0, stime = 0;
        if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) == 2)
            ticks += utime + stime;
    }
    closedir(dir);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A master's socket with a small receive buffer, so that a master that
// stops reading soon holds up the bridge's answers.
int SmallBufferPeer(const std::string& address)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = 4096;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(502);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// FC 3 reads, sent as fast as the bridge takes them for the time given;
// the answers are read too when bRead is set.
void Flood(int sock, bool bRead, milliseconds span)
{
    Bytes burst;
    for (int i = 0; i < 300; ++i) {
        const Bytes one = ReadRequest(static_cast<uint16_t>(i), 4, 1);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    size_t at = 0;
    const auto end = steady_clock::now() + span;
    while (steady_clock::now() < end) {
        const ssize_t n = send(sock, burst.data() + at, burst.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            at = (at + static_cast<size_t>(n)) % burst.size();
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        char answers[65536];
        while (bRead && recv(sock, answers, sizeof(answers), MSG_DONTWAIT) > 0) {
        }
        if (n <= 0) {
            pollfd p = {sock, static_cast<short>(POLLOUT | (bRead ? POLLIN : 0)), 0};
            poll(&p, 1, 50);
        }
    }
}

class BridgeWaitTest : public ModbusProgramTest {};

class BridgeFullPipeTest : public CTempRootTest {};

// The marking program stops reading com_out: a master's request that goes
// there waits for room, dropped after 5 s with exception 11; the console
// signals end the bridge meanwhile within a second.
TEST_F(BridgeFullPipeTest, AWriteIntoAFullPipeEndsOnASignalOrIsDroppedAfterFiveSeconds)
{
    m_Root.MakeDir("/filestore");
    for (int sig : {SIGINT, SIGTERM, 0}) {
        SCOPED_TRACE(sig ? strsignal(sig) : "no signal");
        const std::string address = UniqueLoopbackAddress();
        CFakeMarker marker(m_Root);
        CBridgeProcess bridge(m_Root, address, {"server", "modbus"});
        ASSERT_TRUE(marker.WaitForUrgent(2, kWaitMs)) << bridge.Stderr();
        ASSERT_TRUE(marker.WaitForComIn(kWaitMs));
        ASSERT_TRUE(marker.FillMain());
        CModbusPeer peer(address);
        const auto sent = steady_clock::now();
        ASSERT_TRUE(peer.Send(UserRequest(1, 67, 64, 0, {})));  // the time read goes on com_out
        std::this_thread::sleep_for(milliseconds(300));
        if (sig != 0) {
            const auto signalled = steady_clock::now();
            bridge.Signal(sig);
            EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
            EXPECT_LT(steady_clock::now() - signalled, milliseconds(1000));
            continue;
        }
        EXPECT_EQ(Hex("0001 0000 0003 01 C3 0B"), peer.Receive());
        EXPECT_GE(steady_clock::now() - sent, milliseconds(4900));
        EXPECT_EQ(Hex("0002 0000 0005 01 03 02 0000"), [&] {
            peer.Send(ReadRequest(2, 102, 1));
            return peer.Receive();
        }()) << "the bridge serves on";
        ASSERT_TRUE(marker.Send(DataMessage(DATA_CODE_BRIDGE_QUIT, 0, 0)));
        EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
    }
}

TEST_F(BridgeWaitTest, AnIdleBridgeWithAPeerUsesNextToNoCpu)
{
    CModbusPeer peer(m_Address);
    ASSERT_EQ(3u + 2u, Ask(peer, ReadRequest(1, 4, 1)).size()) << "the peer is served";
    const double before = CpuSeconds(m_pBridge->Pid(), false);
    std::this_thread::sleep_for(seconds(10));
    EXPECT_LT(CpuSeconds(m_pBridge->Pid(), false) - before, 0.2);
}

TEST_F(BridgeWaitTest, AMasterPollingOneRequestAtATimeIsNotHeldToTheLoopsTimeOut)
{
    CModbusPeer peer(m_Address);
    const auto start = steady_clock::now();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(3u + 2u, Ask(peer, ReadRequest(static_cast<uint16_t>(i), 4, 1)).size()) << i;
    // The loop sleeps at most 100 ms without input: held to it every time,
    // the 50 requests would take 5 s.
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 2500);
}

TEST_F(BridgeWaitTest, AReaderAtTheHighWaterMarkWaitsForRoom)
{
    struct SCase {
        const char* name;
        bool read;
    } cases[] = {{"not reading", false}, {"reading its answers", true}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int sock = SmallBufferPeer(m_Address);
        ASSERT_GE(sock, 0);
        const size_t lines = Count(m_pBridge->Stdout(), "High Water");
        const double readers = CpuSeconds(m_pBridge->Pid(), true);
        Flood(sock, c.read, seconds(4));
        const double used = CpuSeconds(m_pBridge->Pid(), true) - readers;
        EXPECT_LE(Count(m_pBridge->Stdout(), "High Water") - lines, 8u) << "at most one line a second";
        // Not read, the answers hold up the main thread: the reader has
        // nothing to do but wait.
        if (!c.read) {
            EXPECT_LT(used, 0.5);
        }
        close(sock);
    }
    CModbusPeer peer(m_Address);
    EXPECT_TRUE(WaitUntil([&] { return Ask(peer, ReadRequest(1, 4, 1)).size() == 5u; })) << "served again";
}

// Whether the bridge has closed the socket, seen without reading from it:
// a master that reads would let its replies move.
bool ClosedUnread(int sock)
{
    pollfd p = {sock, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

// A bridge with one master that floods it with reads and reads no reply,
// another that polls register 4 every 20 ms meanwhile.
class BridgeNoReaderTest : public CTempRootTest {
protected:
    struct SFlood {
        double cpu = 0;  // the bridge's, during the flood
        milliseconds slowest{0};  // the poller's slowest read
        steady_clock::time_point started;
        steady_clock::time_point closed;  // when the flooder's socket was first seen closed
    };
    SFlood FloodUnread(CBridgeProcess& bridge, const std::string& address, int sock)
    {
        CModbusPeer poller(address);
        EXPECT_EQ(5u, ReadOnce(poller, 0).size()) << "the poller is served";
        SFlood flood;
        const double before = ProcessCpuSeconds(bridge.Pid());
        flood.started = steady_clock::now();
        std::thread flooder([&] { Flood(sock, false, seconds(4)); });
        for (uint16_t i = 1; steady_clock::now() - flood.started < seconds(4); ++i) {
            const auto asked = steady_clock::now();
            EXPECT_EQ(5u, ReadOnce(poller, i).size()) << i;
            flood.slowest = std::max(flood.slowest, duration_cast<milliseconds>(steady_clock::now() - asked));
            if (flood.closed == steady_clock::time_point() && ClosedUnread(sock))
                flood.closed = steady_clock::now();
            std::this_thread::sleep_for(milliseconds(20));
        }
        flooder.join();
        flood.cpu = ProcessCpuSeconds(bridge.Pid()) - before;
        return flood;
    }
    static Bytes ReadOnce(CModbusPeer& peer, uint16_t transaction)
    {
        if (!peer.Send(ReadRequest(transaction, 4, 1)))
            return {};
        const Bytes reply = peer.Receive();
        return reply.size() > 6 ? Bytes(reply.begin() + 6, reply.end()) : Bytes();
    }
};

// The reads' replies find no room: the bridge takes no more of that
// master's requests, so TCP holds it back; the other master is served
// meanwhile, the console signal ends the bridge at once, and a master whose
// replies have not moved for 5 s is closed.
TEST_F(BridgeNoReaderTest, AMasterThatReadsNothingHoldsUpNoOne)
{
    m_Root.MakeDir("/filestore");
    for (int sig : {SIGINT, 0}) {
        SCOPED_TRACE(sig ? strsignal(sig) : "no signal");
        const std::string address = UniqueLoopbackAddress();
        CFakeMarker marker(m_Root);
        CBridgeProcess bridge(m_Root, address, {"server", "modbus"});
        ASSERT_TRUE(marker.WaitForUrgent(2, kWaitMs)) << bridge.Stderr();
        ASSERT_TRUE(marker.WaitForComIn(kWaitMs));
        const int sock = SmallBufferPeer(address);
        ASSERT_GE(sock, 0);
        const SFlood flood = FloodUnread(bridge, address, sock);
        EXPECT_LE(flood.cpu, 0.3);
        EXPECT_LE(flood.slowest.count(), 500);
        if (sig != 0) {
            const auto signalled = steady_clock::now();
            bridge.Signal(sig);
            EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
            EXPECT_LT(steady_clock::now() - signalled, milliseconds(1000));
        } else {
            steady_clock::time_point closed = flood.closed;
            EXPECT_TRUE(WaitUntil([&] {
                if (closed == steady_clock::time_point() && ClosedUnread(sock))
                    closed = steady_clock::now();
                return closed != steady_clock::time_point();
            }));
            EXPECT_GE(closed - flood.started, milliseconds(4900)) << "not before its 5 s";
            ASSERT_TRUE(marker.Send(DataMessage(DATA_CODE_BRIDGE_QUIT, 0, 0)));
            EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
        }
        close(sock);
    }
}

// Each of the four peer rings has its own lock: the end removes each once.
TEST_F(BridgeNoReaderTest, FourMastersThenTheConsoleSignalEndWithoutALockFault)
{
    m_Root.MakeDir("/filestore");
    const std::string address = UniqueLoopbackAddress();
    CFakeMarker marker(m_Root);
    CBridgeProcess bridge(m_Root, address, {"server", "modbus"});
    ASSERT_TRUE(marker.WaitForUrgent(2, kWaitMs)) << bridge.Stderr();
    ASSERT_TRUE(marker.WaitForComIn(kWaitMs));
    {
        std::vector<std::unique_ptr<CModbusPeer>> peers;
        for (uint16_t i = 0; i < 4; ++i) {
            peers.emplace_back(new CModbusPeer(address));
            EXPECT_EQ(5u, ReadOnce(*peers.back(), i).size()) << i;
        }
        bridge.Signal(SIGINT);
        EXPECT_EQ(0, bridge.WaitExit(kWaitMs));
    }
    EXPECT_EQ(std::string::npos, bridge.Stdout().find("failed to release semaphore")) << bridge.Stdout();
    EXPECT_NE(std::string::npos, bridge.Stdout().find("KorCom Done")) << "a normal end";
}

// The text protocol's download waits for the terminal's NAK and asks again
// once a second meanwhile.
class BridgeTextWaitTest : public CTempRootTest {
protected:
    BridgeTextWaitTest()
    {
        m_Root.MakeDir("/filestore");
        m_pMarker.reset(new CFakeMarker(m_Root));
        m_pBridge.reset(new CBridgeProcess(m_Root, m_Address, {"server", "smart"}));
    }
    std::string m_Address = UniqueLoopbackAddress();
    std::unique_ptr<CFakeMarker> m_pMarker;
    std::unique_ptr<CBridgeProcess> m_pBridge;
};

TEST_F(BridgeTextWaitTest, TheDownloadsNakIsSentAgainOnceASecond)
{
    ASSERT_TRUE(m_pMarker->WaitForComIn(kWaitMs)) << m_pBridge->Stderr();
    const int sock = ConnectTo(m_Address, 35938, nullptr, kWaitMs);
    ASSERT_GE(sock, 0);
    const std::string request = "\x02-2\x03\x02n.mkh\x03\x02" "10\x03";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(sock, request.data(), request.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(m_pMarker->WaitForMain(1, kWaitMs));
    Bytes open(FILE_HEADER_SIZE);
    EncodeFileHeader(open.data(), SFileHeader{FILE_SUBTYPE_DOWNLOAD, 0, 1, 0, 1, 65536});
    ASSERT_TRUE(m_pMarker->Send(open));
    std::string got;
    const auto start = steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] {
        char buf[256];
        const ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        return Count(got, "\x02NAK\x03") >= 3;
    })) << got;
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 1500) << "once a second";
    close(sock);
}

}  // namespace
