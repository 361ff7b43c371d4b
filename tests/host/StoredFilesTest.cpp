// Files the program replaces in the store, seen from the host: the
// temporary that holds a download's bytes is never a name the host can
// reach or see, and one a cut left behind is gone at the next start.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <vector>

#include "FileMessages.h"
#include "HostSessionTest.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "SessionTools.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// Both fields come from the reply's header: result at byte 12, info at byte 16. The tests expect
// result 1 for a request that was taken, and 0 with an errno in info for a refused one.
struct SReply {
    uint32_t result, info;
};

// Names in a folder of the root that have the temporaries' form.
std::vector<std::string> Temporaries(const CTempRoot& root, const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, just like one without temporaries.
    if (DIR* d = opendir(root.HostPath(folder).c_str())) {
        while (const struct dirent* e = readdir(d))
            if (std::string(e->d_name).compare(0, 5, ".~tmp") == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class StoredFilesTest : public CHostSessionTest {
protected:
    // Hides the base's StartMarker that takes a configuration, so a test here that needs one
    // writes /home/talvex.config first.
    void StartMarker() { Launch(false); }
    // The next FILE reply; mark-log lines are passed over.
    SReply Ask(const Bytes& message)
    {
        EXPECT_TRUE(m_Host.SendMain(message));
        Bytes reply;
        while (m_Host.ReceiveMain(&reply, kWaitMs)) {
            // Lines skipped here are not added to m_LogLines, so Logged cannot find them later.
            if (ReadU16(reply, 0) == FILE_MAGIC_NUM && ReadU16(reply, 2) == FILE_SUBTYPE_MARKLOG_LINE)
                continue;
            // A shorter message has no full header to read the two fields from; it ends the wait
            // and counts as no reply.
            if (reply.size() < FILE_HEADER_SIZE)
                break;
            return SReply{ReadU32(reply, 12), ReadU32(reply, 16)};
        }
        // ADD_FAILURE does not leave the function. The zeros returned next look like a refusal,
        // but the test has already failed.
        ADD_FAILURE() << "no reply to subtype " << ReadU16(message, 2);
        return SReply{};
    }
    SReply Open(const std::string& name, uint32_t size)
    {
        return Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 0, 0, size, 0, Text(name)));
    }

};

TEST_F(StoredFilesTest, AHostFileNamedLikeTheOldTemporaryIsKept)
{
    m_Root.MakeDir("/filestore/Talvex Fonts");
    StartMarker();
    m_Root.WriteFile("/filestore/a.download", "host's own");
    m_Root.WriteFile("/filestore/a", "old");

    // Interrupted: the bytes wait in a temporary of the reserved form.
    ASSERT_EQ(1u, Open("/a", 8000).result);
    // Half of the 8000 bytes announced. Sent without Ask, which returns the next FILE reply
    // whatever its subtype: a reply to this block would be taken for the one to the font's Open.
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 2, 0, 0, Bytes(4000, 'n'))));
    ASSERT_EQ(1u, Open("/Talvex Fonts/f.ttf", 8000).result);
    const std::vector<std::string> fontTemp = Temporaries(m_Root, "/filestore/Talvex Fonts");
    ASSERT_EQ(1u, fontTemp.size()) << "beside its target";
    EXPECT_EQ(std::string::npos, fontTemp[0].find(".ttf")) << "never found as a font";
    EXPECT_EQ("host's own", m_Root.ReadFile("/filestore/a.download"));
    // The target keeps its old content as long as the download is incomplete.
    EXPECT_EQ("old", m_Root.ReadFile("/filestore/a"));

    // Finished.
    ASSERT_EQ(1u, Open("/a", 3).result);
    // One block holds all 3 announced bytes, which completes the download and puts them in place
    // of "old".
    EXPECT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_DOWNLOAD, 1, 1, 0, 0, Bytes{'n', 'e', 'w'})).result);
    EXPECT_EQ("new", m_Root.ReadFile("/filestore/a"));
    EXPECT_EQ("host's own", m_Root.ReadFile("/filestore/a.download"));
    EXPECT_TRUE(Temporaries(m_Root, "/filestore").empty());
    // The font's download was never finished, yet its temporary must be gone once /a has been
    // downloaded anew.
    EXPECT_TRUE(Temporaries(m_Root, "/filestore/Talvex Fonts").empty());
}

TEST_F(StoredFilesTest, TheTemporariesFormIsRefusedLikeAMissingFile)
{
    m_Root.MakeDir("/filestore/Talvex Fonts");
    StartMarker();
    // Left open on purpose, so that a real temporary exists and its exact name can be asked for.
    ASSERT_EQ(1u, Open("/Talvex Fonts/g.kvf", 8000).result);
    const std::vector<std::string> temp = Temporaries(m_Root, "/filestore/Talvex Fonts");
    ASSERT_EQ(1u, temp.size());
    const std::string name = "/Talvex Fonts/" + temp[0];
    const SReply upload = Ask(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text(name)));
    EXPECT_EQ(0u, upload.result);
    // The file is there, but the host gets the same errno as for a name that does not exist.
    EXPECT_EQ(static_cast<uint32_t>(ENOENT), upload.info);
    const SReply download = Open("/.~tmp1.0", 3);
    EXPECT_EQ(0u, download.result);
    EXPECT_EQ(static_cast<uint32_t>(ENOENT), download.info);
    EXPECT_TRUE(Temporaries(m_Root, "/filestore").empty()) << "a refused name makes no file";
}

// The leftovers lie in two subfolders of the store and in /home, so a cleanup of the store's top
// folder alone would fail here.
TEST_F(StoredFilesTest, TemporariesACutLeftAreGoneAtTheNextStart)
{
    m_Root.MakeDir("/filestore/Talvex Fonts");
    m_Root.MakeDir("/filestore/jobs");
    m_Root.WriteFile("/filestore/Talvex Fonts/.~tmp4242.0", "half a font");
    m_Root.WriteFile("/filestore/jobs/.~tmp4242.1", "half a job");
    m_Root.WriteFile("/home/.~tmp4242.2", "half a configuration");
    m_Root.WriteFile("/filestore/a.download", "host's own");
    StartMarker();
    // Checked without waiting: the cleanup has to be over when StartMarker returns.
    EXPECT_TRUE(Temporaries(m_Root, "/filestore/Talvex Fonts").empty());
    EXPECT_TRUE(Temporaries(m_Root, "/filestore/jobs").empty());
    EXPECT_TRUE(Temporaries(m_Root, "/home").empty());
    // Cleanup goes by the reserved prefix; an ending such as .download does not make a file a
    // temporary.
    EXPECT_EQ("host's own", m_Root.ReadFile("/filestore/a.download"));
    EXPECT_EQ(std::string::npos, m_pMarker->Stdout().find(".~tmp4242.0 ")) << "never loaded as a font";
}

// SaveProperty never creates its value file; a job without one loses the
// value, and the host's mark log says where it was to go.
TEST_F(StoredFilesTest, AValueFileThatIsMissingIsNamedOnTheMarkLog)
{
    m_Root.WriteFile("/home/talvex.config", ConfigFileText("\tStandaloneMode=1\n\tTalLens=128\n"));
    StartMarker();
    SDrawingParts parts;
    // One mark ends the session, and its after-session event then runs SaveProperty on the
    // drawing's MarkCount.
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"},
                                          {"OnAfterMarkSession", Letters({ValueFileFunc("SaveProperty", "Drawing", "MarkCount")})}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}, {"Power", "50"}})});
    const Bytes job = Drawing(parts);
    m_Root.MakeDir("/filestore/jobs");
    // Stored without a nofile.dat beside it, the name the value file takes from the job's.
    m_Root.WriteFile("/filestore/jobs/nofile.job", std::string(job.begin(), job.end()));
    ASSERT_EQ(1u, Ask(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/jobs/nofile.job"))).result);
    ASSERT_TRUE(MarkToTheEnd());
    EXPECT_TRUE(Logged("SaveProperty: the value of Drawing MarkCount was not saved to /filestore/jobs/nofile.dat: "
                       "No such file or directory (errno 2)"));
    EXPECT_FALSE(m_Root.Exists("/filestore/jobs/nofile.dat"));
}

}  // namespace
