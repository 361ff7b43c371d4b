// An entity that owns a list of children and marks them as one object,
// optionally with one set of laser parameters for all of them.
#pragma once

#include "Entity.h"

class CEntityList;

enum : unsigned { GROUP_RECORD_MAGIC = 0x1F2D06FC };
enum { MAX_GROUP_DEPTH = 1000 };

class CGroupedEntity : public CEntity {
public:
    CGroupedEntity();
    ~CGroupedEntity() override;

    CString MakePropertyList() override;
    // Mark files are only read: nothing writes records.
    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
    void Translate(const tagFPOINT& delta) override;
    void Reserved() override {}
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override;
    int OnAfterMarkSession() override;
    int OnBeforeMarkPiece() override { return 0; }
    int OnAfterMarkPiece() override { return 0; }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }

    CEntityList* m_pChildren;
    // A record without the UseGroupProps pair marks its children with
    // their own parameters.
    int m_bUseGroupProps;
};
