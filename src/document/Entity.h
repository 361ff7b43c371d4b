// The base of every mark entity: laser parameters and their packed servo
// block, array settings, box, name, node points and the 20-slot interface
// through which the entity list reads, draws, moves and queries entities.
#pragma once

#include "ArcParams.h"
#include "CMyObject.h"
#include "CString.h"
#include "PointF.h"
#include "ServoParams.h"
#include "Types.h"

class CArchive;
class CTrackingWindow;

typedef SPointF tagFPOINT;

// An entity's laser parameters, 17 words; the entity list copies the whole
// block to swap a group's parameters in and out.
struct tagMARKPROPS {
    float fVelocity;           // inches per second
    float fOffVectorVelocity;  // jump speed, inches per second
    float fPower;              // percent 0 to 100
    float fWobbleStepSize;     // inches
    float fWobbleThickness;    // inches
    int iPlineStartDelay;      // microseconds, may be negative
    int iPlineEndDelay;
    int iIntersegDelay;
    int iOffVectorDelay;
    int iResolution;           // dots per inch
    int iIntersegBreakAngle;   // degrees
    int iSpotMarkDuration;     // units of 100 microseconds
    int iMarkPasses;
    int iMarkPassDelay;        // milliseconds
    float fPWMFrequency;       // kHz
    int iWobbleOn;
    int iWobbleStyle;
};

static_assert(sizeof(tagMARKPROPS) == 17 * 4, "the parameter block is 17 words");

// The defaults of a new entity.
tagMARKPROPS DefaultMarkProps();

// Bits of CEntity::m_dwFlags, one word shared by the base and the classes.
enum : unsigned {
    ENTITY_FILLED = 0x0001,  // ArcFilled, PolylineFilled
    ENTITY_RASTER_SCAN_DIR = 0x0002,
    ENTITY_MARK_OBJECT = 0x0004,
    ENTITY_BIDI_RASTER = 0x0008,
    ENTITY_PLINE_CLOSED = 0x0020,
    ENTITY_SPOT_STYLE = 0x1000,
    ENTITY_ARC_CLOCKWISE = 0x4000,
};

// Entity type codes.
enum {
    ENTITY_TYPE_NONE = -1,
    ENTITY_TYPE_GROUP = 1,
    ENTITY_TYPE_TEXT = 2,
    ENTITY_TYPE_POLYLINE = 3,
    ENTITY_TYPE_BITMAP = 4,
    ENTITY_TYPE_VECTOR_IMPORT = 5,
    ENTITY_TYPE_ARC = 6,
    ENTITY_TYPE_BARCODE = 7,
    ENTITY_TYPE_SPOT = 8,
    ENTITY_TYPE_2D_BARCODE = 9,
};

// Text, 1D barcode and 2D symbol: the kinds derived from CTextFeatureEntity.
inline bool IsTextKind(int type)
{
    return type == ENTITY_TYPE_TEXT || type == ENTITY_TYPE_BARCODE || type == ENTITY_TYPE_2D_BARCODE;
}

// The left, top, right and bottom of a box; top is the smaller y.
struct tagFBOX {
    float fLeft;
    float fTop;
    float fRight;
    float fBottom;
};

class CEntity : public CMyObject {
public:
    CEntity();
    CEntity(const CEntity& other);
    CEntity& operator=(const CEntity&) = delete;
    ~CEntity() override;                                       // slots 0, 1
    void AssertValid() const override;                         // slot 2
    virtual CString MakePropertyList();                        // slot 3
    virtual BOOL WriteEntity(CArchive& ar) const = 0;          // slot 4
    virtual BOOL ReadEntity(CArchive& ar) = 0;                 // slot 5
    virtual int DrawTranslated() = 0;                          // slot 6
    virtual void Translate(const tagFPOINT& delta) = 0;        // slot 7
    virtual void Reserved() = 0;                               // slot 8
    virtual int DrawArray();                                   // slot 9
    virtual tagFPOINT GetMotionOrigin();                       // slot 10
    virtual int GetMotionDirection();                          // slot 11
    // Pure, with bodies: every class's version first calls
    // CEntity::SetProperty / CEntity::GetProperty, which handle the common
    // properties 1 to 35 (FALSE / the empty text for every other name).
    virtual BOOL SetProperty(const CString& name, const CString& value) = 0;  // slot 12
    virtual CString GetProperty(const CString& name) = 0;                    // slot 13
    virtual int OnBeforeMarkSession() = 0;                     // slot 14
    virtual int OnAfterMarkSession() = 0;                      // slot 15
    virtual int OnBeforeMarkPiece() = 0;                       // slot 16
    virtual int OnAfterMarkPiece() = 0;                        // slot 17
    virtual int OnBeforeMarkObject() = 0;                      // slot 18
    virtual int OnAfterMarkObject() = 0;                       // slot 19

    int GetEntityType() const { return m_iEntityType; }
    void SetNodes(const tagFPOINT* pPoints, int count);
    void PackServoParams();
    void WaitMarkPassDelay();
    // The name of the first laser value that cannot be marked with (a speed
    // that is negative, not finite or 0 where the entity moves at it, a
    // power that is not finite, a delay beyond its 16-bit word, while
    // wobbling a width that is not finite or wider than the field), or NULL.
    const char* UnusableLaserValue() const;
    // TRUE, with one mark-log line naming the entity and the value, when
    // the entity must mark nothing with its present values.
    BOOL RefuseUnusableLaserValues();

    // What the event functions save and put back: the entity's own
    // GetProperty and SetProperty with every digit of a float; Power is the
    // value as it was set, before TalPowerAdjust (no x100 in the text), and
    // goes back through the ordinary setter, so a value saved and restored
    // under one factor marks as before.
    CString GetRawProperty(const CString& name);
    BOOL SetRawProperty(const CString& name, const CString& value);

    static BOOL IsIgnoredProperty(const CString& name);
    // Angles in hundredths of a degree.
    static BOOL IsAngleInArc(int angle, int start, int end, int clockwise);
    static tagFBOX CalcArcExtents(const tagARCPARAMS& arc, int clockwise);

    unsigned m_dwFlags;
    tagMARKPROPS m_MarkProps;
    tagSERVOPARAMS m_ServoParams;
    int m_iPassCount;
    int m_iPassDelay;
    int m_iArrayColumns;
    int m_iArrayRows;
    float m_fColumnSpacing;
    float m_fRowSpacing;
    float m_fArrayAngle;
    float m_fObjectLeftPos;
    float m_fObjectTopPos;
    float m_fObjectRightPos;
    float m_fObjectBottomPos;
    float m_fArrayOffsetX;
    float m_fArrayOffsetY;
    int m_bMarkArray;
    CString m_strObjectName;
    // The engine's session in which this entity was last said to lie
    // beyond the field (CEntityList::ReportEdgeClamp).
    unsigned m_uEdgeNoteSession = 0;
    CTrackingWindow* m_pTrackingWindow;
    int m_bLoading;
    int m_iEntityType;
    // Power as the host or the file set it, and the factor it took (1 when
    // the unadjusted value was kept); the adjusted value is in m_MarkProps.
    float m_fPowerAsSet;
    float m_fPowerFactor;
    tagFPOINT* m_pNodes;
    int m_nNodes;

protected:
    // The pattern of the classes for a name the base did not take: FALSE,
    // with the "not supported" line (class display word) for a name that is
    // neither registered nor ignored.
    static BOOL RefuseProperty(const char* pszDisplay, const CString& name);
    // A number from a property text; a text that is not wholly one is
    // refused with a mark-log line naming the entity, *pValue kept.
    BOOL ReadIntProperty(const CString& name, const CString& value, int* pValue) const;
    BOOL ReadFloatProperty(const CString& name, const CString& value, float* pValue) const;

    // The record frame. Magic (silent) and version (message with maxVersion
    // and the entity's name); *pVersion gets the version read.
    BOOL ReadRecordStart(CArchive& ar, unsigned magic, unsigned maxVersion, unsigned* pVersion);
    // Property version (at most 1), pair count and the pairs through slot 12;
    // pfnMapName, when given, may rename each pair first (old spellings).
    BOOL ReadPropertyPairs(CArchive& ar, void (*pfnMapName)(CString& name) = nullptr);

private:
    void SetPower(float fPower);
    // TalPowerAdjust, or 1.0 when it is missing, negative or not finite
    // (reported once).
    static float PowerFactor();
    void SetBoxEdge(int id, float fValue);
    static BOOL IsMotionSine(float value);

    // Set while GetRawProperty or SetRawProperty runs.
    int m_bRawAccess;
};

// The delay between passes, milliseconds, after the servo has finished:
// below 0 is 0; an abort or the program's end ends it early.
enum { PASS_DELAY_SLICE_MS = 20 };
void WaitPassDelay(int ms);

// The line for a property text that is not a number (owner.name: "text");
// FALSE, for the setters' returns.
BOOL RefuseNumberText(const CString& owner, const CString& name, const CString& value);

// The two record-frame messages.
void LogEntityVersionError(unsigned version, unsigned maxVersion, const char* pszName);
void LogPropertyVersionError(unsigned version, unsigned maxVersion, const char* pszName);
// FALSE for a negative count and for one that cannot fit the bytes left,
// each item taking at least minBytes.
BOOL CountFits(const CArchive& ar, int count, int minBytes);
