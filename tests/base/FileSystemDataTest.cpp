/*
 * Checks the binary directory listing built from a file store. Tests create files, links and pipes
 * below a temporary root, Listing builds the bytes, and Parse turns them back into entries while
 * checking each header. Some cases compare exact bytes, and a large generated tree is compared
 * with the output of a separate script. Every listing closes with an entry that has no path, so
 * entry counts are one higher than the paths listed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileSystemData.h"
#include "HostProtocol.h"
#include "Log.h"
#include "RunCapture.h"
#include "TempRoot.h"

namespace {

// One decoded entry. The types seen here are 4 for a directory, 8 for a file and 10 for a link. A
// size of -1 means the length could not be read, and both sizes are -1 in the end entry.
struct SEntry {
    int iType;
    std::string strPath;
    int iSize;
    int iLinkSize;
};

// Reads the low byte first whatever the machine's own order, and from unaligned positions: 0x53
// 0x34 gives 0x3453.
int Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
int Le32(const unsigned char* p)
{
    // The bytes are widened to unsigned first, since shifting a set top bit into a signed int is
    // not well defined. Four 0xFF bytes come back as -1.
    return static_cast<int>(static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8) |
                            (static_cast<unsigned>(p[2]) << 16) | (static_cast<unsigned>(p[3]) << 24));
}

// Reads the entries back as the host does; a malformed header fails the test.
std::vector<SEntry> Parse(const std::string& data)
{
    std::vector<SEntry> entries;
    size_t pos = 0;
    // An entry is a 20-byte header followed by its path. Fewer than 20 bytes left over end the
    // loop, and the check after it then reports them.
    while (pos + 20 <= data.size()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
        EXPECT_EQ(0x3453, Le16(p));
        EXPECT_EQ(6, p[2]);
        EXPECT_EQ(0, p[3]);
        EXPECT_EQ(0, Le32(p + 6));
        // This length includes the path's terminating NUL, hence the -1 when the text is copied.
        // Zero means no path bytes at all, not even the NUL.
        int pathBytes = Le16(p + 10);
        SEntry e{Le16(p + 4), std::string(), Le32(p + 12), Le32(p + 16)};
        if (pathBytes > 0) {
            EXPECT_LE(pos + 20 + pathBytes, data.size());
            e.strPath.assign(data.data() + pos + 20, static_cast<size_t>(pathBytes - 1));
            EXPECT_EQ('\0', data[pos + 20 + pathBytes - 1]);
        }
        entries.push_back(e);
        pos += 20 + static_cast<size_t>(pathBytes);
    }
    EXPECT_EQ(data.size(), pos) << "the entries fill the listing exactly";
    return entries;
}

// Copies the bytes out while the builder still exists, so the result does not depend on the
// builder's buffer.
std::string Listing(const char* root)
{
    CFileSystemData data(root);
    int len = -1;
    const char* p = data.Build(&len);
    EXPECT_NE(nullptr, p);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// The literal adds a NUL of its own, making the array 21 bytes, so users of it pass the length 20.
const char END_ENTRY[] = "\x53\x34\x06\x00\x08\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";

class FileSystemDataTest : public CTempRootTest {
protected:
    void SetUp() override { m_Root.MakeDir("/filestore"); }

    // The target is stored as written. A relative one is resolved from the link's own folder, and
    // an absolute one is not moved below the temporary root.
    void Link(const std::string& target, const std::string& sysPath) const
    {
        ASSERT_EQ(0, symlink(target.c_str(), m_Root.HostPath(sysPath).c_str()));
    }

    // The listing an independent reading of the entry format gives.
    std::string ScriptListing(const char* sysDir) const
    {
        std::string out;
        // The output file lies directly in the temporary root, not in the file store, so that it
        // does not turn up in a later listing.
        EXPECT_EQ(0, RunCapture({"python3", TALVEX_LISTING_SCRIPT, m_Root.Path(), sysDir},
                                m_Root.Path() + "/listing.out", out));
        return out;
    }
};

TEST_F(FileSystemDataTest, EntriesHaveTheWireBytes)
{
    EXPECT_EQ(std::string(END_ENTRY, 20), Listing("/filestore")) << "an empty file store: the end entry alone";

    m_Root.WriteFile("/filestore/a.mkh", std::string(1234, 'x'));
    const char file[] = "\x53\x34\x06\x00\x08\x00\x00\x00\x00\x00\x07\x00\xD2\x04\x00\x00\x00\x00\x00\x00/a.mkh";
    // sizeof counts the literal's closing NUL, which here serves as the path's terminator:
    // "/a.mkh" and the NUL make the 7 bytes the header announces.
    EXPECT_EQ(std::string(file, sizeof(file)) + std::string(END_ENTRY, 20), Listing("/filestore"));
}

// The listing travels on the host's file channel: its magic comes from the
// protocol header, which this file includes beside the listing's.
TEST_F(FileSystemDataTest, TheListingCarriesTheFileChannelsMagic)
{
    std::string listing = Listing("/filestore");
    ASSERT_GE(listing.size(), 2u);
    EXPECT_EQ(FILE_MAGIC_NUM, Le16(reinterpret_cast<const unsigned char*>(listing.data())));
}

TEST_F(FileSystemDataTest, DirectoriesComeBeforeTheirContents)
{
    m_Root.WriteFile("/filestore/Fonts/a.ttf", "0123");
    // This folder and its content must be missing from the result, which leaves the Fonts folder,
    // its file and the end entry.
    m_Root.WriteFile("/filestore/libfloat.so.1/hidden", "x");
    std::vector<SEntry> entries = Parse(Listing("/filestore"));
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(4, entries[0].iType);
    EXPECT_EQ("/Fonts", entries[0].strPath);
    EXPECT_EQ(0, entries[0].iSize);
    EXPECT_EQ(0, entries[0].iLinkSize);
    EXPECT_EQ(8, entries[1].iType);
    EXPECT_EQ("/Fonts/a.ttf", entries[1].strPath);
    EXPECT_EQ(4, entries[1].iSize);
    EXPECT_EQ(8, entries[2].iType);
    EXPECT_EQ("", entries[2].strPath);

    EXPECT_EQ(Listing("/filestore"), Listing("/filestore//")) << "trailing slashes are dropped";
    // A directory below the file store keeps the prefix off too.
    std::vector<SEntry> fonts = Parse(Listing("/filestore/Fonts"));
    // The file and the end entry. The folder being listed gets no entry for itself.
    ASSERT_EQ(2u, fonts.size());
    EXPECT_EQ("/Fonts/a.ttf", fonts[0].strPath);
}

TEST_F(FileSystemDataTest, LinksCarryTheirTargetsLength)
{
    // A link reports 0 as its own size and puts the target's length in the second field, 10 for
    // ten.txt. A dangling link has -1 there, and a plain file 0.
    m_Root.WriteFile("/filestore/ten.txt", "0123456789");
    Link("ten.txt", "/filestore/good");
    Link("missing.txt", "/filestore/dangling");
    struct SCase {
        const char* pszPath;
        int iType;
        int iSize;
        int iLinkSize;
    } expected[] = {
        {"/ten.txt", 8, 10, 0},
        {"/good", 10, 0, 10},
        {"/dangling", 10, 0, -1},
    };
    std::vector<SEntry> entries = Parse(Listing("/filestore"));
    ASSERT_EQ(4u, entries.size());
    for (const SCase& c : expected) {
        // Entries are searched by path because the order within a folder is up to the file system.
        bool found = false;
        for (const SEntry& e : entries) {
            if (e.strPath != c.pszPath)
                continue;
            found = true;
            EXPECT_EQ(c.iType, e.iType) << c.pszPath;
            EXPECT_EQ(c.iSize, e.iSize) << c.pszPath;
            EXPECT_EQ(c.iLinkSize, e.iLinkSize) << c.pszPath;
        }
        EXPECT_TRUE(found) << c.pszPath;
    }
}

// A folder that cannot be opened still yields a complete listing, made of the end entry alone.
// "///" loses its slashes and ends up as the empty root, hence the two spaces in the logged text.
TEST_F(FileSystemDataTest, RootsWithNothingToList)
{
    struct SCase {
        const char* pszRoot;
        const char* pszLogged;
    } cases[] = {
        {"/filestore/none", "Problem with BuildDirTree, could not open /filestore/none dir"},
        {"", "Problem with BuildDirTree, could not open  dir"},
        {"///", "Problem with BuildDirTree, could not open  dir"},
    };
    for (const SCase& c : cases) {
        // A new capture for each case, as the last two expect the same message and the earlier one
        // would otherwise satisfy both.
        CLogCapture log;
        EXPECT_EQ(std::string(END_ENTRY, 20), Listing(c.pszRoot)) << c.pszRoot;
        EXPECT_TRUE(log.Contains(c.pszLogged, LOGTO_SYSLOG)) << c.pszRoot;
    }
}

TEST_F(FileSystemDataTest, AnEntryLargerThanAGrowthStepFits)
{
    CFileSystemData data("/filestore");
    std::string longPath = "/filestore/" + std::string(9000, 'p');
    // Entries are made directly, so the paths need not exist on disk. The root given to the
    // constructor is still taken off the front. The small entry comes first so that the long one
    // has to grow a buffer already in use.
    data.MakeEntry(8, "/filestore/small", 1);
    data.MakeEntry(8, longPath.c_str(), 2);
    // A null path makes an entry without path bytes, which is how the closing entry looks.
    data.MakeEntry(8, nullptr, -1);
    int len = 0;
    const char* p = data.GetEntries(&len);
    ASSERT_NE(nullptr, p);
    std::vector<SEntry> entries = Parse(std::string(p, static_cast<size_t>(len)));
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("/small", entries[0].strPath);
    EXPECT_EQ(std::string(9000, 'p'), entries[1].strPath.substr(1));
    EXPECT_EQ(2, entries[1].iSize);
    EXPECT_EQ(-1, entries[2].iSize);
}

TEST_F(FileSystemDataTest, AGeneratedTreeMatchesAnIndependentListing)
{
    // Enough entries to pass several growth steps.
    for (int i = 0; i < 150; ++i)
        m_Root.WriteFile("/filestore/Marks/mark" + std::to_string(i) + ".mkh", std::string(static_cast<size_t>(i), 'm'));
    m_Root.WriteFile("/filestore/Fonts/a.ttf", "font");
    m_Root.WriteFile("/filestore/libfloat.so.1/skipped.so", "x");
    m_Root.WriteFile("/filestore/control.txt", "type=0\n");
    Link("Fonts", "/filestore/fontlink");
    Link("control.txt", "/filestore/ctl");
    Link("/filestore/nothing", "/filestore/dangling");
    ASSERT_EQ(0, mkfifo(m_Root.HostPath("/filestore/pipe").c_str(), 0600));
    Link("pipe", "/filestore/pipelink");  // sized without waiting for a writer

    // Paths well past 99 characters, down to one longer than the system's
    // path limit, which is listed with an unreadable length.
    std::string deep = "/filestore/deep";
    // Each step adds 201 characters, so the path ends between 3880 and 4080. "/near.txt" adds 9
    // and stays below 4096, while the 251 characters of the long name and its slash reach at least
    // 4131.
    while (m_Root.HostPath(deep).size() < 3880)
        deep += "/" + std::string(200, 'd');
    m_Root.MakeDir(deep);
    m_Root.WriteFile(deep + "/near.txt", "near");
    std::string tooLong = std::string(250, 'f');
    ASSERT_GT(m_Root.HostPath(deep + "/" + tooLong).size(), 4096u);
    // The full path is too long for open, so the file is created relative to its folder's
    // descriptor. The 250-character name alone is within the limit for one name.
    int dirFd = open(m_Root.HostPath(deep).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    int fd = openat(dirFd, tooLong.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dirFd);

    CLogCapture log;
    CFileSystemData data("/filestore");
    int len = 0;
    const char* p = data.Build(&len);
    ASSERT_NE(nullptr, p);
    std::string listing(p, static_cast<size_t>(len));
    EXPECT_GT(listing.size(), 3u * 4096u);
    // A FIFO in the store gets a log line and no entry.
    EXPECT_TRUE(log.Contains("skipping type 1 of pipe\n", LOGTO_STDOUT));

    std::string independent = ScriptListing("/filestore");
    // Sizes are compared first for a readable message. The contents are compared as a plain truth
    // value, so that a failure does not print the whole binary listing.
    ASSERT_EQ(independent.size(), listing.size());
    EXPECT_TRUE(independent == listing) << "the listings differ";

    std::vector<SEntry> entries = Parse(listing);
    bool sawLongFile = false;
    for (const SEntry& e : entries) {
        EXPECT_EQ(std::string::npos, e.strPath.find("libfloat")) << e.strPath;
        size_t n = tooLong.size();
        // The length is tested first, because the subtraction would wrap for a path shorter than
        // the name.
        if (e.strPath.size() > n && e.strPath.compare(e.strPath.size() - n, n, tooLong) == 0) {
            sawLongFile = true;
            EXPECT_EQ(-1, e.iSize);
            EXPECT_EQ(-1, e.iLinkSize);
        }
    }
    EXPECT_TRUE(sawLongFile);

    // Repeats the comparison from a folder inside the store, where paths must still be given
    // relative to the store.
    EXPECT_TRUE(ScriptListing("/filestore/deep") == Listing("/filestore/deep"));
}

}  // namespace
