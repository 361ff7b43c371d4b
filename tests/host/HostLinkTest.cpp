// The real talvexmarker's host link over loopback: status frames, the
// urgent requests, parameter tables on both channels, IP security, client
// turnover and the bridge pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// A TIME get: the head answers it on urgent.
Bytes TimeGetRequest()
{
    Bytes m;
    AppendU16(&m, TIME_MAGIC_NUM);
    AppendU16(&m, 0);
    m.resize(TIME_HEADER_SIZE, 0);
    return m;
}

using Clock = std::chrono::steady_clock;

Bytes Data(uint16_t code, uint32_t word1, uint32_t word2)
{
    Bytes m;
    AppendU16(&m, DATA_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU32(&m, word1);
    AppendU32(&m, word2);
    return m;
}

// GET_SYSTEM_PARAM or SET_SYSTEM_PARAM: the header, then the texts.
Bytes SystemParam(uint16_t code, const std::string& name, const char* value = nullptr)
{
    std::string texts = name + std::string(1, '\0');
    if (value)
        texts += std::string(value) + std::string(1, '\0');
    Bytes m = Data(code, 0, static_cast<uint32_t>(texts.size()));
    m.insert(m.end(), texts.begin(), texts.end());
    return m;
}

Bytes TextBytes(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}


std::string Hex(const Bytes& b)
{
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        snprintf(x, sizeof(x), "%02x ", v);
        s += x;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    return WaitUntil(done, std::chrono::milliseconds(timeoutMs));
}

// A get table for one int key; an unknown key is answered with its name.
Bytes KeyTable(const std::string& key)
{
    return ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_INT, key, U32Bytes(0)}});
}

// The key of a one-key table the head answered; empty for other messages.
std::string TableKey(const Bytes& message)
{
    if (ReadU16(message, 0) != PARAM_MAGIC_NUM)
        return "";
    const std::vector<ParamEntry> e = ParamEntries(message);
    return e.size() == 1 ? e[0].name : "";
}

// The next urgent message that is no unasked status frame (those carry
// program id 0; the answer to GET_HEAD_STATUS carries the program's).
bool ReceiveAnswer(CHostClient* pHost, Bytes* pReply, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || !pHost->ReceiveUrgent(pReply, left))
            return false;
        if (!(ReadU16(*pReply, 2) == DATA_CODE_HEAD_STATUS && ReadU32(*pReply, 8) == 0))
            return true;
    }
}

// Urgent answers up to a TIME reply; false when none came within
// timeoutMs of the one before.
bool ReceiveTimeReply(CHostClient* pHost, int timeoutMs)
{
    Bytes reply;
    while (ReceiveAnswer(pHost, &reply, timeoutMs))
        if (ReadU16(reply, 0) == TIME_MAGIC_NUM)
            return true;
    return false;
}

// The urgent answers to a TIME get and GET_UPTIME, in either order; each
// wait up to timeoutMs.
void ReceiveTimeAndUptime(CHostClient* pHost, bool* pbTime, bool* pbUptime, int timeoutMs)
{
    Bytes reply;
    while (!(*pbTime && *pbUptime) && ReceiveAnswer(pHost, &reply, timeoutMs)) {
        *pbTime = *pbTime || ReadU16(reply, 0) == TIME_MAGIC_NUM;
        *pbUptime = *pbUptime || (ReadU16(reply, 0) == DATA_MAGIC_NUM && ReadU16(reply, 2) == DATA_CODE_GET_UPTIME);
    }
}

class HostLinkTest : public CTempRootTest {
protected:
    void StartMarker(const std::string& config = "")
    {
        m_pMarker.reset(new CMarkerProcess(m_Root, false));
        if (!config.empty())
            m_Root.WriteFile("/home/talvex.config", ConfigFileText(config));
        ASSERT_TRUE(m_pMarker->Start());
    }
    void ConnectHost(CHostClient* pHost)
    {
        ASSERT_TRUE(pHost->Connect(m_pMarker->Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(pHost->ReceiveUrgent(&frame, kWaitMs)) << "the urgent connection is served";
    }
    void TearDown() override
    {
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }
    Bytes UrgentRequest(const Bytes& message)
    {
        EXPECT_TRUE(m_Host.SendUrgent(message));
        Bytes reply;
        EXPECT_TRUE(ReceiveAnswer(&m_Host, &reply, kWaitMs)) << Hex(message);
        return reply;
    }
    // The head answers GET_HEAD_STATUS: it is still serving.
    void ExpectServing(const char* after)
    {
        Bytes reply = UrgentRequest(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0));
        EXPECT_EQ(DATA_CODE_HEAD_STATUS, ReadU16(reply, 2)) << after;
    }
    std::string FpgaLog() const { return ReadHostFile(m_Root.SimFile("fpga.log")); }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
};

TEST_F(HostLinkTest, AnIdleUrgentLinkGetsAStatusFrameEveryHalfSecond)
{
    StartMarker();
    ASSERT_TRUE(WaitFor([&] { return FpgaLog().find("0xAF51 4\n0xAF57 4\n") != std::string::npos; }, kWaitMs))
        << "without a client the status bits 4 are pulsed";
    ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
    const auto connected = Clock::now();
    std::vector<double> at;
    for (int i = 0; i < 10; ++i) {
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs)) << i;
        at.push_back(std::chrono::duration<double>(Clock::now() - connected).count());
        EXPECT_EQ("73 34 19 00 04 00 00 00 00 00 00 00", Hex(frame)) << i;
    }
    // Not before their period from the connection; upper bounds ten times
    // what an idle machine needs.
    EXPECT_GT(at.front(), 0.3);
    EXPECT_LT(at.front(), 10 * 0.5);
    EXPECT_GE(at.back(), 4.5);
    EXPECT_LE(at.back(), 10 * 5.0);
    EXPECT_NE(std::string::npos, FpgaLog().find("0xAF51 1\n0xAF57 1\n")) << "status bit 1 around each frame";
}

TEST_F(HostLinkTest, HeadStatusFollowsStandaloneMode)
{
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        StartMarker(std::string("StandaloneMode=") + mode + "\n");
        CHostClient host;
        ConnectHost(&host);
        ASSERT_TRUE(host.SendUrgent(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0)));
        Bytes reply;
        ASSERT_TRUE(ReceiveAnswer(&host, &reply, kWaitMs));
        EXPECT_EQ(*mode == '1' ? "73 34 19 00 02 00 00 00 83 18 00 00" : "73 34 19 00 04 00 00 00 83 18 00 00",
                  Hex(reply));
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
    }
}

TEST_F(HostLinkTest, OneUrgentWriteIsAnsweredInOrderAndAnAbortEndsIt)
{
    StartMarker();
    ConnectHost(&m_Host);
    Bytes two = CHostClient::Scrambled(Data(DATA_CODE_GET_UPTIME, 0, 0));
    Bytes status = CHostClient::Scrambled(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0));
    two.insert(two.end(), status.begin(), status.end());
    ASSERT_TRUE(m_Host.SendUrgentRaw(two));
    Bytes reply;
    ASSERT_TRUE(ReceiveAnswer(&m_Host, &reply, kWaitMs));
    EXPECT_EQ(DATA_CODE_GET_UPTIME, ReadU16(reply, 2));
    ASSERT_TRUE(ReceiveAnswer(&m_Host, &reply, kWaitMs));
    EXPECT_EQ("73 34 19 00 04 00 00 00 83 18 00 00", Hex(reply));

    Bytes abort = CHostClient::Scrambled(Data(DATA_CODE_ABORT_MARK, 0, 0));
    Bytes uptime = CHostClient::Scrambled(Data(DATA_CODE_GET_UPTIME, 0, 0));
    abort.insert(abort.end(), uptime.begin(), uptime.end());
    ASSERT_TRUE(m_Host.SendUrgentRaw(abort));
    // The engine reports the abort itself; nothing behind it is handled.
    while (ReceiveAnswer(&m_Host, &reply, 1000)) {
        EXPECT_NE(DATA_CODE_GET_UPTIME, ReadU16(reply, 2)) << Hex(reply);
        EXPECT_EQ(0xFFFFFFFFu, ReadU32(reply, 8)) << "only the engine's report " << Hex(reply);
    }

    Bytes endMark;
    AppendU16(&endMark, ENTITY_MAGIC_NUM);
    AppendU16(&endMark, ENTITY_END_MARK);
    AppendU32(&endMark, 0);
    ASSERT_TRUE(m_Host.SendMain(endMark));
    ASSERT_TRUE(ReceiveAnswer(&m_Host, &reply, kWaitMs));
    EXPECT_EQ(DATA_CODE_ABORT_MARK, ReadU16(reply, 2));
    EXPECT_EQ(0u, ReadU32(reply, 8));
    Bytes line;
    ASSERT_TRUE(m_Host.ReceiveMain(&line, kWaitMs));
    EXPECT_EQ(FILE_MAGIC_NUM, ReadU16(line, 0));
    EXPECT_EQ(FILE_SUBTYPE_MARKLOG_LINE, ReadU16(line, 2));
    EXPECT_EQ(2u, ReadU32(line, 12)) << "level 2";
    const std::string text(reinterpret_cast<const char*>(&line[FILE_HEADER_SIZE]));
    EXPECT_EQ(0u, text.find("Received ABORT_MARK, status is 0x")) << text;
}

// The urgent channel acts on the first of 0x01, 0x10, 0x02, 0x04 that is
// set, and only on that one: the FPGA log shows which request it made.
TEST_F(HostLinkTest, UrgentIoAccessActsOnTheFirstFlagInItsOrder)
{
    StartMarker();
    ConnectHost(&m_Host);
    struct {
        uint32_t flags;
        const char* request;  // the one FPGA request made
    } cases[] = {
        {0x17, "0xAF30 0\n"},          // read first
        {0x16, "0xAF5A 1792\n"},       // the I/O word before the outputs
        {0x12, "0xAF5A 1792\n"},
        {0x06, "0xAF50 "},              // outputs (head-ready bit as configured) before the wait
        {0x02, "0xAF50 "},
    };
    for (const auto& c : cases) {
        const size_t before = FpgaLog().size();
        const Bytes reply = UrgentRequest(Data(DATA_CODE_IO_ACCESS, c.flags, 0x700));
        ASSERT_EQ(DATA_CODE_IO_ACCESS, ReadU16(reply, 2)) << c.flags;
        EXPECT_EQ(c.flags, ReadU32(reply, 4)) << "word1 as requested";
        std::string added = FpgaLog().substr(before);
        // Status frames pulse 0xAF51 / 0xAF57 meanwhile.
        std::string requests;
        for (size_t at = 0; at < added.size();) {
            const size_t end = added.find('\n', at);
            const std::string line = added.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            if (line.find("0xAF51") != 0 && line.find("0xAF57") != 0)
                requests += line;
            at = end == std::string::npos ? added.size() : end + 1;
        }
        EXPECT_EQ(0u, requests.find(c.request)) << c.flags << ": " << requests;
        EXPECT_EQ(1, std::count(requests.begin(), requests.end(), '\n')) << c.flags << ": " << requests;
    }
    ExpectServing("after the I/O requests");
}

// With TalUseDHCP the DHCP client is signalled through the command runner,
// and only when the pid file names a process called udhcpc.
TEST_F(HostLinkTest, TheDhcpClientIsSignalledOnlyWhenThePidFileNamesIt)
{
    struct {
        const char* comm;  // nullptr: no such process
        bool signalled;
    } cases[] = {{"udhcpc\n", true}, {"sshd\n", false}, {"udhcpcd\n", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm ? c.comm : "no process");
        m_Root.WriteFile("/var/run/udhcpc.pid", "4242\n");
        unlink(m_Root.HostPath("/proc/4242/comm").c_str());
        if (c.comm)
            m_Root.WriteFile("/proc/4242/comm", c.comm);
        unlink(m_Root.SimFile("commands.log").c_str());
        StartMarker("TalUseDHCP=1\n");
        CHostClient host;
        ConnectHost(&host);
        const std::string commands = ReadHostFile(m_Root.SimFile("commands.log"));
        EXPECT_EQ(c.signalled, commands.find("kill -USR1 4242") != std::string::npos) << commands;
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
    }
}

TEST_F(HostLinkTest, SystemParametersAreReadAndSetByName)
{
    StartMarker();
    ConnectHost(&m_Host);
    EXPECT_EQ("73 34 23 00 01 00 00 00 03 00 00 00 36 37 00",
              Hex(UrgentRequest(SystemParam(DATA_CODE_GET_SYSTEM_PARAM, "ModbusUserFunction"))));
    EXPECT_EQ("73 34 23 00 00 00 00 00 00 00 00 00",
              Hex(UrgentRequest(SystemParam(DATA_CODE_GET_SYSTEM_PARAM, "NoSuchKey"))));
    Bytes set = UrgentRequest(SystemParam(DATA_CODE_SET_SYSTEM_PARAM, "TalMarkLogLevel", "3"));
    EXPECT_EQ(DATA_CODE_SET_SYSTEM_PARAM, ReadU16(set, 2));
    EXPECT_EQ(1u, ReadU32(set, 4));
    std::string config;
    EXPECT_TRUE(WaitFor(
        [&] {
            config = m_Root.ReadFile("/home/talvex.config");
            return config.find("TalMarkLogLevel=3\n") != std::string::npos;
        },
        kWaitMs));
    EXPECT_EQ(WithCheckLine(config), config) << "the check line covers the change";
}

TEST_F(HostLinkTest, SecretsReadBackMaskedAndTheMaskKeepsThem)
{
    StartMarker("TalSecurityPW=hidden1\n");
    ConnectHost(&m_Host);
    Bytes got = UrgentRequest(SystemParam(DATA_CODE_GET_SYSTEM_PARAM, "TalSecurityPW"));
    EXPECT_EQ("********", std::string(reinterpret_cast<const char*>(&got[12])));
    ASSERT_TRUE(m_Host.SendMain(ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_TEXT, "TalSecurityPW", U32Bytes(0)}})));
    Bytes table;
    ASSERT_TRUE(m_Host.ReceiveMain(&table, kWaitMs));
    std::vector<ParamEntry> entries = ParamEntries(table);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(TextBytes("********"), entries[0].value);
    ASSERT_TRUE(m_Host.SendMain(ParamTable(PARAM_CODE_SET, {{PARAM_TYPE_TEXT, "TalSecurityPW", TextBytes("********")}})));
    ASSERT_TRUE(m_Host.ReceiveMain(&table, kWaitMs));
    EXPECT_EQ(PARAM_TYPE_TEXT, ParamEntries(table)[0].type) << "the mask is accepted";
    ASSERT_TRUE(m_Host.SendMain(ParamTable(PARAM_CODE_SET, {{PARAM_TYPE_TEXT, "TalSharePassword", TextBytes("new2")}})));
    ASSERT_TRUE(m_Host.ReceiveMain(&table, kWaitMs));
    std::string config;
    EXPECT_TRUE(WaitFor(
        [&] {
            config = m_Root.ReadFile("/home/talvex.config");
            return config.find("TalSharePassword=new2\n") != std::string::npos;
        },
        kWaitMs));
    EXPECT_NE(std::string::npos, config.find("TalSecurityPW=hidden1\n")) << "the stored value is kept";
    EXPECT_NE(std::string::npos, config.find("TalSharePassword=new2\n")) << "a real password is still set";
}

TEST_F(HostLinkTest, ParameterTablesOnEitherChannelAreAnsweredOnMain)
{
    StartMarker();
    ConnectHost(&m_Host);
    const Bytes get = ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_INT, "ModbusUserFunction", U32Bytes(0)},
                                                  {PARAM_TYPE_TEXT, "NoSuchText", U32Bytes(0)},
                                                  {PARAM_TYPE_FLOAT, "NoSuchFloat", U32Bytes(0)}});
    for (bool urgent : {false, true}) {
        SCOPED_TRACE(urgent ? "urgent" : "main");
        ASSERT_TRUE(urgent ? m_Host.SendUrgent(get) : m_Host.SendMain(get));
        Bytes reply;
        ASSERT_TRUE(m_Host.ReceiveMain(&reply, kWaitMs));
        EXPECT_EQ(reply.size(), ReadU16(reply, 6));
        std::vector<ParamEntry> e = ParamEntries(reply);
        ASSERT_EQ(3u, e.size());
        EXPECT_EQ(U32Bytes(67), e[0].value);
        EXPECT_EQ(TextBytes("NUL"), e[1].value);
        EXPECT_EQ(U32Bytes(0xBF800000u), e[2].value) << "-1.0";
    }
    // A set whose type differs from the stored one comes back with type 0;
    // a new key keeps its type.
    const Bytes set = ParamTable(PARAM_CODE_SET, {{PARAM_TYPE_TEXT, "ModbusUserFunction", TextBytes("x")},
                                                  {PARAM_TYPE_INT, "TalNewKey", U32Bytes(5)}});
    ASSERT_TRUE(m_Host.SendUrgent(set));
    Bytes reply;
    ASSERT_TRUE(m_Host.ReceiveMain(&reply, kWaitMs));
    std::vector<ParamEntry> e = ParamEntries(reply);
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(PARAM_TYPE_NONE, e[0].type);
    EXPECT_EQ(PARAM_TYPE_INT, e[1].type);
}

TEST_F(HostLinkTest, AnUrgentTableSplitOverTwoWritesIsAppliedOnce)
{
    StartMarker();
    ConnectHost(&m_Host);
    const Bytes set = CHostClient::Scrambled(ParamTable(PARAM_CODE_SET, {{PARAM_TYPE_INT2, "TalMarkLogLevel", U32Bytes(3)}}));
    ASSERT_TRUE(m_Host.SendUrgentRaw(Bytes(set.begin(), set.begin() + 13)));
    Bytes reply;
    EXPECT_FALSE(m_Host.ReceiveMain(&reply, 300)) << "half a table waits";
    ASSERT_TRUE(m_Host.SendUrgentRaw(Bytes(set.begin() + 13, set.end())));
    ASSERT_TRUE(m_Host.ReceiveMain(&reply, kWaitMs));
    EXPECT_EQ(PARAM_TYPE_INT2, ParamEntries(reply).at(0).type);
    EXPECT_FALSE(m_Host.ReceiveMain(&reply, 300)) << "applied once";
    ExpectServing("after the split table");
}

TEST_F(HostLinkTest, RefusedTablesLeaveTheHeadServing)
{
    StartMarker();
    ConnectHost(&m_Host);
    Bytes tooShort = ParamTable(PARAM_CODE_GET, {});
    tooShort[6] = 4;  // total below the header
    ASSERT_TRUE(m_Host.SendUrgent(tooShort));
    // The short total drops the rest of its read: the probe must come in a
    // read of its own.
    ASSERT_TRUE(m_pMarker->WaitForOutput("Bad urgent parameter table size 4, dropping the rest", kWaitMs));
    ExpectServing("a total below 8");

    Bytes huge = ParamTable(PARAM_CODE_SET, {{PARAM_TYPE_TEXT, "TalMarkLogLevel", TextBytes(std::string(9000, 'a'))}});
    ASSERT_TRUE(m_Host.SendUrgent(huge));
    ExpectServing("a total above 8192 is read through");
    Bytes reply;
    EXPECT_FALSE(m_Host.ReceiveMain(&reply, 300)) << "and not applied";

    // Entry sizes that do not fit: under 5, past the total, a name without NUL.
    for (uint16_t size : {3, 200, 10}) {
        Bytes bad = ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_INT, "ModbusUserFunction", U32Bytes(0)},
                                                {PARAM_TYPE_INT, "TalMarkLogLevel", U32Bytes(0)}});
        const size_t second = PARAM_HEADER_SIZE + 4 + 19 + 4;
        bad[second] = static_cast<uint8_t>(size);
        bad[second + 1] = 0;
        ASSERT_TRUE(m_Host.SendMain(bad));
        ASSERT_TRUE(m_Host.ReceiveMain(&reply, kWaitMs)) << size;
        std::vector<ParamEntry> e = ParamEntries(reply);
        ASSERT_EQ(1u, e.size()) << "the walk stops at the entry of size " << size;
        EXPECT_EQ("ModbusUserFunction", e[0].name);
    }
    ExpectServing("after the bad entries");
}

TEST_F(HostLinkTest, IpSecurityServesOnlyConfiguredRanges)
{
    StartMarker("TalUseSecurity=1\nTalIpRange0=127.0.0.10/127.0.0.20\n");
    {
        CHostClient inside;
        inside.SetSourceAddress("127.0.0.15");
        ConnectHost(&inside);
    }
    CHostClient outside;
    outside.SetSourceAddress("127.0.0.21");
    ASSERT_TRUE(outside.Connect(m_pMarker->Address(), kWaitMs));
    Bytes frame;
    EXPECT_FALSE(outside.ReceiveUrgent(&frame, 1500)) << "a refused host gets nothing";
    EXPECT_TRUE(m_pMarker->WaitForOutput("IP Address: 127.0.0.21 is not a valid client.", kWaitMs)) << m_pMarker->Stderr();
}

// Both accept threads load the ranges at once, each into its own table: a
// permitted host connecting both links is never refused.
TEST_F(HostLinkTest, IpSecurityNeverRefusesAPermittedHostOnEitherLink)
{
    StartMarker("TalUseSecurity=1\nTalIpRange0=127.0.0.10/127.0.0.20\n");
    const Bytes ask = ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_INT, "TalMarkLogLevel", U32Bytes(0)}});
    for (int round = 0; round < 200; ++round) {
        CHostClient host;
        host.SetSourceAddress("127.0.0.15");
        ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs));
        ASSERT_TRUE(host.SendUrgent(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0)));
        ASSERT_TRUE(host.SendMain(ask));
        Bytes reply;
        ASSERT_TRUE(ReceiveAnswer(&host, &reply, kWaitMs)) << "urgent served in round " << round;
        ASSERT_TRUE(host.ReceiveMain(&reply, kWaitMs)) << "main served in round " << round;
    }
    EXPECT_EQ(std::string::npos, m_pMarker->Stderr().find("is not a valid client")) << m_pMarker->Stderr();
}

TEST_F(HostLinkTest, WithoutTheFirstRangeEveryHostIsRefused)
{
    StartMarker("TalUseSecurity=1\nTalIpRange1=127.0.0.1/127.255.255.254\n");
    CHostClient host;
    host.SetSourceAddress("127.0.0.15");
    ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs));
    Bytes frame;
    EXPECT_FALSE(host.ReceiveUrgent(&frame, 1500));
    EXPECT_TRUE(m_pMarker->WaitForOutput("IP Address: 127.0.0.15 is not a valid client.", kWaitMs));
}

TEST_F(HostLinkTest, HostsAreServedOneAfterTheOtherAndDroppedOnesLeaveNothing)
{
    StartMarker();
    auto first = std::make_unique<CHostClient>();
    ConnectHost(first.get());
    CHostClient second;
    ASSERT_TRUE(second.Connect(m_pMarker->Address(), kWaitMs)) << "queued in the backlog";
    Bytes frame;
    EXPECT_FALSE(second.ReceiveUrgent(&frame, 1200)) << "not served while the first is";
    // The first host leaves in the middle of a parameter table.
    const Bytes table = CHostClient::Scrambled(ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_INT, "ModbusUserFunction", U32Bytes(0)}}));
    ASSERT_TRUE(first->SendMainRaw(Bytes(table.begin(), table.begin() + 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.reset();
    ASSERT_TRUE(second.ReceiveUrgent(&frame, kWaitMs)) << "served once the first left";
    ASSERT_TRUE(second.SendMain(ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_INT, "TalMarkLogLevel", U32Bytes(0)}})));
    Bytes reply;
    ASSERT_TRUE(second.ReceiveMain(&reply, kWaitMs)) << "the next host is framed from its first byte";
    EXPECT_EQ("TalMarkLogLevel", ParamEntries(reply).at(0).name);
    second.Close();
    for (int i = 0; i < 5; ++i) {
        CHostClient resetting;
        ConnectHost(&resetting);
        resetting.Reset();
    }
    CHostClient last;
    ConnectHost(&last);
}

TEST_F(HostLinkTest, TemperaturesComeFromTheSensorsInTheSharedEncoding)
{
    m_pMarker.reset(new CMarkerProcess(m_Root, false));
    m_Root.WriteFile("/sim/temps", "41.5 30.25\n");
    ASSERT_TRUE(m_pMarker->Start());
    ConnectHost(&m_Host);
    Bytes reply = UrgentRequest(Data(DATA_CODE_GET_TEMPERATURES, 0, 0));
    ASSERT_EQ(DATA_CODE_GET_TEMPERATURES, ReadU16(reply, 2));
    const STemperatures t = DecodeTemperatures(ReadU32(reply, 4), ReadU32(reply, 8));
    EXPECT_EQ(41.5 * 256, t.front);
    EXPECT_EQ(30.25 * 256, t.rear);
    EXPECT_FALSE(t.bCpuHot);
    EXPECT_FALSE(t.bAmpHot);
    EXPECT_EQ(0u, ReadU32(reply, 8) & 0xFFFF) << "no state set: bits 0-15 are 0";
}

TEST_F(HostLinkTest, TheClientIndicatorFollowsTheMainHost)
{
    StartMarker();
    {
        CHostClient host;
        ConnectHost(&host);
        EXPECT_TRUE(WaitFor([&] { return ReadHostFile(m_Root.SimFile("eth.log")) == "SIOCETHTOOL 17 1\n"; }, kWaitMs))
            << ReadHostFile(m_Root.SimFile("eth.log"));
    }
    EXPECT_TRUE(WaitFor(
        [&] { return ReadHostFile(m_Root.SimFile("eth.log")) == "SIOCETHTOOL 17 1\nSIOCETHTOOL 17 0\n"; }, 3000))
        << ReadHostFile(m_Root.SimFile("eth.log"));
}

// Every host of a long run is served on both ports: an urgent answer and a
// parameter table answered on main.
TEST_F(HostLinkTest, AThousandSuccessiveHostsAreEachServed)
{
    StartMarker();
    ConnectHost(&m_Host);
    m_Host.Close();
    const Bytes status = CHostClient::Scrambled(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0));
    const Bytes get = CHostClient::Scrambled(ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_INT, "TalMarkLogLevel", U32Bytes(0)}}));
    for (int i = 0; i < 1000; ++i) {
        CHostClient host;
        ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(host.SendUrgentRaw(status)) << i;
        Bytes reply;
        ASSERT_TRUE(ReceiveAnswer(&host, &reply, kWaitMs)) << i;
        ASSERT_EQ(DATA_CODE_HEAD_STATUS, ReadU16(reply, 2)) << i;
        ASSERT_TRUE(host.SendMainRaw(get)) << i;
        ASSERT_TRUE(host.ReceiveMain(&reply, kWaitMs)) << i;
        ASSERT_EQ(PARAM_MAGIC_NUM, ReadU16(reply, 0)) << i;
    }
}

// A host that asks on main the moment it has connected, while its urgent
// connection may still wait in the listen backlog: the answer on urgent
// reaches it every time. Two addresses in turn: a host finds the link free,
// or waits until the one before has left both channels.
TEST_F(HostLinkTest, AHostThatAsksOnMainAtOnceGetsItsUrgentAnswer)
{
    StartMarker();
    const Bytes timeGet = TimeGetRequest();
    const Bytes request = CHostClient::Scrambled(timeGet);
    for (int i = 0; i < 500; ++i) {
        CHostClient host;
        host.SetSourceAddress(i % 2 ? "127.0.0.41" : "127.0.0.42");
        ASSERT_TRUE(host.Connect(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(host.SendMainRaw(request)) << i;
        ASSERT_TRUE(ReceiveTimeReply(&host, kWaitMs)) << "host " << i;
    }
}

// Hosts in turn from one address, each asking at once on both links: a
// TIME get on main (answered on urgent), GET_UPTIME on urgent and
// FILE_SPACE on main, then leaving both links, and the next host connects
// at once. Whatever the last host's urgent socket is doing when the next
// one's main is taken (not yet closed by the head, closing, gone), every
// first urgent reply reaches the host that asked. Rows: the main link
// connected first, or the urgent one.
class SameAddressInTurnTest : public HostLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SameAddressInTurnTest, EveryHostsFirstUrgentRepliesArrive)
{
    const bool bMainFirst = GetParam();
    const int kHosts = 600;
    StartMarker();
    const Bytes timeGet = TimeGetRequest();
    const Bytes time = CHostClient::Scrambled(timeGet);
    const Bytes uptime = CHostClient::Scrambled(Data(DATA_CODE_GET_UPTIME, 0, 0));
    const Bytes space = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    for (int i = 0; i < kHosts; ++i) {
        CHostClient host;
        host.SetSourceAddress("127.0.0.43");
        if (bMainFirst) {
            ASSERT_TRUE(host.ConnectMain(m_pMarker->Address(), kWaitMs)) << i;
            ASSERT_TRUE(host.ConnectUrgent(m_pMarker->Address(), kWaitMs)) << i;
        } else {
            ASSERT_TRUE(host.ConnectUrgent(m_pMarker->Address(), kWaitMs)) << i;
            ASSERT_TRUE(host.ConnectMain(m_pMarker->Address(), kWaitMs)) << i;
        }
        ASSERT_TRUE(host.SendMainRaw(time)) << i;
        ASSERT_TRUE(host.SendUrgentRaw(uptime)) << i;
        ASSERT_TRUE(host.SendMainRaw(space)) << i;
        bool bTime = false;
        bool bUptime = false;
        ReceiveTimeAndUptime(&host, &bTime, &bUptime, 5000);
        ASSERT_TRUE(bTime) << "host " << i << ": the TIME reply on urgent";
        ASSERT_TRUE(bUptime) << "host " << i << ": the GET_UPTIME reply";
        Bytes reply;
        bool bSpace = false;
        while (!bSpace && host.ReceiveMain(&reply, 5000))
            bSpace = ReadU16(reply, 0) == FILE_MAGIC_NUM && ReadU16(reply, 2) == FILE_SUBTYPE_SPACE;
        ASSERT_TRUE(bSpace) << "host " << i << ": the FILE_SPACE reply";
    }
}

INSTANTIATE_TEST_SUITE_P(Order, SameAddressInTurnTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MainFirst" : "UrgentFirst");
                         });

// Hosts in turn from one address: the one holding the link asks a
// FILE_SPACE and 1 or 2 ms later shuts the sending side of both links and
// reads on, while the next has connected urgent, then main, and asked a
// TIME get at once. The TIME reply, sent on urgent, reaches the next host
// every round, however the holder's urgent close meets its request, and
// never the holder, which asked none.
TEST_F(HostLinkTest, TheNextHostsTimeReplyOnUrgentIsItsOwn)
{
    const int kRounds = 30;
    StartMarker();
    const Bytes time = CHostClient::Scrambled(TimeGetRequest());
    const Bytes space = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    std::unique_ptr<CHostClient> holder(new CHostClient);
    holder->SetSourceAddress("127.0.0.48");
    ConnectHost(holder.get());
    int round = 0;
    for (int leaveAfterMs : {1, 2}) {
        for (int i = 0; i < kRounds; ++i) {
            ++round;
            SCOPED_TRACE("the holder leaves after " + std::to_string(leaveAfterMs) + " ms, round " +
                         std::to_string(round));
            std::unique_ptr<CHostClient> next(new CHostClient);
            next->SetSourceAddress("127.0.0.48");
            ASSERT_TRUE(next->ConnectUrgent(m_pMarker->Address(), kWaitMs));
            ASSERT_TRUE(next->ConnectMain(m_pMarker->Address(), kWaitMs));
            ASSERT_TRUE(next->SendMainRaw(time));
            ASSERT_TRUE(holder->SendMainRaw(space));
            // The case's own timing: how soon after its message the holder goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(leaveAfterMs));
            holder->ShutSending();

            ASSERT_TRUE(ReceiveTimeReply(next.get(), kWaitMs)) << "the next host's TIME reply";
            // Up to the head's end of its urgent link.
            Bytes reply;
            while (holder->ReceiveUrgent(&reply, kWaitMs))
                ASSERT_NE(TIME_MAGIC_NUM, ReadU16(reply, 0)) << "a TIME reply reached the holder";
            ASSERT_TRUE(next->SendMainRaw(time));
            ASSERT_TRUE(ReceiveTimeReply(next.get(), kWaitMs)) << "the next host's second TIME reply";
            holder = std::move(next);
        }
    }
}

// A host that leaves only its main link and opens it again beside its
// urgent one, with no other host coming: the urgent answer to what it asks
// at once on the new main reaches it, on the urgent link it kept.
TEST_F(HostLinkTest, AHostThatOpensMainAgainGetsItsUrgentAnswers)
{
    const int kRounds = 4;
    StartMarker();
    const Bytes time = CHostClient::Scrambled(TimeGetRequest());
    m_Host.SetSourceAddress("127.0.0.49");
    ConnectHost(&m_Host);
    for (int round = 0; round < kRounds; ++round) {
        m_Host.CloseMain();
        ASSERT_TRUE(m_Host.ConnectMain(m_pMarker->Address(), kWaitMs)) << round;
        ASSERT_TRUE(m_Host.SendMainRaw(time)) << round;
        ASSERT_TRUE(ReceiveTimeReply(&m_Host, kWaitMs)) << "round " << round << ": the TIME reply on its urgent link";
    }
}

// Hosts in turn from one address, each connecting both links once the one
// before has left, and asking at once a get table on main, a TIME get, a
// get table on urgent (answered on main) and GET_UPTIME: every reply
// arrives, whether or not the head has taken the host's main connection
// when its urgent table is read. Rows: the main link connected first, or
// the urgent one.
class UrgentTableAtConnectTest : public HostLinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UrgentTableAtConnectTest, EveryReplyArrives)
{
    const bool bMainFirst = GetParam();
    const int kHosts = 400;
    StartMarker();
    const Bytes mainTable = CHostClient::Scrambled(KeyTable("TalAskedOnMain"));
    const Bytes time = CHostClient::Scrambled(TimeGetRequest());
    const Bytes urgentTable = CHostClient::Scrambled(KeyTable("TalAskedOnUrgent"));
    const Bytes uptime = CHostClient::Scrambled(Data(DATA_CODE_GET_UPTIME, 0, 0));
    const auto leaves = [&] { return CountOf(ReadHostFile(m_Root.SimFile("eth.log")), "SIOCETHTOOL 17 0\n"); };
    for (int i = 0; i < kHosts; ++i) {
        ASSERT_TRUE(WaitFor([&] { return leaves() >= static_cast<size_t>(i); }, kWaitMs)) << "host " << i - 1 << " left";
        CHostClient host;
        host.SetSourceAddress("127.0.0.47");
        ASSERT_TRUE(bMainFirst ? host.ConnectMain(m_pMarker->Address(), kWaitMs)
                               : host.ConnectUrgent(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(bMainFirst ? host.ConnectUrgent(m_pMarker->Address(), kWaitMs)
                               : host.ConnectMain(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(host.SendMainRaw(mainTable)) << i;
        ASSERT_TRUE(host.SendMainRaw(time)) << i;
        ASSERT_TRUE(host.SendUrgentRaw(urgentTable)) << i;
        ASSERT_TRUE(host.SendUrgentRaw(uptime)) << i;
        bool bTime = false;
        bool bUptime = false;
        ReceiveTimeAndUptime(&host, &bTime, &bUptime, kWaitMs);
        ASSERT_TRUE(bTime && bUptime) << "host " << i << ": the urgent replies";
        Bytes reply;
        bool bMainTable = false;
        bool bUrgentTable = false;
        while (!(bMainTable && bUrgentTable) && host.ReceiveMain(&reply, kWaitMs)) {
            bMainTable = bMainTable || TableKey(reply) == "TalAskedOnMain";
            bUrgentTable = bUrgentTable || TableKey(reply) == "TalAskedOnUrgent";
        }
        ASSERT_TRUE(bMainTable) << "host " << i << ": the table asked on main";
        ASSERT_TRUE(bUrgentTable) << "host " << i << ": the table asked on urgent, answered on main";
    }
}

INSTANTIATE_TEST_SUITE_P(Order, UrgentTableAtConnectTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MainFirst" : "UrgentFirst");
                         });

// Pairs of hosts in turn from one address: the first (urgent, then main)
// asks a get table on urgent for a key of its own and leaves both links at
// once; the second connects main first and asks its own. Wherever the
// first's table meets the head's turnover, no host gets a table of
// another host's key: the first host's goes to it or nowhere.
TEST_F(HostLinkTest, ALeaversUrgentTableReachesNoOtherHost)
{
    const int kPairs = 400;
    StartMarker();
    for (int i = 0; i < kPairs; ++i) {
        const std::string leaverKey = "TalLeaver" + std::to_string(i);
        const std::string nextKey = "TalNext" + std::to_string(i);
        CHostClient leaver;
        leaver.SetSourceAddress("127.0.0.45");
        ASSERT_TRUE(leaver.ConnectUrgent(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(leaver.ConnectMain(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(leaver.SendUrgent(KeyTable(leaverKey))) << i;
        leaver.Close();
        CHostClient next;
        next.SetSourceAddress("127.0.0.45");
        ASSERT_TRUE(next.ConnectMain(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(next.ConnectUrgent(m_pMarker->Address(), kWaitMs)) << i;
        ASSERT_TRUE(next.SendMain(KeyTable(nextKey))) << i;
        ASSERT_TRUE(next.SendUrgent(KeyTable(nextKey + "U"))) << i;
        // Up to its own main table: a misrouted one would come first.
        std::string key;
        Bytes reply;
        while (key != nextKey && next.ReceiveMain(&reply, kWaitMs)) {
            key = TableKey(reply);
            ASSERT_TRUE(key == nextKey || key == nextKey + "U") << "pair " << i << ": the next host got " << key;
        }
        ASSERT_EQ(nextKey, key) << "pair " << i;
    }
}

// Hosts in turn from one address, each with both links: the one before
// sends the first 8 bytes of a FILE_SPACE and leaves both links while the
// next has connected main a moment before (waiting in the backlog) with six
// whole ones sent. The cut bytes are dropped alone, and all six are
// answered to the next host.
TEST_F(HostLinkTest, ACutMessageAtALeaveLeavesTheNextHostsMessagesWhole)
{
    const int kRounds = 200;
    const int kNext = 6;
    StartMarker();
    const Bytes space = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    const Bytes cut(space.begin(), space.begin() + 8);
    Bytes six;
    for (int i = 0; i < kNext; ++i)
        six.insert(six.end(), space.begin(), space.end());
    std::unique_ptr<CHostClient> last(new CHostClient);
    last->SetSourceAddress("127.0.0.46");
    ASSERT_TRUE(last->Connect(m_pMarker->Address(), kWaitMs));
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<CHostClient> next(new CHostClient);
        next->SetSourceAddress("127.0.0.46");
        ASSERT_TRUE(next->ConnectMain(m_pMarker->Address(), kWaitMs)) << round;
        ASSERT_TRUE(next->SendMainRaw(six)) << round;
        ASSERT_TRUE(last->SendMainRaw(cut)) << round;
        last->Close();
        int answered = 0;
        Bytes reply;
        while (answered < kNext && next->ReceiveMain(&reply, kWaitMs))
            answered += ReadU16(reply, 0) == FILE_MAGIC_NUM && ReadU16(reply, 2) == FILE_SUBTYPE_SPACE ? 1 : 0;
        ASSERT_EQ(kNext, answered) << "round " << round;
        ASSERT_TRUE(next->ConnectUrgent(m_pMarker->Address(), kWaitMs)) << round;
        last = std::move(next);
    }
    EXPECT_EQ(std::string::npos, (m_pMarker->Stdout() + m_pMarker->Stderr()).find("flushing the buffers"));
}

class BridgePipeTest : public HostLinkTest {
protected:
    void WritePipe(const char* path, const Bytes& message)
    {
        int fd = open(m_Root.HostPath(path).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << path;
        Bytes s = CHostClient::Scrambled(message);
        ASSERT_EQ(static_cast<ssize_t>(s.size()), write(fd, s.data(), s.size()));
        close(fd);
    }
};

TEST_F(BridgePipeTest, PipeBytesAreHandledLikeHostBytesAndRepliesReachComIn)
{
    StartMarker("StandaloneMode=1\nExternalCommType=1\n");
    ASSERT_TRUE(m_pMarker->WaitForOutput("Ethernet Server ExtComm Thread is", kWaitMs)) << m_pMarker->Stdout();
    int in = open(m_Root.HostPath("/home/com_in").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    const Bytes time = TimeGetRequest();
    WritePipe("/home/com_out", time);
    WritePipe("/home/com_out_urg", Data(DATA_CODE_GET_UPTIME, 0, 0));
    Bytes got;
    ASSERT_TRUE(WaitFor(
        [&] {
            unsigned char buf[256];
            ssize_t n = read(in, buf, sizeof(buf));
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= TIME_HEADER_SIZE + DATA_HEADER_SIZE;
        },
        kWaitMs))
        << Hex(got);
    close(in);
    bool sawUptime = false;
    bool sawTime = false;
    for (size_t at = 0; at + 4 <= got.size();) {
        const uint32_t magic = ReadU16(got, at);
        sawUptime |= magic == DATA_MAGIC_NUM && ReadU16(got, at + 2) == DATA_CODE_GET_UPTIME;
        sawTime |= magic == TIME_MAGIC_NUM;
        at += magic == DATA_MAGIC_NUM ? DATA_HEADER_SIZE : TIME_HEADER_SIZE;
    }
    EXPECT_TRUE(sawUptime) << "unscrambled in /home/com_in: " << Hex(got);
    EXPECT_TRUE(sawTime) << Hex(got);
}

// In standalone mode DATA belongs to the urgent channel: on the main pipe
// it is dropped, and what follows it is still parsed.
TEST_F(BridgePipeTest, DataOnTheMainPipeIsIgnoredInStandaloneMode)
{
    StartMarker("StandaloneMode=1\nExternalCommType=1\n");
    ASSERT_TRUE(m_pMarker->WaitForOutput("Ethernet Server ExtComm Thread is", kWaitMs)) << m_pMarker->Stdout();
    int in = open(m_Root.HostPath("/home/com_in").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    Bytes both = CHostClient::Scrambled(Data(DATA_CODE_IO_ACCESS, IO_ACCESS_READ, 0));
    const Bytes time = TimeGetRequest();
    const Bytes scrambledTime = CHostClient::Scrambled(time);
    both.insert(both.end(), scrambledTime.begin(), scrambledTime.end());
    int out = open(m_Root.HostPath("/home/com_out").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(out, 0);
    ASSERT_EQ(static_cast<ssize_t>(both.size()), write(out, both.data(), both.size()));
    close(out);
    Bytes got;
    ASSERT_TRUE(WaitFor(
        [&] {
            unsigned char buf[256];
            ssize_t n = read(in, buf, sizeof(buf));
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            return got.size() >= TIME_HEADER_SIZE;
        },
        kWaitMs))
        << Hex(got);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unsigned char buf[256];
    ssize_t n = read(in, buf, sizeof(buf));
    if (n > 0)
        got.insert(got.end(), buf, buf + n);
    close(in);
    ASSERT_EQ(static_cast<size_t>(TIME_HEADER_SIZE), got.size()) << "only the time answer: " << Hex(got);
    EXPECT_EQ(TIME_MAGIC_NUM, ReadU16(got, 0));
}

TEST_F(BridgePipeTest, APipeThatIsNoFifoEndsStartUp)
{
    const struct {
        const char* path;
        const char* message;
        bool link;
    } cases[] = {
        {"/home/com_out", "Could not open m_hComm_Out pipe", false},
        {"/home/com_out_urg", "Could not open m_hComm_Out_Urgent pipe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CTempRoot root;
        CMarkerProcess marker(root, false);
        unlink(root.HostPath(c.path).c_str());
        if (c.link) {
            root.WriteFile("/home/target", "");
            ASSERT_EQ(0, symlink(root.HostPath("/home/target").c_str(), root.HostPath(c.path).c_str()));
        } else {
            root.WriteFile(c.path, "");
        }
        ASSERT_TRUE(marker.Start());
        EXPECT_EQ(1, marker.Wait(kWaitMs));
        EXPECT_NE(std::string::npos, marker.Stderr().find(c.message)) << marker.Stderr();
    }
}

TEST_F(BridgePipeTest, AGroupWritableFifoIsMadePrivate)
{
    m_pMarker.reset(new CMarkerProcess(m_Root, false));
    ASSERT_EQ(0, chmod(m_Root.HostPath("/home/com_out").c_str(), 0620));
    ASSERT_TRUE(m_pMarker->Start());
    ConnectHost(&m_Host);
    struct stat st;
    ASSERT_EQ(0, stat(m_Root.HostPath("/home/com_out").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}


// A bridge of our own at /home/korvanecommserver: it notes its words in
// sim/bridge.args and greets the marking program on the urgent pipe, as the
// real one does, then leaves.
class BridgeLaunchTest : public HostLinkTest {
protected:
    void PlaceFakeBridge()
    {
        m_Root.WriteFile("/home/bridge_hello.bin",
                         ToText(CHostClient::Scrambled(Data(DATA_CODE_BRIDGE_HELLO, 0, 0))));
        m_Root.WriteFile("/home/korvanecommserver",
                         "#!/bin/sh\n"
                         "echo \"$*\" >> \"$TALVEX_ROOT/sim/bridge.args\"\n"
                         "cat \"$TALVEX_ROOT/home/bridge_hello.bin\" > \"$TALVEX_ROOT/home/com_out_urg\"\n");
        ASSERT_EQ(0, chmod(m_Root.HostPath("/home/korvanecommserver").c_str(), 0755));
    }
    // The answer to a request, past the copies of bridge messages the host
    // sees on its urgent channel.
    Bytes Answer(const Bytes& request)
    {
        Bytes reply = UrgentRequest(request);
        while (ReadU16(reply, 2) == DATA_CODE_BRIDGE_QUIT && ReceiveAnswer(&m_Host, &reply, kWaitMs)) {
        }
        return reply;
    }
    static std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }
    std::string Launches() const { return ReadHostFile(m_Root.SimFile("bridge.args")); }
    std::string Commands() const { return ReadHostFile(m_Root.SimFile("commands.log")); }
    bool WaitForLaunches(const std::string& text, int timeoutMs)
    {
        return WaitFor([&] { return Launches() == text; }, timeoutMs);
    }
    // type: the key's stored type, or the set is refused.
    void SetParam(uint16_t type, const char* key, uint32_t value)
    {
        ASSERT_TRUE(m_Host.SendMain(ParamTable(PARAM_CODE_SET, {{type, key, U32Bytes(value)}})));
        Bytes reply;
        ASSERT_TRUE(m_Host.ReceiveMain(&reply, kWaitMs)) << key;
        ASSERT_EQ(type, ParamEntries(reply).at(0).type) << key << " stored";
    }
    // What reached /home/com_in within the time, unscrambled as it came.
    Bytes ReadComIn(int fd, size_t want, int timeoutMs)
    {
        Bytes got;
        WaitFor(
            [&] {
                unsigned char buf[256];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0)
                    got.insert(got.end(), buf, buf + n);
                return got.size() >= want;
            },
            timeoutMs);
        return got;
    }
};

TEST_F(BridgeLaunchTest, StandaloneModbusStartsTheBridgeAndShutdownStopsIt)
{
    PlaceFakeBridge();
    StartMarker("StandaloneMode=1\nExternalCommType=2\n");
    const auto started = Clock::now();
    ASSERT_TRUE(WaitForLaunches("server modbus\n", kWaitMs)) << Launches() << m_pMarker->Stdout();
    // Ten times what an idle machine needs.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 10 * 1.0);
    ConnectHost(&m_Host);
    EXPECT_EQ("73 34 26 00 43 00 00 00 02 00 00 00", Hex(UrgentRequest(Data(DATA_CODE_COMM_SETTINGS, 0, 0))));
    EXPECT_EQ(std::string::npos, Commands().find("killkc")) << "not while the link is up";
    EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
    m_pMarker.reset();
    EXPECT_NE(std::string::npos, Commands().find("killkc\n")) << "at shutdown";
}

TEST_F(BridgeLaunchTest, ACommTypeChangeQuitsTheBridgeAndStartsItAsTextClient)
{
    PlaceFakeBridge();
    StartMarker("StandaloneMode=1\nExternalCommType=2\n");
    ASSERT_TRUE(WaitForLaunches("server modbus\n", kWaitMs)) << Launches();
    ConnectHost(&m_Host);
    int in = open(m_Root.HostPath("/home/com_in").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    // The settings message alone changes the store, not the running bridge.
    EXPECT_EQ(1u, ReadU32(Answer(SystemParam(DATA_CODE_SET_SYSTEM_PARAM, "ExternalCommType", "4")), 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ("server modbus\n", Launches());
    ReadComIn(in, 1u << 20, 0);

    SetParam(PARAM_TYPE_INT2, "ExternalCommType", 4);
    ASSERT_TRUE(WaitForLaunches("server modbus\nclient smart\n", kWaitMs)) << Launches() << m_pMarker->Stdout();
    const Bytes quit = ReadComIn(in, DATA_HEADER_SIZE, kWaitMs);
    close(in);
    EXPECT_NE(std::string::npos, Hex(quit).find("73 34 27 00 00 00 00 00 00 00 00 00")) << Hex(quit);
    EXPECT_EQ("73 34 26 00 43 00 00 00 04 00 00 00", Hex(Answer(Data(DATA_CODE_COMM_SETTINGS, 0, 0))));
    EXPECT_EQ(std::string::npos, Commands().find("killkc")) << "a restart quits, it does not kill";
}

TEST_F(BridgeLaunchTest, LeavingStandaloneQuitsTheBridgeAndStopsThePipeReaders)
{
    PlaceFakeBridge();
    StartMarker("StandaloneMode=1\nExternalCommType=2\n");
    ASSERT_TRUE(WaitForLaunches("server modbus\n", kWaitMs)) << Launches();
    ConnectHost(&m_Host);
    int in = open(m_Root.HostPath("/home/com_in").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    SetParam(PARAM_TYPE_BOOL, "StandaloneMode", 0);
    ASSERT_TRUE(m_pMarker->WaitForOutput("Setting up for KorComm Server...", kWaitMs)) << m_pMarker->Stdout();
    const Bytes quit = ReadComIn(in, DATA_HEADER_SIZE, kWaitMs);
    close(in);
    EXPECT_EQ("73 34 27 00 00 00 00 00 00 00 00 00", Hex(quit));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ("server modbus\n", Launches()) << "not started again";
    // The quit went to the host's urgent channel too.
    EXPECT_EQ("73 34 19 00 04 00 00 00 83 18 00 00", Hex(Answer(Data(DATA_CODE_GET_HEAD_STATUS, 0, 0))))
        << "served, no longer standalone";
    EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
    m_pMarker.reset();
    EXPECT_EQ(std::string::npos, Commands().find("killkc")) << "a bridge that quit is not killed";
}

}  // namespace

namespace {

// A host waiting for the link asks before it is admitted: once the holder
// leaves, both its channels are admitted together, so the answer on the
// urgent channel to what it asked on either reaches it.
TEST_F(HostLinkTest, AWaitingHostsRequestsAreAnsweredOnceItHasTheLink)
{
    const Bytes timeGet = TimeGetRequest();
    const struct {
        const char* name;
        bool bMain;
        Bytes request;
        uint16_t magic;
        uint16_t code;
    } cases[] = {
        {"TIME get on main", true, timeGet, TIME_MAGIC_NUM, 0},
        {"GET_UPTIME on urgent", false, Data(DATA_CODE_GET_UPTIME, 0, 0), DATA_MAGIC_NUM, DATA_CODE_GET_UPTIME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(m_Root.SimFile("eth.log").c_str());
        StartMarker();
        CHostClient holder;
        holder.SetSourceAddress("127.0.0.21");
        ASSERT_TRUE(holder.ConnectMain(m_pMarker->Address(), kWaitMs));
        ASSERT_TRUE(WaitFor([&] { return ReadHostFile(m_Root.SimFile("eth.log")) == "SIOCETHTOOL 17 1\n"; }, kWaitMs))
            << "the holder has the main channel";

        CHostClient waiting;
        waiting.SetSourceAddress("127.0.0.22");
        ASSERT_TRUE(waiting.ConnectUrgent(m_pMarker->Address(), kWaitMs));
        ASSERT_TRUE(m_pMarker->WaitForOutput("Host 127.0.0.22 waits", kWaitMs)) << m_pMarker->Stdout();
        ASSERT_TRUE(waiting.ConnectMain(m_pMarker->Address(), kWaitMs));
        ASSERT_TRUE(c.bMain ? waiting.SendMain(c.request) : waiting.SendUrgent(c.request));
        holder.Close();
        Bytes reply;
        bool answered = false;
        while (!answered && waiting.ReceiveUrgentReply(&reply, kWaitMs))
            answered = ReadU16(reply, 0) == c.magic && (c.magic != DATA_MAGIC_NUM || ReadU16(reply, 2) == c.code);
        EXPECT_TRUE(answered) << m_pMarker->Stdout() << m_pMarker->Stderr();
        waiting.Close();
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
    }
}

}  // namespace
