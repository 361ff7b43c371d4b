// The Data Matrix kit's self test as the first 2D symbol entities of a
// process see it: this binary puts its own IDM_self_test in front of the
// library's, failing as often as a case asks and then passing the call on.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "C2DBarcodeEntity.h"
#include "Log.h"
#include "matrixcode.h"

namespace {

int g_nFailures = 0;  // calls still to fail
int g_nCalls = 0;

int CountMessages(const CLogCapture& capture)
{
    int n = 0;
    for (const SLogLine& line : capture.Lines())
        n += line.iTarget == LOGTO_STDOUT && line.strText == "libmatrixcode not loaded successfully\n";
    return n;
}

}  // namespace

extern "C" int IDM_self_test(void)
{
    ++g_nCalls;
    if (g_nFailures > 0) {
        --g_nFailures;
        return 1;
    }
    using SelfTest = int (*)(void);
    static const SelfTest s_Real = reinterpret_cast<SelfTest>(dlsym(RTLD_NEXT, "IDM_self_test"));
    return s_Real ? s_Real() : 1;
}

// One case: the state is the process's.
TEST(SymbolKitCheckTest, AFailedSelfTestIsPrintedAndTriedAgainUntilItPasses)
{
    // A repeat in the same process finds the kit passed for good.
    static bool s_bRan = false;
    if (s_bRan)
        GTEST_SKIP() << "the kit's self test state is the process's";
    s_bRan = true;
    CLogCapture capture;
    g_nFailures = 3;  // the first entity, its encoding, the second entity
    {
        C2DBarcodeEntity first;
        EXPECT_EQ(1, g_nCalls);
        EXPECT_EQ(1, CountMessages(capture));
        // With the kit failing, no Data Matrix is encoded.
        EXPECT_EQ(nullptr, first.EncodeDataMatrix("ABC", FALSE));
        EXPECT_EQ(2, g_nCalls);
    }
    C2DBarcodeEntity second;
    EXPECT_EQ(2, CountMessages(capture));
    const int calls = g_nCalls;
    C2DBarcodeEntity third;  // passes
    EXPECT_EQ(calls + 1, g_nCalls);
    EXPECT_EQ(2, CountMessages(capture));
    C2DBarcodeEntity fourth;  // not tested again
    EXPECT_EQ(calls + 1, g_nCalls);
    EXPECT_NE(nullptr, fourth.EncodeDataMatrix("ABC", FALSE));
    EXPECT_EQ(10, fourth.m_nSymbolRows);
    EXPECT_EQ(2, CountMessages(capture));
}
