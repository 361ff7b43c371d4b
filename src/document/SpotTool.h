// One laser spot: the beam dwells at a centre point for a set time.
#pragma once

#include "Entity.h"

enum : unsigned { SPOT_RECORD_MAGIC = 0x32147ABC };
enum { PROP_SPOT_LASE_DURATION = 600 };

class CSpotToolEntity : public CEntity {
public:
    // The longest dwell, milliseconds.
    static constexpr float MAX_LASE_MS = 3600000.0f;

    CSpotToolEntity();

    CString MakePropertyList() override;
    // Mark files are only read: nothing writes records.
    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
    void Translate(const tagFPOINT& delta) override;
    void Reserved() override {}
    tagFPOINT GetMotionOrigin() override { return m_ptCenter; }
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override { return 0; }
    int OnAfterMarkSession() override { return 0; }
    int OnBeforeMarkPiece() override { return 0; }
    int OnAfterMarkPiece() override { return 0; }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }

    tagFPOINT m_ptCenter;
    // Milliseconds; a record without the pair dwells for none.
    float m_fSpotLaseDuration;
    // The record's version decides how SpotLaseDuration text is read.
    int m_iVersion;
};
