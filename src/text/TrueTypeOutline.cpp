// Outline conversion of CTrueTypeFont: a contour is walked exactly as
// FreeType's FT_Outline_Decompose walks it, so the nodes follow the glyph
// whatever point a contour starts or ends on.
#include <ft2build.h>
#include FT_OUTLINE_H

#include "CTrueTypeFont.h"
#include "TextNodeWriter.h"

namespace {

bool IsOn(char tag) { return FT_CURVE_TAG(tag) == FT_CURVE_TAG_ON; }

// Integer 26.6 midpoint, rounded towards zero as FreeType rounds it.
FT_Vector Mid(const FT_Vector& a, const FT_Vector& b) { return FT_Vector{(a.x + b.x) / 2, (a.y + b.y) / 2}; }

bool IsEmpty(const FT_Outline& o) { return o.n_points <= 0 || o.n_contours <= 0 || !o.points || !o.tags || !o.contours; }

// Calls sink.Move, sink.Line and sink.Conic(control, end) for every contour.
// A malformed contour list ends the walk.
template <class Sink>
void Decompose(const FT_Outline& o, Sink& sink)
{
    int first = 0;
    for (int n = 0; n < o.n_contours; ++n) {
        const int last = o.contours[n];
        if (last < first || last >= o.n_points)
            return;
        FT_Vector start = o.points[first];
        int limit = last;
        int i = first;
        if (!IsOn(o.tags[first])) {
            // Start at the last point when it is on the curve, else halfway
            // between the first and the last; the first point is then a control.
            if (IsOn(o.tags[last])) {
                start = o.points[last];
                --limit;
            } else {
                start = Mid(start, o.points[last]);
            }
            --i;
        }
        sink.Move(start);
        bool closedByCurve = false;
        while (i < limit && !closedByCurve) {
            ++i;
            if (IsOn(o.tags[i])) {
                sink.Line(o.points[i]);
                continue;
            }
            FT_Vector control = o.points[i];
            for (;;) {
                if (i >= limit) {
                    // An off-curve last point: the curve runs on to the start.
                    sink.Conic(control, start);
                    closedByCurve = true;
                    break;
                }
                ++i;
                if (IsOn(o.tags[i])) {
                    sink.Conic(control, o.points[i]);
                    break;
                }
                sink.Conic(control, Mid(control, o.points[i]));
                control = o.points[i];
            }
        }
        if (!closedByCurve)
            sink.Line(start);
        first = last + 1;
    }
}

struct SCountSink {
    int n = 0;
    void Move(const FT_Vector&) { ++n; }
    void Line(const FT_Vector&) { ++n; }
    void Conic(const FT_Vector&, const FT_Vector&) { n += 2; }
};

struct SNodeSink {
    CTextNodeWriter& writer;
    float fUnits;
    void Add(uint32_t kind, const FT_Vector& v) { writer.Add(kind, v.x / fUnits, v.y / fUnits); }
    void Move(const FT_Vector& v) { Add(TEXTNODE_MOVE, v); }
    void Line(const FT_Vector& v) { Add(TEXTNODE_LINE, v); }
    void Conic(const FT_Vector& c, const FT_Vector& v)
    {
        Add(TEXTNODE_CURVE, c);
        Add(TEXTNODE_LINE, v);
    }
};

}  // namespace

int CTrueTypeFont::CountOutlineNodes(const FT_Outline* pOutline)
{
    if (!pOutline || IsEmpty(*pOutline))
        return 1;
    SCountSink sink;
    Decompose(*pOutline, sink);
    return sink.n;
}

void CTrueTypeFont::OutlineToNodes(const FT_Outline* pOutline, FT_Vector origin, float fUnitsPerInch, CTextNodeWriter& writer)
{
    SNodeSink sink{writer, fUnitsPerInch};
    if (!pOutline || IsEmpty(*pOutline)) {
        sink.Move(origin);
        return;
    }
    Decompose(*pOutline, sink);
}
