// Standalone runs of the real talvexmarker started by the host: a control
// file chosen but not stored, and the abort input while the head marks on
// its own.
#include <cstring>
#include <sstream>

#include "HostSessionTest.h"
#include "TextRecords.h"
#include "UsbHostClient.h"

namespace {

class StandaloneRunTest : public CHostSessionTest {
protected:
    void StartStandalone(const std::string& config)
    {
        StartMarker(std::string("\tStandaloneMode=1\n\tTalMarkLogLevel=3\n") + kField + config);
    }
    // Starts the program with the driver's link state and no host.
    void StartAlone(const std::string& linkState, const std::string& config)
    {
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        m_pMarker->PrepareRoot();
        m_Root.WriteFile("/home/talvex.config", ConfigFileText(config));
        m_Root.WriteFile("/proc/driver/talvex", linkState);
        m_Root.WriteFile("/sim/fpga.log", "");
        ASSERT_TRUE(m_pMarker->Start());
    }
    bool WaitsForInputs() const
    {
        return ReadHostFile(m_Root.SimFile("fpga.log")).find("0xAF54 ") != std::string::npos;
    }
    // The outputs were written with output 3 set (the control file's no-match).
    bool SetOutput3() const
    {
        std::istringstream log(ReadHostFile(m_Root.SimFile("fpga.log")));
        std::string request;
        long arg = 0;
        while (log >> request >> arg)
            if (request == "0xAF50" && (arg & 0x0400))
                return true;
        return false;
    }
    // The last serial the mark log reported.
    std::string LastSerial() const
    {
        std::string serial;
        for (const std::string& line : m_LogLines)
            if (line.compare(0, 9, "Inc Ser# ") == 0)
                serial = line.substr(9);
        return serial;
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

// A drawing that waits for input 1 before each piece, with a saved serial.
Bytes StartInputDrawing()
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}, {"WaitDigitalBeforePiece", "1-------"}});
    parts.entities = EntityList({TextRecord({{"MarkObject", "1"}, {"Power", "50"}, {"StrokeFont", "Simplex"},
                                             {"FontType", "1"}, {"TextHeight", "0.25"}, {"TextWidth", "0.2"},
                                             {"FixedToPosition", "0"}, {"TextCaption", "0001"}, {"AutoTextType", "1"},
                                             {"SaveLastSerial", "1"}, {"SaveSerialName", "Lot"},
                                             {"CurrentSavedValue", "0001"}})});
    return Drawing(parts);
}

// A run started on its own while no link is set up follows the link while
// it waits: the server the link asks for comes up without a piece first.
TEST_F(StandaloneRunTest, ARunWaitingOnItsOwnSetsUpTheLinkThatComes)
{
    m_Root.WriteFile("/filestore/job.mkh", AsText(StartInputDrawing()));
    m_Root.WriteFile("/filestore/master.ctl", "type=0\nfilemask=0x03\nfile=1 /job.mkh\nsetdigitalnomatch=0x04 0x04\nnullfile=300\n");
    const struct {
        const char* what;
        const char* config;
        const char* link;
        const char* setup;
    } cases[] = {
        {"start input, usb", "", "usb\n", "Setting up for USB Server..."},
        {"start input, ethernet", "", "ethernet\n", "Setting up for Ethernet Server..."},
        {"selection, usb", "\tUseControlFile=1\n", "usb\n", "Setting up for USB Server..."},
        {"selection, ethernet", "\tUseControlFile=1\n", "ethernet\n", "Setting up for Ethernet Server..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartAlone("none\n", std::string("\tStandaloneMode=1\n\tMarkOnStart=1\n\tStartUpDrawing=/job.mkh\n") + kField +
                                 c.config);
        ASSERT_TRUE(m_pMarker->WaitForOutput("Not connected to any server...", kWaitMs));
        if (*c.config) {
            ASSERT_TRUE(WaitUntil([&] { return SetOutput3(); })) << "the selection finds no match";
        } else {
            ASSERT_TRUE(WaitUntil([&] { return WaitsForInputs(); })) << "the run waits for its start input";
        }
        // Checked once a second: without the check in the wait it never comes.
        m_Root.WriteFile("/proc/driver/talvex", c.link);
        ASSERT_TRUE(m_pMarker->WaitForOutput(c.setup, kWaitMs)) << m_pMarker->Stdout();
        if (strcmp(c.link, "usb\n") == 0) {
            CUsbHostClient usb;
            EXPECT_TRUE(usb.Connect(m_Root, kWaitMs));
        } else {
            EXPECT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        }
        StopMarker();
    }
}

// SIGINT while a piece waits for its start input stops the session: the
// piece is not run and its serial is not stepped.
TEST_F(StandaloneRunTest, AnInterruptInTheStartWaitCostsNoSerial)
{
    m_Root.WriteFile("/filestore/job.mrk", AsText(StartInputDrawing()));
    const std::string config = std::string("\tStandaloneMode=1\n\tTalMarkLogLevel=3\n") + kField;
    const auto openAndMark = [&] {
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/job.mrk"))));
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    };
    // The start input, set once the program has laid out its root.
    const auto setInputs = [&](const char* inputs) { m_Root.WriteFile("/sim/inputs", inputs); };
    StartMarker(config);
    setInputs("10000000\n");
    openAndMark();
    ASSERT_TRUE(MarkDone());
    EXPECT_EQ("[0002]", LastSerial());
    StopMarker();

    StartMarker(config);
    setInputs("00000000\n");
    m_Root.WriteFile("/sim/fpga.log", "");
    openAndMark();
    ASSERT_TRUE(WaitUntil([&] { return WaitsForInputs(); })) << "the piece waits for its start input";
    StopMarker();

    m_LogLines.clear();
    StartMarker(config);
    setInputs("10000000\n");
    openAndMark();
    ASSERT_TRUE(MarkDone());
    EXPECT_EQ("[0003]", LastSerial()) << "no serial was spent in the interrupted wait";
}

// A control-file run started on its own selects a drawing that waits for
// its start input; the host's abort in that wait ends the run unmarked.
TEST_F(StandaloneRunTest, AnAbortInTheStartWaitOfASelectedDrawingEndsTheRun)
{
    m_Root.WriteFile("/filestore/job.mkh", AsText(StartInputDrawing()));
    m_Root.WriteFile("/filestore/master.ctl", "type=0\nfilemask=0x02\nfile=2 /job.mkh\n");
    StartAlone("ethernet\n", std::string("\tStandaloneMode=1\n\tUseControlFile=1\n\tMarkOnStart=1\n\tStartUpDrawing=/job.mkh\n") +
                                 kField);
    m_Root.WriteFile("/sim/inputs", "01000000\n");
    ASSERT_TRUE(WaitUntil([&] { return WaitsForInputs(); })) << "the selected drawing waits for its start input";
    ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
    Bytes frame;
    ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs)) << "the host is served during the wait";
    ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
    EXPECT_TRUE(MarkDone());
    EXPECT_EQ(0u, PoweredPackets()) << "the piece was not marked";
}

}  // namespace
