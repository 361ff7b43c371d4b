// The real talvexmarker on a fresh desk root: its start-up lines and exit
// codes, what it wrote back, what the stand-ins saw, and its answers to a
// host of our own over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <zlib.h>

#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// Splits on newlines with getline, so a closing newline adds no empty last line, blank lines in
// the middle are kept, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Counts whole lines that are equal to the given one. A line with a prefix or a trailing blank
// does not count, so the expected text has to be complete.
int CountLines(const std::string& text, const std::string& line)
{
    int n = 0;
    for (const std::string& l : Lines(text))
        n += l == line ? 1 : 0;
    return n;
}

// Builds the check line anew with WithCheckLine and compares: a text whose check line is already
// right comes back unchanged. The length test refuses a text that is no longer than a bare check
// field, as "#0x00000000#" is 12 characters.
bool CheckLineIsGood(const std::string& text)
{
    return text.size() > 12 && WithCheckLine(text) == text;
}

// Reads the file again at every poll and is content with the text anywhere in it, so the rest of
// the file may still change after this returns true.
bool WaitForFile(const CTempRoot& root, const std::string& sysPath, const std::string& text, int timeoutMs)
{
    return WaitUntil([&] { return root.ReadFile(sysPath).find(text) != std::string::npos; },
                     std::chrono::milliseconds(timeoutMs));
}

class MarkerTest : public CTempRootTest {
protected:
    // Reads the log of the fixture's own root. The tests that make a root per case have to read
    // theirs through ReadHostFile instead.
    std::string FpgaLog() const { return ReadHostFile(m_Root.SimFile("fpga.log")); }

};

TEST_F(MarkerTest, StartsWithItsBannerAndEndsCleanlyOnSigintOrSigterm)
{
    // Each signal gets its own root and process, so output and log lines of the first run cannot
    // satisfy the checks of the second.
    for (int sig : {SIGINT, SIGTERM}) {
        CTempRoot root;
        CMarkerProcess marker(root, false);
        ASSERT_TRUE(marker.Start());
        CHostClient host;
        ASSERT_TRUE(host.Connect(marker.Address(), kWaitMs)) << "the program listens once started";
        // Stopping comes before the output is read: the shutdown lines and the last FPGA requests
        // are there only once the process has ended.
        EXPECT_EQ(0, marker.Stop(sig, kWaitMs)) << sig;
        const std::string out = marker.Stdout();
        // The day takes exactly two characters after its separating blank, so a one-digit day has
        // to be padded, as in " 5".
        EXPECT_TRUE(std::regex_search(out, std::regex("^Talvexmarker Version: 3\\.90 [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4}: "
                                                      "[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
            << out;
        EXPECT_NE(std::string::npos, out.find("Terminating from console\n")) << sig;
        EXPECT_NE(std::string::npos, out.find("Shutdown\n")) << sig;
        const std::string fpga = ReadHostFile(root.SimFile("fpga.log"));
        // Other threads' requests (the poll, the status frame) may fall between the two.
        const size_t phase = fpga.find("0xAF56 1\n");
        ASSERT_NE(std::string::npos, phase) << sig << "\n" << fpga;
        // The search starts at the phase entry, so a 0xAF55 request logged before it does not
        // count: the order of the two is part of the check.
        EXPECT_NE(std::string::npos, fpga.find("0xAF55 0\n", phase)) << sig << "\n" << fpga;
    }
}

// The desk path programs the stand-in's temperature sensors as the head's:
// a fresh root starts without a sensor line, and a sensor that fails is
// still named.
TEST_F(MarkerTest, TheDeskPathProgramsTheTemperatureSensors)
{
    const struct {
        const char* name;
        const char* simFile;  // a fault of the bus stand-in, or none
        const char* content;
        const char* named;
    } cases[] = {
        {"a fresh root", nullptr, "", nullptr},
        {"the back sensor keeps its limits", "/sim/i2c.fault", "stuck 0x49\n", "Back:0x5000"},
        {"no bus driver", "/sim/i2c.offline", "", "cannot open /dev/i2c/0 to set I2C device at 0x48"},
    };
    const std::string failed = "Failed to Set temp sensors during 3 passes.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTempRoot root;
        CMarkerProcess marker(root, false);
        // The fault has to be in place before Start, since the sensors are programmed during
        // start-up.
        if (c.simFile)
            root.WriteFile(c.simFile, c.content);
        ASSERT_TRUE(marker.Start());
        CHostClient host;
        ASSERT_TRUE(host.Connect(marker.Address(), kWaitMs)) << "start-up went past the sensors";
        EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
        // Both streams are joined, so the checks hold whichever of the two carries a message.
        const std::string out = marker.Stdout() + marker.Stderr();
        if (c.named) {
            EXPECT_NE(std::string::npos, out.find(failed)) << out;
            EXPECT_NE(std::string::npos, out.find(c.named)) << out;
        } else {
            EXPECT_EQ(std::string::npos, out.find("temp sensors")) << out;
            EXPECT_EQ(std::string::npos, out.find("Error Reading back")) << out;
            // A silent start alone could also mean that the sensors were skipped; the logged write
            // shows that they were really programmed.
            EXPECT_NE(std::string::npos, ReadHostFile(root.SimFile("i2c.log")).find("write 0x49 03 "))
                << "the limits reached the sensors";
        }
    }
}

TEST_F(MarkerTest, CommandLineOptionsEndTheProgramEarly)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* offline;
        int exitCode;
    } cases[] = {
        {"preload", {"preload"}, nullptr, 1},
        {"servoreset", {"servoreset"}, nullptr, 0},
        {"servoreset without a servo driver", {"servoreset"}, "servo", 1},
        {"no FPGA driver", {}, "Xilinx", 1},
    };
    for (const auto& c : cases) {
        CTempRoot root;
        CMarkerProcess marker(root, false);
        // The head's font folders: start-up lists them, and a missing one is reported.
        for (const char* dir : {"/home/fonts", "/network/Talvex Fonts", "/filestore/Talvex Fonts"})
            root.MakeDir(dir);
        if (c.offline)
            root.WriteFile(std::string("/sim/") + c.offline + ".offline", "");
        ASSERT_TRUE(marker.Start(c.args));
        // No signal is sent here: the program has to end by itself within the wait, with the exit
        // code of the row.
        EXPECT_EQ(c.exitCode, marker.Wait(kWaitMs)) << c.name;
        const std::string out = marker.Stdout();
        const std::string servo = ReadHostFile(root.SimFile("servo.log"));
        // The order of these branches matters. The preload row has no offline name and exits with
        // 1, so it must be caught before the comparison with "Xilinx", which builds a string from
        // offline and cannot take a null pointer. A new row that exits with a code other than 0
        // needs an offline name or a branch of its own.
        if (c.args == std::vector<std::string>{"preload"}) {
            EXPECT_EQ("FreeType Library Preload\n", out);
            EXPECT_FALSE(root.Exists("/sim/fpga.log")) << "preload touches no device";
        } else if (c.exitCode == 0) {
            EXPECT_NE(std::string::npos, servo.find("ioctl 0x8004AF06 0")) << servo;
        } else if (std::string(c.offline) == "Xilinx") {
            EXPECT_NE(std::string::npos, marker.Stderr().find("Could not open file /dev/Xilinx for Xilinx access!\n"));
        } else {
            // With the driver gone the exit code is 1, and the reset request must not appear in
            // the servo log either.
            EXPECT_EQ(std::string::npos, servo.find("0x8004AF06"));
        }
    }
}

TEST_F(MarkerTest, MissingDefaultsAreWrittenBackWithAGoodCheckLine)
{
    // The leading newline ties the expected text to the start of a line. The added default stands
    // there without a tab, while the configured line keeps the tab it was written with.
    const struct {
        const char* name;
        const char* extra;
        const char* expected;
    } cases[] = {
        {"missing", "", "\nModbusUserFunction=67\n"},
        {"configured", "\tModbusUserFunction=5\n", "\n\tModbusUserFunction=5\n"},
    };
    for (const auto& c : cases) {
        CTempRoot root;
        CMarkerProcess marker(root, false);
        // The zeros in the first line are a placeholder that WithCheckLine replaces, so the
        // program starts on a file whose check line is right.
        root.WriteFile("/home/talvex.config",
                       WithCheckLine(std::string("#0x00000000#Config file for talvex, with CRC check\n"
                                                 "#Standalone Properties\n\tStandaloneMode=0\n") +
                                     c.extra));
        ASSERT_TRUE(marker.Start());
        if (*c.extra == 0) {
            EXPECT_TRUE(WaitForFile(root, "/home/talvex.config", c.expected, kWaitMs)) << c.name;
        } else {
            // The configured line is in the file from the beginning, so polling for it would
            // succeed at once and prove nothing. The fixed wait gives the program time to add a
            // second, default line, which the check below would then find.
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        }
        EXPECT_EQ(0, marker.Stop(SIGTERM, kWaitMs));
        const std::string config = root.ReadFile("/home/talvex.config");
        EXPECT_NE(std::string::npos, config.find(c.expected)) << c.name << "\n" << config;
        if (*c.extra) {
            EXPECT_EQ(std::string::npos, config.find("ModbusUserFunction=67")) << config;
        }
        EXPECT_TRUE(CheckLineIsGood(config)) << c.name;
    }
}

TEST_F(MarkerTest, OnTheTargetPathThePidFileAndTheBitstreamComeFirst)
{
    CMarkerProcess marker(m_Root, true);
    ASSERT_TRUE(marker.Start());
    CHostClient host;
    ASSERT_TRUE(host.Connect(marker.Address(), kWaitMs));
    // The whole file is compared, so it holds the bare process number with no newline after it.
    EXPECT_EQ(std::to_string(marker.Pid()), m_Root.ReadFile("/var/run/talvexmarker.pid"));
    EXPECT_NE(std::string::npos, marker.Stdout().find("Xilinx wrote:2048,expected:2048,alive:yes\n"));
    // Both entries are in one search text, so they must follow each other directly, with no other
    // request logged between them.
    EXPECT_NE(std::string::npos, FpgaLog().find("0x8004AF21 1\n0xAF5A 0\n")) << FpgaLog();
    EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
}

TEST_F(MarkerTest, BitstreamCandidatesAreTriedInThreePasses)
{
    // The failures follow from two candidates tried in each pass. With only the second present,
    // the first fails once and the second ends the search in pass 0: 1 failure. With none present,
    // 2 candidates in 3 passes give 6, and the program exits with 1.
    const struct {
        const char* name;
        bool first;
        bool second;
        int failures;
        bool starts;
    } cases[] = {{"only the second", false, true, 1, true}, {"none", false, false, 6, false}};
    for (const auto& c : cases) {
        CTempRoot root;
        CMarkerProcess marker(root, true);
        if (!c.first)
            unlink(root.HostPath("/home/talvex_top.bin").c_str());
        if (c.second)
            root.WriteFile("/home/talvex_top_XC3S200A.bin", std::string(1024, 'U'));
        ASSERT_TRUE(marker.Start());
        if (c.starts) {
            ASSERT_TRUE(marker.WaitForOutput("Setting up for Ethernet Server", kWaitMs)) << c.name;
            EXPECT_EQ(0, marker.Stop(SIGINT, kWaitMs));
        } else {
            EXPECT_EQ(1, marker.Wait(kWaitMs)) << c.name;
        }
        const std::string err = marker.Stderr();
        EXPECT_EQ(1, CountLines(err, "pass:0 Xilinx Configure /home/talvex_top.bin failed")) << c.name << err;
        int failures = 0;
        // Counts the failure lines of any candidate in any pass; each match adds 1, as the bool
        // converts to an int.
        for (const std::string& line : Lines(err))
            failures += line.find("Xilinx Configure") != std::string::npos && line.find("failed") != std::string::npos;
        EXPECT_EQ(c.failures, failures) << c.name << err;
        if (!c.starts) {
            // Passes are numbered from 0, so the second candidate in pass 2 is the sixth and last
            // attempt.
            EXPECT_EQ(1, CountLines(err, "pass:2 Xilinx Configure /home/talvex_top_XC3S200A.bin failed")) << err;
        }
    }
}

// Holds one program and one connected host for a test on m_Root. A test calls StartMarker itself,
// not through SetUp, because it chooses the path and may first look at or prepare the root.
class MarkerLinkTest : public MarkerTest {
protected:
    void StartMarker(bool arm)
    {
        // A failed ASSERT in this method leaves only the method, as gtest defines it; the calling
        // test goes on to its next line.
        m_pMarker.reset(new CMarkerProcess(m_Root, arm));
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs));
        // A status frame shows the urgent connection was accepted, not only
        // queued: replies sent before that would have nowhere to go.
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
    // Every test of this class thus also checks that the program still ends with 0 after what was
    // done to it. The pointer is null when a test gave up before StartMarker.
    void TearDown() override
    {
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }

    // The request always goes out on the main channel, while the answer is by default awaited on
    // the urgent one. A missing answer fails the test but does not end it, so a caller that
    // depends on the length asserts it first.
    Bytes Request(const Bytes& message, bool urgentReply = true)
    {
        EXPECT_TRUE(m_Host.SendMain(message));
        Bytes reply;
        bool got = urgentReply ? m_Host.ReceiveUrgentReply(&reply, kWaitMs) : m_Host.ReceiveMain(&reply, kWaitMs);
        EXPECT_TRUE(got);
        return reply;
    }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
};

// Word number i, counted from 0, lands at byte 2 + 2 * i after the magic, and zeros fill up to
// size. The words {CONTROL_CODE_SET, 0, 1} put the code at 2, the 0 at 4 and the 1 at 6. A size
// too small for the words would cut them off.
Bytes Message(uint16_t magic, std::initializer_list<uint16_t> words, size_t size)
{
    Bytes m;
    AppendU16(&m, magic);
    for (uint16_t w : words)
        AppendU16(&m, w);
    m.resize(size, 0);
    return m;
}

TEST_F(MarkerLinkTest, StatusFramesArriveTwiceASecond)
{
    StartMarker(false);
    // From a moment the test takes itself, no more frames than the period
    // allows (one may have left just before it).
    Bytes pending;
    // Empties the channel of frames already queued; they would arrive at once and make the
    // measured rate look too high.
    while (m_Host.ReceiveUrgent(&pending, 1)) {
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
        EXPECT_EQ(DATA_MAGIC_NUM, ReadU16(frame, 0));
        EXPECT_EQ(DATA_CODE_HEAD_STATUS, ReadU16(frame, 2));
        EXPECT_EQ(static_cast<uint32_t>(HEAD_STATE_HOST), ReadU32(frame, 4));
        // This word is 0 in the frames sent unasked.
        EXPECT_EQ(0u, ReadU32(frame, 8));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The division drops the remainder, so four frames must take at least 1000 ms: 1000 / 500 + 2
    // = 4 passes, while 999 ms gives 1 + 2 = 3 and fails.
    EXPECT_LE(4, ms / 500 + 2) << ms << " ms";
    EXPECT_LE(ms, 10 * 2000) << "ten times what an idle machine needs";
}

TEST_F(MarkerLinkTest, ClockRequestsAreAnsweredInUtc)
{
    StartMarker(false);
    // The second line must not reach the host: the zone reply below is expected to hold "UTC0" and
    // nothing but zeros after it.
    m_Root.WriteFile("/etc/TZ", "UTC0\nsecond line\n");
    // Only the date is compared with this reading, since the time of day moves on before the reply
    // is made.
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    Bytes reply = Request(Message(TIME_MAGIC_NUM, {0}, TIME_HEADER_SIZE));
    ASSERT_EQ(static_cast<size_t>(TIME_HEADER_SIZE), reply.size());
    EXPECT_EQ(TIME_CODE_SUCCESS, ReadU16(reply, 2));
    // gmtime_r counts years from 1900 and months from 0, while the reply carries the full year and
    // months from 1.
    EXPECT_EQ(static_cast<uint32_t>(utc.tm_year + 1900), ReadU16(reply, 4));
    EXPECT_EQ(static_cast<uint32_t>(utc.tm_mon + 1), ReadU16(reply, 6));
    EXPECT_EQ(0u, ReadU16(reply, 8)) << "day of week";
    EXPECT_EQ(static_cast<uint32_t>(utc.tm_mday), ReadU16(reply, 10));
    EXPECT_EQ(0u, ReadU16(reply, 18)) << "milliseconds";

    reply = Request(Message(TIME_MAGIC_NUM, {TIME_CODE_ZONE}, TIME_ZONE_SIZE));
    ASSERT_EQ(static_cast<size_t>(TIME_ZONE_SIZE), reply.size());
    EXPECT_EQ(TIME_CODE_ZONE | TIME_CODE_SUCCESS, ReadU16(reply, 2));
    EXPECT_EQ(0u, ReadU16(reply, 6)) << "a UTC zone is +0000";
    Bytes zone(reply.begin() + 8, reply.end());
    // The zone text fills the 60 bytes after the 8-byte header, and comparing all of them also
    // proves the padding.
    Bytes expected(60, 0);
    memcpy(expected.data(), "UTC0", 4);
    EXPECT_EQ(expected, zone);
}

TEST_F(MarkerLinkTest, ControlAndIoRequestsReachTheFpga)
{
    StartMarker(false);
    // The first character is input 0. The ones at places 0, 1 and 7 give 1 + 2 + 128 = 0x83 in the
    // low byte of the reading below; the reverse order would give 0xC1.
    m_Root.WriteFile("/sim/inputs", "11000001\n");
    Bytes set = Request(Message(CONTROL_MAGIC_NUM, {CONTROL_CODE_SET, 0, 1}, CONTROL_SIZE));
    EXPECT_EQ(CONTROL_CODE_SET + CONTROL_REPLY_OK, ReadU16(set, 2));
    Bytes get = Request(Message(CONTROL_MAGIC_NUM, {0}, CONTROL_SIZE));
    EXPECT_EQ(CONTROL_REPLY_OK, ReadU16(get, 2));
    EXPECT_EQ(1u, ReadU16(get, 4));
    // This is the 1 that the set request carried at the same place, so the setting lasted beyond
    // its own reply.
    EXPECT_EQ(1u, ReadU16(get, 6));
    EXPECT_NE(std::string::npos, FpgaLog().find("0xAF58 16\n")) << FpgaLog();

    Bytes io;
    AppendU16(&io, DATA_MAGIC_NUM);
    AppendU16(&io, DATA_CODE_IO_ACCESS);
    AppendU32(&io, IO_ACCESS_READ);
    AppendU32(&io, 0);
    Bytes reply = Request(io);
    EXPECT_EQ(DATA_CODE_IO_ACCESS, ReadU16(reply, 2));
    EXPECT_EQ(0x83u, ReadU32(reply, 8) & 0xFF);

    Bytes uptime = io;
    // Numbers are sent low byte first, so byte 2 is the low half of the code; changing it alone
    // turns the copied request into another one.
    uptime[2] = DATA_CODE_GET_UPTIME;
    ASSERT_TRUE(m_Host.SendMain(uptime));
    // Waiting for this line first shows that the request was taken in, so the silence checked next
    // is a refusal and not a delay.
    EXPECT_TRUE(m_pMarker->WaitForOutput("Unhandled Data Header type:23, in main stream", kWaitMs));
    Bytes none;
    EXPECT_FALSE(m_Host.ReceiveUrgentReply(&none, 700)) << "code 23 on main is not answered";
    EXPECT_FALSE(m_Host.ReceiveMain(&none, 10));
}

TEST_F(MarkerLinkTest, TheScalingIsReadFromTheFlash)
{
    StartMarker(false);
    Bytes read;
    AppendU16(&read, ENTITY_MAGIC_NUM);
    AppendU16(&read, ENTITY_READ_SCALE);
    AppendU32(&read, 0);
    Bytes reply = Request(read);
    EXPECT_EQ(DATA_CODE_SCALE_READ, ReadU16(reply, 2));
    // A flash without the keys: both axes read as missing.
    EXPECT_EQ(static_cast<uint32_t>(ENTITY_SCALE_MISSING), ReadU32(reply, 4));
    EXPECT_EQ(static_cast<uint32_t>(ENTITY_SCALE_MISSING), ReadU32(reply, 8));
}

// The size field counts only the four coordinates; the parameter block between header and payload
// is not included. The floats are start x, start y, end x, end y.
Bytes StreamLine(float x0, float y0, float x1, float y1)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, ENTITY_LINE);
    AppendU32(&m, ENTITY_LINE_PAYLOAD);
    unsigned char block[ENTITY_PARAMS_SIZE];
    EncodeEntityParams(block, SEntityParams{20000, 20000, 0, 0, 450, 250, 350, 0, ENTITY_MODE_LASER_ON, 2000, 0,
                                            20000, 0});
    m.insert(m.end(), block, block + ENTITY_PARAMS_SIZE);
    for (float v : {x0, y0, x1, y1})
        AppendF32(&m, v);
    return m;
}

// Just the 8-byte header with a size of 0: neither a parameter block nor a payload follows.
Bytes StreamMarker(uint16_t type)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    AppendU32(&m, 0);
    return m;
}

TEST_F(MarkerLinkTest, StreamLinesReachTheVectorFiles)
{
    StartMarker(false);
    ASSERT_TRUE(m_Host.SendMain(StreamLine(-0.5f, 0, 0.5f, 0)));
    ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
    ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_MARK)));
    Bytes done;
    // The file is read only after this reply, when the program has reported the piece as done.
    ASSERT_TRUE(m_Host.ReceiveUrgentReply(&done, kWaitMs));
    EXPECT_EQ(DATA_CODE_PIECE_DONE, ReadU16(done, 2));
    EXPECT_FALSE(m_Root.ReadFile("/home/OnVector.dat").empty());
}

TEST_F(MarkerLinkTest, StreamLinesReachTheServoOnTheTargetPath)
{
    StartMarker(true);
    ASSERT_TRUE(m_Host.SendMain(StreamLine(-0.5f, 0, 0.5f, 0)));
    ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_PIECE)));
    ASSERT_TRUE(m_Host.SendMain(StreamMarker(ENTITY_END_MARK)));
    Bytes done;
    ASSERT_TRUE(m_Host.ReceiveUrgentReply(&done, kWaitMs));
    EXPECT_EQ(DATA_CODE_PIECE_DONE, ReadU16(done, 2));
    EXPECT_FALSE(ReadServoPackets(m_Root.Path()).empty());
}

TEST_F(MarkerLinkTest, HalfAMessageDoesNotStopTheWatchdog)
{
    StartMarker(false);
    Bytes half = CHostClient::Scrambled(Message(TIME_MAGIC_NUM, {0}, TIME_HEADER_SIZE));
    // The message is scrambled whole and then cut, so the program gets ten valid first bytes and
    // waits for a rest that never comes.
    half.resize(10);
    ASSERT_TRUE(m_Host.SendMainRaw(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto count = [this] {
        int n = 0;
        for (const std::string& line : Lines(FpgaLog()))
            n += line == "0xAF25 0";
        return n;
    };
    // Only entries made after the half message count, and three of them are wanted, so one that
    // was already on its way is not enough.
    const int before = count();
    EXPECT_TRUE(WaitUntil([&] { return count() - before >= 3; })) << "the watchdog is still served";
}

}  // namespace

namespace {

// The test-mark key on the target path: the FPGA says whether it was really
// pressed, and a pressed key replays /home/testmark.dat as host bytes.
TEST_F(MarkerLinkTest, TheTestMarkKeyReplaysTheStoredTestMark)
{
    StartMarker(true);
    // The signal stands for the key's interrupt, and this file for what the FPGA then says about
    // the key: 0 is not pressed, 1 is pressed.
    m_Root.WriteFile("/sim/testkey", "0\n");
    kill(m_pMarker->Pid(), SIGUSR1);
    EXPECT_TRUE(m_pMarker->WaitForOutput("Test Mark false interrupt.", kWaitMs));

    // Emptied before each pressed key, so a match below can only come from that press.
    m_Root.WriteFile("/sim/fpga.log", "");
    m_Root.WriteFile("/sim/testkey", "1\n");
    kill(m_pMarker->Pid(), SIGUSR1);
    EXPECT_TRUE(m_pMarker->WaitForOutput("Could not open testmark.dat to run testmark!", kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF39 0\n0xAF25 0\n") != std::string::npos; }))
        << "the refusal tells the FPGA: " << FpgaLog();

    // A control read replayed from the file reaches the FPGA; its reply
    // goes to nobody, as nobody asked.
    const Bytes control = CHostClient::Scrambled(Message(CONTROL_MAGIC_NUM, {0}, CONTROL_SIZE));
    // Stored scrambled, because the file is replayed as if its bytes had come from a host.
    m_Root.WriteFile("/home/testmark.dat", std::string(control.begin(), control.end()));
    m_Root.WriteFile("/sim/fpga.log", "");
    kill(m_pMarker->Pid(), SIGUSR1);
    // The result is left unused on purpose: the next line checks the same thing again and prints
    // the log if it fails.
    WaitUntil([&] { return FpgaLog().find("0xAF38 0\n") != std::string::npos; });
    EXPECT_NE(std::string::npos, FpgaLog().find("0xAF38 0\n")) << FpgaLog();
    Bytes reply;
    EXPECT_FALSE(m_Host.ReceiveUrgentReply(&reply, 500)) << "the replayed request is answered to nobody";
}

}  // namespace

namespace {

// The host's download of a test mark, over the real sockets: the result
// comes back on the urgent channel, and only a complete transfer is kept.
TEST_F(MarkerLinkTest, ATestMarkSentByTheHostIsStoredOnlyWhenComplete)
{
    // Checked before the program starts, so the file found later can only come from the transfer.
    ASSERT_FALSE(m_Root.Exists("/home/testmark.dat"));
    StartMarker(false);
    // The bytes are the magic, the code 0x1B and then the result, low byte first: 1 for stored, 0
    // for refused.
    EXPECT_EQ((Bytes{0x73, 0x34, 0x1B, 0, 1, 0, 0, 0, 0, 0, 0, 0}), Request(TestMarkChunk(1, 1, 5, "HELLO")));
    EXPECT_EQ("HELLO", m_Root.ReadFile("/home/testmark.dat"));

    EXPECT_EQ((Bytes{0x73, 0x34, 0x1B, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Request(TestMarkChunk(1, 1, 6, "WORLD")))
        << "the total is one byte more than was sent";
    // The refused transfer leaves the earlier test mark whole, neither emptied nor partly
    // overwritten.
    EXPECT_EQ("HELLO", m_Root.ReadFile("/home/testmark.dat"));
}

}  // namespace
