// A loaded mark document: the drawing's own properties, its entities, its
// event lists and the tracking window shared with the entities and the
// engine. Mark files are only read.
#pragma once

#include "CMyObject.h"
#include "CPLN_Funcs.h"
#include "CString.h"
#include "EntityList.h"
#include "TrackingWindow.h"
#include "Types.h"

class CArchive;
class CPLN_FUNCLIST;
class CSessionControlFile;
class CTrackerSetup;
struct SSessionState;

enum : unsigned { DRAWING_MAGIC = 0x94F61FCA };
enum { DRAWING_MAX_VERSION = 6, DRAWING_HIGHEST_BUILD = 0x3500, MAX_NUM_EVENTS = 6 };

// Bits of m_dwDrawingFlags.
enum : unsigned {
    DRAWING_NO_CROSS = 0x001,
    DRAWING_INVERT_X = 0x040,
    DRAWING_INVERT_Y = 0x080,
    DRAWING_TRACK_MARKING = 0x100,
    DRAWING_RISING_EDGE_PART_SENSE = 0x200,
    DRAWING_INVERT_ENCODER = 0x400,
    DRAWING_BANNER_MARKING = 0x800,
};

class CDrawing : public CMyObject {
public:
    CDrawing();
    ~CDrawing() override;
    CDrawing(const CDrawing&) = delete;
    CDrawing& operator=(const CDrawing&) = delete;
    void AssertValid() const override;

    BOOL ReadDrawing(CArchive& ar);
    // The host's access: the drawing for "Drawing", else the named entity.
    CString GetProperty(const CString& objectName, const CString& propName);
    BOOL SetProperty(const CString& objectName, const CString& propName, const CString& value);
    // The event functions' access: every value the drawing keeps, as
    // stored, so what is saved comes back exactly (for entities
    // CEntity::GetRawProperty and SetRawProperty).
    CString GetRawProperty(const CString& objectName, const CString& propName);
    BOOL SetRawProperty(const CString& objectName, const CString& propName, const CString& value);

    // The mark session (MarkSession.cpp): MarkCount pieces, or until it is
    // stopped, with the event lists, the digital patterns, the entities'
    // hooks and the tracking and banner set-up. pControlFile is the control
    // file that selected the drawing, else NULL. 0 when the session ended
    // normally, non-zero when it was stopped.
    int MarkSession(CSessionControlFile* pControlFile);
    // Runs one event list and remembers it for the end of the session; 2 stops.
    CPLN_Func::eCPLNType DoEvent(CPLN_FUNCLIST* pList);
    int OnBeforeMarkSession();
    int OnBeforeMarkPiece();
    int OnAfterMarkPiece();
    int OnAfterMarkSession();

    CPLN_FUNCLIST** m_pEvents;
    int m_nEvents;
    CString m_strDrawingName;
    CString m_strPathName;
    CEntityList m_EntityList;
    unsigned m_dwDrawingFlags;
    int m_iMarkCount;
    float m_fFieldWidth;
    float m_fFieldHeight;
    float m_fFieldOffsetX, m_fFieldOffsetY;
    float m_fFieldRotation;
    float m_fFieldTransformOrgX, m_fFieldTransformOrgY;
    float m_fFieldScaleX, m_fFieldScaleY;
    float m_fSensorDistance;
    float m_fMotionVector;  // radians
    float m_fEncoderResolution;
    float m_fNoCrossGap;
    CTrackingWindow m_TrackingWindow;
    CString m_strWaitDigitalBeforePiece, m_strWaitDigitalAfterPiece;
    CString m_strSetDigitalBeforeMark, m_strSetDigitalAfterMark, m_strSetDigitalBeforePiece;
    CPLN_FUNCLIST* pDoEventsBeforeSession;
    CPLN_FUNCLIST* pDoEventsBeforePiece;
    CPLN_FUNCLIST* pDoEventsAfterPiece;
    CPLN_FUNCLIST* pDoEventsAfterSession;
    CPLN_FUNCLIST* pDoEventsOnAbort;

private:
    // The session's parts (MarkSession.cpp, BannerSetup.cpp).
    void SendFieldToEngine();
    int SetupTracking(SSessionState& s);
    int SetupBanner(SSessionState& s);
    void RunPieces(SSessionState& s);
    // One piece; FALSE when the loop ends.
    BOOL RunPiece(SSessionState& s, int piece);
    void MarkBannerSteps(SSessionState& s);
    void MoveBannerWindow(const SSessionState& s);
    int EndSession(SSessionState& s);
    void RunAbortList();

    BOOL ReadDrawingProperties(CArchive& ar);
    // One pair of the record; FALSE when an event list in it fails. A
    // number that is not one leaves the value, with its line.
    BOOL ApplyFilePair(CArchive& ar, const CString& name, int id, const CString& value);
    void ReadOptionalSections(CArchive& ar, int version);
    void ReadDateCodes(CArchive& ar, BOOL bSecondList);
    void SetBannerFlag(int on, BOOL bClear);
    BOOL SetBannerInterval(const CString& name, const CString& value);
    BOOL SetOwnProperty(const CString& name, int id, const CString& value);
    CString GetOwnProperty(int id);
    BOOL SetOwnRaw(const CString& name, int id, const CString& value);
    BOOL SetOwnFlag(const CString& name, int id, const CString& value);
    CString GetOwnRaw(int id);
    void LogSetting(const CString& objectName, const CString& propName, const CString& value);
    CPLN_FUNCLIST** EventList(int id);
    float* FloatMember(int id);
    CString* PatternMember(int id);
    static unsigned FlagBit(int id);
};
