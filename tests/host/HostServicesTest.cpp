// The test mark, the log packets and the firmware update, fed to the parser
// through a ring as the transports fill it, with every reply caught at the
// write callback and the files checked in a temporary root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "CCircBuffer.h"
#include "DataParser.h"
#include "Device.h"
#include "HostClient.h"
#include "Log.h"
#include "MarkEngine.h"
#include "MarkLogFile.h"
#include "ProgramFlags.h"
#include "LogTrimmer.h"
#include "RunCapture.h"
#include "TempRoot.h"

namespace {

// Global because the write callback is a plain function with no object to hand the replies to.
// Each entry is one whole reply, in sending order.
std::vector<Bytes> g_Replies;

// Stands in for a transport's write: it copies the bytes, since the buffer belongs to the caller,
// and returns the full length so the parser sees a complete write.
int CaptureReply(const void* pBuffer, int iLength, int, int)
{
    const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
    g_Replies.emplace_back(p, p + iLength);
    return iLength;
}

// Builds the 12-byte message shared by log and update traffic: magic at offset 0, subtype at 2,
// and two 32-bit words at 4 and 8. For update data, the package bytes are appended behind it.
Bytes Words(uint16_t magic, uint16_t sub, uint32_t word1, uint32_t word2)
{
    Bytes m;
    AppendU16(&m, magic);
    AppendU16(&m, sub);
    AppendU32(&m, word1);
    AppendU32(&m, word2);
    return m;
}

// Joins a ring, a mark engine and a parser without threads or a transport. A test writes a
// message, the parser runs in the same call, and the replies are in g_Replies when Put returns, so
// no test has to wait.
class HostServicesTest : public CTempRootTest {
protected:
    HostServicesTest() : m_Ring(65536, SEMKEY_ARBITER_RING), m_Parser(&m_Engine)
    {
        // The replies outlive the fixture object, so those of the previous test have to go before
        // the parser can send any.
        g_Replies.clear();
        m_Parser.SetWriteCB(CaptureReply);
    }
    // Program flags are not part of the fixture, so all bits are cleared here to keep one test's
    // flags out of the next.
    ~HostServicesTest() override { ClearProgramFlags(~0); }

    // A message as a host puts it on the wire: scrambled whole, except an
    // update data message, whose package bytes follow its scrambled header
    // as they are (the head unscrambles them twice).
    static Bytes WireForm(const Bytes& message)
    {
        // The size check comes first, so the two reads happen only on a message longer than the
        // header. The end message of an update has no package bytes and is therefore scrambled
        // whole.
        if (message.size() <= UPDATE_HEADER_SIZE || ReadU16(message, 0) != UPDATE_MAGIC_NUM ||
            ReadU16(message, 2) != UPDATE_SUBTYPE_DATA)
            return CHostClient::Scrambled(message);
        Bytes wire = CHostClient::Scrambled(Bytes(message.begin(), message.begin() + UPDATE_HEADER_SIZE));
        wire.insert(wire.end(), message.begin() + UPDATE_HEADER_SIZE, message.end());
        return wire;
    }
    // Parses after every write, which the large cases need: seventeen chunks of 8000 bytes make
    // 136000, more than the 65536-byte ring holds at once. ASSERT_TRUE leaves only this method on
    // failure; the calling test goes on.
    void Put(const Bytes& message)
    {
        Bytes scrambled = WireForm(message);
        int n = static_cast<int>(scrambled.size());
        ASSERT_TRUE(m_Ring.Write(reinterpret_cast<const char*>(scrambled.data()), &n));
        m_Parser.ProcessMessages(&m_Ring);
    }
    // The replies of one magic, each as its bytes.
    std::vector<Bytes> Replies(uint16_t magic) const
    {
        // The result holds copies, so a test may clear g_Replies and still use what it fetched
        // before.
        std::vector<Bytes> out;
        for (const Bytes& m : g_Replies)
            if (ReadU16(m, 0) == magic)
                out.push_back(m);
        return out;
    }

    // The order of these members matters: the parser is given the engine's address, so the engine
    // must be built before it and destroyed after it. The log capture comes first and so outlives
    // all three.
    CLogCapture m_Log;
    CCircBuffer m_Ring;
    CMarkEngine m_Engine;
    CDataParser m_Parser;
};

// ---- Test mark ------------------------------------------------------------

TEST_F(HostServicesTest, ATestMarkInOneChunkIsInstalledOnAHeadThatHadNone)
{
    m_Root.MakeDir("/home");
    Put(TestMarkChunk(1, 1, 5, "HELLO"));
    ASSERT_EQ(1u, g_Replies.size());
    // The bytes are little-endian: magic 0x3473, subtype 0x1B (27), first word 1 for an installed
    // mark, second word 0.
    EXPECT_EQ((Bytes{0x73, 0x34, 0x1B, 0, 1, 0, 0, 0, 0, 0, 0, 0}), g_Replies[0]);
    EXPECT_EQ("HELLO", m_Root.ReadFile("/home/testmark.dat"));
}

TEST_F(HostServicesTest, ARefusedTestMarkKeepsTheOldOne)
{
    m_Root.WriteFile("/home/testmark.dat", "OLD");
    struct SCase {
        // In the first case 6 bytes are announced but the only chunk brings 5. In the second, all
        // 17 chunks announce the same total of 136000 bytes.
        const char* name;
        std::vector<Bytes> chunks;
    } cases[] = {
        {"total one byte too large", {TestMarkChunk(1, 1, 6, "HELLO")}},
        {"larger than the buffer",
         {TestMarkChunk(1, 17, 17 * 8000, std::string(8000, 'a'))}},
    };
    for (SCase& c : cases) {
        // Only the second case has a chunk above 8000 bytes, so only that one gets chunks 2 to 17
        // added here.
        if (c.chunks.size() == 1 && c.chunks[0].size() > 8000)
            for (uint16_t i = 2; i <= 17; ++i)
                c.chunks.push_back(TestMarkChunk(i, 17, 17 * 8000, std::string(8000, 'a')));
        g_Replies.clear();
        for (const Bytes& chunk : c.chunks)
            Put(chunk);
        // One reply for the whole series, even with 17 chunks: a refusal is not repeated for the
        // chunks that follow it.
        ASSERT_EQ(1u, g_Replies.size()) << c.name;
        EXPECT_EQ(0u, ReadU32(g_Replies[0], 4)) << c.name;
        EXPECT_EQ(27u, ReadU16(g_Replies[0], 2)) << c.name;
        // Both cases share the file written at the top, so the first must leave it whole for the
        // second to mean anything.
        EXPECT_EQ("OLD", m_Root.ReadFile("/home/testmark.dat")) << c.name;
    }
}

TEST_F(HostServicesTest, ChunksBeforeAChunkOneBelongToNoTestMark)
{
    m_Root.WriteFile("/home/testmark.dat", "OLD");
    Put(TestMarkChunk(2, 2, 4, "late"));
    // The stray chunk is numbered 2 of 2 and its 4 bytes match the announced total, yet it neither
    // completes a mark nor draws a reply.
    EXPECT_TRUE(g_Replies.empty());
    Put(TestMarkChunk(1, 2, 4, "ab"));
    Put(TestMarkChunk(2, 2, 4, "cd"));
    // Chunk 1 starts a fresh mark, and the single reply comes after chunk 2, when "ab" and "cd"
    // make up the announced 4 bytes.
    ASSERT_EQ(1u, g_Replies.size());
    EXPECT_EQ(1u, ReadU32(g_Replies[0], 4));
    EXPECT_EQ("abcd", m_Root.ReadFile("/home/testmark.dat"));
}

// ---- Logs -------------------------------------------------------------------

struct SPacket {
    // The length is what the header claims, while data is what really arrived, so a test can check
    // either.
    int type, sequence, total, length;
    std::string data;
};

// Takes the fields at offsets 2, 4, 6 and 10 and everything from offset 12 as data. The message
// must have at least those 12 bytes; the field at offset 8 is not looked at.
SPacket Decode(const Bytes& m)
{
    return SPacket{static_cast<int>(ReadU16(m, 2)), static_cast<int>(ReadU16(m, 4)), static_cast<int>(ReadU16(m, 6)),
                   static_cast<int>(ReadU16(m, 10)), std::string(m.begin() + 12, m.end())};
}

TEST_F(HostServicesTest, ALogIsSentTenPacketsPerRequest)
{
    std::string log;
    // A packet's 4084 bytes are not a multiple of 26, so each packet starts two letters further on
    // than the one before, and swapped neighbours would show in the final comparison.
    for (int i = 0; i < 50000; ++i)
        log += static_cast<char>('a' + i % 26);
    m_Root.WriteFile("/var/log/httpd_access_log", log);
    // The subtype picks the log, here 2 for the access log. A first word of 1 starts it from the
    // beginning; 0 continues where the last request stopped.
    Put(Words(LOG_MAGIC_NUM, 2, 1, 0));
    std::vector<Bytes> first = Replies(LOG_MAGIC_NUM);
    ASSERT_EQ(10u, first.size());
    std::string got;
    for (size_t i = 0; i < first.size(); ++i) {
        SPacket p = Decode(first[i]);
        EXPECT_EQ(2, p.type);
        EXPECT_EQ(static_cast<int>(i + 1), p.sequence);
        // 50000 bytes at 4084 each fill 12 packets (49008 bytes) and leave 992 for the thirteenth.
        // The total counts the whole log, not the ten packets of this request.
        EXPECT_EQ(13, p.total);
        EXPECT_EQ(4084, p.length);
        got += p.data;
    }
    g_Replies.clear();
    Put(Words(LOG_MAGIC_NUM, 2, 0, 0));
    std::vector<Bytes> rest = Replies(LOG_MAGIC_NUM);
    // Sequence numbers run on across requests, so the second one brings packets 11 to 13.
    ASSERT_EQ(3u, rest.size());
    EXPECT_EQ(11, Decode(rest[0]).sequence);
    EXPECT_EQ(13, Decode(rest[2]).sequence);
    EXPECT_EQ(992, Decode(rest[2]).length);
    for (const Bytes& m : rest)
        got += Decode(m).data;
    EXPECT_EQ(log, got);
    g_Replies.clear();
    Put(Words(LOG_MAGIC_NUM, 2, 0, 0));
    EXPECT_TRUE(Replies(LOG_MAGIC_NUM).empty()) << "an exhausted log sends nothing";
}

// What the host sees when there is nothing to send: one empty packet.
TEST_F(HostServicesTest, EmptyAndMissingLogsAnswerOneEmptyPacket)
{
    m_Root.WriteFile("/var/log/dmesg", "");
    struct SCase {
        const char* name;
        Bytes request;
        int type;
    } cases[] = {
        {"continue before any restart", Words(LOG_MAGIC_NUM, 3, 0, 0), 3},
        {"empty log", Words(LOG_MAGIC_NUM, 4, 1, 0), 4},
        {"missing log", Words(LOG_MAGIC_NUM, 3, 1, 0), 3},
    };
    for (const SCase& c : cases) {
        g_Replies.clear();
        Put(c.request);
        std::vector<Bytes> packets = Replies(LOG_MAGIC_NUM);
        ASSERT_EQ(1u, packets.size()) << c.name;
        // Sequence, total and length are all zero; only the subtype of the request comes back, so
        // the host can tell which log was empty.
        EXPECT_EQ((Bytes{0x47, 0x56, static_cast<uint8_t>(c.type), 0, 0, 0, 0, 0, 0, 0, 0, 0}), packets[0]) << c.name;
    }
}

TEST_F(HostServicesTest, TheOlderSystemLogComesFirst)
{
    m_Root.WriteFile("/var/log/messages", "new\n");
    m_Root.WriteFile("/var/log/messages.0", "old\n");
    Put(Words(LOG_MAGIC_NUM, 1, 1, 0));
    std::vector<Bytes> packets = Replies(LOG_MAGIC_NUM);
    ASSERT_EQ(1u, packets.size());
    // Both files travel as one log: 8 bytes in a single packet, with messages.0 ahead of messages.
    EXPECT_EQ("old\nnew\n", Decode(packets[0]).data);
}

TEST(LogTrimmerTest, ALogAboveTheLimitKeepsItsLastLines)
{
    CTempRoot root;
    std::string line(99, 'x');
    line += '\n';
    std::string big;
    while (big.size() < 204801)
        big += line;
    // Lines of 100 bytes cut at 204801 give 2048 full lines and one lone character, one byte above
    // the limit of 200 * 1024.
    big.resize(204801);
    struct SCase {
        const char* name;
        std::string text;
        bool trimmed;
    } cases[] = {
        {"at the limit", std::string(204800, 'y'), false},
        {"one byte more", big, true},
        {"no line feed in the tail", std::string(204800, 'y') + "\n" + std::string(150000, 'z'), false},
    };
    for (const SCase& c : cases) {
        root.WriteFile("/var/log/httpd_access_log", c.text);
        // The constructor does the trimming; the arguments are the limit and the size to keep, in
        // units of 1024 bytes.
        CLogTrimmer trimmer(200, 100);
        std::string after = root.ReadFile("/var/log/httpd_access_log");
        if (!c.trimmed) {
            EXPECT_EQ(c.text.size(), after.size()) << c.name;
            continue;
        }
        // The last 102400 bytes begin at offset 102401, inside a line. The next line starts at
        // 102500, which leaves 204801 - 102500 = 102301 bytes, just within these two bounds.
        EXPECT_LE(after.size(), 102400u) << c.name;
        EXPECT_GT(after.size(), 102400u - 100) << c.name;
        EXPECT_EQ(c.text.substr(c.text.size() - after.size()), after) << c.name;
        EXPECT_EQ('\n', c.text[c.text.size() - after.size() - 1]) << c.name << ": starts after a line feed";
    }
}

// ---- Firmware update ---------------------------------------------------------

void WriteScript(const CTempRoot& root, const std::string& path, const std::string& body)
{
    root.WriteFile(path, "#!/bin/sh\n" + body);
    chmod(root.HostPath(path).c_str(), 0755);
}

// Puts the same version line in all three scripts under the given top directory, so a head reading
// any of them finds one version.
void WriteVersion(const CTempRoot& root, const std::string& top, const char* version)
{
    for (const char* script : {"/home/startup", "/etc/init.d/rcS", "/etc/netstart"})
        root.WriteFile(top + script, std::string("# Version: ") + version + "\n");
}

class UpdateTest : public HostServicesTest {
protected:
    // Turns each update reply into "subtype,word1,word2", so a whole exchange can be compared as
    // short strings.
    std::vector<std::string> Updates() const
    {
        std::vector<std::string> out;
        for (const Bytes& m : Replies(UPDATE_MAGIC_NUM))
            out.push_back(std::to_string(ReadU16(m, 2)) + "," + std::to_string(ReadU32(m, 4)) + "," +
                          std::to_string(ReadU32(m, 8)));
        return out;
    }
    // Plays a full transfer: subtype 100 announces the size, subtype 101 carries up to 4000 bytes
    // a time, and a 101 of length 0 ends it. Unpacking runs inside that last Put, so its replies
    // are present on return. The 9 is only a value to recognise in the answers.
    void SendPackage(const std::string& package)
    {
        Put(Words(UPDATE_MAGIC_NUM, 100, static_cast<uint32_t>(package.size()), 0));
        for (size_t at = 0; at < package.size(); at += 4000) {
            std::string part = package.substr(at, 4000);
            Bytes m = Words(UPDATE_MAGIC_NUM, 101, static_cast<uint32_t>(part.size()), 9);
            m.insert(m.end(), part.begin(), part.end());
            Put(m);
        }
        Put(Words(UPDATE_MAGIC_NUM, 101, 0, 0));
    }
};

TEST_F(UpdateTest, APackageIsReceivedUnpackedAndCommitted)
{
    m_Root.MakeDir("/tmp");
    WriteVersion(m_Root, "/mnt", "3.90");
    // The second argument is the directory to unpack into. Sleeping 1.2 seconds leaves room for
    // two progress replies, at 500 and 1000 ms, before the script ends.
    WriteScript(m_Root, "/home/updateScripts/unpack",
                "sleep 1.2\nfor f in /home/startup /etc/init.d/rcS /etc/netstart; do mkdir -p \"$2/$(dirname $f)\"; "
                "echo '# Version: 3.91' > \"$2$f\"; done\n");
    WriteScript(m_Root, "/home/updateScripts/commit", "exit 0\n");
    Put(Words(UPDATE_MAGIC_NUM, 100, 4000001, 0));
    // Refused on the announced size alone, shown by the second word 0; no data has been sent yet.
    EXPECT_EQ(std::vector<std::string>{"100,4000001,0"}, Updates());
    g_Replies.clear();

    std::string package;
    for (int i = 0; i < 9001; ++i)
        package += static_cast<char>(i * 7);
    SendPackage(package);
    std::vector<std::string> got = Updates();
    // One reply to the start, three to the data (4000 + 4000 + 1001 = 9001), one to the end, at
    // least two for progress, and the versions last.
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ("100,9001,1", got[0]);
    EXPECT_EQ("101,4000,9", got[1]);
    EXPECT_EQ("101,1001,9", got[3]);
    EXPECT_EQ("101,0,1", got[4]) << "the end: the size matches";
    EXPECT_EQ(package, m_Root.ReadFile("/tmp/Update.tar.gz"));
    EXPECT_EQ("101,0,1", got[5]);
    EXPECT_EQ("101,0,1", got[6]) << "progress every 500 ms while the script runs";
    // The old version comes from /mnt and the new one from the unpacked files, each sent as a
    // whole number: 3.90 becomes 390.
    EXPECT_EQ("103,390,391", got.back());
    EXPECT_TRUE(m_Log.Contains("Update not verified: no key configured"));

    g_Replies.clear();
    // Subtype 103 from the host answers the versions: a second word of 1 commits the update, 0
    // cancels it.
    Put(Words(UPDATE_MAGIC_NUM, 103, 0, 1));
    EXPECT_EQ(std::vector<std::string>{"104,1,0"}, Updates());
    EXPECT_NE(std::string::npos, m_Root.ReadFile("/sim/commands.log").find("/sbin/reboot"));
}

TEST_F(UpdateTest, OversizedDataEndsTheUpdateAndIsDropped)
{
    m_Root.MakeDir("/tmp");
    Put(Words(UPDATE_MAGIC_NUM, 100, 20000, 0));
    Bytes big = Words(UPDATE_MAGIC_NUM, 101, 8181, 9);
    big.resize(big.size() + 8181, 'q');
    Put(big);
    // A log request placed behind the oversized message can only be answered if all 8181 data
    // bytes were taken out of the ring first.
    Put(Words(LOG_MAGIC_NUM, 3, 0, 0));
    std::vector<std::string> got = Updates();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("101,8181,0", got[1]);
    EXPECT_EQ(1u, Replies(LOG_MAGIC_NUM).size()) << "the message behind it is read";
    EXPECT_EQ(0, m_Parser.m_bUpdating);
}

TEST_F(UpdateTest, APartlyHeldDataMessageIsAnsweredOnce)
{
    m_Root.MakeDir("/tmp");
    Put(Words(UPDATE_MAGIC_NUM, 100, 100, 0));
    Bytes m = Words(UPDATE_MAGIC_NUM, 101, 100, 9);
    m.resize(m.size() + 100, 'x');
    Bytes scrambled = WireForm(m);
    // 60 of the 112 bytes: the 12-byte header and 48 of the 100 data bytes, enough to know the
    // length but not to store the data.
    int half = 60;
    ASSERT_TRUE(m_Ring.Write(reinterpret_cast<const char*>(scrambled.data()), &half));
    m_Parser.ProcessMessages(&m_Ring);
    // A second pass with nothing new in the ring must add no further reply.
    m_Parser.ProcessMessages(&m_Ring);
    int rest = static_cast<int>(scrambled.size()) - 60;
    ASSERT_TRUE(m_Ring.Write(reinterpret_cast<const char*>(scrambled.data()) + 60, &rest));
    m_Parser.ProcessMessages(&m_Ring);
    // The partial message is answered once with a second word of 0, and the complete one echoes
    // the 9.
    EXPECT_EQ((std::vector<std::string>{"100,100,1", "101,100,0", "101,100,9"}), Updates());
}

// What a target head mounts for an update (the desk head's mount seam records
// it), and what a cancel at the confirmation unmounts again.
TEST_F(UpdateTest, ATargetHeadPreparesItsFileSystemsAndACancelUndoesOnlyThat)
{
    struct SCase {
        int platform;
        const char* magic;
        uint32_t begun;
        // With 72B6 the head mounts both /tmp and /mnt; with EF53 only /mnt, so the cancel must
        // leave /tmp alone. The unknown 1234 refuses the update, and the cancel then finds nothing
        // to unmount.
        std::vector<std::string> commands;
    } cases[] = {
        {0, "72B6", 1, {}},
        {1, "72B6", 1,
         {"mount -t ramfs none /tmp", "mount -t jffs2 /dev/mtdblock2 /mnt", "umount2 /tmp force",
          "umount2 /mnt force"}},
        {1, "EF53", 1, {"mount -t jffs2 /dev/mtdblock2 /mnt", "umount2 /mnt force"}},
        {1, "1234", 0, {}},
    };
    m_Root.MakeDir("/tmp");
    m_Root.MakeDir("/mnt");
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.platform) + " " + c.magic);
        // The command log grows with each command, so it is removed to let each case see only its
        // own.
        remove(m_Root.SimFile("commands.log").c_str());
        m_Root.WriteFile("/sim/statfs.magic", c.magic);
        g_Platform = c.platform;
        g_Replies.clear();
        Put(Words(UPDATE_MAGIC_NUM, 100, 10, 0));
        Put(Words(UPDATE_MAGIC_NUM, 103, 0, 0));
        // Reset before the first assertion that can leave the test, so a failure does not carry
        // the target platform into later tests.
        g_Platform = 0;
        std::vector<std::string> got = Updates();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ("100,10," + std::to_string(c.begun), got[0]);
        std::string log = m_Root.ReadFile("/sim/commands.log");
        std::vector<std::string> commands;
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
            commands.push_back(log.substr(at, end - at));
        EXPECT_EQ(c.commands, commands);
    }
    EXPECT_TRUE(m_Log.Contains("Dont know what we are running on SUPER_MAGIC:0x1234!"));
}

// The release side is played by Python's cryptography: a fresh key signs the
// package, and its public half becomes the head's /home/update.pub.
class SignedUpdateTest : public UpdateTest {
protected:
    // Starts with the two gzip signature bytes but is no real archive, which is enough because the
    // unpack script here only copies it. The content is the same on every call, so tests can
    // compare against it.
    std::string Package() const
    {
        std::string package = "\x1F\x8B";
        for (int i = 0; i < 6000; ++i)
            package += static_cast<char>(i * 13 + 5);
        return package;
    }
    // Signing also writes the public key to /home/update.pub, so from this call on the head checks
    // signatures.
    std::string Signed()
    {
        m_Root.WriteFile("/release/package", Package());
        std::string out;
        int status = RunCapture({"/usr/bin/python3", SIGN_UPDATE_SCRIPT, m_Root.HostPath("/release/package"),
                                 m_Root.HostPath("/release/signed"), m_Root.HostPath("/home/update.pub")},
                                m_Root.HostPath("/release/out"), out);
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // method that returns a string.
        EXPECT_EQ(0, status);
        return m_Root.ReadFile("/release/signed");
    }
    void SetUp() override
    {
        m_Root.MakeDir("/tmp");
        // The copy doubles as proof that the script ran: its content shows what the script was
        // given, and its absence that it was never started.
        WriteScript(m_Root, "/home/updateScripts/unpack", "cp \"$2/$1\" \"$2/seen.gz\"\n");
    }
};

TEST_F(SignedUpdateTest, APackageSignedWithTheKeyIsUnpackedWithoutItsTrailer)
{
    std::string package = Signed();
    // The signed file is the 6002 package bytes plus a 72-byte trailer, 6074 in all.
    ASSERT_EQ(Package().size() + 72, package.size());
    SendPackage(package);
    for (const std::string& reply : Updates())
        EXPECT_NE("101,0,0", reply);
    EXPECT_EQ(Package(), m_Root.ReadFile("/tmp/seen.gz")) << "the unpack script sees the gzip bytes alone";
    EXPECT_FALSE(m_Log.Contains("Update signature check failed"));
    EXPECT_FALSE(m_Log.Contains("Update not verified: no key configured"));
    EXPECT_TRUE(m_Log.Contains("Update Unpack appears successful."));

    WriteScript(m_Root, "/home/updateScripts/commit", "exit 0\n");
    g_Replies.clear();
    Put(Words(UPDATE_MAGIC_NUM, 103, 0, 1));
    EXPECT_EQ(std::vector<std::string>{"104,1,0"}, Updates());
}

TEST_F(SignedUpdateTest, ASignedPackageChangedOnTheWayIsNeverUnpacked)
{
    std::string package = Signed();
    package[100] ^= 0x01;
    // One bit is flipped at offset 100, inside the package proper, so size and trailer are
    // unchanged and only the signature check can notice.
    SendPackage(package);
    std::vector<std::string> got = Updates();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("101,0,0", got.back());
    EXPECT_FALSE(m_Root.Exists("/tmp/seen.gz"));
    EXPECT_TRUE(m_Log.Contains("Update signature check failed"));
}

TEST_F(UpdateTest, WithAKeyAnUnsignedPackageIsNeverUnpacked)
{
    m_Root.MakeDir("/tmp");
    // Any Ed25519 public key: the package carries no signature at all.
    m_Root.WriteFile("/home/update.pub", "-----BEGIN PUBLIC KEY-----\n"
                                         "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                                         "-----END PUBLIC KEY-----\n");
    // The script would leave a file behind if it were ever started, which makes its absence below
    // a real check.
    WriteScript(m_Root, "/home/updateScripts/unpack", "touch /dev/null; echo ran > \"$2/ran\"\n");
    SendPackage("not signed");
    std::vector<std::string> got = Updates();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("101,0,0", got.back());
    EXPECT_FALSE(m_Root.Exists("/tmp/ran"));
    EXPECT_TRUE(m_Log.Contains("Update signature check failed"));
    // The refusal is logged as a failed unpack too, although the script never ran.
    EXPECT_TRUE(m_Log.Contains("Update Unpack failed."));
}

}  // namespace
