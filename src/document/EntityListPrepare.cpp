// The session preparation: auto-text sources are given their place ahead of
// the entities that copy their text (or behind, for sources that run their
// auto text after marking), and the links are checked.
#include "DateCodes.h"
#include "EntityList.h"
#include "TextFeature.h"
#include "general.h"

namespace {

void LogSent(int level, const CString& line) { WriteMarkLog(level, TRUE, line.m_pData ? line.m_pData : ""); }

bool RunsAfterObject(CEntity* e)
{
    CTextFeatureEntity* t = AsTextFeature(e);
    return t && (t->m_nAutoTextFlags & AUTOTEXT_AFTER_OBJECT);
}

}  // namespace

// Stores the pointer to the source text and puts source and copy in order. The entry at i must be
// a text; OnBeforeMarkSession has checked that.
int CEntityList::PrepareLinked(int i)
{
    CTextFeatureEntity* e = AsTextFeature(m_arrayEntity[i]);
    // Index i is excluded, so an entity cannot be found as its own source.
    int j = FindIndex(e->m_strFromEntity, i);
    if (j < 0) {
        CString line;
        line.Format("The %s entity cannot find the entity %s to which it is linked. .", e->m_strObjectName.m_pData,
                    e->m_strFromEntity.m_pData ? e->m_strFromEntity.m_pData : "");
        LogSent(0, line);
        return -1;
    }
    CTextFeatureEntity* source = AsTextFeature(m_arrayEntity[j]);
    if (!source) {
        LogSent(0, CString("Invalid Auto Text."));
        return -1;
    }
    e->m_pLinkedEntity = source;
    bool after = (source->m_nAutoTextFlags & AUTOTEXT_AFTER_OBJECT) != 0;
    if (i < j && !after) {
        // With the copy at 2 and the source at 4, the source goes to 1 and the copy slides to 3.
        // At i = 0 the source takes slot 0 and pushes the copy to 1.
        MoveEntity(j, i > 0 ? i - 1 : 0);
        return 1;
    }
    if (j < i && after) {
        // Taking the source out moves the copy down by one, so the source at its old index lands
        // directly behind it: copy at 3 and source at 1 become 2 and 3.
        MoveEntity(j, i);
        return 1;
    }
    return 0;
}

// Orders the entities named in the UID format around this text. Returns 1 if anything moved, which
// makes the caller start over.
int CEntityList::PrepareUID(int i)
{
    CTextFeatureEntity* e = AsTextFeature(m_arrayEntity[i]);
    int lo = m_nEntities, hi = 0;
    for (int k = 0; k < m_nEntities; ++k) {
        CTextFeatureEntity* t = AsTextFeature(m_arrayEntity[k]);
        if (t && t->GetAutoTextType() == AUTOTEXT_LINKED && t->m_strFromEntity == e->m_strObjectName) {
            // lo and hi enclose the texts that copy this UID. With no copier they keep their start
            // values, and both tests further down fall back to i.
            lo = k < lo ? k : lo;
            hi = k > hi ? k : hi;
        }
    }
    // The UID text gets the list's own array, not a copy. MoveEntity reorders in place, so the
    // pointer stays good and shows the new order.
    e->m_ppUIDEntities = m_arrayEntity;
    e->m_nUIDEntities = m_nEntities;
    CString format = GetDateFormatByLabel(e->m_strAssignUIDFormat.m_pData);
    int moved = 0;
    int at = 0;
    for (;;) {
        int start = format.Find("%L<", at);
        if (start < 0)
            break;
        int end = format.Find('>', start);
        if (end < 0)
            break;
        // The 3 skips "%L<". In "%L<Lot>-1" the start is 0 and the end 6, so three characters from
        // position 3 give "Lot".
        CString name = format.Mid(start + 3, end - start - 3);
        at = end;
        int j = FindIndex(name, -1);
        if (j < 0)
            continue;  // the UID text reports it when it is marked
        bool after = RunsAfterObject(m_arrayEntity[j]);
        if (i < j && !after) {
            // The source has to precede this text and also its earliest copier. With lo = 2 and i
            // = 5 it goes to 1.
            int to = lo < i ? (lo > 0 ? lo - 1 : 0) : (i > 0 ? i - 1 : 0);
            MoveEntity(j, to);
            moved = 1;
        } else if (j < i && after) {
            // A source that runs after marking goes behind the last copier, if that one stands
            // later than this text.
            MoveEntity(j, i < hi ? hi : i);
            moved = 1;
        }
    }
    return moved;
}

// Visits entries until a full walk moves nothing. A missing or invalid link returns 1 at once,
// before the entities' own session hooks have run.
int CEntityList::OnBeforeMarkSession()
{
    AssertValid();
    int changed = 0, visits = 0, i = 0;
    while (i < m_nEntities) {
        ++visits;
        int moved = 0;
        CEntity* e = m_arrayEntity[i];
        int type = e ? e->GetEntityType() : ENTITY_TYPE_NONE;
        CTextFeatureEntity* t = AsTextFeature(e);
        if (type == ENTITY_TYPE_NONE) {
            ReportAssert("FALSE", "Invalid Entity Type", "src/EntityList", 233);
        } else if (t && t->GetAutoTextType() == AUTOTEXT_LINKED) {
            moved = PrepareLinked(i);
        } else if (t && (t->GetAutoTextType() & AUTOTEXT_UID)) {
            moved = PrepareUID(i);
        }
        if (moved < 0)
            return 1;
        if (moved) {
            changed = 1;
            // A move can upset pairs that were already in order, so the walk begins again.
            i = 0;
        } else {
            ++i;
        }
        // Links that contradict each other would keep moving entries without end. For four
        // entities the 21st visit gives up.
        if (visits > 5 * m_nEntities) {
            LogSent(0, CString("Circular reference in linked entity dependencies"));
            return 1;
        }
    }
    if (changed)
        LogSent(3, CString("The mark order has been changed."));
    // The entities are told of the session only after the order is settled; what they return is
    // ignored.
    for (int k = 0; k < m_nEntities; ++k)
        if (m_arrayEntity[k])
            m_arrayEntity[k]->OnBeforeMarkSession();
    return GetAbortFlag();
}
