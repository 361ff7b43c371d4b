// Banner-window clipping as plain geometry: which part of a line or an arc
// lies in the band of the current banner step, and what the engine marks
// for it. Everything here is in drawing coordinates, before the window's
// translation; the engine's banner entry points add the translation and
// hand the pieces to the line and arc generators.
#pragma once

#include "ArcParams.h"
#include "PointF.h"
#include "TrackingWindow.h"

// Results of the segment-edge intersection besides the band codes.
enum {
    EDGE_MISSED = 0,
    EDGE_PARALLEL = 1,
    EDGE_COLLINEAR = 2,
    EDGE_CROSSED = 3,
};

// Results of the ellipse-edge intersection.
enum {
    ELLIPSE_MISSED = 0,
    ELLIPSE_TANGENT = 2,
    ELLIPSE_CROSSED = 3,
};

// What the bitmap entity hands over to narrow its raster lines to the band.
struct tagRASTERWINDOW {
    const CTrackingWindow* pWindow;
    int nFirstLine;  // in and out
    int nLastLine;   // in and out
    float fX0, fY0, fX1, fY1;  // the raster's extent as a segment across the band
    float fOriginX, fOriginY;  // position of raster line 0
    float fPitchX, fPitchY;    // distance between raster lines
    int bColumns;   // the raster lines run along y
    int bReversed;  // lines are numbered against the band's order
    SPointF ptLowerLeft;   // (corner1.x, corner2.y)
    SPointF ptUpperRight;  // (corner2.x, corner1.y)
};

// The two clipping edges: edge 1 runs from its corner to the upper-right
// corner, edge 2 from its corner to the lower-left corner. Edge 1 is the
// band's upper bound for directions 0 and 1, its lower bound for 2 and 3.
struct SBandEdges {
    SPointF ptFrom1, ptTo1;
    SPointF ptFrom2, ptTo2;
};
SBandEdges GetBandEdges(const CTrackingWindow& window, SPointF lowerLeft, SPointF upperRight);

// A line's part in the band: a jump (when bJump), then a mark (when bMark).
struct SLinePlan {
    int bJump;
    SPointF ptJump;
    int bMark;
    SPointF ptMark;
};
void PlanLineInWindow(const CTrackingWindow& window, SPointF p0, SPointF p1, SPointF lowerLeft, SPointF upperRight,
                      int moveToStart, SLinePlan* pPlan);

// An arc's parts in the band: the whole arc with its block unchanged, or up
// to three runs, each a jump to ptJump and the arc walked from fAngleStart
// to fAngleEnd (degrees, the block's convention).
enum { MAX_ARC_RUNS = 4 };
struct SArcRun {
    SPointF ptJump;
    float fAngleStart;
    float fAngleEnd;
};
struct SArcPlan {
    int bWhole;
    int nRuns;
    SArcRun aRuns[MAX_ARC_RUNS];
};
// start is the arc's start point; extent a segment whose ends bound the arc
// along the motion axis (x0, y0, x1, y1).
void PlanArcInWindow(const CTrackingWindow& window, SPointF start, SPointF lowerLeft, SPointF upperRight,
                     float startDeg, float endDeg, int fullCircle, const tagARCPARAMS& arc, const float extent[4],
                     SArcPlan* pPlan);

// The point of the arc block's ellipse at an angle in the block's
// convention (degrees, the ellipse's rotation included).
SPointF ArcPointAt(const tagARCPARAMS& arc, double degrees);
