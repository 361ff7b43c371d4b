// Replacing a stored file: the new file takes the old one's place whole, or
// the old one stays and the system's error comes back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystemData.h"
#include "FullDisk.h"
#include "ReplaceFile.h"
#include "TempRoot.h"

namespace {


class ReplaceFileTest : public CTempRootTest {
protected:
    struct stat Stat(const char* path) const
    {
        struct stat st = {};
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. If stat fails, the caller gets a zeroed struct and the test is marked
        // failed.
        EXPECT_EQ(0, stat(m_Root.HostPath(path).c_str(), &st));
        return st;
    }
};

TEST_F(ReplaceFileTest, TheNewFileTakesTheOldOnesOwnerAndMode)
{
    m_Root.WriteFile("/home/kept", "old");
    chmod(m_Root.HostPath("/home/kept").c_str(), 0640);
    // Giving a file to another owner needs root, so the owner and group are checked only then. The
    // mode is checked for any user.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown(m_Root.HostPath("/home/kept").c_str(), 501, 50));
    }
    // Asks for 0600 while the old file has 0640. The old mode must win, and the mode argument
    // counts only where no file stood before, as with /home/fresh below.
    ASSERT_EQ(0, CReplaceFile::Replace("/home/kept", "new text", 8, 0600));
    EXPECT_EQ("new text", m_Root.ReadFile("/home/kept"));
    const struct stat st = Stat("/home/kept");
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (root) {
        EXPECT_EQ(501u, st.st_uid);
        EXPECT_EQ(50u, st.st_gid);
    }
    ASSERT_EQ(0, CReplaceFile::Replace("/home/fresh", "x", 1, 0600));
    EXPECT_EQ(0600u, Stat("/home/fresh").st_mode & 07777) << "a new file gets the mode it is made with";
    EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
}

TEST_F(ReplaceFileTest, FailuresKeepTheOldFileAndLeaveNoTemporary)
{
    // The rename cannot go over a folder.
    m_Root.MakeDir("/home/folder/inside");
    // The text can be written to a temporary here, and only the last step fails, so this case
    // shows that the temporary is removed after a failed rename.
    EXPECT_EQ(EISDIR, CReplaceFile::Replace("/home/folder", "x", 1, 0600));
    EXPECT_EQ(ENOENT, CReplaceFile::Replace("/home/missing/x", "x", 1, 0600));
    EXPECT_EQ(0, m_Root.CountTemporaries("/home"));

    // A streamed replacement given up, by Discard or by going out of scope.
    m_Root.WriteFile("/home/kept", "old");
    {
        // Left without a commit on purpose. The temporary is in the target's folder while the
        // object lives, and its destructor has to remove it.
        CReplaceFile file;
        ASSERT_EQ(0, file.Create("/home/kept", 0600));
        ASSERT_EQ(0, file.Write("part", 4));
        EXPECT_EQ(1, m_Root.CountTemporaries("/home"));
    }
    EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
    EXPECT_EQ("old", m_Root.ReadFile("/home/kept"));
}

TEST_F(ReplaceFileTest, AFullDiskGivesNoSpaceAndKeepsTheOldFile)
{
    m_Root.MakeDir("/filestore");
    CFullDisk disk;
    std::string why;
    // A mount may not be permitted where the test runs. The test is then skipped with the reason,
    // not failed.
    if (!disk.Mount(m_Root.HostPath("/filestore"), 1 << 20, &why))
        GTEST_SKIP() << why;
    m_Root.WriteFile("/filestore/kept", "old");
    // The old file is written before this, while there is still room. Afterwards the 100000 bytes
    // of the new one cannot fit.
    ASSERT_TRUE(disk.Fill());
    const std::string text(100000, 't');
    EXPECT_EQ(ENOSPC, CReplaceFile::Replace("/filestore/kept", text.data(), text.size(), 0600));
    EXPECT_EQ("old", m_Root.ReadFile("/filestore/kept"));
    EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
    // The same call must succeed once there is room, which shows that the refusal came from the
    // full disk and left nothing in the way.
    disk.Free();
    EXPECT_EQ(0, CReplaceFile::Replace("/filestore/kept", text.data(), text.size(), 0600));
    EXPECT_EQ(text, m_Root.ReadFile("/filestore/kept"));
}

TEST_F(ReplaceFileTest, TemporariesACutLeftGoAndAreNeverListed)
{
    m_Root.WriteFile("/filestore/a.download", "host's");
    // The two names that begin with ".~tmp" are temporaries. "x.~tmp" has the same letters at its
    // end and "a.download" only looks unfinished, so both must survive.
    m_Root.WriteFile("/filestore/.~tmp77.0", "cut");
    m_Root.WriteFile("/filestore/sub/.~tmp77.1", "cut");
    m_Root.WriteFile("/filestore/sub/x.~tmp", "host's");
    CFileSystemData listing("/filestore");
    int length = 0;
    const char* p = listing.Build(&length);
    ASSERT_NE(nullptr, p);
    const std::string entries(p, static_cast<size_t>(length));
    // The search text includes the 7, so the host's own "x.~tmp" in the listing does not match it.
    EXPECT_EQ(std::string::npos, entries.find(".~tmp7"));
    EXPECT_NE(std::string::npos, entries.find("a.download"));

    // The count of 2 includes the temporary in sub, so the removal goes down into folders when
    // asked with TRUE.
    EXPECT_EQ(2, RemoveReplaceTemporaries("/filestore", TRUE));
    EXPECT_FALSE(m_Root.Exists("/filestore/.~tmp77.0"));
    EXPECT_FALSE(m_Root.Exists("/filestore/sub/.~tmp77.1"));
    EXPECT_EQ("host's", m_Root.ReadFile("/filestore/a.download"));
    EXPECT_EQ("host's", m_Root.ReadFile("/filestore/sub/x.~tmp"));
}

}  // namespace
