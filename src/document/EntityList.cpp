/*
 * Owns an array of entity pointers, fills it from an archive and draws the entries in array order.
 * Mark is the central path: it puts the right laser block into each entity, draws it, and ends the
 * round at the first non-zero result, which is reported to the host unless the round was aborted.
 * The failure cause and the reported flag are shared by all lists, because a group's list runs
 * inside the drawing of an entity of the outer list. Removing an entity leaves an empty slot
 * within the count, so loops over the array have to expect null entries.
 */
#include "EntityList.h"

#include <cstdlib>
#include <string>

#include "CArchive.h"
#include "EntityFactory.h"
#include "GroupedEntity.h"
#include "MarkEngine.h"
#include "SysParams.h"
#include "TextFeature.h"
#include "TrackingWindow.h"
#include "general.h"


std::atomic<int> g_bFontsComplete(1);

namespace {

std::atomic<int (*)()> g_pfnReloadNetworkFonts(nullptr);

// Smallest entity record: class name, magic and version.
enum { MIN_ENTITY_RECORD = 9 };

// The failure that ends a round: the cause its entity gave, and whether a
// list (a group's own, inside) has reported it. Marking thread only.
std::string s_strFailureCause;
bool s_bFailureReported = false;

// Mark calls this before each entity it draws, so a cause left by an earlier entity cannot end up
// in the report of a later one.
void ForgetFailure()
{
    s_strFailureCause.clear();
    s_bFailureReported = false;
}

}  // namespace

void SetReloadNetworkFontsHook(int (*hook)()) { g_pfnReloadNetworkFonts.store(hook); }

// A null cause is stored as empty text, for which ReportFailure puts in its general wording.
void SetMarkFailureCause(const char* pszCause) { s_strFailureCause = pszCause ? pszCause : ""; }

// A round ended by an error, not an abort: the host hears which entity and
// why, and what was drawn before it is finished on the servo.
void CEntityList::ReportFailure(const CEntity* pEntity)
{
    // The innermost list sees the error first and names the entity that failed. The same non-zero
    // result then passes through the outer lists, which stay silent here instead of naming the
    // enclosing group.
    if (s_bFailureReported)
        return;
    s_bFailureReported = true;
    const char* cause = s_strFailureCause.empty() ? "the entity could not be drawn" : s_strFailureCause.c_str();
    CString line;
    line.Format("Marking stopped at %s: %s", pEntity->m_strObjectName.m_pData ? pEntity->m_strObjectName.m_pData : "",
                cause);
    WriteMarkLog(0, TRUE, line.m_pData);
    if (g_pMarkEngine)
        g_pMarkEngine->WaitForEndOfMark(1);
}

// Marked up to the field's edge: the host hears it once per entity and
// mark session, not per piece or array copy. An entity the field refused
// while it was drawn was not marked up to the edge: the refusal's own line
// ("The Mark is outside the field boundary") is all the host hears.
void CEntityList::ReportEdgeClamp(CEntity* pEntity, unsigned refusalsBefore)
{
    if (!g_pMarkEngine || !g_pMarkEngine->TakeEdgeClamp())
        return;
    if (g_pMarkEngine->m_uOutsideRefusals != refusalsBefore)
        return;
    if (pEntity->m_uEdgeNoteSession == g_pMarkEngine->m_uSessionSerial)
        return;
    pEntity->m_uEdgeNoteSession = g_pMarkEngine->m_uSessionSerial;
    CString line;
    line.Format("%s lies beyond the field: marked up to the field's edge",
                pEntity->m_strObjectName.m_pData ? pEntity->m_strObjectName.m_pData : "");
    WriteMarkLog(0, TRUE, line.m_pData);
}

// The type is tested before the cast. A null pointer gives null, so callers may pass an emptied
// slot directly.
CTextFeatureEntity* AsTextFeature(CEntity* pEntity)
{
    if (!pEntity || !IsTextKind(pEntity->GetEntityType()))
        return nullptr;
    return dynamic_cast<CTextFeatureEntity*>(pEntity);
}

CEntityList::CEntityList() : m_nEntities(0), m_arrayEntity(nullptr), m_pTrackingWindow(nullptr) {}

// The list owns its entities. Deleting an emptied slot does nothing, and the array is released
// with free because it came from calloc.
CEntityList::~CEntityList()
{
    for (int i = 0; i < m_nEntities; ++i) {
        delete m_arrayEntity[i];
        m_arrayEntity[i] = nullptr;
    }
    free(m_arrayEntity);
}

// An empty list is itself reported as invalid, not only a damaged entry.
void CEntityList::AssertValid() const
{
    if (m_nEntities <= 0) {
        ReportAssert("m_nEntities > 0", "Invalid Object", "src/EntityList", 67);
        return;
    }
    for (int i = 0; i < m_nEntities; ++i) {
        CEntity* e = m_arrayEntity[i];
        // An emptied slot holds no object whose word could be read.
        if (!e)
            continue;
        // The magic word is compared before the virtual call, so an object with the wrong word is
        // reported but not called into.
        if (e->m_iMagicNumber != MYOBJECT_MAGIC)
            ReportAssert("(m_arrayEntity[i])->m_iMagicNumber == 0x12345678", "Invalid Object", "src/EntityList", 72);
        else
            e->AssertValid();
    }
}

// Reads magic, version and count, then one class name and entity body per record. A count of zero
// succeeds and leaves the array null. On a failure partway through, the entities read so far stay
// in the list and the destructor frees them.
BOOL CEntityList::ReadEntityList(CArchive& ar)
{
    unsigned magic = 0, version = 0;
    int count = 0;
    ar >> magic;
    if (ar.IsFailed() || magic != ENTITY_LIST_MAGIC)
        return FALSE;
    ar >> version >> count;
    // The count comes from the archive, so it is tested against the smallest possible record
    // before it sizes an allocation.
    if (ar.IsFailed() || !CountFits(ar, count, MIN_ENTITY_RECORD))
        return FALSE;
    if (count == 0)
        return TRUE;
    // The zero fill matters: slots not yet reached are null.
    m_arrayEntity = static_cast<CEntity**>(calloc(static_cast<size_t>(count), sizeof(CEntity*)));
    if (!m_arrayEntity)
        return FALSE;
    m_nEntities = 0;
    for (int i = 0; i < count; ++i) {
        CString className;
        ar >> className;
        if (ar.IsFailed())
            return FALSE;
        CEntity* e = CreateEntityByClassName(className);
        if (!e)
            return FALSE;
        m_arrayEntity[m_nEntities] = e;
        e->m_pTrackingWindow = m_pTrackingWindow;
        // While this is set, CEntity::SetBoxEdge stores an edge without moving the entity. Edges
        // read from the record describe where the shape already lies.
        e->m_bLoading = 1;
        BOOL ok = e->ReadEntity(ar);
        e->m_bLoading = 0;
        if (!ok) {
            // The count has not been raised for this entity yet, so it is deleted here; the
            // destructor would not reach it.
            delete e;
            m_arrayEntity[m_nEntities] = nullptr;
            return FALSE;
        }
        ++m_nEntities;
    }
    return TRUE;
}

// Switches wobble off for filled polylines and arcs, and for bitmaps, barcodes and spots whether
// filled or not. It writes to the entity's current block: Mark undoes that when a group block was
// swapped in, otherwise the change stays in the entity.
void CEntityList::ApplyWobbleRule(CEntity* e)
{
    switch (e->GetEntityType()) {
    case ENTITY_TYPE_POLYLINE:
    case ENTITY_TYPE_ARC:
        if (e->m_dwFlags & ENTITY_FILLED)
            e->m_MarkProps.iWobbleOn = 0;
        break;
    case ENTITY_TYPE_BITMAP:
    case ENTITY_TYPE_BARCODE:
    case ENTITY_TYPE_SPOT:
    case ENTITY_TYPE_2D_BARCODE:
        e->m_MarkProps.iWobbleOn = 0;
        break;
    default:
        break;
    }
}

bool CEntityList::MarksWithOwnBlock(CEntity* e)
{
    const CGroupedEntity* g = e->GetEntityType() == ENTITY_TYPE_GROUP ? dynamic_cast<CGroupedEntity*>(e) : nullptr;
    return !g || g->m_bUseGroupProps;
}

// A text with AUTOTEXT_WITHOUT_MARKING goes through DrawArray even when its mark flag is off.
bool CEntityList::IsDrawn(CEntity* e)
{
    if (e->m_dwFlags & ENTITY_MARK_OBJECT)
        return true;
    CTextFeatureEntity* t = AsTextFeature(e);
    return t && (t->m_nAutoTextFlags & AUTOTEXT_WITHOUT_MARKING);
}

// Returns 0 when the round ran through, otherwise the first non-zero result of DrawArray. An
// entity refused for its laser values leaves the result at 0, so the round goes on with the next
// one.
int CEntityList::Mark(int bUseGroupProps, tagMARKPROPS* pGroupProps)
{
    if (!g_bFontsComplete.load()) {
        int (*reload)() = g_pfnReloadNetworkFonts.load();
        if (reload)
            reload();
        g_bFontsComplete.store(1);
    }
    if (bUseGroupProps && !pGroupProps) {
        ReportAssert("pGroupProps != NULL", "Group Props not set", "src/EntityList", 135);
        bUseGroupProps = 0;  // without a block there is nothing to swap in
    }
    // Only a group block repeats the whole list. With three passes, entities A and B are drawn A B
    // A B A B; each entity's own pass count is set to 1 below so that the passes do not multiply.
    // A pass count of 0 draws nothing.
    int passes = bUseGroupProps ? pGroupProps->iMarkPasses : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (int i = 0; i < m_nEntities; ++i) {
            CEntity* e = m_arrayEntity[i];
            if (!e || e->m_iMagicNumber != MYOBJECT_MAGIC)
                continue;
            e->AssertValid();
            // A full copy, because the group block replaces the whole structure and not single
            // fields.
            tagMARKPROPS saved = e->m_MarkProps;
            if (bUseGroupProps) {
                e->m_MarkProps = *pGroupProps;
                // The servo parameters are packed again after each swap of the block, here and at
                // the restore, so that they match the block in force.
                e->PackServoParams();
                e->m_MarkProps.iMarkPasses = 1;
            }
            // Must come after the swap, so that the rule also acts on values taken from the group
            // block.
            ApplyWobbleRule(e);
            int result = 0;
            // The laser check stands last in the chain and runs only for an entity that is to be
            // drawn with its own block. For a group without its own block the check falls to the
            // entities inside it.
            const bool refused = IsDrawn(e) && !bUseGroupProps && MarksWithOwnBlock(e) && e->RefuseUnusableLaserValues();
            if (IsDrawn(e) && !refused) {
                e->m_pTrackingWindow = m_pTrackingWindow;
                ForgetFailure();
                const unsigned refusals = g_pMarkEngine ? g_pMarkEngine->m_uOutsideRefusals : 0;
                // The result is dropped on purpose: an edge clamp noted before this entity must
                // not be charged to it.
                if (g_pMarkEngine)
                    g_pMarkEngine->TakeEdgeClamp();
                result = e->DrawArray();
                ReportEdgeClamp(e, refusals);
            }
            if (bUseGroupProps) {
                // Restored before the result is looked at, so an entity that failed or was aborted
                // also gets its own block back.
                e->m_MarkProps = saved;
                e->PackServoParams();
            }
            if (result && !GetAbortFlag())
                ReportFailure(e);
            // An abort ends the round in the same way as an error, only without the failure line.
            if (result)
                return result;
        }
        // The delay lies between passes and not after the last one: three passes give two waits.
        if (bUseGroupProps && pass + 1 < passes)
            WaitMarkPassDelay(pGroupProps->iMarkPassDelay);
    }
    return 0;
}

void CEntityList::WaitMarkPassDelay(int ms) { WaitPassDelay(ms); }

// Runs the hook on each entity and ignores what it returns; only the abort flag reaches the
// caller.
int CEntityList::CallEach(int (CEntity::*hook)())
{
    for (int i = 0; i < m_nEntities; ++i)
        if (m_arrayEntity[i])
            (m_arrayEntity[i]->*hook)();
    return GetAbortFlag();
}

int CEntityList::OnAfterMarkSession() { return CallEach(&CEntity::OnAfterMarkSession); }
int CEntityList::OnBeforeMarkPiece() { return CallEach(&CEntity::OnBeforeMarkPiece); }
int CEntityList::OnAfterMarkPiece() { return CallEach(&CEntity::OnAfterMarkPiece); }

// Unlike the hooks run through CallEach, a result below 1 counts as a failure here: the remaining
// entities are skipped and 1 is returned.
int CEntityList::OnBeforeMarkObject()
{
    for (int i = 0; i < m_nEntities; ++i)
        if (m_arrayEntity[i] && m_arrayEntity[i]->OnBeforeMarkObject() < 1)
            return 1;
    return GetAbortFlag();
}

int CEntityList::OnAfterMarkObject()
{
    for (int i = 0; i < m_nEntities; ++i)
        if (m_arrayEntity[i] && m_arrayEntity[i]->OnAfterMarkObject() < 1)
            return 1;
    return GetAbortFlag();
}

void CEntityList::Translate(const tagFPOINT& delta)
{
    for (int i = 0; i < m_nEntities; ++i)
        if (m_arrayEntity[i])
            m_arrayEntity[i]->Translate(delta);
}

// Picks one corner of the entities' origins according to the motion direction. With motion_sine 1,
// origins (2, 3) and (1, 5) give (1, 5): smallest X, largest Y. The result is (0, 0) when the list
// is empty or its first slot is.
tagFPOINT CEntityList::GetMotionOrigin()
{
    tagFPOINT origin = {0, 0};
    if (m_nEntities <= 0 || !m_arrayEntity[0])
        return origin;
    origin = m_arrayEntity[0]->GetMotionOrigin();
    float sine = -1.0f, cosine = 0;
    // The default is written again on failure, so the result does not depend on what a failed read
    // left in the variable.
    if (GetSysParams()->GetValue("motion_sine", &sine) != SYSPARAM_OK)
        sine = -1.0f;
    if (GetSysParams()->GetValue("motion_cosine", &cosine) != SYSPARAM_OK)
        cosine = 0;
    for (int i = 1; i < m_nEntities; ++i) {
        if (!m_arrayEntity[i])
            continue;
        tagFPOINT p = m_arrayEntity[i]->GetMotionOrigin();
        // The comparisons are exact. For a direction that matches none of them, the first entity's
        // origin stands.
        if (sine == -1.0f || cosine == -1.0f) {
            origin.fX = p.fX < origin.fX ? p.fX : origin.fX;
            origin.fY = p.fY < origin.fY ? p.fY : origin.fY;
        } else if (sine == 1.0f) {
            origin.fX = p.fX < origin.fX ? p.fX : origin.fX;
            origin.fY = p.fY > origin.fY ? p.fY : origin.fY;
        } else if (cosine == 1.0f) {
            origin.fX = p.fX > origin.fX ? p.fX : origin.fX;
            origin.fY = p.fY < origin.fY ? p.fY : origin.fY;
        }
    }
    return origin;
}

// Returns the first match, so among entities of the same name the one earliest in mark order wins.
// An exclude of -1 matches no index and excludes nothing.
int CEntityList::FindIndex(const CString& name, int exclude) const
{
    for (int i = 0; i < m_nEntities; ++i)
        if (i != exclude && m_arrayEntity[i] && m_arrayEntity[i]->m_strObjectName == name)
            return i;
    return -1;
}

CEntity* CEntityList::FindEntity(const CString& name) const
{
    int i = FindIndex(name, -1);
    return i < 0 ? nullptr : m_arrayEntity[i];
}

// An unknown entity gives an empty string, which the caller cannot tell from a property whose text
// is empty.
CString CEntityList::GetProperty(const CString& entityName, const CString& propName)
{
    CEntity* e = FindEntity(entityName);
    return e ? e->GetProperty(propName) : CString();
}

BOOL CEntityList::SetProperty(const CString& entityName, const CString& propName, const CString& value)
{
    CEntity* e = FindEntity(entityName);
    return e ? e->SetProperty(propName, value) : FALSE;
}

CString CEntityList::GetRawProperty(const CString& entityName, const CString& propName)
{
    CEntity* e = FindEntity(entityName);
    return e ? e->GetRawProperty(propName) : CString();
}

BOOL CEntityList::SetRawProperty(const CString& entityName, const CString& propName, const CString& value)
{
    CEntity* e = FindEntity(entityName);
    return e ? e->SetRawProperty(propName, value) : FALSE;
}

// Closes the gap by shifting: removing B from A B C D leaves A C D and a null slot, with the count
// still 4. The entity is not deleted, and the destructor no longer reaches it.
int CEntityList::RemoveEntity(const CEntity* pEntity)
{
    for (int i = 0; i < m_nEntities; ++i) {
        if (m_arrayEntity[i] != pEntity)
            continue;
        for (int j = i; j + 1 < m_nEntities; ++j)
            m_arrayEntity[j] = m_arrayEntity[j + 1];
        m_arrayEntity[m_nEntities - 1] = nullptr;
        return i;
    }
    return -1;
}

// `to` is the final position. Moving entry 3 of A B C D to 1 first gives A B C and an empty last
// slot, then shifts B and C up and puts D at 1: A D B C. The free slot left by RemoveEntity is
// what makes room for the shift.
void CEntityList::MoveEntity(int from, int to)
{
    if (from == to || from < 0 || from >= m_nEntities || to < 0 || to >= m_nEntities)
        return;
    CEntity* e = m_arrayEntity[from];
    RemoveEntity(e);
    for (int j = m_nEntities - 1; j > to; --j)
        m_arrayEntity[j] = m_arrayEntity[j - 1];
    m_arrayEntity[to] = e;
}
