/*
 * Reads, moves and marks a list of child entities as one entity. Most calls are passed on to the
 * child list, which the group creates and deletes. The group adds its array offset, the nesting
 * limit while reading, and the choice between its own laser parameters and those of the children.
 */
#include "GroupedEntity.h"

#include "CArchive.h"
#include "EntityList.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

const SPropertyName s_GroupNames[] = {{"UseGroupProps", PROP_USE_GROUP_PROPS}};
const int s_nGroupNames = RegisterPropertyNames(s_GroupNames, 1);

}  // namespace

CGroupedEntity::CGroupedEntity() : m_pChildren(new CEntityList()), m_bUseGroupProps(0)
{
    m_iEntityType = ENTITY_TYPE_GROUP;
}

CGroupedEntity::~CGroupedEntity() { delete m_pChildren; }

CString CGroupedEntity::MakePropertyList()
{
    CString list = CEntity::MakePropertyList();
    CString item;
    item.Format("\x1eUseGroupProps=%d", m_bUseGroupProps);
    return list + item;
}

BOOL CGroupedEntity::WriteEntity(CArchive&) const { return FALSE; }

BOOL CGroupedEntity::ReadEntity(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadRecordStart(ar, GROUP_RECORD_MAGIC, 1, &version))
        return FALSE;
    // Groups nest by recursion: a file nested far deeper than a host ever
    // writes is refused before it can exhaust the stack.
    static thread_local int s_iDepth = 0;
    // The count is the number of groups already being read around this one on the same thread: 0
    // for an outermost group, so level 1000 is still read and level 1001 refused.
    if (s_iDepth >= MAX_GROUP_DEPTH) {
        CString line;
        line.Format("Groups nested deeper than %d levels: the drawing is refused", MAX_GROUP_DEPTH);
        WriteMarkLog(0, TRUE, line.m_pData);
        return FALSE;
    }
    // Set before the read, so the list already has the window while its children are being
    // created.
    m_pChildren->m_pTrackingWindow = m_pTrackingWindow;
    ++s_iDepth;
    const BOOL read = m_pChildren->ReadEntityList(ar);
    // Lowered before the result is looked at, so a failed read leaves the count balanced for the
    // next file.
    --s_iDepth;
    if (!read)
        return FALSE;
    return ReadPropertyPairs(ar);
}

int CGroupedEntity::DrawTranslated()
{
    tagFPOINT offset = {m_fArrayOffsetX, m_fArrayOffsetY};
    // The offset is applied by moving the children themselves, so they must be moved back whatever
    // Mark returns; otherwise each further draw would start from a shifted position.
    m_pChildren->Translate(offset);
    int result = m_pChildren->Mark(m_bUseGroupProps, &m_MarkProps);
    tagFPOINT back = {-offset.fX, -offset.fY};
    m_pChildren->Translate(back);
    return result;
}

void CGroupedEntity::Translate(const tagFPOINT& delta) { m_pChildren->Translate(delta); }

BOOL CGroupedEntity::SetProperty(const CString& name, const CString& value)
{
    if (name == "UseGroupProps")
        return ReadIntProperty(name, value, &m_bUseGroupProps);
    return CEntity::SetProperty(name, value);
}

CString CGroupedEntity::GetProperty(const CString& name) { return CEntity::GetProperty(name); }

int CGroupedEntity::OnBeforeMarkSession() { return m_pChildren->OnBeforeMarkSession(); }

int CGroupedEntity::OnAfterMarkSession() { return m_pChildren->OnAfterMarkSession(); }
