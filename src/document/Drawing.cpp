/*
 * Loads a mark document from an archive and owns what it brings in. Each step reads on from where
 * the one before it stopped, so the order of the calls is the file layout: header, properties,
 * entity list, then the optional sections. A failure up to the entity list fails the load; a
 * failure after it does not. Date and shift codes are not kept in the drawing but passed on
 * through SetCustomDateCode and SetShiftCodes.
 */
#include "Drawing.h"

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "BitmapEntity.h"
#include "CArchive.h"
#include "DateCodes.h"
#include "FuncList.h"
#include "general.h"

namespace {

const char* const kCustomDateFile = "/filestore/CustomDate.dat";

struct SDatePair {
    CString strLabel;
    CString strFormat;
};

}  // namespace

CDrawing::CDrawing()
    : m_pEvents(nullptr), m_nEvents(0), m_dwDrawingFlags(0), m_iMarkCount(1), m_fFieldWidth(5.2756f),
      m_fFieldHeight(6.4961f), m_fFieldOffsetX(0), m_fFieldOffsetY(0), m_fFieldRotation(0), m_fFieldTransformOrgX(0),
      m_fFieldTransformOrgY(0), m_fFieldScaleX(100.0f), m_fFieldScaleY(100.0f), m_fSensorDistance(0),
      m_fMotionVector(0), m_fEncoderResolution(0), m_fNoCrossGap(0), pDoEventsBeforeSession(nullptr),
      pDoEventsBeforePiece(nullptr), pDoEventsAfterPiece(nullptr), pDoEventsAfterSession(nullptr),
      pDoEventsOnAbort(nullptr)
{
}

CDrawing::~CDrawing()
{
    // The drawing owns its five event lists. The loop takes the address of each pointer so that it
    // can also null it.
    for (CPLN_FUNCLIST** pp : {&pDoEventsBeforeSession, &pDoEventsBeforePiece, &pDoEventsAfterPiece,
                               &pDoEventsAfterSession, &pDoEventsOnAbort}) {
        delete *pp;
        *pp = nullptr;
    }
    // Freed with free, so the array must come from malloc or be null.
    free(m_pEvents);
}

void CDrawing::AssertValid() const
{
    // With a wrong magic number the members' own checks are not run.
    if (m_strDrawingName.m_iMagicNumber != MYOBJECT_MAGIC || m_EntityList.m_iMagicNumber != MYOBJECT_MAGIC) {
        ReportAssert("m_iMagicNumber == 0x12345678", "Invalid Object", "src/DrawingFeature", 0);
        return;
    }
    m_strDrawingName.AssertValid();
    m_EntityList.AssertValid();
    for (const CPLN_FUNCLIST* list : {pDoEventsBeforeSession, pDoEventsBeforePiece, pDoEventsAfterPiece,
                                      pDoEventsAfterSession, pDoEventsOnAbort})
        if (list)
            list->AssertValid();
}

BOOL CDrawing::ReadDrawing(CArchive& ar)
{
    // Set before any entity is read. The window is a member, so the pointer holds for as long as
    // the drawing does.
    m_EntityList.m_pTrackingWindow = &m_TrackingWindow;
    ar.SeekToBegin();
    ar.ClearFailed();
    unsigned magic = 0;
    int version = 0;
    ar >> magic;
    if (ar.IsFailed() || magic != DRAWING_MAGIC)
        return FALSE;
    ar >> version;
    if (ar.IsFailed())
        return FALSE;
    // A version that is too new is refused, while a build number that is too new is only logged
    // and reading goes on.
    if (version > DRAWING_MAX_VERSION) {
        LogEntityVersionError(static_cast<unsigned>(version), DRAWING_MAX_VERSION, "Drawing");
        return FALSE;
    }
    if (version >= 2) {
        int build = 0;
        ar >> build;
        if (build > DRAWING_HIGHEST_BUILD) {
            CString line;
            line.Format("Attempting to open future build number:%d, the highest that can be opened successfully:%d",
                        build, DRAWING_HIGHEST_BUILD);
            WriteMarkLog(0, TRUE, line.m_pData);
        }
        // Version 4 alone has this extra number; it must be consumed or the properties would be
        // read from the wrong place.
        if (version == 4) {
            int unused = 0;
            ar >> unused;
        }
    }
    if (ar.IsFailed() || !ReadDrawingProperties(ar) || !m_EntityList.ReadEntityList(ar))
        return FALSE;
    ReadOptionalSections(ar, version);
    const char* path = ar.GetFilePath();
    m_strPathName = path ? path : "";
    return TRUE;
}

// After the entity list the file may end anywhere: a section that is cut
// or counted wrong is left out, and so is everything after it.
void CDrawing::ReadOptionalSections(CArchive& ar, int version)
{
    if (version >= 3) {
        int flag = 0, unused = 0;
        ar >> flag >> unused;
        if (ar.IsFailed())
            return;
        if (flag) {
            // The bitmap is local and dropped after the read. If it fails, the date codes behind
            // it are not tried.
            CBitmapEntity bitmap;
            bitmap.m_pTrackingWindow = &m_TrackingWindow;
            bitmap.m_bLoading = 1;
            if (!bitmap.IgnoreVLM(ar))
                return;
        }
    }
    ReadDateCodes(ar, FALSE);
}

// Calls itself once: the first list is followed by the shift text and then by a second list, whose
// records carry an extra number and text.
void CDrawing::ReadDateCodes(CArchive& ar, BOOL bSecondList)
{
    int count = 0;
    ar >> count;
    if (ar.IsFailed() || !CountFits(ar, count, bSecondList ? 7 : 2))
        return;
    // Pairs are collected first, so a list that is cut short changes no code.
    std::vector<SDatePair> pairs;
    for (int i = 0; i < count; ++i) {
        SDatePair pair;
        ar >> pair.strLabel >> pair.strFormat;
        if (bSecondList) {
            int unused = 0;
            CString unusedText;
            ar >> unused >> unusedText;
        }
        if (ar.IsFailed())
            return;
        pairs.push_back(pair);
    }
    BOOL changed = FALSE;
    for (const SDatePair& pair : pairs)
        if (SetCustomDateCode(pair.strLabel.m_pData ? pair.strLabel.m_pData : "",
                              pair.strFormat.m_pData ? pair.strFormat.m_pData : ""))
            changed = TRUE;
    // Saved once after the loop, and only if some code was changed.
    if (changed)
        SaveCustomDateCodes(kCustomDateFile);
    if (bSecondList)
        return;
    CString shift;
    ar >> shift;
    if (ar.IsFailed())
        return;
    SetShiftCodes(shift);
    ReadDateCodes(ar, TRUE);
}
