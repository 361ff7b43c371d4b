// An idle talvextune with a service application connected waits for its
// messages instead of polling for them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "HostClient.h"
#include "MarkerProcess.h"
#include "ProcessCpu.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#ifndef TALVEX_TUNE_PATH
// Without a path from the build, the bare program name is used.
#define TALVEX_TUNE_PATH "talvextune"
#endif

namespace {

const int kIdleSeconds = 10;
// 0.2 s of CPU time over 10 s is the 2 % of one core in the test's name.
const double kMostCpuSeconds = 0.2;

class TuneIdleCpuTest : public CTempRootTest {};

TEST_F(TuneIdleCpuTest, ConnectedHostWithNothingToDoCostsAtMostTwoPercentOfACore)
{
    CMarkerProcess tune(m_Root, true);
    tune.SetProgram(TALVEX_TUNE_PATH);
    m_Root.WriteFile("/home/TalvexTune.ldr", std::string(3000, '\x5A'));
    ASSERT_TRUE(tune.Start({"ethernet"}));
    CHostClient host;
    ASSERT_TRUE(host.Connect(tune.Address(), kWaitMs)) << tune.Stderr();
    // Waiting for a first urgent packet keeps the cost of starting and connecting out of the
    // measurement.
    Bytes frame;
    ASSERT_TRUE(host.ReceiveUrgent(&frame, kWaitMs)) << "the program is up and serves the host";

    // The limit applies to the difference of two readings, so CPU time used before the idle span
    // does not count.
    const double before = ProcessCpuSeconds(tune.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double after = ProcessCpuSeconds(tune.Pid());
    // A negative first reading ends the test before the difference is judged.
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, kMostCpuSeconds) << "CPU seconds in " << kIdleSeconds << " s of idling";
    host.Close();
    EXPECT_EQ(0, tune.Stop(SIGINT, kWaitMs));
}

}  // namespace
