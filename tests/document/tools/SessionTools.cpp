/*
 * Supplies a probe entity that stands in for the text kind and writes its draws and session hooks
 * to the mark log, so tests can read the order of events there. Builders beside it produce the
 * entity and event-function records that put probes and functions into a drawing.
 * RegisterProbeEntity has to run before a drawing with probes is loaded, and UnregisterProbeEntity
 * takes the class out again.
 */
#include "SessionTools.h"

#include "CArchive.h"
#include "EntityFactory.h"
#include "MarkEngine.h"
#include "TrackingWindow.h"
#include "general.h"

int CProbeEntity::s_iDraws = 0;
int CProbeEntity::s_iAbortAtDraw = 0;

CProbeEntity::CProbeEntity() { m_iEntityType = ENTITY_TYPE_TEXT; }

BOOL CProbeEntity::ReadEntity(CArchive& ar)
{
    unsigned version = 0;
    return ReadRecordStart(ar, PROBE_MAGIC, 1, &version) && ReadPropertyPairs(ar);
}

int CProbeEntity::DrawTranslated()
{
    CString line;
    line.Format("%s draw text=%s power=%s", m_strObjectName.m_pData, m_strText.m_pData ? m_strText.m_pData : "",
                GetRawProperty("Power").m_pData);
    const CTrackingWindow* w = m_pTrackingWindow;
    // The window is logged only while a banner is active, so plain sessions keep the short line.
    if (w && w->m_bBannerActive) {
        CString window;
        window.Format(" window=%.2f..%.2f offset=%.2f", w->m_ptCorner1.fX, w->m_ptCorner2.fX, w->m_ptOffset.fX);
        line += window;
    }
    WriteMarkLog(3, FALSE, line.m_pData);
    g_pMarkEngine->LineTo(m_ServoParams, 0.1f, 0.1f, 0);
    g_pMarkEngine->LineTo(m_ServoParams, 0.2f, 0.1f, 1);
    // Counted after the line is issued, so the aborting draw is itself complete. With
    // s_iAbortAtDraw at 2 the second draw sets the flag; 0 never matches, as the count is already
    // 1 at the first draw.
    if (++s_iDraws == s_iAbortAtDraw)
        SetAbortFlag(1);
    return 0;
}

BOOL CProbeEntity::SetProperty(const CString& name, const CString& value)
{
    // The base class gets the name first, and only one it refuses is compared with "Text".
    if (CEntity::SetProperty(name, value))
        return TRUE;
    if (name.Compare("Text") != 0)
        return FALSE;
    m_strText = value;
    return TRUE;
}

CString CProbeEntity::GetProperty(const CString& name)
{
    if (name.Compare("Text") == 0)
        return m_strText;
    return CEntity::GetProperty(name);
}

int CProbeEntity::Hook(const char* what)
{
    CString line;
    line.Format("%s %s", m_strObjectName.m_pData, what);
    WriteMarkLog(3, FALSE, line.m_pData);
    return 0;
}

void RegisterProbeEntity()
{
    // The counters are static and outlive a test, so each registration starts them afresh.
    CProbeEntity::s_iDraws = 0;
    CProbeEntity::s_iAbortAtDraw = 0;
    RegisterEntityClass(ENTITY_CLASS_TEXT, []() -> CEntity* { return new CProbeEntity(); });
}

void UnregisterProbeEntity() { RegisterEntityClass(ENTITY_CLASS_TEXT, nullptr); }

Bytes ProbeRecord(const std::string& name, const Pairs& more)
{
    Pairs pairs = {{"ObjectName", name}, {"MarkObject", "1"}};
    // Added after the defaults, so a caller's pair for the same name is applied later.
    pairs.insert(pairs.end(), more.begin(), more.end());
    return PlainEntityRecord("TextEntity", PROBE_MAGIC, 1, pairs);
}

Bytes PauseFunc(int ms) { return CMarkWriter().Raw(FuncRecord("DoPause", "", "")).U32(1).I32(ms).m_Bytes; }

Bytes DigitalFunc(const std::string& type, const std::string& object, const std::string& prop,
                  const std::string& pattern, int timeout)
{
    CMarkWriter w;
    w.Raw(FuncRecord(type, object, prop)).U32(1);
    // Just these two types carry a timeout, placed ahead of the I/O block; for others the argument
    // is ignored.
    if (type == "MatchDigitalState" || type == "WaitDigitalState")
        w.I32(timeout);
    w.U32(2).I32(816).I32(0);
    // Any character but 0 and 1 becomes 2: "01x" is written as 0, 1, 2.
    for (char c : pattern)
        w.I32(c == '0' ? 0 : c == '1' ? 1 : 2);
    return w.m_Bytes;
}

Bytes LineFunc(const std::string& object, const std::string& prop, const std::string& file, int wrap)
{
    return CMarkWriter().Raw(FuncRecord("ReadLineFromFile", object, prop)).U32(2).Str(file).I32(wrap).m_Bytes;
}

Bytes AssignDateFunc(const std::string& object, const std::string& prop, const std::string& label)
{
    return CMarkWriter().Raw(FuncRecord("AssignDate", object, prop)).I32(2).Str(label).m_Bytes;
}

Bytes IncSerialFunc(const std::string& object, const std::string& prop, int step)
{
    return CMarkWriter().Raw(FuncRecord("IncSerial", object, prop)).U32(1).I32(step).m_Bytes;
}

Bytes ValueFileFunc(const std::string& type, const std::string& object, const std::string& prop)
{
    return CMarkWriter().Raw(FuncRecord(type, object, prop)).U32(1).m_Bytes;
}

std::string Letters(const std::vector<Bytes>& funcs) { return ToLetters(FuncList(funcs)); }
