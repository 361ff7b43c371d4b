// The drawing-properties record and the access to properties by object
// name: the host's texts, and the raw form the event functions save and
// put back.
#include "CArchive.h"
#include "Drawing.h"
#include "FuncList.h"
#include "NamedPairs.h"
#include "ProgramFlags.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

// The ids connect a name to the selectors below. A name with an id but no branch, such as MarkFile
// or AskMarkCount, is passed over in a file, reads as an empty text and is refused when set.
const SPropertyName s_DrawingNames[] = {
    {"FieldWidth", DPROP_FIELD_WIDTH},
    {"FieldHeight", DPROP_FIELD_HEIGHT},
    {"OptimalFieldWidth", DPROP_OPTIMAL_FIELD_WIDTH},
    {"OptimalFieldHeight", DPROP_OPTIMAL_FIELD_HEIGHT},
    {"FieldOffsetX", DPROP_FIELD_OFFSET_X},
    {"FieldOffsetY", DPROP_FIELD_OFFSET_Y},
    {"FieldRotation", DPROP_FIELD_ROTATION},
    {"FieldTransformOrgX", DPROP_FIELD_TRANSFORM_ORG_X},
    {"FieldTransformOrgY", DPROP_FIELD_TRANSFORM_ORG_Y},
    {"FieldScaleX", DPROP_FIELD_SCALE_X},
    {"FieldScaleY", DPROP_FIELD_SCALE_Y},
    {"MarkFile", DPROP_MARK_FILE},
    {"MarkCount", DPROP_MARK_COUNT},
    {"AskMarkCount", DPROP_ASK_MARK_COUNT},
    {"MarkCurPieceNumber", DPROP_MARK_CUR_PIECE_NUMBER},
    {"NoCross", DPROP_NO_CROSS},
    {"NoCrossGap", DPROP_NO_CROSS_GAP},
    {"InvertXAxis", DPROP_INVERT_X_AXIS},
    {"InvertYAxis", DPROP_INVERT_Y_AXIS},
    {"SetDigitalBeforePiece", DPROP_SET_DIGITAL_BEFORE_PIECE},
    {"WaitDigitalBeforePiece", DPROP_WAIT_DIGITAL_BEFORE_PIECE},
    {"WaitDigitalAfterPiece", DPROP_WAIT_DIGITAL_AFTER_PIECE},
    {"SetDigitalBeforeMark", DPROP_SET_DIGITAL_BEFORE_MARK},
    {"SetDigitalAfterMark", DPROP_SET_DIGITAL_AFTER_MARK},
    {"TrackMarkingObject", DPROP_TRACK_MARKING_OBJECT},
    {"OnBeforeMarkSession", DPROP_ON_BEFORE_MARK_SESSION},
    {"OnBeforeMarkPiece", DPROP_ON_BEFORE_MARK_PIECE},
    {"OnAfterMarkPiece", DPROP_ON_AFTER_MARK_PIECE},
    {"OnAfterMarkSession", DPROP_ON_AFTER_MARK_SESSION},
    {"OnAbortSession", DPROP_ON_ABORT_SESSION},
    {"RisingEdgePartSense", DPROP_RISING_EDGE_PART_SENSE},
    {"InvertEncoderDirection", DPROP_INVERT_ENCODER_DIRECTION},
    {"MotionVector", DPROP_MOTION_VECTOR},
    {"SensorDistance", DPROP_SENSOR_DISTANCE},
    {"EncoderResolution", DPROP_ENCODER_RESOLUTION},
    {"BannerMarkingObject", DPROP_BANNER_MARKING_OBJECT},
    {"BannerInterval", DPROP_BANNER_INTERVAL},
};

// The variable exists to make the call run during static initialisation, before the first lookup
// of a drawing is made.
const int s_nDrawingNames = RegisterPropertyNames(s_DrawingNames, sizeof(s_DrawingNames) / sizeof(s_DrawingNames[0]));

// Kept with the drawing but not settable or readable by the host.
bool IsFileOnlyFloat(int id)
{
    return id == DPROP_NO_CROSS_GAP || id == DPROP_SENSOR_DISTANCE || id == DPROP_ENCODER_RESOLUTION;
}

// Files give the motion vector in whole degrees and the member holds radians: 90 becomes about
// 1.5708.
float DegreesToRadians(int degrees) { return static_cast<float>(degrees) * 3.1415927f / 180.0f; }

}  // namespace

// The one mapping from id to float, shared by the file, host and raw paths. Null means that the id
// is no float, and the callers then try the next kind. A float added here is open to the host at
// once unless IsFileOnlyFloat names it.
float* CDrawing::FloatMember(int id)
{
    switch (id) {
    case DPROP_FIELD_WIDTH: return &m_fFieldWidth;
    case DPROP_FIELD_HEIGHT: return &m_fFieldHeight;
    case DPROP_FIELD_OFFSET_X: return &m_fFieldOffsetX;
    case DPROP_FIELD_OFFSET_Y: return &m_fFieldOffsetY;
    case DPROP_FIELD_ROTATION: return &m_fFieldRotation;
    case DPROP_FIELD_TRANSFORM_ORG_X: return &m_fFieldTransformOrgX;
    case DPROP_FIELD_TRANSFORM_ORG_Y: return &m_fFieldTransformOrgY;
    case DPROP_FIELD_SCALE_X: return &m_fFieldScaleX;
    case DPROP_FIELD_SCALE_Y: return &m_fFieldScaleY;
    case DPROP_NO_CROSS_GAP: return &m_fNoCrossGap;
    case DPROP_SENSOR_DISTANCE: return &m_fSensorDistance;
    case DPROP_ENCODER_RESOLUTION: return &m_fEncoderResolution;
    default: return nullptr;
    }
}

// Returns null for an id that is no digital pattern. The host can set these but reads them back
// empty; only the raw form returns them.
CString* CDrawing::PatternMember(int id)
{
    switch (id) {
    case DPROP_SET_DIGITAL_BEFORE_PIECE: return &m_strSetDigitalBeforePiece;
    case DPROP_WAIT_DIGITAL_BEFORE_PIECE: return &m_strWaitDigitalBeforePiece;
    case DPROP_WAIT_DIGITAL_AFTER_PIECE: return &m_strWaitDigitalAfterPiece;
    case DPROP_SET_DIGITAL_BEFORE_MARK: return &m_strSetDigitalBeforeMark;
    case DPROP_SET_DIGITAL_AFTER_MARK: return &m_strSetDigitalAfterMark;
    default: return nullptr;
    }
}

// Returns 0 for an id that is no flag, which callers use as the test. The banner bit is included,
// so code that sets flags must deal with the banner id first, because that one also concerns the
// tracking window.
unsigned CDrawing::FlagBit(int id)
{
    switch (id) {
    case DPROP_NO_CROSS: return DRAWING_NO_CROSS;
    case DPROP_INVERT_X_AXIS: return DRAWING_INVERT_X;
    case DPROP_INVERT_Y_AXIS: return DRAWING_INVERT_Y;
    case DPROP_TRACK_MARKING_OBJECT: return DRAWING_TRACK_MARKING;
    case DPROP_RISING_EDGE_PART_SENSE: return DRAWING_RISING_EDGE_PART_SENSE;
    case DPROP_INVERT_ENCODER_DIRECTION: return DRAWING_INVERT_ENCODER;
    case DPROP_BANNER_MARKING_OBJECT: return DRAWING_BANNER_MARKING;
    default: return 0;
    }
}

// Gives the address of the list pointer, so that the caller can delete the old list and put a new
// one in its place.
CPLN_FUNCLIST** CDrawing::EventList(int id)
{
    switch (id) {
    case DPROP_ON_BEFORE_MARK_SESSION: return &pDoEventsBeforeSession;
    case DPROP_ON_BEFORE_MARK_PIECE: return &pDoEventsBeforePiece;
    case DPROP_ON_AFTER_MARK_PIECE: return &pDoEventsAfterPiece;
    case DPROP_ON_AFTER_MARK_SESSION: return &pDoEventsAfterSession;
    case DPROP_ON_ABORT_SESSION: return &pDoEventsOnAbort;
    default: return nullptr;
    }
}

// Sets the banner bit and keeps the tracking window in step. The file passes FALSE for bClear: a 0
// then leaves the bit alone, and the window is touched only when the track bit is already set. The
// host passes TRUE: a 0 clears the bit, and the window is always updated.
void CDrawing::SetBannerFlag(int on, BOOL bClear)
{
    if (on)
        m_dwDrawingFlags |= DRAWING_BANNER_MARKING;
    else if (bClear)
        m_dwDrawingFlags &= ~DRAWING_BANNER_MARKING;
    // Banner marking is active only with both bits: flags 0x900 make it active, 0x800 alone does
    // not.
    unsigned both = DRAWING_BANNER_MARKING | DRAWING_TRACK_MARKING;
    if (bClear)
        m_TrackingWindow.m_bBannerActive = (m_dwDrawingFlags & both) == both;
    else if (m_dwDrawingFlags & DRAWING_TRACK_MARKING)
        m_TrackingWindow.m_bBannerActive = (m_dwDrawingFlags & DRAWING_BANNER_MARKING) != 0;
}

namespace {

// The drawing's own numbers, checked as the entities' are.
BOOL ReadOwnInt(const CString& name, const CString& value, int* pValue)
{
    // RefuseNumberText runs only when the text could not be read, and its result then becomes the
    // result here.
    return value.ReadInt(pValue) || RefuseNumberText(CString("Drawing"), name, value);
}

BOOL ReadOwnFloat(const CString& name, const CString& value, float* pValue)
{
    return value.ReadFloat(pValue) || RefuseNumberText(CString("Drawing"), name, value);
}

}  // namespace

BOOL CDrawing::SetBannerInterval(const CString& name, const CString& value)
{
    float interval = 0;
    // Read into a local first, so a refused text leaves the window's interval as it was.
    if (!ReadOwnFloat(name, value, &interval))
        return FALSE;
    // An interval of 0 is replaced by 0.1, so a set never stores zero.
    m_TrackingWindow.m_fInterval = interval == 0 ? 0.1f : interval;
    return TRUE;
}

// Tries each kind of property in turn. A bad number does not end the load, since the results of
// the number readers are not passed on; only an event list that fails returns FALSE.
BOOL CDrawing::ApplyFilePair(CArchive& ar, const CString& name, int id, const CString& value)
{
    int n = 0;
    if (id == PROP_OBJECT_NAME) {
        m_strDrawingName = value;
    } else if (float* f = FloatMember(id)) {
        ReadOwnFloat(name, value, f);
    } else if (CString* pattern = PatternMember(id)) {
        *pattern = value;
    } else if (id == DPROP_MARK_COUNT) {
        // The count goes straight into the member, with no range check here.
        ReadOwnInt(name, value, &m_iMarkCount);
    } else if (id == DPROP_BANNER_MARKING_OBJECT) {
        // Must stay ahead of the FlagBit branch, which knows this id too but would set the bit
        // without updating the window.
        if (ReadOwnInt(name, value, &n))
            SetBannerFlag(n, FALSE);
    } else if (unsigned bit = FlagBit(id)) {
        // A 0 does not clear the bit. That is enough because ReadDrawingProperties starts from
        // cleared flags; after a 1, a later 0 for the same name changes nothing.
        if (ReadOwnInt(name, value, &n) && n)
            m_dwDrawingFlags |= bit;
    } else if (id == DPROP_MOTION_VECTOR) {
        if (ReadOwnInt(name, value, &n))
            m_fMotionVector = DegreesToRadians(n);
    } else if (id == DPROP_BANNER_INTERVAL) {
        SetBannerInterval(name, value);
    } else if (CPLN_FUNCLIST** pp = EventList(id)) {
        // An empty value creates no list and leaves one from an earlier pair in place.
        if (value.m_iLength == 0)
            return TRUE;
        delete *pp;  // a second pair of the same event replaces the first
        *pp = new CPLN_FUNCLIST();
        // The new list is stored in the member before it is read, so the destructor frees it even
        // if the read fails.
        return (*pp)->ReadCPLNFunc(ar, value);
    }
    return TRUE;
}

BOOL CDrawing::ReadDrawingProperties(CArchive& ar)
{
    // Cleared first because the pairs can only add bits.
    m_dwDrawingFlags = 0;
    int version = 0;
    // The version is not used, but it has to be read to reach the pairs.
    ar >> version;
    return ReadNamedPairs(ar, [this, &ar](const CString& name, const CString& value) {
        int id = 0;
        // An unknown name counts as success, so a file with properties this program does not know
        // still loads.
        return !LookupPropertyId(name, &id) || ApplyFilePair(ar, name, id, value);
    });
}

// What the host may read. Patterns, the motion vector, the two sensing flags and the event lists
// give an empty text.
CString CDrawing::GetOwnProperty(int id)
{
    // Tested before FloatMember, which would find these ids and hand them out.
    if (IsFileOnlyFloat(id))
        return CString();
    // Six decimals, so the default field width reads as 5.275600; small values lose digits, which
    // is why the raw form is separate.
    if (const float* f = FloatMember(id))
        return CString::Formatted("%f", *f);
    if (id == DPROP_MARK_COUNT)
        return CString::Formatted("%d", m_iMarkCount);
    if (id == DPROP_BANNER_INTERVAL)
        return CString::Formatted("%f", m_TrackingWindow.m_fInterval);
    switch (id) {
    case DPROP_NO_CROSS:
    case DPROP_INVERT_X_AXIS:
    case DPROP_INVERT_Y_AXIS:
    case DPROP_TRACK_MARKING_OBJECT:
    case DPROP_BANNER_MARKING_OBJECT: return CString((m_dwDrawingFlags & FlagBit(id)) ? "1" : "0");
    default: return CString();
    }
}

// What the host may set. Besides the readable values it takes the patterns. An id left over at the
// end is refused without a log line.
BOOL CDrawing::SetOwnProperty(const CString& name, int id, const CString& value)
{
    if (IsFileOnlyFloat(id))
        return FALSE;
    if (float* f = FloatMember(id))
        return ReadOwnFloat(name, value, f);
    if (CString* pattern = PatternMember(id)) {
        *pattern = value;
        return TRUE;
    }
    if (id == DPROP_MARK_COUNT)
        return ReadOwnInt(name, value, &m_iMarkCount);
    if (id == DPROP_BANNER_INTERVAL)
        return SetBannerInterval(name, value);
    int on = 0;
    if (id == DPROP_BANNER_MARKING_OBJECT) {
        if (!ReadOwnInt(name, value, &on))
            return FALSE;
        // TRUE lets the host switch banner marking off as well as on.
        SetBannerFlag(on, TRUE);
        return TRUE;
    }
    if (id == DPROP_NO_CROSS || id == DPROP_INVERT_X_AXIS || id == DPROP_INVERT_Y_AXIS ||
        id == DPROP_TRACK_MARKING_OBJECT)
        return SetOwnFlag(name, id, value);
    return FALSE;
}

CString CDrawing::GetOwnRaw(int id)
{
    // Nine significant digits bring any float back exactly, where %f would turn 0.00000012 into
    // zero.
    if (const float* f = FloatMember(id))
        return CString::Formatted("%.9g", *f);
    if (const CString* pattern = PatternMember(id))
        return *pattern;
    if (id == DPROP_MARK_COUNT)
        return CString::Formatted("%d", m_iMarkCount);
    // In radians as stored, so SetOwnRaw must not convert it from degrees again.
    if (id == DPROP_MOTION_VECTOR)
        return CString::Formatted("%.9g", m_fMotionVector);
    if (id == DPROP_BANNER_INTERVAL)
        return CString::Formatted("%.9g", m_TrackingWindow.m_fInterval);
    if (unsigned bit = FlagBit(id))
        return CString((m_dwDrawingFlags & bit) ? "1" : "0");
    return CString();
}

// The value is read before the flags are touched, so a refused text changes nothing. Any number
// other than 0 switches the flag on.
BOOL CDrawing::SetOwnFlag(const CString& name, int id, const CString& value)
{
    int on = 0;
    if (!ReadOwnInt(name, value, &on))
        return FALSE;
    if (on)
        m_dwDrawingFlags |= FlagBit(id);
    else
        m_dwDrawingFlags &= ~FlagBit(id);
    return TRUE;
}

// Takes first what the host path refuses: the file-only floats, the motion vector and the two
// sensing flags. The rest goes through SetOwnProperty, so the banner flag still updates the
// window.
BOOL CDrawing::SetOwnRaw(const CString& name, int id, const CString& value)
{
    if (float* f = FloatMember(id))
        return ReadOwnFloat(name, value, f);
    if (id == DPROP_MOTION_VECTOR)
        return ReadOwnFloat(name, value, &m_fMotionVector);
    if (id == DPROP_RISING_EDGE_PART_SENSE || id == DPROP_INVERT_ENCODER_DIRECTION)
        return SetOwnFlag(name, id, value);
    return SetOwnProperty(name, id, value);
}

void CDrawing::LogSetting(const CString& objectName, const CString& propName, const CString& value)
{
    CString line = CString("Setting ") + objectName + "." + propName + " to " + value;
    WriteMarkLog(3, g_CommBridgeRunning.load() ? FALSE : TRUE, line.m_pData);
}

// Any object name but "Drawing" is looked for among the entities. An unknown property gives an
// empty text, which the caller cannot tell from an empty value.
CString CDrawing::GetProperty(const CString& objectName, const CString& propName)
{
    if (objectName != "Drawing")
        return m_EntityList.GetProperty(objectName, propName);
    int id = 0;
    if (!LookupPropertyId(propName, &id))
        return CString();
    return GetOwnProperty(id);
}

BOOL CDrawing::SetProperty(const CString& objectName, const CString& propName, const CString& value)
{
    // Logged before anything is checked, so a refused setting has its line too.
    LogSetting(objectName, propName, value);
    if (objectName != "Drawing")
        return m_EntityList.SetProperty(objectName, propName, value);
    int id = 0;
    if (!LookupPropertyId(propName, &id)) {
        CString line;
        line.Format("%s Entity - Property %s is not supported by this version of firmware", "Drawing",
                    propName.m_pData ? propName.m_pData : "");
        // Only an unknown name gets this line; a known one that cannot be set just returns FALSE.
        WriteMarkLog(0, FALSE, line.m_pData);
        return FALSE;
    }
    return SetOwnProperty(propName, id, value);
}

CString CDrawing::GetRawProperty(const CString& objectName, const CString& propName)
{
    if (objectName != "Drawing")
        return m_EntityList.GetRawProperty(objectName, propName);
    int id = 0;
    if (!LookupPropertyId(propName, &id))
        return CString();
    return GetOwnRaw(id);
}

BOOL CDrawing::SetRawProperty(const CString& objectName, const CString& propName, const CString& value)
{
    LogSetting(objectName, propName, value);
    if (objectName != "Drawing")
        return m_EntityList.SetRawProperty(objectName, propName, value);
    int id = 0;
    // Unlike SetProperty, an unknown name is refused here without a further line.
    if (!LookupPropertyId(propName, &id))
        return FALSE;
    return SetOwnRaw(propName, id, value);
}
