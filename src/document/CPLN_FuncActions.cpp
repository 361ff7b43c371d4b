// What the digital, serial, date, pause and no-action kinds do when they run.
#include <ctime>

#include "CPLN_FuncKinds.h"
#include "DateCodes.h"
#include "Drawing.h"
#include "MarkFuncs.h"
#include "ProgramFlags.h"
#include "SerialNumber.h"
#include "general.h"

namespace {

void SystemSleep(long long nanoseconds)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
    t.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    // A signal can end nanosleep early; it then writes the remaining time into t, and the loop
    // sleeps on for just that.
    while (nanosleep(&t, &t) != 0) {
    }
}

PauseSleepFn s_pfnSleep = SystemSleep;

const long long kPauseSliceNs = 255000000LL;  // 255 ms, not 256

}  // namespace

// A null function restores the system sleep, so the pointer can be called without a test.
void SetPauseSleeper(PauseSleepFn fn) { s_pfnSleep = fn ? fn : SystemSleep; }

CPLN_Func::eCPLNType CPLN_MATCHDIGITAL::Execute(CDrawing* pDrawing)
{
    SaveTarget(pDrawing);
    int match = TestDigitalInputs(m_szPattern, m_iTimeout);
    // The outcome is written to the target property as well as returned, so a failed match still
    // leaves a 0 there.
    pDrawing->SetProperty(m_strObjectName, m_strPropName, CString(match ? "1" : "0"));
    return match ? CPLN_GO_ON : CPLN_NEXT;
}

CPLN_Func::eCPLNType CPLN_WAITDIGITAL::Execute(CDrawing*)
{
    return TestDigitalInputs(m_szPattern, m_iTimeout) ? CPLN_GO_ON : CPLN_NEXT;
}

CPLN_Func::eCPLNType CPLN_SETDIGITAL::Execute(CDrawing*)
{
    return SetOrWaitDigitalPattern(CString(m_szPattern), PATTERN_SET_OUTPUTS) ? CPLN_GO_ON : CPLN_NEXT;
}

CPLN_Func::eCPLNType CPLN_READYSTATUS::Execute(CDrawing*) { return CPLN_GO_ON; }

CPLN_Func::eCPLNType CPLN_MARKINGHEADON::Execute(CDrawing*) { return CPLN_GO_ON; }

CPLN_Func::eCPLNType CPLN_INCSERIAL::Execute(CDrawing* pDrawing)
{
    CString value = pDrawing->GetProperty(m_strObjectName, m_strPropName);
    // Stops before the target is saved or changed, as there is no number to count on from.
    if (value.m_iLength == 0)
        return CPLN_STOP;
    SaveTarget(pDrawing);
    IncrementSerialNumber(value, m_iIncrement, FALSE, CString(), FALSE);
    pDrawing->SetProperty(m_strObjectName, m_strPropName, value);
    return CPLN_GO_ON;
}

// Fills in whichever of identifier and label the record version lacks. Execute looks the format up
// by label, so a version 1 record needs this to run first.
BOOL CPLN_ASSIGNDATE::DoMarkStart()
{
    if (m_iRecordVersion == 1) {
        m_strDateLabel = GetDateLabel(m_strDateIdent.m_pData);
    } else if (m_iRecordVersion == 2) {
        const char* ident = GetDateIdent(m_strDateLabel.m_pData);
        m_strDateIdent = ident ? ident : "";
    }
    return TRUE;
}

CPLN_Func::eCPLNType CPLN_ASSIGNDATE::Execute(CDrawing* pDrawing)
{
    if (!SaveTarget(pDrawing, TRUE))
        return CPLN_STOP;
    CString format = GetDateFormatByLabel(m_strDateLabel.m_pData);
    CString text = ProcessDateFormat(format.m_pData ? format.m_pData : "", 0, 0, 0);
    pDrawing->SetProperty(m_strObjectName, m_strPropName, text);
    return CPLN_GO_ON;
}

CPLN_Func::eCPLNType CPLN_DOPAUSE::Execute(CDrawing*)
{
    CString line;
    line.Format("Pause[%d]", m_iPauseMs);
    WriteMarkLog(3, TRUE, line.m_pData);
    // A time below 0 from the file is no pause.
    const int ms = m_iPauseMs < 0 ? 0 : m_iPauseMs;
    // Each slice covers 256 ms of the setting but sleeps 255, so 1000 ms becomes 3 * 255 + 232 =
    // 997.
    int slices = ms >> 8;
    for (int i = 0; i < slices; ++i) {
        s_pfnSleep(kPauseSliceNs);
        // Tested after each full slice, so a long pause ends soon after an abort or quit. The
        // remainder is slept without a test, and a pause under 256 ms has only that.
        if (GetAbortFlag() || g_Quit.load())
            return CPLN_STOP;
    }
    s_pfnSleep(static_cast<long long>(ms & 0xFF) * 1000000LL);
    return CPLN_GO_ON;
}

CPLN_Func::eCPLNType CPLN_ASKUSERINPUT::Execute(CDrawing* pDrawing)
{
    // The head shows no prompt; an empty target still stops the session.
    return SaveTarget(pDrawing, TRUE) ? CPLN_GO_ON : CPLN_STOP;
}

CPLN_Func::eCPLNType CPLN_READFROMSERIAL::Execute(CDrawing* pDrawing)
{
    // Saves the target but reads nothing into it; the result is the one the digital kinds give for
    // a failed test.
    SaveTarget(pDrawing);
    return CPLN_NEXT;
}

CPLN_Func::eCPLNType CPLN_DOBEEP::Execute(CDrawing*) { return CPLN_GO_ON; }

// Nothing a mark file names is ever loaded or run.
CPLN_Func::eCPLNType CPLN_CALLDLL::Execute(CDrawing*) { return CPLN_GO_ON; }
