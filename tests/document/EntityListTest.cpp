// The entity list as the mark session drives it: which entities one piece
// draws and with which parameters, a group's block swapped in and back,
// the session preparation's mark order and messages on text-kind doubles,
// and the merged motion origin.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DateCodes.h"
#include "DocumentLoader.h"
#include "EntityList.h"
#include "GroupedEntity.h"
#include "MarkLogFile.h"
#include "SysParams.h"
#include "TempRoot.h"
#include "TextFeature.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the list did with the doubles, in order.
struct SDraw {
    // Everything is copied at the moment of drawing, because the list puts an entity's own block
    // back afterwards and a pointer would show the restored values.
    std::string name;
    tagMARKPROPS props;
    int packedPower;
    tagFPOINT moved;  // the sum of the moves it was given so far
    // A steady clock never runs backwards, so differences between draws can be compared with the
    // pass delay.
    Clock::time_point at;
};
// Shared by all doubles, so it shows the order across entities. Tests that mark several times
// clear it in between.
std::vector<SDraw> g_Draws;

struct SSent {
    int level;
    std::string text;
};
std::vector<SSent> g_Sent;

// Takes the place of the log's sender. The level is read from bytes 12 to 15, lowest byte first,
// and the text from byte 20 on. Shorter buffers carry no text and are not recorded. Returning the
// full length reports the whole message as sent.
int CaptureSend(const void* buf, int len, int, int)
{
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    if (len > 20) {
        int level = p[12] | p[13] << 8 | p[14] << 16 | p[15] << 24;
        const char* text = reinterpret_cast<const char*>(p + 20);
        // The length is bounded by the buffer, so a text that fills it without a terminating zero
        // is not read past its end.
        g_Sent.push_back({level, std::string(text, strnlen(text, static_cast<size_t>(len - 20)))});
    }
    return len;
}

// The hooks and drawing every double shares.
template <class Base>
class CDouble : public Base {
public:
    // The members are named through this-> because Base is a template parameter, and without it
    // the compiler would not look them up in the base class.
    CDouble(const char* name, int type, unsigned flags)
    {
        this->m_strObjectName = name;
        this->m_iEntityType = type;
        this->m_dwFlags = flags;
    }
    BOOL WriteEntity(CArchive&) const override { return FALSE; }
    BOOL ReadEntity(CArchive&) override { return FALSE; }
    // Records the draw and returns m_iResult, which a test sets to a value other than 0 to make
    // this entity stop the piece.
    int DrawTranslated() override
    {
        g_Draws.push_back({this->m_strObjectName.m_pData, this->m_MarkProps, this->m_ServoParams.wPower,
                           m_Moved, Clock::now()});
        return m_iResult;
    }
    // Adds up the moves, so a move and its reverse bring the sum back to 0.
    void Translate(const tagFPOINT& d) override
    {
        m_Moved.fX += d.fX;
        m_Moved.fY += d.fY;
    }
    void Reserved() override {}
    // Goes straight to CEntity whatever Base is, so a text double takes its properties in the same
    // way as a shape.
    BOOL SetProperty(const CString& name, const CString& value) override { return CEntity::SetProperty(name, value); }
    CString GetProperty(const CString& name) override { return CEntity::GetProperty(name); }
    // Counts the calls, which shows whether the preparation got as far as the entities' own hooks.
    int OnBeforeMarkSession() override
    {
        ++m_iSessions;
        return 0;
    }
    int OnAfterMarkSession() override { return 0; }
    int OnBeforeMarkPiece() override { return 0; }
    int OnAfterMarkPiece() override { return 0; }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }

    int m_iResult = 0;
    int m_iSessions = 0;
    tagFPOINT m_Moved = {0, 0};
};

typedef CDouble<CEntity> CShape;

// A text kind as the text library will derive it: only the auto-text
// members the list reads.
class CText : public CDouble<CTextFeatureEntity> {
public:
    // from names the entity whose text is copied. uidLabel is the label of a custom date code
    // whose format contains the %L<name> links.
    CText(const char* name, unsigned flags, unsigned autoText, const char* from = "", const char* uidLabel = "")
        : CDouble<CTextFeatureEntity>(name, ENTITY_TYPE_TEXT, flags)
    {
        m_nAutoTextFlags = autoText;
        m_strFromEntity = from;
        m_strAssignUIDFormat = uidLabel;
    }
};

// Fills a list the way its reader does: an array with room for the count.
void Fill(CEntityList& list, const std::vector<CEntity*>& entities)
{
    // Expects a fresh list: the array is replaced while the count goes on from its present value.
    // The tests neither delete the entities nor free the array themselves.
    list.m_arrayEntity = static_cast<CEntity**>(calloc(entities.size(), sizeof(CEntity*)));
    for (CEntity* e : entities)
        list.m_arrayEntity[list.m_nEntities++] = e;
}

std::vector<std::string> Order(const CEntityList& list)
{
    std::vector<std::string> names;
    // An empty slot gets a visible name instead of a null access, so a failed comparison shows
    // where it is.
    for (int i = 0; i < list.m_nEntities; ++i)
        names.push_back(list.m_arrayEntity[i] ? list.m_arrayEntity[i]->m_strObjectName.m_pData : "(empty)");
    return names;
}

std::vector<std::string> DrawnNames()
{
    std::vector<std::string> names;
    for (const SDraw& d : g_Draws)
        names.push_back(d.name);
    return names;
}

// Compares every byte, so a field that no test names is covered as well.
bool SameBlock(const tagMARKPROPS& a, const tagMARKPROPS& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// A root of its own, so that configuration changes never reach the PC's /home.
class EntityListTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        // System parameters are reached through a global object that outlives a test, so this one
        // gets the same value before each.
        GetSysParams()->SetValueFromText("TalPowerAdjust", "1.0");
        g_pMarkLog->SetSendCallback(CaptureSend);
        g_pMarkLog->SetLogLevel(9);  // every line asked to be sent reaches the capture
        // Emptied last, so lines caused by the calls above do not count in a test.
        g_Sent.clear();
        g_Draws.clear();
    }
    CDocumentLog m_Log;
};

TEST_F(EntityListTest, EachEntityIsDrawnByItsOwnFlags)
{
    CEntityList list;
    // The auto-text entity is followed by an unmarked arc, so a flag carried over from one entity
    // to the next would show as an extra draw. "no text kind" has the bit of
    // AUTOTEXT_WITHOUT_MARKING in its entity flags, where it must not be taken for an auto-text
    // flag.
    Fill(list, {new CShape("marked", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT),
                new CShape("unmarked", ENTITY_TYPE_POLYLINE, 0),
                new CText("autotext", 0, AUTOTEXT_WITHOUT_MARKING),
                new CShape("arc after it", ENTITY_TYPE_ARC, 0),
                new CText("plain text", 0, AUTOTEXT_WITHIN_ARRAY),
                new CText("marked text", ENTITY_MARK_OBJECT, 0),
                new CShape("no text kind", ENTITY_TYPE_SPOT, AUTOTEXT_WITHOUT_MARKING),
                new CShape("last", ENTITY_TYPE_ARC, ENTITY_MARK_OBJECT)});
    EXPECT_EQ(0, list.Mark(0, nullptr));
    // "autotext" gets its DrawArray, which steps its text but marks nothing
    // without MarkObject.
    EXPECT_EQ((std::vector<std::string>{"marked", "marked text", "last"}), DrawnNames());
}

TEST_F(EntityListTest, WobbleRuleByType)
{
    // Fill switches wobble off for polylines and arcs but not for texts or groups. Bitmaps, spots
    // and both barcode kinds lose it without being filled.
    const struct {
        int type;
        unsigned flags;
        int wobble;
    } cases[] = {
        {ENTITY_TYPE_POLYLINE, ENTITY_FILLED, 0}, {ENTITY_TYPE_POLYLINE, 0, 1},
        {ENTITY_TYPE_ARC, ENTITY_FILLED, 0},      {ENTITY_TYPE_ARC, 0, 1},
        {ENTITY_TYPE_BITMAP, 0, 0},               {ENTITY_TYPE_BARCODE, 0, 0},
        {ENTITY_TYPE_SPOT, 0, 0},                 {ENTITY_TYPE_2D_BARCODE, 0, 0},
        {ENTITY_TYPE_TEXT, ENTITY_FILLED, 1},     {ENTITY_TYPE_GROUP, ENTITY_FILLED, 1},
        {ENTITY_TYPE_VECTOR_IMPORT, 0, 1},
    };
    // The second round leaves the entities unmarked: the rule changes the block even when nothing
    // is drawn.
    for (unsigned mark : {unsigned(ENTITY_MARK_OBJECT), 0u}) {
        for (const auto& c : cases) {
            CEntityList list;
            CShape* e = new CShape("e", c.type, c.flags | mark);
            e->m_MarkProps.iWobbleOn = 1;
            Fill(list, {e});
            g_Draws.clear();
            EXPECT_EQ(0, list.Mark(0, nullptr));
            EXPECT_EQ(c.wobble, e->m_MarkProps.iWobbleOn) << "type " << c.type << " flags " << c.flags << " mark " << mark;
            if (mark) {
                ASSERT_EQ(1u, g_Draws.size());
                // Checks the recorded copy too, since wobble has to be off before the draw and not
                // just after it.
                EXPECT_EQ(c.wobble, g_Draws[0].props.iWobbleOn) << "drawn with it, type " << c.type;
            }
        }
    }
}

TEST_F(EntityListTest, GroupBlockIsSwappedInAndBackForEveryChild)
{
    CEntityList list;
    CShape* filled = new CShape("filled arc", ENTITY_TYPE_ARC, ENTITY_MARK_OBJECT | ENTITY_FILLED);
    CShape* idle = new CShape("not drawn", ENTITY_TYPE_POLYLINE, 0);
    CShape* line = new CShape("line", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT);
    Fill(list, {filled, idle, line});
    // The children get values that differ from the group's, so a block that is not put back shows
    // up in the comparison below.
    filled->m_MarkProps.iWobbleOn = 1;
    filled->m_MarkProps.fPower = 10;
    // Packed after the change, so the servo parameters saved below belong to the child's own
    // block.
    filled->PackServoParams();
    // This child is never drawn, and its pass count of 4 must come through unchanged all the same.
    idle->m_MarkProps.iMarkPasses = 4;
    line->m_MarkProps.fVelocity = 12;
    line->PackServoParams();
    const tagMARKPROPS own[3] = {filled->m_MarkProps, idle->m_MarkProps, line->m_MarkProps};
    const tagSERVOPARAMS servo[3] = {filled->m_ServoParams, idle->m_ServoParams, line->m_ServoParams};

    tagMARKPROPS group = DefaultMarkProps();
    group.fPower = 50;
    group.iWobbleOn = 1;
    group.iMarkPasses = 3;
    group.iMarkPassDelay = 150;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, list.Mark(1, &group));
    Clock::time_point end = Clock::now();

    // Three passes over the two marked children give six draws. The passes are the outer loop, so
    // both children are drawn before the first one comes round again.
    ASSERT_EQ((std::vector<std::string>{"filled arc", "line", "filled arc", "line", "filled arc", "line"}),
              DrawnNames());
    for (const SDraw& d : g_Draws) {
        tagMARKPROPS want = group;
        // The list runs the three passes itself and hands each child a pass count of 1. With the
        // group's 3 still in the block, a child could repeat every pass on its own.
        want.iMarkPasses = 1;
        // The wobble rule also applies to the swapped-in block: the group asks for wobble, but the
        // filled arc draws without it.
        want.iWobbleOn = d.name == "filled arc" ? 0 : 1;
        EXPECT_TRUE(SameBlock(want, d.props)) << d.name << " draws with the group's block";
        // Swapping the block is not enough, the servo parameters have to be packed from it before
        // the draw. The group's power of 50 packs to 2048.
        EXPECT_EQ(2048, d.packedPower) << d.name;
    }
    CEntity* children[3] = {filled, idle, line};
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(SameBlock(own[k], children[k]->m_MarkProps)) << children[k]->m_strObjectName.m_pData;
        EXPECT_EQ(0, memcmp(&servo[k], &children[k]->m_ServoParams, sizeof(tagSERVOPARAMS)))
            << children[k]->m_strObjectName.m_pData << " is packed from its own block again";
    }
    // Two waits, between the passes and not after the last.
    using std::chrono::milliseconds;
    // Draws 0 and 1 are the first pass, 2 and 3 the second, 4 and 5 the third. The waits therefore
    // lie between 1 and 2 and between 3 and 4, together at least 300 ms.
    EXPECT_GE(g_Draws[2].at - g_Draws[1].at, milliseconds(150));
    EXPECT_GE(g_Draws[4].at - g_Draws[3].at, milliseconds(150));
    // The upper limits show that there is no wait between the children of one pass, nor after the
    // last pass.
    EXPECT_LT(g_Draws[1].at - g_Draws[0].at, milliseconds(150));
    EXPECT_LT(end - g_Draws[5].at, milliseconds(150));
    EXPECT_GE(end - start, milliseconds(300));
}

TEST_F(EntityListTest, NonZeroResultStopsThePieceWithTheBlockBack)
{
    CEntityList list;
    CShape* first = new CShape("first", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT);
    CShape* failing = new CShape("failing", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT);
    CShape* never = new CShape("never", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT);
    // The value comes back from Mark unchanged. The third entity is not drawn and the second pass
    // does not start.
    failing->m_iResult = 7;
    Fill(list, {first, failing, never});
    const tagMARKPROPS own = failing->m_MarkProps;
    tagMARKPROPS group = DefaultMarkProps();
    group.fPower = 80;
    group.iMarkPasses = 2;
    EXPECT_EQ(7, list.Mark(1, &group));
    EXPECT_EQ((std::vector<std::string>{"first", "failing"}), DrawnNames());
    // The early return also has to go through the restore, or the entity would keep the group's
    // power of 80.
    EXPECT_TRUE(SameBlock(own, failing->m_MarkProps));
}

TEST_F(EntityListTest, MissingGroupBlockMarksWithTheEntitiesOwn)
{
    CEntityList list;
    CShape* e = new CShape("e", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT);
    e->m_MarkProps.fPower = 25;
    e->PackServoParams();
    Fill(list, {e});
    // Asking for group parameters without giving a block falls back to the entity's own power of
    // 25.
    EXPECT_EQ(0, list.Mark(1, nullptr));
    ASSERT_EQ(1u, g_Draws.size());
    EXPECT_FLOAT_EQ(25.0f, g_Draws[0].props.fPower);
}

TEST_F(EntityListTest, GroupMarksWithUseGroupProps)
{
    const struct {
        const char* use;
        // With "0" the child draws once with its own 30, and the group's two passes do not apply.
        // With "1" it draws twice with the group's 60.
        float power;
        int draws;
    } cases[] = {{"0", 30, 1}, {"1", 60, 2}};
    for (const auto& c : cases) {
        CGroupedEntity group;
        group.m_strObjectName = "G";
        group.m_dwFlags = ENTITY_MARK_OBJECT;
        ASSERT_TRUE(group.SetProperty("UseGroupProps", c.use));
        ASSERT_TRUE(group.SetProperty("Power", "60"));
        ASSERT_TRUE(group.SetProperty("MarkPasses", "2"));
        CShape* child = new CShape("child", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT);
        child->SetProperty("Power", "30");
        // Taken after the child's power is set, so the last check in the loop compares with the 30
        // and not with the default.
        const tagMARKPROPS own = child->m_MarkProps;
        Fill(*group.m_pChildren, {child});
        g_Draws.clear();
        EXPECT_EQ(0, group.DrawArray()) << c.use;
        ASSERT_EQ(static_cast<size_t>(c.draws), g_Draws.size()) << c.use;
        for (const SDraw& d : g_Draws)
            EXPECT_FLOAT_EQ(c.power, d.props.fPower) << "UseGroupProps " << c.use;
        EXPECT_TRUE(SameBlock(own, child->m_MarkProps)) << c.use;
    }
    EXPECT_EQ(0, CGroupedEntity().m_bUseGroupProps) << "a new group marks with its children's own";
}

TEST_F(EntityListTest, GroupArrayMovesItsChildrenAndBack)
{
    CGroupedEntity group;
    group.m_dwFlags = ENTITY_MARK_OBJECT;
    // Two columns and one row with a spacing of 1.5 give two copies, drawn at offsets 0 and 1.5.
    group.SetProperty("MarkArray", "1");
    group.SetProperty("ArrayColumns", "2");
    group.SetProperty("ArrayRows", "1");
    group.SetProperty("ColumnSpacing", "1.5");
    CShape* child = new CShape("child", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT);
    Fill(*group.m_pChildren, {child});
    EXPECT_EQ(0, group.DrawArray());
    ASSERT_EQ(2u, g_Draws.size());
    EXPECT_FLOAT_EQ(0.0f, g_Draws[0].moved.fX);
    EXPECT_FLOAT_EQ(1.5f, g_Draws[1].moved.fX) << "the second copy one column along";
    EXPECT_FLOAT_EQ(0.0f, g_Draws[1].moved.fY);
    // Without the move back, the next piece would start from the place of the last copy.
    EXPECT_FLOAT_EQ(0.0f, child->m_Moved.fX) << "moved back after each copy";
    EXPECT_FLOAT_EQ(0.0f, child->m_Moved.fY);
}

// The hook takes no arguments, so its count has to live outside the test.
int g_iReloads = 0;
int CountReload()
{
    ++g_iReloads;
    return 0;
}

TEST_F(EntityListTest, MissingFontsReloadOnceBeforeThePiece)
{
    CEntityList list;
    Fill(list, {new CShape("e", ENTITY_TYPE_POLYLINE, ENTITY_MARK_OBJECT)});
    SetReloadNetworkFontsHook(nullptr);
    // Marks the fonts as incomplete. The next Mark has to set the flag back to 1 even when there
    // is no hook to call.
    g_bFontsComplete = 0;
    list.Mark(0, nullptr);
    EXPECT_EQ(1, g_bFontsComplete.load()) << "without a hook the flag returns to 1";
    SetReloadNetworkFontsHook(CountReload);
    g_iReloads = 0;
    list.Mark(0, nullptr);
    EXPECT_EQ(0, g_iReloads) << "fonts complete";
    g_bFontsComplete = 0;
    // The hook does not touch the flag, so it is the list that sets it. The first of these two
    // calls reloads, the second finds the fonts complete.
    list.Mark(0, nullptr);
    list.Mark(0, nullptr);
    EXPECT_EQ(1, g_iReloads);
    EXPECT_EQ(1, g_bFontsComplete.load());
    // The hook is global, and left in place it would be called by later tests.
    SetReloadNetworkFontsHook(nullptr);
}

// One entity of a preparation case: a text kind unless `shape` is set.
struct SSpec {
    // The defaults let a row of the table name only what matters to it: a name alone is a text
    // without auto-text flags.
    const char* name;
    unsigned autoText = 0;
    const char* from = "";
    const char* uidLabel = "";
    bool shape = false;
};

const unsigned kLinked = AUTOTEXT_LINKED;
const unsigned kUid = AUTOTEXT_UID;
const unsigned kAfter = AUTOTEXT_AFTER_OBJECT;

TEST_F(EntityListTest, PreparationOrdersAndMessages)
{
    // The labels are registered before the table runs, because its rows refer to them. The first
    // links to two entities, the second to a name that no list has, and the third lacks the
    // closing >.
    SetCustomDateCode("List UID two", "%L<X>-%L<Y>");
    SetCustomDateCode("List UID missing", "%L<Nobody>");
    SetCustomDateCode("List UID open", "%L<X");
    const char* const kChanged = "The mark order has been changed.";
    const char* const kCircular = "Circular reference in linked entity dependencies";
    // A source that is marked now has to stand ahead of its copy and is moved to the front: P A Q
    // B becomes B P A Q. With two UID sources, U X Y becomes X U Y and then Y X U, reported once.
    // A source that runs after marking has to stand behind, so there the copy moves to the front.
    // A copy without a usable source fails the preparation, while a UID link that leads nowhere is
    // passed over without a message.
    const struct {
        const char* what;
        std::vector<SSpec> list;
        int result;
        std::vector<std::string> order;
        std::vector<SSent> sent;
    } cases[] = {
        {"source behind", {{"A", kLinked, "B"}, {"B", 0}}, 0, {"B", "A"}, {{3, kChanged}}},
        {"source after marking", {{"A", kLinked, "B"}, {"B", kAfter}}, 0, {"A", "B"}, {}},
        {"source ahead", {{"B", 0}, {"A", kLinked, "B"}}, 0, {"B", "A"}, {}},
        {"after-marking source ahead", {{"B", kAfter}, {"A", kLinked, "B"}}, 0, {"A", "B"}, {{3, kChanged}}},
        {"source far behind",
         {{"P", 0}, {"A", kLinked, "B"}, {"Q", 0}, {"B", 0}},
         0,
         {"B", "P", "A", "Q"},
         {{3, kChanged}}},
        {"linked to itself",
         {{"A", kLinked, "A"}},
         1,
         {"A"},
         {{0, "The A entity cannot find the entity A to which it is linked. ."}}},
        {"linked to nothing",
         {{"A", kLinked, "Z"}, {"B", 0}},
         1,
         {"A", "B"},
         {{0, "The A entity cannot find the entity Z to which it is linked. ."}}},
        {"linked to a polyline", {{"A", kLinked, "B"}, {"B", 0, "", "", true}}, 1, {"A", "B"}, {{0, "Invalid Auto Text."}}},
        // Eleven swaps, the last one before the count runs out.
        {"circular", {{"A", kLinked, "B"}, {"B", kLinked, "A"}}, 1, {"B", "A"}, {{0, kCircular}}},
        {"UID sources behind",
         {{"U", kUid, "", "List UID two"}, {"X", 0}, {"Y", 0}},
         0,
         {"Y", "X", "U"},
         {{3, kChanged}}},
        {"UID source ahead runs after marking",
         {{"X", kAfter}, {"U", kUid, "", "List UID two"}, {"Y", kAfter}},
         0,
         {"U", "X", "Y"},
         {{3, kChanged}}},
        {"UID link to nobody", {{"U", kUid, "", "List UID missing"}, {"B", 0}}, 0, {"U", "B"}, {}},
        {"UID link without its end", {{"U", kUid, "", "List UID open"}, {"X", 0}}, 0, {"U", "X"}, {}},
        {"UID with a copy of it",
         {{"U", kUid, "", "List UID two"}, {"C", kLinked, "U"}, {"X", 0}},
         0,
         {"X", "U", "C"},
         {{3, kChanged}}},
    };
    for (const auto& c : cases) {
        CEntityList list;
        // Keeps the entities in the order they were made, since the preparation rearranges the
        // list's own array.
        std::vector<CEntity*> made;
        for (const SSpec& s : c.list)
            made.push_back(s.shape ? static_cast<CEntity*>(new CShape(s.name, ENTITY_TYPE_POLYLINE, 0))
                                   : new CText(s.name, 0, s.autoText, s.from, s.uidLabel));
        Fill(list, made);
        // Drops the lines of the previous case, so the counts below belong to this one.
        g_Sent.clear();
        EXPECT_EQ(c.result, list.OnBeforeMarkSession()) << c.what;
        EXPECT_EQ(c.order, Order(list)) << c.what;
        // Stops the test here on a mismatch, as the loop below indexes both vectors with the same
        // k.
        ASSERT_EQ(c.sent.size(), g_Sent.size()) << c.what;
        for (size_t k = 0; k < c.sent.size(); ++k) {
            EXPECT_EQ(c.sent[k].text, g_Sent[k].text) << c.what;
            EXPECT_EQ(c.sent[k].level, g_Sent[k].level) << c.what;
        }
        // The entities' own hooks run only after a good preparation.
        for (CEntity* e : made) {
            // The counter belongs to the doubles and not to CEntity, so the cast has to match the
            // class that was made. Only CText is given the text type in this table.
            int sessions = e->GetEntityType() == ENTITY_TYPE_TEXT ? static_cast<CText*>(e)->m_iSessions
                                                                   : static_cast<CShape*>(e)->m_iSessions;
            EXPECT_EQ(c.result == 0 ? 1 : 0, sessions) << c.what << " " << e->m_strObjectName.m_pData;
        }
    }
}

TEST_F(EntityListTest, PreparationSetsTheLinks)
{
    CEntityList list;
    CText* copy = new CText("A", 0, kLinked, "B");
    CText* source = new CText("B", 0, 0);
    // The label is not registered by this test, and the preparation still succeeds and sets the
    // members.
    CText* uid = new CText("U", 0, kUid, "", "List UID none");
    Fill(list, {copy, source, uid});
    EXPECT_EQ(0, list.OnBeforeMarkSession());
    EXPECT_EQ(source, copy->m_pLinkedEntity);
    // The text gets the list's own array and not a copy, and the count of 3 includes the text
    // itself.
    EXPECT_EQ(list.m_arrayEntity, uid->m_ppUIDEntities);
    EXPECT_EQ(3, uid->m_nUIDEntities);
}

TEST_F(EntityListTest, MotionOriginsMerge)
{
    // Boxes (left, top, right, bottom): (1, 0, 4, 2) and (0, 1, 3, 3).
    const struct {
        float sine, cosine;
        int direction;
        tagFPOINT first, merged;
    } cases[] = {
        {1.0f, 0.0f, 1, {1, 2}, {0, 3}},   {-1.0f, 0.0f, 3, {1, 0}, {0, 0}}, {0.0f, 1.0f, 0, {4, 0}, {4, 0}},
        {0.0f, -1.0f, 3, {1, 0}, {0, 0}},  {1.0f, 1.0f, 1, {1, 2}, {0, 3}},  {-1.0f, 1.0f, 0, {4, 0}, {3, 0}},
        {0.5f, 0.5f, 4, {1, 0}, {1, 0}},
    };
    for (const auto& c : cases) {
        // Both parameters are handed over as 4-byte floats through a pointer, and have to be set
        // before the direction and the origins are asked for.
        GetSysParams()->SetValue("motion_sine", SPT_FLOAT4, &c.sine);
        GetSysParams()->SetValue("motion_cosine", SPT_FLOAT4, &c.cosine);
        CEntityList list;
        CShape* a = new CShape("a", ENTITY_TYPE_POLYLINE, 0);
        CShape* b = new CShape("b", ENTITY_TYPE_POLYLINE, 0);
        a->m_fObjectLeftPos = 1, a->m_fObjectTopPos = 0, a->m_fObjectRightPos = 4, a->m_fObjectBottomPos = 2;
        b->m_fObjectLeftPos = 0, b->m_fObjectTopPos = 1, b->m_fObjectRightPos = 3, b->m_fObjectBottomPos = 3;
        Fill(list, {a, b});
        EXPECT_EQ(c.direction, a->GetMotionDirection()) << c.sine << " " << c.cosine;
        tagFPOINT p = a->GetMotionOrigin();
        EXPECT_EQ(c.first.fX, p.fX) << c.sine << " " << c.cosine;
        EXPECT_EQ(c.first.fY, p.fY) << c.sine << " " << c.cosine;
        tagFPOINT m = list.GetMotionOrigin();
        EXPECT_EQ(c.merged.fX, m.fX) << c.sine << " " << c.cosine;
        EXPECT_EQ(c.merged.fY, m.fY) << c.sine << " " << c.cosine;
    }
    // The parameters outlive the test, so it ends with a sine of -1 and a cosine of 0 and not with
    // the 0.5 of the last row.
    float minusOne = -1.0f, zero = 0.0f;
    GetSysParams()->SetValue("motion_sine", SPT_FLOAT4, &minusOne);
    GetSysParams()->SetValue("motion_cosine", SPT_FLOAT4, &zero);
}

}  // namespace
