// What the 2D symbol tests share: 2D symbol records, drawings of them
// marked through the real engine on the servo stand-in, the laser-on
// chains read back from the packets, an image of them for ZXingReader and
// the module grid sampled from that image.
#pragma once

#include <string>
#include <vector>

#include "C2DBarcodeEntity.h"
#include "DocumentLoader.h"
#include "GeneratorTestTools.h"
#include "PacketImage.h"

// A "2D BarCodeEntity" record, class name first; nodes in the writer's
// order (mirror bits from the order), count as given unless overridden.
Bytes SymbolRecord(const std::vector<SRecordPoint>& nodes, int rotation, const Pairs& pairs, uint32_t version = 2,
                   int countOverride = -1);
// The four corners of a box in the writer's node order.
std::vector<SRecordPoint> BoxNodes(float minX, float minY, float maxX, float maxY, bool mirrorX = false,
                                   bool mirrorY = false);

// The bytes ZXingReader reads in the image for the format, empty for none.
std::string ReadSymbol(const std::string& file, const std::string& format);
// A symbol's modules as grid strings: the Data Matrix kit's current symbol
// or the QR encoder's last symbol.
std::vector<std::string> KitModules(int rows, int cols);
std::vector<std::string> QrModules();

class C2DSymbolTest : public CGeneratorTest {
protected:
    void SetUp() override;
    // A drawing of one marked symbol in the box (-0.5, -0.5) .. (0.5, 0.5)
    // unless other nodes are given.
    SLoadResult Load(const Pairs& pairs, int rotation = 0, std::vector<SRecordPoint> nodes = {});
    C2DBarcodeEntity* Symbol(SLoadResult& r, int i = 0);
    // Marks the drawing's list; the laser-on chains the servo took.
    std::vector<Chain> Mark(SLoadResult& r, int* pResult = nullptr);
    std::vector<Chain> Chains(const std::vector<SPacketView>& packets);
    // Positions where the laser dwelt without moving.
    std::vector<SPointF> Dwells(const std::vector<SPacketView>& packets);
    SPointF Inches(int cx, int cy) const;
    // Marks and decodes the symbol: the image of its box at the pixel
    // size, mirrored back as asked.
    std::string MarkAndRead(SLoadResult& r, const std::string& format, float pixel, bool bFill,
                            bool bMirrorX = false, bool bMirrorY = false, float fStroke = 0);
    CPacketImage GridImage(SLoadResult& r, float pixel);
    // The drawn grid of the symbol's last drawing, sampled from an image.
    std::vector<std::string> MarkedGrid(SLoadResult& r, float pixel, bool bFill);

    CDocumentLog m_Log;
    int m_iX = 0, m_iY = 0;  // the beam, counts
    int m_nImages = 0;
};

// Grid strings mirrored left-right (bX) and top-bottom (bY).
std::vector<std::string> MirroredGrid(const std::vector<std::string>& g, bool bX, bool bY);
