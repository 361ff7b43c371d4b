// The control file through the real talvexmarker on a desk root: a host of
// our own downloads /filestore/master.ctl and two mark files over loopback,
// the inputs of the I/O stand-in choose the file, and the test checks what
// the host heard, the FPGA log and the packets at the servo stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

// A closed square of side 0.5 inch at x0, marked once a session.
Bytes SquareDrawing(float x0)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Square"}, {"MarkCount", "1"}});
    // Four corners suffice because PlineClosed adds the side back to the first point. With x0 = -1
    // the square spans X from -1 to -0.5 inch, so it shares no point with the one at x0 = 0.
    parts.entities = EntityList({PolylineRecord({{x0, 0}, {x0 + 0.5f, 0}, {x0 + 0.5f, 0.5f}, {x0, 0.5f}},
                                                {{"MarkObject", "1"}, {"Power", "50"}, {"PlineClosed", "1"}})});
    return Drawing(parts);
}

// /a.mkh for input 1, /b.mkh for input 2; the match pattern sets output 2.
const char* const kSelecting = "type=0\nfilemask=0x03\nfile=1 /a.mkh\nfile=2 /b.mkh\nsetdigitalmatch=0x02 0x02\n";

// The tests share one order of calls: StartMarker stores both drawings, DownloadControlFile sets
// the rules, /sim/inputs is written, and Mark begins the run. Next reads the main channel for the
// other helpers and gathers log lines on the way, so Logged can look back over the run once
// MarkDone has returned.
class ControlFileRunTest : public CTempRootTest {
protected:
    void StartMarker(const std::string& extraConfig = "")
    {
        // A field of 127 mm is 5 inches across 65535 counts, or 13107 counts per inch; the X
        // limits checked below rest on this.
        m_Root.WriteFile("/home/talvex.config",
                         ConfigFileText("\tStandaloneMode=1\n\tUseControlFile=1\n\tTalMarkLogLevel=3\n\tTalLens=128\n\tUserFieldWidth=127.0\n"
                                        "\tUserFieldHeight=127.0\n" +
                                        extraConfig));
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
        ASSERT_EQ(1u, Download("/a.mkh", SquareDrawing(0.0f)));
        ASSERT_EQ(1u, Download("/b.mkh", SquareDrawing(-1.0f)));
    }
    void TearDown() override
    {
        // The pointer is null when a test has already stopped the marker and reset it, so the
        // process is not stopped twice.
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }
    // The next FILE message of the subtype; log lines on the way are kept.
    bool Next(uint32_t subtype, Bytes* pMessage, int timeoutMs)
    {
        // The deadline is fixed once, so skipped messages do not prolong the wait: with 2000 ms
        // given and a log line after 1500, the next receive gets 500.
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !m_Host.ReceiveMain(pMessage, left))
                return false;
            if (ReadU16(*pMessage, 0) != FILE_MAGIC_NUM)
                continue;
            // Log lines are kept even when the caller waits for another subtype; a caller that
            // wants log lines gets control back after each one.
            if (ReadU16(*pMessage, 2) == FILE_SUBTYPE_MARKLOG_LINE) {
                m_LogLines.push_back(std::string(pMessage->begin() + FILE_HEADER_SIZE, pMessage->end() - 1));
                if (subtype == FILE_SUBTYPE_MARKLOG_LINE)
                    return true;
                continue;
            }
            // A FILE message of some other subtype is dropped here. A mark-done message that
            // arrives during a wait for a log line is therefore lost to a later MarkDone, so wait
            // for things in the order the marker sends them.
            if (ReadU16(*pMessage, 2) == subtype)
                return true;
        }
    }
    // Log lines until one starts with the text.
    bool WaitForLine(const std::string& text, int timeoutMs)
    {
        Bytes m;
        // The line may have been stored by an earlier Next, for instance while a reply was
        // awaited. A text already logged since the last Mark therefore succeeds at once.
        if (Logged(text))
            return true;
        // Each log line starts the timeout afresh, so it limits the gap between lines and not the
        // whole wait.
        while (Next(FILE_SUBTYPE_MARKLOG_LINE, &m, timeoutMs))
            if (m_LogLines.back().compare(0, text.size(), text) == 0)
                return true;
        return false;
    }
    bool Logged(const std::string& text) const
    {
        for (const std::string& l : m_LogLines)
            if (l.compare(0, text.size(), text) == 0)
                return true;
        return false;
    }
    // A download takes two exchanges: the first message announces name and size, the second
    // carries all the bytes in one block. The result is the word at offset 12 of the second reply;
    // callers expect 1.
    uint32_t Download(const std::string& name, const Bytes& bytes)
    {
        EXPECT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, static_cast<uint32_t>(bytes.size()), 0,
                                                Text(name))));
        Bytes reply;
        EXPECT_TRUE(Next(FILE_SUBTYPE_DOWNLOAD, &reply, kWaitMs));
        EXPECT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 1, 0, 0, bytes)));
        EXPECT_TRUE(Next(FILE_SUBTYPE_DOWNLOAD, &reply, kWaitMs));
        // A reply that is missing or shorter than the header yields 0, which fails the callers'
        // comparison with 1.
        return reply.size() >= FILE_HEADER_SIZE ? ReadU32(reply, 12) : 0;
    }
    uint32_t DownloadControlFile(const std::string& text)
    {
        return Download("/master.ctl", Bytes(text.begin(), text.end()));
    }
    void Mark()
    {
        // Both logs are emptied before the request goes out, so what is found later belongs to
        // this run. The servo packets are not emptied: PoweredVectors still counts those of
        // earlier runs on the same root.
        m_Root.WriteFile("/sim/fpga.log", "");
        m_LogLines.clear();
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    }
    bool MarkDone(int timeoutMs)
    {
        Bytes m;
        return Next(FILE_SUBTYPE_MARK_DONE, &m, timeoutMs);
    }
    void Abort() { ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0))); }
    std::vector<SServoPacket> PoweredVectors() const
    {
        std::vector<SServoPacket> powered;
        // Power is 12 bits wide: byte 0 holds the upper eight and the high nibble of byte 3 the
        // lower four. Bytes 0x08 and 0x10 give 16 * 8 + 1 = 129.
        for (const SServoPacket& p : ReadServoPackets(m_Root.Path()))
            if (p.IsVector() && 16 * p.abBytes[0] + (p.abBytes[3] >> 4) != 0)
                powered.push_back(p);
        return powered;
    }
    std::string FpgaLog() const { return ReadHostFile(m_Root.SimFile("fpga.log")); }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
    std::vector<std::string> m_LogLines;
};

TEST_F(ControlFileRunTest, TheInputsChooseTheDrawingMarkedUntilAnAbort)
{
    // Output 2 is 512 in the output word. With the head ready output enabled, 16384 is set as
    // well, giving 16896.
    const struct {
        const char* config;
        const char* matchWord;
    } cases[] = {{"", "0xAF50 512\n"}, {"\tEnableHeadReadyOutput=1\n", "0xAF50 16896\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        StartMarker(c.config);
        ASSERT_EQ(1u, DownloadControlFile(kSelecting));
        // The second digit is input 2, so the masked value is 2 and selects /b.mkh.
        m_Root.WriteFile("/sim/inputs", "01000000\n");
        Mark();
        ASSERT_TRUE(WaitForLine("[ControlFile] Selected File: /b.mkh", kWaitMs));
        // The loop goes on: marked again and again until the abort.
        ASSERT_TRUE(WaitUntil([&] { return PoweredVectors().size() > 8; }));
        Abort();
        ASSERT_TRUE(MarkDone(kWaitMs));
        const std::string fpga = FpgaLog();
        const size_t set = fpga.find("0xAF51 16\n");
        ASSERT_NE(std::string::npos, set) << fpga;
        // The search starts at the set command, so a clear written before the load does not count.
        EXPECT_NE(std::string::npos, fpga.find("0xAF57 16\n", set)) << "the load status bit is cleared after the load";
        EXPECT_NE(std::string::npos, fpga.find(c.matchWord)) << fpga;
        EXPECT_FALSE(Logged("[ControlFile] Selected File: /a.mkh"));
        // b's square lies left of the origin: 0.5 inch is 6553.5 counts.
        for (const SServoPacket& p : PoweredVectors()) {
            // The square runs from -13107 to -6553.5 counts, and the limits leave a count or so
            // for rounding. A packet of /a.mkh would have X near 0 or above.
            EXPECT_LE(p.X(), -6552) << "only /b.mkh reaches the servo";
            EXPECT_GE(p.X(), -13108);
        }
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
        m_Host.Close();
        // Mark leaves this file alone, so without emptying it the next case would find its packets
        // already there and abort too early.
        m_Root.WriteFile("/sim/servo.pkt", "");
    }
}

TEST_F(ControlFileRunTest, WithoutAMatchTheNullFileDelayRunsUntilAnAbort)
{
    StartMarker();
    ASSERT_EQ(1u, DownloadControlFile(std::string(kSelecting) + "nullfile=3000\n"));
    // Input 3 is 0x04, which the mask 0x03 reduces to 0. Neither file matches, hence the input 0x0
    // in the awaited line.
    m_Root.WriteFile("/sim/inputs", "00100000\n");
    Mark();
    ASSERT_TRUE(WaitForLine("[ControlFile] Initiating NullFile Delay (loop:0) input: 0x0", kWaitMs));
    Abort();
    const Clock::time_point aborted = Clock::now();
    ASSERT_TRUE(MarkDone(kWaitMs));
    // Ten times the one slice an idle machine needs, still short of the
    // 3000 ms an uncut delay would run on.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aborted).count(), 10 * 260)
        << "the delay stops at its next slice";
    EXPECT_EQ(std::string::npos, FpgaLog().find("0xAF51 16\n")) << "nothing was loaded";
    EXPECT_TRUE(PoweredVectors().empty());
}

TEST_F(ControlFileRunTest, TerminationEndsARunThatWaitsForAMatch)
{
    StartMarker();
    ASSERT_EQ(1u, DownloadControlFile(std::string(kSelecting) + "nullfile=3000\n"));
    m_Root.WriteFile("/sim/inputs", "00100000\n");
    Mark();
    ASSERT_TRUE(WaitForLine("[ControlFile] Initiating NullFile Delay (loop:0) input: 0x0", kWaitMs));
    // No abort is sent first, so the stop has to break into the delay itself.
    EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs)) << "the selection ends on the quit flag";
    m_pMarker.reset();
}

TEST_F(ControlFileRunTest, AFileThatCannotBeLoadedEndsTheRun)
{
    StartMarker();
    const Bytes outside = SquareDrawing(0.0f);
    // A valid drawing lies just outside the store, so the second case cannot fail merely because
    // the file does not exist.
    m_Root.WriteFile("/outside.mkh", std::string(outside.begin(), outside.end()));
    const struct {
        const char* name;
        // The logged path is /filestore with the name joined on as written, so a name without a
        // leading slash gives /filestorea.mkh.
        const char* shown;
    } cases[] = {
        {"/missing.mkh", "/filestore/missing.mkh"},
        {"/../outside.mkh", "/filestore/../outside.mkh"},
        {"a.mkh", "/filestorea.mkh"},
    };
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1u, DownloadControlFile(std::string("type=0\nfilemask=0x03\nfile=1 ") + c.name +
                                          "\nerror=0x04 0x04\n"));
        Mark();
        ASSERT_TRUE(MarkDone(kWaitMs)) << "the run ends by itself";
        EXPECT_TRUE(Logged(std::string("[ControlFile] Executing Error, could not open: ") + c.shown));
        EXPECT_NE(std::string::npos, FpgaLog().find("0xAF50 1024\n")) << FpgaLog();
        // The servo packets are not cleared between the cases, so this covers the earlier ones
        // too.
        EXPECT_TRUE(PoweredVectors().empty());
    }
}

// A drawing removed from the store half-way through a run: the one in
// memory goes on marking; once the inputs choose it again after another,
// it cannot be loaded, and the run ends with the error pattern.
TEST_F(ControlFileRunTest, ADrawingRemovedHalfWayIsMarkedFromMemoryUntilItMustBeLoadedAgain)
{
    StartMarker();
    ASSERT_EQ(1u, DownloadControlFile(std::string(kSelecting) + "error=0x04 0x04\n"));
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    Mark();
    ASSERT_TRUE(WaitForLine("[ControlFile] Selected File: /a.mkh", kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return PoweredVectors().size() > 4; }));
    ASSERT_EQ(0, unlink(m_Root.HostPath("/filestore/a.mkh").c_str()));
    // Counted after the removal, so the growth awaited next must come from marking without the
    // file.
    const size_t removed = PoweredVectors().size();
    EXPECT_TRUE(WaitUntil([&] { return PoweredVectors().size() > removed + 8; })) << "the drawing in memory goes on";
    // Choosing /b.mkh puts another drawing in memory, so going back to input 1 needs a fresh load
    // of the removed file.
    m_Root.WriteFile("/sim/inputs", "01000000\n");
    ASSERT_TRUE(WaitForLine("[ControlFile] Selected File: /b.mkh", kWaitMs));
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    ASSERT_TRUE(WaitForLine("[ControlFile] Executing Error, could not open: /filestore/a.mkh", kWaitMs));
    ASSERT_TRUE(MarkDone(kWaitMs)) << "the run ends by itself";
    // The error pattern reaches the outputs (output 3 is 1024 in the word).
    const std::string fpga = FpgaLog();
    bool errorSet = false;
    // Other outputs may share the word, so the bit is tested and not the whole number: 1536, which
    // is 1024 + 512, passes too. The offset 7 skips the command and its space.
    for (size_t at = fpga.find("0xAF50 "); at != std::string::npos; at = fpga.find("0xAF50 ", at + 1))
        errorSet = errorSet || (std::stoul(fpga.substr(at + 7)) & 1024u) != 0;
    EXPECT_TRUE(errorSet) << fpga;
}

// A negative delay is no delay: the selection keeps reading the inputs,
// an abort ends the run and a termination the program.
TEST_F(ControlFileRunTest, NegativeDelaysLeaveTheRunToAbortsAndTermination)
{
    for (const char* line : {"initialdelay=-5\n", "nullfile=-5\n", "bitcount=16\ndelay16=-5\n"}) {
        SCOPED_TRACE(line);
        StartMarker();
        ASSERT_EQ(1u, DownloadControlFile(std::string(kSelecting) + line));
        m_Root.WriteFile("/sim/inputs", "00100000\n");
        // Reads of the inputs show up as 0xAF30 entries; more than 20 since the last Mark prove
        // that the selection is not stuck in a delay.
        const auto rounds = [&] {
            const std::string fpga = FpgaLog();
            size_t reads = 0;
            for (size_t at = fpga.find("0xAF30 "); at != std::string::npos; at = fpga.find("0xAF30 ", at + 1))
                ++reads;
            return reads > 20;
        };
        Mark();
        ASSERT_TRUE(WaitUntil(rounds)) << "the selection goes round";
        Abort();
        ASSERT_TRUE(MarkDone(kWaitMs));
        // Mark empties the log, so the second run must reach its own 20 reads before the stop,
        // this time without an abort.
        Mark();
        ASSERT_TRUE(WaitUntil(rounds));
        EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        m_pMarker.reset();
        m_Host.Close();
    }
}

}  // namespace
