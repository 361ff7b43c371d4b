/*
 * Checks the archive classes from both ends: the bytes that the << operators produce, and what the
 * >> operators make of given bytes. CStreamSource hides behind a CArchive reference whether the
 * bytes come from a RAM descriptor, a file or a memory archive, so one table of cases runs over
 * the three and a difference between them shows as a failure. The later tests turn to the buffers
 * themselves: seeking, growth, writes that cannot grow, purging to a descriptor, and who frees a
 * block or closes a file afterwards.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "CBufArchive.h"
#include "CMemBufArchive.h"
#include "Log.h"
#include "TempRoot.h"

namespace {

// Takes ints because a constant such as 0xFF would be a narrowing error in a list of signed chars.
// Appending byte by byte keeps zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// The length comes from m_iLength and not from a terminator, so a comparison also catches a wrong
// length. An empty string may have a null m_pData, from which a std::string must not be built.
std::string Text(const CString& s) { return std::string(s.m_pData ? s.m_pData : "", s.m_iLength); }

// The extra byte makes sure that empty data still gets a block of its own; it is left unset. The
// caller gives the block back with free.
void* CopyToHeap(const std::string& data)
{
    void* p = malloc(data.size() + 1);
    memcpy(p, data.data(), data.size());
    return p;
}

// The three ways a stream reaches a reader: a mark file in RAM, a file, and
// a memory archive that collected the bytes.
enum ESource { SOURCE_RAM, SOURCE_FILE, SOURCE_MEMORY };
// Indexed by ESource, so the order must follow the enumerators.
const char* const SOURCE_NAMES[] = {"RAM", "file", "memory"};

// Holds one archive standing at the start of the data, together with whatever backs it. For the
// RAM source the archive works on m_Desc, so the two have to live and die in a fixed order.
class CStreamSource {
public:
    // m_Desc is zeroed because only the RAM case fills it, while the destructor frees its pData
    // for the other sources too; free does nothing with null.
    CStreamSource(ESource source, const std::string& data, const CTempRoot& root) : m_Desc()
    {
        switch (source) {
        case SOURCE_RAM: {
            m_Desc.pData = CopyToHeap(data);
            m_Desc.iSize = static_cast<int>(data.size());
            auto* p = new CBufArchive(1);
            p->SetBuffer(&m_Desc);
            // Open refuses a descriptor without data, yet the truncation cases read from empty
            // data on purpose. A refused open therefore still counts as open when there was
            // nothing to hand over.
            m_bOpen = p->Open("RAM: test") || data.empty();
            m_pArchive.reset(p);
            break;
        }
        case SOURCE_FILE:
            root.WriteFile("/filestore/t.mkh", data);
            m_pArchive.reset(new CArchive(1));
            m_bOpen = m_pArchive->Open("/filestore/t.mkh", O_RDONLY);
            break;
        case SOURCE_MEMORY: {
            auto* p = new CMemArchive(1);
            // With no block given, the archive provides its own first page.
            m_bOpen = p->Open(nullptr, 0);
            p->Write(data.data(), static_cast<int>(data.size()));
            // The write leaves the position behind the last byte; without the seek a reader would
            // start at the end of the data.
            p->SeekToBegin();
            m_pArchive.reset(p);
            break;
        }
        }
    }
    ~CStreamSource()
    {
        // The archive goes first, while the block it may still point at exists. Left to the member
        // destructors, it would go only after the free below.
        m_pArchive.reset();
        free(m_Desc.pData);
    }
    CArchive& Archive() { return *m_pArchive; }
    bool IsOpen() const { return m_bOpen; }

private:
    tagBUFDESC m_Desc;
    std::unique_ptr<CArchive> m_pArchive;
    bool m_bOpen = false;
};

class ArchiveTest : public CTempRootTest {
protected:
    // O_CREAT makes a file but not its folder, so the folder has to be there before the first file
    // archive opens.
    void SetUp() override { m_Root.MakeDir("/filestore"); }

    // Writes through a file archive and returns the bytes of the file.
    std::string Written(const std::function<void(CArchive&)>& write)
    {
        CArchive ar(1);
        // O_TRUNC empties the file on each call, so a loop over many cases gets just the bytes of
        // its own write.
        EXPECT_TRUE(ar.Open("/filestore/out.mkh", O_WRONLY | O_CREAT | O_TRUNC));
        write(ar);
        ar.Close();
        return m_Root.ReadFile("/filestore/out.mkh");
    }
};

TEST_F(ArchiveTest, StringsAreWrittenWithTheirLengthPrefix)
{
    // 254 is the last length that fits the one-byte prefix. From 255 on, FF announces a 16-bit
    // length with the low byte first: 300 is 0x012C, hence FF 2C 01.
    const std::string s254(254, 'a'), s255(255, 'b'), s300(300, 'c');
    struct SCase {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", Bytes({0x00})},
        {"abc", Bytes({0x03, 'a', 'b', 'c'})},
        {s254, Bytes({0xFE}) + s254},
        {s255, Bytes({0xFF, 0xFF, 0x00}) + s255},
        {s300, Bytes({0xFF, 0x2C, 0x01}) + s300},
    };
    for (const SCase& c : cases) {
        // The char pointer and the CString go through different operators, which must agree on the
        // bytes.
        EXPECT_EQ(c.expected, Written([&](CArchive& ar) { ar << c.text.c_str(); })) << c.text.size();
        EXPECT_EQ(c.expected, Written([&](CArchive& ar) { ar << CString(c.text.c_str()); })) << c.text.size();
    }
}

TEST_F(ArchiveTest, NumbersAreLittleEndian)
{
    // -2 is FFFFFFFE, stored from its lowest byte as FE FF FF FF, and 1.0f is 3F800000, stored as
    // 00 00 80 3F. The unsigned long takes four bytes in the stream, whatever its size in memory.
    std::string bytes = Written([](CArchive& ar) {
        ar << static_cast<unsigned short>(0x1234) << -2 << 0x01020304u << static_cast<unsigned long>(0xA0B0C0D0) << 1.0f;
    });
    EXPECT_EQ(Bytes({0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0x00, 0x00,
                     0x80, 0x3F}),
              bytes);
}

TEST_F(ArchiveTest, TextsTooLongForTheLengthReadBackAsTheirBeginning)
{
    // The lengths lie around the limit of the 16-bit prefix. Where exactly the text is cut is not
    // fixed here: the kept length is taken from the stream, less the 3 bytes of prefix, and the
    // reader must return just that many characters.
    for (int iLen : {65533, 65534, 65535, 70000}) {
        std::string text(iLen, 'x');
        std::string bytes = Written([&](CArchive& ar) { ar << text.c_str(); });
        CStreamSource src(SOURCE_RAM, bytes, m_Root);
        CString back;
        src.Archive() >> back;
        EXPECT_FALSE(src.Archive().IsFailed()) << iLen;
        EXPECT_EQ(bytes.size() - 3, static_cast<size_t>(back.m_iLength)) << iLen;
        EXPECT_LE(back.m_iLength, iLen);
        EXPECT_EQ(0, memcmp(back.m_pData, text.data(), back.m_iLength));
    }
}

// Every case ends with 34 12, read as a number to show what the string consumed.
TEST_F(ArchiveTest, StringsReadFromEverySource)
{
    // In the wide cases FF FE FF comes first, then a length that counts characters of two bytes,
    // of which the low one is kept: 41 01 reads as "A". A long prefix is also accepted for a short
    // length. With a NUL inside, the three characters are consumed but only "a" is returned; a
    // reader that stopped at the NUL would take 'b' into the number.
    const std::string tail = Bytes({0x34, 0x12});
    struct SCase {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"empty", Bytes({0x00}), ""},
        {"short", Bytes({0x03, 'a', 'b', 'c'}), "abc"},
        {"long prefix, short length", Bytes({0xFF, 0x03, 0x00, 'a', 'b', 'c'}), "abc"},
        {"wide", Bytes({0xFF, 0xFE, 0xFF, 0x02, 0x41, 0x00, 0x42, 0x00}), "AB"},
        {"wide, high bytes dropped", Bytes({0xFF, 0xFE, 0xFF, 0x02, 0x41, 0x01, 0x42, 0x00}), "AB"},
        {"wide, long length", Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0x02, 0x00, 0x41, 0x00, 0x42, 0x00}), "AB"},
        {"NUL inside", Bytes({0x03, 'a', 0x00, 'b'}), "a"},
        {"255 characters", Bytes({0xFF, 0xFF, 0x00}) + std::string(255, 'z'), std::string(255, 'z')},
    };
    for (ESource source : {SOURCE_RAM, SOURCE_FILE, SOURCE_MEMORY}) {
        for (const SCase& c : cases) {
            CStreamSource src(source, c.bytes + tail, m_Root);
            ASSERT_TRUE(src.IsOpen());
            // The old text shows that a read replaces the string, even when the new one is empty.
            CString s("old");
            unsigned short tailValue = 0;
            src.Archive() >> s >> tailValue;
            EXPECT_EQ(c.expected, Text(s)) << SOURCE_NAMES[source] << ": " << c.name;
            EXPECT_EQ(0x1234, tailValue) << SOURCE_NAMES[source] << ": " << c.name;
            EXPECT_FALSE(src.Archive().IsFailed()) << SOURCE_NAMES[source] << ": " << c.name;
        }
    }
}

TEST_F(ArchiveTest, NumbersRoundTripThroughMemory)
{
    CMemArchive ar(1);
    ASSERT_TRUE(ar.Open(nullptr, 0));
    // The values sit at the edges of their types: 4000000000 is above INT_MAX, so a mix-up of
    // signed and unsigned would change it.
    ar << static_cast<unsigned short>(65535) << INT_MIN << 4000000000u << static_cast<unsigned long>(7) << -1.5f
       << "text";
    // Two bytes for the short, four each for the int, the unsigned int, the unsigned long and the
    // float, and five for the text with its length byte.
    EXPECT_EQ(2 + 4 + 4 + 4 + 4 + 5, ar.GetLength());
    ar.SeekToBegin();
    unsigned short us;
    int i;
    unsigned int u;
    unsigned long ul;
    float f;
    CString s;
    ar >> us >> i >> u >> ul >> f >> s;
    EXPECT_EQ(65535, us);
    EXPECT_EQ(INT_MIN, i);
    EXPECT_EQ(4000000000u, u);
    EXPECT_EQ(7ul, ul);
    EXPECT_EQ(-1.5f, f);
    EXPECT_EQ("text", Text(s));
    EXPECT_FALSE(ar.IsFailed());
    // Reading up to the last byte reaches the end without failing; the flag is raised only by a
    // read that wants more than there is.
    EXPECT_TRUE(ar.IsEOF(FALSE));
}

// What a reader gets when the data ends inside a field or a string.
TEST_F(ArchiveTest, TruncatedDataSetsTheStickyFlag)
{
    // The variables start from values other than the expected ones, so the result shows what the
    // operator stored. A number cut short becomes 0 and not a mix of the bytes that came, whereas
    // a string keeps the characters that arrived whole: "wide short" announces three, gets one and
    // a half, and yields "A". A length of 65535 before three characters must likewise end at the
    // data.
    struct SCase {
        const char* name;
        std::string bytes;
        std::function<std::string(CArchive&)> read;
        std::string expected;
        bool bFailed;
    } cases[] = {
        {"int complete", Bytes({1, 0, 0, 0}), [](CArchive& ar) { int v = -1; ar >> v; return std::to_string(v); }, "1", false},
        {"int short", Bytes({1, 2, 3}), [](CArchive& ar) { int v = -1; ar >> v; return std::to_string(v); }, "0", true},
        {"float short", Bytes({0, 0, 0x80}), [](CArchive& ar) { float v = 9; ar >> v; return std::to_string(v); }, std::to_string(0.0f), true},
        {"ushort short", Bytes({7}), [](CArchive& ar) { unsigned short v = 9; ar >> v; return std::to_string(v); }, "0", true},
        {"after the end", Bytes({}), [](CArchive& ar) { unsigned long v = 9; ar >> v; return std::to_string(v); }, "0", true},
        {"string complete", Bytes({2, 'a', 'b'}), [](CArchive& ar) { CString s; ar >> s; return Text(s); }, "ab", false},
        {"string text short", Bytes({5, 'a', 'b'}), [](CArchive& ar) { CString s; ar >> s; return Text(s); }, "ab", true},
        {"string prefix short", Bytes({0xFF, 0x05}), [](CArchive& ar) { CString s("x"); ar >> s; return Text(s); }, "", true},
        {"no string", Bytes({}), [](CArchive& ar) { CString s("x"); ar >> s; return Text(s); }, "", true},
        {"wide short", Bytes({0xFF, 0xFE, 0xFF, 3, 'A', 0, 'B'}), [](CArchive& ar) { CString s; ar >> s; return Text(s); }, "A", true},
        {"length far beyond the data", Bytes({0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}), [](CArchive& ar) { CString s; ar >> s; return Text(s); }, "abc", true},
        {"wide length beyond the data", Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 'A', 0}), [](CArchive& ar) { CString s; ar >> s; return Text(s); }, "A", true},
    };
    for (ESource source : {SOURCE_RAM, SOURCE_FILE, SOURCE_MEMORY}) {
        for (const SCase& c : cases) {
            CStreamSource src(source, c.bytes, m_Root);
            // The read has to run before the flag is looked at, since it is the read that sets it.
            EXPECT_EQ(c.expected, c.read(src.Archive())) << SOURCE_NAMES[source] << ": " << c.name;
            EXPECT_EQ(c.bFailed, static_cast<bool>(src.Archive().IsFailed())) << SOURCE_NAMES[source] << ": " << c.name;
        }
    }
}

TEST_F(ArchiveTest, FailureStaysUntilCleared)
{
    // Three bytes are too few for an int but enough for a short. After the seek, 01 00 reads as 1
    // although the flag from the first read still stands. A caller can thus make a run of reads
    // and check once at the end, but has to clear the flag before judging a new run by it.
    CStreamSource src(SOURCE_RAM, Bytes({1, 0, 0}), m_Root);
    CArchive& ar = src.Archive();
    int v;
    ar >> v;
    ASSERT_TRUE(ar.IsFailed());
    ar.SeekToBegin();
    unsigned short us;
    ar >> us;
    EXPECT_EQ(1, us);
    EXPECT_TRUE(ar.IsFailed());
    ar.ClearFailed();
    EXPECT_FALSE(ar.IsFailed());
}

TEST_F(ArchiveTest, ArchiveStringsIntoABuffer)
{
    CStreamSource src(SOURCE_FILE, Bytes({0x00, 0x02, 'a', 'b', 0x04, 'w', 'x', 'y', 'z'}), m_Root);
    CArchive& ar = src.Archive();
    char buf[8];
    memset(buf, 'Q', sizeof(buf));
    // An empty string returns null and leaves the buffer alone, so after null the buffer must not
    // be taken for a terminated text.
    EXPECT_EQ(nullptr, ar.ReadString(buf, 4));
    EXPECT_EQ('Q', buf[0]);
    EXPECT_EQ(buf, ar.ReadString(buf, 4));
    EXPECT_STREQ("ab", buf);
    // Four characters at a limit of 4 fill it without a terminator; the Q at index 4 shows that
    // nothing is written past the limit.
    memset(buf, 'Q', sizeof(buf));
    ar.ReadString(buf, 4);
    EXPECT_EQ("wxyzQ", std::string(buf, 5));

    CStreamSource lines(SOURCE_RAM, Bytes({0x03, 'o', 'n', 'e'}), m_Root);
    CString line;
    EXPECT_TRUE(lines.Archive().ReadString(line));
    EXPECT_EQ("one", Text(line));
}

TEST_F(ArchiveTest, BufArchiveNeedsADescriptorWithData)
{
    CBufArchive none(1);
    EXPECT_FALSE(none.Open("RAM: x"));
    // The path is kept even though the open failed.
    EXPECT_STREQ("RAM: x", none.GetFilePath());

    // An allocated block with size 0 counts as no data. Reads and writes on the unopened archive
    // then move 0 bytes and do not report -1.
    tagBUFDESC empty = {malloc(4), 0, 0};
    CBufArchive ar(1);
    ar.SetBuffer(&empty);
    EXPECT_FALSE(ar.Open("RAM: x"));
    char buf[4];
    EXPECT_EQ(0, ar.Read(buf, 4));
    EXPECT_EQ(0, ar.Write("ab", 2));
    free(empty.pData);
}

TEST_F(ArchiveTest, BufArchiveSeekAndClose)
{
    CStreamSource src(SOURCE_RAM, "0123456789", m_Root);
    CArchive& ar = src.Archive();
    // Positions are held within the ten bytes: 10 + 5 gives 10, and 3 - 20 gives 0.
    EXPECT_EQ(10, ar.Seek(5, SEEK_END));
    EXPECT_EQ(3, ar.Seek(3, SEEK_SET));
    EXPECT_EQ(0, ar.Seek(-20, SEEK_CUR));
    CLogCapture capture;
    // 3 is none of the SEEK_ values, so the seek is refused with -1 and a log line.
    EXPECT_EQ(-1, ar.Seek(0, 3));
    EXPECT_TRUE(capture.Contains("Bad Seek", LOGTO_STDOUT));
    // The archive is still open here, so a length of -1 does not mean that it is closed.
    EXPECT_EQ(-1, ar.GetLength());
    ar.Close();
    char buf[4];
    EXPECT_EQ(0, ar.Read(buf, 4));
}

TEST_F(ArchiveTest, MemArchiveSeekClampsToTheData)
{
    CMemArchive ar(1);
    ASSERT_TRUE(ar.Open(nullptr, 0));
    ar.Write("0123456789", 10);
    EXPECT_EQ(10, ar.Seek(5, SEEK_END));
    EXPECT_EQ(3, ar.Seek(3, SEEK_SET));
    EXPECT_EQ(0, ar.Seek(-20, SEEK_CUR));
    // Moves away from 0, so that the last check can tell a position left alone from one reset to
    // the start.
    ar.Seek(4, SEEK_SET);
    EXPECT_EQ(-1, ar.Seek(0, 7));
    EXPECT_EQ(4, ar.GetPosition());
}

TEST_F(ArchiveTest, MemArchiveGrowsInPages)
{
    CMemArchive ar(1);
    ASSERT_TRUE(ar.Open(nullptr, 0));
    EXPECT_EQ(4096, ar.GetBufferSize());
    std::string data(4096, 'd');
    ar.Write(data.data(), 4095);
    EXPECT_EQ(4096, ar.GetBufferSize());
    ar.Write("e", 1);  // the terminator byte no longer fits
    EXPECT_EQ(8192, ar.GetBufferSize());
    // 20000 bytes and the terminator need five pages of 4096, which makes 20480. The length itself
    // counts neither the terminator nor the unused rest of the page.
    EXPECT_EQ(20000, ar.SetLength(20000));
    EXPECT_EQ(20480, ar.GetBufferSize());
    EXPECT_EQ(20000, ar.GetLength());
}

TEST_F(ArchiveTest, OverwritingAfterASeekBackKeepsTheLength)
{
    CMemArchive mem(1);
    ASSERT_TRUE(mem.Open(nullptr, 0));
    // The length is how far the data reaches, not where the last write ended: four bytes over the
    // first of ten leave ten.
    mem.Write("0123456789", 10);
    mem.SeekToBegin();
    mem.Write("abcd", 4);
    EXPECT_EQ(10, mem.GetLength());

    tagBUFDESC desc = {};
    CMemBufArchive ram;
    ram.SetBuffer(&desc);
    // The block holds 8 bytes, so the write of 20 makes it grow and may move it. After that only
    // desc.pData is sure to point at it, which is why the test reads and frees through the
    // descriptor.
    ASSERT_TRUE(ram.Attach(malloc(8), 1, 8, -1));
    ram.Write("0123456789abcdefghij", 20);
    ram.SeekToBegin();
    ram.Write("ABCD", 4);
    EXPECT_EQ(20, desc.iSize);
    EXPECT_EQ(4, desc.iPos);
    EXPECT_EQ(20, ram.GetLength());
    EXPECT_EQ("ABCD456789abcdefghij", std::string(static_cast<char*>(desc.pData), 20));
    ram.Close();
    free(desc.pData);
}

// A write that cannot grow the block writes what fits, and nothing at all
// when the block is already full.
TEST_F(ArchiveTest, WriteThatCannotGrowStaysInsideTheBlock)
{
    std::vector<char> big(8192, 'w');
    // So close to INT_MAX that position plus count leaves the range of int: even 16 + 2147483639
    // is above 2147483647. The source has only 8192 bytes, so the count copied must come from the
    // room in the block and not from the request.
    const int iHuge = INT_MAX - 8;

    CMemArchive mem(1);
    ASSERT_TRUE(mem.Open(nullptr, 0));
    mem.SetLength(4096);
    mem.SeekToEnd();
    // At the end the room less the terminator is 4096 - 4096 - 1 = -1, which has to come out as 0
    // and not as a negative count.
    EXPECT_EQ(0, mem.Write(big.data(), iHuge));
    mem.Seek(100, SEEK_SET);
    EXPECT_EQ(4096 - 100 - 1, mem.Write(big.data(), iHuge));

    tagBUFDESC ramDesc = {};
    CMemBufArchive ram;
    ram.SetBuffer(&ramDesc);
    ram.Attach(malloc(16), 1, 16, -1);
    ram.Write(big.data(), 16);
    EXPECT_EQ(0, ram.Write(big.data(), iHuge));
    // The refused write must leave the size in the descriptor alone, because later readers go by
    // it.
    EXPECT_EQ(16, ramDesc.iSize);

    tagBUFDESC bufDesc = {CopyToHeap(std::string(16, 'b')), 16, 0};
    CBufArchive buf(1);
    buf.SetBuffer(&bufDesc);
    ASSERT_TRUE(buf.Open("RAM: b"));
    buf.SeekToEnd();
    EXPECT_EQ(0, buf.Write(big.data(), iHuge));
    EXPECT_EQ(16, bufDesc.iSize);

    // Close leaves the block to whoever holds the descriptor, so it is freed here.
    ram.Close();
    free(ramDesc.pData);
    free(bufDesc.pData);
}

TEST_F(ArchiveTest, PurgeToFileWritesTheBufferedBytes)
{
    // The test does not close fd: the archive takes it over with Attach and closes it when
    // destroyed.
    int fd = open(m_Root.HostPath("/purged").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    CMemArchive ar(1);
    ASSERT_TRUE(ar.Attach(malloc(4096), 1, 4096, fd));
    ar << "first";
    // Five characters and their length byte. Purged bytes leave the buffer, so the second purge
    // sends only the four bytes of the int and the file holds each byte once.
    EXPECT_EQ(6, ar.PurgeToFile());
    EXPECT_EQ(0, ar.GetLength());
    ar << 5;
    EXPECT_EQ(4, ar.PurgeToFile());
    EXPECT_EQ(Bytes({5, 'f', 'i', 'r', 's', 't', 5, 0, 0, 0}), m_Root.ReadFile("/purged"));
}

TEST_F(ArchiveTest, PurgeToFileKeepsTheUnwrittenRest)
{
    int pipeFds[2];
    // The pipe is cut to 4096 bytes so that the first purge is a partial write of known size, and
    // O_NONBLOCK makes a write to the full pipe fail at once where it would otherwise hang the
    // test.
    ASSERT_EQ(0, pipe2(pipeFds, O_NONBLOCK));
    ASSERT_EQ(4096, fcntl(pipeFds[1], F_SETPIPE_SZ, 4096));
    std::string data;
    for (int i = 0; i < 10000; i++)
        data += static_cast<char>('a' + i % 26);

    CMemArchive ar(1);
    ASSERT_TRUE(ar.Attach(malloc(16384), 1, 16384, pipeFds[1]));
    ar.Write(data.data(), 10000);
    EXPECT_EQ(4096, ar.PurgeToFile());
    // The 5904 unsent bytes stay, and the position stands behind them, so a further write would
    // append to them and not overwrite them.
    EXPECT_EQ(10000 - 4096, ar.GetLength());
    EXPECT_EQ(10000 - 4096, ar.GetPosition());
    // The pipe is full: a failed write counts as nothing written.
    EXPECT_EQ(0, ar.PurgeToFile());
    EXPECT_EQ(10000 - 4096, ar.GetLength());

    std::vector<char> rest(10000 - 4096);
    // Read from the start, the buffer must begin with byte 4096 of the data; together with what
    // the pipe received, nothing is lost or sent twice.
    ar.SeekToBegin();
    ASSERT_EQ(static_cast<int>(rest.size()), ar.Read(rest.data(), static_cast<int>(rest.size())));
    EXPECT_EQ(data.substr(4096), std::string(rest.begin(), rest.end()));
    std::vector<char> sent(4096);
    ASSERT_EQ(4096, read(pipeFds[0], sent.data(), sent.size()));
    EXPECT_EQ(data.substr(0, 4096), std::string(sent.begin(), sent.end()));
    // Only the read end is closed here, as the write end belongs to the archive.
    close(pipeFds[0]);
}

TEST_F(ArchiveTest, DestroyingAMemArchiveClosesItsFileButCloseDoesNot)
{
    int pipeFds[2];
    // The pipe tells whether the write end is open: reading it empty gives -1 while a writer
    // exists and 0 once the last is gone. Without O_NONBLOCK the first of these reads would wait
    // forever.
    ASSERT_EQ(0, pipe2(pipeFds, O_NONBLOCK));
    auto* ar = new CMemArchive(1);
    ASSERT_TRUE(ar->Attach(malloc(64), 1, 64, pipeFds[1]));
    EXPECT_EQ(0, ar->Close());
    EXPECT_NE(-1, fcntl(pipeFds[1], F_GETFD));
    char c;
    EXPECT_EQ(-1, read(pipeFds[0], &c, 1));  // a writer is still there
    delete ar;
    EXPECT_EQ(0, read(pipeFds[0], &c, 1));  // end of file: the writer is gone
    close(pipeFds[0]);
}

TEST_F(ArchiveTest, MemBufArchiveKeepsTheDescriptor)
{
    // Size and position start away from their later values, so the checks below show that Attach
    // really sets them.
    tagBUFDESC desc = {malloc(10), 10, 3};
    CMemBufArchive ar;
    EXPECT_EQ(0, ar.SetBuffer(&desc));
    void* pBlock = malloc(100);
    ASSERT_TRUE(ar.Attach(pBlock, 1, 100, -1));  // the old block is freed
    EXPECT_EQ(pBlock, desc.pData);
    EXPECT_EQ(100, desc.iSize);
    EXPECT_EQ(0, desc.iPos);
    EXPECT_EQ(100, ar.GetBufferSize());

    ar << "abc" << 7;
    EXPECT_EQ(pBlock, desc.pData);  // within the block: no reallocation
    EXPECT_EQ(8, desc.iPos);
    // The string with its length byte takes bytes 0 to 3, so the int starts at 4. The descriptor
    // follows each seek, write and read.
    ar.Seek(4, SEEK_SET);
    EXPECT_EQ(4, desc.iPos);
    int v;
    ar >> v;
    EXPECT_EQ(7, v);
    EXPECT_EQ(8, desc.iPos);
    // No file is behind this archive, and the result is not a count of bytes written but of those
    // after the position: 100 - 8 = 92.
    EXPECT_EQ(92, ar.PurgeToFile());
    EXPECT_EQ(92, ar.GetLength());

    // Close zeroes the size and the position but keeps the block, so the descriptor reads as empty
    // while its memory still has to be freed.
    EXPECT_TRUE(ar.Close());
    EXPECT_EQ(0, desc.iSize);
    EXPECT_EQ(0, desc.iPos);
    EXPECT_EQ(pBlock, desc.pData);
    free(desc.pData);
}

TEST_F(ArchiveTest, RamDownloadIsReadBackThroughTheBufArchive)
{
    tagBUFDESC desc = {};
    const std::string file = Bytes({0x04, 'M', 'a', 'r', 'k', 0x2A, 0, 0, 0});
    {
        // The scope ends this archive without a call to Close, which would zero the size and leave
        // the second archive nothing to open. The descriptor alone carries the data across.
        CMemBufArchive download;
        download.SetBuffer(&desc);
        download.Attach(malloc(file.size()), 1, static_cast<int>(file.size()), -1);
        download.Write(file.data(), static_cast<int>(file.size()));
        // The position is at the end, so the purge reports 0 bytes after it; the block still holds
        // the data for the archive below.
        EXPECT_EQ(0, download.PurgeToFile());
    }
    CBufArchive load(1);
    load.SetBuffer(&desc);
    ASSERT_TRUE(load.Open("RAM: mark"));
    CString name;
    int value;
    load >> name >> value;
    EXPECT_EQ("Mark", Text(name));
    EXPECT_EQ(42, value);
    EXPECT_FALSE(load.IsFailed());
    EXPECT_TRUE(load.IsEOF(FALSE));
    free(desc.pData);
}

}  // namespace
