/*
 * Exercises the entity base class and the loader that creates entities by class name. A small
 * probe subclass stands in for a real entity: it hands properties to the base class and records
 * the calls made back to it, so the tests can read packed servo words, array offsets and moves
 * straight from its members. Loader tests build a drawing in memory, load it and compare the
 * result code and the two logs, one of stored lines and one of sent texts. The power adjustment is
 * a system parameter shared by the whole process, so the fixture sets it to 1.0 before each test.
 * The table of entity classes is shared as well, and the test that changes it puts it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "DocumentLoader.h"
#include "EntityFactory.h"
#include "SpotTool.h"
#include "GroupedEntity.h"
#include "SysParams.h"

namespace {

// Matches whole lines, so a message with anything before or after it does not count.
bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// An entity on the classes' pattern that records the offsets it is drawn at.
class CProbeEntity : public CEntity {
public:
    BOOL WriteEntity(CArchive&) const override { return FALSE; }
    BOOL ReadEntity(CArchive& ar) override
    {
        unsigned version = 0;
        // The start of the record has to be read first; if it is refused, the && leaves the
        // property pairs unread. The two constants must agree with the record built in
        // FactoryClassNames.
        return ReadRecordStart(ar, 0x11223344, 1, &version) && ReadPropertyPairs(ar);
    }
    int DrawTranslated() override
    {
        m_Copies.push_back({m_fArrayOffsetX, m_fArrayOffsetY});
        // Gives 9 on the copy whose count equals m_iStopAt and 0 otherwise. The count is at least
        // 1 here, so the default of -1 lets the array run to its end.
        return static_cast<int>(m_Copies.size()) == m_iStopAt ? 9 : 0;
    }
    // Notes the move without carrying it out, so the box in the tracking window stays where it
    // was.
    void Translate(const tagFPOINT& d) override { m_Moved.push_back(d); }
    void Reserved() override {}
    BOOL SetProperty(const CString& name, const CString& value) override
    {
        // The base class gets the name first. What it turns down goes to RefuseProperty, whose
        // "Probe" argument begins the logged line and whose result the caller sees.
        return CEntity::SetProperty(name, value) ? TRUE : RefuseProperty("Probe", name);
    }
    CString GetProperty(const CString& name) override { return CEntity::GetProperty(name); }
    int OnBeforeMarkSession() override { return 0; }
    int OnAfterMarkSession() override { return 0; }
    int OnBeforeMarkPiece() override { return 0; }
    int OnAfterMarkPiece() override { return 0; }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }

    std::vector<tagFPOINT> m_Copies;
    std::vector<tagFPOINT> m_Moved;
    int m_iStopAt = -1;
};

class EntityTest : public ::testing::Test {
protected:
    void SetUp() override { SetAdjust("1.0"); }
    void SetAdjust(const char* v) { GetSysParams()->SetValueFromText("TalPowerAdjust", v); }
    CDocumentLog m_Log;
};

TEST_F(EntityTest, NewEntityPacksItsDefaults)
{
    CProbeEntity e;
    // A reference, so the words are read from the entity itself. They are widened to int below so
    // one vector can compare them all.
    const tagSERVOPARAMS& s = e.m_ServoParams;
    std::vector<int> words = {s.wVelocity,      s.wJumpVelocity,  s.wBreakAngle, s.wPlineStartDelay,
                              s.wPlineEndDelay, s.wIntersegDelay, s.wOffVectorDelay, s.wResolution,
                              s.wMode,          s.wPower,         s.wSpotDuration, s.wFrequency};
    EXPECT_EQ((std::vector<int>{4000, 20000, 3000, 100, 450, 300, 350, 300, 0x40, 0, 0, 20000}), words);
    e.SetProperty("SpotMarkingStyle", "1");
    // Spot marking style 1 adds bit 0x04 to the default 0x40, giving 0x44; style 0 must take just
    // that bit away again.
    EXPECT_EQ(0x44, e.m_ServoParams.wMode);
    e.SetProperty("SpotMarkingStyle", "0");
    EXPECT_EQ(0x40, e.m_ServoParams.wMode);
}

// Values beyond a word's range pack as the nearest end of it, never as the
// wrapped low bits; the fields the marking tests do not reach at the servo.
TEST_F(EntityTest, WordsBeyondTheirRangePackAsTheirLimit)
{
    // Most words here run from 0 to 65535, but the start delay is a signed value kept in an
    // unsigned word: 40000 stops at 32767 (0x7FFF) and -40000 at -32768 (0x8000). A break angle of
    // 700 would fit a word as it stands, so its limit shows that the angle is scaled up before
    // packing, and 2147483647 checks that this scaling does not wrap.
    struct {
        const char* name;
        const char* value;
        uint16_t tagSERVOPARAMS::*word;
        int packed;
    } cases[] = {
        {"IntersegBreakAngle", "700", &tagSERVOPARAMS::wBreakAngle, 65535},
        {"IntersegBreakAngle", "-5", &tagSERVOPARAMS::wBreakAngle, 0},
        {"IntersegBreakAngle", "2147483647", &tagSERVOPARAMS::wBreakAngle, 65535},
        {"PlineStartDelay", "40000", &tagSERVOPARAMS::wPlineStartDelay, 0x7FFF},
        {"PlineStartDelay", "-40000", &tagSERVOPARAMS::wPlineStartDelay, 0x8000},
        {"Resolution", "-5", &tagSERVOPARAMS::wResolution, 0},
        {"Resolution", "70000", &tagSERVOPARAMS::wResolution, 65535},
        {"SpotMarkDuration", "-1", &tagSERVOPARAMS::wSpotDuration, 0},
        {"SpotMarkDuration", "70000", &tagSERVOPARAMS::wSpotDuration, 65535},
        {"PWM Frequency", "-5", &tagSERVOPARAMS::wFrequency, 0},
    };
    for (const auto& c : cases) {
        CProbeEntity e;
        e.SetProperty(c.name, c.value);
        EXPECT_EQ(c.packed, e.m_ServoParams.*c.word) << c.name << "=" << c.value;
    }
    // The stored values stay as they were set.
    CProbeEntity e;
    // Packing limits the word to 0, while the property still reads back as the text's own value.
    e.SetProperty("Resolution", "-5");
    EXPECT_EQ("-5", std::string(e.GetProperty("Resolution").m_pData));
}

TEST_F(EntityTest, PowerWithTalPowerAdjust)
{
    // At 1.0, 50 percent packs as 2048, which is half of 4095 rounded up. An adjustment of 2.5
    // would make 125, above 100, so the power stays 50 and the message is sent; 2.0 makes exactly
    // 100 and is applied. A power of 150 ends at 100 without the message, so the plain range limit
    // is not reported as an adjustment failure.
    struct {
        const char* adjust;
        const char* power;
        float stored;
        int packed;
        bool message;
    } cases[] = {{"1.0", "50", 50.0f, 2048, false},
                 {"2.5", "50", 50.0f, 2048, true},
                 {"2.0", "50", 100.0f, 4095, false},
                 {"1.0", "150", 100.0f, 4095, false},
                 {"1.0", "-20", 0.0f, 0, false}};
    for (const auto& c : cases) {
        // The adjustment takes effect while the power is being set, so it must be in place before
        // SetProperty.
        SetAdjust(c.adjust);
        // Without this, the message from the 2.5 case would still be found in the cases after it.
        m_Log.Clear();
        CProbeEntity e;
        e.SetProperty("Power", c.power);
        EXPECT_EQ(c.stored, e.m_MarkProps.fPower) << c.adjust << " " << c.power;
        EXPECT_EQ(c.packed, e.m_ServoParams.wPower) << c.adjust << " " << c.power;
        EXPECT_EQ(c.message,
                  Has(m_Log.SentTexts(), "TalPowerAdjust exceeds Max.Laser Power. Power Adjustment not applied"));
    }
}

TEST_F(EntityTest, ArrayCopiesAtTheirOffsets)
{
    CProbeEntity e;
    e.SetProperty("MarkArray", "1");
    e.SetProperty("ArrayColumns", "3");
    e.SetProperty("ArrayRows", "2");
    e.SetProperty("ColumnSpacing", "1.0");
    e.SetProperty("RowSpacing", "1.0");
    e.SetProperty("ArrayAngle", "90");
    EXPECT_EQ(0, e.DrawArray());
    // Columns run inside rows, and the first copy sits at the entity's own place. Turned by 90
    // degrees, a column step (1, 0) becomes (0, 1) and a row step (0, 1) becomes (-1, 0), so
    // column 1 of row 1 lands at (-1, 1).
    float expect[][2] = {{0, 0}, {0, 1}, {0, 2}, {-1, 0}, {-1, 1}, {-1, 2}};
    ASSERT_EQ(6u, e.m_Copies.size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(expect[i][0], e.m_Copies[i].fX, 1e-4) << i;
        EXPECT_NEAR(expect[i][1], e.m_Copies[i].fY, 1e-4) << i;
    }
    // The probe compares m_iStopAt with the number of copies held, so the earlier six must go
    // first.
    e.m_Copies.clear();
    e.m_iStopAt = 2;
    // A non-zero result from a copy ends the array and is passed on, leaving two of the six copies
    // drawn.
    EXPECT_EQ(9, e.DrawArray());
    EXPECT_EQ(2u, e.m_Copies.size());
}

TEST_F(EntityTest, BoxEdgeMovesOnlyALoadedEntity)
{
    // Declared before the entity, so the window outlives the object that points to it.
    CTrackingWindow window;
    CProbeEntity e;
    e.m_pTrackingWindow = &window;
    // While loading, the edge is recorded in the window and nothing moves. Afterwards the same
    // property is a request to move: from 1.5 to 2.0 is a shift of 0.5.
    e.m_bLoading = 1;
    e.SetProperty("ObjectLeftPos", "1.5");
    EXPECT_TRUE(e.m_Moved.empty());
    e.m_bLoading = 0;
    e.SetProperty("ObjectLeftPos", "2.0");
    ASSERT_EQ(1u, e.m_Moved.size());
    EXPECT_FLOAT_EQ(0.5f, e.m_Moved[0].fX);
    EXPECT_FLOAT_EQ(1.5f, window.m_fBoxLeft);
    // No right edge was given, so it still holds -9999.
    EXPECT_FLOAT_EQ(-9999.0f, window.m_fBoxRight);
}

TEST_F(EntityTest, UnsupportedNamesAreStoredNotSent)
{
    CProbeEntity e;
    // All these names give 0, but just two leave a line. The comparison minds the case: tag3 is
    // logged and Tag3 is not.
    for (const char* name : {"Foo", "tag3", "Tag3", "", "OffVectorResolution"})
        EXPECT_EQ(0, e.SetProperty(name, "1")) << name;
    std::vector<std::string> stored = m_Log.StoredLines();
    EXPECT_EQ((std::vector<std::string>{
                  "Probe Entity - Property Foo is not supported by this version of firmware",
                  "Probe Entity - Property tag3 is not supported by this version of firmware"}),
              stored);
    EXPECT_TRUE(m_Log.SentTexts().empty());
    EXPECT_STREQ(nullptr, e.GetProperty("OffVectorResolution").m_pData);
}

TEST_F(EntityTest, FullEllipseExtentsMatchTheClosedForm)
{
    for (float phi : {0.0f, 20.0f, 45.0f, 75.0f, 130.0f}) {
        tagARCPARAMS arc = {{0, 0}, {1.0f, 2.0f}, 1.5f, 0.5f, 0.0f, 360.0f, phi};
        tagFBOX box = CEntity::CalcArcExtents(arc, 0);
        double r = phi * M_PI / 180.0;
        // Half the width of an ellipse turned by phi is sqrt(a²cos² + b²sin²), with a = 1.5 and b
        // = 0.5; the half height swaps sine and cosine. At 0 degrees that gives 1.5 and 0.5, so
        // the box runs from -0.5 to 2.5 across and from 1.5 to 2.5 down.
        double hw = std::sqrt(1.5 * 1.5 * std::cos(r) * std::cos(r) + 0.25 * std::sin(r) * std::sin(r));
        double hh = std::sqrt(1.5 * 1.5 * std::sin(r) * std::sin(r) + 0.25 * std::cos(r) * std::cos(r));
        EXPECT_NEAR(1.0 - hw, box.fLeft, 1e-4) << phi;
        EXPECT_NEAR(1.0 + hw, box.fRight, 1e-4) << phi;
        // The top is the smaller y.
        EXPECT_NEAR(2.0 - hh, box.fTop, 1e-4) << phi;
        EXPECT_NEAR(2.0 + hh, box.fBottom, 1e-4) << phi;
    }
}

TEST_F(EntityTest, FactoryClassNames)
{
    // A null message means that the load must fail without leaving a stored line.
    struct {
        Bytes entity;
        const char* message;
    } cases[] = {{PlainEntityRecord("Velocity", 0, 1, {}), nullptr},
                 {PlainEntityRecord("FooEntity", 0, 1, {}), nullptr},
                 {PlainEntityRecord("PolylineEntity", 0, 1, {}), nullptr},
                 {GroupRecord({}, {}, 2), "Incompatible Mark File Entity Version, got:2, expected: <=1, name:Un-named"}};
    for (const auto& c : cases) {
        SDrawingParts p;
        p.entities = EntityList({c.entity});
        SLoadResult r = LoadDrawing(m_Log, Drawing(p));
        EXPECT_EQ(0, r.iResult);
        if (c.message)
            EXPECT_TRUE(Has(r.sent, c.message));
        else
            EXPECT_TRUE(r.stored.empty());
    }
    {
        // The spot class is lent to the probe and given back, whatever fails.
        struct SRestoreSpot {
            // Runs on leaving the block, even when an ASSERT returns early, so later loads get the
            // real spot class back.
            ~SRestoreSpot() { RegisterEntityClass(ENTITY_CLASS_SPOT, []() -> CEntity* { return new CSpotToolEntity; }); }
        } restore;
        ASSERT_TRUE(RegisterEntityClass(ENTITY_CLASS_SPOT, [] () -> CEntity* { return new CProbeEntity; }));
        SDrawingParts p;
        // The record names the spot class but carries the probe's own start values, since the
        // probe is what will read it.
        p.entities = EntityList({PlainEntityRecord("SpotEntity", 0x11223344, 1, {{"ObjectName", "S"}, {"Foo", "1"}})});
        SLoadResult r = LoadDrawing(m_Log, Drawing(p));
        // A property that is not supported is logged and does not fail the load.
        EXPECT_EQ(1, r.iResult);
        EXPECT_TRUE(Has(r.stored, "Probe Entity - Property Foo is not supported by this version of firmware"));
    }
    SDrawingParts spot;
    spot.entities = EntityList({SpotRecord(2, {{0, 0}}, {})});
    SLoadResult r = LoadDrawing(m_Log, Drawing(spot));
    ASSERT_EQ(1, r.iResult);
    // Checks that the lent class really came back, so it has to stand after the block above.
    EXPECT_NE(nullptr, dynamic_cast<CSpotToolEntity*>(r.pDrawing->m_EntityList.m_arrayEntity[0]));
}

}  // namespace
