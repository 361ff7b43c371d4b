// The custom date-code file as a cut or a full disk meets it: one label
// named twice reads back the same after a save, and a save that fails
// keeps the old file.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>

#include "DateCodes.h"
#include "Log.h"
#include "TempRoot.h"

namespace {

// A null path makes SaveCustomDateCodes write here too, so the cases can save with nullptr and
// read this file back.
const char* const kFile = "/filestore/CustomDate.dat";

std::string Text(const CString& s) { return s.m_pData ? std::string(s.m_pData, s.m_iLength) : std::string(); }

class DateCodeFileTest : public CTempRootTest {
protected:
    void SetUp() override { m_Root.MakeDir("/filestore"); }
    CLogCapture m_Log;
};

TEST_F(DateCodeFileTest, ALabelTwoCodesNameStaysWithTheFirstThroughASave)
{
    // B stands before A on purpose: a save that sorted the codes by ident would swap the lines,
    // and the next load would then give Lot to A.
    m_Root.WriteFile(kFile, "B=%y4==Lot\r\nA=%d2==Lot\r\n");
    InitDateCodes();
    EXPECT_EQ("%y4", Text(GetDateFormatByLabel("Lot")));
    EXPECT_TRUE(m_Log.Contains("Date code label Lot is named twice, B kept"));
    EXPECT_EQ("%d2", Text(GetDateFormat("A"))) << "the second code is kept too";

    ASSERT_GT(SaveCustomDateCodes(nullptr), 0);
    const std::string saved = m_Root.ReadFile(kFile);
    ASSERT_NE(std::string::npos, saved.find("A=%d2==Lot\r\n")) << saved;
    // The order in the file carries the ownership of the label, because the first code read keeps
    // it.
    EXPECT_LT(saved.find("B=%y4==Lot\r\n"), saved.find("A=%d2==Lot\r\n")) << saved;
    InitDateCodes();
    EXPECT_EQ("%y4", Text(GetDateFormatByLabel("Lot")));
    EXPECT_EQ("%d2", Text(GetDateFormat("A")));
}

TEST_F(DateCodeFileTest, AFailedSaveKeepsTheOldFileWhole)
{
    const std::string old = "B=%y4==Lot\r\n";
    m_Root.WriteFile(kFile, old);
    InitDateCodes();
    // Each saved line takes more than 20 bytes, so 200 of them run well past the 2000 byte limit
    // set below.
    for (int i = 0; i < 200; ++i)
        SetCustomDateCode(("Label " + std::to_string(i)).c_str(), "%y4%m2%d2");
    struct rlimit was;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &was));
    // The default action of SIGXFSZ ends the process; ignored, the oversized write fails with
    // EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // The hard limit stays as it was, so the soft one can be raised again afterwards.
    struct rlimit small = {2000, was.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const int lines = SaveCustomDateCodes(nullptr);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(0, lines);
    EXPECT_TRUE(m_Log.Contains("Date codes not saved to /filestore/CustomDate.dat: File too large (errno 27)"));
    EXPECT_EQ(old, m_Root.ReadFile(kFile));
    // The 1 is code B from the old file; the shift code line is not counted.
    EXPECT_EQ(8 + 1 + 200, SaveCustomDateCodes(nullptr)) << "the comments and every code";
    InitDateCodes();
    EXPECT_EQ("%y4%m2%d2", Text(GetDateFormatByLabel("Label 199")));
}

}  // namespace
