// The real talvexmarker with /home or the file store full: what the host is
// told, and that every old file stays whole.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "FileMessages.h"
#include "HostSessionTest.h"
#include "FullDisk.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// Runs the marker with a small file system of its own over /home or /filestore, fills it, triggers
// a write and checks three things: the error the host gets, the old file byte for byte, and that
// no temporary stays behind. A test mounts first, then puts its old files in place and starts the
// marker, and only then fills the disk, since nothing more fits afterwards. Replies come over two
// channels: urgent answers are read past status frames, main-channel replies past mark-log lines.
// The size, 4 << 20, is 4194304 bytes.
const size_t kDiskBytes = 4 << 20;

class FullDiskTest : public CHostSessionTest {
protected:
    // The folder gets a file system of its own before anything is put in it.
    void MountDisk(const char* folder)
    {
        std::string why;
        m_Root.MakeDir(folder);
        if (!m_Disk.Mount(m_Root.HostPath(folder), kDiskBytes, &why))
            GTEST_SKIP() << why;
        m_strFolder = folder;
    }
    void StartMarker()
    {
        Launch(false);
        // One saved change: whatever the program writes back at start is in
        // the file before the disk fills.
        UrgentAnswer(SetParam("TalMarkLogLevel", "1"));
        // The answer to a set can come before the save, so the file itself is polled. The newline
        // in the searched text keeps a value such as 10 from matching.
        ASSERT_TRUE(WaitUntil([&] {
            return m_Root.ReadFile("/home/talvex.config").find("TalMarkLogLevel=1\n") != std::string::npos;
        })) << m_pMarker->Stdout() << m_pMarker->Stderr();
    }
    // Main-channel messages until a mark-log line holding text arrives; the
    // other messages are kept.
    bool WaitForLogLine(const std::string& text)
    {
        Bytes m;
        // The timeout applies to each message, not to the whole wait, so other traffic prolongs
        // the loop.
        while (m_Host.ReceiveMain(&m, kWaitMs)) {
            // The line's text is searched from byte 20 on. The type tests come first, so only a
            // mark-log line is read at that offset.
            if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARKLOG_LINE &&
                std::string(m.begin() + 20, m.end()).find(text) != std::string::npos)
                return true;
            // Mark-log lines without the text are dropped here, so a test has to wait for several
            // lines in the order they arrive.
            if (!(ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARKLOG_LINE))
                m_Other.push_back(m);
        }
        return false;
    }
    // The next main-channel reply that is no mark-log line.
    Bytes NextReply()
    {
        // Messages set aside by WaitForLogLine arrived before anything still unread, so they go
        // first.
        if (!m_Other.empty()) {
            Bytes m = m_Other.front();
            m_Other.erase(m_Other.begin());
            return m;
        }
        Bytes m;
        // Mark-log lines read here are lost: a test that needs one calls WaitForLogLine before
        // NextReply.
        while (m_Host.ReceiveMain(&m, kWaitMs))
            if (!(ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARKLOG_LINE))
                return m;
        ADD_FAILURE() << "no reply";
        return Bytes();
    }
    // The next urgent message that is not a status frame.
    Bytes UrgentReply()
    {
        Bytes reply;
        // Status frames keep arriving and each would restart the per-call timeout, so a deadline
        // bounds the whole wait.
        const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
        while (std::chrono::steady_clock::now() < deadline && m_Host.ReceiveUrgent(&reply, kWaitMs))
            if (ReadU16(reply, 2) != DATA_CODE_HEAD_STATUS)
                return reply;
        ADD_FAILURE() << "no answer";
        return Bytes();
    }
    Bytes UrgentAnswer(const Bytes& message)
    {
        EXPECT_TRUE(m_Host.SendUrgent(message));
        return UrgentReply();
    }

    // As a member of this class it is destroyed before the inherited m_Root, whose folder it is
    // mounted on.
    CFullDisk m_Disk;
    std::string m_strFolder;
    // Main-channel messages read past by WaitForLogLine, oldest first, until NextReply takes them.
    std::vector<Bytes> m_Other;
};

TEST_F(FullDiskTest, AConfigurationChangeThatCannotBeSavedIsReportedAndSavedLater)
{
    MountDisk("/home");
    StartMarker();
    const std::string before = m_Root.ReadFile("/home/talvex.config");
    ASSERT_TRUE(m_Disk.Fill());

    const Bytes taken = UrgentAnswer(SetParam("TalMarkLogLevel", "3"));
    EXPECT_EQ(1u, ReadU32(taken, 4)) << "the value is taken; the save runs later";
    // The log line shows that the save was tried and failed. Checking the file before it would
    // pass even if no save had run yet.
    EXPECT_TRUE(WaitForLogLine("Configuration not saved: No space left on device (errno 28)"));
    EXPECT_EQ(before, m_Root.ReadFile("/home/talvex.config"));
    EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
    EXPECT_NE(std::string::npos, m_pMarker->Stderr().find("Could not save /home/talvex.config, err:28"));

    m_Disk.Free();
    UrgentAnswer(SetParam("TalMarkLogLevel", "4"));
    std::string config;
    ASSERT_TRUE(WaitUntil([&] {
        config = m_Root.ReadFile("/home/talvex.config");
        return config.find("TalMarkLogLevel=4\n") != std::string::npos;
    }));
    // config still holds the text of the poll that matched, so the check line is tested against
    // that same read.
    EXPECT_EQ(WithCheckLine(config), config);
}

TEST_F(FullDiskTest, ATestMarkThatCannotBeWrittenKeepsTheOldOneAndLeavesNothing)
{
    MountDisk("/home");
    StartMarker();
    m_Root.WriteFile("/home/testmark.dat", "OLD");
    ASSERT_TRUE(m_Disk.Fill());
    const std::string mark(8000, 'm');
    // Each of the two chunks carries 8000 bytes and gives the total, 16000.
    EXPECT_TRUE(m_Host.SendMain(TestMarkChunk(1, 2, 2 * 8000, mark)));
    EXPECT_TRUE(m_Host.SendMain(TestMarkChunk(2, 2, 2 * 8000, mark)));
    // The chunks went out on main, but their result comes on urgent.
    const Bytes result = UrgentReply();
    EXPECT_EQ(DATA_CODE_TESTMARK_RESULT, ReadU16(result, 2));
    EXPECT_EQ(0u, ReadU32(result, 4));
    EXPECT_EQ("OLD", m_Root.ReadFile("/home/testmark.dat"));
    EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
}

TEST_F(FullDiskTest, DateCodesThatCannotBeSavedKeepTheOldFileAndTheDrawingOpens)
{
    MountDisk("/filestore");
    const std::string old = "OLD=%y2==Old label\r\n";
    m_Root.WriteFile("/filestore/CustomDate.dat", old);
    std::string shift;
    // One letter and one 0x1e byte per pass: 24 entries, 48 bytes.
    for (int h = 0; h < 24; ++h)
        shift += "A\x1e";
    SDrawingParts parts;
    parts.dateCodes = DateCodeSections({{"New label", "%y4"}}, shift, {});
    const Bytes job = Drawing(parts);
    m_Root.WriteFile("/filestore/job.mrk", std::string(job.begin(), job.end()));
    StartMarker();
    ASSERT_TRUE(m_Disk.Fill());

    EXPECT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/job.mrk"))));
    // Waiting for the log line first keeps an open reply that overtakes it in m_Other, where
    // NextReply finds it.
    EXPECT_TRUE(WaitForLogLine("Date codes not saved to /filestore/CustomDate.dat: No space left on device (errno 28)"));
    const Bytes reply = NextReply();
    EXPECT_EQ(FILE_SUBTYPE_OPEN, ReadU16(reply, 2));
    EXPECT_EQ(1u, ReadU32(reply, 12)) << "the drawing is open";
    EXPECT_EQ(old, m_Root.ReadFile("/filestore/CustomDate.dat"));
    EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
}

// A copy needs room for the new file beside the old one: without it the
// host is told why, and the old destination (or none) stays.
TEST_F(FullDiskTest, ACopyWithoutRoomKeepsTheOldDestinationAndLeavesNothing)
{
    MountDisk("/filestore");
    StartMarker();
    std::string source(100000, '\0');
    // A pattern that repeats only every 256 bytes: 7, 38, 69 and so on, with i = 9 giving 286,
    // stored as byte 30.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 31 + 7);
    const std::string old(10000, 'o');
    const struct {
        const char* what;
        const char* destination;
        bool exists;
    } cases[] = {
        {"over a stored file", "/filestore/dst.mkh", true},
        {"to a new name", "/filestore/new.mkh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_Root.WriteFile("/filestore/src.mkh", source);
        if (c.exists)
            m_Root.WriteFile(c.destination, old);
        // 30 KB left free once the disk is full.
        m_Root.WriteFile("/filestore/room", std::string(30000, 'r'));
        ASSERT_TRUE(m_Disk.Fill());
        // Removed only after the fill, this leaves about 30000 bytes for a copy of 100000. Even
        // reusing the old destination's 10000 would not make enough room.
        ASSERT_EQ(0, unlink(m_Root.HostPath("/filestore/room").c_str()));
        Bytes names = Text("/src.mkh");
        // The host names files relative to the store: skipping the 10 characters of the prefix
        // turns "/filestore/dst.mkh" into "/dst.mkh".
        const Bytes to = Text(c.destination + strlen("/filestore"));
        names.insert(names.end(), to.begin(), to.end());
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_COPY, 0, 0, 1, 0, names)));
        const Bytes reply = NextReply();
        EXPECT_EQ(FILE_SUBTYPE_COPY, ReadU16(reply, 2));
        EXPECT_EQ(0u, ReadU32(reply, 12));
        EXPECT_EQ(28u, ReadU32(reply, 16)) << "ENOSPC";
        // A failed copy to a new name must not leave a partial file under that name.
        EXPECT_EQ(c.exists, m_Root.Exists(c.destination));
        if (c.exists) {
            EXPECT_EQ(old, m_Root.ReadFile(c.destination));
        }
        EXPECT_EQ(source, m_Root.ReadFile("/filestore/src.mkh"));
        EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
        // The next case writes its source and its room file again, which needs the space back.
        m_Disk.Free();
    }
}

}  // namespace
