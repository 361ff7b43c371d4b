// The Data Matrix kit through the shared library's exported functions: symbols read back
// by the independent reader ZXingReader (data byte for byte, upright and unmirrored, so
// the kit's row and column order is the printed one), data and codewords read back by
// dmtxread, the capacities, the module layout and the untouched rest of the caller's
// buffer, the refusals, and the current symbol of get_dm_cell.
//
// 144 x 144 is checked apart: its error codewords are interleaved as the standard has it,
// which Debian's ZXingReader (1.4) does not read (it knows only an older reading of that
// one size); its codewords are checked block by block instead.
#include "GfReference.h"
#include "McTestUtil.h"
#include "matrixcode.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace mctest;

namespace {

constexpr unsigned char kFill = 0xA5;  // the buffer's bytes before the call

// A result record and its module buffer as the caller allocates them. The buffer starts
// filled with kFill, so that any byte the kit writes beyond the symbol shows.
class DmRecord {
public:
    DmRecord() : m_buf(MC_DM_MODULE_BYTES, kFill) { m_rec.modules = m_buf.data(); }
    DmRecord(const DmRecord&) = delete;
    DmRecord& operator=(const DmRecord&) = delete;

    // IDM_enc_complete with the data in a heap buffer of exactly its length (no NUL
    // behind it), so that AddressSanitizer sees a read beyond it.
    int Encode(const std::string& data, int rows = 0, int cols = 0, int ecc = MC_DM_ECC200) {
        std::unique_ptr<unsigned char[]> copy(new unsigned char[data.empty() ? 1 : data.size()]);
        std::copy(data.begin(), data.end(), copy.get());
        return IDM_enc_complete(1, ecc, rows, cols, 0, 1, copy.get(), static_cast<int>(data.size()), &m_rec);
    }

    IDM_Data_Matrix& Rec() { return m_rec; }
    int Rows() const { return m_rec.rows; }
    int Cols() const { return m_rec.cols; }
    int UsedBytes() const { return m_rec.rows * ((m_rec.cols + 7) / 8); }
    // Module (r, c), 0-based from the top left, in the record's documented layout.
    bool Dark(int r, int c) const { return (m_buf[r * ((m_rec.cols + 7) / 8) + c / 8] & (0x80 >> (c % 8))) != 0; }

    // Bytes from `from` on that differ from kFill.
    int TouchedFrom(int from) const {
        int n = 0;
        for (size_t i = static_cast<size_t>(from); i < m_buf.size(); ++i) n += m_buf[i] != kFill;
        return n;
    }
    bool Untouched() const { return m_rec.rows == 0 && m_rec.cols == 0 && TouchedFrom(0) == 0; }

    std::string WritePgm(const std::string& path) const {
        return WriteGridPgm(path, Rows(), Cols(), [this](int r, int c) { return Dark(r, c); }, 2, 4);
    }

private:
    std::vector<unsigned char> m_buf;
    IDM_Data_Matrix m_rec{0, 0, nullptr};
};

struct Size {
    int rows;
    int cols;
};

// Every ECC 200 symbol: the 24 squares and the 6 rectangles.
const std::vector<Size> kAllSizes = {
    {10, 10},   {12, 12},   {14, 14},   {16, 16},   {18, 18},   {20, 20},   {22, 22},   {24, 24},
    {26, 26},   {32, 32},   {36, 36},   {40, 40},   {44, 44},   {48, 48},   {52, 52},   {64, 64},
    {72, 72},   {80, 80},   {88, 88},   {96, 96},   {104, 104}, {120, 120}, {132, 132}, {144, 144},
    {8, 18},    {8, 32},    {12, 26},   {12, 36},   {16, 36},   {16, 48},
};

// Whether ZXingReader can decide a symbol of this size (see the top of the file).
bool ReaderKnows(int rows) { return rows != 144; }

std::string Label(int rows, int cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

std::string RandomOf(std::mt19937& rng, const std::string& alphabet, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
}

const std::string kDigits = "0123456789";
const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Symbols rendered from their records and decoded in one ZXingReader run; each must give
// its data, read upright and unmirrored.
class DecodeBatch {
public:
    void Add(const DmRecord& rec, const std::string& expect, const std::string& label) {
        const std::string file = m_dir.Path() + "/d" + std::to_string(m_files.size()) + ".pgm";
        m_files.push_back(rec.WritePgm(file));
        m_expect.push_back(expect);
        m_labels.push_back(label);
    }

    void Check() {
        ASSERT_FALSE(ReaderPath().empty()) << "ZXingReader was not found when the tests were configured";
        std::vector<Decoded> got = DecodeAll(m_files, "DataMatrix");
        for (size_t i = 0; i < m_files.size(); ++i) {
            EXPECT_TRUE(got[i].found) << m_labels[i] << ": not decoded";
            if (!got[i].found) continue;
            EXPECT_EQ(got[i].bytes, m_expect[i]) << m_labels[i];
            EXPECT_EQ(got[i].rotation, "0 deg") << m_labels[i];
            EXPECT_EQ(got[i].mirrored, "false") << m_labels[i];
        }
    }

private:
    TempDir m_dir;
    std::vector<std::string> m_files, m_expect, m_labels;
};

// The data codewords (pad codewords included) and error codewords dmtxread reads from an
// image ("d:142", "p:129", "e:114", ...), in the order of the symbol's stream.
bool ReadCodewords(const std::string& file, std::vector<int>& data, std::vector<int>& ecc) {
    std::string out;
    if (RunCapture({DMTX_READER, "-c", "-N1", file}, file + ".out", out) != 0) return false;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[1] != ':') continue;
        if (line[0] == 'd' || line[0] == 'p') data.push_back(std::stoi(line.substr(2)));
        if (line[0] == 'e') ecc.push_back(std::stoi(line.substr(2)));
    }
    return true;
}

// The message dmtxread reads from an image, byte for byte.
bool ReadMessage(const std::string& file, std::string& message) {
    return RunCapture({DMTX_READER, "-N1", file}, file + ".out", message) == 0;
}

const std::vector<Size> kRectangles = {{8, 18}, {8, 32}, {12, 26}, {12, 36}, {16, 36}, {16, 48}};

// As the 2D symbol entity asks: with its rectangle bit a rectangle first, the smallest
// square when no rectangle holds the text. `rec` gets the symbol; every refused attempt
// must have written nothing (counted in refusedFaults).
int EncodeAsEntity(DmRecord& rec, const std::string& data, bool rectangle, int& refusedFaults) {
    if (rectangle)
        for (const Size& s : kRectangles) {
            DmRecord attempt;
            if (attempt.Encode(data, s.rows, s.cols) == 0) return rec.Encode(data, s.rows, s.cols);
            refusedFaults += !attempt.Untouched();
        }
    return rec.Encode(data);
}

}  // namespace

// The known symbol: "123456" in a 10 x 10 with the data and error codewords of the
// standard's example, and the self test that compares against it.
TEST(DmKit, KnownSymbolAndSelfTest) {
    EXPECT_EQ(IDM_initialize(0), 0);
    EXPECT_EQ(IDM_self_test(), 0);

    DmRecord rec;
    ASSERT_EQ(rec.Encode("123456"), 0);
    EXPECT_EQ(rec.Rows(), 10);
    EXPECT_EQ(rec.Cols(), 10);
    TempDir dir;
    const std::string file = rec.WritePgm(dir.Path() + "/123456.pgm");
    std::vector<int> data, ecc;
    ASSERT_TRUE(ReadCodewords(file, data, ecc)) << "dmtxread failed";
    EXPECT_EQ(data, (std::vector<int>{142, 164, 186}));
    EXPECT_EQ(ecc, (std::vector<int>{114, 25, 5, 88, 102}));

    DmRecord abc;
    ASSERT_EQ(abc.Encode("ABC"), 0);
    EXPECT_EQ(abc.Rows(), 10);
    EXPECT_EQ(abc.Cols(), 10);

    DecodeBatch batch;
    batch.Add(rec, "123456", "123456");
    batch.Add(abc, "ABC", "ABC");
    batch.Check();
}

// Every size asked for exactly: the record's layout is the printed one (solid left column
// and bottom row, alternating top row and right column), get_dm_cell gives the same
// modules 1-based and 0 outside, the buffer behind the symbol is untouched, and the
// symbol decodes upright.
TEST(DmKit, EverySizeIsPrintedUpright) {
    DecodeBatch batch;
    for (const Size& s : kAllSizes) {
        const std::string label = Label(s.rows, s.cols);
        const std::string data = std::to_string(s.rows * 1000 + s.cols);  // fits the smallest
        DmRecord rec;
        ASSERT_EQ(rec.Encode(data, s.rows, s.cols), 0) << label;
        ASSERT_EQ(rec.Rows(), s.rows) << label;
        ASSERT_EQ(rec.Cols(), s.cols) << label;
        EXPECT_EQ(rec.TouchedFrom(rec.UsedBytes()), 0) << label;

        int edgeFaults = 0;
        for (int r = 0; r < s.rows; ++r) {
            edgeFaults += !rec.Dark(r, 0);                                    // solid left column
            edgeFaults += rec.Dark(r, s.cols - 1) != ((s.rows - 1 - r) % 2 == 0);  // right timing
        }
        for (int c = 0; c < s.cols; ++c) {
            edgeFaults += !rec.Dark(s.rows - 1, c);    // solid bottom row
            edgeFaults += rec.Dark(0, c) != (c % 2 == 0);  // top timing
        }
        EXPECT_EQ(edgeFaults, 0) << label;

        set_default_input_dm(&rec.Rec());
        int cellFaults = 0;
        for (int r = 0; r < s.rows; ++r)
            for (int c = 0; c < s.cols; ++c) cellFaults += (get_dm_cell(r + 1, c + 1) != 0) != rec.Dark(r, c);
        EXPECT_EQ(cellFaults, 0) << label;
        for (int r = 0; r <= s.rows + 1; ++r) {
            EXPECT_EQ(get_dm_cell(r, 0), 0) << label;
            EXPECT_EQ(get_dm_cell(r, s.cols + 1), 0) << label;
        }
        for (int c = 0; c <= s.cols + 1; ++c) {
            EXPECT_EQ(get_dm_cell(0, c), 0) << label;
            EXPECT_EQ(get_dm_cell(s.rows + 1, c), 0) << label;
        }
        EXPECT_EQ(get_dm_cell(-1, 1), 0) << label;
        if (ReaderKnows(s.rows)) batch.Add(rec, data, label);
    }
    batch.Check();
}

// Each rectangle holds its numeric and alphanumeric capacity; one character more fails
// and leaves the record and the buffer as they were.
TEST(DmKit, RectangleCapacities) {
    struct Rect {
        int rows, cols, digits, letters;
    };
    const Rect rects[] = {
        {8, 18, 10, 6}, {8, 32, 20, 13}, {12, 26, 32, 22}, {12, 36, 44, 31}, {16, 36, 64, 46}, {16, 48, 98, 72},
    };
    std::mt19937 rng(2400);
    DecodeBatch batch;
    for (const Rect& r : rects) {
        for (const auto& kind : {std::make_pair(&kDigits, r.digits), std::make_pair(&kLetters, r.letters)}) {
            for (int round = 0; round < 3; ++round) {
                const std::string data = RandomOf(rng, *kind.first, kind.second);
                const std::string label = Label(r.rows, r.cols) + " " + data;
                DmRecord rec;
                ASSERT_EQ(rec.Encode(data, r.rows, r.cols), 0) << label;
                EXPECT_EQ(rec.Rows(), r.rows) << label;
                EXPECT_EQ(rec.Cols(), r.cols) << label;
                batch.Add(rec, data, label);

                DmRecord more;
                EXPECT_NE(more.Encode(data + RandomOf(rng, *kind.first, 1), r.rows, r.cols), 0) << label << " +1";
                EXPECT_TRUE(more.Untouched()) << label << " +1";
            }
        }
    }
    batch.Check();
}

// The kit's choice is the smallest square; the largest holds 3116 digits or 2335
// letters, and one more fits no square. 144 x 144 writes 2592 bytes and no more.
TEST(DmKit, SquareChoiceAndLargestSymbol) {
    struct Case {
        std::string data;
        int side;  // 0: must fail
    };
    std::mt19937 rng(144);
    const std::vector<Case> cases = {
        {"1", 10},
        {"123456", 10},
        {"12345678", 12},
        {RandomOf(rng, kDigits, 3116), 144},
        {RandomOf(rng, kLetters, 2335), 144},
        {RandomOf(rng, kDigits, 3117), 0},
        {RandomOf(rng, kLetters, 2336), 0},
        {std::string(1600, '\xe9'), 0},
    };
    DecodeBatch batch;
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.data.size()) + " bytes " + c.data.substr(0, 8);
        DmRecord rec;
        const int r = rec.Encode(c.data);
        if (c.side == 0) {
            EXPECT_NE(r, 0) << label;
            EXPECT_TRUE(rec.Untouched()) << label;
            continue;
        }
        ASSERT_EQ(r, 0) << label;
        EXPECT_EQ(rec.Rows(), c.side) << label;
        EXPECT_EQ(rec.Cols(), c.side) << label;
        EXPECT_EQ(rec.UsedBytes(), c.side * ((c.side + 7) / 8)) << label;
        EXPECT_EQ(rec.TouchedFrom(rec.UsedBytes()), 0) << label;
        if (c.side == 144) {
            EXPECT_EQ(rec.UsedBytes(), 2592);
        }
        if (ReaderKnows(c.side)) batch.Add(rec, c.data, label);
    }
    batch.Check();
}

// Texts of each kind from one byte up to the capacity of the largest symbol, with and
// without the rectangle bit, read back by dmtxread (which also reads 144 x 144); one
// character more is refused and writes nothing.
TEST(DmKit, EveryKindUpToItsCapacityReadsBack) {
    std::string highBytes;
    for (int b = 0x80; b <= 0xFF; ++b) highBytes.push_back(static_cast<char>(b));
    struct Kind {
        const char* name;
        std::string alphabet;
        int capacity;
    };
    const Kind kinds[] = {
        {"digits", kDigits, 3116},
        {"capitals", kLetters, 2335},
        {"bytes above 0x7F", highBytes, 1556},
        {"lower case", "abcdefghijklmnopqrstuvwxyz", 2335},
    };
    const int lengths[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584};
    std::mt19937 rng(3116);
    TempDir dir;
    int n = 0;
    for (const Kind& k : kinds) {
        std::vector<int> sizes;
        for (int len : lengths)
            if (len < k.capacity) sizes.push_back(len);
        sizes.push_back(k.capacity);
        for (int len : sizes)
            for (bool rectangle : {false, true}) {
                const std::string data = RandomOf(rng, k.alphabet, len);
                const std::string label = std::to_string(len) + " " + k.name + (rectangle ? ", rectangle bit" : "");
                DmRecord rec;
                int refusedFaults = 0;
                ASSERT_EQ(EncodeAsEntity(rec, data, rectangle, refusedFaults), 0) << label;
                EXPECT_EQ(refusedFaults, 0) << label;
                EXPECT_EQ(rec.TouchedFrom(rec.UsedBytes()), 0) << label;
                std::string message;
                EXPECT_TRUE(ReadMessage(rec.WritePgm(dir.Path() + "/k" + std::to_string(n++) + ".pgm"), message))
                    << label << ": dmtxread failed";
                EXPECT_EQ(message, data) << label << " in " << Label(rec.Rows(), rec.Cols());
            }
        for (bool rectangle : {false, true}) {
            const std::string label = std::to_string(k.capacity + 1) + " " + k.name + (rectangle ? ", rectangle bit" : "");
            DmRecord rec;
            int refusedFaults = 0;
            EXPECT_NE(EncodeAsEntity(rec, RandomOf(rng, k.alphabet, k.capacity + 1), rectangle, refusedFaults), 0)
                << label;
            EXPECT_EQ(refusedFaults, 0) << label;
            EXPECT_TRUE(rec.Untouched()) << label;
        }
    }
}

// The largest symbol: 1558 data and 620 error codewords in ten interleaved blocks (data
// codeword k and error codeword k in block k mod 10), each a valid Reed-Solomon code word
// of 62 error codewords; the data begin with the digit pairs of the text.
TEST(DmKit, LargestSymbolHasTheStandardBlocks) {
    std::mt19937 rng(1558);
    const std::string text = RandomOf(rng, kDigits, 3000);
    DmRecord rec;
    ASSERT_EQ(rec.Encode(text, 144, 144), 0);
    TempDir dir;
    std::vector<int> data, ecc;
    ASSERT_TRUE(ReadCodewords(rec.WritePgm(dir.Path() + "/144.pgm"), data, ecc)) << "dmtxread failed";
    ASSERT_EQ(data.size(), 1558u);
    ASSERT_EQ(ecc.size(), 620u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(data[i], 130 + (text[2 * i] - '0') * 10 + (text[2 * i + 1] - '0')) << "codeword " << i;
    for (int b = 0; b < 10; ++b) {
        std::vector<uint8_t> word;
        for (size_t k = b; k < data.size(); k += 10) word.push_back(static_cast<uint8_t>(data[k]));
        for (size_t k = b; k < ecc.size(); k += 10) word.push_back(static_cast<uint8_t>(ecc[k]));
        EXPECT_EQ(word.size(), b < 8 ? 218u : 217u) << "block " << b;
        EXPECT_TRUE(gfref::RsValid(word, 1, 62, gfref::kDmPoly)) << "block " << b;
    }
}

// Random texts of 1 to 1000 bytes of every value (the separators 0x04, 0x1D and 0x1E
// among them) and of the kinds the encodation schemes serve come back byte for byte.
TEST(DmKit, RandomTextsRoundTrip) {
    std::mt19937 rng(1000);
    const std::string alphabets[] = {
        kDigits, kLetters, "abcdefghijklmnopqrstuvwxyz 0123456789", "ABC*>\r 0123456789",
        "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^ 0123456789", "",  // the last: any byte
    };
    const int lengths[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 777, 987, 1000};
    DecodeBatch batch;
    int n = 0;
    for (int len : lengths) {
        for (const std::string& alpha : alphabets) {
            std::string data;
            if (alpha.empty()) {
                for (int i = 0; i < len; ++i) data.push_back(static_cast<char>(rng() % 256));
                const char seps[] = {'\x04', '\x1d', '\x1e'};
                for (int i = 0; i < 3 && i < len; ++i) data[rng() % data.size()] = seps[i];
            } else {
                data = RandomOf(rng, alpha, len);
            }
            const std::string label = "text " + std::to_string(n++) + " of " + std::to_string(len) + " bytes";
            DmRecord rec;
            ASSERT_EQ(rec.Encode(data), 0) << label;
            EXPECT_EQ(rec.Rows(), rec.Cols()) << label;
            EXPECT_EQ(rec.TouchedFrom(rec.UsedBytes()), 0) << label;
            batch.Add(rec, data, label);
        }
    }
    batch.Check();
}

// Refusals: a non-zero result and nothing written.
TEST(DmKit, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::string data;
        int rows, cols, ecc;
    };
    const std::vector<Case> cases = {
        {"empty text", "", 0, 0, MC_DM_ECC200},
        {"ecc 0", "ABC", 0, 0, 0},
        {"ecc 25", "ABC", 0, 0, 25},
        {"ecc 27", "ABC", 0, 0, 27},
        {"no such square", "ABC", 11, 11, MC_DM_ECC200},
        {"no such rectangle", "ABC", 10, 12, MC_DM_ECC200},
        {"rectangle turned", "ABC", 18, 8, MC_DM_ECC200},
        {"rows only", "ABC", 10, 0, MC_DM_ECC200},
        {"columns only", "ABC", 0, 10, MC_DM_ECC200},
        {"negative size", "ABC", -10, -10, MC_DM_ECC200},
        {"beyond the largest", "ABC", 146, 146, MC_DM_ECC200},
        {"does not fit the size asked", "1234567", 10, 10, MC_DM_ECC200},
    };
    for (const Case& c : cases) {
        DmRecord rec;
        EXPECT_NE(rec.Encode(c.data, c.rows, c.cols, c.ecc), 0) << c.name;
        EXPECT_TRUE(rec.Untouched()) << c.name;
    }
    const unsigned char abc[] = {'A', 'B', 'C'};
    DmRecord rec;
    EXPECT_NE(IDM_enc_complete(1, MC_DM_ECC200, 0, 0, 0, 1, nullptr, 3, &rec.Rec()), 0) << "no data";
    EXPECT_NE(IDM_enc_complete(1, MC_DM_ECC200, 0, 0, 0, 1, abc, -1, &rec.Rec()), 0) << "negative length";
    EXPECT_TRUE(rec.Untouched());
    EXPECT_NE(IDM_enc_complete(1, MC_DM_ECC200, 0, 0, 0, 1, abc, 3, nullptr), 0) << "no record";
    IDM_Data_Matrix noBuffer{0, 0, nullptr};
    EXPECT_NE(IDM_enc_complete(1, MC_DM_ECC200, 0, 0, 0, 1, abc, 3, &noBuffer), 0) << "no module buffer";
    EXPECT_EQ(noBuffer.rows, 0);
}

// The current symbol is the kit's own copy: it outlives the record it came from and the
// self test; a null record or one that is no symbol clears it.
TEST(DmKit, CurrentSymbolIsACopy) {
    std::vector<bool> expect;
    {
        auto rec = std::make_unique<DmRecord>();
        ASSERT_EQ(rec->Encode("CURRENTSYMBOL", 8, 32), 0);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 32; ++c) expect.push_back(rec->Dark(r, c));
        set_default_input_dm(&rec->Rec());
    }  // the record and its buffer are freed here
    ASSERT_EQ(IDM_self_test(), 0);
    auto matches = [&expect] {
        int faults = 0;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 32; ++c) faults += (get_dm_cell(r + 1, c + 1) != 0) != expect[r * 32 + c];
        return faults == 0;
    };
    EXPECT_TRUE(matches());
    EXPECT_NE(get_dm_cell(1, 1), 0);  // the corner of the solid edge

    set_default_input_dm(nullptr);
    EXPECT_EQ(get_dm_cell(1, 1), 0);
    EXPECT_EQ(get_dm_cell(8, 1), 0);

    DmRecord other;
    ASSERT_EQ(other.Encode("ABC"), 0);
    set_default_input_dm(&other.Rec());
    EXPECT_NE(get_dm_cell(10, 10), 0);
    other.Rec().rows = 11;
    other.Rec().cols = 11;
    set_default_input_dm(&other.Rec());  // no symbol of that size
    EXPECT_EQ(get_dm_cell(10, 10), 0);
    EXPECT_EQ(get_dm_cell(1, 1), 0);
}
