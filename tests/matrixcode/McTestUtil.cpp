/*
 * Drives a round trip for matrix symbols: text goes to QRmain, the resulting module grid is
 * written as a grey image, and an external reader program's text report is parsed back into one
 * record per image. WritePgm and Dark read the globals mcell and Csize, so an image shows whatever
 * symbol those hold at the time of the call. The second half is independent of that path: bit-cost
 * formulas and size tables feed the capacity searches, and seeded generators supply input text.
 */
#include "McTestUtil.h"

#include "matrixcode.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>


namespace mctest {

int Encode(int model, const std::string& text) {
    // At least one byte is allocated, so empty text still gives QRmain a pointer to a real
    // element, with length 0.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[text.size() ? text.size() : 1]);
    if (!text.empty()) std::memcpy(buf.get(), text.data(), text.size());
    return QRmain(model, buf.get(), static_cast<int>(text.size()));
}

// Each row takes 23 bytes, eight modules to a byte. Row 2, column 13 reads byte 23 * 2 + 1 = 47
// with mask bitpos[5].
bool Dark(int r, int c) { return (mcell[23 * r + (c >> 3)] & bitpos[c & 7]) != 0; }

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mctest.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy. If
    // it fails, m_path stays empty and the destructor does nothing.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data())) m_path = b.data();
}

// Handles a flat directory only: unlink is for plain entries and rmdir needs an empty directory,
// so tests should create files directly in it, not in subdirectories.
TempDir::~TempDir() {
    if (m_path.empty()) return;
    if (DIR* d = opendir(m_path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unlink((m_path + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(m_path.c_str());
}

std::string WriteGridPgm(const std::string& path, int rows, int cols, const std::function<bool(int, int)>& dark,
                         int quiet, int scale) {
    // The quiet border is counted in modules and scaled too: 21 columns, quiet 4 and scale 3 give
    // (21 + 8) * 3 = 87 pixels.
    const int w = (cols + 2 * quiet) * scale, h = (rows + 2 * quiet) * scale;
    std::string img;
    img.reserve(static_cast<size_t>(w) * h + 32);
    img += "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::string row(static_cast<size_t>(w), '\xff');
    for (int y = 0; y < rows + 2 * quiet; ++y) {
        for (int x = 0; x < cols + 2 * quiet; ++x) {
            const int r = y - quiet, c = x - quiet;
            // Border modules have r or c negative or past the end. The range tests come first, so
            // dark is never called outside the grid.
            const bool on = r >= 0 && c >= 0 && r < rows && c < cols && dark(r, c);
            // The row buffer is reused, and each module overwrites its own scale pixels, so
            // nothing is left over from the row before.
            std::memset(&row[static_cast<size_t>(x) * scale], on ? 0 : 255, static_cast<size_t>(scale));
        }
        for (int k = 0; k < scale; ++k) img += row;
    }
    std::ofstream f(path, std::ios::binary);
    f.write(img.data(), static_cast<std::streamsize>(img.size()));
    return path;
}

std::string WritePgm(const std::string& path, int quiet, int scale) {
    return WriteGridPgm(path, Csize, Csize, Dark, quiet, scale);
}

// An empty result means no reader was configured at build time; DecodeAll then returns without
// running anything.
std::string ReaderPath() {
#ifdef ZXING_READER
    return ZXING_READER;
#else
    return std::string();
#endif
}

namespace {
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    // The carriage return is in this set only, to drop what getline leaves after a value when
    // lines end in CRLF.
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}
}  // namespace

// Returns one entry per input file, in the same order. Entries stay at their defaults when there
// is no reader, the run fails or no symbol is reported.
std::vector<Decoded> DecodeAll(const std::vector<std::string>& files, const std::string& format) {
    std::vector<Decoded> out(files.size());
    const std::string reader = ReaderPath();
    if (reader.empty() || files.empty()) return out;

    std::vector<std::string> args = {reader, "-format", format};
    args.insert(args.end(), files.begin(), files.end());
    std::string text;
    if (RunCapture(args, files[0] + ".out", text) != 0) return out;  // crash: nothing decoded
    std::istringstream ss(text);

    std::string line;
    // A single file needs no "File:" line to claim the output. With several, lines before the
    // first header belong to nobody and are skipped.
    int cur = files.size() == 1 ? 0 : -1;
    std::vector<bool> seen(files.size(), false);
    while (std::getline(ss, line)) {
        if (line.rfind("File:", 0) == 0) {
            std::string name = Trim(line.substr(5));
            cur = -1;
            // Skipping files already seen lets a path listed twice receive its second result in
            // the second slot, and leaves cur at -1 for surplus blocks.
            for (size_t i = 0; i < files.size(); ++i)
                if (files[i] == name && !seen[i]) {
                    cur = static_cast<int>(i);
                    break;
                }
            continue;
        }
        if (cur < 0) continue;
        Decoded& d = out[static_cast<size_t>(cur)];
        if (line.rfind("Bytes:", 0) == 0) {
            if (seen[static_cast<size_t>(cur)]) {  // a second symbol in the same file
                cur = -1;
                continue;
            }
            seen[static_cast<size_t>(cur)] = true;
            d.found = true;
            // Bytes are hex tokens split by blanks, so "Bytes: 41 42" yields "AB". An empty list
            // still counts as found.
            std::istringstream hs(line.substr(6));
            std::string h;
            while (hs >> h) d.bytes.push_back(static_cast<char>(std::strtoul(h.c_str(), nullptr, 16)));
        } else if (line.rfind("Format:", 0) == 0) {
            d.format = Trim(line.substr(7));
        } else if (line.rfind("EC Level:", 0) == 0) {
            d.ecLevel = Trim(line.substr(9));
        } else if (line.rfind("Structured Append:", 0) == 0) {
            d.structured = Trim(line.substr(18));
        } else if (line.rfind("Rotation:", 0) == 0) {
            d.rotation = Trim(line.substr(9));
        } else if (line.rfind("IsMirrored:", 0) == 0) {
            d.mirrored = Trim(line.substr(11));
        }
    }
    return out;
}

// ---- data ---------------------------------------------------------------------------

int DataBits(Kind k, int n) {
    // n counts characters, except for Kanji, where it counts bytes at two per character. Eight
    // digits cost 10 * 2 + 7 = 27 bits; five alphanumerics cost 22 + 6 = 28.
    switch (k) {
        case Kind::Numeric: return 10 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 == 1 ? 4 : 7);
        case Kind::Alnum: return 11 * (n / 2) + 6 * (n % 2);
        case Kind::Byte: return 8 * n;
        case Kind::Kanji: return 13 * (n / 2);
    }
    return 0;
}

// Columns follow the numeric order of Kind, so reordering that enum breaks this table and the
// Micro one.
int QrCountBits(int version, Kind k) {
    static const int t[3][4] = {{10, 9, 8, 8}, {12, 11, 16, 10}, {14, 13, 16, 12}};
    return t[version <= 9 ? 0 : version <= 26 ? 1 : 2][static_cast<int>(k)];
}

int MicroCountBits(int version, Kind k) {
    // Zero marks a mode the version lacks; MicroCapacity relies on that.
    static const int t[4][4] = {{3, 0, 0, 0}, {4, 3, 0, 0}, {5, 4, 4, 3}, {6, 5, 5, 4}};
    return t[version - 1][static_cast<int>(k)];
}

int MicroModeBits(int version) { return version - 1; }

// Version runs from 1 to 40 and level from 0 to 3, in the order L, M, Q, H. Neither index is
// checked.
int QrDataCodewords(int version, int level) {
    static const int t[40][4] = {
        {19, 16, 13, 9},          {34, 28, 22, 16},         {55, 44, 34, 26},
        {80, 64, 48, 36},         {108, 86, 62, 46},        {136, 108, 76, 60},
        {156, 124, 88, 66},       {194, 154, 110, 86},      {232, 182, 132, 100},
        {274, 216, 154, 122},     {324, 254, 180, 140},     {370, 290, 206, 158},
        {428, 334, 244, 180},     {461, 365, 261, 197},     {523, 415, 295, 223},
        {589, 453, 325, 253},     {647, 507, 367, 283},     {721, 563, 397, 313},
        {795, 627, 445, 341},     {861, 669, 485, 385},     {932, 714, 512, 406},
        {1006, 782, 568, 442},    {1094, 860, 614, 464},    {1174, 914, 664, 514},
        {1276, 1000, 718, 538},   {1370, 1062, 754, 596},   {1468, 1128, 808, 628},
        {1531, 1193, 871, 661},   {1631, 1267, 911, 701},   {1735, 1373, 985, 745},
        {1843, 1455, 1033, 793},  {1955, 1541, 1115, 845},  {2071, 1631, 1171, 901},
        {2191, 1725, 1231, 961},  {2306, 1812, 1286, 986},  {2434, 1914, 1354, 1054},
        {2566, 1992, 1426, 1096}, {2702, 2102, 1502, 1142}, {2812, 2216, 1582, 1222},
        {2956, 2334, 1666, 1276},
    };
    return t[version - 1][level];
}

// Given in bits because 20 and 84 are not whole bytes. Zero means the version has no such level.
int MicroDataBits(int version, int level) {
    static const int t[4][3] = {{20, 0, 0}, {40, 32, 0}, {84, 68, 0}, {128, 112, 80}};
    return level < 3 ? t[version - 1][level] : 0;
}

// Finds the largest n whose mode, count and data bits fit. Version 1, level 0, Numeric has 152
// bits: 41 digits need 4 + 10 + 137 = 151, while 42 need 154, so the result is 41.
int QrCapacity(int version, int level, Kind k) {
    const int cap = 8 * QrDataCodewords(version, level);
    // Kanji grows by whole characters; a step of 1 would accept an odd byte count, since DataBits
    // rounds down.
    const int step = k == Kind::Kanji ? 2 : 1;
    int n = 0;
    while (4 + QrCountBits(version, k) + DataBits(k, n + step) <= cap) n += step;
    return n;
}

int MicroCapacity(int version, int level, Kind k) {
    const int cap = MicroDataBits(version, level);
    // -1 separates an impossible combination from a real capacity.
    if (cap == 0 || MicroCountBits(version, k) == 0) return -1;
    const int step = k == Kind::Kanji ? 2 : 1;
    int n = 0;
    while (MicroModeBits(version) + MicroCountBits(version, k) + DataBits(k, n + step) <= cap) n += step;
    return n;
}

// Produces n bytes, or n - 1 for Kanji when n is odd. noDigits affects only Alnum and lowerOnly
// only Byte.
std::string RandomText(std::mt19937& rng, Kind k, int n, bool noDigits, bool lowerOnly) {
    static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    std::string s;
    s.reserve(static_cast<size_t>(n));
    switch (k) {
        case Kind::Numeric:
            for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
            break;
        case Kind::Alnum:
            for (int i = 0; i < n; ++i) s.push_back(noDigits ? kAlnum[10 + rng() % 35] : kAlnum[rng() % 45]);
            break;
        case Kind::Byte:
            for (int i = 0; i < n; ++i)
                s.push_back(lowerOnly ? static_cast<char>('a' + rng() % 26) : static_cast<char>(rng() % 256));
            break;
        case Kind::Kanji:
            for (int i = 0; i + 1 < n; i += 2) {
                int hi, lo;
                // Picks a Shift JIS lead byte: 0 to 30 map to 0x81 to 0x9F, and 31 to 41 map to
                // 0xE0 to 0xEA. The trail byte is redrawn if it is 0x7F, which is not valid there.
                unsigned r = rng() % (31 + 11);
                hi = r < 31 ? 0x81 + static_cast<int>(r) : 0xE0 + static_cast<int>(r - 31);
                do lo = 0x40 + static_cast<int>(rng() % (0xFC - 0x40 + 1));
                while (lo == 0x7F);
                s.push_back(static_cast<char>(hi));
                s.push_back(static_cast<char>(lo));
            }
            break;
    }
    return s;
}

std::string RandomMixed(std::mt19937& rng, int n) {
    std::string s;
    while (static_cast<int>(s.size()) < n) {
        Kind k = static_cast<Kind>(rng() % 4);
        int len = 1 + static_cast<int>(rng() % 12);
        if (k == Kind::Kanji) len *= 2;
        len = std::min(len, n - static_cast<int>(s.size()));
        // With one byte left, Kanji would append nothing, so a digit fills the gap and the total
        // comes to exactly n.
        if (k == Kind::Kanji && len < 2) k = Kind::Numeric;
        s += RandomText(rng, k, len);
    }
    return s;
}

}  // namespace mctest
