// The bounding box of an elliptic arc: its end points and every axis
// extreme that lies inside the arc.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "Entity.h"

BOOL CEntity::IsAngleInArc(int a, int s, int e, int clockwise)
{
    if (!clockwise) {
        if (e >= s)
            return s < a && a < e;
        return (s <= a && a <= 36000) || (0 <= a && a <= e);
    }
    if (s >= e)
        return e < a && a < s;
    return (0 < a && a <= s) || (e <= a && a <= 36000);
}

namespace {

const double kPi = 3.14159265358979323846;


// The 14-bit trigonometric tables are off by up to 1e-4 inch on a large
// ellipse, too coarse for a box; the points are taken in double.
struct SEllipse {
    double cx, cy, a, b;
    int r;  // rotation, hundredths of a degree
    double cosR, sinR;

    static double Rad(int t) { return t * kPi / 18000.0; }
    float X(int t) const { return static_cast<float>(cx + a * std::cos(Rad(t - r)) * cosR - b * std::sin(Rad(t - r)) * sinR); }
    float Y(int t) const { return static_cast<float>(cy - a * std::cos(Rad(t - r)) * sinR - b * std::sin(Rad(t - r)) * cosR); }
};

// An angle in radians brought into 0..pi, in hundredths of a degree.
int ExtremeAngle(double t)
{
    while (t < 0)
        t += kPi;
    while (t > kPi)
        t -= kPi;
    return static_cast<int>(std::lround(t * 18000.0 / kPi));
}

}  // namespace

tagFBOX CEntity::CalcArcExtents(const tagARCPARAMS& arc, int clockwise)
{
    SEllipse el;
    el.cx = arc.ptCenter.fX;
    el.cy = arc.ptCenter.fY;
    el.a = arc.fRadiusAA;
    el.b = arc.fRadiusBB;
    el.r = static_cast<int>(arc.fPhi * 100);
    el.cosR = std::cos(SEllipse::Rad(el.r));
    el.sinR = std::sin(SEllipse::Rad(el.r));
    int s = static_cast<int>(arc.fAngleStart * 100);
    int e = static_cast<int>(arc.fAngleEnd * 100);
    double phi = arc.fPhi * kPi / 180.0;
    int tx = ExtremeAngle(std::atan2(-el.b * std::tan(phi), el.a) + phi);
    int ty = ExtremeAngle(std::atan2(el.b, el.a * std::tan(phi)) + phi);

    float xs[4], ys[4];
    int nx = 0, ny = 0;
    bool full = arc.fAngleEnd - arc.fAngleStart >= 360.0f;
    if (!full) {
        xs[nx++] = el.X(s);
        xs[nx++] = el.X(e);
        ys[ny++] = el.Y(s);
        ys[ny++] = el.Y(e);
    }
    for (int t : {tx, tx + 18000})
        if (full || IsAngleInArc(t, s, e, clockwise))
            xs[nx++] = el.X(t);
    for (int t : {ty, ty + 18000})
        if (full || IsAngleInArc(t, s, e, clockwise))
            ys[ny++] = el.Y(t);
    tagFBOX box;
    box.fLeft = *std::min_element(xs, xs + nx);
    box.fRight = *std::max_element(xs, xs + nx);
    box.fTop = *std::min_element(ys, ys + ny);
    box.fBottom = *std::max_element(ys, ys + ny);
    return box;
}
