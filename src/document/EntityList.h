// The ordered entities of a drawing or a group: read through the entity
// factory, marked in order for one piece, prepared for a session (auto-text
// links), moved, and searched by name for property access.
#pragma once

#include "CMyObject.h"
#include "CString.h"
#include "Entity.h"
#include "Types.h"

#include <atomic>

class CArchive;
class CTrackingWindow;
class CTextFeatureEntity;

enum : unsigned { ENTITY_LIST_MAGIC = 0x20539123 };

// 1 while every font a text asked for was found. The text library clears
// it when one is missing; the next CEntityList::Mark reloads the network
// fonts through the hook below and sets it back to 1.
extern std::atomic<int> g_bFontsComplete;
// The text library installs its ReloadNetworkFonts at start-up; while none
// is installed Mark reloads nothing (the flag still returns to 1).
void SetReloadNetworkFontsHook(int (*hook)());
// Why an entity's drawing fails, given by the entity just before it returns
// non-zero for an error other than an abort. The list that sees the error
// ends the round with one line naming the entity (ObjectName) and this cause.
void SetMarkFailureCause(const char* pszCause);

class CEntityList : public CMyObject {
public:
    CEntityList();
    ~CEntityList() override;
    CEntityList(const CEntityList&) = delete;
    CEntityList& operator=(const CEntityList&) = delete;
    void AssertValid() const override;

    BOOL ReadEntityList(CArchive& ar);
    int Mark(int bUseGroupProps, tagMARKPROPS* pGroupProps);
    void WaitMarkPassDelay(int ms);

    // 1 when the auto-text links are in error, else the abort flag.
    int OnBeforeMarkSession();
    int OnAfterMarkSession();
    int OnBeforeMarkPiece();
    int OnAfterMarkPiece();
    int OnBeforeMarkObject();
    int OnAfterMarkObject();

    void Translate(const tagFPOINT& delta);
    tagFPOINT GetMotionOrigin();

    CEntity* FindEntity(const CString& name) const;
    CString GetProperty(const CString& entityName, const CString& propName);
    BOOL SetProperty(const CString& entityName, const CString& propName, const CString& value);
    // The raw forms (CEntity::GetRawProperty) for the event functions.
    CString GetRawProperty(const CString& entityName, const CString& propName);
    BOOL SetRawProperty(const CString& entityName, const CString& propName, const CString& value);

    // Takes the entity out and empties the last slot (the count stays);
    // the former index, or -1.
    int RemoveEntity(const CEntity* pEntity);

    int m_nEntities;
    CEntity** m_arrayEntity;
    CTrackingWindow* m_pTrackingWindow;

private:
    int FindIndex(const CString& name, int exclude) const;
    // Moves entry `from` to position `to`, the others keeping their order.
    void MoveEntity(int from, int to);
    // One visit of the preparation; -1 error, 1 moved, 0 nothing.
    int PrepareLinked(int i);
    int PrepareUID(int i);
    int CallEach(int (CEntity::*hook)());
    static void ApplyWobbleRule(CEntity* pEntity);
    static bool IsDrawn(CEntity* pEntity);
    // Whether the entity's own laser block is what it marks with (a group's
    // only with UseGroupProps); under a group's block the group was checked.
    static bool MarksWithOwnBlock(CEntity* pEntity);
    static void ReportFailure(const CEntity* pEntity);
    static void ReportEdgeClamp(CEntity* pEntity, unsigned refusalsBefore);
};

// The entity as a text kind, or NULL.
CTextFeatureEntity* AsTextFeature(CEntity* pEntity);
