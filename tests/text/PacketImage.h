// An image of what the laser marked: the laser-on stretches read back
// from sim/servo.pkt, drawn in drawing inches on a grey image of a fixed
// area, one pixel a side, for readers and pixel comparisons.
#pragma once

#include <string>
#include <vector>

#include "PointF.h"

// One laser-on stretch, drawing inches: where it starts, then every point.
typedef std::vector<SPointF> Chain;

// A grey image over a fixed area of the drawing with a margin, one pixel a side.
class CPacketImage {
public:
    CPacketImage(float minX, float minY, float maxX, float maxY, float pixel);
    // Each chain as a stroke one pixel wide, or fWidth inches wide as a
    // round spot of that size draws it; bFill also fills each chain's
    // outline (module shapes).
    void Draw(const std::vector<Chain>& chains, bool bFill, float fWidth = 0);
    void Mirror(bool bX, bool bY);
    bool Dark(float x, float y) const;
    // Darkens the pixel holding the point.
    void Paint(float x, float y);
    // Pixels by their place: the centre of (px, py) in drawing inches.
    int Width() const { return m_nW; }
    int Height() const { return m_nH; }
    float Pixel() const { return m_fPixel; }
    bool DarkPixel(int px, int py) const;
    SPointF Centre(int px, int py) const;
    // The grid of rows x cols cells of the given pitch from origin, read at
    // each cell's centre, "1" dark, one string per row.
    std::vector<std::string> Grid(SPointF origin, float pitch, int rows, int cols) const;
    std::string Write(const std::string& file) const;

private:
    void Set(long px, long py);
    void Stroke(SPointF a, SPointF b, long radius);
    void Fill(const Chain& chain);

    float m_fMinX, m_fMinY, m_fPixel;
    int m_nW, m_nH;
    std::vector<unsigned char> m_Pixels;
};

