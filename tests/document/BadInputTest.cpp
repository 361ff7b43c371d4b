/*
 * Feeds the drawing loader whole, shortened and falsified drawings and checks what it returns and
 * what the log stores or sends. FullDrawing() builds the parts of a good drawing, each test
 * changes one of them, and Drawing() joins them into the bytes for LoadDrawing(). Damage up to the
 * end of the entity list must fail the load with 0, while damage in the bitmap or date codes
 * behind it still gives 1.
 */
#include <gtest/gtest.h>

#include "DocumentLoader.h"
#include "FuncList.h"
#include "TempRoot.h"

namespace {

// The log is shared by the loads within one test, while each load's own lines come back in its
// result.
class BadInputTest : public CTempRootTest {
protected:
    void SetUp() override { m_Root.MakeDir("/filestore"); }
    CDocumentLog m_Log;
};

// One entry for each of the 24 hours, each a letter closed by the byte 0x1e, 48 bytes in all.
std::string Shift()
{
    std::string s;
    for (int h = 0; h < 24; ++h)
        s += "S\x1e";
    return s;
}

// A drawing with every record kind: properties, an event list of several
// kinds, nested groups, the embedded bitmap and all date-code sections.
const char kCorruptBitmap[] = "The mark file contains a corrupt bitmap entity.";

SDrawingParts FullDrawing()
{
    CMarkWriter pause;
    pause.Raw(FuncRecord("DoPause", "G", "Power")).U32(1).I32(10);
    CMarkWriter match;
    // The record ends in eight values, which i % 3 fills with 0, 1, 2, 0, 1, 2, 0, 1, so three
    // different values occur.
    match.Raw(FuncRecord("MatchDigitalState", "", "")).U32(1).I32(5).U32(2).I32(816).I32(0);
    for (int i = 0; i < 8; ++i)
        match.I32(i % 3);
    SDrawingParts p;
    // The event list is binary, so ToLetters() turns it into text that fits a property value.
    p.properties = DrawingProperties({{"ObjectName", "Full"},
                                      {"MarkCount", "3"},
                                      {"OnBeforeMarkSession", ToLetters(FuncList({pause.m_Bytes, match.m_Bytes}))}});
    // Inner sits inside G, so the loader has to read a group within a group.
    Bytes inner = GroupRecord({}, {{"ObjectName", "Inner"}, {"Velocity", "12"}});
    p.entities = EntityList({GroupRecord({inner}, {{"ObjectName", "G"}, {"UseGroupProps", "1"}})});
    p.bitmap = BitmapRecord(40, 3, 0);
    p.dateCodes = DateCodeSections({{"Cut label", "%y2"}}, Shift(), {{"Second", "%m2"}});
    return p;
}

TEST_F(BadInputTest, WholeDrawingLoadsWithEverySection)
{
    SLoadResult r = LoadDrawing(m_Log, Drawing(FullDrawing()));
    ASSERT_EQ(1, r.iResult);
    // The two events are the pause and the match packed into OnBeforeMarkSession.
    EXPECT_EQ(2, r.pDrawing->pDoEventsBeforeSession->m_nFuncs);
    // The index is evaluated only when the check fails, and then there is a first line to show.
    EXPECT_TRUE(r.stored.empty()) << r.stored[0];
}

TEST_F(BadInputTest, CutAtEveryLengthFailsCleanlyOrLoadsWithoutTheRest)
{
    SDrawingParts p = FullDrawing();
    Bytes whole = Drawing(p);
    // The same drawing without bitmap part and date codes ends where the entity list ends, so its
    // length is the border: a cut at listEnd - 1 fails, one at listEnd loads.
    SDrawingParts head = p;
    head.withBitmapPart = false;
    head.dateCodes.clear();
    size_t listEnd = Drawing(head).size();
    for (size_t n = 0; n < whole.size(); ++n) {
        SLoadResult r = LoadDrawing(m_Log, Cut(whole, n));
        // Up to the end of the entity list the drawing is incomplete; after
        // it, the optional sections are left out.
        EXPECT_EQ(n >= listEnd ? 1 : 0, r.iResult) << "cut at " << n;
    }
}

TEST_F(BadInputTest, HugeCountsFailTheirRecord)
{
    struct {
        const char* what;
        SDrawingParts parts;
        // The result expected from the load. Only the date codes lie behind the entity list, so
        // only their false count leaves the drawing loadable.
        int loads;
    } cases[3];
    cases[0] = {"entities", FullDrawing(), 0};
    // The list claims 0x7FFFFFFF entities but holds none, so the loader must not take the count at
    // its word.
    cases[0].parts.entities = EntityList({}, 0x7FFFFFFF);
    cases[1] = {"pairs", FullDrawing(), 0};
    cases[1].parts.properties = DrawingProperties({{"MarkCount", "1"}}, 4, 0x40000000);
    cases[2] = {"date codes", FullDrawing(), 1};
    cases[2].parts.dateCodes = CMarkWriter().I32(0x7FFFFFFF).m_Bytes;
    for (const auto& c : cases)
        EXPECT_EQ(c.loads, LoadDrawing(m_Log, Drawing(c.parts)).iResult) << c.what;

    SDrawingParts funcs = FullDrawing();
    // Here the false count is inside a property value, and it fails the whole drawing as well.
    funcs.properties = DrawingProperties({{"OnAbortSession", ToLetters(FuncList({}, 0x7FFFFFFF))}});
    EXPECT_EQ(0, LoadDrawing(m_Log, Drawing(funcs)).iResult) << "functions";

    SDrawingParts pixels = FullDrawing();
    // The bitmap claims 0x7FFFFFF0 bytes of data, far more than follow.
    pixels.bitmap = BitmapRecord(40, 3, 0x7FFFFFF0);
    SLoadResult r = LoadDrawing(m_Log, Drawing(pixels));
    EXPECT_EQ(1, r.iResult) << "a bitmap too big for the data is skipped with what follows";
    EXPECT_EQ(std::vector<std::string>{kCorruptBitmap}, r.sent);
}

// A corrupt embedded bitmap ends the reading before the date codes; the
// host is told why.
TEST_F(BadInputTest, CorruptEmbeddedBitmapIsToldToTheHost)
{
    // Both node counts, 3 and 5, must be turned down with the same single message.
    for (int nodes : {3, 5}) {
        SDrawingParts p = FullDrawing();
        p.bitmap = BitmapRecord(40, 3, 0, nodes);
        SLoadResult r = LoadDrawing(m_Log, Drawing(p));
        EXPECT_EQ(1, r.iResult) << nodes;
        EXPECT_EQ(std::vector<std::string>{kCorruptBitmap}, r.sent) << nodes;
    }
}

}  // namespace
