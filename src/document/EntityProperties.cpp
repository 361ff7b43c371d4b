// The common entity properties 1 to 35, the names accepted without effect,
// and Power with the TalPowerAdjust scaling.
#include <atomic>
#include <cmath>
#include <cstring>

#include "Entity.h"
#include "FieldClamp.h"
#include "PropertyIds.h"
#include "SysParams.h"
#include "TrackingWindow.h"
#include "general.h"

namespace {

const SPropertyName s_CommonNames[] = {
    {"WobbleOn", PROP_WOBBLE_ON},
    {"WobbleThickness", PROP_WOBBLE_THICKNESS},
    {"WobbleStepSize", PROP_WOBBLE_STEP_SIZE},
    {"Resolution", PROP_RESOLUTION},
    {"BiDirectionalRaster", PROP_BIDI_RASTER},
    {"Velocity", PROP_VELOCITY},
    {"PlineStartDelay", PROP_PLINE_START_DELAY},
    {"PlineEndDelay", PROP_PLINE_END_DELAY},
    {"IntersegDelay", PROP_INTERSEG_DELAY},
    {"OffVectorDelay", PROP_OFF_VECTOR_DELAY},
    {"IntersegBreakAngle", PROP_INTERSEG_BREAK_ANGLE},
    {"OffVectorVelocity", PROP_OFF_VECTOR_VELOCITY},
    {"OffVectorResolution", PROP_OFF_VECTOR_RESOLUTION},
    {"MarkObject", PROP_MARK_OBJECT},
    {"MarkPasses", PROP_MARK_PASSES},
    {"Power", PROP_POWER},
    {"SpotMarkingStyle", PROP_SPOT_MARKING_STYLE},
    {"SpotMarkDuration", PROP_SPOT_MARK_DURATION},
    {"RasterScanDir", PROP_RASTER_SCAN_DIR},
    {"ObjectName", PROP_OBJECT_NAME},
    {"ObjectLeftPos", PROP_OBJECT_LEFT_POS},
    {"ObjectTopPos", PROP_OBJECT_TOP_POS},
    {"ArrayColumns", PROP_ARRAY_COLUMNS},
    {"ArrayRows", PROP_ARRAY_ROWS},
    {"ColumnSpacing", PROP_COLUMN_SPACING},
    {"RowSpacing", PROP_ROW_SPACING},
    {"MarkArray", PROP_MARK_ARRAY},
    {"ArrayAngle", PROP_ARRAY_ANGLE},
    {"PWM Frequency", PROP_PWM_FREQUENCY},
    {"WobbleStyle", PROP_WOBBLE_STYLE},
    {"ObjectRightPos", PROP_OBJECT_RIGHT_POS},
    {"ObjectBottomPos", PROP_OBJECT_BOTTOM_POS},
    {"MarkPassDelay", PROP_MARK_PASS_DELAY},
};

// The initialiser runs the registration during static initialisation. The row count is taken from
// the array, so a new row needs no change here.
const int s_nCommonNames = RegisterPropertyNames(s_CommonNames, sizeof(s_CommonNames) / sizeof(s_CommonNames[0]));

// Accepted and ignored; the empty entry at the end takes part too.
const char* const s_IgnoredNames[] = {
    "LensSpotSize", "ShowArray", "Tag1", "Tag2", "Tag3", "Tag4", "DatabaseSource", "DatabaseTable",
    "DatabaseColumn", "DatabaseSortColumn", "DatabaseSortOrder", "DatabaseStartRow", "SaveLastStartRow",
    "SaveLastStartRowName", "ComPortClose", "HatchBaseAngle", "HatchSeparation", "HatchOffset", "HatchNumber",
    "HatchStepAngle", "BarcodePDF417_XYRatio", "BarcodePDF417Security", "BarcodePDF417_Truncate",
    "BarcodeMicro_ReaderInit", "BarcodeMicro_Mode", "BarcodeMicro_Code128", "BarcodeMicro_DisableMacro",
    "ShiftCodes", "",
};

// Host texts have six decimals; a raw read keeps every digit of the float.
CString FormatFloat(int bRaw, float value)
{
    // Nine significant digits are enough to get the same float back: 0.1 reads "0.100000001" raw
    // and "0.100000" for the host.
    CString s;
    s.Format(bRaw ? "%.9g" : "%f", static_cast<double>(value));
    return s;
}

CString FormatFlag(unsigned flags, unsigned bit) { return CString((flags & bit) ? "1" : "0"); }

// Only the four flag properties may be passed. The default stands for PROP_RASTER_SCAN_DIR, so a
// further flag property needs its own case.
unsigned CommonFlagBit(int id)
{
    switch (id) {
    case PROP_BIDI_RASTER: return ENTITY_BIDI_RASTER;
    case PROP_MARK_OBJECT: return ENTITY_MARK_OBJECT;
    case PROP_SPOT_MARKING_STYLE: return ENTITY_SPOT_STYLE;
    default: return ENTITY_RASTER_SCAN_DIR;
    }
}

void SetFlag(unsigned& flags, unsigned bit, int on)
{
    if (on)
        flags |= bit;
    else
        flags &= ~bit;
}

}  // namespace

// Lengths are compared first, so only a whole name matches; case counts.
BOOL CEntity::IsIgnoredProperty(const CString& name)
{
    const char* text = name.m_pData ? name.m_pData : "";
    for (const char* ignored : s_IgnoredNames)
        if (static_cast<int>(strlen(ignored)) == name.m_iLength && memcmp(ignored, text, name.m_iLength) == 0)
            return TRUE;
    return FALSE;
}

// The result is FALSE on each path. What differs is the log line, which is written only for a name
// that is neither in the name table nor on the ignored list.
BOOL CEntity::RefuseProperty(const char* pszDisplay, const CString& name)
{
    int id = 0;
    if (LookupPropertyId(name, &id) || IsIgnoredProperty(name))
        return FALSE;
    CString line;
    line.Format("%s Entity - Property %s is not supported by this version of firmware", pszDisplay,
                name.m_pData ? name.m_pData : "");
    WriteMarkLog(0, FALSE, line.m_pData);
    return FALSE;
}

// Returns FALSE so that the readers below can end in it: a failed read logs the line and gives
// FALSE in one expression.
BOOL RefuseNumberText(const CString& owner, const CString& name, const CString& value)
{
    CString line;
    line.Format("%s.%s: \"%s\" is not a number, value kept", owner.m_pData ? owner.m_pData : "",
                name.m_pData ? name.m_pData : "", value.m_pData ? value.m_pData : "");
    WriteMarkLog(0, TRUE, line.m_pData);
    return FALSE;
}

// The refusal on the right of || runs only when the text could not be read, so TRUE means that a
// number was stored.
BOOL CEntity::ReadIntProperty(const CString& name, const CString& value, int* pValue) const
{
    return value.ReadInt(pValue) || RefuseNumberText(m_strObjectName, name, value);
}

BOOL CEntity::ReadFloatProperty(const CString& name, const CString& value, float* pValue) const
{
    return value.ReadFloat(pValue) || RefuseNumberText(m_strObjectName, name, value);
}

namespace {

// Set while an unusable TalPowerAdjust has been reported, so that a mark
// file of many entities says so once.
std::atomic<int> s_bFactorWarned(0);

}  // namespace

// Returns 1, which leaves the power unchanged, when TalPowerAdjust is absent or unusable. Zero is
// a usable factor and brings the power to 0.
float CEntity::PowerFactor()
{
    float adjust = 1.0f;
    if (GetSysParams()->GetValue("TalPowerAdjust", &adjust) != SYSPARAM_OK)
        return 1.0f;
    if (std::isfinite(adjust) && adjust >= 0.0f) {
        // A good value re-arms the warning, so a factor that turns bad later is reported again.
        s_bFactorWarned = 0;
        return adjust;
    }
    // exchange sets the flag and returns its former value in one step, so only one of several
    // threads writes the line.
    if (!s_bFactorWarned.exchange(1))
        WriteMarkLog(0, TRUE, "TalPowerAdjust is not a usable factor. Power Adjustment not applied");
    return 1.0f;
}

// A power that is not finite is kept as it is: the entity is refused when
// it is marked. Any other is limited to 0..100 % before the factor.
void CEntity::SetPower(float fPower)
{
    // The value is kept here before limit and factor, for the raw read of Power. The factor starts
    // at 1 so that the early returns leave it matching the unscaled power.
    m_fPowerAsSet = fPower;
    m_fPowerFactor = 1.0f;
    m_MarkProps.fPower = fPower;
    if (!std::isfinite(fPower))
        return;
    const float power = static_cast<float>(ClampToRange(fPower, 0.0, 100.0));
    const float factor = PowerFactor();
    m_MarkProps.fPower = power;
    // Above 100 the factor is dropped as a whole and the product is not cut to 100. A power of 90
    // with factor 1.2 would be 108, so 90 stays with factor 1; a power of 80 becomes 96.
    if (static_cast<double>(power * factor) > 100.0) {
        WriteMarkLog(0, TRUE, "TalPowerAdjust exceeds Max.Laser Power. Power Adjustment not applied");
        return;
    }
    m_MarkProps.fPower = power * factor;
    m_fPowerFactor = factor;
}

// Sets one edge of the entity's box. After loading, this moves the entity and does not resize it.
// The tracking window's box is then widened where the new edge lies outside it.
void CEntity::SetBoxEdge(int id, float fValue)
{
    float* pEdge = id == PROP_OBJECT_LEFT_POS    ? &m_fObjectLeftPos
                   : id == PROP_OBJECT_TOP_POS   ? &m_fObjectTopPos
                   : id == PROP_OBJECT_RIGHT_POS ? &m_fObjectRightPos
                                                 : &m_fObjectBottomPos;
    bool horizontal = id == PROP_OBJECT_LEFT_POS || id == PROP_OBJECT_RIGHT_POS;
    if (!m_bLoading) {
        // After loading the whole entity follows the edge.
        tagFPOINT delta = {horizontal ? fValue - *pEdge : 0.0f, horizontal ? 0.0f : fValue - *pEdge};
        // The shift is the new edge minus the old one, so it has to be worked out before the edge
        // is overwritten: a left edge going from 10 to 12 moves the entity by (2, 0).
        Translate(delta);
    }
    *pEdge = fValue;
    // The box only grows here. Left and top take smaller values, right and bottom larger ones;
    // moving an edge inwards leaves the box as it is.
    CTrackingWindow* w = m_pTrackingWindow;
    if (!w)
        return;
    if (id == PROP_OBJECT_LEFT_POS && fValue < w->m_fBoxLeft)
        w->m_fBoxLeft = fValue;
    if (id == PROP_OBJECT_TOP_POS && fValue < w->m_fBoxTop)
        w->m_fBoxTop = fValue;
    if (id == PROP_OBJECT_RIGHT_POS && fValue > w->m_fBoxRight)
        w->m_fBoxRight = fValue;
    if (id == PROP_OBJECT_BOTTOM_POS && fValue > w->m_fBoxBottom)
        w->m_fBoxBottom = fValue;
}

// Looks up the id and stores the parsed value in the laser block, a flag or a field of the entity.
// FALSE means an unknown name, a name without a case here, or a text that is not a number; the
// last has already been logged by the reader.
BOOL CEntity::SetProperty(const CString& name, const CString& value)
{
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return FALSE;
    tagMARKPROPS& p = m_MarkProps;
    // The number is read before anything changes: a refused text keeps all.
    auto readInt = [&](int* pValue) { return ReadIntProperty(name, value, pValue); };
    auto readFloat = [&](float* pValue) { return ReadFloatProperty(name, value, pValue); };
    int i = 0;
    float f = 0;
    BOOL handled = TRUE;
    switch (id) {
    case PROP_WOBBLE_ON: handled = readInt(&p.iWobbleOn); break;
    case PROP_WOBBLE_THICKNESS: handled = readFloat(&p.fWobbleThickness); break;
    case PROP_WOBBLE_STEP_SIZE: handled = readFloat(&p.fWobbleStepSize); break;
    case PROP_RESOLUTION: handled = readInt(&p.iResolution); break;
    case PROP_VELOCITY: handled = readFloat(&p.fVelocity); break;
    case PROP_PLINE_START_DELAY: handled = readInt(&p.iPlineStartDelay); break;
    case PROP_PLINE_END_DELAY: handled = readInt(&p.iPlineEndDelay); break;
    case PROP_INTERSEG_DELAY: handled = readInt(&p.iIntersegDelay); break;
    case PROP_OFF_VECTOR_DELAY: handled = readInt(&p.iOffVectorDelay); break;
    case PROP_INTERSEG_BREAK_ANGLE: handled = readInt(&p.iIntersegBreakAngle); break;
    case PROP_OFF_VECTOR_VELOCITY: handled = readFloat(&p.fOffVectorVelocity); break;
    case PROP_BIDI_RASTER:
    case PROP_MARK_OBJECT:
    case PROP_SPOT_MARKING_STYLE:
    case PROP_RASTER_SCAN_DIR:
        // The single = is intended: handled takes the result of the read, and the flag changes
        // only if that succeeded.
        if ((handled = readInt(&i)))
            SetFlag(m_dwFlags, CommonFlagBit(id), i);
        break;
    case PROP_MARK_PASSES:
        // The count is kept twice because CEntityList::Mark replaces the laser block under a group
        // block and sets its passes to 1. m_iPassCount still holds what was set, and GetProperty
        // reads that one.
        if ((handled = readInt(&i)))
            p.iMarkPasses = m_iPassCount = i;
        break;
    case PROP_POWER:
        if ((handled = readFloat(&f)))
            SetPower(f);
        break;
    case PROP_SPOT_MARK_DURATION: handled = readInt(&p.iSpotMarkDuration); break;
    // Any text is accepted. Lists find entities by this name, and auto-text links refer to it, so
    // a new name takes effect with the next lookup.
    case PROP_OBJECT_NAME: m_strObjectName = value; break;
    case PROP_OBJECT_LEFT_POS:
    case PROP_OBJECT_TOP_POS:
    case PROP_OBJECT_RIGHT_POS:
    case PROP_OBJECT_BOTTOM_POS:
        // One number serves the four edges; SetBoxEdge chooses the field from the id.
        if ((handled = readFloat(&f)))
            SetBoxEdge(id, f);
        break;
    case PROP_ARRAY_COLUMNS: handled = readInt(&m_iArrayColumns); break;
    case PROP_ARRAY_ROWS: handled = readInt(&m_iArrayRows); break;
    case PROP_COLUMN_SPACING: handled = readFloat(&m_fColumnSpacing); break;
    case PROP_ROW_SPACING: handled = readFloat(&m_fRowSpacing); break;
    case PROP_MARK_ARRAY:
        // Reduced to 0 or 1, so reading MarkArray back after setting 5 gives "1".
        if ((handled = readInt(&i)))
            m_bMarkArray = i != 0;
        break;
    case PROP_ARRAY_ANGLE: handled = readFloat(&m_fArrayAngle); break;
    case PROP_PWM_FREQUENCY: handled = readFloat(&p.fPWMFrequency); break;
    case PROP_WOBBLE_STYLE: handled = readInt(&p.iWobbleStyle); break;
    case PROP_MARK_PASS_DELAY:
        // Kept twice for the same reason as MarkPasses.
        if ((handled = readInt(&i)))
            p.iMarkPassDelay = m_iPassDelay = i;
        break;
    // The name table also holds names that are no common property, such as the entity class names.
    // They pass the lookup and are turned away here.
    default: handled = FALSE; break;
    }
    // Packed after the switch, so a changed laser value reaches the servo parameters whichever
    // case stored it.
    PackServoParams();
    return handled;
}

// Formats the current value as text. An unknown name and a known one without a case here both give
// an empty string. m_bRawAccess selects between the host's rounded form and the full digits.
CString CEntity::GetProperty(const CString& name)
{
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return CString();
    const tagMARKPROPS& p = m_MarkProps;
    switch (id) {
    case PROP_WOBBLE_ON: return CString(p.iWobbleOn ? "1" : "0");
    case PROP_WOBBLE_THICKNESS: return FormatFloat(m_bRawAccess, p.fWobbleThickness);
    case PROP_WOBBLE_STEP_SIZE: return FormatFloat(m_bRawAccess, p.fWobbleStepSize);
    case PROP_RESOLUTION: return CString::Formatted("%d", p.iResolution);
    case PROP_BIDI_RASTER: return FormatFlag(m_dwFlags, ENTITY_BIDI_RASTER);
    case PROP_VELOCITY: return FormatFloat(m_bRawAccess, p.fVelocity);
    case PROP_PLINE_START_DELAY: return CString::Formatted("%d", p.iPlineStartDelay);
    case PROP_PLINE_END_DELAY: return CString::Formatted("%d", p.iPlineEndDelay);
    case PROP_INTERSEG_DELAY: return CString::Formatted("%d", p.iIntersegDelay);
    case PROP_OFF_VECTOR_DELAY: return CString::Formatted("%d", p.iOffVectorDelay);
    case PROP_INTERSEG_BREAK_ANGLE: return CString::Formatted("%d", p.iIntersegBreakAngle);
    case PROP_OFF_VECTOR_VELOCITY: return FormatFloat(m_bRawAccess, p.fOffVectorVelocity);
    case PROP_MARK_OBJECT: return FormatFlag(m_dwFlags, ENTITY_MARK_OBJECT);
    // Reads the count as set and not the one in the laser block, which is 1 while a group block is
    // in force.
    case PROP_MARK_PASSES: return CString::Formatted("%d", m_iPassCount);
    // The two forms differ in more than digits. Raw gives the power as it was set; the host gets
    // the power in force, after limit and factor, in hundredths of a percent: 55.5 reads "5550".
    case PROP_POWER: {
        CString s;
        if (m_bRawAccess)
            s.Format("%.9g", static_cast<double>(m_fPowerAsSet));  // before the factor
        else
            s.Format("%.0f", static_cast<double>(p.fPower) / 0.01);  // the host's unit
        return s;
    }
    case PROP_SPOT_MARKING_STYLE: return FormatFlag(m_dwFlags, ENTITY_SPOT_STYLE);
    case PROP_SPOT_MARK_DURATION: return CString::Formatted("%d", p.iSpotMarkDuration);
    case PROP_RASTER_SCAN_DIR: return FormatFlag(m_dwFlags, ENTITY_RASTER_SCAN_DIR);
    case PROP_OBJECT_NAME: return m_strObjectName;
    case PROP_OBJECT_LEFT_POS: return FormatFloat(m_bRawAccess, m_fObjectLeftPos);
    case PROP_OBJECT_TOP_POS: return FormatFloat(m_bRawAccess, m_fObjectTopPos);
    case PROP_ARRAY_COLUMNS: return CString::Formatted("%d", m_iArrayColumns);
    case PROP_ARRAY_ROWS: return CString::Formatted("%d", m_iArrayRows);
    case PROP_COLUMN_SPACING: return FormatFloat(m_bRawAccess, m_fColumnSpacing);
    case PROP_ROW_SPACING: return FormatFloat(m_bRawAccess, m_fRowSpacing);
    case PROP_MARK_ARRAY: return CString::Formatted("%d", m_bMarkArray);
    case PROP_ARRAY_ANGLE: return FormatFloat(m_bRawAccess, m_fArrayAngle);
    case PROP_PWM_FREQUENCY: {
        CString s;
        // The host sees two decimals here and not the six of FormatFloat: 20.5 reads "20.50", and
        // "20.5" raw.
        s.Format(m_bRawAccess ? "%.9g" : "%.2f", static_cast<double>(p.fPWMFrequency));
        return s;
    }
    case PROP_WOBBLE_STYLE: return CString::Formatted("%d", p.iWobbleStyle);
    case PROP_OBJECT_RIGHT_POS: return FormatFloat(m_bRawAccess, m_fObjectRightPos);
    case PROP_OBJECT_BOTTOM_POS: return FormatFloat(m_bRawAccess, m_fObjectBottomPos);
    // The delay as set, unaffected by a group block that Mark has swapped in.
    case PROP_MARK_PASS_DELAY: return CString::Formatted("%d", m_iPassDelay);
    default: return CString();
    }
}
