// A crash on the target path of the real talvexmarker leaves the hardware
// as a normal end does: phase, axes and the DSP at the stand-ins, then the
// message and exit code 1.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

struct SCrashCase {
    const char* pszName;
    int iSignal;
    const char* pszMessage;
};

class CrashHandlerTest : public CTempRootTest, public ::testing::WithParamInterface<SCrashCase> {};

TEST_P(CrashHandlerTest, TheHardwareIsLeftSafeBeforeTheProgramEnds)
{
    CMarkerProcess marker(m_Root, true);
    ASSERT_TRUE(marker.Start());
    CHostClient host;
    ASSERT_TRUE(host.Connect(marker.Address(), kWaitMs)) << marker.Stderr();
    Bytes frame;
    ASSERT_TRUE(host.ReceiveUrgent(&frame, kWaitMs)) << "start-up is over";
    m_Root.WriteFile("/sim/fpga.log", "");
    m_Root.WriteFile("/sim/servo.log", "");

    EXPECT_EQ(1, marker.Stop(GetParam().iSignal, kWaitMs));
    const std::string fpga = ReadHostFile(m_Root.SimFile("fpga.log"));
    const size_t phase = fpga.find("0xAF56 1\n");
    ASSERT_NE(std::string::npos, phase) << fpga;
    EXPECT_NE(std::string::npos, fpga.find("0xAF55 0\n", phase)) << "the axes after the phase:\n" << fpga;
    const std::string servo = ReadHostFile(m_Root.SimFile("servo.log"));
    EXPECT_NE(std::string::npos, servo.find("ioctl 0x8004AF06 0")) << "the DSP reset:\n" << servo;
    EXPECT_NE(std::string::npos, marker.Stderr().find(GetParam().pszMessage)) << marker.Stderr();
}

// A thread waiting inside the device seam (an input wait at the FPGA stand-in)
// may hold what the steps need: the handler waits for it only a moment and
// skips them rather than hang.
TEST(CrashHandlerSeamTest, ACrashWhileAnotherThreadIsInsideTheDeviceSeamStillEndsTheProgram)
{
    CTempRoot root;
    CMarkerProcess marker(root, true);
    ASSERT_TRUE(marker.Start());
    CHostClient host;
    ASSERT_TRUE(host.Connect(marker.Address(), kWaitMs)) << marker.Stderr();
    Bytes frame;
    ASSERT_TRUE(host.ReceiveUrgent(&frame, kWaitMs));
    const uint32_t waitMs = 60000;
    ASSERT_TRUE(host.SendUrgent(DataMessage(DATA_CODE_IO_ACCESS, IO_ACCESS_WAIT | (waitMs << IO_ACCESS_TIMEOUT_SHIFT),
                                            0x0101)));
    ASSERT_TRUE(WaitUntil([&] { return ReadHostFile(root.SimFile("fpga.log")).find("0xAF54 257\n") != std::string::npos; }))
        << "the input wait is running";
    root.WriteFile("/sim/fpga.log", "");

    EXPECT_EQ(1, marker.Stop(SIGSEGV, kWaitMs)) << "ended, not hung";
    // The wait runs in slices: when its thread leaves the seam within the
    // handler's short wait the steps are made, otherwise skipped; never half.
    const std::string fpga = ReadHostFile(root.SimFile("fpga.log"));
    const size_t phase = fpga.find("0xAF56 1\n");
    if (phase != std::string::npos) {
        EXPECT_NE(std::string::npos, fpga.find("0xAF55 0\n", phase)) << fpga;
    }
    EXPECT_NE(std::string::npos, marker.Stderr().find("Received SIGSEGV, terminating")) << marker.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandlerTest,
                         ::testing::Values(SCrashCase{"Segv", SIGSEGV, "Received SIGSEGV, terminating"},
                                           SCrashCase{"Ill", SIGILL, "Received SIGILL, terminating"}),
                         [](const ::testing::TestParamInfo<SCrashCase>& info) { return info.param.pszName; });

}  // namespace
