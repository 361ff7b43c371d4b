/*
 * Rasterises chains of points in drawing inches into a grey image, 0 for marked and 255 for blank,
 * and answers questions about its pixels. Points reach pixels by rounding their distance from the
 * image's corner, which lies a margin outside the requested area. Draw runs each chain through
 * Stroke and, if asked, Fill, and both darken pixels through Set, which clips at the edges.
 * Drawing only ever darkens, so chains may overlap in any order.
 */
#include "PacketImage.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

enum { MARGIN_PIXELS = 40 };

}  // namespace

// The extra 1 counts the pixels at both ends: a width of 1 with pixel 0.25 gives 4 + 80 + 1 = 85
// columns. m_Pixels is sized from m_nW and m_nH, so it must stay declared after them.
CPacketImage::CPacketImage(float minX, float minY, float maxX, float maxY, float pixel)
    : m_fMinX(minX - MARGIN_PIXELS * pixel), m_fMinY(minY - MARGIN_PIXELS * pixel), m_fPixel(pixel),
      m_nW(static_cast<int>((maxX - minX) / pixel) + 2 * MARGIN_PIXELS + 1),
      m_nH(static_cast<int>((maxY - minY) / pixel) + 2 * MARGIN_PIXELS + 1),
      m_Pixels(static_cast<size_t>(m_nW) * static_cast<size_t>(m_nH), 255)
{
}

void CPacketImage::Set(long px, long py)
{
    if (px >= 0 && py >= 0 && px < m_nW && py < m_nH)
        m_Pixels[static_cast<size_t>(py * m_nW + px)] = 0;
}

void CPacketImage::Stroke(SPointF a, SPointF b, long radius)
{
    const float length = std::hypot(b.fX - a.fX, b.fY - a.fY) / m_fPixel;
    // Four samples to a pixel leave no gaps on a slanted line, and the added 1 keeps the division
    // below valid when both ends coincide.
    const int steps = static_cast<int>(length * 4) + 1;
    for (int s = 0; s <= steps; ++s) {
        const float t = static_cast<float>(s) / static_cast<float>(steps);
        const long cx = std::lround((a.fX + t * (b.fX - a.fX) - m_fMinX) / m_fPixel);
        const long cy = std::lround((a.fY + t * (b.fY - a.fY) - m_fMinY) / m_fPixel);
        for (long dy = -radius; dy <= radius; ++dy)
            for (long dx = -radius; dx <= radius; ++dx)
                if (dx * dx + dy * dy <= radius * radius)
                    Set(cx + dx, cy + dy);
    }
}

// Even-odd fill at the pixel centres of an outline, closed from its last
// point back to its first.
void CPacketImage::Fill(const Chain& chain)
{
    for (int py = 0; py < m_nH; ++py) {
        const float y = m_fMinY + static_cast<float>(py) * m_fPixel;
        std::vector<float> xs;
        for (size_t k = 0; k < chain.size(); ++k) {
            const SPointF a = chain[k], b = chain[(k + 1) % chain.size()];
            // Counting only one end as on the row makes a vertex shared by a rising pair of edges
            // cross once, not twice. Horizontal edges never pass the test, so the division has no
            // zero divisor.
            if ((a.fY <= y) != (b.fY <= y))
                xs.push_back(a.fX + (y - a.fY) * (b.fX - a.fX) / (b.fY - a.fY));
        }
        std::sort(xs.begin(), xs.end());
        for (size_t k = 0; k + 1 < xs.size(); k += 2)
            for (long px = std::lround((xs[k] - m_fMinX) / m_fPixel); px <= std::lround((xs[k + 1] - m_fMinX) / m_fPixel);
                 ++px)
                Set(px, py);
    }
}

void CPacketImage::Draw(const std::vector<Chain>& chains, bool bFill, float fWidth)
{
    // A width of 4 pixels gives radius 2, a spot 5 pixels across; width 0 gives radius 0, a single
    // pixel.
    const long radius = std::lround(fWidth / 2 / m_fPixel);
    for (const Chain& c : chains) {
        for (size_t k = 0; k + 1 < c.size(); ++k)
            Stroke(c[k], c[k + 1], radius);
        if (bFill && c.size() > 2)
            Fill(c);
    }
}

// Flips the pixels about the middle of the whole image, margin included. The corner stays as it
// was, so Dark and Centre then address the mirrored picture with the old coordinates.
void CPacketImage::Mirror(bool bX, bool bY)
{
    std::vector<unsigned char> out(m_Pixels.size());
    for (int y = 0; y < m_nH; ++y)
        for (int x = 0; x < m_nW; ++x)
            out[static_cast<size_t>(y * m_nW + x)] =
                m_Pixels[static_cast<size_t>((bY ? m_nH - 1 - y : y) * m_nW + (bX ? m_nW - 1 - x : x))];
    m_Pixels.swap(out);
}

// Points outside the image count as blank.
bool CPacketImage::Dark(float x, float y) const
{
    const long px = std::lround((x - m_fMinX) / m_fPixel), py = std::lround((y - m_fMinY) / m_fPixel);
    return px >= 0 && py >= 0 && px < m_nW && py < m_nH && m_Pixels[static_cast<size_t>(py * m_nW + px)] == 0;
}

void CPacketImage::Paint(float x, float y)
{
    Set(std::lround((x - m_fMinX) / m_fPixel), std::lround((y - m_fMinY) / m_fPixel));
}

bool CPacketImage::DarkPixel(int px, int py) const
{
    return px >= 0 && py >= 0 && px < m_nW && py < m_nH && m_Pixels[static_cast<size_t>(py * m_nW + px)] == 0;
}

SPointF CPacketImage::Centre(int px, int py) const
{
    return SPointF{m_fMinX + static_cast<float>(px) * m_fPixel, m_fMinY + static_cast<float>(py) * m_fPixel};
}

// One pixel decides each cell: with pitch 0.1 the first column is sampled 0.05 from the origin and
// the second 0.15.
std::vector<std::string> CPacketImage::Grid(SPointF origin, float pitch, int rows, int cols) const
{
    std::vector<std::string> grid(static_cast<size_t>(rows), std::string(static_cast<size_t>(cols), '0'));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (Dark(origin.fX + (static_cast<float>(j) + 0.5f) * pitch, origin.fY + (static_cast<float>(i) + 0.5f) * pitch))
                grid[static_cast<size_t>(i)][static_cast<size_t>(j)] = '1';
    return grid;
}

std::string CPacketImage::Write(const std::string& file) const
{
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << m_nW << " " << m_nH << "\n255\n";
    out.write(reinterpret_cast<const char*>(m_Pixels.data()), static_cast<std::streamsize>(m_Pixels.size()));
    return file;
}

