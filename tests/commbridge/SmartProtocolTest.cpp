// The framed text protocol as a terminal and the marking program see it: the
// real korvanecommserver on a fresh root, a terminal of the test's own on
// the socket speaking STX/ETX frames, and the fake marking program on the
// pipes answering what the bridge asks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "BridgeProcess.h"
#include "FakeMarker.h"
#include "HostProtocol.h"

namespace {

using namespace std::string_literals;

// ACK, NAK and EOT are single raw bytes outside any frame. The bridge's own "ACK" and "NAK"
// answers are words inside a frame, so Frame("NAK") and NAK are different things on the wire.
const char STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15, EOT = 0x04, ESC = 0x1B;

std::string Frame(const std::string& text) { return STX + text + ETX; }

// Bytes shown so that a failing comparison can be read.
std::string Shown(const std::string& s)
{
    // Printable ASCII stays as it is and other bytes become hex in angle brackets: the frame of
    // "LOK" reads <02>LOK<03>.
    std::string out;
    char buf[8];
    // Taken as unsigned so that a byte such as 0xFE prints as <FE> and is not sign-extended to a
    // negative int.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof(buf), "<%02X>", c);
            out += buf;
        }
    }
    return out;
}

// Builds a file header with the data right behind it. The length field has 16 bits, so data must
// stay below 65536 bytes. NULs in data are copied too, which is why callers pass literals with the
// s suffix.
Bytes FileMessage(uint16_t subtype, uint16_t index, uint16_t count, uint32_t result, uint32_t info,
                  const std::string& data = std::string())
{
    Bytes m(FILE_HEADER_SIZE + data.size());
    EncodeFileHeader(m.data(), SFileHeader{subtype, index, count, static_cast<uint16_t>(data.size()), result, info});
    std::copy(data.begin(), data.end(), m.begin() + FILE_HEADER_SIZE);
    return m;
}

// Lays out the magic number and the code in the first four bytes, then six 32-bit words from
// offset 4. The first word is zero, which puts count at offset 8 and maxTicks at 24; the rest of
// the record stays zero.
Bytes EndOfMarkRecord(uint32_t count, uint32_t ticks, uint32_t piece, uint32_t minTicks, uint32_t maxTicks)
{
    Bytes m(SAEOM_RECORD_SIZE, 0);
    PutU16(m.data(), SAEOM_MAGIC_NUM);
    PutU16(m.data() + 2, SAEOM_CODE_RECORD);
    const uint32_t words[] = {0, count, ticks, piece, minTicks, maxTicks};
    for (int i = 0; i < 6; ++i)
        PutU32(m.data() + 4 + 4 * i, words[i]);
    return m;
}

// Checks size, the two leading bytes and the code but not the values, for tests that care which
// request came. An empty message, as NextUrgent returns after a timeout, gives false because of
// the size test.
bool IsData(const Bytes& m, int code) { return m.size() == DATA_HEADER_SIZE && m[0] == 0x73 && m[1] == 0x34 && m[2] == code; }

// The terminal's end of the TCP connection.
class CTerminal {
public:
    explicit CTerminal(int sock) : m_Sock(sock) {}
    ~CTerminal() { Close(); }
    bool IsOpen() const { return m_Sock >= 0; }
    // May be called more than once: the descriptor is set to -1 after closing, so the destructor
    // does not close a number that has been reused since.
    void Close()
    {
        if (m_Sock >= 0)
            close(m_Sock);
        m_Sock = -1;
    }
    bool Send(const std::string& bytes)
    {
        // send may take part of a large buffer, so the loop goes on from the first byte not yet
        // taken.
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the test program.
            ssize_t n = send(m_Sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly n bytes, or what came before iMillis ran out.
    std::string Read(size_t n, int iMillis = kWaitMs)
    {
        std::string got;
        // One deadline covers the whole read, so bytes trickling in do not extend the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMillis);
        while (got.size() < n) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            struct pollfd p = {m_Sock, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                break;
            char buf[4096];
            // Asks for no more than is still missing. Bytes beyond n stay in the socket for the
            // next Read, which lets a test check several answers one after another.
            ssize_t r = recv(m_Sock, buf, std::min(sizeof(buf), n - got.size()), 0);
            // A closed connection ends the read as a timeout does, so Silent also returns true on
            // a connection that the bridge has closed.
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    // Whether nothing arrives within iMillis.
    bool Silent(int iMillis) { return Read(1, iMillis).empty(); }

private:
    int m_Sock;
};

// Reads just as many bytes as are wanted: a surplus stays in the socket and shows up in the next
// comparison, while a short answer fails after the full wait. The want expression is evaluated
// twice, so it must have no side effects.
#define EXPECT_FROM_BRIDGE(terminal, want) \
    EXPECT_EQ(Shown(want), Shown((terminal).Read((want).size())))

// Starts a fake marking program and a bridge in smart server mode for each test. A test calls
// Connect first, then alternates between the terminal's socket and the two pipes. NextUrgent and
// NextMain step through the recorded messages with a counter per pipe.
class SmartProtocolTest : public CTempRootTest {
protected:
    SmartProtocolTest()
    {
        m_Root.MakeDir("/filestore");
        m_pMarker.reset(new CFakeMarker(m_Root));
        m_pBridge.reset(new CBridgeProcess(m_Root, m_Address, {"server", "smart"}));
    }

    // Connects the terminal once the bridge is up; the bridge has taken the
    // new peer when the call returns: it answered a refused command, which
    // asks the marking program nothing.
    std::unique_ptr<CTerminal> Connect()
    {
        // Waiting for the pipe first means that the bridge is running before the socket connects.
        EXPECT_TRUE(m_pMarker->WaitForComIn(kWaitMs)) << m_pBridge->Stderr();
        std::unique_ptr<CTerminal> t(new CTerminal(ConnectTo(m_Address, 35938)));
        EXPECT_TRUE(t->IsOpen());
        // Two frames: command -9 and an argument without a separator, which the bridge refuses by
        // itself. Reading the reply here leaves the stream empty for the test, and the message
        // counters stay valid because nothing went down the pipes.
        EXPECT_TRUE(t->Send("\x02-9\x03\x02objonly\x03"));
        EXPECT_FROM_BRIDGE(*t, Frame("LInvalid Property Value"));
        return t;
    }

    // The next message on the urgent or main pipe after the first `seen`.
    Bytes NextUrgent(size_t* pSeen)
    {
        EXPECT_TRUE(m_pMarker->WaitForUrgent(*pSeen + 1, kWaitMs));
        std::vector<Bytes> all = m_pMarker->Urgent();
        // On a timeout the counter stays where it was and an empty message is returned, so the
        // caller's comparison fails without an index out of range.
        return all.size() > *pSeen ? all[(*pSeen)++] : Bytes();
    }
    Bytes NextMain(size_t* pSeen)
    {
        EXPECT_TRUE(m_pMarker->WaitForMain(*pSeen + 1, kWaitMs));
        std::vector<Bytes> all = m_pMarker->Main();
        return all.size() > *pSeen ? all[(*pSeen)++] : Bytes();
    }

    // Initialised before the constructor body, which passes it to the bridge. Members are
    // destroyed in reverse order, so the bridge goes before the fake marking program it talks to.
    std::string m_Address = UniqueLoopbackAddress();
    std::unique_ptr<CFakeMarker> m_pMarker;
    std::unique_ptr<CBridgeProcess> m_pBridge;
    // Starting at 1 makes the first NextUrgent wait for a second message and return that one.
    size_t m_nUrgentSeen = 1;  // the hello
    size_t m_nMainSeen = 0;
};

TEST_F(SmartProtocolTest, HeadStatusAndMarkingTimes)
{
    auto terminal = Connect();
    // The command has a space before the digit and must be taken like a plain 5.
    ASSERT_TRUE(terminal->Send("\x02 5\x03"));
    const Bytes request = NextUrgent(&m_nUrgentSeen);
    EXPECT_EQ(Bytes({0x73, 0x34, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0}), request);
    // Bytes 4 to 7, low byte first, are 0x103, which the terminal gets in hex as S103.
    ASSERT_TRUE(m_pMarker->Send({0x73, 0x34, 0x19, 0x00, 0x03, 0x01, 0x00, 0x00, 0x83, 0x18, 0x00, 0x00}));
    EXPECT_FROM_BRIDGE(*terminal, Frame("S103"));
    // No end-of-mark record came before this message, so the three times are 0. The status that
    // follows is 102, which is 0x103 with bit 0 cleared.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_MARK_DONE, 0, 0, 0, 0)));
    EXPECT_FROM_BRIDGE(*terminal, Frame("LMarking time Total 0 ms Min 0 ms Max 0 ms") + Frame("S102"));
}

TEST_F(SmartProtocolTest, EscapeAbortsAndAsksForTheStatusAlsoInADownload)
{
    auto terminal = Connect();
    // ESC is sent bare, without STX and ETX. It must give two urgent messages in this order: the
    // abort, then the status request.
    ASSERT_TRUE(terminal->Send("\x1b"));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_ABORT_MARK));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));

    ASSERT_TRUE(terminal->Send(Frame("-2")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    // Now the bridge is waiting for a file name. The same two requests must go out without the
    // download state being lost.
    ASSERT_TRUE(terminal->Send("\x1b"));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_ABORT_MARK));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));
    // The download goes on where it was: the next frame is the name.
    ASSERT_TRUE(terminal->Send(Frame("a.mkh")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    ASSERT_TRUE(terminal->Send(Frame("10")));
    const Bytes open = NextMain(&m_nMainSeen);
    // Eight bytes are the six of "/a.mkh" and two NULs. The terminal sent the name without the
    // slash, so the bridge has put it in front.
    ASSERT_EQ(FILE_HEADER_SIZE + 8u, open.size());
    EXPECT_EQ("/a.mkh\0\0"s, std::string(open.begin() + FILE_HEADER_SIZE, open.end()));
}

// A command and its argument sent with one write, so that the bridge has to find the second frame
// in what it has already received.
struct OneWriteCase {
    const char* name;
    std::string input;
    Bytes answer;  // what the marking program answers, if anything
    std::string reply;
};

TEST_F(SmartProtocolTest, CommandsWithTheirSecondFrameInOneWrite)
{
    // An empty answer marks a command that the bridge must settle without asking. In the versions
    // answer the last two bytes, C2 01, are 450 with the low byte first, which matches the 4.50 in
    // the reply.
    const OneWriteCase cases[] = {
        {"property without separator", "\x02-9\x03\x02objonly\x03"s, {}, Frame("LInvalid Property Value")},
        {"set property without property", "\x02-10\x03\x02obj\x03"s, {}, Frame("LInvalid Property Value")},
        {"empty file name", "\x02-12\x03\x02\x03"s, {}, Frame("LInvalid File Name")},
        {"empty delete name", "\x02-17\x03\x02\x03"s, {}, Frame("LInvalid File Name")},
        {"empty output pattern", "\x02-19\x03\x02\x03"s, {}, Frame("LInvalid IO State")},
        {"versions", "\x02-11\x03"s, {0x73, 0x34, 0x1A, 0x00, 0x03, 0x19, 0x00, 0x1A, 0x00, 0x00, 0xC2, 0x01},
         Frame("LVer:4.50") + Frame("LServo Ver: 4")},
    };
    auto terminal = Connect();
    for (const OneWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(terminal->Send(c.input));
        if (!c.answer.empty()) {
            EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_TEMPERATURES));
            ASSERT_TRUE(m_pMarker->Send(c.answer));
        }
        EXPECT_FROM_BRIDGE(*terminal, c.reply);
    }
    // The literal is split because a hex escape takes all the hex digits that follow: "\x023"
    // would be one escape, not STX and the digit 3.
    ASSERT_TRUE(terminal->Send("\x02" "3\x03"));
    // Leaves time for a wrongly sent request to arrive before the messages are counted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(WaitUntil([&] { return m_pBridge->Stdout().find("Unknown Command: 3\n") != std::string::npos; }));
    // The counter stands at 2 here: the hello and the temperature request of the versions case.
    EXPECT_EQ(m_nUrgentSeen, m_pMarker->Urgent().size()) << "refused commands ask the marking program nothing";
    EXPECT_TRUE(m_pMarker->Main().empty());
}

// One exchange: the command if there is one, then the marking program's answers, then the frames
// the terminal must read.
struct SlotCase {
    const char* name;
    std::string command;  // the terminal's frames first, "" for none
    // Sent back to back, without waiting for a request between them.
    std::vector<Bytes> answers;
    std::string reply;
};

TEST_F(SmartProtocolTest, EveryAnswerBecomesItsFrames)
{
    // The header field is unsigned, so -16 travels as 0xFFFFFFF0.
    const uint32_t kMinus16 = static_cast<uint32_t>(-16);
    // Some cases need a closer look. For "outputs", 1-0 sets bit 8, leaves bit 9 and clears bit
    // 10. For "end of mark", the ticks 10, 20 and 30 add up to 60 and are shown as 600 ms, while
    // Min and Max match the last record's 5 and 6 times ten. "Mark refused" has no frame of its
    // own: the erase progress sent after it must be the first thing read. The log line holds %s
    // and %n to show that it is passed on as text, not used as a format.
    const SlotCase cases[] = {
        {"erase complete", "", {FileMessage(FILE_SUBTYPE_FORMAT, 0, 1, 101, 0)}, Frame("LErase Complete")},
        {"erase progress", "", {FileMessage(FILE_SUBTYPE_FORMAT, 0, 1, 5, 0)}, Frame("L*")},
        {"erase refused", "", {FileMessage(FILE_SUBTYPE_FORMAT, 0, 1, 0xFFFFFFFF, 16)},
         Frame("LUnable to Erase: Marking in Progress")},
        {"head in use", "", {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 1, 0, kMinus16)}, Frame("LMarking Head in Use")},
        {"not standalone", "", {FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, 1, 0, static_cast<uint32_t>(-2))},
         Frame("LMarking Head Not in Standalone Mode")},
        {"no file", "", {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 1, 1, 0)}, Frame("LNo Marking File is Loaded")},
        {"bad property", "", {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 1, 2, 0)}, Frame("LInvalid File Property")},
        {"property value", "", {FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 1, 2, 1, "12.5\0"s)}, Frame("L12.5")},
        {"property set", Frame("-10") + Frame("T1\x1eHeight\x1e" "2"),
         {FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, 1, 2, 1)}, Frame("LSetting T1.Height to 2")},
        {"outputs", Frame("-19") + Frame("1-0"), {DataMessage(DATA_CODE_IO_ACCESS, 1, 0), DataMessage(DATA_CODE_IO_ACCESS, 2, 0)},
         Frame("LOK")},
        {"inputs", Frame("-18"), {DataMessage(DATA_CODE_IO_ACCESS, 1, 0x4A5)}, Frame("L4a5")},
        {"end of mark", "",
         {EndOfMarkRecord(1, 10, 7, 1, 2), EndOfMarkRecord(2, 20, 8, 3, 4), EndOfMarkRecord(3, 30, 9, 5, 6),
          FileMessage(FILE_SUBTYPE_MARK_DONE, 0, 0, 0, 0)},
         Frame("P1\x1e" "7") + Frame("P2\x1e" "8") + Frame("P3\x1e" "9") +
             Frame("LMarking time Total 600 ms Min 50 ms Max 60 ms") + Frame("S0")},
        {"mark started", "", {FileMessage(FILE_SUBTYPE_MARK, 0, 1, 2, 12)}, Frame("P0\x1e" "12") + Frame("S0")},
        {"mark refused", "", {FileMessage(FILE_SUBTYPE_MARK, 0, 1, 0, kMinus16), FileMessage(FILE_SUBTYPE_FORMAT, 0, 1, 5, 0)},
         Frame("L*")},
        {"no current file", Frame("1"), {FileMessage(FILE_SUBTYPE_OPEN, 0, 1, 0, 1)}, Frame("FNone")},
        {"current file", Frame("1"), {FileMessage(FILE_SUBTYPE_OPEN, 0, 1, 0, 1, "/job.mkh\0\0"s)}, Frame("F/job.mkh")},
        {"loaded", Frame("-12") + Frame("/job.mkh"), {FileMessage(FILE_SUBTYPE_OPEN, 0, 1, 1, 0)},
         Frame("LOK") + Frame("F/job.mkh")},
        {"not loaded", Frame("-12") + Frame("/job.mkh"), {FileMessage(FILE_SUBTYPE_OPEN, 0, 1, 0, 2)}, Frame("LFAIL")},
        {"log line", "", {FileMessage(FILE_SUBTYPE_MARKLOG_LINE, 0, 1, 3, 0, "Loaded %s %n\0"s)}, Frame("LLoaded %s %n")},
        {"aborted", "", {DataMessage(DATA_CODE_ABORT_MARK, 0x1c, 0)}, Frame("LMark Aborted: 1c")},
    };
    auto terminal = Connect();
    // The answers follow the command's request, as they do on a head; one
    // request per answer, the last of a case may come after its reply.
    auto Requests = [&] { return m_pMarker->Urgent().size() + m_pMarker->Main().size(); };
    // The total expected once the previous command's requests are all in. "Outputs" has two
    // answers, so its total is the count before it plus two, the read and the write.
    size_t requests = 0;
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.command.empty()) {
            // Lets a late request of an earlier command arrive first. Otherwise it would be
            // counted as this command's request, and the answers would be sent too early.
            WaitUntil([&] { return Requests() >= requests; });
            const size_t asked = Requests();
            ASSERT_TRUE(terminal->Send(c.command));
            EXPECT_TRUE(WaitUntil([&] { return Requests() > asked; }));
            requests = asked + c.answers.size();
        }
        for (const Bytes& answer : c.answers)
            ASSERT_TRUE(m_pMarker->Send(answer));
        EXPECT_FROM_BRIDGE(*terminal, c.reply);
    }
    // The output pattern set bit 8 and cleared bit 10 of the word read.
    bool bWritten = false;
    // Searches all urgent messages, as the place of the write among the other requests does not
    // matter here.
    for (const Bytes& m : m_pMarker->Urgent())
        bWritten |= m == DataMessage(DATA_CODE_IO_ACCESS, IO_ACCESS_WRITE, 0x100);
    EXPECT_TRUE(bWritten);
    // Replies were read by exact length, so a surplus frame after the last case would still be in
    // the socket.
    EXPECT_TRUE(terminal->Silent(100));
}

// Walks through a whole download: command, name and size as frames, the open request and its
// answer, the terminal's NAK byte, the numbered blocks, the last chunk's reply and EOT. Each wait
// keeps the two sides in step.
TEST_F(SmartProtocolTest, DownloadOfThreeHundredBytes)
{
    std::string file(300, '\0');
    // As 7 is odd, the first 256 bytes hold every byte value once, STX, ETX and ESC among them.
    // The bridge must therefore take block data by length and not look for frames or an abort in
    // it.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 7 + 3);
    auto terminal = Connect();
    ASSERT_TRUE(terminal->Send(Frame("-2")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    ASSERT_TRUE(terminal->Send(Frame("n.mkh")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    ASSERT_TRUE(terminal->Send(Frame("300")));
    const Bytes open = NextMain(&m_nMainSeen);
    EXPECT_EQ(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 300, 0, "/n.mkh\0\0"s), open);
    // Result 1 accepts the download; the refusal test sends 0 in the same place.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 1, 1, 65536)));
    // The first frame acknowledges the size, the second asks for the terminal's NAK byte, without
    // which the blocks do not start.
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK") + Frame("NAK"));
    ASSERT_TRUE(terminal->Send(std::string(1, NAK)));
    for (int block = 0; block < 2; ++block) {
        // The second substr yields the 44 bytes left of 300, and resize fills the block up to 256
        // with 0x1A.
        std::string data = file.substr(256 * block, 256);
        data.resize(256, 0x1A);
        // A block has 260 bytes: 0x03, the number, its complement, 256 of data and a closing byte.
        // Numbers start at 1 here, so the first pair is 01 FE; in an upload they start at 0.
        ASSERT_TRUE(terminal->Send("\x03"s + static_cast<char>(block + 1) + static_cast<char>(~(block + 1)) + data + "\x55"s));
        EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    }
    const Bytes first = NextMain(&m_nMainSeen);
    const Bytes second = NextMain(&m_nMainSeen);
    ASSERT_EQ(FILE_HEADER_SIZE + 256u, first.size());
    // 300 - 256 = 44: the bridge cuts the padding off using the size announced earlier.
    ASSERT_EQ(FILE_HEADER_SIZE + 44u, second.size());
    const SFileHeader h1 = DecodeFileHeader(first.data()), h2 = DecodeFileHeader(second.data());
    EXPECT_EQ(1, h1.chunkIndex);
    EXPECT_EQ(2, h1.chunkCount);
    EXPECT_EQ(2, h2.chunkIndex);
    EXPECT_EQ(2, h2.chunkCount);
    EXPECT_EQ(file, std::string(first.begin() + FILE_HEADER_SIZE, first.end()) +
                        std::string(second.begin() + FILE_HEADER_SIZE, second.end()));
    // A buffer flush on the way is no failure; the last chunk's reply is.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 2, 0xFFFFFFFF, 256)));
    // Index 2 of 2 marks the end. One ACK is expected after both replies, so the reply to chunk 1
    // must have produced no frame.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_DOWNLOAD, 2, 2, 1, 300)));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    ASSERT_TRUE(terminal->Send(std::string(1, EOT)));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    // Back to commands.
    ASSERT_TRUE(terminal->Send(Frame("5")));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));
}

TEST_F(SmartProtocolTest, DownloadRefusedOrTooLargeEndsWithNak)
{
    auto terminal = Connect();
    // Both frames go in one write and must still be acknowledged one by one.
    ASSERT_TRUE(terminal->Send(Frame("-2") + Frame("n.mkh")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK") + Frame("ACK"));
    ASSERT_TRUE(terminal->Send(Frame("100")));
    NextMain(&m_nMainSeen);
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 1, 0, 28)));
    EXPECT_FROM_BRIDGE(*terminal, Frame("NAK"));
    // 99999999 bytes would need 390625 blocks, more than the 16-bit chunk count can hold, and 0
    // bytes would need none.
    for (const char* size : {"99999999", "0"}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(terminal->Send(Frame("-2") + Frame("n.mkh") + Frame(size)));
        EXPECT_FROM_BRIDGE(*terminal, Frame("ACK") + Frame("ACK") + Frame("NAK"));
        // A status request reaching the pipe proves that the bridge has left the download and
        // reads commands again.
        ASSERT_TRUE(terminal->Send(Frame("5")));
        EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));
    }
    EXPECT_EQ(1u, m_pMarker->Main().size()) << "no size without blocks to count is asked for";
}

// A file size and the chunks in which the marking program delivers it; the chunk sizes must add up
// to size.
struct UploadCase {
    size_t size;
    std::vector<size_t> chunks;
};

TEST_F(SmartProtocolTest, UploadIsCutIntoPacedBlocks)
{
    // 600 bytes make three blocks with 168 bytes of padding. 5000 make twenty, and since 4076 is
    // no multiple of 256, block 15 takes bytes from both chunks. 256 fill one block exactly,
    // without padding.
    const UploadCase cases[] = {{600, {600}}, {5000, {4076, 924}}, {256, {256}}};
    auto terminal = Connect();
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.size);
        std::string file(c.size, '\0');
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<char>(i * 13 + c.size);
        ASSERT_TRUE(terminal->Send(Frame("-22") + Frame("big.mkh")));
        const Bytes request = NextMain(&m_nMainSeen);
        // The name goes out as typed, without the slash that a download puts in front.
        EXPECT_EQ(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, "big.mkh\0\0"s), request);
        size_t offset = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_UPLOAD, static_cast<uint16_t>(k + 1),
                                                   static_cast<uint16_t>(c.chunks.size()), 1, 0,
                                                   file.substr(offset, c.chunks[k]))));
            offset += c.chunks[k];
        }
        EXPECT_FROM_BRIDGE(*terminal, Frame("LUpload: big.mkh, " + std::to_string(c.size)));
        ASSERT_TRUE(terminal->Silent(100)) << "no block before the terminal asks";
        // An ACK at this point must not start the transfer; the NAK byte below does.
        ASSERT_TRUE(terminal->Send(std::string(1, ACK)));
        ASSERT_TRUE(terminal->Silent(50));
        ASSERT_TRUE(terminal->Send(std::string(1, NAK)));
        EXPECT_FROM_BRIDGE(*terminal, Frame("NAK"));
        // Rounds up: (600 + 255) / 256 = 3, while 256 stays at 1.
        const size_t blocks = (c.size + 255) / 256;
        std::string received;
        for (size_t b = 0; b < blocks; ++b) {
            SCOPED_TRACE(b);
            // 260 bytes are three of header, 256 of data and the checksum.
            const std::string block = terminal->Read(260);
            ASSERT_EQ(260u, block.size());
            EXPECT_EQ(0x03, block[0]);
            EXPECT_EQ(static_cast<unsigned char>(b), static_cast<unsigned char>(block[1]));
            EXPECT_EQ(static_cast<unsigned char>(~b), static_cast<unsigned char>(block[2]));
            unsigned sum = 0;
            for (int i = 3; i < 259; ++i)
                sum += static_cast<unsigned char>(block[i]);
            // The checksum is the sum of the 256 data bytes, padding included, modulo 256.
            EXPECT_EQ(sum & 0xFF, static_cast<unsigned char>(block[259]));
            received += block.substr(3, 256);
            ASSERT_TRUE(terminal->Silent(30)) << "one block per acknowledgement";
            ASSERT_TRUE(terminal->Send(std::string(1, ACK)));
        }
        // The ACK of the last block is answered by a bare EOT, not by a frame.
        EXPECT_EQ(std::string(1, EOT), terminal->Read(1));
        const size_t pad = blocks * 256 - c.size;
        EXPECT_EQ(file + std::string(pad, 0x1A), received);
        // This closing ACK gets no reply. The next case starts with a command, which also shows
        // that the upload is over.
        ASSERT_TRUE(terminal->Send(std::string(1, ACK)));
        EXPECT_TRUE(terminal->Silent(100));
    }
}

TEST_F(SmartProtocolTest, UploadFailuresAndForeignChunks)
{
    auto terminal = Connect();
    // Chunks the bridge did not ask for belong to the host's upload.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_UPLOAD, 1, 1, 1, 0, "abc")));
    EXPECT_TRUE(terminal->Silent(150));
    ASSERT_TRUE(terminal->Send(Frame("-22") + Frame("gone.mkh")));
    NextMain(&m_nMainSeen);
    // Result 0 with a chunk count of 0 reports that there is no file to send.
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_UPLOAD, 1, 0, 0, 2)));
    EXPECT_FROM_BRIDGE(*terminal, Frame("LFile Upload Failed"));
    ASSERT_TRUE(terminal->Send(Frame("-22") + Frame("x.mkh")));
    NextMain(&m_nMainSeen);
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_UPLOAD, 1, 1, 1, 0, "abc")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("LUpload: x.mkh, 3"));
    // Instead of NAK the terminal sends another byte, which ends the upload before its first
    // block.
    ASSERT_TRUE(terminal->Send("Q"));
    EXPECT_FROM_BRIDGE(*terminal, Frame("LUpload Cancelled"));
    ASSERT_TRUE(terminal->Send(Frame("5")));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));
}

TEST_F(SmartProtocolTest, FileListAndDeleteStayInTheFileStore)
{
    m_Root.WriteFile("/filestore/a.mkh", "a");
    m_Root.WriteFile("/filestore/x", "x");
    m_Root.MakeDir("/filestore/sub");
    m_Root.WriteFile("/filestore/sub/b.mkh", "b");
    // The same name exists inside and outside the store, so a path that escapes would delete this
    // file and be noticed below.
    m_Root.WriteFile("/x", "outside");
    auto terminal = Connect();
    ASSERT_TRUE(terminal->Send(Frame("0")));
    // The list's length is not known in advance. The first two bytes get the full wait, then
    // whatever comes within 300 ms is taken, up to 200 bytes.
    const std::string list = terminal->Read(2);
    std::string rest = terminal->Read(200, 300);
    const std::string all = list + rest;
    EXPECT_EQ(0, all.find("\x02L"s));
    // A separator replaces the leading STX and L, so the first entry matches the same pattern as
    // the others. Directories are listed with two slashes.
    for (const char* entry : {"\x1e/a.mkh\x1e", "\x1e//sub\x1e", "\x1e/sub/b.mkh\x1e"})
        EXPECT_NE(std::string::npos, ("\x1e" + all.substr(2)).find(entry)) << Shown(all);
    EXPECT_EQ(ETX, all.back());

    // Order matters: a.mkh is deleted by the first row and must fail in the third. The paths with
    // dots would all lead from the store to the outer /x, and "/" names the store itself.
    const struct {
        const char* name;
        const char* reply;
    } deletes[] = {{"a.mkh", "LOK"}, {"/sub/b.mkh", "LOK"}, {"a.mkh", "LFAIL"}, {"../x", "LFAIL"},
                   {"/../x", "LFAIL"}, {"sub/../../x", "LFAIL"}, {"/", "LFAIL"}};
    for (const auto& d : deletes) {
        SCOPED_TRACE(d.name);
        ASSERT_TRUE(terminal->Send(Frame("-17") + Frame(d.name)));
        EXPECT_FROM_BRIDGE(*terminal, Frame(d.reply));
    }
    EXPECT_FALSE(m_Root.Exists("/filestore/a.mkh"));
    EXPECT_FALSE(m_Root.Exists("/filestore/sub/b.mkh"));
    EXPECT_TRUE(m_Root.Exists("/x"));
    EXPECT_TRUE(m_Root.Exists("/filestore/x"));
    ASSERT_TRUE(terminal->Send(Frame("-17") + Frame("x")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("LOK"));
    EXPECT_FALSE(m_Root.Exists("/filestore/x"));
}

TEST_F(SmartProtocolTest, BadInputIsDiscardedAndTheNextFrameAnswered)
{
    auto terminal = Connect();
    struct BadCase {
        const char* name;
        std::string bytes;
    };
    // The lengths include STX and ETX: 4998 + 2 = 5000 and 8998 + 2 = 9000, the numbers looked for
    // in the error output below.
    const BadCase cases[] = {
        {"frame of 5000 bytes", STX + std::string(4998, 'x') + ETX},
        {"frame of 9000 bytes", STX + std::string(8998, 'y') + ETX},
        {"leading ETX", "\x03\x03"s},
        // A frame starts at its STX, not at whatever byte comes first.
        {"text before STX", "garbage"s},
        {"a digit before STX", "7"s},
        {"two NULs before STX", "\0\0"s},
        {"a digit and ETX before STX", "1\x03"s},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The good frame follows in the same write, so the bridge must find its STX behind the
        // rubbish and not drop the whole buffer.
        ASSERT_TRUE(terminal->Send(c.bytes + Frame("5")));
        EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));
    }
    // An ESC among stray bytes still aborts.
    ASSERT_TRUE(terminal->Send("garbage\x1b"s));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_ABORT_MARK));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));
    const std::string err = m_pBridge->Stderr();
    EXPECT_NE(std::string::npos, err.find("Frame too long, 5000 bytes dropped")) << err;
    EXPECT_NE(std::string::npos, err.find("Frame too long, 9000 bytes dropped")) << err;

    // Stray bytes while the bridge waits for the NAK byte; it asks again.
    ASSERT_TRUE(terminal->Send(Frame("-2") + Frame("s.mkh") + Frame("10")));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK") + Frame("ACK"));
    NextMain(&m_nMainSeen);
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 1, 1, 4096)));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK") + Frame("NAK"));
    ASSERT_TRUE(terminal->Send("zz\x02"s));
    EXPECT_FROM_BRIDGE(*terminal, Frame("NAK"));  // a second later
    // The NAK and the block come in one write. 256 times 'd', which is 100, is 25600, a multiple
    // of 256, so the closing byte is 0.
    ASSERT_TRUE(terminal->Send(std::string(1, NAK) + "\x03\x01\xFE"s + std::string(256, 'd') + "\x00"s));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    const Bytes chunk = NextMain(&m_nMainSeen);
    // Ten bytes were announced, so ten of the block's 256 are passed on.
    EXPECT_EQ(FILE_HEADER_SIZE + 10u, chunk.size());
    ASSERT_TRUE(m_pMarker->Send(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 1, 1, 10)));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    // Stray bytes, an STX among them, before the EOT must not keep the download from ending.
    ASSERT_TRUE(terminal->Send("\x02" "zz" "\x04"s));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));

    // A terminal that leaves mid-frame and mid-download leaves nothing behind.
    ASSERT_TRUE(terminal->Send(Frame("-2") + "\x02half"));
    EXPECT_FROM_BRIDGE(*terminal, Frame("ACK"));
    terminal->Close();
    // Gives the bridge time to notice the closed connection before the next terminal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Connect sends a command and checks its reply, so a leftover half frame or download state
    // would already fail there.
    terminal = Connect();
    ASSERT_TRUE(terminal->Send(Frame(" 5")));
    EXPECT_TRUE(IsData(NextUrgent(&m_nUrgentSeen), DATA_CODE_GET_HEAD_STATUS));
}

// 40000 bytes in one burst will not match the bridge's reads frame by frame, so frames may be
// split between reads. None may be lost or answered twice.
TEST_F(SmartProtocolTest, TenThousandFramesAtOnce)
{
    auto terminal = Connect();
    std::string burst;
    for (int i = 0; i < 10000; ++i)
        burst += Frame(" 5");
    ASSERT_TRUE(terminal->Send(burst));
    ASSERT_TRUE(m_pMarker->WaitForUrgent(m_nUrgentSeen + 10000, kWaitMs)) << m_pMarker->Urgent().size();
    int n = 0;
    // Counts by kind, so the hello is left out and the total must be exactly 10000.
    for (const Bytes& m : m_pMarker->Urgent())
        n += IsData(m, DATA_CODE_GET_HEAD_STATUS);
    EXPECT_EQ(10000, n);
}

// Returns a listening socket that the caller must close, or -1 if the address cannot be bound.
// SOCK_CLOEXEC keeps programs started later from inheriting it, and SO_REUSEADDR allows binding
// while old connections on the port are still in TIME_WAIT.
int Listen(const std::string& address, unsigned short port)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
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

// Has no bridge of its own, unlike SmartProtocolTest, because the test must write the
// configuration before starting one in client mode.
class SmartClientTest : public CTempRootTest {};

TEST_F(SmartClientTest, ClientModeSpeaksToTheListeningTerminal)
{
    const CTempRoot& root = m_Root;
    const std::string terminalAddress = UniqueLoopbackAddress();
    // The listener is opened before the bridge starts, so that its first attempt to connect can
    // succeed.
    int listener = Listen(terminalAddress, 7962);
    ASSERT_GE(listener, 0);
    root.WriteFile("/home/talvex.config", "\tSmartSerialClient=" + terminalAddress + "\r\n\tTalIpAddress=10.0.0.1\r\n");
    CFakeMarker marker(root);
    CBridgeProcess bridge(root, UniqueLoopbackAddress(), {"client", "smart"});
    struct pollfd p = {listener, POLLIN, 0};
    // accept alone would block without end if the bridge did not connect; poll limits the wait.
    ASSERT_EQ(1, poll(&p, 1, kWaitMs)) << bridge.Stderr();
    CTerminal terminal(accept(listener, nullptr, nullptr));
    ASSERT_TRUE(marker.WaitForComIn(kWaitMs));
    ASSERT_TRUE(terminal.Send(Frame("5")));
    // Two messages are the hello and the status request, which makes index 1 below valid.
    ASSERT_TRUE(marker.WaitForUrgent(2, kWaitMs));
    EXPECT_TRUE(IsData(marker.Urgent()[1], DATA_CODE_GET_HEAD_STATUS));
    ASSERT_TRUE(marker.Send(DataMessage(DATA_CODE_HEAD_STATUS, 0x103, MARKER_PROGRAM_ID)));
    EXPECT_FROM_BRIDGE(terminal, Frame("S103"));
    close(listener);
}

}  // namespace
