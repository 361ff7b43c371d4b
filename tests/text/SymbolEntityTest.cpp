// The 2D symbol entity through a loaded drawing, the real engine and the
// servo stand-in: marked symbols decode with ZXingReader, the drawn grid
// shows the geometry, and the refusals mark nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Log.h"
#include "SymbolTestTools.h"
#include "Drawing.h"
#include "SysParams.h"
#include "TrackingWindow.h"
#include "general.h"
#include "matrixcode.h"

namespace {

const float kRasterPixel = 0.004f;  // a little above the line spacing: hatch lines merge
const Pairs kRaster = {{"2DBarcodeBitmap", "1"}, {"Resolution", "300"}};

Pairs With(Pairs a, const Pairs& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Joined(const std::vector<std::string>& grid)
{
    std::string s;
    for (const std::string& row : grid)
        s += row + "\n";
    return s;
}

std::vector<std::string> Inverted(std::vector<std::string> g)
{
    for (std::string& row : g)
        for (char& c : row)
            c = c == '1' ? '0' : '1';
    return g;
}

class SymbolDecodeTest : public C2DSymbolTest {};
class SymbolGeometryTest : public C2DSymbolTest {};
class SymbolRefusalTest : public C2DSymbolTest {};

// The drawn grid cell (row, column) of a point in the default box, pitch 0.1.
std::pair<int, int> CellOf(SPointF p)
{
    return {static_cast<int>(std::floor((p.fY + 0.5f) / 0.1f)), static_cast<int>(std::floor((p.fX + 0.5f) / 0.1f))};
}

SPointF Centre(const Chain& c)
{
    SPointF m = {0, 0};
    const size_t n = c.size() > 1 ? c.size() - 1 : 1;  // a closed outline repeats its start
    for (size_t i = 0; i < n; ++i) {
        m.fX += c[i].fX / static_cast<float>(n);
        m.fY += c[i].fY / static_cast<float>(n);
    }
    return m;
}

// Tracking with a motion direction from the configuration; restored after.
class SymbolOrderTest : public C2DSymbolTest {
protected:
    void TearDown() override
    {
        SetMotion(-1.0f, 0.0f);
        m_pEngine->SetTracking(0);
        C2DSymbolTest::TearDown();
    }
    static void SetMotion(float sine, float cosine)
    {
        GetSysParams()->SetValue("motion_sine", SPT_FLOAT4, &sine);
        GetSysParams()->SetValue("motion_cosine", SPT_FLOAT4, &cosine);
    }
};

// A banner window along x holding the default box, its marks moved by 0.25.
CTrackingWindow HoldingWindow()
{
    CTrackingWindow w;
    w.m_bBannerActive = 1;
    w.m_nDirection = 0;
    w.m_ptCorner1 = SPointF{-2.0f, 2.0f};
    w.m_ptCorner2 = SPointF{2.0f, -2.0f};
    w.m_ptOffset = SPointF{0.25f, 0.0f};
    return w;
}

TEST_F(SymbolDecodeTest, MarkedSymbolsGiveTheirData)
{
    const std::string digits11 = "12345678901", digits99(99, '7');
    const std::vector<SRecordPoint> narrow = BoxNodes(-0.5f, -0.5f, 0.0f, 0.5f);
    struct {
        Pairs pairs;
        int rotation;
        std::vector<SRecordPoint> nodes;
        std::string format, data;
        int rows, cols;  // 0: any square
    } cases[] = {
        {{{"2DBarcodeText", "ABC"}}, 0, {}, "DataMatrix", "ABC", 10, 10},
        {{{"2DBarcodeText", digits11}, {"2DBarcodeShape", "1"}}, 0, {}, "DataMatrix", digits11, 8, 32},
        {{{"2DBarcodeText", "ABCDEFG"}, {"2DBarcodeShape", "1"}}, 0, {}, "DataMatrix", "ABCDEFG", 8, 32},
        {{{"2DBarcodeText", digits99}, {"2DBarcodeShape", "1"}}, 0, {}, "DataMatrix", digits99, 0, 0},
        {{{"2DBarcodeText", "ABC"}, {"2DBarcodeShape", "1"}}, 0, {}, "DataMatrix", "ABC", 8, 18},
        {{{"2DBarcodeText", "ABC"}, {"2DBarcodeShape", "1"}}, 90, narrow, "DataMatrix", "ABC", 8, 18},
        {{{"2DBarcodeText", "ABC"}, {"2DBarcodeShape", "1"}}, 180, {}, "DataMatrix", "ABC", 8, 18},
        {{{"2DBarcodeText", "ABC"}, {"2DBarcodeShape", "1"}}, 270, narrow, "DataMatrix", "ABC", 8, 18},
        {{{"2DBarcodeText", "12345"}, {"2DBarcodeStyle", "2"}, {"MicroQRErrorCorrectionLevel", "1"}}, 0, {},
         "MicroQRCode", "12345", 0, 0},
    };
    for (const auto& c : cases) {
        SLoadResult r = Load(With(kRaster, c.pairs), c.rotation, c.nodes);
        ASSERT_EQ(1, r.iResult);
        EXPECT_EQ(c.data, MarkAndRead(r, c.format, kRasterPixel, false)) << c.data << " at " << c.rotation;
        const C2DBarcodeEntity* e = Symbol(r);
        if (c.rows) {
            EXPECT_EQ(c.rows, e->m_nSymbolRows) << c.data;
            EXPECT_EQ(c.cols, e->m_nSymbolCols) << c.data;
        } else {
            EXPECT_EQ(e->m_nSymbolRows, e->m_nSymbolCols) << c.data;
        }
    }
}

TEST_F(SymbolDecodeTest, QrEveryLevelAndInputMode)
{
    struct {
        int mode;
        const char* text;
        const char* data;
    } inputs[] = {{0, "HELLO 123", "HELLO 123"}, {1, "Hello world 2024", "Hello world 2024"}};
    for (int level = 0; level <= 3; ++level)
        for (const auto& in : inputs) {
            SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", in.text},
                                                {"2DBarcodeStyle", "1"},
                                                {"QRErrorCorrectionLevel", std::to_string(level)},
                                                {"QRDataInputMode", std::to_string(in.mode)}}));
            EXPECT_EQ(in.data, MarkAndRead(r, "QRCode", kRasterPixel, false)) << level << " " << in.mode;
            EXPECT_EQ(level, Clvl);
        }
}

TEST_F(SymbolDecodeTest, MirroredSymbolsDecodeMirroredBack)
{
    SLoadResult plain = Load(With(kRaster, {{"2DBarcodeText", "ABC"}}));
    const std::vector<std::string> unmirrored = MarkedGrid(plain, kRasterPixel, false);
    for (int m = 1; m <= 3; ++m) {
        const bool x = (m & 1) != 0, y = (m & 2) != 0;
        SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "ABC"}}), 0, BoxNodes(-0.5f, -0.5f, 0.5f, 0.5f, x, y));
        EXPECT_EQ(x, (Symbol(r)->m_dw2DFlags & BARCODE2D_MIRROR_X) != 0);
        EXPECT_EQ(y, (Symbol(r)->m_dw2DFlags & BARCODE2D_MIRROR_Y) != 0);
        EXPECT_EQ("ABC", MarkAndRead(r, "DataMatrix", kRasterPixel, false, x, y)) << x << y;
        SLoadResult again = Load(With(kRaster, {{"2DBarcodeText", "ABC"}}), 0, BoxNodes(-0.5f, -0.5f, 0.5f, 0.5f, x, y));
        EXPECT_EQ(Joined(MirroredGrid(unmirrored, x, y)), Joined(MarkedGrid(again, kRasterPixel, false))) << x << y;
    }
}

// Module shapes are outlines: the image fills each outline, as a spot as
// wide as the shape would. Every shape covers exactly the dark modules;
// ZXingReader reads the squares as they are, and circles and rounded
// squares drawn with a wide spot.
TEST_F(SymbolDecodeTest, ModuleShapesCoverTheDarkModules)
{
    struct {
        const char* radius;
        const char* rounding;
    } shapes[] = {{"100", "0"}, {"100", "100"}, {"80", "50"}};
    for (const auto& s : shapes) {
        const Pairs pairs = {{"2DBarcodeText", "ABC"}, {"2DBarcodeCircleRadius", s.radius},
                             {"2DBarcodeRounding", s.rounding}};
        SLoadResult r = Load(pairs);
        EXPECT_EQ(Joined(KitModules(10, 10)), Joined(MarkedGrid(r, 0.005f, true))) << s.radius << "/" << s.rounding;
        // Touching circles and rounded squares read once each outline is
        // drawn with a spot 0.03 inch wide, 30 % of the module: thinner
        // strokes leave the notches between modules that ZXingReader's
        // finder does not take for an edge.
        SLoadResult wide = Load(pairs);
        EXPECT_EQ("ABC", MarkAndRead(wide, "DataMatrix", 0.005f, true, false, false, 0.03f)) << s.radius << "/" << s.rounding;
    }
    SLoadResult squares = Load({{"2DBarcodeText", "ABC"}});
    EXPECT_EQ("ABC", MarkAndRead(squares, "DataMatrix", 0.005f, true));
}

TEST_F(SymbolGeometryTest, LinesPerModuleFromThePitch)
{
    SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "ABC"},
                                        {"2DBarcodeFixedCellSize", "1"},
                                        {"2DBarcodeCellSize", "0.05"}}));
    const std::vector<Chain> chains = Mark(r);
    const S2DGrid g = Symbol(r)->MakeGrid();
    EXPECT_EQ(15, g.nLines);
    EXPECT_NEAR(1.0f / 300.0f, g.fSpacing, 1e-7);
    // The hatch lines of the first module row: 15, 1/300 inch apart.
    std::vector<float> ys;
    for (const Chain& c : chains)
        if (c.front().fY < -0.5f + 0.05f - 1e-4f)
            ys.push_back(c.front().fY);
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end(), [](float a, float b) { return std::fabs(a - b) < 1e-4f; }), ys.end());
    ASSERT_EQ(15u, ys.size());
    EXPECT_NEAR(14.0f / 300.0f, ys.back() - ys.front(), 2e-4);

    // QR version 1 in 1.05 inch: the single-precision pitch lies below 0.05.
    C2DBarcodeEntity qr;
    qr.m_i2DStyle = BARCODE2D_QR;
    qr.m_fMaxX = 1.05f;
    qr.m_MarkProps.iResolution = 300;
    ASSERT_TRUE(qr.EncodeQR("1"));
    EXPECT_EQ(14, qr.MakeGrid().nLines);
    qr.m_dw2DFlags = BARCODE2D_INVERTED | BARCODE2D_QUIET_ZONE;
    EXPECT_EQ(29, qr.MakeGrid().nCols);
    EXPECT_EQ(10, qr.MakeGrid().nLines);
}

TEST_F(SymbolGeometryTest, InvertedWithQuietZoneMarksTheBorder)
{
    SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "ABC"},
                                        {"2DBarcodeInverted", "1"},
                                        {"2DBarcodeQuietZone", "1"}}));
    const std::vector<std::string> grid = MarkedGrid(r, kRasterPixel, false);
    std::vector<std::string> expected(12, std::string(12, '1'));
    const std::vector<std::string> light = Inverted(KitModules(10, 10));
    for (int i = 0; i < 10; ++i)
        expected[static_cast<size_t>(i + 1)].replace(1, 10, light[static_cast<size_t>(i)]);
    EXPECT_EQ(Joined(expected), Joined(grid));
}

TEST_F(SymbolGeometryTest, RectangleAtNinetyDegrees)
{
    SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "ABC"}, {"2DBarcodeShape", "1"}}), 90,
                         BoxNodes(-0.5f, -0.5f, 0.0f, 0.5f));
    const std::vector<std::string> grid = MarkedGrid(r, kRasterPixel, false);
    const S2DGrid g = Symbol(r)->MakeGrid();
    EXPECT_EQ(18, g.nRows);
    EXPECT_EQ(8, g.nCols);
    EXPECT_FLOAT_EQ(0.5f / 8.0f, g.fPitch);
    const std::vector<std::string> symbol = KitModules(8, 18);
    std::vector<std::string> expected(18, std::string(8, '0'));
    for (int i = 0; i < 18; ++i)
        for (int j = 0; j < 8; ++j)
            expected[static_cast<size_t>(i)][static_cast<size_t>(j)] = symbol[static_cast<size_t>(7 - j)][static_cast<size_t>(i)];
    EXPECT_EQ(symbol[7][0], grid[0][0]);
    EXPECT_EQ(Joined(expected), Joined(grid));
}

TEST_F(SymbolGeometryTest, SpotStyleMarksOneSpotPerDarkModule)
{
    SLoadResult r = Load({{"2DBarcodeText", "ABC"}, {"2DBarcodeCircleRadius", "0"}, {"SpotMarkingStyle", "1"},
                          {"SpotMarkDuration", "5"}});
    Taken();
    ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
    const std::vector<SPointF> spots = Dwells(Taken());
    int dark = 0;
    for (const std::string& row : KitModules(10, 10))
        dark += static_cast<int>(std::count(row.begin(), row.end(), '1'));
    ASSERT_EQ(static_cast<size_t>(dark), spots.size());
    // Each at a module centre.
    for (SPointF p : spots) {
        const float u = (p.fX + 0.5f) / 0.1f - 0.5f, v = (p.fY + 0.5f) / 0.1f - 0.5f;
        EXPECT_NEAR(std::round(u), u, 0.01f);
        EXPECT_NEAR(std::round(v), v, 0.01f);
    }
}

// Speeds beyond the word move at the fastest it carries, as 655.35 in/s
// does: the marked module lines, and the jumps between the spots of the
// spot style.
TEST_F(SymbolGeometryTest, SpeedBeyondTheWordMovesAtTheFastest)
{
    struct {
        const char* name;
        Pairs pairs;
        bool lit;
    } cases[] = {
        {"Velocity", {{"2DBarcodeText", "HELLO"}, {"2DBarcodeStyle", "1"}}, true},
        {"OffVectorVelocity", {{"2DBarcodeText", "HELLO"}, {"2DBarcodeStyle", "1"}, {"2DBarcodeCircleRadius", "0"},
                               {"SpotMarkingStyle", "1"}, {"SpotMarkDuration", "1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double speeds[2] = {0, 0};
        const char* velocities[2] = {"655.35", "1000"};
        for (int k = 0; k < 2; ++k) {
            SLoadResult r = Load(With(c.pairs, {{c.name, velocities[k]}}));
            Taken();
            ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
            speeds[k] = MoveSpeed(Taken(), m_pEngine->m_fCountsPerInchX, c.lit);
        }
        EXPECT_GT(speeds[0], 500.0);
        EXPECT_NEAR(speeds[0], speeds[1], speeds[0] * 0.01);
    }
}

// A negative dwell of the spot style is no dwell: the QR symbol marks no
// spot and is done at once (it once took 71.6 minutes a module).
TEST_F(SymbolGeometryTest, SpotStyleWithANegativeDwellMarksNoSpot)
{
    SLoadResult r = Load({{"2DBarcodeText", "HELLO"}, {"2DBarcodeStyle", "1"}, {"2DBarcodeCircleRadius", "0"},
                          {"SpotMarkingStyle", "1"}, {"SpotMarkDuration", "-1"}});
    Taken();
    {
        CAbortAfter guard(std::chrono::seconds(5));
        ASSERT_EQ(0, r.pDrawing->m_EntityList.Mark(0, nullptr));
    }
    EXPECT_FALSE(GetAbortFlag()) << "not done in seconds";
    EXPECT_TRUE(MarkedVectors(Taken()).empty());
}

TEST_F(SymbolGeometryTest, BiDirectionalRasterZigzags)
{
    for (int bidi = 0; bidi <= 1; ++bidi) {
        SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "ABC"}, {"BiDirectionalRaster", std::to_string(bidi)}}));
        int forward = 0, backward = 0;
        for (const Chain& c : Mark(r))
            (c.back().fX > c.front().fX ? forward : backward)++;
        EXPECT_GT(forward, 0);
        if (bidi)
            EXPECT_NEAR(forward, backward, forward / 10 + 2);
        else
            EXPECT_EQ(0, backward);
    }
}

TEST_F(SymbolRefusalTest, TextsWithoutASymbolMarkNothing)
{
    struct {
        Pairs pairs;
    } cases[] = {{{{"2DBarcodeText", std::string(1001, 'A')}}}, {{{"2DBarcodeText", ""}}},
                 {{{"2DBarcodeText", std::string(7368, '1')}, {"2DBarcodeStyle", "1"}}}};
    for (const auto& c : cases) {
        SLoadResult r = Load(c.pairs);
        Taken();
        EXPECT_EQ(1, Symbol(r)->DrawTranslated());
        EXPECT_TRUE(MarkedVectors(Taken()).empty());
        EXPECT_TRUE(m_Log.StoredLines().empty() || m_Log.StoredLines().back().empty());
    }
    C2DBarcodeEntity e;
    EXPECT_NE(nullptr, e.EncodeDataMatrix(CString(std::string(1000, 'A').c_str()), FALSE));
    EXPECT_GT(e.m_nSymbolRows, 80);
    // Three characters less is handed to the encoder, which finds it too long.
    e.m_i2DStyle = BARCODE2D_QR;
    EXPECT_FALSE(e.EncodeQR(CString(std::string(7367, '1').c_str())));
    EXPECT_NE(std::string::npos, Joined(m_Log.StoredLines()).find("too many char. !"));
}

// A module pitch that puts the symbol beyond the field refuses it whole.
TEST_F(SymbolRefusalTest, ACellSizeBeyondTheFieldRefusesTheWholeSymbol)
{
    const Pairs cases[] = {
        {{"2DBarcodeFixedCellSize", "1"}, {"2DBarcodeCellSize", "1e7"}, {"2DBarcodeBitmap", "1"}},
        {{"2DBarcodeFixedCellSize", "1"}, {"2DBarcodeCellSize", "1e7"}},
        {{"2DBarcodeFixedCellSize", "1"}, {"2DBarcodeCellSize", "1e30"}, {"2DBarcodeStyle", "1"}, {"2DBarcodeBitmap", "1"}},
        {{"2DBarcodeFixedCellSize", "1"}, {"2DBarcodeCellSize", "0.5"}, {"2DBarcodeStyle", "1"}},
    };
    for (const Pairs& c : cases) {
        Pairs pairs = {{"2DBarcodeText", "ABC"}};
        pairs.insert(pairs.end(), c.begin(), c.end());
        SLoadResult r = Load(pairs);
        Taken();
        EXPECT_EQ(1, Symbol(r)->DrawTranslated()) << ::testing::PrintToString(c);
        EXPECT_TRUE(MarkedVectors(Taken()).empty()) << ::testing::PrintToString(c);
        EXPECT_NE(std::string::npos, Joined(m_Log.StoredLines()).find("The Mark is outside the field boundary"));
        m_Log.Clear();
    }
}

TEST_F(SymbolRefusalTest, BuiltQrText)
{
    C2DBarcodeEntity e;
    e.m_i2DStyle = BARCODE2D_MICRO_QR;
    e.m_iECCLevel = 3;
    ASSERT_TRUE(e.EncodeQR("123"));
    EXPECT_EQ(2, e.m_iECCLevel);
    EXPECT_EQ(2, Clvl);
    EXPECT_EQ("", std::string(e.GetProperty("MicroQRErrorCorrectionLevel").m_pData ? e.GetProperty("MicroQRErrorCorrectionLevel").m_pData : ""));
    // Manual: "QM,12345", one alphanumeric segment.
    e.m_i2DStyle = BARCODE2D_QR;
    ASSERT_TRUE(e.EncodeQR("12345"));
    EXPECT_EQ(0, input_mode);
    EXPECT_EQ(1, Blksu);
    EXPECT_EQ(1, qdata[0].mode);
    e.m_iQRInputMode = 1;
    ASSERT_TRUE(e.EncodeQR("12345"));
    EXPECT_EQ(1, input_mode);
    EXPECT_EQ(0, qdata[0].mode);
}

TEST_F(SymbolRefusalTest, RecordFaults)
{
    CLogCapture capture;
    std::vector<SRecordPoint> five = BoxNodes(-0.5f, -0.5f, 0.5f, 0.5f);
    five.push_back({0.75f, 0.8f});
    SDrawingParts parts;
    parts.entities = EntityList({SymbolRecord(five, 0, {{"2DBarcodeText", "A"}})});
    SLoadResult r = LoadDrawing(m_Log, Drawing(parts));
    ASSERT_EQ(1, r.iResult);
    EXPECT_TRUE(capture.Contains(
        "Assert Fired NumNodes == 4, with Message:NumNodes wrong, in File:src/2DBarcode,Line:1056"));
    EXPECT_FLOAT_EQ(0.75f, Symbol(r)->m_fMaxX);
    EXPECT_FLOAT_EQ(0.8f, Symbol(r)->m_fMaxY);

    parts.entities = EntityList({SymbolRecord(BoxNodes(0, 0, 1, 1), 0, {}, 3)});
    SLoadResult v3 = LoadDrawing(m_Log, Drawing(parts));
    EXPECT_NE(1, v3.iResult);
    EXPECT_NE(std::string::npos,
              Joined(v3.stored).find("Incompatible Mark File Entity Version, got:3, expected: <=2, name:"));
}

TEST_F(SymbolRefusalTest, PropertiesAndTheUnknownName)
{
    C2DBarcodeEntity e;
    struct {
        const char* name;
        const char* value;
        const char* reported;
    } props[] = {{"2DBarcodeText", "AB12", "AB12"},       {"2DBarcodeInverted", "1", "1"},
                 {"2DBarcodeQuietZone", "0", "0"},         {"2DBarcodeFixedCellSize", "1", "1"},
                 {"2DBarcodeCellSize", "0.02", "0.020000"}, {"2DBarcodeBitmap", "1", "1"},
                 {"2DBarcodeCircleRadius", "80", "80.000000"}, {"2DBarcodeShape", "1", ""},
                 {"2DBarcodeStyle", "1", ""},              {"QRErrorCorrectionLevel", "2", ""},
                 {"QRDataInputMode", "1", ""},             {"2DBCRotation", "270", "270"},
                 {"MicroQRErrorCorrectionLevel", "1", ""}, {"2DBarcodeRounding", "50", "50.000000"}};
    for (const auto& p : props) {
        EXPECT_TRUE(e.SetProperty(p.name, p.value)) << p.name;
        const CString got = e.GetProperty(p.name);
        EXPECT_EQ(p.reported, std::string(got.m_pData ? got.m_pData : "")) << p.name;
    }
    EXPECT_EQ(BARCODE2D_INVERTED | BARCODE2D_FIXED_CELL | BARCODE2D_RASTER | BARCODE2D_RECTANGLE, e.m_dw2DFlags);
    EXPECT_EQ(1, e.m_iECCLevel);
    EXPECT_EQ("AB12", std::string(e.m_strText.m_pData));
    EXPECT_FALSE(e.SetProperty("NoSuchName", "1"));
    int lines = 0;
    for (const std::string& s : m_Log.StoredLines())
        lines += s.find("2DBarcode Entity - Property NoSuchName is not supported by this version of firmware") !=
                 std::string::npos;
    EXPECT_EQ(1, lines);
}

TEST_F(SymbolOrderTest, ModuleLinesAreSerpentineAndTrackingTakesThemLastToFirst)
{
    struct {
        int tracking;
        float sine, cosine;  // motion code 1, 0, 3
        bool reversed;
    } cases[] = {{0, -1, 0, false}, {1, -1, 0, false}, {1, 1, 0, true}, {1, 0, 1, true}, {0, 1, 0, false}};
    for (const auto& c : cases) {
        SetMotion(c.sine, c.cosine);
        m_pEngine->SetTracking(c.tracking);
        SLoadResult r = Load({{"2DBarcodeText", "ABC"}});
        std::vector<std::pair<int, int>> cells;
        for (const Chain& chain : Mark(r))
            cells.push_back(CellOf(Centre(chain)));
        const std::vector<std::string> modules = KitModules(10, 10);
        std::vector<std::pair<int, int>> expected;
        for (int k = 0; k < 10; ++k) {
            const int row = c.reversed ? 9 - k : k;
            for (int q = 0; q < 10; ++q) {
                const int col = k % 2 == 0 ? q : 9 - q;
                if (modules[static_cast<size_t>(row)][static_cast<size_t>(col)] == '1')
                    expected.emplace_back(row, col);
            }
        }
        EXPECT_EQ(expected, cells) << c.tracking << " " << c.sine << " " << c.cosine;
    }
}

TEST_F(SymbolOrderTest, RasterLinesUnderTrackingStartAtTheFarEdge)
{
    for (int reversed = 0; reversed <= 1; ++reversed) {
        SetMotion(reversed ? 1.0f : -1.0f, 0.0f);
        m_pEngine->SetTracking(1);
        SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "ABC"}}));
        const std::vector<Chain> chains = Mark(r);
        ASSERT_GT(chains.size(), 30u);
        const float s = Symbol(r)->MakeGrid().fSpacing;
        // The bottom row (solid finder edge) is one run: its hatch lines come
        // first from y = 0.5 upwards, or last from y = 0.4 downwards.
        const float firstY = reversed ? 0.5f : -0.5f, step = reversed ? -s : s;
        for (size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(firstY + static_cast<float>(k) * step, chains[k].front().fY, 2e-4f) << reversed << " " << k;
        // Every hatch line keeps to its run's module row.
        const int firstRow = reversed ? 9 : 0;
        EXPECT_EQ(firstRow, CellOf(SPointF{chains[1].front().fX, chains[1].front().fY}).first);
    }
}

TEST_F(SymbolOrderTest, TheBannerWindowClipsCirclesAndRasterLines)
{
    // Module mode: every dark module a circle of diameter p, whatever the rounding.
    SLoadResult r = Load({{"2DBarcodeText", "ABC"}, {"2DBarcodeRounding", "0"}});
    r.pDrawing->m_TrackingWindow = HoldingWindow();
    const std::vector<Chain> circles = Mark(r);
    int dark = 0;
    for (const std::string& row : KitModules(10, 10))
        dark += static_cast<int>(std::count(row.begin(), row.end(), '1'));
    ASSERT_EQ(static_cast<size_t>(dark), circles.size());
    for (const Chain& c : circles) {
        const SPointF m = Centre(c);
        const std::pair<int, int> cell = CellOf(SPointF{m.fX - 0.25f, m.fY});
        EXPECT_EQ('1', KitModules(10, 10)[static_cast<size_t>(cell.first)][static_cast<size_t>(cell.second)]);
        for (const SPointF& p : c)
            EXPECT_NEAR(0.05f, std::hypot(p.fX - m.fX, p.fY - m.fY), 2e-3f);
    }

    // Raster mode: the same hatch lines as without the window, moved by its offset.
    SLoadResult plain = Load(With(kRaster, {{"2DBarcodeText", "ABC"}}));
    const std::vector<Chain> unclipped = Mark(plain);
    SLoadResult clipped = Load(With(kRaster, {{"2DBarcodeText", "ABC"}}));
    clipped.pDrawing->m_TrackingWindow = HoldingWindow();
    const std::vector<Chain> lines = Mark(clipped);
    ASSERT_EQ(unclipped.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NEAR(unclipped[i].front().fX + 0.25f, lines[i].front().fX, 2e-4f) << i;
        EXPECT_NEAR(unclipped[i].back().fX + 0.25f, lines[i].back().fX, 2e-4f) << i;
        EXPECT_NEAR(unclipped[i].front().fY, lines[i].front().fY, 2e-4f) << i;
    }
}

TEST_F(SymbolRefusalTest, ASymbolOutsideTheBannerWindowMarksNothing)
{
    for (const char* bitmap : {"0", "1"}) {
        SLoadResult r = Load({{"2DBarcodeText", "ABC"}, {"2DBarcodeBitmap", bitmap}});
        CTrackingWindow window = HoldingWindow();
        window.m_ptCorner1 = SPointF{1.0f, 1.0f};
        window.m_ptCorner2 = SPointF{1.5f, -1.0f};
        Symbol(r)->m_pTrackingWindow = &window;
        Taken();
        EXPECT_EQ(0, Symbol(r)->DrawTranslated()) << bitmap;
        EXPECT_TRUE(Taken().empty()) << bitmap;
        Symbol(r)->m_pTrackingWindow = nullptr;
    }
}

TEST_F(SymbolRefusalTest, AnAbortEndsTheDrawingAtItsNextPoll)
{
    struct {
        const char* bitmap;
        size_t most;  // one module line, or one hatch line
    } cases[] = {{"0", 10}, {"1", 1}};
    for (const auto& c : cases) {
        SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "ABC"}, {"2DBarcodeBitmap", c.bitmap},
                                            {"MarkPasses", "3"}}));
        SetAbortFlag(1);
        Taken();
        EXPECT_NE(0, Symbol(r)->DrawTranslated()) << c.bitmap;
        SetAbortFlag(0);
        m_pEngine->LineTo(GenParams(), 1.9f, 1.9f, 0);
        const std::vector<Chain> chains = Chains(Taken());
        EXPECT_GE(c.most, chains.size()) << c.bitmap;
        for (const Chain& chain : chains)
            EXPECT_EQ(0, CellOf(Centre(chain)).first) << c.bitmap;
    }
}

TEST_F(SymbolDecodeTest, PassesRepeatTheSymbolAfterTheirDelay)
{
    SLoadResult one = Load(With(kRaster, {{"2DBarcodeText", "ABC"}}));
    const std::vector<Chain> single = Mark(one);
    SLoadResult three = Load(With(kRaster, {{"2DBarcodeText", "ABC"}, {"MarkPasses", "3"}, {"MarkPassDelay", "150"}}));
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Chain> repeated = Mark(three);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(3 * single.size(), repeated.size());
    for (size_t i = 0; i < repeated.size(); ++i)
        EXPECT_NEAR(single[i % single.size()].front().fY, repeated[i].front().fY, 1e-5f) << i;
    // Two delays: none after the last pass.
    EXPECT_GE(ms, 300);
    // Ten times what an idle machine needs: a busy one only widens it.
    EXPECT_LT(ms, 10 * 450);
}

TEST_F(SymbolRefusalTest, VersionOneRecordsConvertTheirDateFormat)
{
    struct {
        uint32_t version;
        const char* stored;
        const char* read;
    } cases[] = {{1, "_USER3", "Custom Format 3"}, {1, "AMERICAN", "American Standard (MM/DD/YY)"},
                 {2, "_USER3", "_USER3"}, {2, "AMERICAN", "AMERICAN"}};
    for (const auto& c : cases) {
        SDrawingParts parts;
        parts.entities = EntityList(
            {SymbolRecord(BoxNodes(-0.5f, -0.5f, 0.5f, 0.5f), 0, {{"2DBarcodeText", "A"}, {"AssignDateFormat", c.stored}},
                          c.version)});
        SLoadResult r = LoadDrawing(m_Log, Drawing(parts));
        ASSERT_EQ(1, r.iResult) << c.version;
        const CString got = Symbol(r)->GetProperty("AssignDateFormat");
        EXPECT_EQ(c.read, std::string(got.m_pData ? got.m_pData : "")) << c.version << " " << c.stored;
    }
}

TEST_F(SymbolGeometryTest, QrInvertedWithQuietZoneMarksAFourModuleBorder)
{
    SLoadResult r = Load(With(kRaster, {{"2DBarcodeText", "1"},
                                        {"2DBarcodeStyle", "1"},
                                        {"2DBarcodeInverted", "1"},
                                        {"2DBarcodeQuietZone", "1"}}));
    const std::vector<std::string> grid = MarkedGrid(r, kRasterPixel, false);
    ASSERT_EQ(21, Csize);
    EXPECT_EQ(29, Symbol(r)->MakeGrid().nCols);
    std::vector<std::string> expected(29, std::string(29, '1'));
    const std::vector<std::string> light = Inverted(QrModules());
    for (int i = 0; i < 21; ++i)
        expected[static_cast<size_t>(i + 4)].replace(4, 21, light[static_cast<size_t>(i)]);
    EXPECT_EQ(Joined(expected), Joined(grid));
}

}  // namespace
