/*
 * Marks one dwell of the laser at the centre of the box around a record's points. ReadEntity finds
 * that centre, keeps the record's version and then reads the property pairs; the version also
 * tells SetProperty how to read the duration text. Translate moves the centre, and DrawTranslated
 * adds the array offset and fires once for each pass.
 */
#include "SpotTool.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "CArchive.h"
#include "MarkEngine.h"
#include "MarkFuncs.h"
#include "MarkPen.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

const SPropertyName s_SpotNames[] = {{"SpotLaseDuration", PROP_SPOT_LASE_DURATION}};
const int s_nSpotNames = RegisterPropertyNames(s_SpotNames, 1);

}  // namespace

CSpotToolEntity::CSpotToolEntity() : m_ptCenter{0, 0}, m_fSpotLaseDuration(0), m_iVersion(2)
{
    m_iEntityType = ENTITY_TYPE_SPOT;
}

CString CSpotToolEntity::MakePropertyList()
{
    CString item;
    item.Format("\x1eSpotLaseDuration=%f", m_fSpotLaseDuration);
    return CEntity::MakePropertyList() + item;
}

BOOL CSpotToolEntity::WriteEntity(CArchive&) const { return FALSE; }

BOOL CSpotToolEntity::ReadEntity(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadRecordStart(ar, SPOT_RECORD_MAGIC, 2, &version))
        return FALSE;
    m_iVersion = static_cast<int>(version);
    int count = 0;
    ar >> count;
    // The centre needs at least one point.
    if (ar.IsFailed() || count < 1 || !CountFits(ar, count, 8))
        return FALSE;
    tagFPOINT lo = {0, 0}, hi = {0, 0};
    for (int i = 0; i < count; ++i) {
        tagFPOINT p;
        ar >> p.fX >> p.fY;
        if (ar.IsFailed())
            return FALSE;
        // The first point starts both corners; starting at (0, 0) would pull the origin into the
        // box. Points (2, 2), (6, 4) and (4, 10) give corners (2, 2) and (6, 10), so the centre is
        // (4, 6).
        if (i == 0) {
            lo = hi = p;
            continue;
        }
        lo = tagFPOINT{std::min(lo.fX, p.fX), std::min(lo.fY, p.fY)};
        hi = tagFPOINT{std::max(hi.fX, p.fX), std::max(hi.fY, p.fY)};
    }
    m_ptCenter = MidPoint(lo, hi);
    return ReadPropertyPairs(ar);
}

int CSpotToolEntity::DrawTranslated()
{
    if (ActiveBannerWindow(m_pTrackingWindow)) {
        WriteMarkLog(0, TRUE, "ERROR: Banner Marking does not currently support Spot Entities");
        return 1;
    }
    float x = m_ptCenter.fX + m_fArrayOffsetX;
    float y = m_ptCenter.fY + m_fArrayOffsetY;
    // A duration that is not a number has no spot.
    if (std::isnan(m_fSpotLaseDuration))
        return 0;
    m_iPassCount = m_MarkProps.iMarkPasses;
    for (int pass = 0; pass < m_iPassCount; ++pass) {
        // The cap keeps the conversion in range: 3600000 ms is 3600000000 us, below the 4294967295
        // a 32-bit unsigned holds. It changes the member, so GetProperty then shows the capped
        // value.
        if (m_fSpotLaseDuration > MAX_LASE_MS)
            m_fSpotLaseDuration = MAX_LASE_MS;
        unsigned us = static_cast<unsigned>(m_fSpotLaseDuration * 1000.0f);
        if (!g_pMarkEngine || !g_pMarkEngine->MarkSpot(m_ServoParams, x, y, us))
            return 1;
        // The delay falls between passes, with none after the last.
        if (pass + 1 < m_iPassCount)
            WaitMarkPassDelay();
    }
    return 0;
}

void CSpotToolEntity::Translate(const tagFPOINT& delta)
{
    m_ptCenter.fX += delta.fX;
    m_ptCenter.fY += delta.fY;
}

BOOL CSpotToolEntity::SetProperty(const CString& name, const CString& value)
{
    if (CEntity::SetProperty(name, value))
        return TRUE;
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return RefuseProperty("Spot", name);
    if (id != PROP_SPOT_LASE_DURATION)
        return FALSE;
    float f = 0;
    int i = 0;
    // Version 2 text is read as a float, version 1 text as an integer; both lose their sign. The
    // widening to long long gives the lowest int a positive counterpart.
    if (m_iVersion == 2 && ReadFloatProperty(name, value, &f))
        m_fSpotLaseDuration = std::fabs(f);
    else if (m_iVersion == 1 && ReadIntProperty(name, value, &i))
        m_fSpotLaseDuration = static_cast<float>(std::abs(static_cast<long long>(i)));
    else
        return FALSE;
    return TRUE;
}

CString CSpotToolEntity::GetProperty(const CString& name)
{
    CString text = CEntity::GetProperty(name);
    int id = 0;
    if (text.m_iLength > 0 || !LookupPropertyId(name, &id) || id != PROP_SPOT_LASE_DURATION)
        return text;
    text.Format("%f", m_fSpotLaseDuration);
    return text;
}
