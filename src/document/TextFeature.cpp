/*
 * Holds the auto text settings of an entity, gives them out by property name, and finds the point
 * at which an entity is anchored. A name table registered at start-up leads each name to an id;
 * SetProperty and GetProperty ask CEntity first, then treat the id as a flag bit or a member of
 * its own. The flags and the auto text type share one word. GetExtentsAnchor and GetEntityAnchor
 * both end in GetFixedPosition, which picks a corner, a side's middle or the centre.
 */
#include "TextFeature.h"

#include <cctype>

#include "CPLN_FuncKinds.h"
#include "DateCodes.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

const SPropertyName s_AutoTextNames[] = {
    {"AutoTextType", PROP_AUTO_TEXT_TYPE},
    {"AssignDateFormat", PROP_ASSIGN_DATE_FORMAT},
    {"SerialNumberMask", PROP_SERIAL_NUMBER_MASK},
    {"SerialNumberDelta", PROP_SERIAL_NUMBER_DELTA},
    {"SerialPieceStep", PROP_SERIAL_PIECE_STEP},
    {"HexadecimalCount", PROP_HEXADECIMAL_COUNT},
    {"TimeOffset:Days", PROP_TIME_OFFSET_DAYS},
    {"TimeOffset:Hours", PROP_TIME_OFFSET_HOURS},
    {"TimeOffset:Minutes", PROP_TIME_OFFSET_MINUTES},
    {"AskStartingSerial", PROP_ASK_STARTING_SERIAL},
    {"SaveLastSerial", PROP_SAVE_LAST_SERIAL},
    {"AutoTextWithinArray", PROP_AUTO_TEXT_WITHIN_ARRAY},
    {"AutoTextFileWrap", PROP_AUTO_TEXT_FILE_WRAP},
    {"TextSourceFilename", PROP_TEXT_SOURCE_FILENAME},
    {"TextFromComPort", PROP_TEXT_FROM_COM_PORT},
    {"ComPortTimeout", PROP_COM_PORT_TIMEOUT},
    {"TextUserPrompt", PROP_TEXT_USER_PROMPT},
    {"ExecuteAutoTextWhen", PROP_EXECUTE_AUTO_TEXT_WHEN},
    {"SaveSerialName", PROP_SAVE_SERIAL_NAME},
    {"CurrentSavedValue", PROP_CURRENT_SAVED_VALUE},
    {"FromEntity", PROP_FROM_ENTITY},
    {"SnInterval", PROP_SN_INTERVAL},
    {"SnMonth", PROP_SN_MONTH},
    {"SnWeek", PROP_SN_WEEK},
    {"SnDay", PROP_SN_DAY},
    {"SnHour", PROP_SN_HOUR},
    {"SnMin", PROP_SN_MIN},
    {"AssignUIDFormat", PROP_ASSIGN_UID_FORMAT},
    {"AutotextWithoutMarking", PROP_AUTOTEXT_WITHOUT_MARKING},
    {"FixedToPosition", PROP_FIXED_TO_POSITION},
};
// The initialiser is there to run the registration at start-up. The count follows from the table's
// size, so a new row needs no change here.
const int s_nAutoTextNames =
    RegisterPropertyNames(s_AutoTextNames, sizeof(s_AutoTextNames) / sizeof(s_AutoTextNames[0]));

// The flag bit of a flag property; 0 for the others.
unsigned FlagOf(int id)
{
    // Zero doubles as "not a flag", so SetProperty and GetProperty can test the result directly. A
    // flag property without a case here would fall through to their switches.
    switch (id) {
    case PROP_HEXADECIMAL_COUNT: return AUTOTEXT_HEX_COUNT;
    case PROP_ASK_STARTING_SERIAL: return AUTOTEXT_ASK_STARTING_SERIAL;
    case PROP_SAVE_LAST_SERIAL: return AUTOTEXT_SAVE_LAST_SERIAL;
    case PROP_AUTO_TEXT_WITHIN_ARRAY: return AUTOTEXT_WITHIN_ARRAY;
    case PROP_AUTO_TEXT_FILE_WRAP: return AUTOTEXT_FILE_WRAP;
    case PROP_EXECUTE_AUTO_TEXT_WHEN: return AUTOTEXT_AFTER_OBJECT;
    case PROP_AUTOTEXT_WITHOUT_MARKING: return AUTOTEXT_WITHOUT_MARKING;
    default: return 0;
    }
}

tagFPOINT Midpoint(const tagFPOINT& a, const tagFPOINT& b) { return tagFPOINT{(a.fX + b.fX) / 2, (a.fY + b.fY) / 2}; }

}  // namespace

// A new entity has only the within-array flag on and serial steps of 1. The line reader starts
// null, so the destructor may delete it even if no session ever made one.
CTextFeatureEntity::CTextFeatureEntity()
    : m_nAutoTextFlags(AUTOTEXT_WITHIN_ARRAY), m_nTimeOffsetDays(0), m_nTimeOffsetHours(0), m_nTimeOffsetMinutes(0),
      m_nSerialNumberDelta(1), m_nSerialPieceStep(1), m_nComPortTimeout(0), m_nSnMonth(0), m_nSnWeek(0), m_nSnDay(0),
      m_nSnHour(0), m_nSnMin(0), m_tSerialStamp(0), m_tNextReset(0), m_bSerialRestart(1), m_nSnInterval(0),
      m_pReadFromFile(nullptr), m_pLinkedEntity(nullptr), m_ppUIDEntities(nullptr), m_nUIDEntities(0),
      m_nFixedToPosition(0)
{
}

// The session end deletes the line reader; one left by a session that never
// ended goes with the entity.
CTextFeatureEntity::~CTextFeatureEntity() { delete m_pReadFromFile; }

// TRUE means the value was taken. Text that does not read as a number returns FALSE and leaves the
// flags, the type and the reset points unchanged.
BOOL CTextFeatureEntity::SetProperty(const CString& name, const CString& value)
{
    if (CEntity::SetProperty(name, value))
        return TRUE;
    int id = 0;
    if (!LookupPropertyId(name, &id)) {
        // An ignored name still returns FALSE; it only skips RefuseProperty.
        if (!IsIgnoredProperty(name))
            RefuseProperty(GetPropertyWord(), name);
        return FALSE;
    }
    if (unsigned bit = FlagOf(id)) {
        int on = 0;
        if (!ReadIntProperty(name, value, &on))
            return FALSE;
        // Any non-zero number turns the flag on, so a 2 reads back from GetProperty as "1".
        if (on)
            m_nAutoTextFlags |= bit;
        else
            m_nAutoTextFlags &= ~bit;
        return TRUE;
    }
    int n = 0;
    // The reset points keep the low 16 bits.
    unsigned short* pPoint = id == PROP_SN_MONTH  ? &m_nSnMonth
                             : id == PROP_SN_WEEK ? &m_nSnWeek
                             : id == PROP_SN_DAY  ? &m_nSnDay
                             : id == PROP_SN_HOUR ? &m_nSnHour
                             : id == PROP_SN_MIN  ? &m_nSnMin
                                                  : nullptr;
    // The value is read as an int and then cut: 65537 is stored as 1, and -1 as 65535.
    if (pPoint) {
        if (!ReadIntProperty(name, value, &n))
            return FALSE;
        *pPoint = static_cast<unsigned short>(n);
        return TRUE;
    }
    switch (id) {
    case PROP_AUTO_TEXT_TYPE:
        if (!ReadIntProperty(name, value, &n))
            return FALSE;
        // Only the type bits are replaced: without the first mask the flags in the same word would
        // be lost, and without the second a large number would spill into them.
        m_nAutoTextFlags = (m_nAutoTextFlags & ~AUTOTEXT_TYPE_MASK) | (n & AUTOTEXT_TYPE_MASK);
        return TRUE;
    case PROP_ASSIGN_DATE_FORMAT: m_strAssignDateFormat = value; return TRUE;
    case PROP_SERIAL_NUMBER_MASK: m_strSerialNumberMask = value; return TRUE;
    case PROP_SERIAL_NUMBER_DELTA: return ReadIntProperty(name, value, &m_nSerialNumberDelta);
    case PROP_SERIAL_PIECE_STEP: return ReadIntProperty(name, value, &m_nSerialPieceStep);
    case PROP_TIME_OFFSET_DAYS: return ReadIntProperty(name, value, &m_nTimeOffsetDays);
    case PROP_TIME_OFFSET_HOURS: return ReadIntProperty(name, value, &m_nTimeOffsetHours);
    case PROP_TIME_OFFSET_MINUTES: return ReadIntProperty(name, value, &m_nTimeOffsetMinutes);
    case PROP_TEXT_SOURCE_FILENAME: m_strTextSourceFilename = value; return TRUE;
    case PROP_COM_PORT_TIMEOUT: return ReadIntProperty(name, value, &m_nComPortTimeout);
    case PROP_TEXT_USER_PROMPT: m_strTextUserPrompt = value; return TRUE;
    case PROP_SAVE_SERIAL_NAME: m_strSaveSerialName = value; return TRUE;
    case PROP_CURRENT_SAVED_VALUE: m_strCurrentSavedValue = value; return TRUE;
    case PROP_FROM_ENTITY: m_strFromEntity = value; return TRUE;
    case PROP_SN_INTERVAL: return ReadIntProperty(name, value, &m_nSnInterval);
    case PROP_ASSIGN_UID_FORMAT: m_strAssignUIDFormat = value; return TRUE;
    case PROP_FIXED_TO_POSITION: return ReadIntProperty(name, value, &m_nFixedToPosition);
    default: return FALSE;  // TextFromComPort, and the derived classes' own
    }
}

CString CTextFeatureEntity::GetProperty(const CString& name)
{
    // Empty text from CEntity is taken as a name it does not know, so a base property whose value
    // is empty also goes through the lookup below.
    CString text = CEntity::GetProperty(name);
    if (text.m_iLength > 0)
        return text;
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return CString();
    if (unsigned bit = FlagOf(id))
        return CString((m_nAutoTextFlags & bit) ? "1" : "0");
    switch (id) {
    case PROP_AUTO_TEXT_TYPE: return CString::Formatted("%d", GetAutoTextType());
    case PROP_ASSIGN_DATE_FORMAT: return m_strAssignDateFormat;
    case PROP_SERIAL_NUMBER_MASK: return m_strSerialNumberMask;
    case PROP_SERIAL_NUMBER_DELTA: return CString::Formatted("%d", m_nSerialNumberDelta);
    case PROP_SERIAL_PIECE_STEP: return CString::Formatted("%d", m_nSerialPieceStep);
    case PROP_TIME_OFFSET_DAYS: return CString::Formatted("%d", m_nTimeOffsetDays);
    case PROP_TIME_OFFSET_HOURS: return CString::Formatted("%d", m_nTimeOffsetHours);
    case PROP_TIME_OFFSET_MINUTES: return CString::Formatted("%d", m_nTimeOffsetMinutes);
    case PROP_TEXT_SOURCE_FILENAME: return m_strTextSourceFilename;
    case PROP_COM_PORT_TIMEOUT: return CString::Formatted("%d", m_nComPortTimeout);
    case PROP_TEXT_USER_PROMPT: return m_strTextUserPrompt;
    case PROP_SAVE_SERIAL_NAME: return m_strSaveSerialName;
    case PROP_CURRENT_SAVED_VALUE: return m_strCurrentSavedValue;
    case PROP_FROM_ENTITY: return m_strFromEntity;
    case PROP_SN_INTERVAL: return CString::Formatted("%d", m_nSnInterval);
    case PROP_SN_MONTH: return CString::Formatted("%d", m_nSnMonth);
    case PROP_SN_WEEK: return CString::Formatted("%d", m_nSnWeek);
    case PROP_SN_DAY: return CString::Formatted("%d", m_nSnDay);
    case PROP_SN_HOUR: return CString::Formatted("%d", m_nSnHour);
    case PROP_SN_MIN: return CString::Formatted("%d", m_nSnMin);
    case PROP_ASSIGN_UID_FORMAT: return m_strAssignUIDFormat;
    case PROP_FIXED_TO_POSITION: return CString::Formatted("%d", m_nFixedToPosition);
    // A registered name with no case, such as TextFromComPort, gives empty text, just like an
    // unknown one.
    default: return CString();
    }
}

// Rewrites the date format in place: to its label when GetDateLabel knows one, else "_USER12" to
// "Custom Format 12". Other text is left as it is.
void CTextFeatureEntity::ConvertDateFormat()
{
    CString label = GetDateLabel(m_strAssignDateFormat.m_pData);
    if (label != "undefined") {
        m_strAssignDateFormat = label;
        return;
    }
    if (m_strAssignDateFormat.Left(5) != "_USER")
        return;
    // Every digit after "_USER" belongs to the number; none reads as 0.
    long long number = 0;
    // Starts after the five characters of "_USER" and takes no further digit once the number has
    // reached 1000000000, so it stays within ten digits and fits long long. The cast is needed
    // because isdigit is undefined for negative char values.
    for (int i = 5; i < m_strAssignDateFormat.m_iLength && isdigit(static_cast<unsigned char>(m_strAssignDateFormat.m_pData[i])) &&
                    number < 1000000000LL;
         ++i)
        number = number * 10 + (m_strAssignDateFormat.m_pData[i] - '0');
    // "_USER007" gives "Custom Format 7", and a bare "_USER" gives "Custom Format 0".
    m_strAssignDateFormat.Format("Custom Format %lld", number);
}

tagFBOX CTextFeatureEntity::GetAnchorBox() const
{
    return tagFBOX{m_fObjectLeftPos, m_fObjectTopPos, m_fObjectRightPos, m_fObjectBottomPos};
}

tagFPOINT CTextFeatureEntity::GetFixedPosition(const tagFPOINT& p0, const tagFPOINT& p1, const tagFPOINT& p2,
                                               const tagFPOINT& p3) const
{
    // The four points must follow each other round the outline: even numbers below 8 pick a
    // corner, odd ones the middle of the side after it. With (0, 0), (10, 0), (10, 4) and (0, 4),
    // 2 gives (10, 0), 3 gives (10, 2) and 8 gives (5, 2).
    switch (m_nFixedToPosition) {
    case 0: return p0;
    case 1: return Midpoint(p0, p1);
    case 2: return p1;
    case 3: return Midpoint(p1, p2);
    case 4: return p2;
    case 5: return Midpoint(p2, p3);
    case 6: return p3;
    case 7: return Midpoint(p3, p0);
    default: return Midpoint(p0, p2);  // 8 and anything outside 0-8: the centre
    }
}

tagFPOINT CTextFeatureEntity::GetExtentsAnchor(float left, float top, float right, float bottom) const
{
    // The corners go round the box, as GetFixedPosition needs; in a crossed order some side
    // middles would land in the box's centre.
    return GetFixedPosition(tagFPOINT{left, top}, tagFPOINT{right, top}, tagFPOINT{right, bottom},
                            tagFPOINT{left, bottom});
}

tagFPOINT CTextFeatureEntity::GetEntityAnchor(const CTextFeatureEntity* pEntity) const
{
    // The position number is this entity's own, applied to the shape of pEntity, which must not be
    // null. The first four nodes serve as corners as they stand, so a turned shape keeps its
    // turned sides; with fewer nodes the upright box is used.
    if (pEntity->m_pNodes && pEntity->m_nNodes >= 4) {
        const tagFPOINT* p = pEntity->m_pNodes;
        return GetFixedPosition(p[0], p[1], p[2], p[3]);
    }
    tagFBOX box = pEntity->GetAnchorBox();
    return GetExtentsAnchor(box.fLeft, box.fTop, box.fRight, box.fBottom);
}
