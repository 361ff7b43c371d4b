// Drawings in the store that no host writes, opened by the real
// talvexmarker over loopback: groups nested far too deep are refused with a
// line and the program goes on serving; fills the field cannot hold are
// refused while the file is read, so the open is answered at once, or when
// the arc is marked, so the mark ends on an abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>

#include "FileMessages.h"
#include "HostSessionTest.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

const char kTooDeep[] = "Groups nested deeper than 1000 levels: the drawing is refused";

// A group nested depth times around a line: the wrapping of one level,
// repeated, so that a deep file is written in one pass.
Bytes NestedGroups(int depth)
{
    const Bytes leaf = PolylineRecord({{0, 0}, {0.1f, 0}}, {{"MarkObject", "1"}});
    const Bytes one = GroupRecord({leaf}, {});
    const size_t at = std::search(one.begin(), one.end(), leaf.begin(), leaf.end()) - one.begin();
    const Bytes head(one.begin(), one.begin() + static_cast<long>(at));
    const Bytes tail(one.begin() + static_cast<long>(at + leaf.size()), one.end());
    Bytes nested;
    nested.reserve((head.size() + tail.size()) * static_cast<size_t>(depth) + leaf.size());
    for (int i = 0; i < depth; ++i)
        nested.insert(nested.end(), head.begin(), head.end());
    nested.insert(nested.end(), leaf.begin(), leaf.end());
    for (int i = 0; i < depth; ++i)
        nested.insert(nested.end(), tail.begin(), tail.end());
    SDrawingParts parts;
    parts.entities = EntityList({nested});
    return Drawing(parts);
}

class DrawingLimitsTest : public CHostSessionTest {
protected:
    void StartOn(bool arm = false, const std::string& config = "")
    {
        if (config.empty())
            Launch(arm);
        else
            StartMarker(config, arm);
    }
    // The next main-channel FILE reply; mark-log lines are kept apart.
    bool Next(Bytes* pMessage, int timeoutMs)
    {
        while (m_Host.ReceiveMain(pMessage, timeoutMs)) {
            if (ReadU16(*pMessage, 0) == FILE_MAGIC_NUM && ReadU16(*pMessage, 2) == FILE_SUBTYPE_MARKLOG_LINE) {
                m_Lines.push_back(std::string(pMessage->begin() + 20, pMessage->end() - 1));
                continue;
            }
            return true;
        }
        return false;
    }
    // The open's result word, -1 without an answer; *pSeconds the time it took.
    long Open(const std::string& name, const Bytes& file, double* pSeconds)
    {
        std::string text(file.begin(), file.end());
        m_Root.WriteFile("/filestore" + name, text);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text(name))));
        Bytes reply;
        const bool answered = Next(&reply, kWaitMs);
        *pSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return answered && reply.size() >= 20 ? static_cast<long>(ReadU32(reply, 12)) : -1;
    }
    bool Told(const std::string& line)
    {
        return WaitUntil([&] {
            Bytes m;
            Next(&m, 100);
            return std::find(m_Lines.begin(), m_Lines.end(), line) != m_Lines.end();
        });
    }

    std::vector<std::string> m_Lines;
};

TEST_F(DrawingLimitsTest, DeepNestingIsRefusedAndTheProgramServesOn)
{
    StartOn();
    double seconds = 0;
    EXPECT_EQ(1, Open("/nested.mrk", NestedGroups(1000), &seconds));
    EXPECT_EQ(0, Open("/deep.mrk", NestedGroups(100000), &seconds));
    EXPECT_TRUE(Told(kTooDeep));
    // Still serving, with the drawing it had.
    EXPECT_EQ(1, Open("/nested.mrk", NestedGroups(3), &seconds));
}

TEST_F(DrawingLimitsTest, FillsTheFieldCannotHoldAreAnsweredAtOnce)
{
    StartOn();
    auto drawing = [](const Bytes& entity) {
        SDrawingParts parts;
        parts.entities = EntityList({entity});
        return Drawing(parts);
    };
    const Pairs fill = {{"MarkObject", "1"}, {"ObjectName", "Fill"}, {"PolylineFilled", "1"}};
    auto with = [&](Pairs more) {
        Pairs p = fill;
        p.insert(p.end(), more.begin(), more.end());
        return p;
    };
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"square at 2e9", drawing(PolylineRecord({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, with({{"Resolution", "2000000000"}})))},
        {"triangle 1e7 in tall", drawing(PolylineRecord({{0, 0}, {1, 0}, {0.5f, 1e7f}}, with({{"Resolution", "100"}})))},
        {"bitmap fill with a point that is not a number",
         drawing(PolylineRecord({{0, 0}, {0.5f, 0}, {std::nanf(""), 0.25f}, {0.5f, 0.5f}, {0.25f, 0.5f}, {0, 0.5f}},
                                with({{"Resolution", "100"}, {"ObjectLeftPos", "0"}, {"ObjectTopPos", "0"},
                                      {"ObjectRightPos", "0.5"}, {"ObjectBottomPos", "0.5"}})))},
        {"vector path to 1e6 in", drawing(VectorImportRecord({{0, 0, 0}, {1, 0, 1}, {0.5f, 1e6f, 1}, {0, 0, 1}},
                                                             {{"MarkObject", "1"}, {"ObjectName", "Fill"},
                                                              {"Filled", "1"}, {"Resolution", "100"}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double seconds = 0;
        EXPECT_EQ(1, Open("/fill.mrk", c.file, &seconds));
        EXPECT_LT(seconds, 10.0);
        EXPECT_TRUE(Told("Fill could not be filled."));
        m_Lines.clear();
    }
}

// A circle filled at a resolution whose lines the field cannot hold: the
// mark ends soon after an urgent abort (the fill is refused, not computed).
TEST_F(DrawingLimitsTest, AFilledCircleBeyondTheFieldEndsOnAnAbort)
{
    StartOn(true, "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n");
    SDrawingParts parts;
    parts.entities = EntityList({ArcRecord(2, {{0, 0}, {0.5f, 0.5f}, {1, 1}},
                                           {{"MarkObject", "1"}, {"Power", "50"}, {"ObjectName", "Disc"},
                                            {"ArcRadius", "0.5"}, {"ArcFilled", "1"}, {"Resolution", "2000000000"}})});
    double seconds = 0;
    ASSERT_EQ(1, Open("/disc.mrk", Drawing(parts), &seconds));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    // The fill is refused as the run meets it (the run may end there by
    // itself); an abort sent before that would end the run before the fill
    // is ever tried.
    bool done = false;
    const auto isDone = [](const Bytes& m) {
        return ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE;
    };
    ASSERT_TRUE(WaitUntil([&] {
        Bytes m;
        if (Next(&m, 100))
            done = done || isDone(m);
        return std::find(m_Lines.begin(), m_Lines.end(), "Disc could not be filled.") != m_Lines.end();
    }));
    Bytes abort;
    AppendU16(&abort, DATA_MAGIC_NUM);
    AppendU16(&abort, DATA_CODE_ABORT_MARK);
    AppendU32(&abort, 0);
    AppendU32(&abort, 0);
    ASSERT_TRUE(m_Host.SendUrgent(abort));
    const auto start = std::chrono::steady_clock::now();
    Bytes m;
    while (!done && Next(&m, kWaitMs))
        done = isDone(m);
    EXPECT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A drawing refused whole sends the servo nothing: its piece ends at once,
// with no lock-up, and a good drawing marks after it.
TEST_F(DrawingLimitsTest, ADrawingRefusedWholeEndsWithoutAWait)
{
    StartOn(true, "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n");
    auto markDone = [&] {
        Bytes m;
        while (Next(&m, kWaitMs))
            if (ReadU16(m, 0) == FILE_MAGIC_NUM && ReadU16(m, 2) == FILE_SUBTYPE_MARK_DONE)
                return true;
        return false;
    };
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Wide"}, {"MarkCount", "1"}});
    parts.entities = EntityList({ArcRecord(2, {{-5, -5}, {0, 0}, {5, 5}},
                                           {{"MarkObject", "1"}, {"Power", "50"}, {"ArcRadius", "5"}})});
    double seconds = 0;
    ASSERT_EQ(1, Open("/wide.mrk", Drawing(parts), &seconds));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    EXPECT_TRUE(markDone());
    EXPECT_TRUE(Told("The Mark is outside the field boundary"));
    EXPECT_EQ(std::string::npos, m_pMarker->Stdout().find("EOM lockup"))
        << m_pMarker->Stdout() << ReadHostFile(m_Root.SimFile("servo.log"));
    EXPECT_EQ(0u, PoweredPackets());

    ASSERT_EQ(1, Open("/line.mrk", LineDrawing(1), &seconds));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    EXPECT_TRUE(markDone());
    EXPECT_TRUE(WaitUntil([&] { return PoweredPackets() > 0; })) << "the good drawing marks";
    EXPECT_EQ(std::string::npos, m_pMarker->Stdout().find("EOM lockup")) << m_pMarker->Stdout();
}

}  // namespace
