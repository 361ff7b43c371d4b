// Power cuts at every step of each writer of the real talvexmarker: one
// run is traced, then for every file system call of it the program is
// killed on entering that call and started again. The stored state is then
// the old one or the new one, whole, and the program takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "BootEnvironment.h"
#include "FileMessages.h"
#include "HostSessionTest.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "KvfWriter.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "RunCapture.h"
#include "SessionTools.h"
#include "SyscallCut.h"
#include "TextRecords.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// Killed and not yet reaped, or gone.
bool Dead(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(stat >> pidText))
        return true;
    std::getline(stat, name, ')');
    stat >> state;
    return state == "Z" || state == "X";
}

class PowerCutTest : public CTempRootTest {
protected:
    PowerCutTest() : m_Marker(m_Root, false) {}
    void SetUp() override
    {
        if (!HaveSyscallTracer())
            GTEST_SKIP() << "strace is installed by scripts/dev/setup.sh";
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        m_Host.Close();
        if (m_Marker.Pid() > 0) {
            m_Marker.Stop(SIGKILL, kWaitMs);
        }
    }
    // What a start does with the stored files is done once the host is served.
    void StartAndCheck(const std::function<void()>& check)
    {
        Start();
        check();
        Stop();
    }
    void Start()
    {
        ASSERT_TRUE(m_Marker.Start(m_Args));
        ASSERT_TRUE(m_Host.Connect(m_Marker.Address(), kWaitMs));
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
    void Stop()
    {
        m_Host.Close();
        EXPECT_EQ(0, m_Marker.Stop(SIGINT, kWaitMs));
    }
    // Waits until done says so or the program died.
    void Until(const std::function<bool()>& done)
    {
        const pid_t pid = m_Marker.Pid();
        EXPECT_TRUE(WaitUntil([&] { return done() || Dead(pid); }));
    }
    // restore puts the old state in place; action changes it; check looks at
    // what a restarted program finds.
    void CutEveryStep(const char* folder, const std::function<void()>& restore, const std::function<void()>& action,
                      const std::function<void()>& check)
    {
        CutEveryStep(std::vector<std::string>{folder}, restore, action, check);
    }
    // The same for the calls on files below any of folders.
    void CutEveryStep(const std::vector<std::string>& folders, const std::function<void()>& restore,
                      const std::function<void()>& action, const std::function<void()>& check)
    {
        std::vector<std::string> hostFolders;
        for (const std::string& folder : folders)
            hostFolders.push_back(m_Root.HostPath(folder));
        restore();
        Start();
        const std::vector<SSyscallStep> steps = TraceSteps(m_Marker.Pid(), hostFolders, action);
        Stop();
        ASSERT_FALSE(steps.empty()) << "the tracer attached";
        RecordProperty("steps", static_cast<int>(steps.size()));
        {
            SCOPED_TRACE("a whole run");
            StartAndCheck(check);
        }
        for (const SSyscallStep& step : steps) {
            SCOPED_TRACE("killed entering " + step.strName + " #" + std::to_string(step.iCount));
            restore();
            CutAt(step, action);
            if (HasFatalFailure())
                return;
            StartAndCheck(check);
        }
    }
    // Runs action on a started program killed on entering step.
    void CutAt(const SSyscallStep& step, const std::function<void()>& action)
    {
        Start();
        ASSERT_TRUE(CutAtStep(m_Marker.Pid(), step, action));
        m_Host.Close();
        if (m_Marker.Wait(kWaitMs) < 0)
            m_Marker.Stop(SIGKILL, kWaitMs);
    }
    std::string Read(const char* path) const { return m_Root.ReadFile(path); }
    // Opens and marks the stored drawing; false when the program died first.
    bool OpenAndMark(const char* name)
    {
        m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text(name)));
        m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0));
        bool done = false;
        Until([&] {
            Bytes m;
            while (!done && m_Host.ReceiveMain(&m, 100)) {
                if (ReadU16(m, 2) == FILE_SUBTYPE_MARKLOG_LINE && m.size() > FILE_HEADER_SIZE)
                    m_LogLines.push_back(std::string(m.begin() + FILE_HEADER_SIZE, m.end() - 1));
                done = ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE;
            }
            return done;
        });
        return done;
    }

    CMarkerProcess m_Marker;
    std::vector<std::string> m_Args;  // of the program
    CHostClient m_Host;
    std::vector<std::string> m_LogLines;
};

TEST_F(PowerCutTest, TheConfigurationIsTheOldOrTheNewWhole)
{
    // A file as the program itself saves it, so a start saves nothing.
    Start();
    m_Host.SendUrgent(SetParam("TalMarkLogLevel", "1"));
    ASSERT_TRUE(WaitUntil([&] { return Read("/home/talvex.config").find("TalMarkLogLevel=1\n") != std::string::npos; }));
    Stop();
    const std::string old = Read("/home/talvex.config");
    CutEveryStep("/home", [&] { m_Root.WriteFile("/home/talvex.config", old); },
                 [&] {
                     m_Host.SendUrgent(SetParam("TalMarkLogLevel", "3"));
                     Until([&] { return Read("/home/talvex.config").find("TalMarkLogLevel=3\n") != std::string::npos; });
                 },
                 [&] {
                     const std::string now = Read("/home/talvex.config");
                     EXPECT_TRUE(now == old || (now.find("TalMarkLogLevel=3\n") != std::string::npos &&
                                                WithCheckLine(now) == now));
                     EXPECT_EQ(std::string::npos, m_Marker.Stdout().find("using defaults"));
                     EXPECT_EQ(std::string::npos, m_Marker.Stderr().find("using defaults"));
                     EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
                 });
}

TEST_F(PowerCutTest, TheTestMarkIsTheOldOrTheNewWhole)
{
    const std::string old = "OLD";
    const std::string mark(6000, 'm');
    CutEveryStep("/home", [&] { m_Root.WriteFile("/home/testmark.dat", old); },
                 [&] {
                     m_Host.SendMain(TestMarkChunk(1, 2, 2 * 6000, mark));
                     m_Host.SendMain(TestMarkChunk(2, 2, 2 * 6000, mark));
                     Until([&] { return Read("/home/testmark.dat") == mark + mark; });
                 },
                 [&] {
                     const std::string now = Read("/home/testmark.dat");
                     EXPECT_TRUE(now == old || now == mark + mark) << now.size() << " bytes";
                     EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
                 });
}

TEST_F(PowerCutTest, ADownloadedFileIsTheOldOrTheNewWhole)
{
    const std::string old = "old bytes";
    const Bytes bytes(6000, 'n');
    CutEveryStep("/filestore", [&] { m_Root.WriteFile("/filestore/a", old); },
                 [&] {
                     m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, 6000, 0, Text("/a")));
                     m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 2, 0, 0,
                                                 Bytes(bytes.begin(), bytes.begin() + FILE_UPLOAD_CHUNK)));
                     m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 2, 2, 0, 0,
                                                 Bytes(bytes.begin() + FILE_UPLOAD_CHUNK, bytes.end())));
                     Until([&] { return Read("/filestore/a") == std::string(6000, 'n'); });
                 },
                 [&] {
                     const std::string now = Read("/filestore/a");
                     EXPECT_TRUE(now == old || now == std::string(6000, 'n')) << now.size() << " bytes";
                     EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
                 });
}

TEST_F(PowerCutTest, TheDateCodesAreTheOldOrTheNewWhole)
{
    const std::string old = "OLD=%y2==Old label\r\n";
    std::string shift;
    for (int h = 0; h < 24; ++h)
        shift += "A\x1e";
    SDrawingParts parts;
    parts.dateCodes = DateCodeSections({{"New label", "%y4"}}, shift, {});
    const Bytes job = Drawing(parts);
    m_Root.WriteFile("/filestore/job.mrk", std::string(job.begin(), job.end()));
    const auto saved = [&] { return Read("/filestore/CustomDate.dat").find("==New label\r\n") != std::string::npos; };
    std::string whole;
    CutEveryStep("/filestore", [&] { m_Root.WriteFile("/filestore/CustomDate.dat", old); },
                 [&] {
                     m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/job.mrk")));
                     Until(saved);
                     if (whole.empty() && saved())
                         whole = Read("/filestore/CustomDate.dat");
                 },
                 [&] {
                     const std::string now = Read("/filestore/CustomDate.dat");
                     EXPECT_TRUE(now == old || now == whole) << now;
                     EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
                 });
}

TEST_F(PowerCutTest, AValueFileOfSavePropertyIsTheOldOrTheNewWhole)
{
    m_Root.WriteFile("/home/talvex.config", ConfigFileText("\tStandaloneMode=1\n\tTalLens=128\n"));
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"},
                                          {"OnAfterMarkSession", Letters({ValueFileFunc("SaveProperty", "Drawing", "MarkCount")})}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}, {"Power", "50"}})});
    const Bytes job = Drawing(parts);
    m_Root.WriteFile("/filestore/job.mrk", std::string(job.begin(), job.end()));
    // The saved line between two others, longer before than after: an
    // in-place rewrite leaves stale bytes or mangles the next line.
    const std::string old = "A\x1E" "B\x1E" "first\r\nDrawing\x1E" "MarkCount\x1E" "12345\r\nO\x1EP\x1E" "last\r\n";
    const std::string whole = "A\x1E" "B\x1E" "first\r\nDrawing\x1E" "MarkCount\x1E" "1\r\nO\x1EP\x1E" "last\r\n";
    CutEveryStep("/filestore", [&] { m_Root.WriteFile("/filestore/job.dat", old); },
                 [&] {
                     if (OpenAndMark("/job.mrk"))
                         Until([&] { return Read("/filestore/job.dat") == whole; });
                 },
                 [&] {
                     const std::string now = Read("/filestore/job.dat");
                     EXPECT_TRUE(now == old || now == whole) << ::testing::PrintToString(now);
                     EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
                 });
}

// The serial record goes to the clock's memory: a cut in its write loses
// at most that mark's step, never the count.
TEST_F(PowerCutTest, AMarkedSerialGoesOnFromTheLastOneMarked)
{
    m_Root.WriteFile("/home/talvex.config", ConfigFileText("\tStandaloneMode=1\n\tTalLens=128\n\tTalMarkLogLevel=3\n"));
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}});
    parts.entities = EntityList({TextRecord({{"MarkObject", "1"}, {"Power", "50"}, {"StrokeFont", "Simplex"},
                                             {"FontType", "1"}, {"TextHeight", "0.25"}, {"TextWidth", "0.2"},
                                             {"FixedToPosition", "0"}, {"TextCaption", "0001"}, {"AutoTextType", "1"},
                                             {"SaveLastSerial", "1"}, {"SaveSerialName", "Lot"},
                                             {"CurrentSavedValue", "0001"}})});
    const Bytes job = Drawing(parts);
    m_Root.WriteFile("/filestore/job.mrk", std::string(job.begin(), job.end()));
    const auto lastSerial = [&] {
        std::string serial;
        for (const std::string& line : m_LogLines)
            if (line.compare(0, 9, "Inc Ser# ") == 0)
                serial = line.substr(9);
        return serial;
    };
    // Three pieces on the parts before the cut: the store holds 0004.
    Start();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(OpenAndMark("/job.mrk"));
    Stop();
    ASSERT_EQ("[0004]", lastSerial());
    const std::string old = Read("/sim/rtc.nvram");
    CutEveryStep("/sim/rtc.nvram", [&] { m_Root.WriteFile("/sim/rtc.nvram", old); },
                 [&] { OpenAndMark("/job.mrk"); },
                 [&] {
                     m_LogLines.clear();
                     EXPECT_TRUE(OpenAndMark("/job.mrk"));
                     const std::string next = lastSerial();
                     EXPECT_TRUE(next == "[0005]" || next == "[0006]") << next;
                 });
}

// talvextune's flash write: the good copy under /home first, then the
// block in place. A cut inside the block's one write tears it; the tuning
// program then writes the good copy back at its start.
TEST_F(PowerCutTest, TheBootEnvironmentIsTheOldOrTheNewWhole)
{
    if (!HaveTool("mkenvimage") || !HaveTool("fw_printenv"))
        GTEST_SKIP() << "u-boot-tools and libubootenv-tool are installed by scripts/dev/setup.sh";
    m_Marker.SetProgram(TALVEX_TUNE_PATH);
    m_Args = {"ethernet"};
    const std::vector<float> oldValues(kDefaults, kDefaults + 28), newValues = DistinctValues();
    const std::vector<std::string> oldPairs = TuningEnvironment(oldValues), newPairs = TuningEnvironment(newValues);
    // fw_printenv lists the pairs sorted by key.
    const auto text = [](std::vector<std::string> pairs) {
        std::sort(pairs.begin(), pairs.end());
        std::string t;
        for (const std::string& pair : pairs)
            t += pair + "\n";
        return t;
    };
    ASSERT_EQ("", WriteBootEnvironment(m_Root, oldPairs));
    const std::string oldImage = Read("/sim/mtd0");
    const auto restore = [&] {
        m_Root.WriteFile("/sim/mtd0", oldImage);
        unlink(m_Root.HostPath("/home/bootenv.good").c_str());
    };
    const auto commit = [&] {
        m_Host.SendMain(Entity(ENTITY_TUNE_COMMIT, Floats(newValues)));
        Bytes reply;
        Until([&] { return m_Host.ReceiveUrgentReply(&reply, 100); });
    };
    // The values talvextune reads for the servo are those of the block
    // fw_printenv reads.
    const auto check = [&] {
        int status = -1;
        const std::string env = PrintBootEnvironment(m_Root, &status);
        EXPECT_EQ(0, status) << env;
        EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
        const bool isOld = env == text(oldPairs);
        EXPECT_TRUE(isOld || env == text(newPairs)) << env;
        Bytes reply;
        ASSERT_TRUE(m_Host.SendMain(Entity(ENTITY_READ_TUNING)));
        ASSERT_TRUE(m_Host.ReceiveUrgentReply(&reply, kWaitMs));
        ASSERT_EQ(124u, reply.size());
        for (size_t i = 0; i < 28; ++i) {
            const uint32_t bits = ReadU32(reply, 12 + 4 * i);
            float v;
            memcpy(&v, &bits, sizeof(v));
            EXPECT_EQ(Fixed5((isOld ? oldValues : newValues)[i]), Fixed5(v)) << "value " << i;
        }
    };
    CutEveryStep(std::vector<std::string>{"/home", "/sim/mtd0"}, restore, commit, check);

    // A kill on entering the block's write leaves it whole; the flash itself
    // may have taken part of it when the power went.
    restore();
    StartAndCheck(commit);
    const std::string newBlock = Read("/sim/mtd0").substr(kEnvOffset, kBlock);
    restore();
    Start();
    std::vector<SSyscallStep> writes;
    for (const SSyscallStep& step : TraceSteps(m_Marker.Pid(), m_Root.HostPath("/sim/mtd0"), commit))
        if (step.strName == "write")
            writes.push_back(step);
    Stop();
    ASSERT_EQ(1u, writes.size()) << "the block goes in one write";
    for (size_t torn : {size_t(4), kBlock / 2, kBlock - 1}) {
        SCOPED_TRACE("the block torn after " + std::to_string(torn) + " bytes");
        restore();
        CutAt(writes[0], commit);
        ASSERT_FALSE(HasFatalFailure());
        std::string image = Read("/sim/mtd0");
        image.replace(kEnvOffset, torn, newBlock.substr(0, torn));
        m_Root.WriteFile("/sim/mtd0", image);
        StartAndCheck(check);
        EXPECT_EQ(oldImage, Read("/sim/mtd0")) << "the good copy is back";
    }
}

TEST_F(PowerCutTest, ACopiedFileIsTheOldOrTheNewWhole)
{
    std::string source(12 * 1024, '\0');
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 13 + 1);
    const std::string old(5000, 'o');
    m_Root.WriteFile("/filestore/src.mkh", source);
    Bytes names = Text("/src.mkh");
    const Bytes to = Text("/dst.mkh");
    names.insert(names.end(), to.begin(), to.end());
    CutEveryStep("/filestore", [&] { m_Root.WriteFile("/filestore/dst.mkh", old); },
                 [&] {
                     m_Host.SendMain(FileMessage(FILE_SUBTYPE_COPY, 0, 0, 1, 0, names));
                     Until([&] { return Read("/filestore/dst.mkh") == source; });
                 },
                 [&] {
                     const std::string now = Read("/filestore/dst.mkh");
                     EXPECT_TRUE(now == old || now == source) << now.size() << " bytes";
                     EXPECT_EQ(source, Read("/filestore/src.mkh"));
                     EXPECT_EQ(0, m_Root.CountTemporaries("/filestore"));
                 });
}

// An emptied zone file would start the next run on UTC.
TEST_F(PowerCutTest, TheTimeZoneIsTheOldOrTheNewWhole)
{
    CutEveryStep("/etc", [&] { m_Root.WriteFile("/etc/TZ", "EST5EDT\n"); },
                 [&] {
                     m_Host.SendMain(TimeZoneSet("CET-1CEST"));
                     Until([&] { return Read("/etc/TZ") == "CET-1CEST\n"; });
                 },
                 [&] {
                     const std::string now = Read("/etc/TZ");
                     EXPECT_TRUE(now == "EST5EDT\n" || now == "CET-1CEST\n") << now;
                     EXPECT_EQ(0, m_Root.CountTemporaries("/etc"));
                 });
}

// The boot loader reads the block in flash, not the copy: the marking
// program puts a torn block back at its start, as the tuning program does,
// and writes nothing without a sound copy.
TEST_F(PowerCutTest, TheMarkingProgramPutsATornBootBlockBackFromItsCopy)
{
    if (!HaveTool("mkenvimage") || !HaveTool("fw_printenv"))
        GTEST_SKIP() << "u-boot-tools and libubootenv-tool are installed by scripts/dev/setup.sh";
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("serialnum=SN12345678");
    pairs.push_back("ethaddr=00:1a:2b:3c:4d:5e");
    ASSERT_EQ("", WriteBootEnvironment(m_Root, pairs));
    const std::string sound = Read("/sim/mtd0");
    const std::string block = sound.substr(kEnvOffset, kBlock);
    std::string torn = sound;
    torn.replace(kEnvOffset, 100, std::string(100, '\xFF'));
    std::string badCopy = block;
    badCopy[200] ^= 1;
    const struct {
        const char* what;
        const char* copy;  // nullptr: none
        bool restored;
    } cases[] = {
        {"a sound copy", block.c_str(), true},
        {"no copy", nullptr, false},
        {"a copy that fails its check", badCopy.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_Root.WriteFile("/sim/mtd0", torn);
        unlink(m_Root.HostPath("/home/bootenv.good").c_str());
        if (c.copy)
            m_Root.WriteFile("/home/bootenv.good", std::string(c.copy, kBlock));
        Start();
        Stop();
        int status = -1;
        const std::string env = PrintBootEnvironment(m_Root, &status);
        if (c.restored) {
            EXPECT_EQ(0, status) << env;
            EXPECT_NE(std::string::npos, env.find("serialnum=SN12345678\n")) << env;
            EXPECT_EQ(sound, Read("/sim/mtd0"));
        } else {
            EXPECT_EQ(torn, Read("/sim/mtd0")) << "nothing is written";
        }
    }
}

// The rename is the commit point: a folder flush that fails after it (a
// failing flash) leaves the new file in place and in use, and the host is
// told so; the failure is logged once.
TEST_F(PowerCutTest, AFolderFlushThatFailsAfterTheRenameIsASuccess)
{
    m_Root.WriteFile("/home/talvex.config", ConfigFileText("\tStandaloneMode=1\n\tTalLens=128\n\tTalMarkLogLevel=3\n"));
    m_Root.MakeDir("/filestore/Talvex Fonts");
    m_Root.WriteFile("/filestore/a.txt", "old bytes");
    CKvfWriter font("Flushed");
    font.Add(TestGlyphA());
    const std::string fontImage = font.Image();
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}});
    parts.entities = EntityList({TextRecord({{"MarkObject", "1"}, {"Power", "50"}, {"StrokeFont", "Flushed"},
                                             {"FontType", "1"}, {"TextHeight", "0.25"}, {"TextWidth", "0.2"},
                                             {"FixedToPosition", "0"}, {"TextCaption", "A"}})});
    const Bytes job = Drawing(parts);
    m_Root.WriteFile("/filestore/font.mrk", std::string(job.begin(), job.end()));
    const struct {
        const char* what;
        const char* name;    // as the host names it
        const char* folder;  // the system folder whose flush fails
        std::string bytes;
        bool font;  // marked with at once
    } cases[] = {
        {"a download over a stored file", "/a.txt", "/filestore", std::string(20, 'n'), false},
        {"a font", "/Talvex Fonts/Flushed.kvf", "/filestore/Talvex Fonts", fontImage, true},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes reply;
        const int failed = FailFolderFlushes(m_Marker.Pid(), m_Root.HostPath(c.folder), [&] {
            m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, static_cast<uint32_t>(c.bytes.size()), 0,
                                        Text(c.name)));
            m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 1, 0, 0, Bytes(c.bytes.begin(), c.bytes.end())));
            Until([&] {
                Bytes m;
                while (reply.empty() && m_Host.ReceiveMain(&m, 100))
                    if (ReadU16(m, 2) == FILE_SUBTYPE_DOWNLOAD && ReadU16(m, 6) == 1)
                        reply = m;
                return !reply.empty();
            });
        });
        EXPECT_EQ(1, failed) << "the folder's flush failed";
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(1u, ReadU32(reply, 12)) << "stored";
        EXPECT_EQ(c.bytes, Read((std::string("/filestore") + c.name).c_str()));
        EXPECT_EQ(0, m_Root.CountTemporaries(c.folder));
        if (c.font) {
            m_LogLines.clear();
            EXPECT_TRUE(OpenAndMark("/font.mrk"));
            for (const std::string& line : m_LogLines)
                EXPECT_EQ(std::string::npos, line.find("Unable to find font")) << line;
        }
        const std::string line = std::string("Could not flush the folder ") + c.folder + " after replacing /filestore" +
                                 c.name + ": Input/output error";
        const std::string err = m_Marker.Stderr();
        const size_t first = err.find(line);
        EXPECT_NE(std::string::npos, first) << err;
        EXPECT_EQ(std::string::npos, err.find(line, first + 1)) << "one line";
    }
    Stop();
}

}  // namespace
