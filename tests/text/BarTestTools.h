// What the bar renderer tests share: an engine on the servo path, the
// laser-on lines read back from the packets the servo stand-in took, an
// image of them for an independent decoder, and the reference encoder's
// modules.
#pragma once

#include <string>
#include <vector>

#include "BarRenderer.h"
#include "GeneratorTestTools.h"

// One marked line in drawing inches.
struct SMarkLine {
    SPointF ptFrom;
    SPointF ptTo;
};

class CBarTest : public CGeneratorTest {
protected:
    // The default barcode of a box at (-1.5, -1.5) that is length x (H + T) deep
    // at rotation 0 and 180 (transposed at 90 and 270).
    SBarSettings Settings(float length, int rotation, uint32_t flags) const;
    // The laser-on runs of the packets taken since the last call.
    std::vector<SMarkLine> MarkedLines();
    // Widths of the bars and spaces in lines, from the first bar to the
    // last, reading the line positions along the pitch direction.
    static std::vector<int> RunsInLines(const std::vector<SMarkLine>& lines, SPointF pitch);
    // A PGM of the lines, one pixel per line pitch, with a white margin;
    // bNegate inverts it. Returns the file name.
    std::string WriteImage(const std::vector<SMarkLine>& lines, float pitch, const std::string& name, bool bNegate);
};

// Runs of a module string "1101..." (trailing spaces dropped).
std::vector<int> Runs(const std::string& modules);
// The modules zint draws for the data in symbology number `symbology`
// (its --dump), empty when zint is missing.
std::string ZintModules(int symbology, const std::string& data, const std::string& scratch);
// The bytes ZXingReader reads from an image of the given format ("Code128",
// "Code39", "ITF"); empty when nothing is found.
std::string Decode(const std::string& file, const std::string& format);
