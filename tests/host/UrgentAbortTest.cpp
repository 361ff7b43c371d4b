// An abort on the urgent channel while the host's main channel is full,
// through the real talvexmarker: a mark runs until aborted, the host keeps
// reading urgent but takes nothing on main, and asks parameter tables on
// urgent, whose replies go on main. The abort is served at once; the
// tables' replies wait for the host and then arrive whole and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "HostSessionTest.h"

namespace {

// One host link as this test drives it; each row of the table brings its own.
class CAbortLink {
public:
    virtual ~CAbortLink() = default;
    // Starts the program on the root (target path, these configuration
    // lines) into *pMarker and connects a host whose main channel takes
    // little at a time.
    virtual bool Start(const CTempRoot& root, const std::string& config, std::unique_ptr<CMarkerProcess>* pMarker) = 0;
    virtual bool SendMain(const Bytes& message) = 0;
    // One whole message, however the link carries it.
    virtual bool SendUrgent(const Bytes& message) = 0;
    // The next whole message of the channel, unscrambled; status frames too.
    virtual bool ReceiveUrgent(Bytes* pMessage, int timeoutMs) = 0;
    virtual bool ReceiveMain(Bytes* pMessage, int timeoutMs) = 0;
};

class CEthernetAbortLink : public CAbortLink {
public:
    bool Start(const CTempRoot& root, const std::string& config, std::unique_ptr<CMarkerProcess>* pMarker) override
    {
        root.WriteFile("/home/talvex.config", ConfigFileText(config));
        pMarker->reset(new CMarkerProcess(root, true));
        m_Host.SetMainReceiveBuffer(4096);
        Bytes frame;
        return (*pMarker)->Start() && m_Host.Connect((*pMarker)->Address(), kWaitMs) &&
               m_Host.ReceiveUrgent(&frame, kWaitMs);
    }
    bool SendMain(const Bytes& message) override { return m_Host.SendMain(message); }
    bool SendUrgent(const Bytes& message) override { return m_Host.SendUrgent(message); }
    bool ReceiveUrgent(Bytes* pMessage, int timeoutMs) override { return m_Host.ReceiveUrgent(pMessage, timeoutMs); }
    bool ReceiveMain(Bytes* pMessage, int timeoutMs) override { return m_Host.ReceiveMain(pMessage, timeoutMs); }

private:
    CHostClient m_Host;
};

struct SLinkRow {
    const char* name;
    std::function<std::unique_ptr<CAbortLink>()> make;
    // Tables whose replies are more than the link's main channel holds.
    int filling;
};

void PrintTo(const SLinkRow& row, std::ostream* os) { *os << row.name; }

// The key of table i, long enough that each reply takes about 8 KB of main
// (a table on urgent is at most 8 KB).
std::string KeyOf(int i)
{
    char number[16];
    snprintf(number, sizeof(number), "Seq%05d", i);
    return number + std::string(8000, 'K');
}

// A PARAM get of one text key the head does not know: it answers "NUL".
Bytes TextGet(const std::string& key) { return ParamTable(PARAM_CODE_GET, {{PARAM_TYPE_TEXT, key, Bytes(4, 0)}}); }

class UrgentAbortTest : public CHostSessionTest, public ::testing::WithParamInterface<SLinkRow> {
protected:
    void SetUp() override { m_pLink = GetParam().make(); }
    void TearDown() override
    {
        CHostSessionTest::TearDown();
        m_pLink.reset();
    }
    // The next urgent message of the code, and when it came.
    bool UrgentOf(uint16_t code, Clock::time_point* pWhen)
    {
        const Clock::time_point end = Clock::now() + kWaitDeadline;
        Bytes m;
        while (Clock::now() < end && m_pLink->ReceiveUrgent(&m, kWaitMs))
            if (ReadU16(m, 0) == DATA_MAGIC_NUM && ReadU16(m, 2) == code) {
                *pWhen = Clock::now();
                return true;
            }
        return false;
    }
    // The next parameter table on main; the other messages are passed over.
    bool NextTable(Bytes* pTable)
    {
        while (m_pLink->ReceiveMain(pTable, kWaitMs))
            if (ReadU16(*pTable, 0) == PARAM_MAGIC_NUM)
                return true;
        return false;
    }

    std::unique_ptr<CAbortLink> m_pLink;
};

TEST_P(UrgentAbortTest, AnUrgentAbortIsServedAtOnceWhateverMainHolds)
{
    const int kFilling = GetParam().filling;
    const int kTables = kFilling + 20;
    ASSERT_TRUE(m_pLink->Start(m_Root, kField, &m_pMarker));
    Bytes lens(LENS_SIZE);
    EncodeLens(lens.data(), SLens{0, 0, 0, 0, 0, 100, 100, 0, 300});
    ASSERT_TRUE(m_pLink->SendMain(lens));
    Bytes spot(ENTITY_SPOT_PAYLOAD);
    EncodeSpot(spot.data(), SSpot{0.2f, 0.2f, 0xFFFFFFFFu});
    ASSERT_TRUE(m_pLink->SendMain(BlockEntity(ENTITY_SPOT, StreamBlock(ENTITY_MODE_LASER_ON, 3000, 0, 0), spot)));
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the spot dwells until aborted";

    for (int i = 0; i < kFilling; ++i)
        ASSERT_TRUE(m_pLink->SendUrgent(TextGet(KeyOf(i)))) << "table " << i;
    // Answered once every table before it was taken: main is full now.
    Clock::time_point answered;
    ASSERT_TRUE(m_pLink->SendUrgent(DataMessage(DATA_CODE_GET_UPTIME, 0, 0)));
    ASSERT_TRUE(UrgentOf(DATA_CODE_GET_UPTIME, &answered)) << "urgent is served while main is full";
    // A few more queue behind main, then the abort.
    for (int i = kFilling; i < kTables; ++i)
        ASSERT_TRUE(m_pLink->SendUrgent(TextGet(KeyOf(i)))) << "table " << i;
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(m_pLink->SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
    Clock::time_point reported;
    ASSERT_TRUE(UrgentOf(DATA_CODE_ABORT_MARK, &reported)) << "the abort report";
    EXPECT_LT(reported - asked, std::chrono::milliseconds(1000)) << "the abort waited behind main";
    const size_t lit = PoweredPackets();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lit, PoweredPackets()) << "the mark stopped";

    // The host reads main again: every reply, whole and in order.
    Bytes table;
    for (int i = 0; i < kTables; ++i) {
        ASSERT_TRUE(NextTable(&table)) << "reply " << i;
        ASSERT_EQ(ReadU16(table, 6), table.size());
        const std::vector<ParamEntry> entries = ParamEntries(table);
        ASSERT_EQ(1u, entries.size()) << "reply " << i;
        ASSERT_EQ(KeyOf(i), entries[0].name) << "reply " << i;
    }
}

// A host that asks on urgent for more than the head holds for it on main,
// and takes nothing there, loses its link, never a reply: what it gets of
// main is every reply up to one, in order, and nothing after.
TEST_P(UrgentAbortTest, AHostThatTakesNothingOfWhatItAsksLosesItsLinkNotAReply)
{
    // What the head holds for a host on one channel at most, in tables.
    const int kTables = (8 << 20) / 8000 + GetParam().filling;
    ASSERT_TRUE(m_pLink->Start(m_Root, kField, &m_pMarker));
    // Once the link ends the head takes no more.
    for (int i = 0; i < kTables && m_pLink->SendUrgent(TextGet(KeyOf(i))); ++i) {
    }
    ASSERT_TRUE(m_pMarker->WaitForOutput("its link ends", kWaitMs)) << m_pMarker->Stdout();
    Bytes table;
    int got = 0;
    while (NextTable(&table)) {
        const std::vector<ParamEntry> entries = ParamEntries(table);
        ASSERT_EQ(1u, entries.size()) << "reply " << got;
        ASSERT_EQ(KeyOf(got), entries[0].name) << "reply " << got;
        ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, kTables) << "the rest went nowhere";
}

// Ethernet: about 4.8 MB of replies, more than the head's socket queue takes
// at its largest (half of 4 MB) and the host's buffer.
INSTANTIATE_TEST_SUITE_P(Links, UrgentAbortTest,
                         ::testing::Values(SLinkRow{"Ethernet", [] { return std::make_unique<CEthernetAbortLink>(); }, 600}),
                         [](const ::testing::TestParamInfo<SLinkRow>& info) { return std::string(info.param.name); });

}  // namespace
