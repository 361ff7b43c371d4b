/*
 * Builds records of 2D symbols, loads and marks them, and turns the servo packets back into
 * laser-on chains in inches. These chains are painted into an image of the symbol's grid, which is
 * then either decoded by the reader program or sampled module by module. Chains and Dwells start
 * from the beam position kept in m_iX and m_iY and leave it at the last position they took, so
 * packets go to them once and in the order sent. The module readers look at the encoders' global
 * state, which the next encoding replaces.
 */
#include "SymbolTestTools.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "Drawing.h"
#include "EntityList.h"
#include "RunCapture.h"
#include "matrixcode.h"

Bytes SymbolRecord(const std::vector<SRecordPoint>& nodes, int rotation, const Pairs& pairs, uint32_t version,
                   int countOverride)
{
    CMarkWriter w;
    w.Str("2D BarCodeEntity").U32(0x3118ACDE).U32(version);
    // A negative override stands for the real count, so 0 can be forced too: four nodes with an
    // override of 0 write a count of 0 followed by four points.
    w.I32(countOverride >= 0 ? countOverride : static_cast<int>(nodes.size()));
    for (const SRecordPoint& p : nodes)
        w.F32(p.fX).F32(p.fY);
    w.I32(rotation).I32(0).I32(0).U32(1).Pairs(pairs);
    return w.m_Bytes;
}

std::vector<SRecordPoint> BoxNodes(float minX, float minY, float maxX, float maxY, bool mirrorX, bool mirrorY)
{
    // The walk round the corners stays fixed and the ends are swapped instead: x from 0 to 1 with
    // mirrorX starts at x = 1, and that order carries the mirror.
    if (mirrorX)
        std::swap(minX, maxX);
    if (mirrorY)
        std::swap(minY, maxY);
    return {{minX, minY}, {maxX, minY}, {maxX, maxY}, {minX, maxY}};
}

std::string ReadSymbol(const std::string& file, const std::string& format)
{
    std::string out;
    // A failed run gives the same empty string as a symbol that was not found, whatever output was
    // captured before it.
    if (RunCapture({TALVEX_ZXING_READER, "-format", format, "-bytes", file}, file + ".out", out) != 0)
        return std::string();
    return out;
}

std::vector<std::string> KitModules(int rows, int cols)
{
    std::vector<std::string> grid(static_cast<size_t>(rows), std::string(static_cast<size_t>(cols), '0'));
    // get_dm_cell counts rows and columns from 1, the strings from 0.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (get_dm_cell(i + 1, j + 1))
                grid[static_cast<size_t>(i)][static_cast<size_t>(j)] = '1';
    return grid;
}

std::vector<std::string> QrModules()
{
    std::vector<std::string> grid(static_cast<size_t>(Csize), std::string(static_cast<size_t>(Csize), '0'));
    // Eight modules share a byte: column 10 is byte 1 of its row, tested with bitpos[2].
    for (int i = 0; i < Csize; ++i)
        for (int j = 0; j < Csize; ++j)
            if (mcell[MC_ROW_BYTES * i + (j >> 3)] & bitpos[j & 7])
                grid[static_cast<size_t>(i)][static_cast<size_t>(j)] = '1';
    return grid;
}

std::vector<std::string> MirroredGrid(const std::vector<std::string>& g, bool bX, bool bY)
{
    std::vector<std::string> out = g;
    if (bY)
        std::reverse(out.begin(), out.end());
    if (bX)
        for (std::string& row : out)
            std::reverse(row.begin(), row.end());
    return out;
}

void C2DSymbolTest::SetUp()
{
    CGeneratorTest::SetUp();
    // The static registers the class once per process; later tests check the same stored result.
    static const BOOL s_Registered = Register2DBarcodeEntity();
    ASSERT_TRUE(s_Registered);
}

SLoadResult C2DSymbolTest::Load(const Pairs& pairs, int rotation, std::vector<SRecordPoint> nodes)
{
    if (nodes.empty())
        nodes = BoxNodes(-0.5f, -0.5f, 0.5f, 0.5f);
    Pairs all = {{"MarkObject", "1"}, {"Power", "50"}};
    all.insert(all.end(), pairs.begin(), pairs.end());
    SDrawingParts parts;
    parts.entities = EntityList({SymbolRecord(nodes, rotation, all)});
    SLoadResult r = LoadDrawing(m_Log, Drawing(parts));
    // Messages of the load are dropped, so a test sees what marking adds.
    m_Log.Clear();
    return r;
}

C2DBarcodeEntity* C2DSymbolTest::Symbol(SLoadResult& r, int i)
{
    return r.pDrawing ? dynamic_cast<C2DBarcodeEntity*>(r.pDrawing->m_EntityList.m_arrayEntity[i]) : nullptr;
}

SPointF C2DSymbolTest::Inches(int cx, int cy) const
{
    // Counts run against the drawing's y: at 1000 counts per inch, cy = -500 is y = 0.5.
    return SPointF{cx / m_pEngine->m_fCountsPerInchX, -cy / m_pEngine->m_fCountsPerInchY};
}

std::vector<Chain> C2DSymbolTest::Chains(const std::vector<SPacketView>& packets)
{
    std::vector<Chain> chains;
    bool open = false;
    for (const SPacketView& p : packets) {
        // Commands with one of these bits set are passed over before their position is read, so
        // they neither move the beam nor break a chain.
        if ((p.iCommand & 0xF8) != 0)
            continue;
        const bool moved = p.iX != m_iX || p.iY != m_iY;
        if (p.iPower != 0 && moved) {
            // The chain opens with the place the beam came from; without it the first lit segment
            // would be lost.
            if (!open)
                chains.push_back(Chain{Inches(m_iX, m_iY)});
            chains.back().push_back(Inches(p.iX, p.iY));
            open = true;
        } else if (moved) {
            // A dark move closes the chain. A dark packet at a standstill does not, so switching
            // off and on in place leaves one chain.
            open = false;
        }
        m_iX = p.iX;
        m_iY = p.iY;
    }
    return chains;
}

std::vector<SPointF> C2DSymbolTest::Dwells(const std::vector<SPacketView>& packets)
{
    std::vector<SPointF> at;
    for (const SPacketView& p : packets) {
        if ((p.iCommand & 0xF8) != 0)
            continue;
        const bool moved = p.iX != m_iX || p.iY != m_iY;
        if (p.iPower != 0 && !moved) {
            const SPointF here = Inches(p.iX, p.iY);
            // Lit packets in a row at one place count as one dwell; a return after another dwell
            // is listed again.
            if (at.empty() || at.back().fX != here.fX || at.back().fY != here.fY)
                at.push_back(here);
        }
        m_iX = p.iX;
        m_iY = p.iY;
    }
    return at;
}

std::vector<Chain> C2DSymbolTest::Mark(SLoadResult& r, int* pResult)
{
    // Packets still waiting are discarded, so the chains belong to this marking.
    Taken();
    const int result = r.pDrawing->m_EntityList.Mark(0, nullptr);
    if (pResult)
        *pResult = result;
    // A jump away closes the last chain.
    m_pEngine->LineTo(GenParams(), 1.9f, 1.9f, 0);
    return Chains(Taken());
}

// The area of the drawn grid: a reader finds a symbol in a large empty
// image less readily.
CPacketImage C2DSymbolTest::GridImage(SLoadResult& r, float pixel)
{
    const S2DGrid g = Symbol(r)->MakeGrid();
    return CPacketImage(g.ptOrigin.fX, g.ptOrigin.fY, g.ptOrigin.fX + static_cast<float>(g.nCols) * g.fPitch,
                        g.ptOrigin.fY + static_cast<float>(g.nRows) * g.fPitch, pixel);
}

std::string C2DSymbolTest::MarkAndRead(SLoadResult& r, const std::string& format, float pixel, bool bFill,
                                       bool bMirrorX, bool bMirrorY, float fStroke)
{
    const std::vector<Chain> chains = Mark(r);
    CPacketImage image = GridImage(r, pixel);
    image.Draw(chains, bFill, fStroke);
    image.Mirror(bMirrorX, bMirrorY);
    // The counter gives each image its own file name within a test.
    return ReadSymbol(image.Write(m_Root.Path() + "/symbol" + std::to_string(m_nImages++) + ".pgm"), format);
}

std::vector<std::string> C2DSymbolTest::MarkedGrid(SLoadResult& r, float pixel, bool bFill)
{
    const std::vector<Chain> chains = Mark(r);
    const S2DGrid g = Symbol(r)->MakeGrid();
    CPacketImage image = GridImage(r, pixel);
    image.Draw(chains, bFill);
    return image.Grid(g.ptOrigin, g.fPitch, g.nRows, g.nCols);
}
