// The state of one mark session, shared by its parts.
#pragma once

#include "CString.h"
#include "PointF.h"
#include "TrackerSetup.h"

class CSessionControlFile;

struct SSessionState {
    CSessionControlFile* pControl = nullptr;
    int bTracking = 0;
    int bBanner = 0;
    int stop = 0;
    int rearm = 0;
    int steps = 1;
    float interval = 0;  // the banner interval, made positive
    float slant = 0;     // interval x sine of BannerAngleAdjust
    SPointF corner1 = {0, 0};  // the banner window as set up
    SPointF corner2 = {0, 0};
    CString savedWaitBeforePiece;
    CTrackerSetup tracker;
};
