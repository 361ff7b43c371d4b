#include "LensField.h"

#include <cmath>
#include <cstring>

#include "CString.h"
#include "LensCorrection.h"
#include "Log.h"
#include "SysParams.h"

namespace {

struct SLensRow {
    int iCode;
    SLensField Field;
};

const SLensRow kLensRows[] = {
    {LENS_80MM, {1.31890f, 1.62402f, 0.002f, 10000}},
    {LENS_125MM, {3.37402f, 4.15748f, 0.003f, 10000}},
    {LENS_200MM, {DEFAULT_FIELD_WIDTH, DEFAULT_FIELD_HEIGHT, 0.003f, 10000}},
    {LENS_370MM, {9.48819f, 11.6929f, 0.003f, 5000}},
    {LENS_125MM_HP, {3.16535f, 3.89764f, 0.003f, 10000}},
    {LENS_UNKNOWN, {DEFAULT_FIELD_WIDTH, DEFAULT_FIELD_HEIGHT, 0.003f, 10000}},
};

constexpr float MM_PER_INCH = 25.4f;

float ReadFloatKey(const char* key, float fallback)
{
    float value = fallback;
    if (GetSysParams()->GetValue(CParamKey(key), &value) != SYSPARAM_OK)
        return fallback;
    return value;
}

// The field sides the engine takes. Below the least (or a side that is not
// a number) every point would land on one edge; above the largest, four
// times the largest lens side, a whole job would land on the centre.
constexpr float MIN_FIELD_SIDE_MM = 1.0f;
constexpr float MAX_FIELD_SIDE_MM = 1200.0f;

bool UsableSide(float inches)
{
    const float mm = inches * MM_PER_INCH;
    return std::isfinite(mm) && mm >= MIN_FIELD_SIDE_MM && mm <= MAX_FIELD_SIDE_MM;
}

// A refused working distance is said once until its value changes: the
// no-lens field is read again at every field block. The engine's thread
// alone reads it.
bool FirstRefusal(float* pLast, float value)
{
    if (memcmp(pLast, &value, sizeof(value)) == 0)
        return false;
    *pLast = value;
    return true;
}

// A user field side: the key in millimetres, the default side in inches.
float ReadUserSide(const char* key, float fallbackInches)
{
    float mm = 0;
    if (GetSysParams()->GetValue(CParamKey(key), &mm) != SYSPARAM_OK)
        return fallbackInches;
    float inches = mm / MM_PER_INCH;
    if (UsableSide(inches))
        return inches;
    LogError("%s %f is not a usable field side, the default side %f in is used", key, static_cast<double>(mm),
             static_cast<double>(fallbackInches));
    return fallbackInches;
}

}  // namespace

void NoLensField(float workingDistance, float* pWidth, float* pHeight)
{
    // The scan cone of the head without a field lens: 20 degrees either side,
    // measured from the mirrors' distances above the exit window.
    const double angle = 0.34906585;
    double wd = workingDistance;
    *pWidth = static_cast<float>(2.0 * (wd + 1.3479921462290627 + 0.8620078869618076) * tan(angle));
    *pHeight = static_cast<float>(2.0 * (wd + 1.3479921462290627) * tan(angle));
}

BOOL LookupLensField(int code, float workingDistance, SLensField* pField)
{
    if (code == LENS_USER_FIELD) {
        pField->fWidth = ReadUserSide("UserFieldWidth", DEFAULT_FIELD_WIDTH);
        pField->fHeight = ReadUserSide("UserFieldHeight", DEFAULT_FIELD_HEIGHT);
        pField->fMinStep = 0.005f;
        pField->iLensFactor = LENS_FACTOR_DEFAULT;
        return TRUE;
    }
    if (code == LENS_NONE) {
        NoLensField(workingDistance, &pField->fWidth, &pField->fHeight);
        pField->fMinStep = 0.005f;
        pField->iLensFactor = LENS_FACTOR_DEFAULT;
        return TRUE;
    }
    for (const SLensRow& row : kLensRows) {
        if (row.iCode == code) {
            *pField = row.Field;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL ReadConfiguredLens(int* pCode)
{
    int code = 0;
    if (GetSysParams()->GetValue(CParamKey("TalLens"), &code) != SYSPARAM_OK)
        return FALSE;
    *pCode = code;
    return TRUE;
}

float ReadLensWorkingDistance()
{
    float wd = ReadFloatKey("WorkingDistance", DEFAULT_WORKING_DISTANCE);
    float width = 0, height = 0;
    NoLensField(wd, &width, &height);
    if (UsableSide(width) && UsableSide(height))
        return wd;
    static float s_fLastRefused = 0;
    if (FirstRefusal(&s_fLastRefused, wd))
        LogError("WorkingDistance %f gives no usable field, the default working distance %f in is used",
             static_cast<double>(wd), static_cast<double>(DEFAULT_WORKING_DISTANCE));
    return DEFAULT_WORKING_DISTANCE;
}
