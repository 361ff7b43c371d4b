// Sessions of drawings made by the mark-file writer, run on the engine and
// the FPGA and servo stand-ins; what the stand-ins and the mark log
// recorded is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "CPLN_FuncKinds.h"
#include "DocumentLoader.h"
#include "EngineTestTools.h"
#include "Log.h"
#include "MarkSessionLinks.h"
#include "NetworkMount.h"
#include "SysParams.h"
#include "ProgramFlags.h"
#include "SessionTools.h"
#include "general.h"
#include "sim/FpgaSim.h"
#include "sim/ServoSim.h"

namespace {

// Lengths of the sleeps a session asked for, in whole milliseconds and in call order. It is a
// global because the sleeper hook takes a plain function, so SetUp has to clear it for each test.
std::vector<long long> g_SleptMs;
// Which recorded sleep raises the abort flag, counted from 1. At 0 it matches nothing, because the
// list already holds one entry when it is compared.
int g_iAbortAtSleep = 0;

// Takes the place of the real sleep through SetPauseSleeper and returns at once, so a pause of
// 1000 ms costs the test no time. The nanoseconds are cut down to whole milliseconds.
void RecordSleep(long long ns)
{
    g_SleptMs.push_back(ns / 1000000LL);
    // Compared after the push, so the sleep that raises the abort is itself in the list.
    if (static_cast<int>(g_SleptMs.size()) == g_iAbortAtSleep)
        SetAbortFlag(1);
}

// A key of any type, written as the configuration file holds it.
void SetConfigText(const char* key, const char* value)
{
    GetSysParams()->InhibitSave(true, false);
    // A negative answer means the value was not taken. The key is put in the message because
    // several tests set up through this one helper.
    EXPECT_LE(0, GetSysParams()->SetValueFromText(key, CString(value))) << key;
}

// Compares whole lines, not parts of them, so the spaces around "  *** ABORTED ***  " have to be
// there.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Runs a whole marking session on a drawing built in memory. Load makes the drawing and keeps it,
// Run marks it, and the other helpers then read what was left behind: the stored log lines and the
// FPGA request log. Load has to come before Run, which uses m_pDrawing unchecked.
class CSessionTest : public CEngineTest {
protected:
    // Starts each test with all inputs at 0, no abort pending and sleeps recorded instead of
    // slept. Waits for a 0 are therefore met at once unless a test writes other inputs.
    void SetUp() override
    {
        CFpgaSim::Reset();
        MakeEngine(SERVO_PATH);
        RegisterProbeEntity();
        SetPauseSleeper(RecordSleep);
        g_SleptMs.clear();
        g_iAbortAtSleep = 0;
        SetAbortFlag(0);
        m_Root.WriteFile("/sim/inputs", "00000000\n");
    }
    // The sleeper, the abort flag, the output and input settings and the serial hook belong to the
    // process, not to the fixture. Left as they are, they would carry over into the next test.
    void TearDown() override
    {
        UnregisterProbeEntity();
        SetPauseSleeper(nullptr);
        SetAbortFlag(0);
        g_bHeadReadyOutput = 0;
        g_bAbortInput = 0;
        SetSerialClientHook(nullptr);
        CFpgaSim::Reset();
    }

    // A drawing of the given properties and entities, loaded from /filestore/test.mrk.
    CDrawing& Load(const Pairs& props, const std::vector<Bytes>& entities = {ProbeRecord("P1")})
    {
        SDrawingParts p;
        p.properties = DrawingProperties(props);
        p.entities = EntityList(entities);
        SLoadResult r = LoadDrawing(m_Log, Drawing(p));
        EXPECT_EQ(1, r.iResult);
        // The drawing moves into the fixture so that it outlives the load result. The drawing of
        // an earlier Load is destroyed here, and a reference to it must not be used any more.
        m_pDrawing = std::move(r.pDrawing);
        return *m_pDrawing;
    }
    // Empties the document log first, so Lines, Trace and Draws tell about this run alone. The
    // FPGA log is not emptied, so a test that compares requests over several runs blanks
    // /sim/fpga.log itself.
    int Run(CSessionControlFile* pControl = nullptr)
    {
        m_Log.Clear();
        return m_pDrawing->MarkSession(pControl);
    }
    // The arguments of every FPGA request of one code, in order.
    std::vector<std::string> Requests(const std::string& code) const
    {
        std::vector<std::string> args;
        // The code has to be followed by a space, so a code that is just the beginning of a longer
        // one does not match. A line "0xAF50 256" gives "256".
        for (const std::string& line : FpgaLog())
            if (line.compare(0, code.size() + 1, code + " ") == 0)
                args.push_back(line.substr(code.size() + 1));
        return args;
    }
    // The digital output words in the order they were written. The first place of a mask is worth
    // 256 and the second 512, so "1-------" shows up as "256" and "01------" as "512".
    std::vector<std::string> Outputs() const { return Requests("0xAF50"); }
    std::vector<std::string> Lines() const { return m_Log.StoredLines(); }
    // The stored lines that the probes and the event functions wrote.
    std::vector<std::string> Trace() const
    {
        std::vector<std::string> trace;
        for (const std::string& l : Lines())
            if (l.compare(0, 3, "P1 ") == 0 || l.compare(0, 5, "Pause") == 0 || l.compare(0, 8, "Setting ") == 0 ||
                l.compare(0, 8, "Waiting ") == 0 || l.find("ABORTED") != std::string::npos)
                trace.push_back(l);
        return trace;
    }
    // Counts the draws of the entity P1 alone; what other probes draw is not counted.
    int Draws() const
    {
        int n = 0;
        for (const std::string& l : Lines())
            n += l.compare(0, 8, "P1 draw ") == 0;
        return n;
    }

    CDocumentLog m_Log;
    // Null until the first Load, and again after a test has moved the drawing out.
    std::unique_ptr<CDrawing> m_pDrawing;
};

// Both pieces set the first output and clear it again. With the head-ready output on, 16384 is
// added to every word: 256 becomes 16640 and 0 becomes 16384, so clearing the mask's bit leaves
// head-ready standing.
TEST_F(CSessionTest, OutputsAroundEachPiece)
{
    struct {
        int headReady;
        std::vector<std::string> words;
    } cases[] = {
        {0, {"256", "0", "256", "0"}},
        {1, {"16640", "16384", "16640", "16384"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headReady);
        CFpgaSim::Reset();
        m_Root.WriteFile("/sim/fpga.log", "");
        g_bHeadReadyOutput = c.headReady;
        Load({{"SetDigitalBeforePiece", "1-------"}, {"SetDigitalAfterMark", "0-------"}, {"MarkCount", "2"}});
        EXPECT_EQ(0, Run());
        EXPECT_EQ(c.words, Outputs());
        EXPECT_EQ(2, Draws());
        EXPECT_FALSE(Packets().empty());
    }
}

// Each event list holds a pause with a number of its own, so the trace shows which list ran and
// when. Pause 5 sits in the abort list, and the exact comparison at the end proves that a clean
// session does not run it.
TEST_F(CSessionTest, HookOrderOfThreePieces)
{
    Load({{"MarkCount", "3"},
          {"SetDigitalBeforePiece", "1-------"},
          {"WaitDigitalBeforePiece", "0-------"},
          {"SetDigitalBeforeMark", "-1------"},
          {"WaitDigitalAfterPiece", "-0------"},
          {"SetDigitalAfterMark", "0-------"},
          {"OnBeforeMarkSession", Letters({PauseFunc(1)})},
          {"OnBeforeMarkPiece", Letters({PauseFunc(2)})},
          {"OnAfterMarkPiece", Letters({PauseFunc(3)})},
          {"OnAfterMarkSession", Letters({PauseFunc(4)})},
          {"OnAbortSession", Letters({PauseFunc(5)})}});
    EXPECT_EQ(0, Run());
    // Within a piece, the digital set and wait come before the event list, and the list comes
    // before the entity's own hook of the same stage. The output set before marking comes last
    // before the draw.
    std::vector<std::string> piece = {
        "Setting [1-------]", "Waiting [0-------]",   "Pause[2]", "P1 before-piece", "Setting [-1------]",
        "P1 draw text= power=0", "Waiting [-0------]", "Pause[3]", "P1 after-piece", "Setting [0-------]",
    };
    // The session hooks frame the pieces and run once, however many pieces there are.
    std::vector<std::string> expected = {"Pause[1]", "P1 before-session"};
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), piece.begin(), piece.end());
    expected.push_back("Pause[4]");
    expected.push_back("P1 after-session");
    EXPECT_EQ(expected, Trace());
}

// With no entities the session answers 0 without doing anything: the output mask is not written
// and the pause before the session is not slept.
TEST_F(CSessionTest, EmptyDrawingDoesNothing)
{
    Load({{"SetDigitalBeforePiece", "1-------"}, {"OnBeforeMarkSession", Letters({PauseFunc(1)})}}, {});
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(Outputs().empty());
    EXPECT_TRUE(Packets().empty());
    EXPECT_TRUE(g_SleptMs.empty());
}

// The mask "1-0-----" wants the first input at 1 and the third at 0. Inputs 10000000 fit and P1 is
// drawn; 10100000 have the third at 1, so MarkObject goes off for the piece and nothing is drawn.
TEST_F(CSessionTest, MatchDigitalStateDecidesWhatIsMarked)
{
    struct {
        const char* inputs;
        int draws;
    } cases[] = {{"10000000", 1}, {"10100000", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs);
        m_Root.WriteFile("/sim/inputs", std::string(c.inputs) + "\n");
        m_Root.WriteFile("/sim/fpga.log", "");
        Load({{"OnBeforeMarkPiece", Letters({DigitalFunc("MatchDigitalState", "P1", "MarkObject", "1-0-----", 0)})}});
        EXPECT_EQ(0, Run());
        EXPECT_EQ(c.draws, Draws());
        // The match looks at the inputs as they are and sends no wait request to the FPGA.
        EXPECT_TRUE(Requests("0xAF54").empty());
        // MarkObject is back at 1 after the session, also in the case where the match had turned
        // it off.
        EXPECT_STREQ("1", m_pDrawing->GetProperty("P1", "MarkObject").m_pData);
    }
}

// Before each piece, one line of a text file is read into the drawing's SetDigitalBeforeMark. The
// output words thus show which line each piece received. The default of three pieces is one more
// than the lines in the files used here.
class CLineSessionTest : public CSessionTest {
protected:
    CDrawing& LoadLines(const std::string& file, int wrap, int count = 3)
    {
        return Load({{"MarkCount", std::to_string(count)},
                     {"OnBeforeMarkPiece", Letters({LineFunc("Drawing", "SetDigitalBeforeMark", file, wrap)})},
                     {"OnAbortSession", Letters({PauseFunc(7)})}});
    }
};

// The two lines serve pieces one and two. The third read finds nothing and, without wrap, stops
// the session before the third draw. This counts as an abort, so the abort list runs and its pause
// 7 is logged.
TEST_F(CLineSessionTest, EndOfFileStopsTheSession)
{
    m_Root.WriteFile("/filestore/codes.txt", "1-------\n0-------\n");
    // The leading backslash is the file store's root: the name is opened as /filestore/codes.txt.
    LoadLines("\\codes.txt", 0);
    EXPECT_NE(0, Run());
    EXPECT_EQ((std::vector<std::string>{"256", "0"}), Outputs());
    EXPECT_EQ(2, Draws());
    EXPECT_TRUE(Has(Lines(), "End of File reached on [/filestore/codes.txt]"));
    // The message goes to the host as well as into the stored log.
    EXPECT_TRUE(Has(m_Log.SentTexts(), "End of File reached on [/filestore/codes.txt]"));
    EXPECT_TRUE(Has(Lines(), "  *** ABORTED ***  "));
    EXPECT_TRUE(Has(Lines(), "Pause[7]"));
}

// With wrap the third piece takes the first line again, which gives 256, 0, 256 and a clean end.
TEST_F(CLineSessionTest, WrapAroundStartsAgain)
{
    m_Root.WriteFile("/filestore/codes.txt", "1-------\n0-------\n");
    LoadLines("\\codes.txt", 1);
    EXPECT_EQ(0, Run());
    EXPECT_EQ((std::vector<std::string>{"256", "0", "256"}), Outputs());
}

TEST_F(CLineSessionTest, NumberedFilesRotate)
{
    // batch.1 is missing: batch.0, batch.2, then round to batch.0 again.
    m_Root.WriteFile("/filestore/batch.0.txt", "1-------\n");
    m_Root.WriteFile("/filestore/batch.2.txt", "0-------\n");
    // Wrap is 0 and the session still gets through three pieces: at the end of a numbered file the
    // reading goes on in the next number that exists, where a plain name would stop.
    LoadLines("batch.0.txt", 0);
    EXPECT_EQ(0, Run());
    EXPECT_EQ((std::vector<std::string>{"256", "0", "256"}), Outputs());
    EXPECT_TRUE(Has(Lines(), "Opened [/filestore/batch.2.txt]"));
}

// The one file there is holds no line. The search through the numbers has to end and report this
// file, not go round without end.
TEST_F(CLineSessionTest, NumberedSearchEndsWhenNoFileHoldsData)
{
    m_Root.WriteFile("/filestore/batch.0.txt", "");
    LoadLines("batch.0.txt", 0);
    EXPECT_NE(0, Run());
    EXPECT_EQ(0, Draws());
    EXPECT_TRUE(Has(Lines(), "End of File reached on [/filestore/batch.0.txt]"));
}

// The backslashes become slashes and the name is joined to /filestore, as the logged path shows.
// The open fails in the list before the first piece, so there is no output and no draw, and the
// wrap flag changes nothing about that.
TEST_F(CLineSessionTest, NameOutsideTheFileStoreIsRefused)
{
    LoadLines("..\\home\\talvex.config", 1);
    EXPECT_NE(0, Run());
    EXPECT_EQ(0, Draws());
    EXPECT_TRUE(Outputs().empty());
    EXPECT_TRUE(Has(Lines(), "Failed to open file /filestore/../home/talvex.config"));
}

TEST_F(CSessionTest, SavedValueComesBackInTheNextSession)
{
    // The file has to exist beforehand, because SaveProperty does not create one.
    m_Root.WriteFile("/filestore/test.dat", "");
    Load({{"OnAfterMarkSession", Letters({ValueFileFunc("SaveProperty", "P1", "Power"),
                                          ValueFileFunc("SaveProperty", "P1", "Text")})}},
         {ProbeRecord("P1", {{"Text", "AB12"}})});
    // Changed after loading, so that the saved values are the live ones and not those of the mark
    // file.
    m_pDrawing->SetProperty("P1", "Power", "37.5");
    m_pDrawing->SetProperty("P1", "Text", "ZZ99");
    EXPECT_EQ(0, Run());
    std::string saved = m_Root.ReadFile("/filestore/test.dat");
    // One record is object, 0x1E, property, 0x1E, value and CR LF. The literal is split before
    // 37.5 because a hex escape takes in every hex digit that follows it.
    EXPECT_EQ("P1\x1EPower\x1E" "37.5\r\nP1\x1EText\x1EZZ99\r\n", saved);

    // This Load replaces the drawing, so ZZ99 and 37.5 can reach the second session through the
    // value file alone.
    Load({{"OnBeforeMarkSession", Letters({ValueFileFunc("RestoreProperty", "P1", "Power"),
                                           ValueFileFunc("RestoreProperty", "P1", "Text")})}},
         {ProbeRecord("P1", {{"Text", "AB12"}})});
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(Has(Lines(), "P1 draw text=ZZ99 power=37.5"));
    // The restore after the clean session puts the mark file's values back.
    EXPECT_STREQ("AB12", m_pDrawing->GetProperty("P1", "Text").m_pData);
}

// A value that did not reach its file is told: the value is lost.
TEST_F(CSessionTest, ValueFileIsNeverCreated)
{
    Load({{"OnAfterMarkSession", Letters({ValueFileFunc("SaveProperty", "P1", "Power")})}});
    // A save that fails after the marking does not make the session fail: it still answers 0 and
    // the loss is told in the log.
    EXPECT_EQ(0, Run());
    EXPECT_FALSE(m_Root.Exists("/filestore/test.dat"));
    EXPECT_TRUE(Has(Lines(), "SaveProperty: the value of P1 Power was not saved to /filestore/test.dat: No such file or "
                             "directory (errno 2)"));
}

// The step comes before each piece, so the first one already shows 0100 and the second 0101. The
// leading zero keeps the width of four, and the clean end puts 0099 back.
TEST_F(CSessionTest, IncSerialStepsAndIsRestored)
{
    Load({{"MarkCount", "2"}, {"OnBeforeMarkPiece", Letters({IncSerialFunc("P1", "Text", 1)})}},
         {ProbeRecord("P1", {{"Text", "0099"}})});
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(Has(Lines(), "P1 draw text=0100 power=0"));
    EXPECT_TRUE(Has(Lines(), "P1 draw text=0101 power=0"));
    EXPECT_STREQ("0099", m_pDrawing->GetProperty("P1", "Text").m_pData);
}

// Six digits hold the step modulo 1000000, so 2147483647 leaves 483647. The time limit rules out
// counting up one by one.
TEST_F(CSessionTest, IncSerialOfTheLargestStepIsAtOnce)
{
    Load({{"OnBeforeMarkPiece", Letters({IncSerialFunc("P1", "Text", 2147483647)})}},
         {ProbeRecord("P1", {{"Text", "000000"}})});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Run());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(Has(Lines(), "P1 draw text=483647 power=0"));
}

// An empty text has no number to step. The function stops the list, and with it the session,
// before the first piece is drawn.
TEST_F(CSessionTest, IncSerialOnAnEmptyTargetStops)
{
    Load({{"OnBeforeMarkPiece", Letters({IncSerialFunc("P1", "Text", 1)})}});
    EXPECT_NE(0, Run());
    EXPECT_EQ(0, Draws());
    EXPECT_TRUE(Has(Lines(), "  *** ABORTED ***  "));
}

// Every full 256 ms is slept as one slice of 255, and the remainder follows: 1000 is 3 x 256 +
// 232, so the slices are 255, 255, 255 and 232.
TEST_F(CSessionTest, PauseSleepsInSlices)
{
    Load({{"OnBeforeMarkSession", Letters({PauseFunc(1000)})}});
    EXPECT_EQ(0, Run());
    EXPECT_EQ((std::vector<long long>{255, 255, 255, 232}), g_SleptMs);
}

// The abort comes during the first slice. The pause ends without its other three slices, and the
// second pause in the list is not started.
TEST_F(CSessionTest, AbortDuringPauseEndsItAfterTheSlice)
{
    g_iAbortAtSleep = 1;
    Load({{"OnBeforeMarkSession", Letters({PauseFunc(1000), PauseFunc(5)})}});
    EXPECT_NE(0, Run());
    EXPECT_EQ((std::vector<long long>{255}), g_SleptMs);
    EXPECT_EQ(0, Draws());
    EXPECT_TRUE(Has(Lines(), "  *** ABORTED ***  "));
}

// The abort is raised inside the second draw, which still counts, so there are two draws. The
// abort list runs in place of the list after the session.
TEST_F(CSessionTest, AbortDuringTheSecondPiece)
{
    CProbeEntity::s_iAbortAtDraw = 2;
    Load({{"MarkCount", "3"},
          {"OnBeforeMarkPiece", Letters({IncSerialFunc("P1", "Text", 1)})},
          {"OnAfterMarkSession", Letters({PauseFunc(4)})},
          {"OnAbortSession", Letters({PauseFunc(7)})}},
         {ProbeRecord("P1", {{"Text", "0001"}})});
    EXPECT_NE(0, Run());
    EXPECT_EQ(2, Draws());
    EXPECT_TRUE(Has(Lines(), "  *** ABORTED ***  "));
    EXPECT_TRUE(Has(Lines(), "Pause[7]"));
    EXPECT_FALSE(Has(Lines(), "Pause[4]"));
    // The text was stepped twice, from 0001 to 0003, and stays there: an aborted session does not
    // put the mark file's values back as a clean one does.
    EXPECT_STREQ("0003", m_pDrawing->GetProperty("P1", "Text").m_pData);
}

TEST_F(CSessionTest, ClearingMarkAtSessionStart)
{
    CServoSim::Instance().SetDrainRate(1e8);
    SetConfigText("ClearingMarkSessionStart", "1");
    Load({});
    // Blanked after loading, so that requests made while the engine and the drawing were set up
    // are not counted.
    m_Root.WriteFile("/sim/fpga.log", "");
    EXPECT_EQ(0, Run());
    // The sweep runs with the clearing output set, before the piece.
    std::vector<std::string> fpga = FpgaLog();
    EXPECT_EQ(1, std::count(fpga.begin(), fpga.end(), "0xAF51 32"));
    // Each sweep passes the far corner of its path once.
    int corners = 0;
    for (const SServoPacket& p : Packets())
        corners += p.IsVector() && p.X() == 28179 && p.Y() == 28179;
    EXPECT_EQ(25, corners);
    // The clearing sweeps go to the servo without drawing the entity, so the probe still sees a
    // single draw.
    EXPECT_EQ(1, Draws());
}

// A count of 0 sets no end to the pieces. The probe raises the abort in its fourth draw, and that
// alone ends the session.
TEST_F(CSessionTest, MarkCountZeroRunsUntilAborted)
{
    CProbeEntity::s_iAbortAtDraw = 4;
    Load({{"MarkCount", "0"}, {"OnAbortSession", Letters({PauseFunc(7)})}});
    EXPECT_NE(0, Run());
    EXPECT_EQ(4, Draws());
    EXPECT_TRUE(Has(Lines(), "  *** ABORTED ***  "));
    EXPECT_TRUE(Has(Lines(), "Pause[7]"));
}

TEST_F(CSessionTest, BeforeSessionListStops)
{
    // IncSerial on an empty text answers 2.
    Load({{"SetDigitalBeforePiece", "1-------"},
          {"OnBeforeMarkSession", Letters({IncSerialFunc("P1", "Text", 1)})},
          {"OnAbortSession", Letters({PauseFunc(7)})}});
    // A stop in the list before the session answers 1 and logs the abort line, but the abort list
    // does not run. A stop in the list before a piece does run it.
    EXPECT_EQ(1, Run());
    EXPECT_EQ(0, Draws());
    EXPECT_TRUE(Outputs().empty());
    EXPECT_TRUE(Has(Lines(), "  *** ABORTED ***  "));
    EXPECT_FALSE(Has(Lines(), "Pause[7]"));
}

// The marking is already done when P2's empty text stops the list. The session answers 1, yet
// there is neither an abort line nor a run of the abort list.
TEST_F(CSessionTest, AfterSessionListStops)
{
    Load({{"OnBeforeMarkPiece", Letters({IncSerialFunc("P1", "Text", 1)})},
          {"OnAfterMarkSession", Letters({IncSerialFunc("P2", "Text", 1)})},
          {"OnAbortSession", Letters({PauseFunc(7)})}},
         {ProbeRecord("P1", {{"Text", "0001"}}), ProbeRecord("P2")});
    EXPECT_EQ(1, Run());
    EXPECT_EQ(1, Draws());
    EXPECT_FALSE(Has(Lines(), "  *** ABORTED ***  "));
    EXPECT_FALSE(Has(Lines(), "Pause[7]"));
    // A stopped session puts nothing back.
    EXPECT_STREQ("0002", m_pDrawing->GetProperty("P1", "Text").m_pData);
}

// Seven other drawings lend their event lists to one drawing, which remembers at most
// MAX_NUM_EVENTS of them for the end of its session.
TEST_F(CSessionTest, SeventhListRunsButIsNotRemembered)
{
    // Keeps the seven drawings alive until the test ends, because the drawing under test holds on
    // to their lists until its session is over.
    std::vector<std::unique_ptr<CDrawing>> owners;
    for (int i = 0; i < 7; ++i) {
        Load({{"OnBeforeMarkSession", Letters({IncSerialFunc("P1", "Text", 1)})}});
        owners.push_back(std::move(m_pDrawing));
    }
    CDrawing& drawing = Load({}, {ProbeRecord("P1", {{"Text", "0001"}})});
    CLogCapture capture;
    for (auto& owner : owners)
        EXPECT_EQ(CPLN_Func::CPLN_GO_ON, drawing.DoEvent(owner->pDoEventsBeforeSession));
    // Seven steps from 0001 give 0008, so the seventh list did run, although the log says there
    // were too many.
    EXPECT_STREQ("0008", drawing.GetProperty("P1", "Text").m_pData);
    EXPECT_EQ(MAX_NUM_EVENTS, drawing.m_nEvents);
    EXPECT_TRUE(capture.Contains("DOEVENT: Too many events", LOGTO_SYSLOG));
    // The session's end ends the six it knows and forgets them.
    EXPECT_EQ(0, Run());
    EXPECT_EQ(0, drawing.m_nEvents);
    EXPECT_EQ(nullptr, drawing.m_pEvents);
}

TEST_F(CSessionTest, ReadingIntoAnEmptyTargetIsPutBack)
{
    // The text is empty in the mark file; the restore after a clean session
    // gives it back, so the next session starts from the mark file again.
    m_Root.WriteFile("/filestore/codes.txt", "A1\nB2\n");
    Load({{"OnBeforeMarkPiece", Letters({LineFunc("P1", "Text", "codes.txt", 0)})}});
    // The second session must read A1 again. A reader that kept its place in the file would give
    // B2.
    for (int session = 0; session < 2; ++session) {
        EXPECT_EQ(0, Run());
        EXPECT_TRUE(Has(Lines(), "P1 draw text=A1 power=0"));
        // An empty text has a null data pointer, so it is compared with nullptr and not as a
        // string.
        EXPECT_EQ(nullptr, m_pDrawing->GetProperty("P1", "Text").m_pData);
    }
}

// A control file with scripted answers. The type and the strobe setting are fixed, and the strobe
// becomes active at a chosen question and stays active from then on.
class CFakeControlFile : public CSessionControlFile {
public:
    CFakeControlFile(int type, int strobeBeforeMark, int activeAtCall)
        : m_iType(type), m_iStrobeBeforeMark(strobeBeforeMark), m_iActiveAtCall(activeAtCall)
    {
    }
    int GetType() const override { return m_iType; }
    int GetStrobeBeforeMark() const override { return m_iStrobeBeforeMark; }
    // Without a type the drawing's own mark count is passed through; otherwise the answer is 1 for
    // the single type and 0 for the rest.
    int IsSingleType(int markCount) override { return m_iType == TYPE_NONE ? markCount : m_iType == TYPE_SINGLE; }
    // Counts the questions. With m_iActiveAtCall at 3 the answers are 0, 0, 1, and 1 from there
    // on.
    BOOL IsStrobeActive() override { return ++m_iCalls >= m_iActiveAtCall; }

    int m_iType, m_iStrobeBeforeMark, m_iActiveAtCall, m_iCalls = 0;
};

// The first run has no control file and records the phases the engine sends by itself. The second
// is compared with that record, so the test does not have to know the engine's own phases.
TEST_F(CSessionTest, SingleControlFileMarksOnePiece)
{
    Load({{"MarkCount", "1"}});
    m_Root.WriteFile("/sim/fpga.log", "");
    EXPECT_EQ(0, Run());
    std::vector<std::string> phases = Requests("0xAF56");
    m_Root.WriteFile("/sim/fpga.log", "");
    CFakeControlFile control(CSessionControlFile::TYPE_SINGLE, 0, 1);
    Load({{"MarkCount", "3"}});
    EXPECT_EQ(0, Run(&control));
    EXPECT_EQ(1, Draws());
    // The control file overrules the MarkCount of 3 and leaves 1 in the drawing.
    EXPECT_EQ(1, m_pDrawing->m_iMarkCount);
    // The engine's own phases, then the control file's piece and its end.
    phases.push_back("22");
    phases.push_back("2");
    EXPECT_EQ(phases, Requests("0xAF56"));
}

TEST_F(CSessionTest, StrobeControlFileMarksUntilTheStrobe)
{
    CFakeControlFile control(CSessionControlFile::TYPE_STROBE, 1, 3);
    Load({{"MarkCount", "1"}});
    EXPECT_EQ(0, Run(&control));
    // The strobe is active at the third question, so two pieces are drawn although MarkCount is 1.
    // The session sets the count to 0, which has no end of its own.
    EXPECT_EQ(2, Draws());
    EXPECT_EQ(0, m_pDrawing->m_iMarkCount);
}

int g_iDisconnects = 0;
int Connected() { return 1; }
int Disconnect() { return ++g_iDisconnects; }

TEST_F(CSessionTest, SerialClientIsDisconnectedAtTheEnd)
{
    // Static, so the address handed to the hook stays valid until TearDown takes the hook away.
    static const SSerialClientHook hook = {Connected, Disconnect, nullptr, nullptr};
    g_iDisconnects = 0;
    Load({});
    EXPECT_EQ(0, Run());
    EXPECT_EQ(0, g_iDisconnects);
    // The same drawing runs once without a hook and once with it. A connected client is
    // disconnected exactly once per session.
    SetSerialClientHook(&hook);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(1, g_iDisconnects);
}

TEST_F(CSessionTest, AssignDateWritesTheClocksDateAndIsRestored)
{
    // Noon of 15 November 2023: the same day in every time zone of the desk.
    m_Root.WriteFile("/sim/clock", "1700049600 " + std::to_string(time(nullptr)) + "\n");
    Load({{"OnBeforeMarkPiece", Letters({AssignDateFunc("P1", "Text", "American Standard (MM/DD/YY)")})}},
         {ProbeRecord("P1", {{"Text", "none"}})});
    EXPECT_EQ(0, Run());
    EXPECT_TRUE(Has(Lines(), "P1 draw text=11/15/23 power=0"));
    // The date stands in the text just for the marking; the clean end puts "none" back.
    EXPECT_STREQ("none", m_pDrawing->GetProperty("P1", "Text").m_pData);
}

TEST_F(CSessionTest, AMountedShareIsMountedAgainWhenAFileIsRead)
{
    m_Root.WriteFile("/proc/driver/talvex", "ethernet\n");
    m_Root.WriteFile("/filestore/codes.txt", "1-------\n");
    CNetworkMount& share = GetSysParams()->m_NetworkMount;
    share.SetShare(CString(""), CString("Jobs"), CString("srv1"), CString("op"), CString("pw"), 0);
    ASSERT_TRUE(share.Mount());
    // Blanked after the first mount, so the log shows just what the session itself does.
    m_Root.WriteFile("/sim/commands.log", "");
    Load({{"OnBeforeMarkPiece", Letters({LineFunc("Drawing", "SetDigitalBeforeMark", "\\codes.txt", 1)})}});
    EXPECT_EQ(0, Run());
    // Reading the line unmounts the share, pings the server and mounts again, although codes.txt
    // lies in the file store. The password is masked in the log.
    EXPECT_EQ("umount -l /network\numount2 /network force\nping srv1\n"
              "mount -t cifs -o user=op,pass=******** //srv1/Jobs /network\n",
              m_Root.ReadFile("/sim/commands.log"));
    EXPECT_EQ(1, share.m_bMounted);
    share.Unmount();
    // Blanked again because the Unmount above may have logged its own commands.
    m_Root.WriteFile("/sim/commands.log", "");
    EXPECT_EQ(0, Run());
    EXPECT_EQ("", m_Root.ReadFile("/sim/commands.log")) << "no share, no mount";
}

class CBannerSessionTest : public CSessionTest {
protected:
    void SetUp() override
    {
        CSessionTest::SetUp();
        SetProgramFlags(PROGFLAG_STANDALONE_RUN);
        m_Root.WriteFile("/sim/inputs", "10000000\n");
    }
    // The object reaches from 0 to 2 and is marked in strips 0.5 wide.
    CDrawing& LoadBanner()
    {
        return Load({{"TrackMarkingObject", "1"}, {"BannerMarkingObject", "1"}, {"BannerInterval", "0.5"}},
                    {ProbeRecord("P1", {{"ObjectLeftPos", "0"}, {"ObjectRightPos", "2"}})});
    }
};

TEST_F(CBannerSessionTest, StepsAndWindows)
{
    SetConfigInt("BannerAngle", 0);
    LoadBanner();
    // The window starts at the right end with a margin of 0.05 and moves left by 0.5 while the
    // offset grows by as much. After four strips its left edge is at 0.05, so a fifth is needed to
    // cover the rest down to 0.
    std::vector<std::string> expected = {
        "P1 draw text= power=0 window=1.55..2.05 offset=0.00",
        "P1 draw text= power=0 window=1.05..1.55 offset=0.50",
        "P1 draw text= power=0 window=0.55..1.05 offset=1.00",
        "P1 draw text= power=0 window=0.05..0.55 offset=1.50",
        "P1 draw text= power=0 window=-0.45..0.05 offset=2.00",
    };
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        EXPECT_EQ(0, Run());
        std::vector<std::string> draws;
        for (const std::string& l : Lines())
            if (l.compare(0, 8, "P1 draw ") == 0)
                draws.push_back(l);
        EXPECT_EQ(expected, draws);
        // The window is back at the object's full width, 0 to 2, after each session. Without that
        // the second session would not give the same five strips.
        EXPECT_FLOAT_EQ(0, m_pDrawing->m_TrackingWindow.m_fBoxLeft);
        EXPECT_FLOAT_EQ(2, m_pDrawing->m_TrackingWindow.m_fBoxRight);
    }
}

// The angle is refused before anything is drawn. The message goes to the stored lines as well as
// to the system log and stderr.
TEST_F(CBannerSessionTest, AngleFourIsRefused)
{
    SetConfigInt("BannerAngle", 4);
    LoadBanner();
    CLogCapture capture;
    EXPECT_EQ(1, Run());
    EXPECT_EQ(0, Draws());
    EXPECT_TRUE(Has(Lines(), "Invalid Banner Tracking Angle!"));
    EXPECT_TRUE(capture.Contains("Invalid Banner Tracking Angle!", LOGTO_SYSLOG));
    EXPECT_TRUE(capture.Contains("Invalid Banner Tracking Angle!", LOGTO_STDERR));
}

// Tracked sessions without banner marking: the part sense before the first
// piece only, the next-part request between pieces, and the rearm after a
// line that ran too fast.
class CTrackingSessionTest : public CSessionTest {
protected:
    void SetUp() override
    {
        CSessionTest::SetUp();
        SetProgramFlags(PROGFLAG_STANDALONE_RUN);
        m_pEngine->m_bStandalone = 1;
        m_Root.WriteFile("/sim/inputs", "10000000\n");
        m_Root.WriteFile("/sim/fpga.log", "");
    }
    // The standalone flag belongs to the process, so it is cleared for the tests that follow.
    void TearDown() override
    {
        ClearProgramFlags(PROGFLAG_STANDALONE_RUN);
        CSessionTest::TearDown();
    }
    // The drawing brings a wait mask of its own, "--1-----", so the tests can see that the part
    // sense takes its place during the session and that the mask is back afterwards.
    CDrawing& LoadTracked(int count)
    {
        return Load({{"TrackMarkingObject", "1"}, {"MarkCount", std::to_string(count)},
                     {"WaitDigitalBeforePiece", "--1-----"}});
    }
    int Count(const std::vector<std::string>& lines, const std::string& text) const
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

// A rising edge waits for the first input at 1, a falling one for 0, and the inputs are set so
// that the wait is met at once. Three pieces give one wait and two next-part requests.
TEST_F(CTrackingSessionTest, OnlyTheFirstPieceWaitsForThePart)
{
    struct {
        int risingEdge;
        const char* inputs;
        const char* wait;
    } cases[] = {{1, "10000000", "Waiting [1-------]"}, {0, "00000000", "Waiting [0-------]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.risingEdge);
        SetConfigText("RisingEdgePartSense", c.risingEdge ? "1" : "0");
        m_Root.WriteFile("/sim/inputs", std::string(c.inputs) + "\n");
        m_Root.WriteFile("/sim/fpga.log", "");
        LoadTracked(3);
        EXPECT_EQ(0, Run());
        EXPECT_EQ(3, Draws());
        std::vector<std::string> lines = Lines();
        // Counts waits with any mask. Together with the next check this proves that the drawing's
        // own mask was not waited for at all.
        EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.compare(0, 8, "Waiting ") == 0; }));
        EXPECT_EQ(1, Count(lines, c.wait));
        // Between pieces the FPGA is told to take the next part; not after the last.
        EXPECT_EQ((std::vector<std::string>{"0", "0"}), Requests("0xAF24"));
        EXPECT_TRUE(Requests("0xAF23").empty());
        EXPECT_STREQ("--1-----", m_pDrawing->m_strWaitDigitalBeforePiece.m_pData);
    }
}

TEST_F(CTrackingSessionTest, LineTooFastRearmsBeforeTheNextPiece)
{
    // The fault stays set for the whole session, so each of the three pieces ends with the message
    // that the line is too fast.
    m_Root.WriteFile("/sim/servo.fault", "00800000\n");
    LoadTracked(3);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(3, Draws());
    EXPECT_EQ(3, Count(Lines(), "Tracking - Line Speed too fast to finish"));
    // Every piece rearms: 0xAF23 and the tracker's records once more, and each
    // following piece waits for its part again.
    EXPECT_EQ((std::vector<std::string>{"0", "0", "0"}), Requests("0xAF23"));
    EXPECT_TRUE(Requests("0xAF24").empty());
    EXPECT_EQ(4u, Requests("0xAF52").size());
    EXPECT_EQ(3, Count(Lines(), "Waiting [1-------]"));
    EXPECT_STREQ("--1-----", m_pDrawing->m_strWaitDigitalBeforePiece.m_pData);
}

TEST_F(CTrackingSessionTest, UnattendedRunMarksUntilAborted)
{
    // Outside a standalone run a tracked drawing marks until it is stopped.
    ClearProgramFlags(PROGFLAG_STANDALONE_RUN);
    CProbeEntity::s_iAbortAtDraw = 5;
    Load({{"TrackMarkingObject", "1"}, {"MarkCount", "3"}, {"OnAbortSession", Letters({PauseFunc(7)})}});
    EXPECT_NE(0, Run());
    // The MarkCount of 3 is replaced by 0, so the session passes three pieces and ends with the
    // abort in the fifth draw. Five pieces have four gaps, hence four next-part requests.
    EXPECT_EQ(0, m_pDrawing->m_iMarkCount);
    EXPECT_EQ(5, Draws());
    EXPECT_EQ(4u, Requests("0xAF24").size());
    EXPECT_TRUE(Has(Lines(), "  *** ABORTED ***  "));
    EXPECT_TRUE(Has(Lines(), "Pause[7]"));
}

}  // namespace

namespace {

// The abort list runs whole after the abort that ended the session: its
// pause and its save; a new abort during it ends it there.
TEST_F(CSessionTest, AbortListRunsWithNoAbortPending)
{
    for (int abortInList : {0, 1}) {
        SCOPED_TRACE(abortInList ? "a new abort during the list" : "the list after the abort");
        m_Root.WriteFile("/filestore/test.dat", "");
        g_SleptMs.clear();
        // The first sleep can come from the abort list alone, because the drawing has no other
        // pause. At 0 no second abort is raised.
        g_iAbortAtSleep = abortInList;
        // The draw count is static and goes on from round to round. Without the reset, the abort
        // at draw 1 would not come in the second round.
        CProbeEntity::s_iDraws = 0;
        CProbeEntity::s_iAbortAtDraw = 1;
        Load({{"OnAbortSession", Letters({PauseFunc(600), ValueFileFunc("SaveProperty", "P1", "Text")})}},
             {ProbeRecord("P1", {{"Text", "AB12"}})});
        EXPECT_NE(0, Run());
        EXPECT_NE(0, GetAbortFlag()) << "the abort stays pending";
        if (abortInList) {
            // The new abort ends the pause after its first slice, and the save behind it no longer
            // runs, so the file stays empty. Undisturbed, 600 is 2 x 256 + 88 and the save
            // follows.
            EXPECT_EQ((std::vector<long long>{255}), g_SleptMs);
            EXPECT_EQ("", m_Root.ReadFile("/filestore/test.dat"));
        } else {
            EXPECT_EQ((std::vector<long long>{255, 255, 88}), g_SleptMs);
            EXPECT_EQ("P1\x1EText\x1E" "AB12\r\n", m_Root.ReadFile("/filestore/test.dat"));
        }
        // The session leaves the abort pending, so it has to be cleared here or the next round
        // would begin aborted.
        SetAbortFlag(0);
    }
    CProbeEntity::s_iAbortAtDraw = 0;
}

// 256 ms is one full slice, slept as 255, and a remainder of 0, which is slept too. 255 ms is all
// remainder, and a negative pause is a single sleep of 0.
TEST_F(CSessionTest, PauseOfWholeSlicesAndBelowZero)
{
    const struct {
        int ms;
        std::vector<long long> slept;
    } cases[] = {{256, {255, 0}}, {255, {255}}, {-1, {0}}};
    for (const auto& c : cases) {
        g_SleptMs.clear();
        Load({{"OnBeforeMarkSession", Letters({PauseFunc(c.ms)})}});
        EXPECT_EQ(0, Run()) << c.ms;
        EXPECT_EQ(c.slept, g_SleptMs) << c.ms;
    }
}

Bytes AskFunc(const std::string& object, const std::string& prop)
{
    return CMarkWriter().Raw(FuncRecord("AskUserInput", object, prop)).U32(1).Str("Lot?").Str("").I32(0).m_Bytes;
}

// Every kind that the head runs without an effect of its own, or with
// the digital lines only, runs in a session and lets the list go on.
TEST_F(CSessionTest, DigitalAndNoActionKindsRunInASession)
{
    // The first input is already at 1, so the WaitDigitalState in the list is met at once.
    m_Root.WriteFile("/sim/inputs", "10000000\n");
    m_Root.WriteFile("/sim/fpga.log", "");
    const Bytes serial =
        CMarkWriter().Raw(FuncRecord("ReadFromSerialPort", "P1", "Text")).U32(2).Str("COM1").I32(9600).I32(0).m_Bytes;
    CMarkWriter dll;
    dll.Raw(FuncRecord("CallDllFunc", "P1", "Text")).U32(1);
    for (const char* field : {"lib.dll", "Entry", "a", "b", "c"})
        dll.Str(field);
    // The pause stands last on purpose: its line in the log proves that each function before it
    // let the list go on.
    Load({{"OnBeforeMarkPiece",
           Letters({DigitalFunc("SetDigitalState", "", "", "01------", 0),
                    DigitalFunc("WaitDigitalState", "", "", "1-------", 50),
                    DigitalFunc("ReadyStatus", "", "", "--------", 0), DigitalFunc("MarkingHeadOn", "", "", "--------", 0),
                    AskFunc("P1", "Text"), serial, dll.m_Bytes, PauseFunc(9)})}},
         {ProbeRecord("P1", {{"Text", "AB12"}})});
    EXPECT_EQ(0, Run());
    EXPECT_EQ(1, Draws());
    EXPECT_TRUE(Has(Lines(), "Pause[9]")) << "the list ran to its end";
    EXPECT_TRUE(Has(Outputs(), "512"));
    EXPECT_FALSE(Requests("0xAF54").empty()) << "the wait asked the FPGA";
    EXPECT_STREQ("AB12", m_pDrawing->GetProperty("P1", "Text").m_pData);

    // An input asked for an empty target stops the session.
    Load({{"OnBeforeMarkPiece", Letters({AskFunc("P1", "Text")})}});
    // This P1 has no text. Where a filled target let the list go on, an empty one stops the
    // session before the draw.
    EXPECT_NE(0, Run());
    EXPECT_EQ(0, Draws());
}

}  // namespace

