/*
 * Checks the general helpers: checksums, the abort flag, trigonometry tables, the head ready
 * output, the firmware version vote, the file search and the property registry. The plain
 * calculations are compared with fixed values, while the tests that need files or a device use a
 * temporary root. The abort flag and the property registry are global to the process, so their
 * tests set a known value first or count from the state they find.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "CProperty.h"
#include "CString.h"
#include "Device.h"
#include "Log.h"
#include "general.h"
#include "TempRoot.h"

namespace {

TEST(Crc32Test, StandardCheckValueAndContinuation)
{
    EXPECT_EQ(0xCBF43926u, CalcCRC32(0, "123456789", 9));
    EXPECT_EQ(0u, CalcCRC32(0, "", 0));
    // The result of one call is the starting value of the next, so data can be fed in pieces of
    // any size. A new sum starts from 0.
    unsigned part = CalcCRC32(0, "1234", 4);
    EXPECT_EQ(0xCBF43926u, CalcCRC32(part, "56789", 5));
    unsigned oneByOne = 0;
    for (const char* p = "123456789"; *p; ++p)
        oneByOne = CalcCRC32(oneByOne, p, 1);
    EXPECT_EQ(0xCBF43926u, oneByOne);
}

TEST(Checksum16Test, SumsLittleEndianWordsAndWraps)
{
    // The count is in 16-bit words, not bytes: 0x0201 + 0x0403 gives 0x0604. In the second sum
    // 0xFFFF + 0x0002 is 0x10001, and the carry is dropped, which leaves 1.
    const unsigned char a[] = {0x01, 0x02, 0x03, 0x04};
    const unsigned char b[] = {0xFF, 0xFF, 0x02, 0x00};
    EXPECT_EQ(0x0604, Checksum16(a, 2));
    EXPECT_EQ(1, Checksum16(b, 2));
    // Unaligned data is read byte by byte.
    const unsigned char c[] = {0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(0x0604, Checksum16(c + 1, 2));
}

TEST(AbortFlagTest, SetReturnsThePreviousValue)
{
    // Puts the shared flag in a known state, as its earlier value is not part of this test. The
    // last call leaves it cleared again.
    SetAbortFlag(0);
    EXPECT_EQ(0, SetAbortFlag(1));
    EXPECT_EQ(1, GetAbortFlag());
    EXPECT_EQ(1, SetAbortFlag(0));
    EXPECT_EQ(0, GetAbortFlag());
}

TEST(TrigTest, TableValues)
{
    // Angles are in hundredths of a degree, so 9000 is a right angle and 36000 a full turn.
    // Negative angles and several turns are brought back into the table. The cosine of 60 degrees
    // is 8191/16384, just under a half, because the table holds rounded steps.
    EXPECT_FLOAT_EQ(1.0f, GetCosine(0));
    EXPECT_FLOAT_EQ(1.0f, GetSine(9000));
    EXPECT_FLOAT_EQ(0.0f, GetSine(0));
    EXPECT_FLOAT_EQ(8191.0f / 16384.0f, GetCosine(6000));
    EXPECT_FLOAT_EQ(-1.0f, GetSine(27000));
    EXPECT_FLOAT_EQ(GetCosine(1234), GetCosine(-1234));
    EXPECT_FLOAT_EQ(GetCosine(1234), GetCosine(1234 + 36000 * 3));
}

TEST(HeadReadyTest, AddHeadReadyBit)
{
    // Only the ready bit 0x4000 is added, so 0x0012 becomes 0x4012. Without readiness the word
    // stays as it is and the result is false.
    int word = 0x0012;
    EXPECT_FALSE(AddHeadReadyBit(&word, FALSE));
    EXPECT_EQ(0x0012, word);
    EXPECT_TRUE(AddHeadReadyBit(&word, TRUE));
    EXPECT_EQ(0x4012, word);
}

class HeadReadyOutputTest : public CTempRootTest {};

TEST_F(HeadReadyOutputTest, ReadsThenWritesTheOutputWordThroughTheFpga)
{
    int fd = DevOpen("/dev/Xilinx", O_RDWR);
    ASSERT_GE(fd, 0);
    // Outputs 1, 2 and 9 on: the low byte is cleared, the high byte kept.
    DevIoctl(fd, FPGA_WRITE_OUTPUTS, 0x0103);
    SetHeadReadyOutput(fd, TRUE);
    SetHeadReadyOutput(fd, FALSE);
    DevClose(fd);
    // Each call reads 0xAF30 and then writes 0xAF50. From 259 (0x0103) the kept high byte is
    // 0x0100; with the ready bit that is 0x4100, or 16640, and without it 256.
    EXPECT_EQ("0xAF50 259\n"
              "0xAF30 0\n"
              "0xAF50 16640\n"
              "0xAF30 0\n"
              "0xAF50 256\n",
              ReadHostFile(m_Root.SimFile("fpga.log")));
    EXPECT_EQ("10000000\n0x0100\n", ReadHostFile(m_Root.SimFile("outputs")));
}

class FirmwareVersionTest : public CTempRootTest {};

// Two scripts must agree: 1.00, 2.00, 2.00 gives 200, and three different readings give 0. A
// missing startup file gives 0 even when the other two agree, but a missing netstart does no harm
// once the first two do.
TEST_F(FirmwareVersionTest, VoteOverTheThreeScripts)
{
    struct Case {
        const char* startup;  // nullptr: file missing
        const char* rcs;
        const char* netstart;
        int expected;
    } cases[] = {
        {"# Version: 3.90\n", "# nothing here\n", "#Version: 3.90", 390},
        {"Version: 3.90", "Version: 3.91", "none", 0},
        {nullptr, "Version: 3.90", "Version: 3.90", 0},
        {"Version: 4.05", "Version: 4.05", nullptr, 405},
        {"Version: 1.00", "Version: 2.00", "Version: 2.00", 200},
        {"Version: 1.00", "", "Version: 1.00", 0},  // an empty file stops the vote
        {"Version:", "Version: 2", "Version: 2", 200},  // too near the end: 0
    };
    for (const Case& c : cases) {
        // A fresh root for each case, so that a file left out here is not found from the case
        // before.
        CTempRoot root;
        if (c.startup)
            root.WriteFile("/new/home/startup", c.startup);
        if (c.rcs)
            root.WriteFile("/new/etc/init.d/rcS", c.rcs);
        if (c.netstart)
            root.WriteFile("/new/etc/netstart", c.netstart);
        EXPECT_EQ(c.expected, GetFirmwareVersion("/new")) << (c.startup ? c.startup : "(none)");
    }
}

TEST_F(FirmwareVersionTest, LongRootsAreNotCut)
{
    std::string root = "/" + std::string(150, 'r');
    m_Root.WriteFile(root + "/home/startup", "Version: 3.90");
    m_Root.WriteFile(root + "/etc/init.d/rcS", "Version: 3.90");
    EXPECT_EQ(390, GetFirmwareVersion(root.c_str()));
}

class FindFilesTest : public CTempRootTest {};

TEST_F(FindFilesTest, MatchesTheExtensionAsGivenOrUpperCaseAndRecurses)
{
    // The extension may stand anywhere in the name, which lets c.ttf.bak through. Mixed case as in
    // d.Ttf is not matched.
    for (const char* name : {"a.ttf", "B.TTF", "c.ttf.bak", "d.Ttf", "sub/e.ttf", "sub/deeper/f.ttf", "g.kvf"})
        m_Root.WriteFile(std::string("/home/fonts/") + name, "x");
    std::vector<CString*> list;
    EXPECT_EQ(5, FindFiles(TRUE, "/home/fonts", ".ttf", &list));
    std::vector<std::string> names;
    // The list hands over heap strings, and the caller must delete each one.
    for (CString* s : list) {
        names.push_back(s->m_pData);
        delete s;
    }
    // Sorted because folder order is not fixed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"/home/fonts/B.TTF", "/home/fonts/a.ttf", "/home/fonts/c.ttf.bak",
                                        "/home/fonts/sub/deeper/f.ttf", "/home/fonts/sub/e.ttf"}),
              names);

    // Drops the pointers deleted above before the list is filled again.
    list.clear();
    EXPECT_EQ(3, FindFiles(FALSE, "/home/fonts/", ".ttf", &list));
    for (CString* s : list)
        delete s;
}

TEST_F(FindFilesTest, MissingDirectoryIsReported)
{
    CLogCapture log;
    std::vector<CString*> list;
    EXPECT_EQ(0, FindFiles(TRUE, "/home/none", ".kvf", &list));
    EXPECT_TRUE(log.Contains("Could not open directory /home/none\n", LOGTO_STDOUT));
}

TEST(PropertyTest, RegisteredNamesReachTheMap)
{
    // Other registrations in this program share the counter, so only the difference is tested.
    int before = CProperty::m_iInstances;
    // The constructor does the registering, so the pointers need not be kept. Names reach the map
    // only through FillPropertyMap below.
    new CProperty("PropertyTestAlpha", 4711);
    new CProperty("PropertyTestBeta", 4712);
    new CProperty("PropertyTestAlpha", 4713);  // a later record of a name wins
    EXPECT_EQ(before + 3, CProperty::m_iInstances);
    FillPropertyMap();
    int id = 0;
    ASSERT_TRUE(g_PropertyMap.Lookup("PropertyTestAlpha", &id));
    EXPECT_EQ(4713, id);
    ASSERT_TRUE(g_PropertyMap.Lookup("PropertyTestBeta", &id));
    EXPECT_EQ(4712, id);
    // Lookup is case-sensitive.
    EXPECT_FALSE(g_PropertyMap.Lookup("propertytestbeta", &id));
}

TEST(PropertyDeathTest, The1025thRegistrationStopsTheProgram)
{
    // The statement runs in a child process, so the filled table does not reach the other tests.
    // The loop has no count because earlier registrations already use up part of the 1024 places.
    EXPECT_DEATH(
        {
            while (true)
                new CProperty("Filler", 1);
        },
        "m_pInstances && m_iInstances < 1024");
}

}  // namespace
