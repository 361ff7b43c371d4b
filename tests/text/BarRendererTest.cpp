// The bar renderers through the engine and the servo stand-in: the bars
// read back from the packets match an independent encoder's modules, an
// image of them decodes with an independent reader, and the geometry,
// inverted mode, serpentine, abort and window path show in the lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BarCode128.h"
#include "BarCode3of9.h"
#include "BarCodeI2of5.h"
#include "BarTestTools.h"
#include "TrackingWindow.h"

namespace {

enum EStyle { CODE39 = 4, CODE39_FULL = 5, I2OF5 = 6, C128_AUTO = 7, UCC128 = 13, C128_A = 18, C128_B = 19, C128_C = 20 };

const float kPitch = 1.0f / 300.0f;
const uint32_t kRatio3 = 2u << BARCODE_RATIO_SHIFT;

CString Text(const std::string& s) { return CString(s.data(), static_cast<int>(s.size())); }

// Run widths scaled to lines, as text so that a difference shows in full.
std::string Joined(const std::vector<int>& runs, int factor = 1)
{
    std::string s;
    for (int r : runs)
        s += std::to_string(r * factor) + " ";
    return s;
}

class CBarRendererTest : public CBarTest {
protected:
    // Encodes and draws one pass; false when the encoder refused the data.
    bool Draw(int style, const std::string& data, const SBarSettings& s, int* pResult = nullptr)
    {
        CBarRenderer renderer(*m_pEngine, s);
        int result = 0;
        SymbolValueString symbols;
        ElementPattern elements;
        const bool check = (s.dwBarcodeFlags & BARCODE_CHECKSUM) != 0;
        bool encoded = false;
        switch (style) {
        case CODE39:
        case CODE39_FULL:
            encoded = EncodeCode39(Text(data), style == CODE39_FULL, check, elements);
            break;
        case I2OF5:
            encoded = EncodeI2of5(Text(data), check, elements);
            break;
        case C128_AUTO:
            encoded = EncodeCode128Auto(Text(data), symbols);
            break;
        case C128_A:
            encoded = EncodeCode128A(Text(data), symbols);
            break;
        case C128_B:
            encoded = EncodeCode128B(Text(data), symbols);
            break;
        case C128_C:
            encoded = EncodeCode128C(Text(data), symbols);
            break;
        case UCC128:
            encoded = EncodeUccEan128(Text(data), check, symbols);
            break;
        }
        if (encoded)
            result = style <= I2OF5 ? renderer.DrawBarPattern(elements) : renderer.DrawCode128(symbols);
        // A jump away closes the last marked chain, whose end dwell then
        // belongs to this symbol's packets.
        m_pEngine->LineTo(s.params, 0.0f, 0.0f, 0);
        if (pResult)
            *pResult = result;
        return encoded;
    }
    // The pitch vector of the lines at a rotation and mirror flags.
    static SPointF Pitch(int rotation, uint32_t flags)
    {
        SPointF p = rotation == 0 ? SPointF{kPitch, 0} : rotation == 90 ? SPointF{0, kPitch}
                  : rotation == 180 ? SPointF{-kPitch, 0} : SPointF{0, -kPitch};
        if (flags & BARCODE_MIRROR_X)
            p.fX = -p.fX;
        if (flags & BARCODE_MIRROR_Y)
            p.fY = -p.fY;
        return p;
    }
};

struct SZintCase {
    int style;
    std::string data;
    uint32_t flags;
    int zintSymbology;
    int narrowLines;
};

TEST_F(CBarRendererTest, BarsMatchZintInNarrowUnits)
{
    const SZintCase cases[] = {
        {C128_B, "ABC", 0, 60, 6},
        {C128_B, "Hi, 12!", 0, 60, 6},
        {C128_B, "~`{}|", 0, 60, 6},
        {CODE39, "AB", 0, 8, 5},
        {CODE39, "CODE-39 $/+%.", 0, 8, 5},
        {CODE39, "0123456789", 0, 8, 5},
        {CODE39_FULL, "a", 0, 9, 5},
        {CODE39_FULL, "Fa@{", 0, 9, 5},
        {I2OF5, "123456", kRatio3, 3, 5},
        {I2OF5, "9081726354", kRatio3, 3, 5},
    };
    for (const SZintCase& c : cases) {
        const std::string zint = ZintModules(c.zintSymbology, c.data, m_Root.Path() + "/zint.out");
        ASSERT_FALSE(zint.empty()) << "zint did not run";
        ASSERT_TRUE(Draw(c.style, c.data, Settings(2.5f, 0, c.flags))) << c.data;
        EXPECT_EQ(Joined(Runs(zint), c.narrowLines), Joined(RunsInLines(MarkedLines(), Pitch(0, 0)))) << c.data;
    }
}

struct SDecodeCase {
    int style;
    std::string data;
    uint32_t flags;
    std::string format;
    std::string expected;
};

TEST_F(CBarRendererTest, MarkedSymbolsDecode)
{
    const std::string kTab = "\x09";
    const SDecodeCase cases[] = {
        {C128_AUTO, "AB12CD", 0, "Code128", "AB12CD"},
        {C128_AUTO, "x" + kTab + "Y12345z", 0, "Code128", "x" + kTab + "Y12345z"},
        {C128_A, "CODE A" + kTab, 0, "Code128", "CODE A" + kTab},
        {C128_B, "set b", 0, "Code128", "set b"},
        {C128_C, "123456", 0, "Code128", "123456"},
        {C128_C, "12345", 0, "Code128", "012345"},
        {CODE39, "AB", 0, "Code39", "AB"},
        {CODE39, "AB", BARCODE_CHECKSUM, "Code39", "ABL"},
        // The reader has no full-ASCII switch: it gives the pair's characters.
        {CODE39_FULL, "a", 0, "Code39", "+A"},
        {CODE39_FULL, "a", BARCODE_CHECKSUM, "Code39", "+A8"},
        {I2OF5, "123456", 0, "ITF", "123456"},
        {I2OF5, "12345", BARCODE_CHECKSUM | kRatio3, "ITF", "123457"},
    };
    for (const SDecodeCase& c : cases) {
        ASSERT_TRUE(Draw(c.style, c.data, Settings(2.5f, 0, c.flags))) << c.data;
        std::string image = WriteImage(MarkedLines(), kPitch, "symbol", false);
        EXPECT_EQ(c.expected, Decode(image, c.format)) << c.data;
    }
}

TEST_F(CBarRendererTest, SymbolsDecodeAtEveryRotationAndMirror)
{
    const SDecodeCase symbols[] = {
        {C128_AUTO, "Ab12", 0, "Code128", "Ab12"},
        {CODE39, "R90", 0, "Code39", "R90"},
        {I2OF5, "246810", 0, "ITF", "246810"},
    };
    for (const SDecodeCase& c : symbols)
        for (int rotation : {0, 90, 180, 270})
            for (uint32_t mirror : std::vector<uint32_t>{0u, BARCODE_MIRROR_X, BARCODE_MIRROR_Y}) {
                ASSERT_TRUE(Draw(c.style, c.data, Settings(2.0f, rotation, c.flags | mirror)));
                std::string image = WriteImage(MarkedLines(), kPitch, "turned", false);
                EXPECT_EQ(c.expected, Decode(image, c.format)) << c.data << " at " << rotation << " mirror " << mirror;
            }
}

TEST_F(CBarRendererTest, InvertedSymbolsDecodeFromTheNegatedImage)
{
    const SDecodeCase symbols[] = {
        {C128_AUTO, "Inv 42", 0, "Code128", "Inv 42"},
        {CODE39, "INV", 0, "Code39", "INV"},
        {I2OF5, "135790", 0, "ITF", "135790"},
    };
    for (const SDecodeCase& c : symbols) {
        SBarSettings s = Settings(2.5f, 0, c.flags | BARCODE_INVERTED);
        // The reader wants ten narrow widths of quiet zone before an ITF start.
        if (c.style == I2OF5)
            s.fQuietZone = 0.25f;
        ASSERT_TRUE(Draw(c.style, c.data, s));
        std::string image = WriteImage(MarkedLines(), kPitch, "inverted", true);
        EXPECT_EQ(c.expected, Decode(image, c.format)) << c.data;
    }
}

TEST_F(CBarRendererTest, InvertedCode39MarksQuietZonesAndSpaces)
{
    SBarSettings s = Settings(2.0f, 0, 0);
    ASSERT_TRUE(Draw(CODE39, "AB", s));
    const std::vector<int> normal = RunsInLines(MarkedLines(), Pitch(0, 0));
    s.dwBarcodeFlags = BARCODE_INVERTED;
    ASSERT_TRUE(Draw(CODE39, "AB", s));
    // 30 quiet-zone lines at each end; the first element starts on the last
    // leading quiet-zone line, so the first open bar is one line narrower.
    std::vector<int> expected = {30, normal[0] - 1};
    expected.insert(expected.end(), normal.begin() + 1, normal.end());
    expected.push_back(30);
    EXPECT_EQ(expected, RunsInLines(MarkedLines(), Pitch(0, 0)));
}

TEST_F(CBarRendererTest, Code128ModulesAreSixLinesOneThreeHundredthApart)
{
    SBarSettings s = Settings(2.0f, 0, 0);
    ASSERT_TRUE(Draw(C128_B, "A", s));
    std::vector<SMarkLine> lines = MarkedLines();
    ASSERT_FALSE(lines.empty());
    // Start B begins with a bar of two modules: 12 lines from minX.
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(s.fMinX + i * kPitch, lines[i].ptFrom.fX, 1e-4f) << i;
        EXPECT_NEAR(s.fMinY, lines[i].ptFrom.fY, 1e-4f);
        EXPECT_NEAR(s.fMinY + s.fHeight, lines[i].ptTo.fY, 1e-4f);
    }
    EXPECT_NEAR(s.fMinX + 18 * kPitch, lines[12].ptFrom.fX, 1e-4f);  // after one space module
}

TEST_F(CBarRendererTest, FirstBarLineFollowsRotationAndMirror)
{
    const float H = 0.25f, T = 0.2f;
    struct SFirst {
        int rotation;
        uint32_t flags;
        int style;
        float x0, y0, x1, y1;  // the first line
        SPointF step;
    };
    SBarSettings base = Settings(2.0f, 90, 2u << BARCODE_TEXT_WHERE_SHIFT);
    const float minX = base.fMinX, minY = base.fMinY, maxX = base.fMaxX;
    const SFirst cases[] = {
        // Rotation 90, text position 2: from (maxX, minY) to (maxX - H, minY), stepping +y.
        {90, 2u << BARCODE_TEXT_WHERE_SHIFT, C128_AUTO, maxX, minY, maxX - H, minY, {0, kPitch}},
        {90, 2u << BARCODE_TEXT_WHERE_SHIFT, CODE39, maxX, minY, maxX - H, minY, {0, kPitch}},
        // Text on the low side: the element renderer puts the bars beside the text band.
        {90, 5u << BARCODE_TEXT_WHERE_SHIFT, CODE39, maxX - T, minY, maxX - T - H, minY, {0, kPitch}},
        {90, 5u << BARCODE_TEXT_WHERE_SHIFT, C128_AUTO, minX + H, minY, minX, minY, {0, kPitch}},
    };
    for (const SFirst& c : cases) {
        SBarSettings s = Settings(2.0f, c.rotation, c.flags);
        ASSERT_TRUE(Draw(c.style, "A1", s));
        std::vector<SMarkLine> lines = MarkedLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NEAR(c.x0, lines[0].ptFrom.fX, 1e-4f) << c.style << " " << c.flags;
        EXPECT_NEAR(c.y0, lines[0].ptFrom.fY, 1e-4f) << c.style << " " << c.flags;
        EXPECT_NEAR(c.x1, lines[0].ptTo.fX, 1e-4f) << c.style << " " << c.flags;
        EXPECT_NEAR(c.y1, lines[0].ptTo.fY, 1e-4f) << c.style << " " << c.flags;
        EXPECT_NEAR(c.step.fX, lines[1].ptFrom.fX - lines[0].ptFrom.fX, 1e-4f);
        EXPECT_NEAR(c.step.fY, lines[1].ptFrom.fY - lines[0].ptFrom.fY, 1e-4f);
    }
    // Mirror X at rotation 0: the symbol starts at maxX and steps in -x.
    SBarSettings s = Settings(2.0f, 0, BARCODE_MIRROR_X);
    ASSERT_TRUE(Draw(CODE39, "A", s));
    std::vector<SMarkLine> lines = MarkedLines();
    EXPECT_NEAR(s.fMaxX, lines[0].ptFrom.fX, 1e-4f);
    EXPECT_NEAR(-kPitch, lines[1].ptFrom.fX - lines[0].ptFrom.fX, 1e-4f);
}

TEST_F(CBarRendererTest, BiDirectionalRasterRunsEverySecondLineBack)
{
    SBarSettings s = Settings(2.0f, 0, 0);
    s.bBiDirectional = true;
    ASSERT_TRUE(Draw(CODE39, "AB", s));
    std::vector<SMarkLine> lines = MarkedLines();
    ASSERT_GT(lines.size(), 10u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const float base = s.fMinY, far = s.fMinY + s.fHeight;
        EXPECT_NEAR(i % 2 == 0 ? base : far, lines[i].ptFrom.fY, 1e-4f) << i;
        EXPECT_NEAR(i % 2 == 0 ? far : base, lines[i].ptTo.fY, 1e-4f) << i;
    }
    // The same bars as without the serpentine.
    std::vector<int> serpentine = RunsInLines(lines, Pitch(0, 0));
    s.bBiDirectional = false;
    ASSERT_TRUE(Draw(CODE39, "AB", s));
    EXPECT_EQ(RunsInLines(MarkedLines(), Pitch(0, 0)), serpentine);
}

TEST_F(CBarRendererTest, AbortEndsWithinOneElementOrCharacter)
{
    SetAbortFlag(1);
    int result = 0;
    ASSERT_TRUE(Draw(CODE39, "ABCDEF", Settings(2.0f, 0, 0), &result));
    EXPECT_NE(0, result);
    EXPECT_LE(MarkedLines().size(), 10u);  // at most one wide element
    ASSERT_TRUE(Draw(C128_B, "ABCDEF", Settings(2.0f, 0, 0), &result));
    EXPECT_NE(0, result);
    EXPECT_LE(MarkedLines().size(), 6u * 4u);  // Start B holds four bar modules
    SetAbortFlag(0);
    ASSERT_TRUE(Draw(C128_B, "ABCDEF", Settings(2.0f, 0, 0), &result));
    EXPECT_EQ(0, result);
}

TEST_F(CBarRendererTest, CopiesMoveByTheArrayOffset)
{
    SBarSettings s = Settings(2.0f, 0, 0);
    ASSERT_TRUE(Draw(CODE39, "A", s));
    std::vector<SMarkLine> first = MarkedLines();
    s.fOffsetX = 0.5f;
    s.fOffsetY = 0.75f;
    ASSERT_TRUE(Draw(CODE39, "A", s));
    std::vector<SMarkLine> copy = MarkedLines();
    ASSERT_EQ(first.size(), copy.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_NEAR(first[i].ptFrom.fX + 0.5f, copy[i].ptFrom.fX, 1e-4f);
        EXPECT_NEAR(first[i].ptFrom.fY + 0.75f, copy[i].ptFrom.fY, 1e-4f);
    }
}

TEST_F(CBarRendererTest, WindowPathMarksWhatLiesInsideTheWindow)
{
    SBarSettings s = Settings(2.0f, 0, 0);
    ASSERT_TRUE(Draw(C128_AUTO, "W1", s));
    std::vector<SMarkLine> plain = MarkedLines();
    // A band along x that holds the whole symbol, moved by its offset.
    CTrackingWindow w;
    w.m_nDirection = 0;
    w.m_ptCorner1 = {-2.0f, 2.0f};
    w.m_ptCorner2 = {2.0f, -2.0f};
    w.m_ptOffset = {0.25f, 0.0f};
    s.pWindow = &w;
    ASSERT_TRUE(Draw(C128_AUTO, "W1", s));
    std::vector<SMarkLine> windowed = MarkedLines();
    ASSERT_EQ(plain.size(), windowed.size());
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_NEAR(plain[i].ptFrom.fX + 0.25f, windowed[i].ptFrom.fX, 1e-4f) << i;
    // A band that ends halfway along the symbol keeps only the bars before it.
    w.m_ptCorner2.fX = s.fMinX + 0.5f * (plain.back().ptFrom.fX - s.fMinX);
    ASSERT_TRUE(Draw(C128_AUTO, "W1", s));
    std::vector<SMarkLine> half = MarkedLines();
    EXPECT_LT(half.size(), plain.size());
    EXPECT_GT(half.size(), 0u);
    for (const SMarkLine& l : half)
        EXPECT_LE(l.ptFrom.fX - 0.25f, w.m_ptCorner2.fX + 1e-4f);
}

TEST_F(CBarRendererTest, SettingsWithoutAGeometryDrawNothing)
{
    SBarSettings s = Settings(2.0f, 45, 0);
    CBarRenderer turned(*m_pEngine, s);
    EXPECT_FALSE(turned.CanDraw(false));
    EXPECT_FALSE(turned.CanDraw(true));
    ASSERT_TRUE(Draw(C128_B, "A", s));
    EXPECT_TRUE(MarkedLines().empty());

    s = Settings(2.0f, 0, 3u << BARCODE_RATIO_SHIFT);
    CBarRenderer noRatio(*m_pEngine, s);
    EXPECT_TRUE(noRatio.CanDraw(false));
    EXPECT_FALSE(noRatio.CanDraw(true));
    ASSERT_TRUE(Draw(CODE39, "A", s));
    EXPECT_TRUE(MarkedLines().empty());

    // A thin width below one line pitch: no bar lines at all.
    s = Settings(2.0f, 0, 0);
    s.fThinWidth = 0.002f;
    ASSERT_TRUE(Draw(CODE39, "A", s));
    ASSERT_TRUE(Draw(C128_B, "A", s));
    EXPECT_TRUE(MarkedLines().empty());
}

}  // namespace
