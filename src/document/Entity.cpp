/*
 * Keeps the state that mark entities share and turns it into what the servo and the drawing code
 * use. The laser parameters in m_MarkProps are the source, and PackServoParams derives the servo
 * block from them, so it has to run again after a change to them or to the spot-style flag.
 * DrawArray repeats the derived class's DrawTranslated over a grid and passes each copy's position
 * through the m_fArrayOffset pair. On loading, ReadRecordStart checks the record's frame first,
 * then ReadPropertyPairs feeds each pair to the virtual SetProperty. Free helpers time the pass
 * delay, log version mismatches and bound counts read from a file.
 */
#include "Entity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CArchive.h"
#include "FieldClamp.h"
#include "MarkEngine.h"
#include "NamedPairs.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "TrackingWindow.h"
#include "general.h"

tagMARKPROPS DefaultMarkProps()
{
    // Starts uninitialised, so a field added to tagMARKPROPS needs its own line here or new
    // entities carry garbage in it.
    tagMARKPROPS p;
    p.fVelocity = 40.0f;
    p.fOffVectorVelocity = 200.0f;
    p.fPower = 0;
    p.fWobbleStepSize = 0.02f;
    p.fWobbleThickness = 0.02f;
    p.iPlineStartDelay = 100;
    p.iPlineEndDelay = 450;
    p.iIntersegDelay = 300;
    p.iOffVectorDelay = 350;
    p.iResolution = 300;
    p.iIntersegBreakAngle = 30;
    p.iSpotMarkDuration = 0;
    p.iMarkPasses = 1;
    p.iMarkPassDelay = 0;
    p.fPWMFrequency = 20.0f;
    p.iWobbleOn = 0;
    p.iWobbleStyle = 0;
    return p;
}

CEntity::CEntity()
    : m_dwFlags(0), m_MarkProps(DefaultMarkProps()), m_ServoParams(), m_iPassCount(1), m_iPassDelay(0),
      m_iArrayColumns(1), m_iArrayRows(1), m_fColumnSpacing(0.5f), m_fRowSpacing(0.5f), m_fArrayAngle(0),
      m_fObjectLeftPos(0), m_fObjectTopPos(0), m_fObjectRightPos(0), m_fObjectBottomPos(0), m_fArrayOffsetX(0),
      m_fArrayOffsetY(0), m_bMarkArray(0), m_strObjectName("Un-named"), m_pTrackingWindow(nullptr), m_bLoading(0),
      m_iEntityType(ENTITY_TYPE_NONE), m_fPowerAsSet(0), m_fPowerFactor(1.0f), m_pNodes(nullptr), m_nNodes(0),
      m_bRawAccess(0)
{
    // Runs in the body because it reads m_MarkProps and m_dwFlags, which the initialisers have set
    // by now.
    PackServoParams();
}

// A copy gets its own node array but the same tracking window pointer. The servo block is packed
// afresh from the copied parameters, and m_uEdgeNoteSession is not carried over, so it starts at
// 0.
CEntity::CEntity(const CEntity& other)
    : CMyObject(other), m_dwFlags(other.m_dwFlags), m_MarkProps(other.m_MarkProps), m_ServoParams(),
      m_iPassCount(other.m_iPassCount), m_iPassDelay(other.m_iPassDelay), m_iArrayColumns(other.m_iArrayColumns),
      m_iArrayRows(other.m_iArrayRows), m_fColumnSpacing(other.m_fColumnSpacing), m_fRowSpacing(other.m_fRowSpacing),
      m_fArrayAngle(other.m_fArrayAngle), m_fObjectLeftPos(other.m_fObjectLeftPos),
      m_fObjectTopPos(other.m_fObjectTopPos), m_fObjectRightPos(other.m_fObjectRightPos),
      m_fObjectBottomPos(other.m_fObjectBottomPos), m_fArrayOffsetX(other.m_fArrayOffsetX),
      m_fArrayOffsetY(other.m_fArrayOffsetY), m_bMarkArray(other.m_bMarkArray), m_strObjectName(other.m_strObjectName),
      m_pTrackingWindow(other.m_pTrackingWindow), m_bLoading(other.m_bLoading), m_iEntityType(other.m_iEntityType),
      m_fPowerAsSet(other.m_fPowerAsSet), m_fPowerFactor(other.m_fPowerFactor), m_pNodes(nullptr), m_nNodes(0),
      m_bRawAccess(0)
{
    // Needs m_pNodes to be null already, as SetNodes frees the old pointer first.
    SetNodes(other.m_pNodes, other.m_nNodes);
    PackServoParams();
}

CEntity::~CEntity() { SetNodes(nullptr, 0); }

void CEntity::AssertValid() const {}

CString CEntity::MakePropertyList() { return CString(); }

// Replaces the nodes with a private copy. A null pointer or a count of 0 or less just empties the
// array, which is how the destructor releases it. The old block is freed before the copy, so
// pPoints must not point into m_pNodes.
void CEntity::SetNodes(const tagFPOINT* pPoints, int count)
{
    free(m_pNodes);
    m_pNodes = nullptr;
    m_nNodes = 0;
    if (!pPoints || count <= 0)
        return;
    m_pNodes = static_cast<tagFPOINT*>(malloc(sizeof(tagFPOINT) * static_cast<size_t>(count)));
    if (!m_pNodes)
        return;  // no memory: the entity keeps no nodes rather than a short array
    memcpy(m_pNodes, pPoints, sizeof(tagFPOINT) * static_cast<size_t>(count));
    m_nNodes = count;
}

namespace {

// A float from a mark file as an int, truncated; one that is not a number
// is 0 and one beyond the range is limited to it.
int CheckedInt(double v)
{
    // Both this test and the limits come before the cast, since converting a NaN or an
    // out-of-range value to int is undefined. 12.9 gives 12 and -12.9 gives -12.
    if (std::isnan(v))
        return 0;
    return v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? -2147483647 - 1 : static_cast<int>(v);
}

}  // namespace

// Each word is limited to its field's range before it is narrowed (the
// fields say their units in ServoParams.h): a speed beyond the word marks
// at the fastest the word carries, never at the wrapped remainder.
void CEntity::PackServoParams()
{
    const tagMARKPROPS& p = m_MarkProps;
    m_ServoParams.wVelocity = ClampScaledWord(p.fVelocity, 100.0f);
    m_ServoParams.wJumpVelocity = ClampScaledWord(p.fOffVectorVelocity, 100.0f);
    // Widened before the multiplication so that a huge angle cannot overflow int; 30 degrees
    // becomes 3000.
    m_ServoParams.wBreakAngle = ClampWord(static_cast<long long>(p.iIntersegBreakAngle) * 100);
    m_ServoParams.wPlineStartDelay = ClampSignedWord(p.iPlineStartDelay);
    m_ServoParams.wPlineEndDelay = ClampWord(p.iPlineEndDelay);
    m_ServoParams.wIntersegDelay = ClampWord(p.iIntersegDelay);
    m_ServoParams.wOffVectorDelay = ClampWord(p.iOffVectorDelay);
    m_ServoParams.wResolution = ClampWord(p.iResolution);
    // Built from a fresh local each time, so repeated packing never adds the dotted bit twice.
    uint16_t mode = SERVOMODE_LASER_ON;
    if (m_dwFlags & ENTITY_SPOT_STYLE)
        mode += SERVOMODE_DOTTED;
    else
        mode &= ~7u;
    m_ServoParams.wMode = mode;
    // Percent to a 12-bit level, rounded to nearest: 25 gives 1023.75, then 1024, and 100 gives
    // 4095.
    m_ServoParams.wPower = static_cast<uint16_t>(ClampToRange(std::floor(p.fPower * 40.95f + 0.5f), 0.0, 4095.0));
    m_ServoParams.wSpotDuration = ClampWord(p.iSpotMarkDuration);
    m_ServoParams.wFrequency = ClampScaledWord(p.fPWMFrequency, 1000.0f);
}

namespace {

// Rungs wider than the field run from edge to edge of it, and an endless
// width along its edge: a wobbling entity with such a width is not marked.
// Without wobble the width is never used.
bool UnusableWobble(const tagMARKPROPS& p)
{
    if (!p.iWobbleOn)
        return false;
    if (!std::isfinite(p.fWobbleThickness))
        return true;
    // The sign is ignored and the longer side is the limit: on a 4 by 6 field a width of 6 passes.
    // With no engine there is no field to compare with, so only the finite test applies.
    return g_pMarkEngine &&
           std::fabs(p.fWobbleThickness) > std::max(g_pMarkEngine->m_fFieldWidth, g_pMarkEngine->m_fFieldHeight);
}

}  // namespace

// Tests run in a fixed order and the first failure is the one named. The result points to a string
// literal, so the caller must not free it.
const char* CEntity::UnusableLaserValue() const
{
    const tagMARKPROPS& p = m_MarkProps;
    // The finite test is needed beside the sign test because a NaN compares false with everything.
    if (!std::isfinite(p.fVelocity) || p.fVelocity < 0)
        return "Velocity";
    if (!std::isfinite(p.fOffVectorVelocity) || p.fOffVectorVelocity < 0)
        return "OffVectorVelocity";
    if (!std::isfinite(p.fPower))
        return "Power";
    // A speed that packs as 0 has the servo's slowest step, not a speed. A
    // spot moves only at its jump speed.
    if (m_iEntityType != ENTITY_TYPE_SPOT && ClampScaledWord(p.fVelocity, 100.0f) == 0)
        return "Velocity";
    if (ClampScaledWord(p.fOffVectorVelocity, 100.0f) == 0)
        return "OffVectorVelocity";
    // A delay beyond its word would settle or dwell shorter than asked.
    const struct {
        int value;
        const char* name;
    } delays[] = {{p.iPlineEndDelay, "PlineEndDelay"}, {p.iIntersegDelay, "IntersegDelay"},
                  {p.iOffVectorDelay, "OffVectorDelay"}};
    // Only the upper end is tested: 65535 passes, 70000 returns the field's name.
    for (const auto& d : delays)
        if (d.value > 65535)
            return d.name;
    if (UnusableWobble(p))
        return "WobbleThickness";
    return nullptr;
}

BOOL CEntity::RefuseUnusableLaserValues()
{
    const char* pszField = UnusableLaserValue();
    if (!pszField)
        return FALSE;
    CString line;
    line.Format("%s of %s is not a usable value: the entity is not marked", pszField,
                m_strObjectName.m_pData ? m_strObjectName.m_pData : "");
    WriteMarkLog(0, TRUE, line.m_pData);
    return TRUE;
}

// Marks the grid row by row, stopping at the first nonzero result and returning it. With array
// marking on, a row or column count of 0 or less marks nothing.
int CEntity::DrawArray()
{
    // Cleared first because the loop leaves its last offsets behind, and a single mark must not be
    // shifted by them.
    m_fArrayOffsetX = 0;
    m_fArrayOffsetY = 0;
    if (!m_bMarkArray || (m_iArrayRows == 1 && m_iArrayColumns == 1))
        return DrawTranslated();
    // Whole turns dropped first: the sine takes the angle less a quarter turn.
    int angle = CheckedInt(m_fArrayAngle * 100) % 36000;
    float c = GetCosine(angle);
    float s = GetSine(angle);
    // Columns step along the array angle and rows at a right angle to it. At 0 degrees these are
    // (column spacing, 0) and (0, row spacing).
    float colX = m_fColumnSpacing * c, colY = m_fColumnSpacing * s;
    float rowX = -m_fRowSpacing * s, rowY = m_fRowSpacing * c;
    for (int row = 0; row < m_iArrayRows; ++row) {
        for (int col = 0; col < m_iArrayColumns; ++col) {
            int result = DrawTranslated();
            if (result)
                return result;
            m_fArrayOffsetX += colX;
            m_fArrayOffsetY += colY;
        }
        // Takes back the whole row's column steps and adds one row step. With 3 columns the offset
        // has moved 3 colX by now, so the next row starts exactly one row step from this one's
        // start.
        m_fArrayOffsetX += rowX - colX * m_iArrayColumns;
        m_fArrayOffsetY += rowY - colY * m_iArrayColumns;
    }
    return 0;
}

// Uses the delay among the laser parameters; m_iPassDelay is a separate field.
void CEntity::WaitMarkPassDelay() { WaitPassDelay(m_MarkProps.iMarkPassDelay); }

void WaitPassDelay(int ms)
{
    if (ms <= 0)
        return;
    // The deadline is set only after this wait, so the delay counts from the end of marking, not
    // from when the commands were queued.
    if (g_pMarkEngine)
        g_pMarkEngine->WaitForEndOfMark(1);
    // In slices, so that an abort or the program's end ends the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto slice = std::chrono::milliseconds(PASS_DELAY_SLICE_MS);
    while (!GetAbortFlag() && !g_Quit.load()) {
        // Measured against one fixed deadline, so late wake-ups do not add up. A 50 ms delay
        // sleeps about 20, 20 and 10.
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= left.zero())
            return;
        std::this_thread::sleep_for(left < slice ? left : slice);
    }
}

namespace {

// Any status other than SYSPARAM_OK, not just a missing key, gives the fallback.
float ConfigFloat(const char* key, float fallback)
{
    float value = 0;
    if (GetSysParams()->GetValue(key, &value) != SYSPARAM_OK)
        return fallback;
    return value;
}

}  // namespace

// An exact comparison: 0.999 does not count as 1. A sine that cannot be read counts as -1.
BOOL CEntity::IsMotionSine(float value) { return ConfigFloat("motion_sine", -1.0f) == value; }

int CEntity::GetMotionDirection()
{
    float sine = ConfigFloat("motion_sine", -1.0f);
    float cosine = ConfigFloat("motion_cosine", 0);
    if (sine == 1.0f)
        return 1;
    // Must come before the test for a sine of -1, which is also the fallback: with only
    // motion_cosine set to 1 the answer is 0, and with neither key set it is 3.
    if (cosine == 1.0f)
        return 0;
    if (sine == -1.0f || cosine == -1.0f)
        return 3;
    return 4;
}

tagFPOINT CEntity::GetMotionOrigin()
{
    // The left top corner stands unless the motion has a sine of 1, which takes the bottom edge,
    // or else a cosine of 1, which takes the right edge.
    tagFPOINT origin = {m_fObjectLeftPos, m_fObjectTopPos};
    if (IsMotionSine(1.0f))
        origin.fY = m_fObjectBottomPos;
    else if (ConfigFloat("motion_cosine", 0) == 1.0f)
        origin.fX = m_fObjectRightPos;
    return origin;
}

CString CEntity::GetRawProperty(const CString& name)
{
    // The flag carries the raw mode through the virtual call, whose signature has no room for it,
    // and is dropped again straight afterwards.
    m_bRawAccess = 1;
    CString value = GetProperty(name);
    m_bRawAccess = 0;
    return value;
}

BOOL CEntity::SetRawProperty(const CString& name, const CString& value)
{
    m_bRawAccess = 1;
    BOOL ok = SetProperty(name, value);
    m_bRawAccess = 0;
    return ok;
}

void LogEntityVersionError(unsigned version, unsigned maxVersion, const char* pszName)
{
    CString line;
    line.Format("Incompatible Mark File Entity Version, got:%d, expected: <=%d, name:%s", static_cast<int>(version),
                static_cast<int>(maxVersion), pszName ? pszName : "");
    WriteMarkLog(0, TRUE, line.m_pData);
}

void LogPropertyVersionError(unsigned version, unsigned maxVersion, const char* pszName)
{
    CString line;
    line.Format("Incompatible Entity Property Version, got:%d, expected: <=%d, name:%s", static_cast<int>(version),
                static_cast<int>(maxVersion), pszName ? pszName : "");
    WriteMarkLog(0, TRUE, line.m_pData);
}

BOOL CountFits(const CArchive& ar, int count, int minBytes)
{
    if (count < 0)
        return FALSE;
    int left = ar.BytesLeft();
    if (left < 0)
        return count <= 0x10000;  // a source of unknown length: a sane bound
    // Multiplied in 64 bits: 0x40000000 items of 8 bytes would wrap to 0 in 32 bits and seem to
    // fit.
    return static_cast<long long>(count) * minBytes <= left;
}

// Writes *pVersion only on success. On failure the archive is not rewound, so the bytes read so
// far stay consumed.
BOOL CEntity::ReadRecordStart(CArchive& ar, unsigned magic, unsigned maxVersion, unsigned* pVersion)
{
    unsigned readMagic = 0, version = 0;
    ar >> readMagic;
    if (ar.IsFailed() || readMagic != magic)
        return FALSE;
    ar >> version;
    if (ar.IsFailed())
        return FALSE;
    if (version > maxVersion) {
        LogEntityVersionError(version, maxVersion, m_strObjectName.m_pData);
        return FALSE;
    }
    *pVersion = version;
    return TRUE;
}

BOOL CEntity::ReadPropertyPairs(CArchive& ar, void (*pfnMapName)(CString& name))
{
    unsigned version = 0;
    ar >> version;
    if (ar.IsFailed())
        return FALSE;
    if (version > 1) {
        LogPropertyVersionError(version, 1, m_strObjectName.m_pData);
        return FALSE;
    }
    return ReadNamedPairs(ar, [this, pfnMapName](CString& name, const CString& value) {
        if (pfnMapName)
            pfnMapName(name);
        // The result is dropped and the callback reports TRUE for each pair, so a property the
        // entity refuses does not by itself stop the record from loading.
        SetProperty(name, value);
        return TRUE;
    });
}
