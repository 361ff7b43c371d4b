// The Ethernet-serial client against a converter played by the test on a
// loopback socket at port 7963.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "CCircBuffer.h"
#include "CSingleLock.h"
#include "Log.h"
#include "MarkerProcess.h"
#include "SerialEthernet.h"
#include "SysParams.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "general.h"

namespace {

// The fixture listens as the converter, and the client under test connects to it with the address
// taken from the system parameters. ConnectClient must run before Send, because it accepts the
// connection that Send writes to. What the test sends passes through a ring of 16384 bytes, from
// which ReadMessage takes lines ended by a carriage return. The captured log shows events that the
// return values do not.
class SerialEthernetTest : public CTempRootTest {
protected:
    // The third part of the address runs from 20 to 219: process 1234 gives 1234 % 200 + 20 = 54,
    // so 127.0.54.9. Processes whose numbers differ by a multiple of 200 would share an address.
    SerialEthernetTest() : m_Ring(16384, SEMKEY_HOST_RING)
    {
        // An address of this process's own: cases run in parallel.
        m_strAddress = "127.0." + std::to_string(getpid() % 200 + 20) + ".9";
        m_hListen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the port be bound again while connections of an earlier case are still in
        // TIME_WAIT.
        setsockopt(m_hListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(7963);
        a.sin_addr.s_addr = inet_addr(m_strAddress.c_str());
        bind(m_hListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_hListen, 1);
        m_Client.SetRing(&m_Ring);
    }
    // The abort flag outlives the fixture and would end the waits of a later test, so it is
    // cleared here.
    ~SerialEthernetTest() override
    {
        m_Client.Disconnect();
        if (m_hPeer >= 0)
            close(m_hPeer);
        close(m_hListen);
        SetAbortFlag(0);
    }
    void ConnectClient()
    {
        GetSysParams()->SetValue("EthernetSerialClient", SPT_HOST, m_strAddress.c_str());
        // Connecting and accepting on one thread works because the kernel completes the connection
        // from the listen backlog before accept is called.
        ASSERT_TRUE(m_Client.Connect());
        m_hPeer = accept(m_hListen, nullptr, nullptr);
        ASSERT_GE(m_hPeer, 0);
    }
    void Send(const std::string& text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), write(m_hPeer, text.data(), text.size())); }

    CLogCapture m_Log;
    // Declared before the client that points to it, so it is destroyed after the client.
    CCircBuffer m_Ring;
    CSerialEthernet m_Client;
    std::string m_strAddress;
    int m_hListen = -1;
    int m_hPeer = -1;
};

// A CString without data gives an empty string instead of reading through a null pointer.
std::string Text(const CString& s) { return s.m_pData ? std::string(s.m_pData, s.m_iLength) : std::string(); }

TEST_F(SerialEthernetTest, LinesAreHandedOutOneAtATimeWithoutTheirCarriageReturn)
{
    ConnectClient();
    // Both lines go in one write, so the second read must find what the first left behind.
    Send("AB\rCD\r");
    CString line;
    ASSERT_TRUE(m_Client.ReadMessage(&line, kWaitMs));
    EXPECT_EQ("AB", Text(line));
    ASSERT_TRUE(m_Client.ReadMessage(&line, kWaitMs));
    EXPECT_EQ("CD", Text(line));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_Client.ReadMessage(&line, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(SerialEthernetTest, TextWithoutACarriageReturnIsNeverHandedOut)
{
    ConnectClient();
    Send("EF");
    CString line;
    EXPECT_FALSE(m_Client.ReadMessage(&line, 150));
    // The lone carriage return completes "EF", which shows that the timed-out read did not discard
    // it.
    Send("\r");
    ASSERT_TRUE(m_Client.ReadMessage(&line, kWaitMs));
    EXPECT_EQ("EF", Text(line));
}

TEST_F(SerialEthernetTest, TheAbortFlagEndsAWaitAtOnce)
{
    ConnectClient();
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> set{0};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Noted just before the flag is set, so the measured time can only be longer than the
        // client's real reaction. A wait that ignored the flag would last about 4950 ms more and
        // fail the limit.
        set = Clock::now().time_since_epoch().count();
        SetAbortFlag(1);
    });
    CString line;
    EXPECT_FALSE(m_Client.ReadMessage(&line, 5000));
    const auto sinceSet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch() -
                                                                                Clock::duration(set.load()));
    setter.join();
    // From the abort on, far below the time-out (and ten times what an idle
    // machine needs).
    EXPECT_LT(sinceSet.count(), 1000);
}

TEST_F(SerialEthernetTest, AFullRingWithoutALineIsEmptiedSoReceptionGoesOn)
{
    ConnectClient();
    Send(std::string(16383, 'x'));
    // The ring must be emptied before the next line is sent, or its carriage return could arrive
    // while the x's are still all there.
    ASSERT_TRUE(WaitUntil([&] { return m_Log.Contains("m_pSerialBuffer holds no line"); }));
    Send("GH\r");
    CString line;
    bool got = false;
    WaitUntil([&] {
        got = m_Client.ReadMessage(&line, 200) && Text(line).size() <= 16384;
        return got;
    });
    ASSERT_TRUE(got);
    // Only the end is compared: with 14592 of 16383 bytes dropped, up to 1791 x's can still stand
    // before "GH".
    EXPECT_EQ("GH", Text(line).substr(Text(line).size() - 2));
    EXPECT_TRUE(m_Log.Contains("m_pSerialBuffer holds no line, 14592 bytes dropped"));
}

// A configuration without the converter's address: the client does not
// connect, and the default address is stored for the next try.
TEST_F(SerialEthernetTest, AMissingAddressStoresTheDefaultAndFails)
{
    m_Root.WriteFile("/home/talvex.config", ConfigFileText("#Standalone Properties\n\tStandaloneMode=0\n"));
    // Drops the parameters already loaded, so that the file just written counts.
    ResetSysParams();
    CString address;
    // Confirms that the address is really absent before Connect is tried.
    ASSERT_NE(SYSPARAM_OK, GetSysParams()->GetValue("EthernetSerialClient", address)) << Text(address);
    EXPECT_FALSE(m_Client.Connect());
    EXPECT_TRUE(m_Log.Contains("Cannot read EthernetSerialClient from System Parameters"));
    ASSERT_EQ(SYSPARAM_OK, GetSysParams()->GetValue("EthernetSerialClient", address));
    EXPECT_EQ("127.0.0.1", Text(address)) << "a desk head's default is on its own machine";
    ResetSysParams();
}

}  // namespace
