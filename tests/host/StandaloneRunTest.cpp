// Standalone runs of the real talvexmarker started by the host: a control
// file chosen but not stored, and the abort input while the head marks on
// its own.
#include "HostSessionTest.h"

namespace {

class StandaloneRunTest : public CHostSessionTest {
protected:
    void StartStandalone(const std::string& config)
    {
        StartMarker(std::string("\tStandaloneMode=1\n\tTalMarkLogLevel=3\n") + kField + config);
    }
    bool MarkDone()
    {
        Bytes m;
        while (NextMain(&m))
            if (ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE)
                return true;
        return false;
    }
};

// UseControlFile without /filestore/master.ctl: the run says why, ends at
// once with its FILE_MARK_DONE, marks nothing (a loaded drawing neither),
// and the head serves on.
TEST_F(StandaloneRunTest, AChosenControlFileThatIsNotStoredEndsTheRunAtOnce)
{
    for (bool drawing : {false, true}) {
        SCOPED_TRACE(drawing ? "with a drawing" : "without a drawing");
        m_LogLines.clear();
        StartStandalone("\tUseControlFile=1\n");
        if (drawing) {
            ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/a.mkh", LineDrawing(1)), 12));
        }
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
        ASSERT_TRUE(MarkDone());
        EXPECT_TRUE(Logged("The control file: //master.ctl could not be found"));
        EXPECT_TRUE(Logged("The control file is invalid, if you wish to mark without the control file,"));
        EXPECT_EQ(0u, PoweredPackets());
        EXPECT_EQ(drawing ? "1" : "", MarkCount()) << "the channel is served again";
        StopMarker();
    }
}

// The abort input ends a standalone run. Without an external communication
// type nobody hears of it on the urgent channel but through the end-of-mark
// status; the mark log says so.
TEST_F(StandaloneRunTest, TheAbortInputEndsARunWithoutAReport)
{
    m_Root.WriteFile("/sim/servo.rate", "3000\n");
    StartStandalone("");
    ASSERT_EQ(1u, ReadU32(Download(FILE_SUBTYPE_DOWNLOAD_RAM, "/a.mkh", LineDrawing(0)), 12));
    ASSERT_EQ(2u, ReadU32(AskMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)), 12));
    ASSERT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the run marks";
    m_Root.WriteFile("/sim/irq.cause", "512\n");
    kill(m_pMarker->Pid(), 28);
    ASSERT_TRUE(MarkDone());
    EXPECT_TRUE(Logged("  *** ABORTED From Input *** "));
    Bytes m;
    while (UrgentReplyOf(DATA_CODE_ABORT_MARK, &m, 500))
        EXPECT_NE(27u, ReadU32(m, 8)) << "no report of the input";
    const size_t powered = PoweredPackets();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(powered, PoweredPackets()) << "the run stopped";
}

}  // namespace
