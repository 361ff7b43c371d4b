// The no-cross map: one bit per field cell that the laser has already
// marked, so that crossing strokes do not expose a spot twice. The grid
// spans the whole DAC range; the field size only decides the cell count.
#pragma once

#include "FieldParams.h"

class CNoCross {
public:
    enum {
        RING = 4,
        MAX_GRID_BYTES = 2097152,
        MAX_ROWS = 65535,
        MAX_ROW_BYTES = 65535,
    };

    explicit CNoCross(const tagFIELDPARAMS* pParams);
    ~CNoCross();

    void Setup(const tagFIELDPARAMS& block);
    int Allocate();
    void Free();
    bool HasMap() const { return m_pNoCrossData != nullptr; }
    int IsMarked(int x, int y);
    void SetCell(int column, int row);
    void Visit(int x, int y);
    void Flush();

    unsigned char* m_pNoCrossData;
    int m_nRows;
    int m_nRowBytes;
    int m_iLastCol;
    int m_iLastRow;
    int m_aRingCol[RING];
    int m_aRingRow[RING];
    int m_iRingPos;
    int m_iFieldW;  // 1/10000 inch
    int m_iFieldH;
    int m_iLensIndex;
    tagFIELDPARAMS m_Params;  // its gap holds the cell size once set up

private:
    CNoCross(const CNoCross&) = delete;
    CNoCross& operator=(const CNoCross&) = delete;
    void CellOf(int x, int y, int* pColumn, int* pRow) const;
    void MarkPlus(int column, int row);
    void ReportNoGrid();
};
