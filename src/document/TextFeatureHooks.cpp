// The auto-text hooks of a mark session: session start and end, the object
// hook around every marked object (or array copy), and the array marking
// that calls it.
#include "CPLN_FuncKinds.h"
#include "DateCodes.h"
#include "MarkEngine.h"
#include "MarkSessionLinks.h"
#include "TextFeature.h"
#include "general.h"

namespace {

// A text linking to itself would grow without end: a UID text takes at most
// this many links and characters.
const int kMaxUIDLinks = 64;
const int kMaxUIDLength = 4096;

void LogSent(int level, const CString& line) { WriteMarkLog(level, TRUE, line.m_pData ? line.m_pData : ""); }

// Turns a null m_pData into "", so a %s or an insert never receives a null pointer.
const char* Text(const CString& s) { return s.m_pData ? s.m_pData : ""; }

// A format with a single %s leaves b unused; its callers pass an empty CString there.
void LogFormatted(int level, const char* fmt, const CString& a, const CString& b)
{
    CString line;
    line.Format(fmt, Text(a), Text(b));
    LogSent(level, line);
}

const char* LinePropertyName(int entityType)
{
    if (entityType == ENTITY_TYPE_BARCODE)
        return "BarcodeNumber";
    if (entityType == ENTITY_TYPE_2D_BARCODE)
        return "2DBarcodeText";
    return "TextCaption";
}

}  // namespace

// Prepares, by auto-text type, what the object hook uses later: the saved serial, the resolved
// date or UID format, or the line reader. The type mask lets through values up to 15: 9 to 15 are
// refused with FALSE, while 5 and 6 pass with nothing prepared.
int CTextFeatureEntity::OnBeforeMarkSession()
{
    switch (GetAutoTextType()) {
    case AUTOTEXT_SERIAL: StartSerialSession(); break;
    case AUTOTEXT_DATE: m_strDateFormat = GetDateFormatByLabel(m_strAssignDateFormat.m_pData); break;
    case AUTOTEXT_FILE_LINE:
        // A reader still held from an earlier start is released first, so the entity owns at most
        // one.
        delete m_pReadFromFile;
        m_pReadFromFile = new CPLN_READFROMFILE(m_strTextSourceFilename, CString(LinePropertyName(m_iEntityType)),
                                                m_strObjectName, (m_nAutoTextFlags & AUTOTEXT_FILE_WRAP) ? 1 : 0);
        break;
    case AUTOTEXT_LINKED: return StartLinkedSession();
    case AUTOTEXT_UID: m_strUIDFormat = GetDateFormatByLabel(m_strAssignUIDFormat.m_pData); break;
    default:
        if (GetAutoTextType() > AUTOTEXT_LAST) {
            LogSent(0, CString("Invalid Auto Text."));
            return FALSE;
        }
        break;
    }
    return TRUE;
}

// Only checks the link; the text itself is copied at each object by DoTextFeature. m_pLinkedEntity
// must be set before this runs, since a null one refuses the session.
BOOL CTextFeatureEntity::StartLinkedSession()
{
    if (m_strFromEntity == m_strObjectName) {
        LogFormatted(0, "An entity [%s] cannot assign text from itself.", m_strObjectName, CString());
        return FALSE;
    }
    CTextFeatureEntity* source = m_pLinkedEntity;
    if (!source)
        return FALSE;  // the entity list has reported it
    if (!IsTextKind(source->GetEntityType())) {
        LogFormatted(0, "The %s entity cannot find the entity %s to which it is linked. .", m_strObjectName,
                     m_strFromEntity);
        return FALSE;
    }
    // The product is taken in long long so that large counts cannot overflow int. One column by
    // five rows is an array, one by one is not.
    bool array = source->m_bMarkArray && !(source->m_iArrayColumns == 1 && source->m_iArrayRows == 1) &&
                 static_cast<long long>(source->m_iArrayColumns) * source->m_iArrayRows > 1;
    if (array && source->GetAutoTextType() != AUTOTEXT_NONE) {
        LogFormatted(0, "The entity %s cannot be linked to entity %s which is an array with automatic text.",
                     m_strObjectName, m_strFromEntity);
        return FALSE;
    }
    return TRUE;
}

int CTextFeatureEntity::OnAfterMarkSession()
{
    int type = GetAutoTextType();
    if (type > AUTOTEXT_LAST) {
        ReportAssert("FALSE", "Invalid autotexttype", "src/TextFeature", 0);
        return FALSE;
    }
    if (type == AUTOTEXT_FILE_LINE) {
        delete m_pReadFromFile;
        m_pReadFromFile = nullptr;
    }
    return TRUE;
}

// AUTOTEXT_AFTER_OBJECT decides which of the two object hooks does the rewriting. With it set, the
// object is marked with the text as it stands and the new text is there for the next one.
int CTextFeatureEntity::OnBeforeMarkObject()
{
    return (m_nAutoTextFlags & AUTOTEXT_AFTER_OBJECT) ? 1 : RunObjectHook();
}

int CTextFeatureEntity::OnAfterMarkObject()
{
    return (m_nAutoTextFlags & AUTOTEXT_AFTER_OBJECT) ? RunObjectHook() : 1;
}

// The text is stepped before the save, so the record holds the new serial. A failed rewrite gives
// -1 before anything is stored; a failed save gives 0, which DrawArray does not treat as a skip.
int CTextFeatureEntity::RunObjectHook()
{
    if (!DoTextFeature())
        return -1;
    int type = GetAutoTextType();
    if (type == AUTOTEXT_SERIAL && (m_nAutoTextFlags & AUTOTEXT_SAVE_LAST_SERIAL) && !SaveSteppedSerial()) {
        LogSent(0, CString("Save Serial Failed"));
        return 0;
    }
    if (type == AUTOTEXT_COM_PORT)
        return ReadComPortLine();
    return 1;
}

// Connects only when there is no live connection, then reads one line straight into m_strText.
// Past the connection block client cannot be null, because that case has already returned -1.
int CTextFeatureEntity::ReadComPortLine()
{
    const SSerialClientHook* client = GetSerialClientHook();
    if (!client || !client->pfnIsConnected || !client->pfnIsConnected()) {
        if (!client || !client->pfnConnect || !client->pfnConnect(m_nComPortTimeout)) {
            LogSent(0, CString("Failed to connect to Ethernet-Serial server"));
            return -1;
        }
    }
    if (client->pfnReadMessage && client->pfnReadMessage(&m_strText, m_nComPortTimeout))
        return 1;
    // Dropping the connection after a failed read makes the next object connect afresh.
    if (client->pfnDisconnect)
        client->pfnDisconnect();
    // A read that ended because marking was aborted is not reported as a timeout.
    if (!GetAbortFlag())
        LogSent(0, CString("Ethernet-Serial Timeout"));
    return -1;
}

// Rewrites m_strText for one object or array copy. FALSE makes RunObjectHook skip the object;
// types without a case here, such as the serial converter's, leave the text alone and return TRUE.
BOOL CTextFeatureEntity::DoTextFeature()
{
    switch (GetAutoTextType()) {
    case AUTOTEXT_SERIAL:
        IncrementSerial(FALSE);
        LogFormatted(3, "Inc Ser# [%s]", m_strText, CString());
        return TRUE;
    case AUTOTEXT_DATE:
        // The format was resolved at session start, but the time is worked out anew at each call.
        m_strText = ProcessDateFormat(m_strDateFormat.m_pData, m_nTimeOffsetDays, m_nTimeOffsetHours,
                                      m_nTimeOffsetMinutes);
        LogFormatted(3, "Set Date [%s]", m_strText, CString());
        return TRUE;
    case AUTOTEXT_FILE_LINE:
        return !m_pReadFromFile || m_pReadFromFile->ExecuteOnEntity(this) == 0;
    case AUTOTEXT_LINKED:
        if (m_pLinkedEntity) {
            // Takes the source's working text of this moment, so the result depends on whether the
            // source has already been rewritten.
            m_strText = m_pLinkedEntity->m_strText;
            LogFormatted(3, "Assigned [%s] from %s", m_strText, m_pLinkedEntity->m_strObjectName);
        }
        return TRUE;
    case AUTOTEXT_UID:
        if (AssignUIDText())
            return TRUE;
        LogFormatted(0, "One or more entities linked to %s cannot be found", m_strObjectName, CString());
        if (g_pMarkEngine) {
            g_pMarkEngine->AbortNow();
            g_pMarkEngine->ResetAfterAbort();
        }
        return FALSE;
    default: return TRUE;
    }
}

// Replaces each %L<name> in the template by the text of the named entity. "A%L<T1>B" has its link
// at 1 and the '>' at 6, so the name is the 2 characters from 4; with T1 holding "07" the result
// is "A07B". A template without a complete link gives FALSE, and m_strText changes only on
// success.
BOOL CTextFeatureEntity::AssignUIDText()
{
    m_strUIDFormat = GetDateFormatByLabel(m_strAssignUIDFormat.m_pData);
    CString w = m_strUIDFormat;
    bool replaced = false;
    for (int links = 0;; ++links) {
        // The search starts from the beginning each time, so links inside inserted text are
        // expanded too; the link limit is what ends a circle of them.
        int a = w.Find("%L<");
        if (a < 0)
            break;
        int e = w.Find('>', a);
        if (e < 0)
            break;
        if (links >= kMaxUIDLinks || w.m_iLength > kMaxUIDLength) {
            replaced = false;
            break;
        }
        CString name = w.Mid(a + 3, e - a - 3);
        CTextFeatureEntity* found = nullptr;
        for (int i = 0; i < m_nUIDEntities && !found; ++i) {
            CEntity* candidate = m_ppUIDEntities[i];
            if (candidate && candidate->m_strObjectName == name && IsTextKind(candidate->GetEntityType()))
                found = static_cast<CTextFeatureEntity*>(candidate);
        }
        if (!found) {
            replaced = false;
            break;
        }
        w.Delete(a, e - a + 1);
        w.Insert(a, Text(found->m_strText));
        replaced = true;
    }
    // The length is tested again because the last insert may have passed the limit just before the
    // loop ended.
    if (!replaced || w.m_iLength > kMaxUIDLength)
        return FALSE;
    m_strText = w;
    LogFormatted(3, "Assigned [%s] to %s", m_strText, m_strObjectName);
    return TRUE;
}

// Marks the entity once or as a grid, moving m_fArrayOffsetX and m_fArrayOffsetY from copy to copy
// for DrawTranslated. The object hooks run around the whole grid, or around each copy with
// AUTOTEXT_WITHIN_ARRAY. A nonzero result from DrawTranslated stops the grid and is returned.
int CTextFeatureEntity::DrawArray()
{
    bool array = m_bMarkArray && !(m_iArrayColumns == 1 && m_iArrayRows == 1);
    bool perCopy = array && (m_nAutoTextFlags & AUTOTEXT_WITHIN_ARRAY);
    if (!perCopy && OnBeforeMarkObject() < 0)
        return 0;
    m_fArrayOffsetX = 0;
    m_fArrayOffsetY = 0;
    float colX = 0, colY = 0, rowX = 0, rowY = 0;
    int rows = 1, columns = 1;
    if (array) {
        int angle = static_cast<int>(m_fArrayAngle * 100);
        float c = GetCosine(angle), s = GetSine(angle);
        // The column step runs along the array angle and the row step at right angles to it; at
        // angle 0 they are (column spacing, 0) and (0, row spacing).
        colX = m_fColumnSpacing * c;
        colY = m_fColumnSpacing * s;
        rowX = -m_fRowSpacing * s;
        rowY = m_fRowSpacing * c;
        rows = m_iArrayRows;
        columns = m_iArrayColumns;
    }
    int res = 0;
    for (int row = 0; row < rows; ++row) {
        int drawn = 0;
        for (int col = 0; col < columns && res == 0; ++col, ++drawn) {
            if (perCopy && OnBeforeMarkObject() < 0)
                return 1;
            // The hooks run even without this flag, so an entity that is not marked still advances
            // its text.
            if (m_dwFlags & ENTITY_MARK_OBJECT)
                res = DrawTranslated();
            if (perCopy)
                OnAfterMarkObject();
            m_fArrayOffsetX += colX;
            m_fArrayOffsetY += colY;
        }
        // Takes back the columns stepped in this row and moves on one row. With three columns 10
        // apart at angle 0, the offset has reached 30 and returns to 0. Counting in drawn keeps
        // this right when a row stops early.
        m_fArrayOffsetX += rowX - colX * drawn;
        m_fArrayOffsetY += rowY - colY * drawn;
        if (res)
            return res;
    }
    if (!perCopy)
        OnAfterMarkObject();
    return 0;
}
