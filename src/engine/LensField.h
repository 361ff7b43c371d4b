// What a lens code sets in the engine: field size, smallest useful step of
// the beam and the count factor. The no-cross map sizes its grid from the
// same field.
#pragma once

#include "Types.h"

struct SLensField {
    float fWidth;    // inches
    float fHeight;   // inches
    float fMinStep;  // inches per tick
    int iLensFactor;
};

enum {
    LENS_FACTOR_DEFAULT = 10000,
};

constexpr float DEFAULT_FIELD_WIDTH = 5.27559f;
constexpr float DEFAULT_FIELD_HEIGHT = 6.49606f;

// FALSE for a code the head does not know. The user field reads
// UserFieldWidth and UserFieldHeight (mm; a side that is not a number,
// below 1 mm or above 1200 mm is the default side, with a log line); no lens
// computes the field from workingDistance (inches).
BOOL LookupLensField(int code, float workingDistance, SLensField* pField);
// Field of the no-lens code for a working distance in inches.
void NoLensField(float workingDistance, float* pWidth, float* pHeight);
// The configured lens (TalLens); FALSE when the key cannot be read.
BOOL ReadConfiguredLens(int* pCode);
// WorkingDistance in inches, 7.87402 when the key is missing or when it
// gives a field side that is not a number, below 1 mm or above 1200 mm
// (with a log line).
float ReadLensWorkingDistance();
