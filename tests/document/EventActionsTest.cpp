// The event functions' own rules: the serial odometer, the property value
// file on small files, the names of files read by ReadLineFromFile and the
// check of names from outside.
#include <gtest/gtest.h>

#include "CPLN_FuncKinds.h"
#include "DocumentLoader.h"
#include "OutsideName.h"
#include "SerialNumber.h"
#include "TempRoot.h"

namespace {

TEST(SerialNumberTest, Steps)
{
    // The step runs from the right and each character rolls within its own kind: in A9Z the Z
    // becomes A, the 9 becomes 0 and the A becomes B. Other characters are passed over (a-9 gives
    // b-0), and a carry out of the left end is lost (999 gives 000). In hex a 9 is followed by A.
    // An F in the mask, counted from the left, holds a character still while the carry passes it:
    // 199 gives 290. With reset, hex 1F gives 00 and not 20.
    struct {
        const char* text;
        int delta;
        BOOL hex;
        const char* mask;
        BOOL reset;
        const char* result;
    } cases[] = {
        {"0099", 1, FALSE, "", FALSE, "0100"},
        {"A9Z", 1, FALSE, "", FALSE, "B0A"},
        {"0100", -1, FALSE, "", FALSE, "0099"},
        {"0100", 0, FALSE, "", TRUE, "0100"},
        {"999", 1, FALSE, "", FALSE, "000"},
        {"az", 1, FALSE, "", FALSE, "ba"},
        {"a-9", 1, FALSE, "", FALSE, "b-0"},
        {"0099", 3, FALSE, "", FALSE, "0102"},
        {"0FF", 1, TRUE, "", FALSE, "100"},
        {"0ff", 1, TRUE, "", FALSE, "100"},
        {"100", -1, TRUE, "", FALSE, "0FF"},
        {"G9", 1, TRUE, "", FALSE, "GA"},
        {"199", 1, FALSE, "-F", FALSE, "290"},
        {"A99", 1, FALSE, "", TRUE, "B00"},
        {"1F", 1, TRUE, "", TRUE, "00"},
    };
    for (const auto& c : cases) {
        // The number is changed in place, so each case starts from its own string.
        CString text(c.text);
        EXPECT_TRUE(IncrementSerialNumber(text, c.delta, c.hex, CString(c.mask), c.reset));
        EXPECT_STREQ(c.result, text.m_pData) << c.text << " " << c.delta;
    }
}

TEST(OutsideNameTest, PathsStayInsideTheirFolder)
{
    // Dot parts and doubled slashes are resolved before the comparison, so a path may leave the
    // folder and come back. The folder must match as a whole name: /filestorex is not inside
    // /filestore. A path that resolves outside is still returned in its resolved form, but one
    // that climbs above the root, is relative or holds a line break yields none.
    struct {
        const char* path;
        const char* folder;
        BOOL inside;
        const char* normalised;
    } cases[] = {
        {"/filestore/a/b.txt", "/filestore", TRUE, "/filestore/a/b.txt"},
        {"/filestore//a/./b.txt", "/filestore", TRUE, "/filestore/a/b.txt"},
        {"/filestore/../home/talvex.config", "/filestore", FALSE, "/home/talvex.config"},
        {"/filestore/a/../../filestore/b", "/filestore", TRUE, "/filestore/b"},
        {"/filestorex/b", "/filestore", FALSE, "/filestorex/b"},
        {"/filestore", "/filestore", TRUE, "/filestore"},
        {"/../filestore/b", "/filestore", FALSE, ""},
        {"filestore/b", "/filestore", FALSE, ""},
        {"/filestore/a\nb", "/filestore", FALSE, ""},
    };
    for (const auto& c : cases) {
        CString normalised;
        EXPECT_EQ(c.inside, IsPathInside(c.path, c.folder, normalised)) << c.path;
        // A string that was not assigned may have a null pointer, which is compared as empty text.
        EXPECT_STREQ(c.normalised, normalised.m_pData ? normalised.m_pData : "") << c.path;
    }
}

TEST(ReadFromFileTest, NamesAndNumberedForms)
{
    // Backslashes become slashes, and names outside the known roots go under /filestore. A name
    // can rotate when one of its dotted parts after the first is exactly 0; 01 and 0a do not
    // qualify. The result is a printf format with %d in place of the 0, so a percent sign already
    // in the name has to be doubled.
    struct {
        const char* name;
        const char* mapped;
        const char* rotate;  // empty: no rotation
    } cases[] = {
        {"\\batch\\codes.txt", "/filestore/batch/codes.txt", ""},
        {"codes.txt", "/filestore/codes.txt", ""},
        {"/network/codes.txt", "/network/codes.txt", ""},
        {"", "", ""},
        {"batch.0.txt", "/filestore/batch.0.txt", "/filestore/batch.%d.txt"},
        {"batch.0", "/filestore/batch.0", "/filestore/batch.%d"},
        {"batch.01.txt", "/filestore/batch.01.txt", ""},
        {"batch.0a.txt", "/filestore/batch.0a.txt", ""},
        {"50%.0.txt", "/filestore/50%.0.txt", "/filestore/50%%.%d.txt"},
    };
    for (const auto& c : cases) {
        CPLN_READFROMFILE f(CString(c.name), CString(), CString(), 0);
        EXPECT_STREQ(c.mapped, f.m_strInFileName.m_pData ? f.m_strInFileName.m_pData : "") << c.name;
        EXPECT_EQ(c.rotate[0] != 0, f.MakeRotateFormat(f.m_strInFileName)) << c.name;
        EXPECT_STREQ(c.rotate, f.m_strRotateFormat.m_pData ? f.m_strRotateFormat.m_pData : "") << c.name;
    }
}

TEST(ValueFileNameTest, BesideTheMarkFile)
{
    // The text after the last dot is replaced, so a.b.mrk gives a.b.dat, and a name without a
    // folder goes under /filestore. Backslashes are dropped here, not turned into slashes, so
    // x\..\y becomes the single name x..y and cannot climb a folder.
    struct {
        const char* markFile;
        const char* valueFile;
    } cases[] = {
        {"/filestore/jobs/label.job", "/filestore/jobs/label.dat"},
        {"/network/a.b.mrk", "/network/a.b.dat"},
        {"/filestore/label", "/filestore/label.dat"},
        {"label.job", "/filestore/label.dat"},
        {nullptr, "/filestore/.dat"},
        {"/filestore/x\\..\\y.job", "/filestore/x..y.dat"},
    };
    for (const auto& c : cases) {
        CPLN_SAVEPROP save;
        save.SetFileName(c.markFile);
        EXPECT_STREQ(c.valueFile, save.m_strValueFile.m_pData) << (c.markFile ? c.markFile : "NULL");
    }
}

// SaveProperty and RestoreProperty of Drawing.MarkCount on small files.
class CValueFileTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        SLoadResult r = LoadDrawing(m_Log, Drawing(SDrawingParts()));
        // A fatal failure in SetUp keeps the test body from running, so no test meets a null
        // drawing.
        ASSERT_EQ(1, r.iResult);
        m_pDrawing = std::move(r.pDrawing);
        // The value that the saves below write and that a restore has to bring back.
        m_pDrawing->m_iMarkCount = 5;
    }
    // Builds either function for the same target, and sets the value file directly instead of
    // deriving it from a mark file.
    template <class T>
    T Func()
    {
        T f;
        f.m_strObjectName = "Drawing";
        f.m_strPropName = "MarkCount";
        f.m_strValueFile = "/filestore/v.dat";
        return f;
    }
    CDocumentLog m_Log;
    std::unique_ptr<CDrawing> m_pDrawing;
};

// A line is object, property and value, parted by 0x1E and ended by CR LF. The literal is split
// because a hex escape takes in as many hex digits as follow, so the 5 would otherwise become part
// of it.
const std::string kLine5 = "Drawing\x1EMarkCount\x1E" "5\r\n";
const std::string kOther = "O\x1EP\x1Ev\r\n";

TEST_F(CValueFileTest, SaveKeepsTheLineOrder)
{
    // The first matching line is replaced where it stands, even by a shorter one (12345 becomes
    // 5), and later duplicates are left alone. Without a match the line is added at the end. Blank
    // lines survive.
    struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"", kLine5},
        {kOther, kOther + kLine5},
        {"Drawing\x1EMarkCount\x1E" "12345\r\n" + kOther, kLine5 + kOther},
        {"Drawing\x1EMarkCount\x1E" "1\r\n" + kOther + "Drawing\x1EMarkCount\x1E" "2\r\n",
         kLine5 + kOther + "Drawing\x1EMarkCount\x1E" "2\r\n"},
        {"\r\n" + kOther + "Drawing\x1EMarkCount\x1E" "9\r\n", "\r\n" + kOther + kLine5},
        {"\n\n" + kOther, "\n\n" + kOther + kLine5},
    };
    for (const auto& c : cases) {
        m_Root.WriteFile("/filestore/v.dat", c.before);
        auto save = Func<CPLN_SAVEPROP>();
        EXPECT_EQ(CPLN_Func::CPLN_GO_ON, save.Execute(m_pDrawing.get()));
        EXPECT_EQ(c.after, m_Root.ReadFile("/filestore/v.dat")) << ::testing::PrintToString(c.before);
    }
}

TEST_F(CValueFileTest, SaveRefusesALineBreakInTheValue)
{
    m_Root.WriteFile("/filestore/v.dat", kOther);
    auto save = Func<CPLN_SAVEPROP>();
    save.m_strPropName = "SetDigitalBeforeMark";
    // Written out, this value would spread over two lines and the second would be read as a line
    // of its own, so the file has to stay as it was.
    m_pDrawing->m_strSetDigitalBeforeMark = "1---\n----";
    save.Execute(m_pDrawing.get());
    EXPECT_EQ(kOther, m_Root.ReadFile("/filestore/v.dat"));
}

// A name is a field of the line too: one with a line break or the
// separator is refused, and the lines already there stay whole.
TEST_F(CValueFileTest, SaveRefusesALineBreakInTheNames)
{
    const std::string before = kOther + kLine5;
    for (const char* bad : {"Mark\nCount", "MarkCount\r\n", "Mark\x1E" "Count"}) {
        // Each bad name is tried once as the property and once as the object.
        for (int inObject = 0; inObject < 2; ++inObject) {
            SCOPED_TRACE(::testing::PrintToString(std::string(bad)) + (inObject ? " as the object" : " as the property"));
            m_Root.WriteFile("/filestore/v.dat", before);
            // Cleared on each pass, so the count of one below belongs to this save alone.
            m_Log.Clear();
            auto save = Func<CPLN_SAVEPROP>();
            (inObject ? save.m_strObjectName : save.m_strPropName) = bad;
            // A refused save still lets marking go on; the refusal shows in the one text sent.
            EXPECT_EQ(CPLN_Func::CPLN_GO_ON, save.Execute(m_pDrawing.get()));
            EXPECT_EQ(before, m_Root.ReadFile("/filestore/v.dat"));
            EXPECT_EQ(1u, m_Log.SentTexts().size());
        }
    }
}

TEST_F(CValueFileTest, RestoreTakesTheFirstMatchingLine)
{
    // The result is 0 when a line was found and 1 when there is none or no file. Repeated
    // separators count as one, so the third case matches its doubled line and takes 8, not the 9
    // further down.
    struct {
        bool exists;
        std::string content;
        int result;
        int markCount;
    } cases[] = {
        {true, "Drawing\x1EMarkCount\x1E" "7\r\n", 0, 7},
        {true, "\r\nDrawing\x1EMarkCount\x1E" "7\r\n", 0, 7},
        {true, kOther + "Drawing\x1E\x1EMarkCount\x1E\x1E" "8\r\nDrawing\x1EMarkCount\x1E" "9\r\n", 0, 8},
        {true, kOther, 1, 5},
        {true, "", 1, 5},
        {false, "", 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        // The previous case may have left 7 or 8 here, and the cases without a match expect 5 to
        // stay.
        m_pDrawing->m_iMarkCount = 5;
        if (c.exists)
            m_Root.WriteFile("/filestore/v.dat", c.content);
        else
            unlink(m_Root.HostPath("/filestore/v.dat").c_str());
        auto restore = Func<CPLN_RESTOREPROP>();
        EXPECT_EQ(c.result, restore.Execute(m_pDrawing.get()));
        EXPECT_EQ(c.markCount, m_pDrawing->m_iMarkCount);
        // Undoes Execute by putting back the value held before it, 7 to 5 for instance; where
        // nothing was restored the count is left as it is.
        restore.RestoreProperty(m_pDrawing.get());
        EXPECT_EQ(5, m_pDrawing->m_iMarkCount);
        // Neither call may create the file or remove it.
        EXPECT_EQ(!c.exists, !m_Root.Exists("/filestore/v.dat"));
    }
}

}  // namespace
