// A crash (a fault, or the abort() of a failed assertion) or a termination
// request on the target path of the real talvexmarker leaves the hardware as
// a normal end does: phase, axes and the DSP at the stand-ins, then the
// message and the exit code. Also while the program marks or waits inside
// the device seam for an input.
#include "HostSessionTest.h"

namespace {

enum EActivity { IDLE, STREAMED_SPOT, INPUT_WAIT };

struct SEndCase {
    const char* pszName;
    EActivity eActivity;
    int iSignal;
    int iExit;
    const char* pszMessage;
};

void PrintTo(const SEndCase& c, std::ostream* pOut) { *pOut << c.pszName; }

const char kPhaseFatal[] = "0xAF56 1\n";
const char kAxesOff[] = "0xAF55 0\n";
const char kDspReset[] = "ioctl 0x8004AF06 0";

class ProgramEndTest : public CHostSessionTest, public ::testing::WithParamInterface<SEndCase> {
protected:
    static bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }
    std::string Fpga() const { return ReadHostFile(m_Root.SimFile("fpga.log")); }
    std::string Servo() const { return ReadHostFile(m_Root.SimFile("servo.log")); }

    // Starts what the row runs into and returns once it is under way.
    void StartActivity(EActivity activity)
    {
        if (activity == STREAMED_SPOT) {
            SendLens();
            Bytes payload(ENTITY_SPOT_PAYLOAD);
            EncodeSpot(payload.data(), SSpot{0.1f, 0.1f, 0xFFFFFFFFu});
            ASSERT_TRUE(m_Host.SendMain(BlockEntity(ENTITY_SPOT, StreamBlock(ENTITY_MODE_LASER_ON, 100, 0, 0), payload)));
            ASSERT_TRUE(WaitUntil([&] { return Has(Fpga(), "0xAF56 21\n") || Has(Fpga(), "0xAF56 22\n"); }))
                << "the spot's output started:\n" << Fpga();
        } else if (activity == INPUT_WAIT) {
            const uint32_t waitMs = 60000;
            ASSERT_TRUE(m_Host.SendUrgent(DataMessage(
                DATA_CODE_IO_ACCESS, IO_ACCESS_WAIT | (waitMs << IO_ACCESS_TIMEOUT_SHIFT), 0x0101)));
            ASSERT_TRUE(WaitUntil([&] { return Has(Fpga(), "0xAF54 257\n"); })) << "the input wait is running";
        }
    }
};

TEST_P(ProgramEndTest, TheHardwareIsLeftSafeBeforeTheProgramEnds)
{
    const SEndCase& c = GetParam();
    m_Root.WriteFile("/sim/servo.rate", "1000\n");
    StartMarker(kField);
    StartActivity(c.eActivity);
    if (HasFatalFailure())
        return;
    m_Root.WriteFile("/sim/fpga.log", "");
    m_Root.WriteFile("/sim/servo.log", "");

    const int exitCode = m_pMarker->Stop(c.iSignal, kWaitMs);
    const std::string fpga = Fpga();
    const std::string servo = Servo();
    const std::string stderrText = m_pMarker->Stderr();
    m_pMarker.reset();
    EXPECT_EQ(c.iExit, exitCode) << "ended, not hung";
    const size_t phase = fpga.find(kPhaseFatal);
    ASSERT_NE(std::string::npos, phase) << fpga;
    EXPECT_NE(std::string::npos, fpga.find(kAxesOff, phase)) << "the axes after the phase:\n" << fpga;
    const size_t reset = servo.find(kDspReset);
    EXPECT_NE(std::string::npos, reset) << "the DSP reset:\n" << servo;
    // Once the hardware is left safe nothing starts it again: no first
    // output phase, no run of the DSP.
    for (const char* start : {"0xAF56 21\n", "0xAF56 22\n"})
        EXPECT_FALSE(Has(fpga.substr(phase), start)) << start << " after the safe steps:\n" << fpga;
    if (reset != std::string::npos) {
        EXPECT_FALSE(Has(servo.substr(reset), "ioctl 0x8004AF07 1")) << "Run 1 after the reset:\n" << servo;
    }
    if (c.pszMessage) {
        EXPECT_TRUE(Has(stderrText, c.pszMessage)) << stderrText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ProgramEndTest,
    ::testing::Values(SEndCase{"SegvIdle", IDLE, SIGSEGV, 1, "Received SIGSEGV, terminating"},
                      SEndCase{"IllIdle", IDLE, SIGILL, 1, "Received SIGILL, terminating"},
                      SEndCase{"SegvInAStreamedMark", STREAMED_SPOT, SIGSEGV, 1, "Received SIGSEGV, terminating"},
                      SEndCase{"SegvInAnInputWait", INPUT_WAIT, SIGSEGV, 1, "Received SIGSEGV, terminating"},
                      // SIGABRT is also where a failed assertion's abort() ends.
                      SEndCase{"AbrtInAStreamedMark", STREAMED_SPOT, SIGABRT, 1, "Received SIGABRT, terminating"},
                      SEndCase{"BusInAStreamedMark", STREAMED_SPOT, SIGBUS, 1, "Received SIGBUS, terminating"},
                      SEndCase{"FpeInAStreamedMark", STREAMED_SPOT, SIGFPE, 1, "Received SIGFPE, terminating"},
                      SEndCase{"IntInAStreamedMark", STREAMED_SPOT, SIGINT, 0, nullptr}),
    [](const ::testing::TestParamInfo<SEndCase>& info) { return info.param.pszName; });

}  // namespace
