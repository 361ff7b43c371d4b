// The user function's code, from the marking program's settings and from the
// configuration file: a code the bridge serves itself (3, 4, 6, 16) or no
// request code at all is refused and the code before it kept.
#include "ModbusFixture.h"
#include "WaitUntil.h"

namespace {

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ModbusUserFunctionCodeTest : public ModbusProgramTest {
protected:
    size_t Refusals() const { return Count(m_pBridge->Stderr(), "ModbusUserFunction "); }
    // Sub-command 99 is unknown: served, it is answered 121 with the user
    // function's code.
    bool Serves(CModbusPeer& peer, int iFunction)
    {
        Bytes want = Hex("01 00 0063 79 00");
        want[1] = static_cast<unsigned char>(iFunction);
        return Ask(peer, UserRequest(9, iFunction, 99, 0, {})) == want;
    }
    // A read of the uptime registers waits for the marking program's answer,
    // which must come back as a read response.
    void ExpectUptimeRead(CModbusPeer& peer)
    {
        ASSERT_TRUE(peer.Send(ReadRequest(2, 32, 2)));
        ASSERT_EQ(DataMessage(DATA_CODE_GET_UPTIME, 0, 0), NextUrgent(kWaitMs));
        ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_GET_UPTIME, 0x01020304, 0)));
        EXPECT_EQ(Hex("0002 0000 0007 01 03 04 0102 0304"), peer.Receive(kWaitMs));
    }
};

TEST_F(ModbusUserFunctionCodeTest, TheMarkingProgramsSettingsTakeOnlyAUsableCode)
{
    struct SCase {
        uint32_t code;
        int served;  // the user function afterwards
    } cases[] = {{3, 67}, {4, 67}, {6, 67}, {16, 67}, {323, 67}, {0, 67}, {0xFFFFFFFF, 67}, {70, 70}, {3, 70}};
    CModbusPeer peer(m_Address);
    size_t refused = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_COMM_SETTINGS, c.code, 1)));
        if (static_cast<int>(c.code) == c.served) {
            EXPECT_TRUE(WaitUntil([&] { return Serves(peer, c.served); }));
        } else {
            ++refused;
            EXPECT_TRUE(WaitUntil([&] { return Refusals() == refused; })) << m_pBridge->Stderr();
            EXPECT_TRUE(Serves(peer, c.served));
        }
        ExpectUptimeRead(peer);
    }
    EXPECT_EQ(refused, Refusals()) << "one line for each refusal";
}

class ModbusConfiguredUserFunctionTest : public ModbusUserFunctionCodeTest {
protected:
    void BeforeStart() override { m_Root.WriteFile("/home/talvex.config", "\tModbusUserFunction=3\n"); }
};

TEST_F(ModbusConfiguredUserFunctionTest, ARefusedCodeInTheFileLeavesTheDefault)
{
    CModbusPeer peer(m_Address);
    EXPECT_TRUE(Serves(peer, 67));
    ExpectUptimeRead(peer);
    EXPECT_EQ(1u, Refusals()) << m_pBridge->Stderr();
}

}  // namespace
