// The servo link against the servo and FPGA stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

#include "LensCorrection.h"
#include "Log.h"
#include "MarkBuffer.h"
#include "ServoFixture.h"
#include "ServoPackets.h"
#include "TrackerSetup.h"
#include "WaitUntil.h"
#include "sim/ServoSim.h"

namespace {

// A loader whose transform is known: a whole word, a second word and a
// three-byte tail.
const unsigned char kLoader[] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xFF, 0x01, 0x01, 0x02, 0x03};
// The bytes the simulated servo must hold in servo.dsp once kLoader has been booted. The
// comparison covers the whole string, so a lost or added tail byte fails as well as a wrong word.
const unsigned char kLoaderSent[] = {0x2C, 0x48, 0x1E, 0x6A, 0xFF, 0x80, 0x00, 0x00, 0x80, 0x40, 0xC0};

// A status request as the servo log shows it: the write size in bytes, then the bytes in hex.
// CountLines compares whole lines with this text, so a change in the log format makes those counts
// drop to zero.
const char kStatusRequest[] = "write 8 0018000000000000";

// Replies caught by CaptureReply. WaitIO takes a plain function without a context argument, so the
// replies go through a global. SetUp empties it, and tests that loop over cases clear it before
// each wait.
std::vector<std::vector<uint8_t>> g_Replies;

// Reply function handed to WaitIO. It copies the bytes so they can be compared after the wait has
// returned, and returns the full length as a complete send would.
int CaptureReply(const void* pBuffer, int iLength, int bUrgent, int bToBridge)
{
    EXPECT_EQ(1, bUrgent);
    EXPECT_EQ(1, bToBridge);
    const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
    g_Replies.emplace_back(p, p + iLength);
    return iLength;
}

// Builds the twelve bytes expected from an input wait: a four-byte head, the code and the pattern,
// both low byte first. Code 4 with pattern 0x0F05 ends in 04 00 00 00 05 0F 00 00. One byte of the
// code is filled in, which is enough for the 4 and 12 used here.
std::vector<uint8_t> WaitReply(uint32_t code, uint32_t pattern)
{
    return {'s', '4', 24, 0, static_cast<uint8_t>(code), 0, 0, 0, static_cast<uint8_t>(pattern),
            static_cast<uint8_t>(pattern >> 8), static_cast<uint8_t>(pattern >> 16), static_cast<uint8_t>(pattern >> 24)};
}

// Makes n packets of eight bytes that are zero except for a running number in bytes 4 and 5, low
// byte first. The number lets a test see lost or reordered packets. It wraps after 32767 to stay
// positive as a signed 16-bit X, so packet 32768 carries 0 again.
std::vector<uint8_t> Vectors(int first, int n)
{
    std::vector<uint8_t> packets(static_cast<size_t>(n) * 8, 0);
    for (int i = 0; i < n; ++i) {
        uint16_t x = static_cast<uint16_t>((first + i) & 0x7FFF);
        packets[8 * i + 4] = static_cast<uint8_t>(x);
        packets[8 * i + 5] = static_cast<uint8_t>(x >> 8);
    }
    return packets;
}

// Fixture for tests of CMarkBuffer. Each test picks its own head: BootHead for a target head with
// a booted DSP, or StartHead(false) where the boot is not wanted.
class MarkBufferTest : public CServoHeadTest {
protected:
    void SetUp() override
    {
        g_Replies.clear();
        // The counts of bad readings and the once-per-run PWM warning outlive a link object, so
        // without this a test would depend on those run before it.
        ResetStatusWarnings();
    }
    void TearDown() override
    {
        // The link goes first, so that its destructor runs while the head set up by the base class
        // still exists.
        m_pLink.reset();
        g_bTrackingWordPending = 0;
        g_DevelopmentMode = 0;
        CServoHeadTest::TearDown();
    }
    void WriteLoader(const char* path = "/home/Talvex.ldr")
    {
        // The size is passed explicitly because kLoader contains zero bytes. Built as a C string
        // it would end after the first four bytes.
        m_Root.WriteFile(path, std::string(reinterpret_cast<const char*>(kLoader), sizeof(kLoader)));
    }
    // A booted target head.
    void BootHead()
    {
        StartHead(true);
        WriteLoader();
        // The constructor performs the whole boot, so the loader file has to be in place before
        // this line.
        m_pLink.reset(new CMarkBuffer());
    }
    // The servo log since the last ForgetLogs.
    std::vector<std::string> ServoLog() const
    {
        std::vector<std::string> lines = ReadServoLog(m_Root.Path(), true);
        // A log shorter than the mark, for instance after a test has deleted it, gives an empty
        // list instead of a range that starts past the end.
        return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(m_uLogMark, lines.size())),
                                        lines.end());
    }
    void ForgetLogs()
    {
        // The stand-in keeps its log open, so the servo log is only marked.
        m_uLogMark = ReadServoLog(m_Root.Path(), true).size();
        // The FPGA log can simply be deleted, so FpgaLog() afterwards shows what was requested
        // since this call.
        unlink(m_Root.SimFile("fpga.log").c_str());
    }
    // Counts lines equal to the given text from end to end. A status request is thus not confused
    // with another eight-byte write.
    size_t CountLines(const std::string& line) const
    {
        size_t n = 0;
        for (const std::string& l : ServoLog())
            n += l == line;
        return n;
    }

    std::unique_ptr<CMarkBuffer> m_pLink;
    // Number of servo log lines that ServoLog skips. Zero shows the log from its start, including
    // the boot.
    size_t m_uLogMark = 0;
};

// Pins the order of the complete boot: image mode, reset, image, back to packet mode, two status
// requests, tuning, lens sets. Each block sent to the servo is followed by a status request that
// confirms it, so a step moved or left out shifts the list.
TEST_F(MarkBufferTest, BootHandshakeInOrder)
{
    CLogCapture log;
    BootHead();
    m_pLink->SendLensCoefficients(LENS_200MM);  // what the engine does next
    std::vector<std::string> lines = ServoLog();
    const char* expected[] = {
        "ioctl 0x8004AF02 641",
        "ioctl 0xC004AF05 0",  // largest image
        "ioctl 0x8004AF02 117457025",  // 0x7004081: image transfer
        "ioctl 0x8004AF06 0",  // reset
        "image 11",
        "ioctl 0x8004AF02 641",
        kStatusRequest,  // alive?
        kStatusRequest,  // asks for tuning
        "write 224 ",
        kStatusRequest,  // tuned
        "ioctl 0x8004AF02 640",
        "write 96 ",  // the identity lens set
        kStatusRequest,
        "write 96 ",  // the configured lens
        kStatusRequest,
    };
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), lines.size());
    // Compares the start of each line, because the log appends the written bytes after the size
    // and those are checked separately.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(0u, lines[i].find(expected[i])) << i << ": " << lines[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kLoaderSent), sizeof(kLoaderSent)),
              ReadHostFile(m_Root.SimFile("servo.dsp")));

    // Positions 11 and 13 in the list above are the two 96-byte lens writes. Their sizes are
    // asserted before the bytes are read.
    std::vector<uint8_t> identity = ServoWriteBytes(lines[11]);
    std::vector<uint8_t> configured = ServoWriteBytes(lines[13]);
    ASSERT_EQ(96u, identity.size());
    ASSERT_EQ(96u, configured.size());
    // The values sit four bytes into records of eight, hence offsets 4, 12 and 20. The first set
    // starts 1, 1, 0; the second must differ, which shows that the configured lens replaced the
    // identity.
    EXPECT_EQ(1.0f, RecordFloat(&identity[4]));
    EXPECT_EQ(1.0f, RecordFloat(&identity[12]));
    EXPECT_EQ(0.0f, RecordFloat(&identity[20]));
    EXPECT_EQ(0.807111323f, RecordFloat(&configured[4]));

    unsigned status = CServoSim::Instance().PeekStatus();
    // Comparing with the mask itself demands each bit of SERVO_READY. A test for nonzero would
    // accept a servo with half of them.
    EXPECT_EQ(SERVO_READY, status & SERVO_READY);
    EXPECT_EQ(0u, status & (SERVO_WANTS_TUNING | SERVO_NO_LENS));
    EXPECT_TRUE(log.Contains("Booting DSP using /home/Talvex.ldr", LOGTO_SYSLOG));
    EXPECT_TRUE(log.Contains("Servo is alive, status is 0x", LOGTO_STDOUT));
    // This request accompanies the fatal exits tested below, so a good boot must not produce it.
    for (const std::string& line : FpgaLog())
        EXPECT_NE("0xAF56 1", line);
}

// Each case breaks one precondition of the boot and expects the constructor to exit with code 1.
// The message is a regular expression matched against standard error, which is how the first case
// checks that passes 0, 1 and 2 were tried in order.
TEST_F(MarkBufferTest, BootFailuresEndTheProgram)
{
    struct Case {
        const char* name;
        const char* loader;   // nullptr: none
        size_t loaderSize;    // 0: the fixture loader
        const char* maxImage; // sim/servo.maximage, nullptr: default
        const char* fault;    // sim/servo.fault
        bool development;
        bool noFpga;
        const char* message;
        bool fatalPhase;      // FPGA 0xAF56 with 1 before the exit
    } cases[] = {
        {"no loader", nullptr, 0, nullptr, nullptr, false, false,
         "Error opening /home/Talvex.ldr to boot the DSP.*pass 0 of Booting the servo failed.*"
         "pass 1 of Booting.*pass 2 of Booting the servo failed.*Error Starting Servo!",
         true},
        {"loader too large", "/home/Talvex.ldr", 17, "16", nullptr, false, false,
         "Servo Module boot error size:17, MaxTransferrable:16.*pass 2 of Booting.*Error Starting Servo!", true},
        {"development image missing", "/home/Talvex.ldr", 0, nullptr, nullptr, true, false,
         "Error opening /home/TalvexPlot.ldr to boot the DSP", true},
        {"tuning never accepted", "/home/Talvex.ldr", 0, nullptr, "0x00010000", false, false,
         "Sending Tuning Coefficients to Servo failed 3 times", true},
        {"no FPGA", "/home/Talvex.ldr", 0, nullptr, nullptr, false, true, "Error acquiring fdXil", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartHead(true);
        // Files from the previous case would leak into the next one: a maximum image size of 16
        // left behind, for example, would refuse a loader that should be accepted.
        for (const char* f : {"/home/Talvex.ldr", "/sim/servo.maximage", "/sim/servo.fault", "/sim/servo.log",
                              "/sim/fpga.log"})
            unlink(m_Root.HostPath(f).c_str());
        // A given size makes a loader of that many filler bytes. The case with 17 bytes against a
        // maximum of 16 misses the limit by one.
        if (c.loader && c.loaderSize)
            m_Root.WriteFile(c.loader, std::string(c.loaderSize, 'x'));
        else if (c.loader)
            WriteLoader(c.loader);
        if (c.maxImage)
            m_Root.WriteFile("/sim/servo.maximage", c.maxImage);
        if (c.fault)
            m_Root.WriteFile("/sim/servo.fault", c.fault);
        ResetStandIns();
        // Development mode boots TalvexPlot.ldr. The case writes Talvex.ldr alone, so the open
        // fails although a loader is present.
        g_DevelopmentMode = c.development;
        // The descriptor is set to -1 as well as closed, so that the constructor sees no FPGA and
        // the clean-up at the end of the loop does not close it twice.
        if (c.noFpga) {
            DevClose(fdXil);
            fdXil = -1;
        }
        // The constructor runs in a child process that exits. Changes to globals are lost with it,
        // while the log files it wrote remain, and these are what the checks below read.
        EXPECT_EXIT({ CMarkBuffer link; }, ::testing::ExitedWithCode(1), c.message);
        std::vector<std::string> fpga = FpgaLog();
        // The fatal request must be the last thing the FPGA received. Without an FPGA there is
        // nowhere to send it, so that case expects the opposite.
        EXPECT_EQ(c.fatalPhase, !fpga.empty() && fpga.back() == "0xAF56 1");
        // A refused image never leaves the driver in transfer mode.
        EXPECT_TRUE(FilterLines(ServoLog(), "image 8").empty());
        if (fdXil >= 0)
            DevClose(fdXil);
    }
}

TEST_F(MarkBufferTest, NoServoNodeEndsTheProgram)
{
    StartHead(false);
    // A factory that returns no device makes the open fail like a missing node, which gives the
    // errno 2 in the message.
    SetStandInFactory("/dev/servo", [](const char*, int) { return std::unique_ptr<CDeviceStandIn>(); });
    EXPECT_EXIT({ CMarkBuffer link; }, ::testing::ExitedWithCode(1), "Error acquiring m_fdServo errno:2");
    // The real factory is restored before the assertion that may leave the test early, so a
    // failure here does not break the tests that follow.
    SetStandInFactory("/dev/servo", nullptr);
    ASSERT_FALSE(FpgaLog().empty());
    EXPECT_EQ("0xAF56 1", FpgaLog().back());
}

// Two ways to do without the boot: a head started with false, and platform 1 with the skip flag. A
// loader file is present throughout, so a missing image line means the boot was skipped and not
// that it failed.
TEST_F(MarkBufferTest, DeskBuildAndSkippedBootOnlyOpenTheServo)
{
    StartHead(false);
    WriteLoader();
    {
        CMarkBuffer link;
        EXPECT_EQ(&link, g_pMarkBuffer);
        // With no DSP booted the calls still give their callers usable answers: alive, boot result
        // 0, and lens accepted.
        EXPECT_EQ(1, link.IsServoAlive());
        EXPECT_EQ(0, link.BootDSP(nullptr, 0));
        EXPECT_EQ(1, link.SendLensCoefficients(LENS_200MM));
    }
    // The destructor withdraws the global pointer that the constructor set, so later code cannot
    // reach a destroyed link.
    EXPECT_EQ(nullptr, g_pMarkBuffer);
    std::vector<std::string> lines = ServoLog();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("ioctl 0x8004AF02 641", lines[0]);
    // The lens set follows the mode setting directly, with no image and no status request between
    // them.
    EXPECT_EQ(0u, lines[1].find("write 96 "));

    g_Platform = 1;
    g_ProgramFlags = PROGFLAG_SKIP_SERVO_BOOT;
    ForgetLogs();
    { CMarkBuffer link; }
    EXPECT_TRUE(FilterLines(ServoLog(), "image").empty());
}

// The first link boots the DSP. A second one made under the debug flag must attach to it without a
// reset or a new image, as either would end the program under debugging.
TEST_F(MarkBufferTest, ServoDebuggingKeepsARunningDSP)
{
    BootHead();
    m_pLink.reset();
    ForgetLogs();
    g_ProgramFlags = PROGFLAG_SERVO_DEBUG;
    m_pLink.reset(new CMarkBuffer());
    EXPECT_TRUE(FilterLines(ServoLog(), "image").empty());
    EXPECT_TRUE(FilterLines(ServoLog(), "ioctl 0x8004AF06").empty()) << "no reset";
}

// Feeds status words straight to CheckStatus and checks each effect: the return value, quit, the
// FPGA requests, the message and further servo traffic. 0x03000000 is the good reading, and the
// other rows change bits of it. A stop does not imply quit: 0x03000200 stops the caller but leaves
// g_Quit at 0.
TEST_F(MarkBufferTest, StatusJudgement)
{
    StartHead(false);
    m_pLink.reset(new CMarkBuffer());
    struct Case {
        uint32_t status;
        int stop;
        bool quit;
        std::vector<std::string> fpga;
        const char* message;  // on standard error, nullptr: none
        size_t statusRequests;
        size_t tuningBlocks;
    } cases[] = {
        {0x03000000, 0, false, {}, nullptr, 0, 0},
        {0x03000200, 1, false, {"0xAF56 1"}, "Fatal Error received from Servo, status:0x3000200", 0, 0},
        {0x07000000, 1, false, {"0xAF56 1"}, "Fatal Error received from Servo, status:0x7000000", 0, 0},
        {0x03008000, 1, false, {"0xAF56 1"}, "Fatal Error received from Servo", 1, 0},  // read again
        {0x03100000, 1, true, {"0xAF56 1", "0xAF56 1", "0xAF55 0"}, "Fatal Error received from Servo", 0, 0},
        {0x03200000, 1, true, {"0xAF56 1", "0xAF56 1", "0xAF55 0"}, "Fatal Error received from Servo", 0, 0},
        {0x01000000, 1, true, {}, "Servo reporting it is not ready, status:0x1000000", 0, 0},
        {0x02000000, 1, true, {}, "Servo reporting it is not ready, status:0x2000000", 0, 0},
        {0x03030000, 0, false, {}, nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Quit, the program flags and the logs keep what earlier cases left, so each is put back
        // before the next status is judged.
        ForgetLogs();
        g_Quit = 0;
        g_ProgramFlags = 0;
        CLogCapture log;
        EXPECT_EQ(c.stop, m_pLink->CheckStatus(c.status));
        EXPECT_EQ(c.quit, g_Quit.load() == 1);
        // The flags are compared as a whole: the fatal flag appears exactly in the cases that
        // quit, and no other flag may be set.
        EXPECT_EQ(c.quit ? PROGFLAG_SERVO_FATAL : 0, g_ProgramFlags.load());
        EXPECT_EQ(c.fpga, FpgaLog());
        if (c.message)
            EXPECT_TRUE(log.Contains(c.message, LOGTO_STDERR));
        else
            EXPECT_TRUE(log.Lines().empty() || !log.Contains("Servo reporting"));
        EXPECT_EQ(c.statusRequests, CountLines(kStatusRequest));
        // The last case asks for tuning, which CheckStatus answers itself by sending one block. It
        // then returns 0, so the caller carries on.
        EXPECT_EQ(c.tuningBlocks, FilterLines(ServoLog(), "write 224 ").size());
    }
}

// Warnings come when a count passes its limit: over 50 consecutive readings for bad power, over 10
// for the PWM fault. The first starts counting again after each warning, the second stays silent
// once given.
TEST_F(MarkBufferTest, BadPowerAndPwmWarningsCountConsecutiveReadings)
{
    StartHead(false);
    m_pLink.reset(new CMarkBuffer());
    CLogCapture log;
    // Counts lines on standard output alone, because the same warning also goes to the system log
    // and would otherwise be counted twice.
    auto warnings = [&log](const char* text) {
        int n = 0;
        for (const SLogLine& line : log.Lines())
            n += line.iTarget == LOGTO_STDOUT && line.strText.find(text) != std::string::npos;
        return n;
    };
    for (int i = 0; i < 50; ++i)
        m_pLink->CheckStatus(0x23000000);
    m_pLink->CheckStatus(0x03000000);  // one good reading starts again
    for (int i = 0; i < 50; ++i)
        m_pLink->CheckStatus(0x23000000);
    EXPECT_EQ(0, warnings("bad power"));
    m_pLink->CheckStatus(0x23000000);
    EXPECT_TRUE(log.Contains("Servo reporting bad power 51 times consecutively\n", LOGTO_STDOUT));
    EXPECT_TRUE(log.Contains("Servo reporting bad power 51 times consecutively", LOGTO_SYSLOG));
    for (int i = 0; i < 50; ++i)
        m_pLink->CheckStatus(0x23000000);
    // The 51st reading warned and set the count back. These 50 bring it to 50 again, one short of
    // the next warning, which the following call triggers.
    EXPECT_EQ(1, warnings("bad power")) << "the 52nd reading started a new count";
    m_pLink->CheckStatus(0x23000000);
    EXPECT_EQ(2, warnings("bad power"));

    for (int i = 0; i < 11; ++i)
        m_pLink->CheckStatus(0x13000000);
    EXPECT_TRUE(log.Contains("Xilinx reporting PWM fault 11 times consecutively", LOGTO_STDOUT));
    for (int i = 0; i < 100; ++i)
        m_pLink->CheckStatus(0x13000000);
    EXPECT_EQ(1, warnings("PWM fault")) << "warned once per run of the program";
}

// Follows the free room while the servo takes nothing. The queue level is counted in units of 24
// packets, and 224 units make the 5376 the queue holds. One call offers at most 4095, whatever is
// asked for.
TEST_F(MarkBufferTest, FreeRoomFollowsTheQueue)
{
    BootHead();
    // With a drain rate of 0 the levels below depend on the writes alone and not on timing.
    CServoSim::Instance().SetDrainRate(0);
    int full = -1;
    EXPECT_EQ(4095, m_pLink->GetFreePackets(10000, &full));
    EXPECT_EQ(0, full);
    std::vector<uint8_t> block = Vectors(0, 4095);
    EXPECT_EQ(4095, m_pLink->Write(block.data(), 4095, 0));
    int n = m_pLink->GetFreePackets(10000, &full);
    // A started unit counts as full: 4095 / 24 is 170, plus one is 171, times 24 is 4104, which
    // leaves 1272 free.
    EXPECT_EQ(5376 - 24 * (4095 / 24 + 1), n) << "the estimate counts the block just written";
    EXPECT_EQ(n, m_pLink->Write(block.data(), n, 0));
    // Now the queue reads full: a fresh status is asked for, and it is still full.
    EXPECT_EQ(0, m_pLink->GetFreePackets(10000, &full));
    EXPECT_EQ(1, full);
    // 4095 + 1272 = 5367 packets fill 223 units and part of another, so the level reads 224 and no
    // room is reported, though nine packets would still fit.
    EXPECT_EQ(224u, m_pLink->m_iStatus & 0xFF);
    EXPECT_FALSE(CServoSim::Instance().Overfilled());
    EXPECT_EQ(4095 + n, m_pLink->m_iPacketCount);

    // A fatal reading while full stops the writer.
    m_Root.WriteFile("/sim/servo.fault", "0x00000200");
    // The fault appears in the next status read. Being full makes GetFreePackets ask for one, so
    // the caller gets SERVO_STOP instead of waiting for room for ever.
    EXPECT_EQ(SERVO_STOP, m_pLink->GetFreePackets(10, &full));
}

// Sends 300000 packets, far more than the queue holds, through the loop a writer has to use: ask
// for room, write no more than that, repeat. Then it checks that the servo took each packet and
// was not overfilled.
TEST_F(MarkBufferTest, FlowControlNeverOverfillsTheServo)
{
    BootHead();
    CServoSim::Instance().SetDrainRate(2e6);
    CLogCapture log;
    const int kTotal = 300000;
    std::vector<uint8_t> packets = Vectors(0, kTotal);
    m_pLink->Run(1);
    int sent = 0;
    while (sent < kTotal) {
        int full = 0;
        int n = m_pLink->GetFreePackets(kTotal - sent, &full);
        ASSERT_GE(n, 0);
        // Zero means full for now, so ask again. A negative answer has already failed the
        // assertion above.
        if (n == 0)
            continue;
        ASSERT_EQ(n, m_pLink->Write(&packets[static_cast<size_t>(sent) * 8], n, 0));
        sent += n;
    }
    // The run is ended before the wait, so the wait can finish on the end-of-mark bit instead of
    // the lock-up exit.
    m_pLink->Run(0);
    EXPECT_EQ(SERVO_END_OF_MARK, m_pLink->WaitForEndOfMark() & SERVO_END_OF_MARK);
    EXPECT_EQ(0, m_pLink->m_iPacketCount);

    EXPECT_FALSE(CServoSim::Instance().Overfilled());
    EXPECT_FALSE(m_Root.Exists("/sim/servo.overfill"));
    EXPECT_FALSE(log.Contains("CMarkBuffer::Write Problem"));
    EXPECT_FALSE(log.Contains("EOM lockup"));
    // The text "packets " is eight characters long, so the number starts at offset 8. No single
    // write may exceed 4095.
    for (const std::string& line : FilterLines(ServoLog(), "packets "))
        EXPECT_LE(atoi(line.c_str() + 8), 4095) << line;
    std::vector<SServoPacket> taken = ReadServoPackets(m_Root.Path());
    ASSERT_EQ(static_cast<size_t>(kTotal), taken.size());
    // Checks every 997th packet, 301 in all. The expected number is wrapped in the same way as in
    // Vectors.
    for (int i = 0; i < kTotal; i += 997)
        ASSERT_EQ(i & 0x7FFF, taken[static_cast<size_t>(i)].X()) << i;
}

TEST_F(MarkBufferTest, EndOfMarkWaits)
{
    BootHead();
    CServoSim::Instance().SetDrainRate(1e5);
    CLogCapture log;
    std::vector<uint8_t> block = Vectors(0, 2000);

    // Nothing sent since the last end of mark: one reading, the end claimed,
    // no lock-up line and no wait.
    static int s_iPolls;
    // Static, so that the hook below can be a lambda without captures; set to zero here because it
    // survives a repeated run of the test.
    s_iPolls = 0;
    SetPollHostLinkHook([] { ++s_iPolls; });
    // Allows the wait to service the host link, which the hook counts. Without it a count of zero
    // would prove nothing.
    m_pLink->m_bPollHost = 1;
    m_pLink->Run(1);
    uint32_t status = m_pLink->WaitForEndOfMark();
    EXPECT_EQ(SERVO_END_OF_MARK, status & SERVO_END_OF_MARK);
    EXPECT_FALSE(log.Contains("EOM lockup"));
    EXPECT_EQ(0, s_iPolls);

    // A run left open after packets went: the idle readings end the wait after six.
    m_pLink->Write(block.data(), 2000, 0);
    // The queue must be empty before the wait begins. Otherwise the wait would first see a busy
    // servo, and the number of polls would depend on the drain speed.
    ASSERT_TRUE(WaitUntil([] { return CServoSim::Instance().QueuedPackets() == 0; }));
    s_iPolls = 0;
    status = m_pLink->WaitForEndOfMark();
    EXPECT_EQ(SERVO_END_OF_MARK, status & SERVO_END_OF_MARK);
    // Ended by a line feed, as every other line of the engine on standard output.
    EXPECT_TRUE(log.Contains("EOM lockup, breaking...\n", LOGTO_STDOUT));
    EXPECT_EQ(1, s_iPolls) << "the first reading services the host link";
    SetPollHostLinkHook(nullptr);

    // Closed runs end on the end-of-mark bit.
    log.Clear();
    m_pLink->Write(block.data(), 2000, 1);
    m_pLink->Run(0);
    status = m_pLink->WaitForEndOfMark();
    EXPECT_EQ(SERVO_END_OF_MARK, status & SERVO_END_OF_MARK);
    EXPECT_FALSE(log.Contains("EOM lockup"));
    EXPECT_EQ(0, CServoSim::Instance().QueuedPackets());

    // ForceEndOfMark reads once and claims the end.
    m_pLink->m_iPacketCount = 7;
    // Nothing drains from here on, so packets are certain to remain queued. The end claimed by
    // ForceEndOfMark then says nothing about the queue, while the packet count still goes back to
    // 0.
    CServoSim::Instance().SetDrainRate(0);
    m_pLink->Write(block.data(), 2000, 0);
    status = m_pLink->ForceEndOfMark();
    EXPECT_EQ(SERVO_END_OF_MARK, status & SERVO_END_OF_MARK);
    EXPECT_EQ(0, m_pLink->m_iPacketCount);
    EXPECT_NE(0, CServoSim::Instance().QueuedPackets());
}

// The queue is filled to exactly 4095 + 1281 = 5376 and does not drain, so no wait here can finish
// by itself. Each one has to be ended by quit, by a queue clear or by an abort.
TEST_F(MarkBufferTest, WaitsGiveUpOnAbortAndQuit)
{
    BootHead();
    CServoSim::Instance().SetDrainRate(0);
    std::vector<uint8_t> block = Vectors(0, 4095);
    m_pLink->Run(1);
    m_pLink->Write(block.data(), 4095, 0);
    m_pLink->Write(block.data(), 1281, 0);  // the queue is full and stays so
    CLogCapture log;

    std::thread quitter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        g_Quit = 1;
    });
    m_pLink->WaitForEndOfMark();
    quitter.join();
    EXPECT_TRUE(log.Contains("Servo wait for the end of mark given up on quit", LOGTO_SYSLOG));

    // g_Quit is still set, so this wait gives up too and returns 0, which a caller can tell from
    // SERVO_IDLE.
    EXPECT_EQ(0u, m_pLink->WaitForIdle());
    EXPECT_TRUE(log.Contains("Servo wait for idle given up on quit", LOGTO_SYSLOG));

    // The ready wait at the end of a run is busy while the queue is full;
    // a queue clear from another thread lets it finish.
    g_Quit = 0;
    std::thread clearer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_pLink->ClearServoQueue(1);
    });
    m_pLink->Run(0);
    clearer.join();
    // One run end has been sent since the boot: that of the Run(0) which the queue clear released.
    EXPECT_EQ(1u, FilterLines(ServoLog(), "ioctl 0x8004AF07 0").size());

    // An abort ends it without the run end.
    m_pLink->Run(1);
    m_pLink->Write(block.data(), 4095, 0);
    m_pLink->Write(block.data(), 1281, 0);
    m_pLink->m_bAbort = 1;
    EXPECT_EQ(0, m_pLink->Write(block.data(), 10, 0)) << "an abort refuses packets";
    // Drops the earlier messages, so the one checked next must come from this Run(0).
    log.Clear();
    m_pLink->Run(0);
    EXPECT_TRUE(log.Contains("Servo wait for ready to end the run given up on abort", LOGTO_SYSLOG));
    EXPECT_EQ(1u, FilterLines(ServoLog(), "ioctl 0x8004AF07 0").size()) << "no second run end";
}

// Compares the two forms of ClearServoQueue. Both empty the queue; with 1 the link goes on
// accepting packets, with 0 it stays aborted and Write takes none.
TEST_F(MarkBufferTest, IdleWaitAndQueueClear)
{
    BootHead();
    CServoSim::Instance().SetDrainRate(0);
    std::vector<uint8_t> block = Vectors(0, 100);
    m_pLink->Write(block.data(), 100, 0);
    m_pLink->SetTracking(1);
    // An argument of -1 asks for the tracking state without changing it.
    EXPECT_EQ(1, m_pLink->SetTracking(-1));
    uint16_t answer = m_pLink->ClearServoQueue(1);
    EXPECT_EQ(SERVO_IDLE, answer & SERVO_IDLE) << "the low half of the status after the clear";
    EXPECT_EQ(0, m_pLink->m_bAbort.load()) << "kept running";
    // The clear has also switched tracking off, so a caller that needs it must set it again.
    EXPECT_EQ(0, m_pLink->SetTracking(-1));
    EXPECT_EQ(0, CServoSim::Instance().QueuedPackets());
    EXPECT_EQ(SERVO_IDLE, m_pLink->WaitForIdle());

    m_pLink->ClearServoQueue(0);
    EXPECT_EQ(1, m_pLink->m_bAbort.load());
    EXPECT_EQ(0, m_pLink->Write(block.data(), 100, 0));
    EXPECT_EQ(0, CServoSim::Instance().QueuedPackets());
}

// The fault is injected after the packets are queued, and the queue does not drain, so the waits
// can end only through the fault. The status returned must still carry the fault bit for the
// caller to see.
TEST_F(MarkBufferTest, AxisFaultDuringAMarkStopsTheProgram)
{
    BootHead();
    CServoSim::Instance().SetDrainRate(0);
    std::vector<uint8_t> block = Vectors(0, 100);
    m_pLink->Run(1);
    m_pLink->Write(block.data(), 100, 0);
    m_Root.WriteFile("/sim/servo.fault", "0x00200000");
    m_pLink->Run(0);
    uint32_t status = m_pLink->WaitForEndOfMark();
    EXPECT_EQ(0x00200000u, status & SERVO_AXIS_FAULT);
    EXPECT_EQ(1, g_Quit.load());
    EXPECT_TRUE(TestProgramFlags(PROGFLAG_SERVO_FATAL));
    std::vector<std::string> fpga = FpgaLog();
    // An axis fault sends three requests, as in StatusJudgement, and the one that ends with 0
    // comes last.
    ASSERT_GE(fpga.size(), 3u);
    EXPECT_EQ("0xAF55 0", fpga.back());
}

// SendLensCoefficients reports what the servo's status says after the write: 1 when the set was
// taken, 0 once the fault file puts bit 0x00040000 into the status.
TEST_F(MarkBufferTest, LensConfirmation)
{
    BootHead();
    EXPECT_EQ(1, m_pLink->SendLensCoefficients(LENS_125MM));
    m_Root.WriteFile("/sim/servo.fault", "0x00040000");
    EXPECT_EQ(0, m_pLink->SendLensCoefficients(LENS_125MM));
}

TEST_F(MarkBufferTest, InputWaits)
{
    StartHead(false);
    m_pLink.reset(new CMarkBuffer());
    struct Case {
        const char* inputs;   // line 1 first
        const char* script;   // sim/inputs.script, nullptr: none
        uint32_t pattern;
        int timeout;
        int result;
        uint32_t code;
    } cases[] = {
        {"10101111", nullptr, 0x0F05, 0, 0, 4},   // inputs & 0x0F == 0x05
        {"11100000", nullptr, 0x0F05, 0, 0, 12},
        {"00000000", "20 10000000\n", 0x0101, 2000, 0, 4},  // line 1 rises after 20 ms
        {"00000000", nullptr, 0x0101, 30, 1, 12},           // times out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        m_Root.WriteFile("/sim/inputs", std::string(c.inputs) + "\n");
        unlink(m_Root.SimFile("inputs.script").c_str());
        if (c.script)
            m_Root.WriteFile("/sim/inputs.script", c.script);
        g_Replies.clear();
        EXPECT_EQ(c.result, m_pLink->WaitIO(c.pattern, c.timeout, CaptureReply));
        ASSERT_EQ(1u, g_Replies.size());
        EXPECT_EQ(WaitReply(c.code, c.pattern), g_Replies[0]);
        // The waiting flag must be down again, since other threads use it to tell whether a wait
        // is in progress.
        EXPECT_EQ(0, m_pLink->m_bWaitingIO.load());
    }
    // Without a reply function the wait runs silently.
    EXPECT_EQ(1, m_pLink->WaitIO(0x0101, 5, nullptr));
}

// A pending tracking word goes to the FPGA ahead of the wait: 0x0045 is the 69 in the first
// request, 0x0101 the 257 in the second. The next wait adds its pattern alone, which makes three
// requests.
TEST_F(MarkBufferTest, InputWaitCarriesAPendingTrackingWord)
{
    StartHead(false);
    m_pLink.reset(new CMarkBuffer());
    g_wTrackingMode = 0x0045;
    g_bTrackingWordPending = 1;
    m_pLink->WaitIO(0x0101, 5, CaptureReply);
    EXPECT_EQ(0, g_bTrackingWordPending.load());
    std::vector<std::string> fpga = FpgaLog();
    ASSERT_EQ(2u, fpga.size());
    EXPECT_EQ("0xAF5F 69", fpga[0]);
    EXPECT_EQ("0xAF54 257", fpga[1]);  // the pattern word
    m_pLink->WaitIO(0x0101, 5, CaptureReply);
    EXPECT_EQ(3u, FpgaLog().size()) << "handed over once";
}

// A wait withdrawn by a queue clear returns 0 and not the time-out's 1, and sends no reply.
TEST_F(MarkBufferTest, QueueClearWithdrawsAnInputWait)
{
    StartHead(false);
    m_pLink.reset(new CMarkBuffer());
    std::thread aborter([this] {
        // Waits until WaitIO has raised its flag. A clear that came earlier would find no wait to
        // withdraw.
        while (!m_pLink->m_bWaitingIO.load())
            std::this_thread::yield();
        m_pLink->ClearServoQueue(0);
    });
    EXPECT_EQ(0, m_pLink->WaitIO(0x0101, 100, CaptureReply));
    aborter.join();
    EXPECT_TRUE(g_Replies.empty());
}

// The servo reports the position it was sent, and ReadPosition applies the lens correction. The
// expected point comes from CorrectLensPoint with the lens chosen in the configuration.
TEST_F(MarkBufferTest, PositionReadBackIsLensCorrected)
{
    WriteConfig(m_Root, "\tTalLens=2\n");
    BootHead();
    CServoSim::Instance().SetDrainRate(1e6);
    std::vector<uint8_t> vector(8, 0);
    int16_t x = 10000, y = 20000;
    memcpy(&vector[4], &x, 2);
    memcpy(&vector[6], &y, 2);
    m_pLink->Write(vector.data(), 1, 0);
    // Gives the simulated servo time to take the packet; before that it would still report its old
    // position.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int px = 0, py = 0;
    EXPECT_EQ(1, m_pLink->ReadPosition(&px, &py));
    int cx = 10000, cy = 20000;
    CorrectLensPoint(&cx, &cy, LENS_200MM);
    EXPECT_EQ(cx, px);
    EXPECT_EQ(cy, py);
    EXPECT_EQ(2u, FilterLines(ServoLog(), "write 16 ").size());
}

// Reporting the count also sets it back to 0, so a second report would not include these packets.
TEST_F(MarkBufferTest, PacketReport)
{
    StartHead(false);
    m_pLink.reset(new CMarkBuffer());
    m_pLink->m_iPacketCount = 42;
    CLogCapture log;
    m_pLink->ReportPacketsSent();
    EXPECT_TRUE(log.Contains("Sent 42 packets for mark\n", LOGTO_STDOUT));
    EXPECT_EQ(0, m_pLink->m_iPacketCount);
}

}  // namespace
