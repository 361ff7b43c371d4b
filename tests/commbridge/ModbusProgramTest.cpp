// korvanecommserver "server modbus" as a Modbus master and the marking
// program see it: raw frames, mbpoll and libmodbus on the socket side, the
// fake marking program on the pipes.
#include <modbus.h>

#include "ModbusFixture.h"

namespace {

using namespace std::chrono;

// Function 1 comes back as 81, the function with its high bit set, followed by exception 1. The
// read on the same connection shows that the refusal did not cost the peer its session.
TEST_F(ModbusProgramTest, UnknownFunctionIsRefusedAndTheConnectionServesOn)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(Request(1, 1, {0, 0, 0, 1})));
    EXPECT_EQ(Hex("0001 0000 0003 01 81 01"), peer.Receive());
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(peer, ReadRequest(2, 4, 1))) << "the next request is answered";
    peer.Close();

    // Type 0 makes mbpoll read coils, which is function 1 again, this time from an independent
    // client.
    const std::string out = RunCommand("mbpoll -m tcp -t 0 -a 1 -r 1 -c 1 -1 " + m_Address);
    EXPECT_NE(std::string::npos, out.find("Illegal function")) << out;
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusProgramTest, AFrameOfAnotherProtocolIsSkippedUnanswered)
{
    CModbusPeer peer(m_Address);
    uint16_t tid = 1;
    for (uint16_t protocol : {5, 1, 65535}) {
        SCOPED_TRACE(protocol);
        // Apart from the protocol field this is a good read of register 102, and the same read is
        // answered two lines below. The silence can therefore come from bytes 2 and 3 alone. The
        // values 5 and 65535 try the low byte by itself and both bytes together.
        Bytes frame = ReadRequest(tid++, 102, 1);
        frame[2] = static_cast<unsigned char>(protocol >> 8);
        frame[3] = static_cast<unsigned char>(protocol);
        ASSERT_TRUE(peer.Send(frame));
        EXPECT_TRUE(peer.Silent(200));
        EXPECT_EQ(Hex("01 03 02 0000"), Ask(peer, ReadRequest(tid++, 102, 1))) << "the connection serves on";
    }
    EXPECT_TRUE(NothingSent());
}

TEST_F(ModbusProgramTest, TemperatureReadWaitsForTheMarkingProgram)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(ReadRequest(7, 36, 4)));
    // Reading the question first proves that the bridge has taken the request, so the silence
    // after it is a real wait and not a request still under way.
    EXPECT_EQ(Hex("73 34 1A 00 0000 0000 0000 0000"), NextUrgent());
    EXPECT_TRUE(peer.Silent(100)) << "no answer before the marking program's";
    ASSERT_TRUE(m_pMarker->Send(Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01")));
    Bytes reply = peer.Receive();
    ASSERT_EQ(17u, reply.size());
    // The answer's bytes 1A and 19 are 26 and 25. They reach the master multiplied by ten, as 260
    // (01 04) and 250 (00 FA), high byte first. The 17 bytes are the 6 of the header, unit,
    // function and byte count, then four registers.
    EXPECT_EQ(Hex("01 03 08 01 04 00 FA 00 00 00 00"), Bytes(reply.begin() + 6, reply.end()));
}

TEST_F(ModbusProgramTest, RefusedRegisterRequestsSendNothingToTheMarkingProgram)
{
    // The replies are given without the MBAP header. Exception 2 refuses an address, exception 3 a
    // count or value: 126 registers is one more than Modbus allows in a read, and 0 is none at
    // all.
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
    // This reads the error code that the last case left behind, 0x23 being 35. A case added after
    // the property read could change what is expected here.
    EXPECT_EQ(Hex("01 03 02 0023"), Ask(peer, ReadRequest(9, 102, 1))) << "KorError 35 from the property read";
}

TEST_F(ModbusProgramTest, OutputWriteIsEchoedAfterTheAnswerAndRefusedWhenBusy)
{
    CModbusPeer peer(m_Address);
    const Bytes request = WriteRequest(3, 2, 5);
    ASSERT_TRUE(peer.Send(request));
    // The value 5 travels in the second byte of the last word, which is 0x0500 low byte first. The
    // marking program's answer below carries the same 0x0500.
    EXPECT_EQ(Hex("73 34 18 00 02 00 00 00 00 05 00 00"), NextUrgent());
    EXPECT_TRUE(peer.Silent(100));
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_IO_ACCESS, 2, 0x0500)));
    // A single register write is confirmed by repeating the request, so the whole frame can be
    // compared, header included.
    EXPECT_EQ(request, peer.Receive());

    // Refused while a standalone mark runs: the head is busy.
    ASSERT_TRUE(peer.Send(WriteRequest(4, 2, 6)));
    EXPECT_EQ(Hex("73 34 18 00 02 00 00 00 00 06 00 00"), NextUrgent());
    // All ones in both words is the refusal. It becomes exception 6 under function 86, and the
    // value 6 is not echoed.
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_IO_ACCESS, 0xFFFFFFFF, 0xFFFFFFFF)));
    EXPECT_EQ(Hex("0004 0000 0003 01 86 06"), peer.Receive());
}

TEST_F(ModbusProgramTest, StartMarkingThenTheEndOfMarkRecordFillsTheImage)
{
    CModbusPeer peer(m_Address);
    const Bytes request = WriteRequest(4, 4, 1);
    ASSERT_TRUE(peer.Send(request));
    // Writing 1 to register 4 becomes a bare 20-byte message: four bytes of code, then 16 zero
    // bytes.
    EXPECT_EQ(Hex("53 34 0A 00 " + std::string(32, '0')), NextMain());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK, 2, 5)));
    EXPECT_EQ(request, peer.Receive());
    ASSERT_TRUE(m_pMarker->Send(EndOfMarkMessage({0, 5, 0x25, 5, 0x1E, 0x28})));
    // Register 4 holds the status, and the 32-bit values after it take two registers each, high
    // half first, so 0x25 reads as 0000 0025. The byte count 1C is 28, for 14 registers.
    const Bytes block = Hex("01 03 1C 0000 0000 0005 0000 0005 0000 0025 0000 001E 0000 0028 0000 0000 0000");
    Bytes read;
    // The record causes no reply to the master, so nothing tells the test when it has been taken
    // in. The block is read again until it matches, and the last reply is kept for the comparison
    // below.
    WaitUntil([&] { return (read = Ask(peer, ReadRequest(5, 4, 14))) == block; });
    EXPECT_EQ(block, read);
}

TEST_F(ModbusProgramTest, FileNameWriteLoadsTheFileAndNeedsItsTerminator)
{
    CModbusPeer peer(m_Address);
    // The explicit length 6 keeps the closing zero in the string; without it the text would end at
    // the "h". Six bytes fill three registers, the 0003 of the reply.
    const Bytes request = WriteTextRequest(5, 256, std::string("A.mkh\0", 6));
    ASSERT_TRUE(peer.Send(request));
    // The 06 00 in the header is the size of the name with its terminator, low byte first.
    EXPECT_EQ(Hex("53 34 09 00 0000 0000 0000 0600 " + std::string(16, '0') + "41 2E 6D 6B 68 00"), NextMain());
    EXPECT_TRUE(peer.Silent(100));
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_OPEN, 1, 0)));
    EXPECT_EQ(Hex("0005 0000 0006 01 10 0100 0003"), peer.Receive());

    // Same length, but the last byte is an "x" where the zero belongs. The name is refused before
    // the marking program hears of it, and register 102 then reads 0x2D, which is 45.
    EXPECT_EQ(Hex("01 90 03"), Ask(peer, WriteTextRequest(6, 256, "A.mkhx")));
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(Hex("01 03 02 002D"), Ask(peer, ReadRequest(7, 102, 1)));
}

TEST_F(ModbusProgramTest, UserFunctionSubCommands)
{
    CModbusPeer peer(m_Address);
    ASSERT_TRUE(peer.Send(UserRequest(6, 67, 99, 5, {})));
    // 0063 is sub-command 99 repeated, and the last byte is the low byte of the request's
    // parameter, here 5.
    EXPECT_EQ(Hex("0006 0000 0006 01 43 0063 79 05"), peer.Receive());

    // The settings move the user function from 67 to 70. Afterwards 67 is an unknown function (C3
    // 01) and 70 answers in its place, which is why the rest of the test uses 70.
    ASSERT_TRUE(m_pMarker->Send(Data(DATA_CODE_COMM_SETTINGS, 70, 1)));
    // The settings produce no reply to wait for, so the pause gives the bridge time to read them
    // before the next request.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(Hex("01 C3 01"), Ask(peer, UserRequest(7, 67, 99, 0, {})));
    EXPECT_EQ(Hex("01 46 0063 79 00"), Ask(peer, UserRequest(8, 70, 99, 0, {})));

    m_Root.WriteFile("/filestore/x.mkh", "mark");
    EXPECT_EQ(Hex("01 46 0002 00 00"), Ask(peer, UserRequest(9, 70, 2, 0, {'x', '.', 'm', 'k', 'h', 0})));
    EXPECT_FALSE(m_Root.Exists("/filestore/x.mkh"));
    m_Root.WriteFile("/home/keep", "kept");
    // An empty name with its terminator, no bytes at all, and a path that climbs out of the file
    // store. They get the same code, 28, and the file outside must still be there afterwards.
    const std::vector<Bytes> refused = {{0}, {}, {'.', '.', '/', 'h', 'o', 'm', 'e', '/', 'k', 'e', 'e', 'p', 0}};
    for (const Bytes& name : refused)
        EXPECT_EQ(Hex("01 46 0002 28 00"), Ask(peer, UserRequest(10, 70, 2, 0, name)));
    EXPECT_TRUE(m_Root.Exists("/home/keep"));

    // The list of an empty file store: packet 0 with no data, then no more.
    EXPECT_EQ(Hex("01 46 0003 00 00 0000 0000"), Ask(peer, UserRequest(0, 70, 3, 0, {})));
    EXPECT_EQ(Hex("01 46 0003 79 00"), Ask(peer, UserRequest(1, 70, 3, 0, {})));

    // Time zones of 60 characters do not fit the marking program's field.
    const std::string zone(60, 'Z');
    EXPECT_EQ(Hex("01 46 0045 45 00"), Ask(peer, UserRequest(11, 70, 69, 0, Bytes(zone.begin(), zone.end()))));
    EXPECT_TRUE(NothingSent());

    ASSERT_TRUE(peer.Send(UserRequest(12, 70, 17, 0, {0x00, 0x10, 0x00, 0x00})));
    // The four data bytes pass on in the order the master sent them. The 1 in the last word of the
    // marking program's answer gives the reply its 00.
    EXPECT_EQ(Hex("8C CB 64 00 00 10 00 00 00 00 00 00"), NextMain());
    ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 64 00 00 10 00 00 01 00 00 00")));
    EXPECT_EQ(Hex("000C 0000 0006 01 46 0011 00 00"), peer.Receive());
    const auto sent = steady_clock::now();
    ASSERT_TRUE(peer.Send(UserRequest(0, 70, 18, 0, {0x50, 0x4B, 0x03, 0x04})));
    EXPECT_EQ(Hex("0000 0000 0006 01 46 0012 32 00"), peer.Receive());
    EXPECT_EQ(Hex("8C CB 65 00 00 00 00 00 09 00 00 00"), NextMain());
    // The reply is read before this message, and the message itself may not come sooner than 900
    // ms after the request. The time is taken before the send, so the limit covers the whole
    // exchange.
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - sent).count(), 900);
}

TEST_F(ModbusProgramTest, FourLibmodbusClientsReadTheEndOfMarkBlock)
{
    const int kClients = 4, kReads = 2000;
    const auto start = steady_clock::now();
    // The clients run one after another: each connects, makes its 2000 reads and disconnects
    // before the next begins. The rate below is thus that of single requests in sequence, 8000 in
    // at most 40 seconds.
    for (int c = 0; c < kClients; ++c) {
        modbus_t* ctx = modbus_new_tcp(m_Address.c_str(), 502);
        ASSERT_NE(nullptr, ctx);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, kWaitMs / 1000, 0);
        ASSERT_EQ(0, modbus_connect(ctx)) << modbus_strerror(errno);
        int right = 0;
        for (int i = 0; i < kReads; ++i) {
            // The first element starts as 0xFFFF, so a read that stored nothing could not pass the
            // check for zero.
            uint16_t regs[14] = {0xFFFF};
            const bool ok = modbus_read_registers(ctx, 4, 14, regs) == 14 && regs[0] == 0 && regs[1] == 0 && regs[2] == 1;
            EXPECT_TRUE(ok) << "client " << c << " read " << i << ": " << modbus_strerror(errno);
            right += ok;
        }
        EXPECT_EQ(kReads, right) << "client " << c;
        modbus_close(ctx);
        modbus_free(ctx);
    }
    const double seconds = duration_cast<duration<double>>(steady_clock::now() - start).count();
    // A tenth of what an idle machine does; a request held for the peer's
    // delayed acknowledgement or a time-out still falls far below it.
    EXPECT_GE(kClients * kReads / seconds, 200.0);
    std::cout << "[ figure   ] " << static_cast<int>(kClients * kReads / seconds) << " requests per second\n";
}

TEST_F(ModbusProgramTest, LibmodbusAndMbpollWriteAndRead)
{
    modbus_t* ctx = modbus_new_tcp(m_Address.c_str(), 502);
    ASSERT_NE(nullptr, ctx);
    modbus_set_slave(ctx, 1);
    ASSERT_EQ(0, modbus_connect(ctx));
    uint16_t regs[4] = {0};
    // Function 4 is used here where the raw frames get function 3 replies; the refusals and
    // register 102 come out the same. EMBXILADD is libmodbus's name for exception 2 and EMBXILVAL
    // for exception 3.
    EXPECT_EQ(-1, modbus_read_input_registers(ctx, 37, 1, regs));
    EXPECT_EQ(EMBXILADD, errno);
    EXPECT_EQ(-1, modbus_write_register(ctx, 4, 3));
    EXPECT_EQ(EMBXILVAL, errno);
    const uint16_t name[3] = {0x412E, 0x6D6B, 0x6878};  // "A.mkhx": no terminator
    EXPECT_EQ(-1, modbus_write_registers(ctx, 256, 3, name));
    EXPECT_EQ(EMBXILVAL, errno);
    EXPECT_EQ(1, modbus_read_input_registers(ctx, 102, 1, regs));
    EXPECT_EQ(45, regs[0]);
    modbus_close(ctx);
    modbus_free(ctx);
    EXPECT_TRUE(NothingSent());

    // The -0 option makes mbpoll count registers from 0. Without it, -r 4 would ask for address 3.
    const std::string out = RunCommand("mbpoll -m tcp -t 4 -a 1 -0 -r 4 -c 2 -1 " + m_Address);
    EXPECT_NE(std::string::npos, out.find("[4]: \t0")) << out;
    EXPECT_NE(std::string::npos, out.find("[5]: \t0")) << out;
}

TEST_F(ModbusProgramTest, BadLengthsCloseOnlyThatPeer)
{
    // Lengths 0 and 1 cannot hold both unit and function, and 300 exceeds the 254 bytes that
    // Modbus TCP allows. After each one a new connection must be served.
    for (int length : {0, 1, 300}) {
        SCOPED_TRACE(length);
        CModbusPeer bad(m_Address);
        ASSERT_TRUE(bad.Send({0, 1, 0, 0, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), 1, 3}));
        EXPECT_TRUE(bad.Closed(kWaitMs));
        CModbusPeer next(m_Address);
        EXPECT_EQ(Hex("01 03 02 0000"), Ask(next, ReadRequest(2, 4, 1)));
    }
    EXPECT_NE(std::string::npos, m_pBridge->Stderr().find("MODBUS Parser - bad length 300"));
}

TEST_F(ModbusProgramTest, SplitRequestIsAnsweredOnce)
{
    CModbusPeer peer(m_Address);
    const Bytes request = ReadRequest(3, 4, 1);
    // Nine bytes end in the middle of the register address: the six of the header, unit, function
    // and the address's high byte. The pause keeps the two parts from arriving as one.
    ASSERT_TRUE(peer.Send(Bytes(request.begin(), request.begin() + 9)));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(peer.Send(Bytes(request.begin() + 9, request.end())));
    EXPECT_EQ(Hex("0003 0000 0005 01 03 02 0000"), peer.Receive());
    EXPECT_TRUE(peer.Silent(200));
}

TEST_F(ModbusProgramTest, DepartedPeersDoNotDisturbTheNext)
{
    {
        CModbusPeer half(m_Address);
        // The header announces six bytes but three follow. The block's end closes the socket with
        // the frame unfinished.
        ASSERT_TRUE(half.Send(Bytes{0, 1, 0, 0, 0, 6, 1, 3, 0}));
    }
    {
        CModbusPeer waiting(m_Address);
        ASSERT_TRUE(waiting.Send(ReadRequest(4, 36, 2)));
        // The question must have been asked before the peer leaves; otherwise no answer would be
        // left over for the next peer to receive by mistake.
        EXPECT_EQ(Hex("73 34 1A 00 0000 0000 0000 0000"), NextUrgent());
    }
    CModbusPeer next(m_Address);
    ASSERT_TRUE(next.Connected());
    // Answered: the bridge serves the next peer now.
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(next, ReadRequest(6, 4, 1)));
    ASSERT_TRUE(m_pMarker->Send(Hex("73 34 1A 00 03 19 00 1A 00 00 C2 01")));
    EXPECT_TRUE(next.Silent(200)) << "the answer for the departed peer is not sent";
    EXPECT_EQ(Hex("01 03 02 0000"), Ask(next, ReadRequest(5, 4, 1)));
}

}  // namespace
