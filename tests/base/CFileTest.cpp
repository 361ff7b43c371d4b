/*
 * Runs the file classes against real files below the temporary root of the fixture: opening,
 * reading lines, seeking, and the static calls that copy, rename, remove and measure disk space.
 * The classes are given paths such as /home/a, while system calls made by the tests themselves
 * need the real path from HostPath. Several tests hold the position and length kept in the object
 * against the system's answers, as the two can differ. A CLogCapture has to exist before the call
 * whose messages it is to catch.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "CStdioFile.h"
#include "Log.h"
#include "TempRoot.h"

namespace {

// Shows the kept length and position that only IsEOF reads.
class CKeptFile : public CStdioFile {
public:
    int KeptPos() const { return m_iFilePos; }
    int KeptLength() const { return m_iFileLength; }
};

// The count includes "." and ".." and the descriptor that opendir itself uses, so it is too high
// by a fixed amount and serves only to compare two calls.
int CountOpenDescriptors()
{
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        n++;
    if (dir)
        closedir(dir);
    return n;
}

// Goes by m_iLength, so a wrong length shows up in a comparison as well as wrong characters.
std::string Text(const CString& s) { return std::string(s.m_pData ? s.m_pData : "", s.m_iLength); }

class CFileTest : public CTempRootTest {};

TEST_F(CFileTest, CloseReportsWhetherAFileWasOpen)
{
    m_Root.WriteFile("/home/a", "x");
    CFile f;
    EXPECT_EQ(0, f.Close());
    ASSERT_TRUE(f.Open("/home/a", O_RDONLY));
    EXPECT_EQ(1, f.Close());
    EXPECT_EQ(0, f.Close());
    // The path survives Close; only the descriptor is given up.
    EXPECT_STREQ("/home/a", f.GetFilePath());
}

TEST_F(CFileTest, NameIsTheLastPathComponent)
{
    // A path that ends in a slash has no last component, and the name is then null and not an
    // empty string; EXPECT_STREQ tells the two apart.
    const std::pair<const char*, const char*> cases[] = {
        {"/filestore/a/b.mkh", "b.mkh"}, {"x", "x"}, {"/top", "top"}, {"/filestore/", nullptr},
    };
    for (const auto& c : cases) {
        CFile f;
        f.SetFilePath(c.first);
        EXPECT_STREQ(c.first, f.GetFilePath());
        EXPECT_STREQ(c.second, f.GetFileName()) << c.first;
    }
    m_Root.WriteFile("/filestore/a/b.mkh", "data");
    CStdioFile opened(CString("/filestore/a/b.mkh"), O_RDONLY);
    EXPECT_STREQ("b.mkh", opened.GetFileName());
    EXPECT_EQ(4, opened.GetLength());
    EXPECT_FALSE(opened.IsEOF(FALSE));
}

TEST_F(CFileTest, FailedOpenLogsThePathAsText)
{
    CLogCapture capture;
    CFile f;
    // The path holds printf conversions. Were it used as part of a format, %s and %n would reach
    // for arguments that nobody passed; the message must show them unchanged. The 2 in it is
    // ENOENT.
    EXPECT_FALSE(f.Open("/home/%s%n%x", O_RDONLY));
    EXPECT_EQ(ENOENT, f.GetLastError());
    EXPECT_TRUE(capture.Contains("Could not open file /home/%s%n%x, flags:0, err:2\n", LOGTO_SYSLOG));
    EXPECT_TRUE(capture.Contains("Could not open file /home/%s%n%x, flags:0, err:2\n", LOGTO_STDERR));

    capture.Clear();
    // The call returns the previous setting, so reporting is on by default. Switched off, it
    // silences the message, but the error number is still kept.
    EXPECT_EQ(1, f.SetReportErrors(0));
    f.Open("/home/missing", O_RDONLY);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(ENOENT, f.GetLastError());
}

TEST_F(CFileTest, ReopeningClosesThePreviousDescriptor)
{
    m_Root.WriteFile("/home/a", "x");
    CFile f;
    ASSERT_TRUE(f.Open("/home/a", O_RDONLY));
    // Counted with the file already open, so five more opens must leave the number as it is; a
    // descriptor lost on each would raise it by five.
    int iBefore = CountOpenDescriptors();
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(f.Open("/home/a", O_RDONLY));
    EXPECT_EQ(iBefore, CountOpenDescriptors());
}

TEST_F(CFileTest, CreatedFileGetsTheUsualModeUnderTheUmask)
{
    // The umask belongs to the whole process, so it is set to a known value here and put back
    // afterwards. Under one of 077, for instance, the file could get no more than 0600.
    mode_t old = umask(022);
    {
        CFile f;
        ASSERT_TRUE(f.Open("/home/new", O_WRONLY | O_CREAT | O_TRUNC));
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(m_Root.HostPath("/home/new").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(CFileTest, ReadLineIntoString)
{
    // A line ends at a line feed or a NUL, and just one carriage return before the line feed is
    // dropped, so "a\r\r\n" gives "a\r". A last line without an ending still counts as read. The
    // NUL case passes its length of 6, since a plain literal would stop after "ab".
    struct SCase {
        std::string content;
        std::vector<std::pair<BOOL, std::string>> reads;
    } cases[] = {
        // An empty line looks like the end of the data.
        {"ab\r\n\ncd", {{TRUE, "ab"}, {FALSE, ""}}},
        {std::string("ab\0cd\n", 6), {{TRUE, "ab"}, {TRUE, "cd"}, {FALSE, ""}}},
        {"", {{FALSE, ""}}},
        {"last", {{TRUE, "last"}, {FALSE, ""}}},
        {"a\r\r\n", {{TRUE, "a\r"}}},
        {std::string(300, 'q') + "\nz", {{TRUE, std::string(300, 'q')}, {TRUE, "z"}}},
    };
    for (const SCase& c : cases) {
        m_Root.WriteFile("/home/t", c.content);
        CStdioFile f;
        ASSERT_TRUE(f.Open("/home/t", O_RDONLY));
        // The stale text shows that a read that returns FALSE also empties the string.
        CString line("stale");
        for (const auto& expected : c.reads) {
            EXPECT_EQ(expected.first, f.ReadString(line)) << c.content;
            EXPECT_EQ(expected.second, Text(line)) << c.content;
        }
    }
    CStdioFile closed;
    CString line;
    EXPECT_FALSE(closed.ReadString(line));
}

TEST_F(CFileTest, ReadLineIntoBuffer)
{
    m_Root.WriteFile("/home/t", "abcdef\nab\r\n");
    CStdioFile f;
    ASSERT_TRUE(f.Open("/home/t", O_RDONLY));
    char buf[12];
    memset(buf, 'Z', sizeof(buf));
    // The limit of 4 cuts the line, and its rest is not skipped: the next call goes on with "ef".
    // A caller has to allow for a full buffer without a terminator.
    ASSERT_EQ(buf, f.ReadString(buf, 4));
    EXPECT_EQ("abcdZ", std::string(buf, 5));  // full: no terminator
    EXPECT_STREQ("ef", f.ReadString(buf, 10));
    EXPECT_STREQ("ab", f.ReadString(buf, 10));
    CStdioFile closed;
    EXPECT_EQ(nullptr, closed.ReadString(buf, 10));
}

TEST_F(CFileTest, EndOfFileFollowsTheKeptPosition)
{
    m_Root.WriteFile("/home/ten", "0123456789");
    m_Root.WriteFile("/home/empty", "");
    CKeptFile f;
    ASSERT_TRUE(f.Open("/home/ten", O_RDONLY));
    // The kept position equals the kept length, 10 of 10, which is the end when asked with FALSE.
    // With TRUE the answer at the same place is no, so the argument is not a mere detail.
    EXPECT_EQ(10, f.Seek(10, SEEK_SET));
    EXPECT_TRUE(f.IsEOF(FALSE));
    EXPECT_FALSE(f.IsEOF(TRUE));
    f.SeekToBegin();
    EXPECT_FALSE(f.IsEOF(FALSE));

    CStdioFile empty;
    ASSERT_TRUE(empty.Open("/home/empty", O_RDONLY));
    // Position and length are both 0, so an empty file is at its end before any read.
    EXPECT_TRUE(empty.IsEOF(FALSE));
}

TEST_F(CFileTest, SeekFromEndCountsBackFromTheKeptLength)
{
    m_Root.WriteFile("/home/ten", "0123456789");
    CKeptFile f;
    ASSERT_TRUE(f.Open("/home/ten", O_RDONLY));
    // 10 - 3 = 7, for the system and for the kept position.
    EXPECT_EQ(7, f.Seek(-3, SEEK_END));
    EXPECT_EQ(7, f.KeptPos());
    // The system allows a position past the end and returns 13, but the kept one stays at 7.
    // SeekToEnd brings the two together again at 10, from where -6 leads to 4.
    EXPECT_EQ(13, f.Seek(3, SEEK_END));
    EXPECT_EQ(7, f.KeptPos());
    EXPECT_EQ(10, f.SeekToEnd());
    EXPECT_EQ(10, f.KeptPos());
    EXPECT_EQ(4, f.Seek(-6, SEEK_CUR));
    EXPECT_EQ(4, f.KeptPos());
}

TEST_F(CFileTest, FailedReadKeepsThePosition)
{
    m_Root.WriteFile("/home/ten", "0123456789");
    CKeptFile f;
    // Opened for writing only, so the read is bound to fail. Adding its result of -1 to the kept
    // position would put that before the start of the file.
    ASSERT_TRUE(f.Open("/home/ten", O_WRONLY));
    char buf[4];
    EXPECT_EQ(-1, f.Read(buf, 4));
    EXPECT_EQ(0, f.KeptPos());
}

TEST_F(CFileTest, WriteStringEndsEachLine)
{
    CKeptFile f;
    ASSERT_TRUE(f.Open("/home/out", O_RDWR | O_CREAT | O_TRUNC));
    f.WriteString("abc");
    f.WriteString("");
    std::string longText(400, 'L');
    f.WriteString(longText.c_str());
    // "abc" with CR LF makes 5 and the long text with CR LF 402. The empty string adds nothing,
    // not even a line end.
    EXPECT_EQ(5 + 402, f.KeptPos());
    f.Close();
    EXPECT_EQ("abc\r\n" + longText + "\r\n", m_Root.ReadFile("/home/out"));
}

TEST_F(CFileTest, SetLengthTruncatesWithoutTheKeptLength)
{
    m_Root.WriteFile("/home/ten", "0123456789");
    CKeptFile f;
    ASSERT_TRUE(f.Open("/home/ten", O_RDWR));
    // GetLength follows the file to 4, while the kept length stays at the 10 found on opening.
    // Code that relies on the kept length must not expect SetLength to change it.
    EXPECT_EQ(4, f.SetLength(4));
    EXPECT_EQ(4, f.GetLength());
    EXPECT_EQ(10, f.KeptLength());
    f.Close();
    // Without an open file these calls answer -1, which cannot be taken for a real length or
    // position.
    EXPECT_EQ(-1, f.SetLength(1));
    EXPECT_EQ(-1, f.GetLength());
    EXPECT_EQ(-1, f.GetPosition());
    EXPECT_EQ(-1, f.Seek(0, SEEK_SET));
}

TEST_F(CFileTest, CopyCountsTheBytes)
{
    std::string data;
    // 7 shares no factor with 256, so the bytes run through all 256 values. NULs and line ends are
    // among them, and a copy that treated the data as text would show.
    for (int i = 0; i < 10000; i++)
        data += static_cast<char>(i * 7);
    m_Root.WriteFile("/home/src", data);
    m_Root.WriteFile("/home/empty", "");
    EXPECT_EQ(10000, CFile::Copy("/home/src", "/home/dst"));
    EXPECT_EQ(data, m_Root.ReadFile("/home/dst"));
    // An empty source gives 0, the same as a failure, so the result alone does not tell them
    // apart. Here the old 10000 bytes are replaced by an empty file.
    EXPECT_EQ(0, CFile::Copy("/home/empty", "/home/dst"));
    EXPECT_EQ("", m_Root.ReadFile("/home/dst"));
}

TEST_F(CFileTest, CopyFailuresReturnZero)
{
    m_Root.WriteFile("/home/src", "data");
    m_Root.MakeDir("/home/folder");
    struct SCase {
        const char* src;
        const char* dst;
        const char* message;
        int error;  // errno, for the host's reply
    } cases[] = {
        {"/home/none", "/home/dst", "Could not open /home/none CFile::Copy!", ENOENT},
        {"/home/src", "/nofolder/dst", "Could not open /nofolder/dst CFile::Copy!", ENOENT},
        // Reading a folder fails: an error, never a write of -1 bytes.
        {"/home/folder", "/home/dst", "I/O error CFile::Copy!", EISDIR},
        // The copy is whole before the rename finds no file can stand there.
        {"/home/src", "/home/folder", "I/O error CFile::Copy!", EISDIR},
    };
    for (const SCase& c : cases) {
        CLogCapture capture;
        // Cleared so that the value compared below comes from this copy and not from an earlier
        // case.
        errno = 0;
        EXPECT_EQ(0, CFile::Copy(c.src, c.dst)) << c.src;
        EXPECT_EQ(c.error, errno) << c.src << " to " << c.dst;
        EXPECT_TRUE(capture.Contains(c.message, LOGTO_STDERR)) << c.message;
        EXPECT_FALSE(m_Root.Exists("/home/dst")) << "a failed copy makes no file";
        // The bytes go to a temporary file that is renamed at the end, so a failure at whatever
        // step must take the temporary away too.
        EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
    }
}

// Another spelling of the source names the same file: truncating the
// destination would empty both.
TEST_F(CFileTest, CopyOntoTheSameFileIsRefusedAndLeavesIt)
{
    m_Root.MakeDir("/filestore");
    // Needed only so that "sub/.." leads somewhere; the system resolves each component and would
    // not find a missing folder.
    m_Root.MakeDir("/filestore/sub");
    const std::string data(5000, 'm');
    m_Root.WriteFile("/filestore/a.mkh", data);
    // Neither link can be recognised from its path: the hard link is an equal second name, the
    // soft one leads to the source. The copy has to compare the files themselves, not the
    // spellings.
    ASSERT_EQ(0, link(m_Root.HostPath("/filestore/a.mkh").c_str(), m_Root.HostPath("/filestore/hard.mkh").c_str()));
    ASSERT_EQ(0, symlink("a.mkh", m_Root.HostPath("/filestore/soft.mkh").c_str()));
    const char* spellings[] = {"/filestore/a.mkh", "/filestore//a.mkh", "/filestore/./a.mkh",
                               "/filestore/sub/../a.mkh", "/filestore/hard.mkh", "/filestore/soft.mkh"};
    for (const char* dst : spellings) {
        SCOPED_TRACE(dst);
        CLogCapture capture;
        EXPECT_EQ(0, CFile::Copy("/filestore/a.mkh", dst));
        EXPECT_TRUE(capture.Contains("Could not copy /filestore/a.mkh onto itself CFile::Copy!", LOGTO_SYSLOG));
        // Checked after each spelling, since one wrong copy would empty the source for the cases
        // that follow.
        EXPECT_EQ(data, m_Root.ReadFile("/filestore/a.mkh"));
    }
    // A different file is still replaced whole, a longer old one cut to the copy.
    m_Root.WriteFile("/filestore/b.mkh", std::string(9000, 'o'));
    EXPECT_EQ(5000, CFile::Copy("/filestore/a.mkh", "/filestore/b.mkh"));
    EXPECT_EQ(data, m_Root.ReadFile("/filestore/b.mkh"));
    // Renaming a file onto another spelling of itself keeps it.
    EXPECT_TRUE(CFile::Rename("/filestore/a.mkh", "/filestore//a.mkh"));
    EXPECT_EQ(data, m_Root.ReadFile("/filestore/a.mkh"));
}

TEST_F(CFileTest, RenameAndRemoveUseSystemPaths)
{
    m_Root.WriteFile("/home/a", "x");
    EXPECT_TRUE(CFile::Rename("/home/a", "/home/b"));
    EXPECT_TRUE(m_Root.Exists("/home/b"));
    EXPECT_TRUE(CFile::Remove("/home/b"));
    // The file is gone after the first call, and removing nothing is reported as FALSE. The rename
    // below fails likewise, as /home/a has already been moved.
    EXPECT_FALSE(CFile::Remove("/home/b"));
    EXPECT_FALSE(CFile::Rename("/home/a", "/home/c"));
}

// Multiplies in 64 bits before it clamps: 1000000 blocks of 4096 bytes are 4096000000, above
// 2147483647, so INT_MAX is expected. In 32 bits the product could wrap to a small or negative
// number.
int ExpectedSpace(unsigned long long blocks, unsigned long long size)
{
    unsigned long long bytes = blocks * size;
    return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

TEST_F(CFileTest, SpaceIsClampedNotWrapped)
{
    struct statfs st;
    ASSERT_EQ(0, statfs(m_Root.Path().c_str(), &st));
    EXPECT_EQ(ExpectedSpace(st.f_bfree, st.f_bsize), CFile::GetFreeSpace(1));
    EXPECT_EQ(ExpectedSpace(st.f_blocks - st.f_bfree, st.f_bsize), CFile::GetUsedSpace(1));
    // The 64-bit queries keep what an int cannot; others share the disk meanwhile.
    const double slack = 64.0 * 1024 * 1024;
    // The factor 1.0 comes first so that the product is formed as a double.
    EXPECT_NEAR(1.0 * st.f_bfree * st.f_bsize, static_cast<double>(CFile::GetFreeBytes(1)), slack);
    EXPECT_NEAR(1.0 * (st.f_blocks - st.f_bfree) * st.f_bsize, static_cast<double>(CFile::GetUsedBytes(1)), slack);
}

TEST_F(CFileTest, SpaceOfUnknownOrMissingVolume)
{
    CLogCapture capture;
    // No volume has the number 3, which gives -1 without a message. Number 2 is /filestore, a
    // folder this test has not made, so there the system call fails with ENOENT and is logged.
    EXPECT_EQ(-1, CFile::GetUsedSpace(3));
    EXPECT_EQ(-1, CFile::GetFreeBytes(3));
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(-1, CFile::GetFreeSpace(2));
    EXPECT_TRUE(capture.Contains("Could not retrieve filesystem stats for /filestore , err:2\n", LOGTO_SYSLOG));
}

TEST_F(CFileTest, FilestoreOnTheRootDeviceIsNotMounted)
{
    EXPECT_FALSE(CFile::IsFilestoreMounted());
    m_Root.MakeDir("/filestore");
    // The folder alone is not enough: made below the temporary root, it lies on the same device as
    // the root, as it would when nothing is mounted there.
    EXPECT_FALSE(CFile::IsFilestoreMounted());
    m_Root.WriteFile("/sim/filestore.mounted", "");
    EXPECT_TRUE(CFile::IsFilestoreMounted()) << "the desk head's stand-in for the mount";
}

TEST_F(CFileTest, AssertValidStopsOnAClosedFile)
{
    // This style starts the test program afresh for the child process and does not merely fork,
    // which matters once other threads run. The child must die with the text of the condition in
    // its error output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CFile f;
    EXPECT_DEATH(f.AssertValid(), "m_iHandle >= 0");
}

}  // namespace
