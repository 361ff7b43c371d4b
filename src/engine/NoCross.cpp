/*
 * Keeps a bit map of the field in which cells the beam has passed are set, so that a later stroke
 * can ask whether a spot was exposed. Setup derives the cell size from lens and gap, and Allocate
 * builds the zeroed grid. Visit holds the latest four cells of a stroke in a ring and marks older
 * ones; Flush marks the rest. IsMarked reads the bits through the same CellOf mapping.
 */
#include "NoCross.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CMyObject.h"
#include "CountLimit.h"
#include "LensField.h"
#include "Log.h"

namespace {

struct SNoCrossLens {
    int iCode;
    int iMinGap;  // 1/10000 inch
};

// The smallest gap each lens can resolve; lenses without an entry get no map.
const SNoCrossLens kNoCrossLenses[] = {
    {4, 150}, {2, 90}, {128, 90}, {5, 60}, {7, 60}, {6, 30},
};

const char kSourceFile[] = "src/NoCross";

int FindNoCrossLens(int code)
{
    for (int i = 0; i < static_cast<int>(sizeof(kNoCrossLenses) / sizeof(kNoCrossLenses[0])); ++i)
        if (kNoCrossLenses[i].iCode == code)
            return i;
    return -1;
}


}  // namespace

CNoCross::CNoCross(const tagFIELDPARAMS* pParams)
    : m_pNoCrossData(nullptr),
      m_nRows(0),
      m_nRowBytes(0),
      m_iLastCol(-1),
      m_iLastRow(-1),
      m_iRingPos(0),
      m_iFieldW(0),
      m_iFieldH(0),
      m_iLensIndex(-1),
      m_Params(DefaultFieldParams())
{
    // A column of -1 means an empty slot. Setup can return before Allocate resets the ring, so it
    // is filled here too.
    for (int i = 0; i < RING; ++i)
        m_aRingCol[i] = m_aRingRow[i] = -1;
    if (!pParams) {
        // Without a block there is nothing to copy: the default block has no map.
        ReportAssert("pParams", "pParams is NULL!", kSourceFile, 18);
        Setup(m_Params);
        return;
    }
    m_Params = *pParams;
    Setup(m_Params);
}

CNoCross::~CNoCross() { Free(); }

// Pass the block as configured, not m_Params after a set-up: its gap is then the cell size and
// would be divided again, with lens 2 from 300 to 100, then 33.
void CNoCross::Setup(const tagFIELDPARAMS& block)
{
    int code = 0;
    if (!ReadConfiguredLens(&code))
        code = FieldLensCode(block);
    m_Params = block;
    Free();
    m_iRingPos = 0;
    m_iLensIndex = -1;
    m_iLastCol = m_iLastRow = -1;
    if (!(m_Params.wFlags & FIELDFLAG_NOCROSS))
        return;
    m_iLensIndex = FindNoCrossLens(code);
    if (m_iLensIndex < 0)
        return;
    SLensField field;
    if (!LookupLensField(code, ReadLensWorkingDistance(), &field)) {
        m_iLensIndex = -1;
        return;
    }
    m_iFieldW = static_cast<int>(field.fWidth * 10000.0f);
    m_iFieldH = static_cast<int>(field.fHeight * 10000.0f);
    // With lens 2 a gap of 60 is raised to 90 and gives cells of 30, or 0.003 inch. The plus that
    // MarkPlus sets is three cells wide, so it spans about one gap.
    int minGap = kNoCrossLenses[m_iLensIndex].iMinGap;
    if (minGap > m_Params.wGap)
        m_Params.wGap = static_cast<uint16_t>(minGap);
    m_Params.wGap = static_cast<uint16_t>(m_Params.wGap / 3);
    if (!Allocate())
        LogError("No Cross Allocation failed!");
}

int CNoCross::Allocate()
{
    Free();
    if (m_pNoCrossData)
        ReportAssert("m_pNoCrossData == NULL", "m_pNoCrossData is not NULL", kSourceFile, 138);
    int cell = m_Params.wGap;
    if (cell <= 0 || m_iFieldW < 0 || m_iFieldH < 0) {
        m_Params.wFlags &= ~FIELDFLAG_NOCROSS;
        return 0;
    }
    // A field 40000 wide and high with cells of 30 has 1333 whole columns: 166 bytes plus one for
    // the remainder, times 1334 rows, is 222778 bytes. The limits are tested before narrowing to
    // int.
    int64_t columnBytes = (m_iFieldW / cell) / 8;
    int64_t rowBytes = columnBytes + 1;
    int64_t rows = m_iFieldH / cell + 1;
    int64_t size = rowBytes * rows;
    if (size > MAX_GRID_BYTES || rows > MAX_ROWS || columnBytes > MAX_ROW_BYTES - 1) {
        m_Params.wFlags &= ~FIELDFLAG_NOCROSS;
        return 0;
    }
    m_pNoCrossData = static_cast<unsigned char*>(calloc(static_cast<size_t>(size), 1));
    if (!m_pNoCrossData) {
        LogStdout("No-Cross memory allocation failed\n");
        return 0;
    }
    m_nRowBytes = static_cast<int>(rowBytes);
    m_nRows = static_cast<int>(rows);
    m_iLastCol = m_iLastRow = -1;
    m_iRingPos = 0;
    for (int i = 0; i < RING; ++i)
        m_aRingCol[i] = m_aRingRow[i] = -1;
    return 1;
}

void CNoCross::Free()
{
    free(m_pNoCrossData);
    m_pNoCrossData = nullptr;
    m_nRows = 0;
    m_nRowBytes = 0;
}

// Products of a count and a grid size leave 32 bits for wide grids.
void CNoCross::CellOf(int x, int y, int* pColumn, int* pRow) const
{
    LimitCount(x);
    LimitCount(y);
    // Counts are shifted to start at 0. A column is one bit, eight to a byte, hence 13 against the
    // row's 16: 32768 with 167 bytes and 1334 rows gives column 668, row 667.
    int64_t cx = x + COUNT_LIMIT;
    int64_t cy = y + COUNT_LIMIT;
    *pColumn = static_cast<int>((cx * m_nRowBytes) >> 13);
    *pRow = static_cast<int>((cy * m_nRows) >> 16);
}

void CNoCross::ReportNoGrid()
{
    LogStdout("No-Cross Array is NULL\n");
    m_Params.wFlags &= ~FIELDFLAG_NOCROSS;
}

int CNoCross::IsMarked(int x, int y)
{
    if (!m_pNoCrossData) {
        ReportNoGrid();
        return 0;
    }
    int column, row;
    CellOf(x, y, &column, &row);
    int64_t index = column / 8 + static_cast<int64_t>(row) * m_nRowBytes;
    // Returns the bit itself, not 1: column 10 is mask 0x20 in byte 1.
    return m_pNoCrossData[index] & (0x80 >> (column % 8));
}

// Cells off the grid are dropped, which MarkPlus relies on at the edges. Negative columns need
// their own test, as -1 / 8 is 0.
void CNoCross::SetCell(int column, int row)
{
    if (column < 0 || row < 0 || column / 8 >= m_nRowBytes || row >= m_nRows || !m_pNoCrossData)
        return;
    int64_t index = column / 8 + static_cast<int64_t>(row) * m_nRowBytes;
    m_pNoCrossData[index] |= static_cast<unsigned char>(0x80 >> (column % 8));
}

void CNoCross::MarkPlus(int column, int row)
{
    SetCell(column, row);
    SetCell(column + 1, row);
    SetCell(column - 1, row);
    SetCell(column, row + 1);
    SetCell(column, row - 1);
}

// A cell is marked only once four further cells were visited, so a stroke
// never blanks itself.
void CNoCross::Visit(int x, int y)
{
    if (!m_pNoCrossData) {
        ReportNoGrid();
        return;
    }
    int column, row;
    CellOf(x, y, &column, &row);
    if (column == m_iLastCol && row == m_iLastRow)
        return;
    // Advancing first lands on the oldest entry, which is marked before it is overwritten: the
    // first cell goes to slot 1 and is marked when the fifth arrives.
    m_iRingPos = (m_iRingPos + 1) % RING;
    if (m_aRingCol[m_iRingPos] != -1)
        MarkPlus(m_aRingCol[m_iRingPos], m_aRingRow[m_iRingPos]);
    m_aRingCol[m_iRingPos] = column;
    m_aRingRow[m_iRingPos] = row;
    m_iLastCol = column;
    m_iLastRow = row;
}

// Needed after the last Visit, or up to four cells stay unmarked. The ring is not emptied; marking
// those cells again changes no bit.
void CNoCross::Flush()
{
    for (int i = 0; i < RING; ++i)
        if (m_aRingCol[i] != -1)
            MarkPlus(m_aRingCol[i], m_aRingRow[i]);
}
