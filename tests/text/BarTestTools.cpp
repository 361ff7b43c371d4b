/*
 * Turns servo packets back into marked lines and checks them against outside tools. MarkedLines
 * rebuilds the lines in inches; from there RunsInLines reduces them to bar and gap widths, or
 * WriteImage paints them into a picture for Decode. ZintModules and Runs produce the same kind of
 * width list from an independent encoder, so the two lists can be compared directly. Reading the
 * lines uses up the packets, so a test collects them once after each drawing.
 */
#include "BarTestTools.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "RunCapture.h"

namespace {

// Blank border on each side, which gives the reader a quiet zone around a normal symbol.
enum { MARGIN_PIXELS = 80 };

float Dot(SPointF a, SPointF b) { return a.fX * b.fX + a.fY * b.fY; }

}  // namespace

// Places the symbol's box with its low corner at (-1.5, -1.5). At 90 and 270 degrees the length
// runs along y, so the sides swap. Length 2.0 at rotation 0 spans x from -1.5 to 0.5.
SBarSettings CBarTest::Settings(float length, int rotation, uint32_t flags) const
{
    SBarSettings s;
    const float depth = s.fHeight + s.fTextSize;
    const bool across = rotation == 90 || rotation == 270;
    s.fMinX = -1.5f;
    s.fMinY = -1.5f;
    s.fMaxX = s.fMinX + (across ? depth : length);
    s.fMaxY = s.fMinY + (across ? length : depth);
    s.iRotation = rotation;
    s.dwBarcodeFlags = flags;
    s.params = GenParams();
    return s;
}

std::vector<SMarkLine> CBarTest::MarkedLines()
{
    const float cx = m_pEngine->m_fCountsPerInchX, cy = m_pEngine->m_fCountsPerInchY;
    std::vector<SMarkLine> lines;
    bool inLine = false;
    SPointF prev = {0, 0};
    for (const SPacketView& p : Taken()) {
        // Skipped packets leave prev alone, so they neither start nor break a line.
        if ((p.iCommand & 0xF8) != 0)
            continue;
        // Packet y runs opposite to drawing y, hence the minus sign.
        const SPointF at = {static_cast<float>(p.iX) / cx, -static_cast<float>(p.iY) / cy};
        const bool marked = p.iPower != 0;
        // A lit packet marks the way from the previous position, so the line starts at prev. Unlit
        // A, then lit B and C, give one line from A to C.
        if (marked && !inLine)
            lines.push_back(SMarkLine{prev, at});
        if (marked)
            lines.back().ptTo = at;
        inLine = marked;
        prev = at;
    }
    // Dwells leave zero-length runs where a line ends.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const SMarkLine& l) {
                                   return std::fabs(l.ptFrom.fX - l.ptTo.fX) + std::fabs(l.ptFrom.fY - l.ptTo.fY) <
                                          1e-3f;
                               }),
                lines.end());
    return lines;
}

// Projects each line's start onto the pitch vector to number it, then counts neighbours. Numbers
// 0, 1, 2, 5, 6 give the runs 3, 2, 2: bar, gap, bar. A negative pitch numbers a mirrored symbol
// from its own start.
std::vector<int> CBarTest::RunsInLines(const std::vector<SMarkLine>& lines, SPointF pitch)
{
    std::vector<int> index;
    const float step = Dot(pitch, pitch);
    for (const SMarkLine& l : lines)
        index.push_back(static_cast<int>(std::lround(Dot(l.ptFrom, pitch) / step)));
    std::sort(index.begin(), index.end());
    // A line marked twice must count once, or the test for the next number would see a false
    // break.
    index.erase(std::unique(index.begin(), index.end()), index.end());
    std::vector<int> runs;
    for (size_t i = 0; i < index.size(); ++i) {
        if (i == 0 || index[i] != index[i - 1] + 1) {
            if (i != 0)
                runs.push_back(index[i] - index[i - 1] - 1);
            runs.push_back(0);
        }
        ++runs.back();
    }
    return runs;
}

std::string CBarTest::WriteImage(const std::vector<SMarkLine>& lines, float pitch, const std::string& name,
                                 bool bNegate)
{
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
    for (const SMarkLine& l : lines)
        for (SPointF p : {l.ptFrom, l.ptTo}) {
            minX = std::min(minX, p.fX);
            minY = std::min(minY, p.fY);
            maxX = std::max(maxX, p.fX);
            maxY = std::max(maxY, p.fY);
        }
    // An extent of 10 pitches needs 11 pixels plus 160 of margin, so 171. The margin also takes up
    // a point that rounds one pixel past the truncated extent.
    const int w = static_cast<int>((maxX - minX) / pitch) + 1 + 2 * MARGIN_PIXELS;
    const int h = static_cast<int>((maxY - minY) / pitch) + 1 + 2 * MARGIN_PIXELS;
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * static_cast<size_t>(h), 255);
    // Each line as a stroke of the spot width, one line pitch.
    for (const SMarkLine& l : lines) {
        const float length = std::hypot(l.ptTo.fX - l.ptFrom.fX, l.ptTo.fY - l.ptFrom.fY) / pitch;
        // Four samples per pixel leave no holes in a stroke, and the added one keeps the divisor
        // above zero.
        const int steps = static_cast<int>(length * 4) + 1;
        for (int s = 0; s <= steps; ++s) {
            const float t = static_cast<float>(s) / static_cast<float>(steps);
            const float x = l.ptFrom.fX + t * (l.ptTo.fX - l.ptFrom.fX), y = l.ptFrom.fY + t * (l.ptTo.fY - l.ptFrom.fY);
            const long px = std::lround((x - minX) / pitch) + MARGIN_PIXELS;
            const long py = std::lround((y - minY) / pitch) + MARGIN_PIXELS;
            pixels[static_cast<size_t>(py * w + px)] = 0;
        }
    }
    // Negating turns the margin black as well, so an inverted symbol must bring its own marked
    // quiet zones.
    if (bNegate)
        for (unsigned char& p : pixels)
            p = static_cast<unsigned char>(255 - p);
    const std::string file = m_Root.Path() + "/" + name + ".pgm";
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    return file;
}

// Cuts after the last 1 so that padding zeros do not count as a gap: 1101000 gives 2, 1, 1. Text
// without a 1 gives no runs.
std::vector<int> Runs(const std::string& modules)
{
    std::string m = modules.substr(0, modules.find_last_of('1') + 1);
    std::vector<int> runs;
    for (size_t i = 0; i < m.size(); ++i) {
        if (i == 0 || m[i] != m[i - 1])
            runs.push_back(0);
        ++runs.back();
    }
    return runs;
}

std::string ZintModules(int symbology, const std::string& data, const std::string& scratch)
{
    std::string out;
    if (RunCapture({TALVEX_ZINT, "-b", std::to_string(symbology), "--dump", "-d", data}, scratch, out) != 0)
        return std::string();
    std::string modules;
    for (char c : out) {
        // Skips the dump's separators. Each hex digit holds four modules, highest bit first, so D
        // becomes 1101.
        if (!isxdigit(static_cast<unsigned char>(c)))
            continue;
        const int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
        for (int b = 3; b >= 0; --b)
            modules += ((v >> b) & 1) ? '1' : '0';
    }
    return modules;
}

// A failed run gives an empty string, which then shows as a mismatch with the expected text. The
// output is returned untrimmed.
std::string Decode(const std::string& file, const std::string& format)
{
    std::string out;
    if (RunCapture({TALVEX_ZXING_READER, "-format", format, "-bytes", file}, file + ".out", out) != 0)
        return std::string();
    return out;
}
