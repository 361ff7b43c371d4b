// The monochrome canvas of the bitmap entity: its size, outlines with the
// flood fill against the geometry of the outline, rotation by quarter turns
// against a plain array rotation, and resampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "BitmapEntity.h"
#include "DocumentLoader.h"

namespace {

using Grid = std::vector<std::vector<int>>;

Grid GridOf(const CBitmapEntity& b)
{
    Grid g(static_cast<size_t>(b.m_nHeight), std::vector<int>(static_cast<size_t>(b.m_nWidth)));
    for (int r = 0; r < b.m_nHeight; ++r)
        for (int c = 0; c < b.m_nWidth; ++c)
            g[static_cast<size_t>(r)][static_cast<size_t>(c)] = b.PixelAt(r, c);
    return g;
}

class BitmapCanvasTest : public ::testing::Test {
protected:
    CDocumentLog m_Log;
};

TEST_F(BitmapCanvasTest, OneInchAt300Dpi)
{
    CBitmapEntity b;
    ASSERT_TRUE(b.CreateBitmap(0.5f, 0.5f, 1.5f, 1.5f, 0.0f, 300, 1, 0));
    EXPECT_EQ(300, b.m_nWidth);
    EXPECT_EQ(300, b.m_nHeight);
    EXPECT_EQ(40, b.m_nStride);
    EXPECT_EQ(12000u, b.m_InfoHeader.biSizeImage);
    EXPECT_EQ(1, b.PixelAt(299, 299));
    // No size: no canvas, and the reason is told.
    EXPECT_FALSE(b.CreateBitmap(0.5f, 0.5f, 0.5f, 1.5f, 0.0f, 300, 1, 0));
    EXPECT_EQ((std::vector<std::string>{"Failed to allocate memory for bitmap."}), m_Log.SentTexts());
}

double SegmentDistance(double x, double y, const tagFPOINT& a, const tagFPOINT& b)
{
    const double dx = b.fX - a.fX, dy = b.fY - a.fY, len = dx * dx + dy * dy;
    const double t = len > 0 ? std::clamp(((x - a.fX) * dx + (y - a.fY) * dy) / len, 0.0, 1.0) : 0.0;
    return std::hypot(x - (a.fX + t * dx), y - (a.fY + t * dy));
}

// Even-odd inside test and the distance to the closed outline.
bool Inside(const std::vector<tagFPOINT>& p, double x, double y, double* pDistance)
{
    bool inside = false;
    *pDistance = 1e9;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        *pDistance = std::min(*pDistance, SegmentDistance(x, y, p[i], p[j]));
        if ((p[i].fY > y) != (p[j].fY > y) && x < (p[j].fX - p[i].fX) * (y - p[i].fY) / (p[j].fY - p[i].fY) + p[i].fX)
            inside = !inside;
    }
    return inside;
}

// Random closed outlines, drawn, seeded and flood-filled: every pixel
// cleared lies inside the outline or within a pixel and a half of it, and
// every pixel further inside is cleared.
TEST_F(BitmapCanvasTest, FloodFillClearsTheInsideOfTheOutline)
{
    const int dpi = 200;
    const double reach = 1.5 / dpi;
    std::mt19937 random(14);
    std::uniform_real_distribution<float> radius(0.15f, 0.45f);
    for (int round = 0; round < 40; ++round) {
        const int n = 6 + round % 7;
        std::vector<tagFPOINT> pts;
        for (int i = 0; i < n; ++i) {
            float a = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
            float rr = radius(random);
            pts.push_back(tagFPOINT{0.5f + rr * std::cos(a), 0.5f + rr * std::sin(a)});
        }
        std::vector<tagFPOINT> closed = pts;
        closed.push_back(pts.front());
        CBitmapEntity b;
        ASSERT_TRUE(b.CreateBitmap(0.0f, 0.0f, 1.0f, 1.0f, 0.0f, dpi, 1, 0));
        b.DrawPolygon(closed.data(), static_cast<int>(closed.size()));
        tagFPOINT in = {0, 0};
        ASSERT_TRUE(b.FindInteriorPoint(pts.data(), n, &in)) << round;
        b.FloodFill(static_cast<int>((b.m_fImageBottom - in.fY) * dpi + 0.5f),
                    static_cast<int>((in.fX - b.m_fImageLeft) * dpi + 0.5f), 0, 0);
        for (int r = 0; r < b.m_nHeight; ++r)
            for (int c = 0; c < b.m_nWidth; ++c) {
                double distance = 0;
                const bool inside = Inside(pts, static_cast<double>(c) / dpi, 1.0 - static_cast<double>(r) / dpi,
                                           &distance);
                if (b.PixelAt(r, c) == 0)
                    ASSERT_TRUE(inside || distance <= reach) << round << " cleared " << r << "," << c;
                else
                    ASSERT_FALSE(inside && distance > reach) << round << " left " << r << "," << c;
            }
    }
}

// A canvas of W x H with a pattern, rotated by quarter turns, equals the
// plain array rotation (rows as stored, bottom row first).
TEST_F(BitmapCanvasTest, QuarterTurnsEqualArrayRotation)
{
    const int w = 37, h = 11;
    for (int degrees : {90, 180, 270}) {
        CBitmapEntity b;
        ASSERT_TRUE(b.CreateBitmap(0, 0, w / 100.0f, h / 100.0f, 0, 100, 1, 0));
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if ((r * 7 + c * 3) % 5 == 0)
                    b.m_pBits[r * b.m_nStride + c / 8] &= static_cast<unsigned char>(~(0x80 >> (c % 8)));
        Grid src = GridOf(b);
        b.m_iBmpRotation = degrees;
        ASSERT_EQ(1, b.Rotate());
        Grid got = GridOf(b);
        const bool quarter = degrees != 180;
        ASSERT_EQ(quarter ? w : h, b.m_nHeight) << degrees;
        ASSERT_EQ(quarter ? h : w, b.m_nWidth) << degrees;
        for (int j = 0; j < b.m_nHeight; ++j)
            for (int i = 0; i < b.m_nWidth; ++i) {
                // Source (x, y) of target (i, j) for the turn.
                int x = degrees == 90 ? j : degrees == 180 ? w - 1 - i : w - 1 - j;
                int y = degrees == 90 ? h - 1 - i : degrees == 180 ? h - 1 - j : i;
                ASSERT_EQ(src[static_cast<size_t>(y)][static_cast<size_t>(x)],
                          got[static_cast<size_t>(j)][static_cast<size_t>(i)])
                    << degrees << " " << i << "," << j;
            }
    }
}

TEST_F(BitmapCanvasTest, ResampleDoublesEveryPixel)
{
    CBitmapEntity b;
    ASSERT_TRUE(b.CreateBitmap(0, 0, 1.0f, 1.0f, 0, 100, 1, 0));
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 100; ++c)
            if ((r + 2 * c) % 3 == 0)
                b.m_pBits[r * b.m_nStride + c / 8] &= static_cast<unsigned char>(~(0x80 >> (c % 8)));
    b.m_MarkProps.iResolution = 200;
    CBitmapEntity* copy = b.Resample();
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(&b, copy);
    EXPECT_EQ(200, copy->m_nWidth);
    EXPECT_EQ(200, copy->m_nHeight);
    for (int r = 0; r < 200; ++r)
        for (int c = 0; c < 200; ++c)
            ASSERT_EQ(b.PixelAt(r / 2, c / 2), copy->PixelAt(r, c)) << r << "," << c;
    delete copy;
    // At 600 dpi and a box that matches within a pixel no copy is made.
    CBitmapEntity same;
    ASSERT_TRUE(same.CreateBitmap(0, 0, 0.5f, 0.5f, 0, 600, 1, 0));
    EXPECT_EQ(&same, same.Resample());
}

// Merging a glyph bitmap (white canvas with ink, top-down) into a blank
// canvas at the glyph's place: the ink is ORed in at every bit offset, what
// the canvas held stays, and what falls outside the canvas is dropped.
TEST_F(BitmapCanvasTest, MergeOrsTheInkInAtItsPlace)
{
    const int dpi = 100, tw = 40, th = 20, sw = 11, sh = 7;
    const struct {
        int dx, dy;
    } cases[] = {{0, 0}, {13, 5}, {8, 2}, {-3, 4}, {2, -3}, {35, 16}};
    for (const auto& c : cases) {
        CBitmapEntity t;
        ASSERT_TRUE(t.CreateBitmap(1.0f, 1.0f, 1.0f + tw / 100.0f, 1.0f + th / 100.0f, 0, dpi, 0, 1));
        t.m_pBits[3 * t.m_nStride] = 0x81;  // row 3, columns 0 and 7
        Grid expected = GridOf(t);
        CBitmapEntity s;
        const float left = 1.0f + c.dx / 100.0f, top = 1.0f + c.dy / 100.0f;
        ASSERT_TRUE(s.CreateBitmap(left, top, left + sw / 100.0f, top + sh / 100.0f, 0, dpi, 1, 1));
        for (int r = 0; r < sh; ++r)
            for (int k = 0; k < sw; ++k)
                if ((r * 5 + k * 3) % 4 == 0) {
                    s.m_pBits[r * s.m_nStride + k / 8] &= static_cast<unsigned char>(~(0x80 >> (k % 8)));
                    const int tr = r + c.dy, tc = k + c.dx;
                    if (tr >= 0 && tr < th && tc >= 0 && tc < tw)
                        expected[static_cast<size_t>(tr)][static_cast<size_t>(tc)] = 1;
                }
        EXPECT_EQ(1, t.MergeBitmap(&s));
        EXPECT_EQ(expected, GridOf(t)) << c.dx << "," << c.dy;
    }
}

}  // namespace
