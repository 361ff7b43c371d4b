// korvanecommserver "server modbus" as a Modbus master and the marking
// program see it: raw frames, mbpoll and libmodbus on the socket side, the
// fake marking program on the pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <modbus.h>
#include <thread>

#include "BridgeProcess.h"
#include "FakeMarker.h"
#include "HostProtocol.h"
#include "ModbusPeer.h"

namespace {

using namespace std::chrono;

class ModbusProgramTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        m_Root.MakeDir("/filestore");
        m_pMarker.reset(new CFakeMarker(m_Root));
        m_pBridge.reset(new CBridgeProcess(m_Root, m_Address, {"server", "modbus"}));
        ASSERT_TRUE(m_pMarker->WaitForUrgent(2, 5000)) << m_pBridge->Stderr();
        ASSERT_TRUE(m_pMarker->WaitForComIn(2000));
        m_nUrgent = 2;
    }
    void TearDown() override
    {
        m_pMarker->Send(DataMessage(DATA_CODE_BRIDGE_QUIT, 0, 0));
        EXPECT_EQ(0, m_pBridge->WaitExit(3000)) << m_pBridge->Stderr();
        m_pBridge.reset();
        m_pMarker.reset();
    }
    // The next message on the urgent (or main) pipe, or empty.
    Bytes NextUrgent(int iMillis = 2000)
    {
        if (!m_pMarker->WaitForUrgent(m_nUrgent + 1, iMillis))
            return {};
        return m_pMarker->Urgent()[m_nUrgent++];
    }
    Bytes NextMain(int iMillis = 2000)
    {
        if (!m_pMarker->WaitForMain(m_nMain + 1, iMillis))
            return {};
        return m_pMarker->Main()[m_nMain++];
    }
    bool NothingSent(int iMillis = 200)
    {
        std::this_thread::sleep_for(milliseconds(iMillis));
        return m_pMarker->Urgent().size() == m_nUrgent && m_pMarker->Main().size() == m_nMain;
    }
    // Sends the request and returns the reply's bytes after the MBAP header.
    Bytes Ask(CModbusPeer& peer, const Bytes& request)
    {
        EXPECT_TRUE(peer.Send(request));
        Bytes reply = peer.Receive();
        EXPECT_GE(reply.size(), 7u) << "no reply to " << ToHex(request);
        if (reply.size() < 7)
            return {};
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), Bytes(reply.begin(), reply.begin() + 4));
        return Bytes(reply.begin() + 6, reply.end());
    }

    std::string m_Address = UniqueLoopbackAddress();
    std::unique_ptr<CFakeMarker> m_pMarker;
    std::unique_ptr<CBridgeProcess> m_pBridge;
    size_t m_nUrgent = 0;
    size_t m_nMain = 0;
};

Bytes Data(uint16_t code, uint32_t word1, uint32_t word2)
{
    Bytes m(DATA_HEADER_SIZE);
    EncodeDataHeader(m.data(), SDataHeader{code, word1, word2});
    return m;
}

Bytes ReadRequest(uint16_t transaction, int address, int count)
{
    return Request(transaction, 3, {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                                    static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)});
}

Bytes WriteRequest(uint16_t transaction, int address, int value)
{
    return Request(transaction, 6, {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                                    static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)});
}

Bytes WriteTextRequest(uint16_t transaction, int address, const std::string& text)
{
    Bytes values(text.begin(), text.end());
    const int count = static_cast<int>((values.size() + 1) / 2);
    values.resize(2 * count, 0);
    Bytes data = {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address), 0,
                  static_cast<unsigned char>(count), static_cast<unsigned char>(2 * count)};
    data.insert(data.end(), values.begin(), values.end());
    return Request(transaction, 16, data);
}

std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    return out;
}

TEST_F(ModbusProgramTest, UnknownFunctionIsRefusedAndTheConnectionServesOn)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(Request(1, 1, {0, 0, 0, 1})));
    EXPECT_EQ(Hex("0001 0000 0003 01 81 01"), peer.Receive());
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(peer, ReadRequest(2, 4, 1))) << "the next request is answered";
    peer.Close();

    const std::string out = RunCommand("mbpoll -m tcp -t 0 -a 1 -r 1 -c 1 -1 " + m_Address);
    EXPECT_NE(std::string::npos, out.find("Illegal function")) << out;
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusProgramTest, TemperatureReadWaitsForTheMarkingProgram)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(ReadRequest(7, 36, 4)));
    EXPECT_EQ(Hex("73 34 1A 00 0000 0000 0000 0000"), NextUrgent());
    EXPECT_TRUE(peer.Silent(100)) << "no answer before the marking program's";
    ASSERT_TRUE(m_pMarker->Send(Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01")));
    Bytes reply = peer.Receive();
    ASSERT_EQ(17u, reply.size());
    EXPECT_EQ(Hex("01 03 08 01 04 00 FA 00 00 00 00"), Bytes(reply.begin() + 6, reply.end()));
}

TEST_F(ModbusProgramTest, RefusedRegisterRequestsSendNothingToTheMarkingProgram)
{
    struct SCase {
        Bytes request;
        const char* reply;
    } cases[] = {
        {ReadRequest(1, 37, 1), "01 83 02"},
        {ReadRequest(2, 0, 126), "01 83 03"},
        {ReadRequest(3, 0, 0), "01 83 03"},
        {ReadRequest(4, 504, 20), "01 83 02"},  // names are written, not read
        {ReadRequest(5, 1200, 40), "01 83 02"},  // beyond the image
        {WriteRequest(6, 4, 3), "01 86 03"},
        {WriteRequest(7, 100, 1), "01 86 02"},
        {ReadRequest(8, 592, 1), "01 83 03"},  // no object or property name yet
    };
    CModbusPeer peer(m_Address);
    for (const SCase& c : cases) {
        SCOPED_TRACE(ToHex(c.request));
        EXPECT_EQ(Hex(c.reply), Ask(peer, c.request));
    }
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(Hex("01 03 02 0023"), Ask(peer, ReadRequest(9, 102, 1))) << "KorError 35 from the property read";
}

TEST_F(ModbusProgramTest, OutputWriteIsEchoedAfterTheAnswer)
{
    CModbusPeer peer(m_Address);
    const Bytes request = WriteRequest(3, 2, 5);
    ASSERT_TRUE(peer.Send(request));
    EXPECT_EQ(Hex("73 34 18 00 02 00 00 00 00 05 00 00"), NextUrgent());
    EXPECT_TRUE(peer.Silent(100));
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_IO_ACCESS, 2, 0x0500)));
    EXPECT_EQ(request, peer.Receive());
}

TEST_F(ModbusProgramTest, StartMarkingThenTheEndOfMarkRecordFillsTheImage)
{
    CModbusPeer peer(m_Address);
    const Bytes request = WriteRequest(4, 4, 1);
    ASSERT_TRUE(peer.Send(request));
    EXPECT_EQ(Hex("53 34 0A 00 " + std::string(32, '0')), NextMain());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 5)));
    EXPECT_EQ(request, peer.Receive());
    ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({0, 5, 0x25, 5, 0x1E, 0x28})));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(Hex("01 03 1C 0000 0000 0005 0000 0005 0000 0025 0000 001E 0000 0028 0000 0000 0000"),
              Ask(peer, ReadRequest(5, 4, 14)));
}

TEST_F(ModbusProgramTest, FileNameWriteLoadsTheFileAndNeedsItsTerminator)
{
    CModbusPeer peer(m_Address);
    const Bytes request = WriteTextRequest(5, 256, std::string("A.mkh\0", 6));
    ASSERT_TRUE(peer.Send(request));
    EXPECT_EQ(Hex("53 34 09 00 0000 0000 0000 0600 " + std::string(16, '0') + "41 2E 6D 6B 68 00"), NextMain());
    EXPECT_TRUE(peer.Silent(100));
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_OPEN, 1, 0)));
    EXPECT_EQ(Hex("0005 0000 0006 01 10 0100 0003"), peer.Receive());

    EXPECT_EQ(Hex("01 90 03"), Ask(peer, WriteTextRequest(6, 256, "A.mkhx")));
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(Hex("01 03 02 002D"), Ask(peer, ReadRequest(7, 102, 1)));
}

}  // namespace
