// libmatrixcode symbols read back by an independent reader (zxing-cpp's ZXingReader):
// QR model 2 at every version and level, Micro QR M1 to M4 at their levels, every mask,
// structured append. Each test case renders its symbols to PGMs with a quiet zone and
// decodes them in one reader run; the decoded bytes must equal the data byte for byte.
#include "McTestUtil.h"
#include "matrixcode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace mctest;

namespace {

const char* const kLevel[4] = {"L", "M", "Q", "H"};

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

std::string Count4(size_t n) {
    char b[8];
    std::snprintf(b, sizeof b, "%04zu", n);
    return b;
}

// Manual segment for one kind: mode letter, the 4-digit count for bytes, the data.
std::string ManualSegment(Kind k, const std::string& data) {
    switch (k) {
        case Kind::Numeric: return "N" + data;
        case Kind::Alnum: return "A" + data;
        case Kind::Byte: return "B" + Count4(data.size()) + data;
        case Kind::Kanji: return "K" + data;
    }
    return std::string();
}

struct Symbol {
    std::string label;
    std::string file;
    std::string expect;
    std::string level;
    std::string structured;  // expected "Structured Append" line, when any
};

class Batch {
public:
    explicit Batch(const char* format) : m_format(format) {}

    // Encodes and renders one symbol; expectSide 0 accepts any size.
    void Add(int model, const std::string& text, const std::string& expect, int level,
             int expectSide, const std::string& label, const std::string& structured = std::string()) {
        int r = Encode(model, text);
        ASSERT_EQ(r, 0) << label;
        if (expectSide) {
            ASSERT_EQ(Csize, expectSide) << label;
        }
        const bool micro = model == MC_MODEL_MICRO;
        std::string file = m_dir.Path() + "/s" + std::to_string(m_symbols.size()) + ".pgm";
        WritePgm(file, micro ? 2 : 4, micro ? 6 : 3);
        m_symbols.push_back({label, file, expect, kLevel[level], structured});
    }

    void Check() {
        ASSERT_FALSE(ReaderPath().empty()) << "ZXingReader was not found when the tests were configured";
        std::vector<std::string> files;
        for (auto& s : m_symbols) files.push_back(s.file);
        std::vector<Decoded> got = DecodeAll(files, m_format);
        for (size_t i = 0; i < m_symbols.size(); ++i) {
            const Symbol& s = m_symbols[i];
            EXPECT_TRUE(got[i].found) << s.label << ": not decoded";
            if (!got[i].found) continue;
            EXPECT_EQ(got[i].bytes, s.expect) << s.label;
            EXPECT_EQ(got[i].format, m_format) << s.label;
            EXPECT_EQ(got[i].ecLevel, s.level) << s.label;
            EXPECT_EQ(got[i].structured, s.structured) << s.label;
        }
    }

private:
    const char* m_format;
    TempDir m_dir;
    std::vector<Symbol> m_symbols;
};

}  // namespace

class QrVersionDecode : public ::testing::TestWithParam<int> {};

// Per version: at every level one symbol filled to the version's capacity with one kind
// of data (the kinds and the segmentation rotate over versions and levels), checked to
// have exactly that version, and two symbols of mixed random data, automatic and manual.
TEST_P(QrVersionDecode, EveryLevelDecodes) {
    const int v = GetParam();
    const int side = 4 * v + 17;
    std::mt19937 rng(7919u * static_cast<unsigned>(v));
    Batch batch("QRCode");
    for (int lvl = 0; lvl < 4; ++lvl) {
        const Kind k = static_cast<Kind>((v + lvl) % 4);
        const bool manual = ((v + lvl / 2) % 2) == 1;
        const int n = QrCapacity(v, lvl, k);
        std::string data = RandomText(rng, k, n, !manual, !manual);
        std::string expect = data;
        std::string text = std::string(kLevel[lvl]) + (manual ? "M," : "A,");
        if (manual && k == Kind::Alnum) {
            for (auto& c : data)  // lower-case letters of a manual segment are encoded upper case
                if (c >= 'A' && c <= 'Z' && (rng() & 1)) c = static_cast<char>(c + 32);
            expect = Upper(data);
        }
        text += manual ? ManualSegment(k, data) : data;
        const std::string label = "v" + std::to_string(v) + kLevel[lvl] + (manual ? " manual kind " : " auto kind ") +
                                  std::to_string(static_cast<int>(k)) + " n=" + std::to_string(n);
        batch.Add(MC_MODEL_QR2, text, expect, lvl, side, label);

        // One character more needs the next version.
        std::string more = std::string(kLevel[lvl]) + (manual ? "M," : "A,");
        std::string extra = RandomText(rng, k, k == Kind::Kanji ? 2 : 1, !manual, !manual);
        more += manual ? ManualSegment(k, data + extra) : data + extra;
        int r = Encode(MC_MODEL_QR2, more);
        if (v < 40) {
            EXPECT_EQ(r, 0) << label << " +1";
            EXPECT_EQ(Csize, side + 4) << label << " +1";
        } else {
            EXPECT_EQ(r, -1) << label << " +1";
        }

        // Mixed random data, automatic segmentation, about 80 % of the byte capacity.
        const int mixedLen = std::max(1, QrCapacity(v, lvl, Kind::Byte) * 4 / 5);
        std::string mixed = RandomMixed(rng, mixedLen);
        batch.Add(MC_MODEL_QR2, std::string(kLevel[lvl]) + "A," + mixed, mixed, lvl, 0,
                  label + " mixed auto");

        // Mixed manual segments of the four kinds.
        std::string seg, segExpect;
        const int per = std::max(2, QrCapacity(v, lvl, Kind::Byte) / 8);
        for (int i = 0; i < 4; ++i) {
            Kind sk = static_cast<Kind>((i + v) % 4);
            std::string d = RandomText(rng, sk, sk == Kind::Kanji ? per & ~1 : per);
            if (!seg.empty()) seg += ',';
            seg += ManualSegment(sk, d);
            segExpect += d;
        }
        batch.Add(MC_MODEL_QR2, std::string(kLevel[lvl]) + "M," + seg, segExpect, lvl, 0,
                  label + " mixed manual");
    }
    batch.Check();
}

INSTANTIATE_TEST_SUITE_P(Versions, QrVersionDecode, ::testing::Range(1, 41));

// Micro QR M1 to M4 at each level they offer, filled to capacity with each kind of data
// the version takes, automatic and manual; mixed data in M3 and M4.
TEST(MicroDecode, EveryVersionLevelAndKind) {
    std::mt19937 rng(4242);
    Batch batch("MicroQRCode");
    int count = 0;
    for (int v = 1; v <= 4; ++v) {
        for (int lvl = 0; lvl < 3; ++lvl) {
            for (int ki = 0; ki < 4; ++ki) {
                const Kind k = static_cast<Kind>(ki);
                const int n = MicroCapacity(v, lvl, k);
                if (n < 0) continue;
                for (int manual = 0; manual < 2; ++manual) {
                    std::string data = RandomText(rng, k, n, !manual, !manual);
                    std::string text = std::string(kLevel[lvl]) + (manual ? "M," : "A,") +
                                       (manual ? ManualSegment(k, data) : data);
                    const std::string label = "M" + std::to_string(v) + kLevel[lvl] + " kind " +
                                              std::to_string(ki) + (manual ? " manual" : " auto");
                    batch.Add(MC_MODEL_MICRO, text, data, lvl, 2 * v + 9, label);
                    ++count;
                }
            }
            if (v >= 3 && MicroDataBits(v, lvl) > 0) {
                std::string mixed = RandomMixed(rng, MicroCapacity(v, lvl, Kind::Byte) - 2);
                int r = Encode(MC_MODEL_MICRO, std::string(kLevel[lvl]) + "A," + mixed);
                if (r == 0) batch.Add(MC_MODEL_MICRO, std::string(kLevel[lvl]) + "A," + mixed, mixed, lvl, 0,
                                      "M" + std::to_string(v) + kLevel[lvl] + " mixed");
            }
        }
    }
    EXPECT_EQ(count, 2 * (1 + 2 * 2 + 2 * 4 + 3 * 4));
    batch.Check();
}

// Every Micro mask given in the header, in M2 and M4.
TEST(MicroDecode, EveryManualMask) {
    Batch batch("MicroQRCode");
    for (int m = 0; m < 4; ++m) {
        batch.Add(MC_MODEL_MICRO, "M" + std::to_string(m) + "A,ABC12", "ABC12", 1, 13, "M2 mask " + std::to_string(m));
        batch.Add(MC_MODEL_MICRO, "Q" + std::to_string(m) + "A,micro qr", "micro qr", 2, 17, "M4 mask " + std::to_string(m));
    }
    batch.Check();
}

// Every QR mask given in the header, in versions 1 and 7 (with version information).
TEST(QrDecode, EveryManualMask) {
    std::mt19937 rng(99);
    Batch batch("QRCode");
    std::string v7 = RandomText(rng, Kind::Byte, 80, false, true);
    for (int m = 0; m < 8; ++m) {
        batch.Add(MC_MODEL_QR2, "H" + std::to_string(m) + "A,MASK TEST", "MASK TEST", 3, 21, "v1 mask " + std::to_string(m));
        batch.Add(MC_MODEL_QR2, "Q" + std::to_string(m) + "A," + v7, v7, 2, 45, "v7 mask " + std::to_string(m));
    }
    batch.Check();
}

// Structured append headers: worked examples and small cases.
TEST(QrDecode, StructuredAppend) {
    Batch batch("QRCode");
    batch.Add(MC_MODEL_QR2, "D0203A5,LA,HELLO", "HELLO", 0, 21, "2 of 3", "symbol 2 of 3 (parity/id: '165')");
    batch.Add(MC_MODEL_QR2, "D0303A5,LA,HELLO", "HELLO", 0, 21, "3 of 3", "symbol 3 of 3 (parity/id: '165')");
    batch.Add(MC_MODEL_QR2, "D1116ff,HA,0123456789", "0123456789", 3, 21, "11 of 16", "symbol 11 of 16 (parity/id: '255')");
    batch.Add(MC_MODEL_QR2, "D0116AB,MM,N12345", "12345", 1, 21, "1 of 16", "symbol 1 of 16 (parity/id: '171')");
    batch.Add(MC_MODEL_QR2, "D0102ab:Q,", "", 2, 21, "1 of 2, empty data", "symbol 1 of 2 (parity/id: '171')");
    batch.Check();
}

// Other symbols: empty data, lower-case manual alphanumeric, worked examples.
TEST(QrDecode, SmallCases) {
    Batch batch("QRCode");
    batch.Add(MC_MODEL_QR2, "LM,HELLO", "HELLO", 0, 21, "LM,HELLO");
    batch.Add(MC_MODEL_QR2, "LM,Aabc", "ABC", 0, 21, "manual abc");
    batch.Add(MC_MODEL_QR2, "LM,B0005a,b,c,N123", "a,b,c123", 0, 21, "byte segment with commas");
    batch.Add(MC_MODEL_QR2, "A,123", "123", 1, 21, "no level");
    batch.Add(MC_MODEL_QR2, "L3A,mask three", "mask three", 0, 21, "mask 3");
    batch.Add(MC_MODEL_QR2, "LA,", "", 0, 21, "empty auto");
    batch.Add(MC_MODEL_QR2, "LM,", "", 0, 21, "empty manual");
    batch.Check();
}
