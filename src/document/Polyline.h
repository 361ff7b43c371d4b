// A line through a list of points, open or closed, or a filled closed
// outline: scan lines for up to 5 points, a flood-filled bitmap beyond.
#pragma once

#include "BitmapEntity.h"
#include "Entity.h"

enum : unsigned { POLYLINE_RECORD_MAGIC = 0xA06FC18E };
enum { PROP_PLINE_CLOSED = 200, PROP_POLYLINE_FILLED = 201 };

class CMarkPen;

class CPolyline : public CEntity {
public:
    // Outlines of more points than this are filled through the bitmap.
    enum { MAX_SCAN_LINE_POINTS = 5 };

    CPolyline();
    ~CPolyline() override;
    CPolyline(const CPolyline&) = delete;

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

    BOOL CalcScanLineFill();
    // The outline rasterised into m_FillBitmap and flood-filled.
    BOOL FillWithBitmap();

    tagFPOINT* m_pFill;  // pairs (start, end)
    int m_nFillPts;
    CBitmapEntity m_FillBitmap;
    int m_bFillValid;

private:
    void FreeFill();
    // Appends the line's pairs; *pArea set when one has a length.
    BOOL FillLine(float line, bool alongX, bool descending, bool* pArea);
    int DrawFill(CMarkPen& pen);
    int DrawOutline(CMarkPen& pen);
};
