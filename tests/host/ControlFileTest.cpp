// The control file on a temporary root: which files are valid, what each
// line stores and reports, the sliced waits, and the selection over inputs
// that a scripted I/O board hands out read by read.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fcntl.h>
#include <string>
#include <vector>

#include "ControlFile.h"
#include "Device.h"
#include "DocumentLoader.h"
#include "FpgaCodes.h"
#include "ProgramFlags.h"
#include "TempRoot.h"
#include "general.h"

namespace {

// A PLC on the digital I/O: it shows the next input value of its script
// whenever the head writes its outputs (the handshake); the writes are kept.
struct SScriptedIo {
    // The front value is what a read shows, and the last value is never removed, so a script that
    // has run out keeps showing its final input.
    std::deque<int> inputs;
    int outputs = 0;
    std::vector<int> writes;
};
// Global because the factory builds the device without arguments; SetUp puts it back to an empty
// script for each test.
SScriptedIo g_Io;

class CScriptedFpga : public CDeviceStandIn {
public:
    int Ioctl(unsigned long request, intptr_t arg) override
    {
        if (request == FPGA_READ_IO) {
            // Inputs sit in the low byte and the outputs are read back above them: input 0x10 with
            // outputs 0x0200 reads as 0x0210.
            return (g_Io.inputs.empty() ? 0 : g_Io.inputs.front()) | g_Io.outputs;
        }
        if (request == FPGA_WRITE_OUTPUTS) {
            // Only bits 8 to 15 are latched, so a write cannot disturb the input byte of later
            // reads; the list of writes keeps the full argument.
            g_Io.outputs = static_cast<int>(arg) & 0xFF00;
            g_Io.writes.push_back(static_cast<int>(arg));
            // With inputs 0x00, 0x10, 0xF3 the first write moves on to 0x10, the second to 0xF3,
            // and the third leaves 0xF3 in place.
            if (g_Io.inputs.size() > 1)
                g_Io.inputs.pop_front();
        }
        return 0;
    }
};

std::unique_ptr<CDeviceStandIn> ScriptedFpga(const char*, int) { return std::unique_ptr<CDeviceStandIn>(new CScriptedFpga); }

class ControlFileTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        // The script is reset and the factory registered before the device is opened, so that the
        // open gets the scripted board. The abort flag is shared by the whole process and some
        // tests leave it set.
        g_Io = SScriptedIo();
        SetStandInFactory("/dev/Xilinx", ScriptedFpga);
        fdXil = DevOpen("/dev/Xilinx", O_RDWR);
        SetAbortFlag(0);
    }
    void TearDown() override
    {
        // The device is closed while its factory is still registered. The head-ready switch is
        // cleared here because one test turns it on and the next would see the extra bit in its
        // writes.
        DevClose(fdXil);
        fdXil = -1;
        SetStandInFactory("/dev/Xilinx", nullptr);
        g_bHeadReadyOutput = 0;
    }
    BOOL Load(CControlFile* pFile, const std::string& text)
    {
        m_Root.WriteFile("/filestore/master.ctl", text);
        // Cleared after the file is written and before the load, so Logged() sees the lines of
        // this load alone.
        m_Log.Clear();
        return pFile->Load("/filestore/master.ctl");
    }
    // Stored in the mark log or sent to the host.
    bool Logged(const std::string& text) const
    {
        // A substring is enough for a hit, so a check may give just the start of a report.
        for (const auto& lines : {m_Log.StoredLines(), m_Log.SentTexts()})
            for (const std::string& s : lines)
                if (s.find(text) != std::string::npos)
                    return true;
        return false;
    }
    CDocumentLog m_Log;
};

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

const char kSingle[] = "type=0\nfile=1 /a.mk\nfilemask=0xff\n";

TEST_F(ControlFileTest, ValidityNeedsTypeFileAndMaskAndTheStrobeOnlyForStrobeFiles)
{
    // An entry for input 0 does not count: alone it leaves the file invalid, beside file=2 it does
    // no harm, and neither does the repeated file=2. The strobe row placed before type=0 is
    // invalid although type 0 needs no strobe.
    const struct {
        const char* text;
        bool valid;
        // The argument 7 comes back for a file that is not valid, which keeps that result apart
        // from 1 for type 0 and 0 for type 1.
        int single;  // IsSingleType(7)
    } cases[] = {
        {kSingle, true, 1},
        {"TYPE=0\nFILE=0x1 /A.mk\nFileMask=255\n", true, 1},
        {"type=1\nfile=1 /a.mk\nfilemask=1\nstrobe=1 1\n", true, 0},
        {"type=1\nfile=1 /a.mk\nfilemask=1\n", false, 7},
        {"type=0\nfile=1 /a.mk\nfilemask=1\nstrobe=1 1\n", true, 1},
        {"strobe=1 1\ntype=0\nfile=1 /a.mk\nfilemask=1\n", false, 7},
        {"strobebeforemark=1\nfile=1 /a.mk\nfilemask=1\nstrobe=1 1\n", true, 0},
        {"type=0\nfile=0 /zero.mk\nfilemask=1\n", false, 7},
        {"type=0\nfile=0 /zero.mk\nfile=2 /b.mk\nfile=2 /c.mk\nfilemask=3\n", true, 1},
        {"type=0\nfile=1 /a.mk\nfilemask=0\n", false, 7},
        {"type=\nfile=1 /a.mk\nfilemask=1\n", false, 7},
        {"# comment\n\n type=0\ntype=0\nfile=1 /a.mk\nfilemask=1\n", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new object per row, so that entries of one text cannot make the next one valid.
        CControlFile file(nullptr);
        EXPECT_EQ(c.valid ? TRUE : FALSE, Load(&file, c.text));
        EXPECT_EQ(c.single, file.IsSingleType(7));
    }
}

TEST_F(ControlFileTest, LinesStoreTheirValuesAndReport)
{
    CControlFile file(nullptr);
    Load(&file, "TYPE=0\nfile=0x1F /Jobs/A.mk  \nfile=31 /other.mk\nbitcount=12\ninitialdelay=25000\n"
                "nullfile=3000\nsetdigitalmatch=0x0f 5\nerror=0xF0 0x30\nfilemask=0x1f\nsetdigitalinit=0 9\n"
                "bogus=1\n");
    // Checked before the lookups below, since operator[] on a map would insert an empty entry for
    // a missing key.
    ASSERT_EQ(1u, file.m_Files.count(0x1F));
    EXPECT_EQ(CString("/Jobs/A.mk  "), file.m_Files[0x1F]) << "case and trailing blanks kept";
    // 12 is not kept as a bit count but becomes 8, and the delay of 25000 is cut to 10000.
    EXPECT_EQ(8, file.m_iBitCount);
    EXPECT_EQ(10000, file.m_iInitialDelay);
    EXPECT_EQ(3000, file.m_iNullFileDelay);
    EXPECT_EQ(0x0F, file.m_Match.iMask);
    EXPECT_EQ(5, file.m_Match.iValue);
    EXPECT_EQ(0x30, file.m_Error.iValue);
    EXPECT_EQ(0, file.m_Init.iMask);
    EXPECT_TRUE(Logged("Set BitCount to: 8"));
    EXPECT_TRUE(Logged("[ControlFile] Adding /Jobs/A.mk   for input value 0x1f"));
    // 31 and 0x1F are the same input value, so the second line is refused and the first file
    // stays.
    EXPECT_TRUE(Logged("[ControlFile] Could not add /other.mk for input value 0x1f ,as there is already an entry "
                     "\t\t\t\tfor /Jobs/A.mk   for that input value."));
    EXPECT_TRUE(Logged("Could not parse line in control file: bogus=1"));
    EXPECT_FALSE(Logged("Set SetDigital to: 9")) << "a zero mask reports nothing";
    // Neither the refused duplicate nor the unknown line makes the file invalid.
    EXPECT_TRUE(file.m_bValid);
}

// Delays are kept within 0..10000 ms; one that ends up 0 reports nothing.
TEST_F(ControlFileTest, DelaysAreKeptBetweenZeroAndTheirLimit)
{
    const struct {
        const char* line;
        // A pointer to member lets one table check three different fields.
        int CControlFile::*delay;
        int stored;
        // Rows that expect no report give the text without a number, so a report with whatever
        // value would fail them.
        const char* report;  // the report's text, stored value included
        bool reported;
    } cases[] = {
        {"initialdelay=-5", &CControlFile::m_iInitialDelay, 0, "Set InitialDelay to: ", false},
        {"nullfile=-1", &CControlFile::m_iNullFileDelay, 0, "Set NullFile delay to: ", false},
        {"delay16=-2147483648", &CControlFile::m_i16BitDelay, 0, "Set Delay16 to: ", false},
        {"initialdelay=-99999999999", &CControlFile::m_iInitialDelay, 0, "Set InitialDelay to: ", false},
        {"delay16=99999999999", &CControlFile::m_i16BitDelay, 10000, "Set Delay16 to: 10000", true},
        {"nullfile=10001", &CControlFile::m_iNullFileDelay, 10000, "Set NullFile delay to: 10000", true},
        {"initialdelay=300", &CControlFile::m_iInitialDelay, 300, "Set InitialDelay to: 300", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CControlFile file(nullptr);
        // The delay line follows a complete file, so TRUE here shows that an out-of-range delay
        // does not spoil validity.
        EXPECT_TRUE(Load(&file, std::string(kSingle) + c.line + "\n"));
        EXPECT_EQ(c.stored, file.*c.delay);
        EXPECT_EQ(c.reported, Logged(c.report));
        EXPECT_FALSE(Logged("Could not parse line"));
    }
}

TEST_F(ControlFileTest, AMissingFileIsNamedWithoutTheStore)
{
    CControlFile file(nullptr);
    m_Log.Clear();
    EXPECT_FALSE(file.Load("/filestore/master.ctl"));
    // For /filestore/master.ctl the report has the directory name gone and a second slash in front
    // of the file name.
    EXPECT_TRUE(Logged("The control file: //master.ctl could not be found"));
}

TEST_F(ControlFileTest, DelaysRunInSlicesAndAnAbortCutsThem)
{
    CControlFile file(nullptr);
    auto start = std::chrono::steady_clock::now();
    // 1 means the wait ran its full length, 0 that an abort cut it.
    EXPECT_EQ(1, file.Delay(1000));
    const double ms = MsSince(start);
    // Four milliseconds below the nominal 1000 are tolerated.
    EXPECT_GE(ms, 996.0);
    // Upper bounds ten times what an idle machine needs: a busy machine
    // wakes each slice late.
    EXPECT_LT(ms, 10 * 1000.0);
    // The flag is already set when the wait starts. The bound of 2560 ms is far below the 10000
    // asked for, so an uncut wait cannot pass.
    SetAbortFlag(1);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, file.Delay(10000));
    EXPECT_LT(MsSince(start), 10 * 256.0) << "cut after its first slice";
}

TEST_F(ControlFileTest, SelectionPollsUntilAMatchAndSetsTheOutputs)
{
    CControlFile file(nullptr);
    ASSERT_TRUE(Load(&file, "type=0\nfile=3 /three.mk\nfilemask=0x0f\nsetdigitalmatch=0x01 1\n"
                            "setdigitalnomatch=0x02 2\n"));
    // Under the mask 0x0f the values give 0, 0 and 3, so only the third finds file=3. Each
    // no-match write moves the script on to the next value.
    g_Io.inputs = {0x00, 0x10, 0xF3};
    int abort = 0;
    EXPECT_EQ(CString("/three.mk"), file.SelectFile(&abort));
    EXPECT_EQ(0, abort);
    // The match changes only the bit under its own mask: 0x0200 from the no-match pattern stays
    // and 0x0100 is added, which gives 0x0300.
    EXPECT_EQ((std::vector<int>{0x0200, 0x0200, 0x0300}), g_Io.writes) << "no match twice, then the match";
}

TEST_F(ControlFileTest, SixteenBitsReadTheSameInputsAgainAfterTheirPattern)
{
    g_bHeadReadyOutput = 1;
    CControlFile file(nullptr);
    ASSERT_TRUE(Load(&file, "type=0\nbitcount=16\nfile=0x1234 /wide.mk\nfilemask=0xffff\n"
                            "setdigital16=0x80 0x80\ndelay16=10\n"));
    // The first read gives the low byte 0x34; writing the 16-bit pattern moves the script to 0x12,
    // which is read as the high byte, together 0x1234.
    g_Io.inputs = {0x34, 0x12};
    int abort = 0;
    EXPECT_EQ(CString("/wide.mk"), file.SelectFile(&abort));
    // The pattern 0x80 is written one byte up as 0x8000. It is the only write, as this file sets
    // no match or no-match outputs.
    EXPECT_EQ((std::vector<int>{0x8000 | HEAD_READY_BIT}), g_Io.writes);
}

TEST_F(ControlFileTest, AnAbortEndsTheSelectionAndTheRun)
{
    CControlFile file(nullptr);
    ASSERT_TRUE(Load(&file, kSingle));
    // Input 0 never matches file=1, so nothing but the abort can end the polling.
    g_Io.inputs = {0x00};
    SetAbortFlag(1);
    int abort = 0;
    EXPECT_EQ(CString(), file.SelectFile(&abort));
    EXPECT_NE(0, abort);
}

}  // namespace
