// An idle head costs next to nothing: with a host connected and nothing to
// do, the real talvexmarker waits for its inputs instead of polling them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "HostClient.h"
#include "MarkerProcess.h"
#include "ProcessCpu.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// 2% of a core over the span, status frames and the once-a-second work included.
const int kIdleSeconds = 10;
const double kMostCpuSeconds = 0.2;

struct SIdleCase {
    const char* pszName;
    bool bTarget;
};

class IdleCpuTest : public CTempRootTest, public ::testing::WithParamInterface<SIdleCase> {};

TEST_P(IdleCpuTest, ConnectedHostWithNothingToDoCostsAtMostTwoPercentOfACore)
{
    CMarkerProcess marker(m_Root, GetParam().bTarget);
    ASSERT_TRUE(marker.Start());
    CHostClient host;
    ASSERT_TRUE(host.Connect(marker.Address(), kWaitMs)) << marker.Stderr();
    Bytes frame;
    ASSERT_TRUE(host.ReceiveUrgent(&frame, kWaitMs)) << "the head is up and serves the host";

    const double before = ProcessCpuSeconds(marker.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double after = ProcessCpuSeconds(marker.Pid());
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, kMostCpuSeconds) << "CPU seconds in " << kIdleSeconds << " s of idling";
    EXPECT_TRUE(host.ReceiveUrgent(&frame, kWaitMs)) << "still serving after the idle span";
    host.Close();
    EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Paths, IdleCpuTest,
                         ::testing::Values(SIdleCase{"Desk", false}, SIdleCase{"Target", true}),
                         [](const ::testing::TestParamInfo<SIdleCase>& info) { return info.param.pszName; });

}  // namespace
