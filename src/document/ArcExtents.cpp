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

    static double Rad(double t) { return t * kPi / 18000.0; }
    // The difference in double: angles from a file can lie far apart.
    double Off(int t) const { return Rad(static_cast<double>(t) - r); }
    float X(int t) const { return static_cast<float>(cx + a * std::cos(Off(t)) * cosR - b * std::sin(Off(t)) * sinR); }
    float Y(int t) const { return static_cast<float>(cy - a * std::cos(Off(t)) * sinR - b * std::sin(Off(t)) * cosR); }
};

// An angle in radians brought into 0..pi, in hundredths of a degree.
int ExtremeAngle(double t)
{
    // fmod, not a loop: a rotation of 1e30 degrees would never end one.
    t = std::fmod(t, kPi);
    if (t < 0)
        t += kPi;
    return static_cast<int>(std::lround(t * 18000.0 / kPi));
}

}  // namespace

namespace {

// An angle in degrees as whole hundredths, limited to what an int holds.
int Centi(float degrees)
{
    double v = static_cast<double>(degrees) * 100.0;
    return v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? -2147483647 - 1 : static_cast<int>(v);
}

}  // namespace

// An arc that is not all numbers has an empty box; the engine refuses it
// when it is marked.
tagFBOX CEntity::CalcArcExtents(const tagARCPARAMS& arc, int clockwise)
{
    if (!IsFiniteArc(arc))
        return tagFBOX{0, 0, 0, 0};
    SEllipse el;
    el.cx = arc.ptCenter.fX;
    el.cy = arc.ptCenter.fY;
    el.a = arc.fRadiusAA;
    el.b = arc.fRadiusBB;
    el.r = Centi(arc.fPhi);
    el.cosR = std::cos(SEllipse::Rad(el.r));
    el.sinR = std::sin(SEllipse::Rad(el.r));
    int s = Centi(arc.fAngleStart);
    int e = Centi(arc.fAngleEnd);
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
