#include "LensCorrection.h"
#include "LensField.h"

#include "Device.h"
#include "Log.h"
#include "SysParams.h"
#include "TuneParams.h"

namespace {

struct SLensEntry {
    int iCode;
    SLensCoefficients Set;
};

// Calibration of the built-in lenses. Beyond a0, a1, b0 and b1 only the
// 200 mm lens has measured terms; the others carry zero there.
const SLensEntry kLenses[] = {
    {LENS_200MM,
     {{0.807111323f, -3.65408988e-11f, -1.28378003e-11f, 3.84206007e-22f, 3.97055014e-21f, -8.39818997e-22f},
      {0.999345839f, 1.65505006e-11f, -3.3133999e-11f, -2.30281004e-21f, 8.57164032e-24f, 1.04794001e-20f}}},
    {LENS_370MM, {{0.793299973f, -4.84020012e-11f, 0, 0, 0, 0}, {0.97913003f, 8.75390038e-12f, 0, 0, 0, 0}}},
    {LENS_125MM, {{0.809390008f, -2.31920004e-11f, 0, 0, 0, 0}, {0.999599993f, 3.12639983e-11f, 0, 0, 0, 0}}},
    {LENS_80MM, {{0.494569987f, -6.53700022e-13f, 0, 0, 0, 0}, {0.610870004f, 1.02029999e-11f, 0, 0, 0, 0}}},
    {LENS_125MM_HP, {{0.766539991f, -1.79059996e-11f, 0, 0, 0, 0}, {0.946200013f, 2.73700004e-11f, 0, 0, 0, 0}}},
};

const SLensCoefficients kIdentity = {{1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}};

enum : unsigned char {
    RECORD_COEFFICIENT = 'H',
    RECORD_WORKING_DISTANCE = 'p',
};

}  // namespace

const SLensCoefficients* GetLensCoefficients(int lensCode)
{
    if (lensCode == LENS_NONE)
        return nullptr;
    for (const SLensEntry& entry : kLenses)
        if (entry.iCode == lensCode)
            return &entry.Set;
    return &kIdentity;
}

CLensCorrection::CLensCorrection(int lensCode) : m_iLensCode(lensCode) {}

CLensCorrection::~CLensCorrection() {}

// The lens records share the layout of the servo set-up records.
int CLensCorrection::BuildRecords(SERVO_SETUP_RECORD* records) const
{
    const SLensCoefficients* set = GetLensCoefficients(m_iLensCode);
    if (!set) {
        BuildSetupRecord(records, 0, RECORD_WORKING_DISTANCE, ReadLensWorkingDistance() * 25.4f);
        return LENS_RECORD_BYTES;
    }
    // X and Y coefficients alternate: record 2k is a_k, record 2k + 1 is b_k.
    for (int k = 0; k < LENS_COEFFICIENTS; ++k) {
        BuildSetupRecord(&records[2 * k], static_cast<unsigned char>(2 * k), RECORD_COEFFICIENT, set->afX[k]);
        BuildSetupRecord(&records[2 * k + 1], static_cast<unsigned char>(2 * k + 1), RECORD_COEFFICIENT, set->afY[k]);
    }
    return LENS_SET_BYTES;
}

int CLensCorrection::SendToServo(int fd)
{
    if (fd < 0) {
        if (m_iLensCode == LENS_NONE)
            LogError("Could not open servo to transmit No Lens Working Distance");
        else
            LogError("Could not open servo to transmit Optical Correction Coefficients");
        return 0;
    }
    SERVO_SETUP_RECORD records[2 * LENS_COEFFICIENTS];
    int n = BuildRecords(records);
    DevWrite(fd, records, static_cast<size_t>(n));
    return 1;
}

int CorrectLensPoint(int* x, int* y, int code)
{
    const SLensCoefficients* set = GetLensCoefficients(code);
    if (!set)
        return 0;
    float fx = static_cast<float>(*x);
    float fy = static_cast<float>(*y);
    // X depends on the old y, Y on the corrected x.
    float newX = fx / (set->afX[0] + set->afX[1] * fy * fy);
    *x = static_cast<int>(newX);
    float cx = static_cast<float>(*x);
    *y = static_cast<int>(fy / (set->afY[0] + set->afY[1] * cx * cx));
    return 1;
}
