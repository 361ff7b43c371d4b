// Lens selection: what a lens code sets in the engine, and the hand-over of
// its coefficients to the servo.
#include "LensCorrection.h"
#include "LensField.h"
#include "Log.h"
#include "MarkEngine.h"

namespace {

enum { LENS_SEND_ATTEMPTS = 3 };

bool IsKnownLens(int code)
{
    switch (code) {
    case LENS_200MM:
    case LENS_370MM:
    case LENS_125MM:
    case LENS_80MM:
    case LENS_125MM_HP:
    case LENS_NONE:
    case LENS_USER_FIELD:
    case LENS_UNKNOWN:
        return true;
    default:
        return false;
    }
}

}  // namespace

BOOL CMarkEngine::SendLensWithRetries(int code)
{
    for (int attempt = 0; attempt < LENS_SEND_ATTEMPTS; ++attempt) {
        if (m_MarkBuffer.SendLensCoefficients(code))
            return TRUE;
        LogError("pass:%d Failed to transmit Lens Coefficients to DSP", attempt);
    }
    return FALSE;
}

// At start-up: the configured lens, or the 200 mm lens when none is set.
void CMarkEngine::ApplyStartupLens()
{
    int code = LENS_200MM;
    if (!ReadConfiguredLens(&code))
        code = LENS_200MM;
    m_iLensCode = code;
    SendLensWithRetries(code);
}

void CMarkEngine::SwitchLens(int code)
{
    if (!IsKnownLens(code)) {
        LogError("Request to switch to unknown lens type %d,ignoring...", code);
        return;
    }
    m_iLensCode = code;
    if (!SendLensWithRetries(code))
        LogError("Failed to transmit Lens Coefficients to DSP, ignoring...");
    if (code == LENS_NONE)
        m_fWorkingDistance = ReadLensWorkingDistance();
    SLensField field;
    if (!LookupLensField(code, m_fWorkingDistance, &field))
        return;
    m_iLensFactor = field.iLensFactor;
    m_fFieldWidth = field.fWidth;
    m_fFieldHeight = field.fHeight;
    m_fMinStep = field.fMinStep;
}

// The same lens again: only a changed working distance of the no-lens head
// is sent and taken.
void CMarkEngine::RefreshWorkingDistance()
{
    if (m_iLensCode != LENS_NONE)
        return;
    float wd = ReadLensWorkingDistance();
    if (wd == m_fWorkingDistance)
        return;
    if (!m_MarkBuffer.SendLensCoefficients(LENS_NONE)) {
        LogError("Failed to transmit WorkingDistance to DSP");
        return;
    }
    m_fWorkingDistance = wd;
    NoLensField(wd, &m_fFieldWidth, &m_fFieldHeight);
    m_fMinStep = 0.005f;
}
