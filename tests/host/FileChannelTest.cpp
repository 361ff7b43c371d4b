// The file channel of the real talvexmarker on a desk root, driven by a
// host of our own over loopback: files in and out of the store, the store's
// care, refused names, the reformat, and a downloaded job marked to the
// servo stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <thread>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// The two encoded texts lie back to back with nothing added between them. Copy and move take
// source then target this way, and get property takes object then key.
Bytes Text2(const std::string& a, const std::string& b)
{
    Bytes t = Text(a);
    Bytes u = Text(b);
    t.insert(t.end(), u.begin(), u.end());
    return t;
}

// Set property takes its object, key and value in this order.
Bytes Text3(const std::string& a, const std::string& b, const std::string& c)
{
    Bytes t = Text2(a, b);
    Bytes u = Text(c);
    t.insert(t.end(), u.begin(), u.end());
    return t;
}

// All fields are 32 bits wide, whatever their width on the wire, so the tests can compare each of
// them with plain unsigned numbers.
struct SReply {
    uint32_t subtype, index, count, length, result, info;
};

// The first four fields are 16-bit words at 2, 6, 8 and 10, and the last two are 32-bit words at
// 12 and 16. The magic at 0 and the word at 4 are left out. The message must hold at least a
// 20-byte header; Ask checks this, while other callers decode what Next gave them. The header
// bytes 02 00 at 2 and 0A 00 at 10 give subtype 2 and length 10.
SReply Decode(const Bytes& m)
{
    return SReply{ReadU16(m, 2), ReadU16(m, 6), ReadU16(m, 8), ReadU16(m, 10), ReadU32(m, 12), ReadU32(m, 16)};
}

class FileChannelTest : public CTempRootTest {
protected:
    // Everything the marker reads at its start has to be in the root before this call or be
    // written by it. An ASSERT that fails here leaves only this helper, so the calling test still
    // runs on.
    void StartMarker(bool arm, const std::string& config = "")
    {
        // An empty config writes nothing, and the marker then starts with whatever the root
        // already holds.
        if (!config.empty())
            m_Root.WriteFile("/home/talvex.config", ConfigFileText(config));
        m_pMarker.reset(new CMarkerProcess(m_Root, arm));
        // The flag is read only here, so a test has to set it before it calls StartMarker.
        if (m_bNoMountMarker)
            unlink(m_Root.SimFile("filestore.mounted").c_str());
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        // The first urgent message after connecting is taken off here, its content unchecked, so
        // that the tests reading urgent replies don't find it in front of their own.
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
    void TearDown() override
    {
        // The pointer is null when a test ends before StartMarker has made the process. Otherwise
        // every test also checks that the marker still ends with 0 on SIGINT, whatever was asked
        // of it before.
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }
    // The next main-channel FILE message; subtype 12 (log lines) are kept apart.
    bool Next(Bytes* pMessage, int timeoutMs = kWaitMs)
    {
        // The timeout holds for each receive and not for the whole call, so every log line that
        // arrives starts the wait anew.
        while (m_Host.ReceiveMain(pMessage, timeoutMs)) {
            if (ReadU16(*pMessage, 0) == FILE_MAGIC_NUM && ReadU16(*pMessage, 2) == FILE_SUBTYPE_MARKLOG_LINE) {
                // The text follows the 20-byte header, and the closing byte is dropped so that the
                // line compares equal to a plain string.
                m_LogLines.push_back(std::string(pMessage->begin() + 20, pMessage->end() - 1));
                continue;
            }
            return true;
        }
        return false;
    }
    // The reply is simply the next FILE message that is no log line; its subtype is not matched
    // with the request. A test must therefore have read all replies to earlier messages, or it
    // gets one of those here. Failures are recorded without stopping the test.
    SReply Ask(const Bytes& message)
    {
        EXPECT_TRUE(m_Host.SendMain(message));
        Bytes reply;
        EXPECT_TRUE(Next(&reply)) << "subtype " << ReadU16(message, 2);
        // After a timeout the reply is empty, and decoding it would read past its end. The caller
        // gets all zeros instead.
        if (reply.size() < FILE_HEADER_SIZE)
            return SReply{};
        EXPECT_EQ(FILE_MAGIC_NUM, ReadU16(reply, 0));
        return Decode(reply);
    }
    // True when nothing but log lines arrives within the wait. A reply that came later would be
    // taken by the next Ask.
    bool Silent(const Bytes& message, int waitMs = 500)
    {
        EXPECT_TRUE(m_Host.SendMain(message));
        Bytes reply;
        return !Next(&reply, waitMs);
    }
    // A whole download in chunks of 4076 bytes; the reply to the last chunk.
    SReply Download(const std::string& name, const Bytes& bytes, uint16_t subtype = FILE_SUBTYPE_DOWNLOAD)
    {
        // The opening has index 0 and count 0 and carries the total size and the name. The data
        // chunks that follow count from 1.
        SReply open = Ask(FileMessage(subtype, 0, 0, static_cast<uint32_t>(bytes.size()), 0, Text(name)));
        EXPECT_EQ(1u, open.result) << name;
        // Rounds up: 5000 bytes give (5000 + 4075) / 4076 = 2 chunks, of 4076 and 924 bytes. There
        // must be at least one byte, since a count of 0 would make count - 1 wrap around; the
        // empty downloads are therefore sent with Ask alone.
        const size_t count = (bytes.size() + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK;
        // These chunks get no reply, so they are sent without waiting. Only the last one goes
        // through Ask.
        for (size_t i = 0; i + 1 < count; ++i) {
            Bytes chunk(bytes.begin() + i * FILE_UPLOAD_CHUNK, bytes.begin() + (i + 1) * FILE_UPLOAD_CHUNK);
            EXPECT_TRUE(m_Host.SendMain(FileMessage(subtype, i + 1, count, 0, 0, chunk)));
        }
        Bytes last(bytes.begin() + (count - 1) * FILE_UPLOAD_CHUNK, bytes.end());
        return Ask(FileMessage(subtype, count, count, 0, 0, last));
    }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
    // Filled only while Next is reading, so a line shows up here only if some later call of Next,
    // Ask or Silent got past it.
    std::vector<std::string> m_LogLines;
    bool m_bNoMountMarker = false;
};

TEST_F(FileChannelTest, TenBytesGoInAndComeBack)
{
    StartMarker(false);
    const Bytes ten = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    SReply open = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 10, 0, Text("/f.bin")));
    EXPECT_EQ(1u, open.result);
    // The info word of an opening reply is the number of bytes granted, here all that were asked
    // for.
    EXPECT_EQ(10u, open.info);
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 1, 0, 0, ten)));
    Bytes reply;
    ASSERT_TRUE(Next(&reply));
    SReply last = Decode(reply);
    EXPECT_EQ(1u, last.index);
    EXPECT_EQ(1u, last.count);
    EXPECT_EQ(1u, last.result);
    EXPECT_EQ(10u, last.info);
    // A second reply left unread would also be taken for the start of the upload below.
    EXPECT_FALSE(Next(&reply, 300)) << "exactly one reply to the chunk";
    EXPECT_EQ("0123456789", m_Root.ReadFile("/filestore/f.bin"));
    struct stat st;
    ASSERT_EQ(0, stat(m_Root.HostPath("/filestore/f.bin").c_str(), &st));
    EXPECT_EQ(0770u, st.st_mode & 0777);

    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("/f.bin"))));
    ASSERT_TRUE(Next(&reply));
    // Compared as raw bytes and not through Decode, so the byte order and the word at 4 are
    // checked too. After the magic come subtype 2, a zero word, index 1, count 1, length 10,
    // result 1 and info 0.
    const Bytes head = {0x53, 0x34, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                        0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes expected = head;
    expected.insert(expected.end(), ten.begin(), ten.end());
    EXPECT_EQ(expected, reply);
}

TEST_F(FileChannelTest, UploadsComeInChunksOf4076Bytes)
{
    StartMarker(false);
    // The sizes sit at the chunk border: 4076 fills one chunk with no empty one after it, 4077
    // spills a single byte, and 9000 is 2 * 4076 + 848.
    const struct {
        size_t size;
        std::vector<size_t> chunks;
    } cases[] = {{4076, {4076}}, {4077, {4076, 1}}, {9000, {4076, 4076, 848}}};
    for (const auto& c : cases) {
        std::string bytes(c.size, '\0');
        // The pattern repeats every 256 bytes, and 4076 is not a multiple of 256. Two full chunks
        // therefore differ, and swapped or repeated chunks would show in the comparison.
        for (size_t i = 0; i < c.size; ++i)
            bytes[i] = static_cast<char>(i * 7);
        m_Root.WriteFile("/filestore/u.bin", bytes);
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("u.bin"))));
        std::string got;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            Bytes m;
            ASSERT_TRUE(Next(&m)) << c.size;
            SReply r = Decode(m);
            EXPECT_EQ(i + 1, r.index);
            EXPECT_EQ(c.chunks.size(), r.count);
            EXPECT_EQ(c.chunks[i], r.length);
            got.append(m.begin() + FILE_HEADER_SIZE, m.end());
        }
        EXPECT_EQ(bytes, got) << c.size;
        Bytes extra;
        EXPECT_FALSE(Next(&extra, 200));
    }
}

TEST_F(FileChannelTest, DownloadOpeningsAndTheirGrants)
{
    StartMarker(false);
    SReply big = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 3 * 1024 * 1024, 0, Text("/big.bin")));
    EXPECT_EQ(1u, big.result);
    // A store download larger than the grant is still accepted, but the info word says how much:
    // 2093056 is 2 MB less 4096 bytes.
    EXPECT_EQ(2093056u, big.info);
    SReply ram = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 0, 0, 3 * 1024 * 1024, 0, Text("/big.mrk")));
    EXPECT_EQ(0u, ram.result);
    EXPECT_EQ(27u, ram.info) << "a RAM download above 2 MB is refused (EFBIG)";
    EXPECT_TRUE(Silent(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 10, 0))) << "no name, no reply";
}

// An empty file sends no chunk: its download is stored at the opening, as
// the value files of SaveProperty need.
TEST_F(FileChannelTest, AnEmptyDownloadIsStoredAtItsOpening)
{
    StartMarker(false);
    // Stored before its empty download, so that the case shows old content being replaced by
    // nothing and not merely left alone.
    m_Root.WriteFile("/filestore/old.dat", std::string(100, 'x'));
    m_Root.MakeDir("/filestore/jobs");
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"a new file", "/new.dat"},
        {"an existing 100-byte file", "/old.dat"},
        {"a file in a folder", "/jobs/label.dat"},
    };
    for (const auto& c : cases) {
        SReply open = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 0, 0, Text(c.path)));
        EXPECT_EQ(1u, open.result) << c.name;
        EXPECT_EQ(0u, open.info) << c.name;
        struct stat st;
        ASSERT_EQ(0, stat(m_Root.HostPath(std::string("/filestore") + c.path).c_str(), &st)) << c.name;
        EXPECT_EQ(0, st.st_size) << c.name;
        // Both folders are counted in every case, so a temporary left by one case is found at
        // once, whether it lies beside the target or at the top of the store.
        EXPECT_EQ(0, m_Root.CountTemporaries("/filestore") + m_Root.CountTemporaries("/filestore/jobs")) << c.name;
    }
    // A font stored empty goes through the font reload of any download,
    // and the channel goes on.
    m_Root.MakeDir("/filestore/Talvex Fonts");
    SReply font = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 0, 0, Text("/Talvex Fonts/Empty.ttf")));
    EXPECT_EQ(1u, font.result);
    EXPECT_TRUE(m_Root.Exists("/filestore/Talvex Fonts/Empty.ttf"));
    // No drawing to load from nothing.
    SReply ram = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 0, 0, 0, 0, Text("/empty.mrk")));
    EXPECT_EQ(0u, ram.result);
    EXPECT_EQ(22u, ram.info) << "EINVAL";
    // A plain download after the empty and the refused ones shows that none of them left a
    // transfer open.
    SReply ten = Download("/after.bin", Bytes(10, 'a'));
    EXPECT_EQ(1u, ten.result);
    EXPECT_EQ(10u, ten.info);
}

TEST_F(FileChannelTest, ListingsOfTheStoreAndOfAFolder)
{
    StartMarker(false);
    // The store holds only the folder /d with its file x.
    unlink(m_Root.HostPath("/filestore/CustomDate.dat").c_str());
    m_Root.MakeDir("/filestore/d");
    m_Root.WriteFile("/filestore/d/x", "12345");
    const struct {
        Bytes data;
        // Each listing ends with an entry without a name, which appears here as the empty string.
        std::vector<std::string> paths;
    } cases[] = {{{}, {"/d", "/d/x", ""}}, {Text("/d"), {"/d/x", ""}}};
    for (const auto& c : cases) {
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DIRECTORY, 0, 0, 0, 0, c.data)));
        Bytes m;
        ASSERT_TRUE(m_Host.ReceiveListing(&m, kWaitMs));
        std::vector<std::string> paths;
        size_t at = 0;
        // An entry is a fixed header followed by as many name bytes as its length word says, so
        // the next one starts at DIRECTORY_ENTRY_SIZE + length.
        while (at + DIRECTORY_ENTRY_SIZE <= m.size()) {
            EXPECT_EQ(FILE_MAGIC_NUM, ReadU16(m, at));
            EXPECT_EQ(static_cast<uint32_t>(FILE_SUBTYPE_DIRECTORY), ReadU16(m, at + 2));
            const uint32_t type = m[at + 4];
            const uint32_t length = ReadU16(m, at + 10);
            // The name is read up to its zero byte, which the length includes: "/d" has length 3.
            // With length 0 there is no name, and for the last entry the position may lie past the
            // end of the message.
            const std::string path = length ? std::string(reinterpret_cast<const char*>(&m[at + 20])) : "";
            paths.push_back(path);
            // Folders have type 4 and files type 8. For a file the word at 12 is its size, 5 for
            // "12345".
            if (path == "/d") {
                EXPECT_EQ(4u, type);
                EXPECT_EQ(3u, length);
            } else if (path == "/d/x") {
                EXPECT_EQ(8u, type);
                EXPECT_EQ(5u, ReadU32(m, at + 12));
            } else {
                // The closing entry has the type of a file, so it is known by its missing name and
                // its two words of all ones.
                EXPECT_EQ(8u, type);
                EXPECT_EQ(0xFFFFFFFFu, ReadU32(m, at + 12));
                EXPECT_EQ(0xFFFFFFFFu, ReadU32(m, at + 16));
            }
            at += DIRECTORY_ENTRY_SIZE + length;
        }
        // The walk must end exactly at the end of the message, with no half entry or stray bytes
        // left over.
        EXPECT_EQ(m.size(), at);
        EXPECT_EQ(c.paths, paths);
    }
    // A refusal comes as an ordinary reply, so it is read with Ask and not with ReceiveListing.
    SReply refused = Ask(FileMessage(FILE_SUBTYPE_DIRECTORY, 0, 0, 0, 0, Text("/../")));
    EXPECT_EQ(0xFFFFFFFFu, refused.result);
    EXPECT_EQ(0xFFFFFFFFu, refused.info);
}

TEST_F(FileChannelTest, SpaceIsTheStoresOwnClampedToTheField)
{
    StartMarker(false);
    SReply r = Ask(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    struct statfs st;
    ASSERT_EQ(0, statfs(m_Root.HostPath("/filestore").c_str(), &st));
    // The reply words hold 32 bits. Without the clamp a store with 5 GiB free would be reported as
    // 1 GiB, the remainder after wrapping.
    const auto clamp = [](unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v; };
    // The leading 1ull makes the product 64 bits wide even where the statfs fields are 32 bits.
    // Free space is counted from f_bfree, which includes blocks reserved for root, so that free
    // and used add up to the whole disk.
    const unsigned long long freeBytes = clamp(1ull * st.f_bfree * st.f_bsize);
    const unsigned long long usedBytes = clamp(1ull * (st.f_blocks - st.f_bfree) * st.f_bsize);
    // Other programs share the disk: allow what they may write meanwhile.
    EXPECT_NEAR(static_cast<double>(freeBytes), static_cast<double>(r.result), 64.0 * 1024 * 1024);
    EXPECT_NEAR(static_cast<double>(usedBytes), static_cast<double>(r.info), 64.0 * 1024 * 1024);
}

TEST_F(FileChannelTest, WithoutTheStoreMountedOnlyRamDownloadsAreTaken)
{
    m_bNoMountMarker = true;
    StartMarker(false);
    SReply space = Ask(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    EXPECT_EQ(0u, space.result);
    EXPECT_EQ(0u, space.info);
    SReply store = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 10, 0, Text("/a")));
    EXPECT_EQ(0u, store.result);
    // The info word holds an errno value, 28 being ENOSPC: without its mount the store counts as
    // having no room.
    EXPECT_EQ(28u, store.info);
    // The same name and size are accepted here, as the bytes of a RAM download don't go into the
    // store.
    SReply ram = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 0, 0, 10, 0, Text("/a")));
    EXPECT_EQ(1u, ram.result);
    EXPECT_EQ(10u, ram.info);
}

TEST_F(FileChannelTest, ErrorWordsOfTheSubtypes)
{
    StartMarker(false);
    m_Root.WriteFile("/filestore/empty", "");
    // Each case gives the expected result and info words. File errors are positive errno values,
    // such as 2 for ENOENT, while the subtypes that need standalone mode answer -2. The copy of an
    // empty file gives 0 and 0: its result is a byte count, so a zero result with a zero info is
    // no error.
    const struct {
        const char* name;
        Bytes message;
        uint32_t result;
        uint32_t info;
    } cases[] = {
        {"delete without a name", FileMessage(FILE_SUBTYPE_DELETE, 0, 0, 0, 0), 0, 2},
        {"copy without a name", FileMessage(FILE_SUBTYPE_COPY, 0, 0, 1, 0), 0, 2},
        {"mkdir without a name", FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0), 0, 2},
        {"delete of a missing file", FileMessage(FILE_SUBTYPE_DELETE, 0, 0, 0, 0, Text("/nothing")), 0, 2},
        {"upload of a missing file", FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("/nothing")), 0, 2},
        {"copy of an empty file", FileMessage(FILE_SUBTYPE_COPY, 0, 0, 1, 0, Text2("/empty", "/e2")), 0, 0},
        {"mark while not standalone", FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0), 0, static_cast<uint32_t>(-2)},
        {"set property while not standalone", FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, 0, 0, 0), 0,
         static_cast<uint32_t>(-2)},
        {"get property while not standalone", FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0), 0,
         static_cast<uint32_t>(-2)},
        {"network share while not standalone", FileMessage(FILE_SUBTYPE_NETWORK_MOUNT, 0, 0, 0, 0), 0,
         static_cast<uint32_t>(-2)},
        {"open of a missing file", FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/nothing.mrk")), 0, 2},
        {"open below the network without the link", FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 1, 0, Text("/a.mrk")), 0,
         1},
    };
    for (const auto& c : cases) {
        SReply r = Ask(c.message);
        EXPECT_EQ(c.result, r.result) << c.name;
        EXPECT_EQ(c.info, r.info) << c.name;
    }
    SReply mkdir = Ask(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/new")));
    EXPECT_EQ(1u, mkdir.result);
    struct stat st;
    ASSERT_EQ(0, stat(m_Root.HostPath("/filestore/new").c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 0777);
    m_Root.WriteFile("/filestore/m", "abc");
    // With 1 in the fourth argument the file is copied and the result is its size, 3 for "abc".
    // With 0, as in the next request, it is moved and the result is just 1. The source is named
    // without its leading slash here, which means the same file.
    EXPECT_EQ(3u, Ask(FileMessage(FILE_SUBTYPE_COPY, 0, 0, 1, 0, Text2("m", "/new/c"))).result);
    EXPECT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_COPY, 0, 0, 0, 0, Text2("/m", "/new/m"))).result);
    EXPECT_EQ("abc", m_Root.ReadFile("/filestore/new/m"));
    EXPECT_FALSE(m_Root.Exists("/filestore/m"));
    EXPECT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_DELETE, 0, 0, 0, 0, Text("/new/c"))).result);
    EXPECT_FALSE(m_Root.Exists("/filestore/new/c"));
}

TEST_F(FileChannelTest, TraversalNamesNeverLeaveTheStore)
{
    StartMarker(false);
    // This file lies in the desk root beside the store, where "/../x" would lead if it were
    // followed.
    m_Root.WriteFile("/x", "outside");
    m_Root.WriteFile("/filestore/in", "inside");
    m_Root.MakeDir("/filestore/d");
    // The last name leads back to a file inside the store and is refused all the same: the ".."
    // itself is refused, not only the place it leads to. The folder d exists, so the names through
    // it would resolve if they were followed.
    for (const char* name : {"/../x", "/d/../../x", "../x", "/d/../in"}) {
        SCOPED_TRACE(name);
        SReply r = Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 5, 0, Text(name)));
        EXPECT_EQ(0u, r.result);
        // Info 2 is ENOENT, so a refused name looks to the host like a missing file.
        EXPECT_EQ(2u, r.info);
        r = Ask(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text(name)));
        // A refused upload answers as a first chunk of length 0, with the error in the info word.
        EXPECT_EQ(1u, r.index);
        EXPECT_EQ(2u, r.info);
        EXPECT_EQ(0u, r.length);
        EXPECT_EQ(2u, Ask(FileMessage(FILE_SUBTYPE_DELETE, 0, 0, 0, 0, Text(name))).info);
        EXPECT_EQ(2u, Ask(FileMessage(FILE_SUBTYPE_COPY, 0, 0, 1, 0, Text2(name, "/y"))).info);
        // The name is the target of a move this time. The check of /filestore/in after the loop
        // shows that a refused move doesn't take its source away.
        EXPECT_EQ(2u, Ask(FileMessage(FILE_SUBTYPE_COPY, 0, 0, 0, 0, Text2("/in", name))).info);
        EXPECT_EQ(2u, Ask(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text(name))).info);
        EXPECT_EQ(2u, Ask(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text(name))).info);
    }
    EXPECT_EQ("outside", m_Root.ReadFile("/x"));
    EXPECT_EQ("inside", m_Root.ReadFile("/filestore/in"));
    EXPECT_FALSE(m_Root.Exists("/filestore/y"));
    // "x" names the store's own /x, never a sibling of the store.
    EXPECT_EQ(1u, Download("x", Bytes{'n', 'e', 'w'}).result);
    EXPECT_EQ("new", m_Root.ReadFile("/filestore/x"));
    EXPECT_EQ("outside", m_Root.ReadFile("/x"));
    // This name would come from joining the store's path and "x" without a slash between them.
    EXPECT_FALSE(m_Root.Exists("/filestorex"));
}

TEST_F(FileChannelTest, AnInterruptedDownloadKeepsTheOldFile)
{
    StartMarker(false);
    m_Root.WriteFile("/filestore/keep", "old bytes");
    EXPECT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 8000, 0, Text("/keep"))).result);
    // Only 4000 of the 8000 announced bytes are sent, as chunk 1 of 2. A chunk that is not the
    // last gets no reply, so there is nothing to wait for here.
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 2, 0, 0, Bytes(4000, 'n'))));
    // A new opening message ends the first download unfinished.
    EXPECT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 3, 0, Text("/other"))).result);
    // The reply to the second opening has come, so the marker has already dealt with the chunk
    // sent before it, and these checks don't race with it.
    EXPECT_EQ("old bytes", m_Root.ReadFile("/filestore/keep"));
    EXPECT_FALSE(m_Root.Exists("/filestore/keep.download"));
    EXPECT_EQ(1u, Download("/keep", Bytes(5000, 'n')).result);
    EXPECT_EQ(std::string(5000, 'n'), m_Root.ReadFile("/filestore/keep"));
    EXPECT_FALSE(m_Root.Exists("/filestore/keep.download"));
}

TEST_F(FileChannelTest, ReformatReportsTheErasersProgressAndReboots)
{
    m_Root.MakeDir("/usr/sbin");
    // A script takes the eraser's place. It prints two progress lines with a pause between them,
    // so that they are not read in one piece, and ends with 3, a code that can be recognised in
    // the final reply. It has to be made executable before the marker runs it.
    m_Root.WriteFile("/usr/sbin/flash_eraseall",
                     "#!/bin/sh\necho \"Erasing 128 Kibyte @ 0 -- 10 % complete\"\nsleep 0.3\n"
                     "echo \"Erasing 128 Kibyte @ 4000 -- 60 % complete\"\nexit 3\n");
    chmod(m_Root.HostPath("/usr/sbin/flash_eraseall").c_str(), 0755);
    StartMarker(false);
    // Both words must hold the guard value. With the second one off by one, the request is neither
    // carried out nor answered.
    EXPECT_TRUE(Silent(FileMessage(FILE_SUBTYPE_FORMAT, 0, 0, FILE_FORMAT_GUARD, FILE_FORMAT_GUARD + 1)));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_FORMAT, 0, 0, FILE_FORMAT_GUARD, FILE_FORMAT_GUARD)));
    std::vector<uint32_t> results;
    Bytes m;
    // Progress replies carry the percentage as result and the guard as info. The value 101, which
    // no percentage reaches, marks the end and carries the eraser's wait status, so its exit code
    // is taken out with WEXITSTATUS. If it never comes, Next times out and the comparison of
    // results fails.
    while (Next(&m)) {
        results.push_back(Decode(m).result);
        if (Decode(m).result == 101) {
            EXPECT_EQ(3u, WEXITSTATUS(Decode(m).info));
            break;
        }
        EXPECT_EQ(FILE_FORMAT_GUARD, Decode(m).info);
    }
    EXPECT_EQ((std::vector<uint32_t>{10, 60, 101}), results);
    // The reboot follows the last reply.
    std::string commands;
    // Each poll reads the log anew and keeps the text in commands, so the checks below look at the
    // last state seen even when the wait runs out.
    WaitUntil([&] { return (commands = m_Root.ReadFile("/sim/commands.log")).find("/sbin/reboot\n") != std::string::npos; });
    EXPECT_NE(std::string::npos, commands.find("umount2 /filestore force\n")) << commands;
    EXPECT_NE(std::string::npos, commands.find("/sbin/reboot\n")) << commands;
}

// A closed square and an open three-point line, marked once.
Bytes JobDrawing(int markCount)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", std::to_string(markCount)}});
    const Pairs marked = {{"MarkObject", "1"}, {"Power", "50"}};
    Pairs closed = marked;
    // Four vertices with PlineClosed give four sides, the last one back to the start. The open
    // line adds two, so one piece has six segments.
    closed.push_back({"PlineClosed", "1"});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, closed),
                                 PolylineRecord({{0.25f, 0.25f}, {0.5f, 0.75f}, {0.75f, 0.25f}}, marked)});
    return Drawing(parts);
}

// A segment of the drawing in counts.
struct SCountSegment {
    double x0, y0, x1, y1;
};

double DistanceToSegment(const SCountSegment& s, double x, double y)
{
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    // The projection is clamped to the segment, so a point beyond an end is measured to that end:
    // for a segment from (0, 0) to (10, 0) the point (13, 4) gives t = 1 and distance 5. The
    // segment must have a length, or this divides by zero.
    const double t = std::max(0.0, std::min(1.0, ((x - s.x0) * dx + (y - s.y0) * dy) / (dx * dx + dy * dy)));
    return std::hypot(x - s.x0 - t * dx, y - s.y0 - t * dy);
}

// How many of the segments the powered moves trace, in order: every powered
// move lies on the segment at hand (within rounding) and a segment is done
// when a move ends on its last vertex. Tracing stops at the first stray move.
size_t TracedSegments(const std::vector<SServoPacket>& packets, const std::vector<SCountSegment>& segments)
{
    // Positions come in whole counts while vertices can fall between them: 0.25 inch is 3276.75
    // counts. A point on a slanted side is rounded in both axes.
    const double slack = 1.5;
    size_t done = 0;
    // Tracing starts from the origin, so the first powered move is measured from there unless an
    // unpowered move went elsewhere before it.
    int x = 0, y = 0;
    for (const SServoPacket& p : packets) {
        if (!p.IsVector())
            continue;
        // The power is a 12-bit value with its upper eight bits in byte 0 and its lower four in
        // the high half of byte 3. Bytes 0x12 and 0x30 give 16 * 18 + 3 = 291.
        const bool powered = 16 * p.abBytes[0] + (p.abBytes[3] >> 4) != 0;
        if (powered && (p.X() != x || p.Y() != y)) {
            // A powered move after the last segment gives one more than there are segments, so the
            // caller's comparison fails for too many strokes as well as for too few.
            if (done == segments.size())
                return done + 1;
            const SCountSegment& s = segments[done];
            // When both ends of a move lie near a straight segment, everything between them does
            // too, so two distances are enough.
            if (DistanceToSegment(s, x, y) > slack || DistanceToSegment(s, p.X(), p.Y()) > slack)
                return done;
            if (std::hypot(p.X() - s.x1, p.Y() - s.y1) <= slack)
                ++done;
        }
        // Unpowered moves are followed as well, since the next powered move starts where they
        // ended.
        x = p.X();
        y = p.Y();
    }
    return done;
}

TEST_F(FileChannelTest, ADownloadedJobIsOpenedAndMarked)
{
    // Without StandaloneMode the mark request would be answered with -2. The field size fixes the
    // scale used for the expected counts below.
    StartMarker(true, "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n");
    const Bytes job = JobDrawing(1);
    ASSERT_EQ(1u, Download("/job.mrk", job).result);
    EXPECT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/job.mrk"))).result);
    // With 1 as the last word and no name, the message opens nothing and asks for the name of the
    // file that is open.
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 1)));
    Bytes report;
    ASSERT_TRUE(Next(&report));
    EXPECT_EQ("/job.mrk", std::string(reinterpret_cast<const char*>(&report[20])));
    // The length counts two bytes more than the characters of the name: 10 for the 8 of
    // "/job.mrk".
    EXPECT_EQ(std::string("/job.mrk").size() + 2, Decode(report).length);

    SReply mark = Ask(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0));
    // An accepted mark answers with result 2 and the number of pieces as info.
    EXPECT_EQ(2u, mark.result);
    EXPECT_EQ(1u, mark.info);
    Bytes m;
    bool done = false;
    // The order of the conditions matters: once the end has been seen, Next is not called again,
    // and m keeps that message for the checks below.
    while (!done && Next(&m))
        done = Decode(m).subtype == FILE_SUBTYPE_MARK_DONE;
    ASSERT_TRUE(done);
    EXPECT_EQ(FILE_HEADER_SIZE, m.size());
    // The message is a bare header in which only the low byte of the subtype is not zero.
    for (size_t i = 2; i < FILE_HEADER_SIZE; ++i)
        EXPECT_EQ(i == 2 ? FILE_SUBTYPE_MARK_DONE : 0, m[i]) << i;
    const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
    size_t vectors = 0;
    for (const SServoPacket& p : packets)
        vectors += p.IsVector() ? 1 : 0;
    EXPECT_GT(vectors, 0u) << "the polylines reached the servo";
    // 127 mm square field: 65535 counts over 5 inches, Y negated.
    const double cpi = 65535.0 / 5.0;
    std::vector<SCountSegment> expected;
    // Turns a list of vertices into the segments between neighbours. A closed figure therefore has
    // to repeat its first vertex at the end, as the square does.
    const auto trace = [&](const std::vector<std::pair<double, double>>& vertices) {
        for (size_t i = 0; i + 1 < vertices.size(); ++i)
            expected.push_back({vertices[i].first * cpi, -vertices[i].second * cpi, vertices[i + 1].first * cpi,
                                -vertices[i + 1].second * cpi});
    };
    trace({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}});
    trace({{0.25, 0.25}, {0.5, 0.75}, {0.75, 0.25}});
    EXPECT_EQ(expected.size(), TracedSegments(packets, expected)) << "every vertex reached in order";
    // The first record is waited for; then nothing more within a while.
    size_t records = 0;
    while (m_Host.ReceiveUrgentReply(&m, records == 0 ? kWaitMs : 500))
        records += ReadU16(m, 0) == SAEOM_MAGIC_NUM && ReadU16(m, 2) == SAEOM_CODE_RECORD ? 1 : 0;
    EXPECT_EQ(1u, records) << "one SAEOM_RECORD for the one piece";

    // A damaged file keeps the drawing and StandaloneFile.
    const Bytes damaged = Cut(job, job.size() / 2);
    ASSERT_EQ(1u, Download("/bad.mrk", damaged).result);
    EXPECT_EQ(0u, Ask(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/bad.mrk"))).result);
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 1)));
    ASSERT_TRUE(Next(&report));
    EXPECT_EQ("/job.mrk", std::string(reinterpret_cast<const char*>(&report[20])));
}

// A long standalone mark: the servo stand-in drains slowly, so the job of
// many pieces is still marking while the host speaks.
class StandaloneMarkTest : public FileChannelTest {
protected:
    void StartLongMark()
    {
        // The rate is set before the marker starts, so the whole mark runs against the slow servo.
        m_Root.WriteFile("/sim/servo.rate", "3000\n");
        StartMarker(true, "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n");
        ASSERT_EQ(1u, Download("/long.mrk", JobDrawing(10000)).result);
        ASSERT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/long.mrk"))).result);
        m_Root.WriteFile("/filestore/in", "inside");
        SReply mark = Ask(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0));
        ASSERT_EQ(2u, mark.result);
        ASSERT_EQ(10000u, mark.info);
        // The reply to the mark request can come before the first powered packet. Waiting for one
        // makes sure that what a test does next really happens during the marking.
        WaitUntil([&] { return PoweredPackets() > 0; });
        ASSERT_GT(PoweredPackets(), 0u) << "the mark is under way";
    }
    size_t PoweredPackets()
    {
        // The packets are read again from the start at every call, so the number is the total so
        // far and two calls can be compared.
        size_t n = 0;
        for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
            n += p.IsVector() && 16 * p.abBytes[0] + (p.abBytes[3] >> 4) != 0 ? 1 : 0;
        return n;
    }
    // The urgent ABORT_MARK of the host; word2 0 asks for the log line.
    void SendAbort()
    {
        // Twelve bytes: the magic and the code as 16-bit words, then two 32-bit words, of which
        // word2 is the one at 8.
        Bytes abort;
        AppendU16(&abort, DATA_MAGIC_NUM);
        AppendU16(&abort, DATA_CODE_ABORT_MARK);
        AppendU32(&abort, 0);
        AppendU32(&abort, 0);
        ASSERT_TRUE(m_Host.SendUrgent(abort));
    }
    // Stops the mark; false when its FILE_MARK_DONE does not follow.
    bool AbortAndWaitForTheEnd(Bytes* pDone)
    {
        SendAbort();
        // While Next looks for the end it also collects the log lines that come before it, which
        // the abort test relies on.
        bool done = false;
        while (!done && Next(pDone))
            done = Decode(*pDone).subtype == FILE_SUBTYPE_MARK_DONE;
        return done;
    }
};

TEST_F(StandaloneMarkTest, AnUrgentAbortStopsTheMarkAndIsReported)
{
    StartLongMark();
    Bytes m;
    ASSERT_TRUE(AbortAndWaitForTheEnd(&m));
    for (size_t i = 2; i < FILE_HEADER_SIZE; ++i)
        EXPECT_EQ(i == 2 ? FILE_SUBTYPE_MARK_DONE : 0, m[i]) << i;
    // Counted after the end was reported and again half a second later; a mark still draining to
    // the servo would raise the number.
    const size_t powered = PoweredPackets();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(powered, PoweredPackets()) << "no powered packet after the abort";

    // The engine's own stop report comes first; the end-of-mark status has word2 0.
    bool reported = false;
    // Reports with another word2 are passed over. In the one looked for, the status is the word at
    // 4.
    while (!reported && m_Host.ReceiveUrgentReply(&m, kWaitMs))
        reported = ReadU16(m, 2) == DATA_CODE_ABORT_MARK && ReadU32(m, 8) == 0;
    ASSERT_TRUE(reported);
    char line[64];
    snprintf(line, sizeof(line), "Received ABORT_MARK, status is 0x%x", ReadU32(m, 4));
    // The status in the log line has to be the one from the urgent report. The line must have come
    // before FILE_MARK_DONE, because nothing reads the main channel after that.
    EXPECT_NE(m_LogLines.end(), std::find(m_LogLines.begin(), m_LogLines.end(), std::string(line)))
        << "log line for status " << ReadU32(m, 4);
}

TEST_F(StandaloneMarkTest, TheChannelIsRefusedWhileTheMarkRuns)
{
    StartLongMark();
    // The file subtypes refuse with 16, EBUSY, while mark, the properties and the network share
    // use the negative value. The -2 would mean that standalone mode is off, which is not the
    // reason here.
    const uint32_t minus2 = static_cast<uint32_t>(-2), minus16 = static_cast<uint32_t>(-16);
    const struct {
        const char* name;
        Bytes message;
        uint32_t info;
    } cases[] = {
        {"download", FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 5, 0, Text("/n")), 16},
        {"RAM download", FileMessage(FILE_SUBTYPE_DOWNLOAD_RAM, 0, 0, 5, 0, Text("/n")), 16},
        {"delete", FileMessage(FILE_SUBTYPE_DELETE, 0, 0, 0, 0, Text("/in")), 16},
        {"copy", FileMessage(FILE_SUBTYPE_COPY, 0, 0, 1, 0, Text2("/in", "/c")), 16},
        {"move", FileMessage(FILE_SUBTYPE_COPY, 0, 0, 0, 0, Text2("/in", "/c")), 16},
        {"mkdir", FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/dir")), 16},
        {"open", FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/long.mrk")), 16},
        {"mark", FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0), minus16},
        {"set property", FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, 0, 0, 0, Text3("Drawing", "MarkCount", "5")),
         minus16},
        {"get property", FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0, Text2("Drawing", "MarkCount")), minus16},
        {"network share", FileMessage(FILE_SUBTYPE_NETWORK_MOUNT, 0, 0, 0, 0), minus16},
    };
    for (const auto& c : cases) {
        SReply r = Ask(c.message);
        EXPECT_EQ(0u, r.result) << c.name;
        EXPECT_EQ(c.info, r.info) << c.name;
        EXPECT_NE(minus2, r.info) << c.name;
    }
    // The subtypes from here on refuse in forms of their own: upload as an empty first chunk,
    // space with two zeros, the listing with all ones in both words, and format with all ones and
    // 16.
    SReply upload = Ask(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("/in")));
    EXPECT_EQ(1u, upload.index);
    EXPECT_EQ(0u, upload.length);
    EXPECT_EQ(16u, upload.info);
    SReply space = Ask(FileMessage(FILE_SUBTYPE_SPACE, 0, 0, 0, 0));
    EXPECT_EQ(0u, space.result);
    EXPECT_EQ(0u, space.info);
    SReply listing = Ask(FileMessage(FILE_SUBTYPE_DIRECTORY, 0, 0, 0, 0));
    EXPECT_EQ(0xFFFFFFFFu, listing.result);
    EXPECT_EQ(0xFFFFFFFFu, listing.info);
    // Both guard words are right, so only the running mark can be the reason for the refusal. The
    // commands log below shows that the store was not unmounted either.
    SReply format = Ask(FileMessage(FILE_SUBTYPE_FORMAT, 0, 0, FILE_FORMAT_GUARD, FILE_FORMAT_GUARD));
    EXPECT_EQ(0xFFFFFFFFu, format.result);
    EXPECT_EQ(16u, format.info);
    Bytes done;
    // Every request above has had its one reply read, so the next messages are those of the mark's
    // end.
    ASSERT_TRUE(AbortAndWaitForTheEnd(&done));
    EXPECT_EQ("inside", m_Root.ReadFile("/filestore/in"));
    EXPECT_FALSE(m_Root.Exists("/filestore/c"));
    EXPECT_FALSE(m_Root.Exists("/filestore/dir"));
    EXPECT_FALSE(m_Root.Exists("/filestore/n"));
    const std::string commands = m_Root.ReadFile("/sim/commands.log");
    EXPECT_EQ(std::string::npos, commands.find("umount2 /filestore")) << commands;
    // Once the mark has ended the channel serves again.
    EXPECT_EQ(2u, Ask(FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0, Text2("Drawing", "MarkCount"))).result);
}

TEST_F(FileChannelTest, InputChangesAndTheAbortInputAreReported)
{
    StartMarker(true);
    // The leftmost digit is the lowest bit: ones in the first and third place give 1 + 4 = 0x05.
    m_Root.WriteFile("/sim/inputs", "10100000\n");
    m_Root.WriteFile("/sim/irq.cause", "256\n");
    // The signal plays the interrupt, so the inputs and the cause must be written before it is
    // sent.
    kill(m_pMarker->Pid(), 28);
    Bytes m;
    ASSERT_TRUE(m_Host.ReceiveUrgentReply(&m, kWaitMs));
    EXPECT_EQ(DATA_CODE_IO_CHANGE, ReadU16(m, 2));
    EXPECT_EQ(0x05u, ReadU32(m, 4) & 0xFF);
    EXPECT_EQ(0u, ReadU32(m, 8));

    m_Root.WriteFile("/sim/irq.cause", "512\n");
    kill(m_pMarker->Pid(), 28);
    ASSERT_TRUE(m_Host.ReceiveUrgentReply(&m, kWaitMs));
    EXPECT_EQ(DATA_CODE_ABORT_MARK, ReadU16(m, 2));
    EXPECT_EQ(1u, ReadU32(m, 4));
    // The 27 in word2 tells the report of the abort input from the engine's own stop report, which
    // has the same code.
    EXPECT_EQ(27u, ReadU32(m, 8));
    // The engine's own stop report follows; a second abort input while the
    // first is pending is not reported again.
    const auto inputReports = [&]() {
        int n = 0;
        while (m_Host.ReceiveUrgentReply(&m, 500))
            n += ReadU16(m, 2) == DATA_CODE_ABORT_MARK && ReadU32(m, 8) == 27 ? 1 : 0;
        return n;
    };
    // This call also reads away the engine's stop report, so the count after the second signal
    // starts with an empty channel.
    EXPECT_EQ(0, inputReports());
    kill(m_pMarker->Pid(), 28);
    EXPECT_EQ(0, inputReports());

    // The status follows the host's end-of-mark message.
    Bytes endMark;
    AppendU16(&endMark, ENTITY_MAGIC_NUM);
    AppendU16(&endMark, ENTITY_END_MARK);
    AppendU32(&endMark, 0);
    ASSERT_TRUE(m_Host.SendMain(endMark));
    bool reported = false;
    // Other urgent messages may come first; only the code is matched here, and word2 is checked
    // afterwards to be 0 and not the 27 of the input.
    while (!reported && m_Host.ReceiveUrgentReply(&m, kWaitMs))
        reported = ReadU16(m, 2) == DATA_CODE_ABORT_MARK;
    ASSERT_TRUE(reported);
    EXPECT_EQ(0u, ReadU32(m, 8));
}

TEST_F(FileChannelTest, ARamDownloadIsLoadedAsTheDrawing)
{
    // The property requests below need standalone mode; without it they would be answered with -2.
    StartMarker(false, "\tStandaloneMode=1\n");
    EXPECT_EQ(1u, Download("/ram.mrk", JobDrawing(3), FILE_SUBTYPE_DOWNLOAD_RAM).result);
    EXPECT_FALSE(m_Root.Exists("/filestore/ram.mrk"));
    SReply get = Ask(FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0, Text2("Drawing", "MarkCount")));
    EXPECT_EQ(2u, get.result);
    EXPECT_EQ(1u, get.info);
    // The new value differs from the 3 in both downloads, so the last check can tell the kept
    // drawing from one loaded afresh.
    SReply set = Ask(FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, 0, 0, 0, Text3("Drawing", "MarkCount", "5")));
    EXPECT_EQ(2u, set.result);
    EXPECT_EQ(1u, set.info);
    Bytes damaged = JobDrawing(3);
    damaged.resize(damaged.size() / 2);
    EXPECT_EQ(0u, Download("/bad.mrk", damaged, FILE_SUBTYPE_DOWNLOAD_RAM).result);
    // Sent by hand and not with Ask, which returns only the header fields, because the value is
    // the text from byte 20 on.
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0, Text2("Drawing", "MarkCount"))));
    Bytes m;
    ASSERT_TRUE(Next(&m));
    EXPECT_EQ("5", std::string(reinterpret_cast<const char*>(&m[20]))) << "the loaded drawing stays";
}

}  // namespace
