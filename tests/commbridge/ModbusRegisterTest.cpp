// The name, value and time fields of the register image written and read by
// a master: what reaches the marking program and what the master is answered.
#include "ModbusFixture.h"

namespace {

class ModbusRegisterTest : public ModbusProgramTest {
protected:
    // A FC 16 request at address with the bytes as given (padded to whole registers).
    static Bytes WriteBytes(uint16_t transaction, int address, const std::string& bytes)
    {
        return WriteTextRequest(transaction, address, bytes);
    }
    static Bytes Echo(int address, int count)
    {
        // The reply to function 16 gives the address and the number of registers, not the data.
        return {0x01, 0x10, static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
    }
    // A reply as the peer receives it, MBAP header first.
    static Bytes Framed(uint16_t transaction, const Bytes& reply)
    {
        // The length's high byte is fixed at 0, which suits replies of up to 255 bytes.
        Bytes frame = {static_cast<unsigned char>(transaction >> 8), static_cast<unsigned char>(transaction), 0, 0, 0,
                       static_cast<unsigned char>(reply.size())};
        frame.insert(frame.end(), reply.begin(), reply.end());
        return frame;
    }
    static Bytes FileRequest(uint16_t subtype, const std::string& block)
    {
        Bytes m = FileMessage(subtype, 0, 0, Bytes(block.begin(), block.end()));
        // FileMessage builds the marking program's side, with 0 in the third header field. The
        // bridge's requests carry 1 there, so the header is written again over the same data.
        EncodeFileHeader(m.data(), SFileHeader{subtype, 0, 1, static_cast<uint16_t>(block.size()), 0, 0});
        return m;
    }
    static Bytes DataText(uint16_t code, uint32_t word1, const std::string& text)
    {
        // The second word is the length of the text that follows, terminators included.
        Bytes m = DataMessage(code, word1, static_cast<uint32_t>(text.size()));
        m.insert(m.end(), text.begin(), text.end());
        return m;
    }
};

// The lengths count the closing zero, which the strings must keep: the bridge sends the texts on
// one behind the other, and the zeros are what separates them.
const std::string kObject("Obj\0", 4), kProperty("Prop\0", 5), kValue("42\0", 3);

TEST_F(ModbusRegisterTest, PropertyNamesThenValueEditTheProperty)
{
    CModbusPeer peer(m_Address);
    EXPECT_EQ(Echo(504, 2), Ask(peer, WriteBytes(1, 504, kObject)));
    EXPECT_EQ(Echo(544, 3), Ask(peer, WriteBytes(2, 544, kProperty)));
    EXPECT_TRUE(NothingSent()) << "names are only kept";

    const Bytes edit = WriteBytes(3, 592, kValue);
    ASSERT_TRUE(peer.Send(edit));
    // The value write sends the two names kept from the earlier requests together with the new
    // value. "42" and its zero are three bytes, padded to the two registers that the reply counts.
    EXPECT_EQ(FileRequest(FILE_SUBTYPE_SET_PROPERTY, kObject + kProperty + kValue), NextMessage());
    EXPECT_TRUE(peer.Silent(100));
    // The last number tells whether the edit was made: 1 here gives the echo, and 0 in the next
    // test gives exception 3.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_SET_PROPERTY, 2, 1)));
    EXPECT_EQ(Framed(3, Echo(592, 2)), peer.Receive());

    ASSERT_TRUE(peer.Send(ReadRequest(4, 592, 2)));
    EXPECT_EQ(FileRequest(FILE_SUBTYPE_GET_PROPERTY, kObject + kProperty), NextMessage());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_GET_PROPERTY, 2, 1, {'7', '5', 0})));
    // "75" and its zero fill three of the four bytes asked for; the remaining one is zero.
    EXPECT_EQ(Hex("0004 0000 0007 01 03 04 3735 0000"), peer.Receive());
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(peer, ReadRequest(5, 102, 1)));
}

TEST_F(ModbusRegisterTest, OneBlockAt504CarriesObjectPropertyAndValue)
{
    // The offsets in the block are the differences of the field addresses, taken as bytes: 544 -
    // 504 is 40 and 592 - 504 is 88. The zeros that fill up each field are not sent on; the
    // message holds the three texts with one terminator each.
    std::string block(40 + 48 + 4, '\0');
    block.replace(0, 3, "Obj");
    block.replace(40, 4, "Prop");
    block.replace(88, 2, "42");
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(WriteBytes(1, 504, block)));
    EXPECT_EQ(FileRequest(FILE_SUBTYPE_SET_PROPERTY, kObject + kProperty + kValue), NextMessage());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_SET_PROPERTY, 2, 0)));
    EXPECT_EQ(Hex("0001 0000 0003 01 90 03"), peer.Receive()) << "no such property";
    EXPECT_EQ(Hex("01 03 02 0023"), Ask(peer, ReadRequest(2, 102, 1)));
}

TEST_F(ModbusRegisterTest, ParameterNameThenValueSetsAndReadsTheParameter)
{
    const std::string name("Name\0", 5), value("on\0", 3);
    CModbusPeer peer(m_Address);
    EXPECT_EQ(Echo(768, 3), Ask(peer, WriteBytes(1, 768, name)));
    EXPECT_TRUE(NothingSent());

    ASSERT_TRUE(peer.Send(WriteBytes(2, 856, value)));
    EXPECT_EQ(DataText(DATA_CODE_SET_SYSTEM_PARAM, 1, name + value), NextMessage());
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_SET_SYSTEM_PARAM, 1, 0)));
    EXPECT_EQ(Framed(2, Echo(856, 2)), peer.Receive());

    // The parameter name is written once at the start and still applies to this read and to the
    // second value write below.
    ASSERT_TRUE(peer.Send(ReadRequest(3, 856, 2)));
    EXPECT_EQ(DataText(DATA_CODE_GET_SYSTEM_PARAM, 1, name), NextMessage());
    ASSERT_TRUE(m_pMarker->Send(DataText(DATA_CODE_GET_SYSTEM_PARAM, 1, std::string("off\0", 4))));
    EXPECT_EQ(Hex("0003 0000 0007 01 03 04 6F66 6600"), peer.Receive());

    // A refused value: KorError 39 and exception 3, and the value (it may
    // be a password) is printed nowhere.
    const std::string secret("s3cr3t-value\0", 13);
    ASSERT_TRUE(peer.Send(WriteBytes(4, 856, secret)));
    EXPECT_EQ(DataText(DATA_CODE_SET_SYSTEM_PARAM, 1, name + secret), NextMessage());
    ASSERT_TRUE(m_pMarker->Send(DataMessage(DATA_CODE_SET_SYSTEM_PARAM, 0, 0)));
    EXPECT_EQ(Hex("0004 0000 0003 01 90 03"), peer.Receive());
    EXPECT_EQ(Hex("01 03 02 0027"), Ask(peer, ReadRequest(5, 102, 1)));
    EXPECT_EQ(std::string::npos, (m_pBridge->Stdout() + m_pBridge->Stderr()).find("s3cr3t"));
}

TEST_F(ModbusRegisterTest, TextWritesThatAreRefusedSendNothing)
{
    struct SCase {
        int address;
        std::string bytes;
        const char* reply;
        int korError;
    } cases[] = {
        {504, "Obj!", "01 90 03", 45},                      // no terminator
        {544, "Prop", "01 90 03", 45},
        {592, std::string("42\0", 3), "01 90 03", 37},      // no object or property name yet
        {768, "Name", "01 90 03", 45},
        {856, std::string("on\0", 3), "01 90 03", 39},      // no parameter name yet
        {504, std::string(42, 'x'), "01 90 03", 45},
        {592, std::string(162, 'x'), "01 90 02", 0},       // larger than the field
        {856, std::string(162, 'x'), "01 90 02", 0},
        {100, std::string("ab\0", 3), "01 90 02", 0},      // no field there
    };
    // No name is accepted in any of these cases, and the two value writes that expect "no name
    // yet" depend on that.
    CModbusPeer peer(m_Address);
    uint16_t transaction = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + " " + std::to_string(c.bytes.size()));
        EXPECT_EQ(Hex(c.reply), Ask(peer, WriteBytes(transaction++, c.address, c.bytes)));
        // The code is read before the next case can replace it. A 0 in the table means that
        // register 102 is not looked at.
        if (c.korError) {
            EXPECT_EQ(Bytes({0x01, 0x03, 0x02, 0x00, static_cast<unsigned char>(c.korError)}),
                      Ask(peer, ReadRequest(transaction++, 102, 1)));
        }
    }
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusRegisterTest, TimeWriteSetsTheHeadsClockAndReadsBack)
{
    // 2031-03-05 06:07:08, a Wednesday.
    const Bytes fields = Hex("07EF 0003 0003 0005 0006 0007 0008 0000");
    // Address 64, eight registers and 16 bytes of data, the fixed part of a function 16 request.
    Bytes data = {0x00, 0x40, 0x00, 0x08, 0x10};
    data.insert(data.end(), fields.begin(), fields.end());
    CModbusPeer peer(m_Address);
    EXPECT_EQ(Echo(64, 8), Ask(peer, Request(1, 16, data)));
    EXPECT_TRUE(NothingSent()) << "the head's own clock, not the marking program's";
    // Six registers stop at the minute. The seconds and what follows them are left out because the
    // clock keeps running between the write and the read.
    const Bytes read = Ask(peer, ReadRequest(2, 64, 6));
    ASSERT_EQ(15u, read.size());
    EXPECT_EQ(Hex("01 03 0C 07EF 0003 0003 0005 0006 0007"), read) << "the clock runs on from the set time";
    // Two of the eight time registers, year and month, are not accepted by themselves.
    EXPECT_EQ(Hex("01 90 03"), Ask(peer, Request(3, 16, {0x00, 0x40, 0x00, 0x02, 0x04, 0x07, 0xEF, 0x00, 0x03})));
}

}  // namespace
