// An imported vector graphic: move-to and line-to nodes forming paths,
// marked as lines and optionally filled with scan lines inside the closed
// paths.
#pragma once

#include "Entity.h"
#include "TextNode.h"

class CMarkPen;

enum : unsigned { VECTOR_IMPORT_RECORD_MAGIC = 0x6913B7AF };
enum { PROP_FILLED = 900 };

class CVectorImportEntity : public CEntity {
public:
    CVectorImportEntity();
    ~CVectorImportEntity() override;
    CVectorImportEntity(const CVectorImportEntity&) = delete;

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

    // The scan lines across the closed paths into m_pFill; FALSE (and no
    // fill) when a line has an odd number of crossings or memory runs out.
    BOOL CalcFill();

    int m_nItems;
    TEXTNODE* m_pItems;  // kind TEXTNODE_MOVE or TEXTNODE_LINE and the point
    tagFPOINT* m_pFill;  // consecutive pairs are one fill line
    int m_nFillPts;

private:
    void FreeFill();
    // The fill of a filled entity, with its message when it fails.
    void UpdateFill();
    void QuarterTurn(bool back);
    // FALSE when the path from first (a move-to) up to end is open.
    BOOL IsClosedPath(int first, int end) const;
    BOOL AppendLine(float y, bool descending, float* pScratch, const unsigned char* pClosed, int* pCapacity);
    int DrawPoints(CMarkPen& pen, int passes, bool fill);
};
