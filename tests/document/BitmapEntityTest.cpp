// The bitmap entity read from mark files around BMPs that Pillow wrote and
// marked through the real engine on the servo stand-in: lit runs over the
// 0 bits, grey powers by level, the line orders, the record refusals and
// the rotation word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BitmapEntity.h"
#include "GraphicTestTools.h"
#include "RunCapture.h"
#include "SysParams.h"

namespace {

const float kLeft = 0.5f, kTop = 0.5f;
const int kDpi = 100;
const float kPitch = 1.0f / kDpi;
const char kCorrupt[] = "The mark file contains a corrupt bitmap entity.";
const char kColour[] = "The file cannot be loaded because a color bitmap is present in the mark file.";

// A picture as text rows, top row first: '0' black (marked), '1' white.
using Picture = std::vector<std::string>;

const Picture kPicture = {
    "0000111100001111",
    "1111111100000000",
    "0110011001100110",
    "1111111111111111",
};

class BitmapEntityTest : public CGraphicEntityTest {
protected:
    // Pillow's BMP of the picture (mode 1) or of grey levels (mode L).
    Bytes Bmp(const std::string& mode, int w, int h, const std::string& values)
    {
        const std::string out = m_Root.Path() + "/test.bmp";
        std::string said;
        EXPECT_EQ(0, RunCapture({TALVEX_PYTHON3, TALVEX_MAKE_TEST_BMP, out, mode, std::to_string(w), std::to_string(h),
                                 values},
                                m_Root.Path() + "/make_bmp.out", said))
            << mode << " " << w << "x" << h;
        std::ifstream in(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Bytes Bmp(const Picture& p)
    {
        std::string values;
        for (const std::string& row : p)
            values += row;
        return Bmp("1", static_cast<int>(p[0].size()), static_cast<int>(p.size()), values);
    }
    // The record over a box of one pixel per 1/100 inch.
    SBitmapEntityParts Parts(const Bytes& bmp, int w, int h, Pairs more = {})
    {
        SBitmapEntityParts parts;
        parts.bmp = bmp;
        parts.pairs = {{"MarkObject", "1"}, {"Power", "50"}, {"Resolution", std::to_string(kDpi)}};
        parts.pairs.insert(parts.pairs.end(), more.begin(), more.end());
        parts.left = kLeft;
        parts.top = kTop;
        parts.right = kLeft + static_cast<float>(w) * kPitch;
        parts.bottom = kTop + static_cast<float>(h) * kPitch;
        return parts;
    }
    SLoadResult LoadRecord(const SBitmapEntityParts& parts) { return Load({BitmapEntityRecord(parts)}); }
    // Powers of the powered vectors of the packets, in order.
    static std::vector<int> Powers(const std::vector<SPacketView>& packets)
    {
        std::vector<int> powers;
        for (const SPacketView& p : packets)
            if ((p.iCommand & 0xF8) == 0 && p.iPower != 0)
                powers.push_back(p.iPower);
        return powers;
    }
    float Tol() const { return 2.5f / m_pEngine->m_fCountsPerInchX; }
    // The strokes of one mark. The laser's end delay of a mark goes out
    // with the next move: a jump home sends it before the next case.
    std::vector<SPacketView> MarkPackets(SLoadResult& r)
    {
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        std::vector<SPacketView> packets = Taken();
        m_pEngine->LineTo(GenParams(), 0, 0, 0);
        Strokes(Taken());
        return packets;
    }
    std::vector<SStroke> MarkAlone(SLoadResult& r) { return Strokes(MarkPackets(r)); }
};

// The lit runs of a picture: rows (or columns) in order, each run from the
// edge of its first 0 pixel to the far edge of its last one.
struct SRun {
    float fFrom, fTo, fAt;  // along the line, and the line's position
};
std::vector<SRun> RunsOf(const Picture& p, bool columns)
{
    std::vector<SRun> runs;
    const int lines = columns ? static_cast<int>(p[0].size()) : static_cast<int>(p.size());
    const int n = columns ? static_cast<int>(p.size()) : static_cast<int>(p[0].size());
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int k) { return columns ? p[static_cast<size_t>(k)][static_cast<size_t>(line)]
                                              : p[static_cast<size_t>(line)][static_cast<size_t>(k)]; };
        for (int k = 0; k < n; ++k) {
            if (at(k) != '0')
                continue;
            int end = k;
            while (end < n && at(end) == '0')
                ++end;
            const float origin = columns ? kTop : kLeft, base = columns ? kLeft : kTop;
            runs.push_back(SRun{origin + k * kPitch, origin + end * kPitch, base + line * kPitch});
            k = end;
        }
    }
    return runs;
}

TEST_F(BitmapEntityTest, OneBitRowsAndColumnsLightExactlyTheZeroBits)
{
    for (bool columns : {false, true}) {
        SLoadResult r = LoadRecord(Parts(Bmp(kPicture), 16, 4, {{"RasterScanDir", columns ? "1" : "0"}}));
        ASSERT_EQ(1, r.iResult) << columns;
        const std::vector<SStroke> strokes = Mark(r);
        const std::vector<SRun> runs = RunsOf(kPicture, columns);
        ASSERT_EQ(runs.size(), strokes.size()) << columns;
        for (size_t i = 0; i < runs.size(); ++i) {
            const SPointF a = strokes[i].First(), b = strokes[i].Last();
            const float from = columns ? a.fY : a.fX, to = columns ? b.fY : b.fX;
            EXPECT_NEAR(runs[i].fFrom, from, Tol()) << columns << " run " << i;
            EXPECT_NEAR(runs[i].fTo, to, Tol()) << columns << " run " << i;
            EXPECT_NEAR(runs[i].fAt, columns ? a.fX : a.fY, Tol()) << columns << " run " << i;
            EXPECT_NEAR(runs[i].fAt, columns ? b.fX : b.fY, Tol()) << columns << " run " << i;
        }
    }
}

// Bidirectional rows: the row of pixels 0-15 is walked W, -W, W, -W.
TEST_F(BitmapEntityTest, BidirectionalRowsAlternate)
{
    const Picture p = {"0000000000000000", "0000000000000000", "0000000000000000", "0000000000000000"};
    SLoadResult r = LoadRecord(Parts(Bmp(p), 16, 4, {{"BiDirectionalRaster", "1"}}));
    ASSERT_EQ(1, r.iResult);
    const std::vector<SStroke> strokes = Mark(r);
    ASSERT_EQ(4u, strokes.size());
    for (size_t k = 0; k < 4; ++k) {
        const bool forward = k % 2 == 0;
        EXPECT_NEAR(forward ? kLeft : kLeft + 0.16f, strokes[k].First().fX, Tol()) << k;
        EXPECT_NEAR(forward ? kLeft + 0.16f : kLeft, strokes[k].Last().fX, Tol()) << k;
    }
}

// Random order marks every row once, not in order; the shuffle follows the
// process's generator.
TEST_F(BitmapEntityTest, RandomOrderMarksEveryRowOnce)
{
    Picture p(8, "1111111111111111");
    for (size_t k = 0; k < p.size(); ++k)
        p[k][k] = '0';
    SLoadResult r = LoadRecord(Parts(Bmp(p), 16, 8, {{"Randomize", "1"}}));
    ASSERT_EQ(1, r.iResult);
    srand(14);
    const std::vector<SStroke> strokes = Mark(r);
    ASSERT_EQ(8u, strokes.size());
    std::vector<int> rows;
    for (const SStroke& s : strokes) {
        const int row = static_cast<int>((s.First().fY - kTop) / kPitch + 0.5f);
        EXPECT_NEAR(kLeft + row * kPitch, s.First().fX, Tol()) << row;
        rows.push_back(row);
    }
    std::vector<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), sorted);
    EXPECT_NE(sorted, rows);
}

// An 8-bit image is always marked in grey dots with the levels inverted:
// black at the far end of the range above the threshold, white at the
// threshold itself.
TEST_F(BitmapEntityTest, GreyLevelsTakeTheirPowersAboveThePowerThreshold)
{
    const int levels[4] = {0, 64, 128, 255};
    for (const char* threshold : {"10", "25"}) {
        SLoadResult r = LoadRecord(Parts(Bmp("L", 4, 1, "0,64,128,255"), 4, 1, {{"PowerThreshold", threshold}}));
        ASSERT_EQ(1, r.iResult) << threshold;
        CBitmapEntity* b = Entity<CBitmapEntity>(r);
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        const std::vector<int> got = Powers(Taken());
        const int power = b->m_ServoParams.wPower;
        const int floor = static_cast<int>(atof(threshold) * 40.96 + 0.5);
        std::vector<int> expected;
        for (int level : levels)
            expected.push_back(floor + (power - floor) * (255 - level) / 256);
        EXPECT_EQ(expected, got) << threshold;
        EXPECT_EQ(2, b->m_iScanType);
        EXPECT_EQ(0x6000, b->m_ServoParams.wMode & 0x6000);
    }
}

// ScanType 2 on a 1-bit image: dots at full power exactly on the 0 bits,
// never read as grey bytes and never inverted.
TEST_F(BitmapEntityTest, OneBitImageInGreyScanIsMarkedAsDots)
{
    for (const char* setting : {"ScanType", "MonoConversion"}) {
        SLoadResult r = LoadRecord(Parts(Bmp(kPicture), 16, 4, {{setting, setting[0] == 'S' ? "2" : "3"}}));
        ASSERT_EQ(1, r.iResult) << setting;
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        const std::vector<SPacketView> packets = Taken();
        int zeros = 0;
        for (const std::string& row : kPicture)
            zeros += static_cast<int>(std::count(row.begin(), row.end(), '0'));
        const std::vector<int> powers = Powers(packets);
        ASSERT_EQ(static_cast<size_t>(zeros), powers.size()) << setting;
        const int power = Entity<CBitmapEntity>(r)->m_ServoParams.wPower;
        for (int p : powers)
            EXPECT_EQ(power, p) << setting;
    }
}

// A version-4 record's rotation word turns the image as it is read.
TEST_F(BitmapEntityTest, RotationWordTurnsTheImage)
{
    for (int degrees : {90, 180, 270}) {
        SBitmapEntityParts parts = Parts(Bmp(kPicture), 16, 4);
        parts.rotation = degrees;
        SLoadResult r = LoadRecord(parts);
        ASSERT_EQ(1, r.iResult) << degrees;
        const CBitmapEntity* b = Entity<CBitmapEntity>(r);
        const int w = 16, h = 4;
        const bool quarter = degrees != 180;
        ASSERT_EQ(quarter ? h : w, b->m_nWidth) << degrees;
        ASSERT_EQ(quarter ? w : h, b->m_nHeight) << degrees;
        EXPECT_EQ(degrees, b->m_iBmpRotation);
        for (int j = 0; j < b->m_nHeight; ++j)
            for (int i = 0; i < b->m_nWidth; ++i) {
                // Stored rows are bottom row first; source (x, y) of (i, j).
                const int x = degrees == 90 ? j : degrees == 180 ? w - 1 - i : w - 1 - j;
                const int y = degrees == 90 ? h - 1 - i : degrees == 180 ? h - 1 - j : i;
                const char pixel = kPicture[static_cast<size_t>(h - 1 - y)][static_cast<size_t>(x)];
                ASSERT_EQ(pixel == '1' ? 1 : 0, b->PixelAt(j, i)) << degrees << " " << i << "," << j;
            }
    }
}

// Banner marking: the drawing's window set up as a banner step sets it and
// the engine tracking. The motion keys are unset (direction 3), so windows
// moving along -x (2) and -y (3) number their lines in the band's order.
class BitmapBannerTest : public BitmapEntityTest {
protected:
    ~BitmapBannerTest() override { m_pEngine->SetTracking(0); }
    // An all-black image of w x h pixels in a window moving along direction
    // dir over the band lower..upper of the motion axis, offset by (0.25, 0.1).
    SLoadResult LoadInWindow(int w, int h, bool columns, int dir, float lower, float upper, Pairs more = {})
    {
        more.push_back({"RasterScanDir", columns ? "1" : "0"});
        SLoadResult r = LoadRecord(Parts(Bmp(Picture(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '0'))),
                                         w, h, more));
        CTrackingWindow& t = r.pDrawing->m_TrackingWindow;
        t.m_bBannerActive = 1;
        t.m_nDirection = dir;
        // The band's bounds by direction; the other axis spans the field.
        if (dir == 2) {
            t.m_ptCorner1 = SPointF{upper, 0.0f};
            t.m_ptCorner2 = SPointF{lower, 1.0f};
        } else {
            t.m_ptCorner1 = SPointF{0.0f, lower};
            t.m_ptCorner2 = SPointF{1.0f, upper};
        }
        t.m_ptOffset = SPointF{0.25f, 0.1f};
        m_pEngine->SetTracking(1);
        return r;
    }
};

// Lines inside the band (rounded to the nearest line at each edge, the far
// edge's line left out) are marked, moved by the window's offset along the
// motion only; a band around the whole image marks every line.
TEST_F(BitmapBannerTest, OnlyTheLinesInTheBandAreMarkedAtTheWindowOffset)
{
    struct {
        const char* name;
        bool columns;
        int dir;
        float lower, upper;
        int first, last;  // lines marked, last excluded
    } cases[] = {
        {"columns across the band", true, 2, 0.543f, 0.593f, 4, 9},
        {"rows across the band", false, 3, 0.543f, 0.593f, 4, 9},
        {"columns inside the band", true, 2, 0.4f, 0.7f, 0, 16},
        {"rows inside the band", false, 3, 0.4f, 0.7f, 0, 16},
    };
    for (const auto& c : cases) {
        const int w = c.columns ? 16 : 4, h = c.columns ? 4 : 16;
        SLoadResult r = LoadInWindow(w, h, c.columns, c.dir, c.lower, c.upper);
        ASSERT_EQ(1, r.iResult) << c.name;
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        std::vector<SPacketView> packets = Taken();
        // The first jump leaves the previous case's last point still powered
        // (the laser-off delay), which is not this image's.
        while (!packets.empty() && packets.front().iPower != 0)
            packets.erase(packets.begin());
        const std::vector<SStroke> strokes = Strokes(packets);
        ASSERT_EQ(static_cast<size_t>(c.last - c.first), strokes.size()) << c.name;
        for (size_t k = 0; k < strokes.size(); ++k) {
            const float at = 0.5f + static_cast<float>(c.first + static_cast<int>(k)) * kPitch;
            const SPointF a = strokes[k].First(), b = strokes[k].Last();
            const float length = 0.04f;
            if (c.columns) {
                EXPECT_NEAR(at + 0.25f, a.fX, Tol()) << c.name << " line " << k;
                EXPECT_NEAR(at + 0.25f, b.fX, Tol()) << c.name << " line " << k;
                EXPECT_NEAR(kTop, a.fY, Tol()) << c.name << " line " << k;
                EXPECT_NEAR(kTop + length, b.fY, Tol()) << c.name << " line " << k;
            } else {
                EXPECT_NEAR(at + 0.1f, a.fY, Tol()) << c.name << " line " << k;
                EXPECT_NEAR(at + 0.1f, b.fY, Tol()) << c.name << " line " << k;
                EXPECT_NEAR(kLeft, a.fX, Tol()) << c.name << " line " << k;
                EXPECT_NEAR(kLeft + length, b.fX, Tol()) << c.name << " line " << k;
            }
        }
        EXPECT_TRUE(m_Log.SentTexts().empty()) << c.name;
        m_Log.Clear();
    }
}

// What banner marking cannot do is refused with its message and marks
// nothing; an image outside the band marks nothing and says nothing.
TEST_F(BitmapBannerTest, RefusedAndOutsideImagesMarkNothing)
{
    const char kNotAcross[] = "ERROR: Rastering for Banner Bitmaps must be perpendicular to part motion";
    const char kNoRandom[] = "ERROR: Randomized Rastering for Banner Bitmaps is not supported";
    struct {
        const char* name;
        bool columns;
        int dir;
        float lower, upper;
        bool random;
        const char* text;  // null: nothing sent
    } cases[] = {
        {"rows along x-motion across the band", false, 2, 0.543f, 0.593f, false, kNotAcross},
        {"rows along x-motion inside the band", false, 2, 0.4f, 0.7f, false, kNotAcross},
        {"columns along y-motion across the band", true, 3, 0.503f, 0.523f, false, kNotAcross},
        {"random columns across the band", true, 2, 0.543f, 0.593f, true, kNoRandom},
        {"random rows inside the band", false, 3, 0.4f, 0.7f, true, kNoRandom},
        {"columns outside the band", true, 2, 0.8f, 0.9f, false, nullptr},
        {"random rows outside the band", false, 3, 0.8f, 0.9f, true, nullptr},
    };
    for (const auto& c : cases) {
        SLoadResult r = LoadInWindow(16, 4, c.columns, c.dir, c.lower, c.upper,
                                     {{"Randomize", c.random ? "1" : "0"}});
        ASSERT_EQ(1, r.iResult) << c.name;
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        EXPECT_TRUE(Strokes(Taken()).empty()) << c.name;
        if (c.text)
            EXPECT_TRUE(Sent(c.text)) << c.name;
        else
            EXPECT_EQ(std::vector<std::string>{}, m_Log.SentTexts()) << c.name;
        m_Log.Clear();
    }
}

void PutU32At(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Records that are refused, each with its message; none reads outside the
// data (the sanitizer build runs this too).
TEST_F(BitmapEntityTest, RefusedRecordsSayWhy)
{
    const Bytes bmp = Bmp(kPicture);
    const Bytes rgb = Bmp("RGB", 16, 4, "");
    struct SCase {
        const char* name;
        SBitmapEntityParts parts;
        const char* text;
        size_t cut = 0;  // bytes cut off the record's end
    };
    auto patched = [&](size_t at, uint32_t v, bool half = false) {
        Bytes b = bmp;
        if (half) {
            b[at] = static_cast<uint8_t>(v);
            b[at + 1] = static_cast<uint8_t>(v >> 8);
        } else {
            PutU32At(b, at, v);
        }
        return Parts(b, 16, 4);
    };
    std::vector<SCase> cases = {
        {"size word differs from bfSize", Parts(bmp, 16, 4), kCorrupt},
        {"4-bit", patched(28, 4, true), kColour},
        {"24-bit", Parts(rgb, 16, 4), kColour},
        {"version 5", Parts(bmp, 16, 4), "Incompatible Mark File Entity Version, got:5, expected: <=4"},
        {"property version 2", Parts(bmp, 16, 4), "Incompatible Entity Property Version, got:2, expected: <=1"},
        {"top-down (negative height)", patched(22, static_cast<uint32_t>(-4)), kCorrupt},
        {"width 0", patched(18, 0), kCorrupt},
        {"huge width", patched(18, 0x7FFFFFFF), kCorrupt},
        {"huge height", patched(22, 0x40000000), kCorrupt},
        {"pixels inside the headers", patched(10, 40), kCorrupt},
        {"pixels beyond the BMP", patched(10, static_cast<uint32_t>(bmp.size() + 1)), kCorrupt},
        {"image size below the rows", patched(34, 4), kCorrupt},
        {"image size beyond the BMP", patched(34, 0xFFFFFFF0u), kCorrupt},
        {"cut in the pixels", Parts(bmp, 16, 4), kCorrupt, 4 + 32 + 4 + 4},
        {"cut before the rotation word", Parts(bmp, 16, 4), kCorrupt, 2},
        {"box of 100 x 100 in", Parts(bmp, 10000, 10000), "The Mark is outside the field boundary"},
        {"box without height", Parts(bmp, 16, 0), kCorrupt},
    };
    cases[0].parts.sizeWord = static_cast<int64_t>(bmp.size()) + 1;
    cases[3].parts.version = 5;
    cases[4].parts.propVersion = 2;
    for (const SCase& c : cases) {
        Bytes record = BitmapEntityRecord(c.parts);
        record.resize(record.size() - c.cut);
        SDrawingParts drawing;
        drawing.entities = EntityList({record});
        // A cut record is the end of the data.
        drawing.withBitmapPart = c.cut == 0;
        SLoadResult r = LoadDrawing(m_Log, Drawing(drawing));
        const std::vector<std::string> sent = m_Log.SentTexts();
        m_Log.Clear();
        EXPECT_NE(1, r.iResult) << c.name;
        bool told = false;
        for (const std::string& s : sent)
            told = told || s.find(c.text) != std::string::npos;
        EXPECT_TRUE(told) << c.name << ": " << (sent.empty() ? std::string("nothing sent") : sent[0]);
    }
}

}  // namespace

namespace {

// Bitmaps near the right edge of the field: one inside is marked whole, with
// no packet past the edge (a count past it wraps to the far side); one over
// the edge is refused as outside the field, not squeezed onto it.
TEST_F(BitmapEntityTest, LinesAtTheFieldEdgeAreMarkedWholeOrRefused)
{
    const float edge = m_pEngine->m_fFieldWidth / 2;
    const float width = 16 * kPitch;
    int zeros = 0;
    for (const std::string& row : kPicture)
        zeros += static_cast<int>(std::count(row.begin(), row.end(), '0'));
    const struct {
        const char* name;
        const char* scan;
        float left;
        bool whole;
    } cases[] = {
        {"runs inside", "0", edge - 0.02f - width, true},
        {"dots inside", "1", edge - 0.02f - width, true},
        {"runs at the edge", "0", edge - width, true},
        {"runs over the edge", "0", edge - width / 2, false},
        {"dots over the edge", "1", edge - width / 2, false},
    };
    m_pEngine->m_pfnError = RecordError;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SBitmapEntityParts parts = Parts(Bmp(kPicture), 16, 4, {{"ScanType", c.scan}});
        parts.left = c.left;
        parts.right = c.left + width;
        SLoadResult r = LoadRecord(parts);
        ASSERT_EQ(1, r.iResult);
        ErrorCodes().clear();
        const std::vector<SPacketView> packets = MarkPackets(r);
        for (const SPacketView& p : packets) {
            if ((p.iCommand & 0xF8) == 0) {
                ASSERT_GT(p.iX, 0) << "a packet beyond the edge";
            }
        }
        if (c.whole) {
            if (c.scan[0] == '1')
                EXPECT_EQ(static_cast<size_t>(zeros), Powers(packets).size());
            else
                EXPECT_EQ(RunsOf(kPicture, false).size(), Strokes(packets).size());
            EXPECT_TRUE(ErrorCodes().empty());
        } else {
            EXPECT_TRUE(Powers(packets).empty());
            EXPECT_EQ(std::vector<int>(ErrorCodes().size(), 28), ErrorCodes());
            EXPECT_FALSE(ErrorCodes().empty());
            EXPECT_TRUE(Sent("The Mark is outside the field boundary"));
        }
    }
    m_pEngine->m_pfnError = nullptr;
}

// A 1-bit image whose box needs other pixels is marked through a resampled
// copy; the copy follows the entity: its array copies, a group's array, a
// move by the host and the host's power.
TEST_F(BitmapEntityTest, ResampledCopyFollowsTheEntity)
{
    // The left edge of the leftmost copy.
    auto left = [](const std::vector<SStroke>& strokes) {
        float x = 1e9f;
        for (const SStroke& s : strokes)
            x = std::min(x, s.First().fX);
        return x;
    };
    // 16 x 4 pixels in a box of twice the size: resampled.
    auto record = [&](Pairs more) { return BitmapEntityRecord(Parts(Bmp(kPicture), 32, 8, more)); };
    const Pairs array = {{"MarkArray", "1"}, {"ArrayColumns", "2"}, {"ColumnSpacing", "0.5"}};
    Pairs groupPairs = array;
    groupPairs.push_back({"MarkObject", "1"});
    const Bytes arrays[] = {record(array), GroupRecord({record({})}, groupPairs)};
    for (const Bytes& bytes : arrays) {
        SLoadResult r = Load({bytes});
        std::vector<SStroke> strokes = MarkAlone(r);
        ASSERT_FALSE(strokes.empty());
        EXPECT_NEAR(kLeft, left(strokes), Tol());
            // Rows 0 and 2 of the picture start at its edge, each on two rows
        // of the copy: four per copy, none stacked.
        int first = 0, second = 0;
        for (const SStroke& s : strokes) {
            first += std::fabs(s.First().fX - kLeft) < Tol();
            second += std::fabs(s.First().fX - kLeft - 0.5f) < Tol();
        }
        EXPECT_EQ(4, first);
        EXPECT_EQ(4, second);
    }

    SLoadResult moved = Load({record({{"ObjectName", "Pic"}, {"ObjectLeftPos", std::to_string(kLeft)}})});
    ASSERT_NE(Entity<CBitmapEntity>(moved), Entity<CBitmapEntity>(moved)->m_pResampled);
    ASSERT_TRUE(moved.pDrawing->SetProperty("Pic", "ObjectLeftPos", std::to_string(kLeft + 1).c_str()));
    ASSERT_TRUE(moved.pDrawing->SetProperty("Pic", "Power", "80"));
    Taken();
    moved.pDrawing->m_EntityList.Mark(0, nullptr);
    const std::vector<SPacketView> packets = Taken();
    EXPECT_NEAR(kLeft + 1, left(Strokes(packets)), Tol());
    const int power = Entity<CBitmapEntity>(moved)->m_ServoParams.wPower;
    for (int p : Powers(packets))
        ASSERT_EQ(power, p);
}

// Grey dots run from the threshold's power up to the entity's packed power:
// the threshold is limited to 0..100 %, takes the factor the Power took and
// is never above the packed power.
TEST_F(BitmapEntityTest, GreyDotsLieBetweenTheThresholdAndThePower)
{
    struct {
        const char* adjust;
        const char* threshold;
        int lowest;  // the threshold's power, 0 when it gives no dot
    } cases[] = {{"0.5", "60", 1229}, {"1.0", "-50", 0}, {"0.5", "-50", 0},
                 {"1.0", "20", 819}, {"1.0", "150", 3276}, {"0.5", "150", 1638}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.adjust) + "/" + c.threshold);
        GetSysParams()->SetValueFromText("TalPowerAdjust", c.adjust);
        SLoadResult r = LoadRecord(Parts(Bmp("L", 4, 1, "0,64,128,255"), 4, 1,
                                         {{"Power", "80"}, {"PowerThreshold", c.threshold}}));
        GetSysParams()->SetValueFromText("TalPowerAdjust", "1.0");
        ASSERT_EQ(1, r.iResult);
        Taken();
        r.pDrawing->m_EntityList.Mark(0, nullptr);
        const std::vector<int> got = Powers(Taken());
        const int power = Entity<CBitmapEntity>(r)->m_ServoParams.wPower;
        EXPECT_EQ(std::string(c.adjust) == "0.5" ? 1638 : 3276, power);
        ASSERT_EQ(c.lowest ? 4u : 3u, got.size());
        EXPECT_EQ(c.lowest ? c.lowest : got.back() , *std::min_element(got.begin(), got.end()));
        for (int dot : got) {
            EXPECT_GE(dot, c.lowest);
            EXPECT_LE(dot, power);
        }
        // The darkest level is within one step of 256 of the power.
        EXPECT_NEAR(power, *std::max_element(got.begin(), got.end()), (power - c.lowest) / 256 + 1);
    }
}

}  // namespace

