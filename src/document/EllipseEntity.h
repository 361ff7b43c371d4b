// The arc entity: a circle, an ellipse or an elliptic arc, marked as an
// outline (optionally wobbled) or filled with scan lines.
#pragma once

#include "Entity.h"

enum : unsigned { ARC_RECORD_MAGIC = 0x659A01F5 };

enum {
    PROP_ARC_RADIUS = 100,
    PROP_ARC_START = 101,
    PROP_ARC_END = 102,
    PROP_ARC_CLOCKWISE = 103,
    PROP_ARC_FILLED = 104,
    PROP_ARC_MINOR_RADIUS = 105,
};

class CEllipseEntity : public CEntity {
public:
    CEllipseEntity();

    CString MakePropertyList() override;
    // Mark files are only read: nothing writes records.
    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
    void Translate(const tagFPOINT& delta) override;
    void Reserved() override {}
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override { return 0; }
    int OnAfterMarkSession() override { return 0; }
    int OnBeforeMarkPiece() override { return 0; }
    int OnAfterMarkPiece() override { return 0; }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }

    // The derived members, from the centre, the axis point, the radii and
    // the angles; only the record reader runs it.
    void CalcArcGeometry();

    float m_fRadius;
    float m_fMinorRadius;
    int m_iArcStart;  // hundredths of a degree
    int m_iArcEnd;
    int m_iRotation;  // hundredths of a degree
    tagFPOINT m_ptCenter;
    tagFPOINT m_ptAxis;
    tagFPOINT m_ptAxis2;
    tagFPOINT m_ptStart;
    tagFPOINT m_ptEnd;
    float m_fConicA, m_fConicB, m_fConicC, m_fConicD;
    tagFBOX m_rcFill;

private:
    BOOL ReadBody(CArchive& ar, int version);
    tagFPOINT PointAt(int angle) const;
    tagARCPARAMS ArcBlock(const tagFPOINT& start, const tagFPOINT& centre) const;
    void DrawOutline(const tagARCPARAMS& arc, const tagFPOINT& end);
    // 0, or the abort that stopped it after a scan line.
    int DrawFill(const tagFPOINT& centre);
};
