// The 1D encoders on their own: symbol values and check characters of
// Code 128 and UCC/EAN-128, code-set choices and refusals, Code 39 and
// Interleaved 2 of 5 element counts and check characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BarCode128.h"
#include "BarCode3of9.h"
#include "BarCodeI2of5.h"

namespace {

// Checks the Code 128, UCC/EAN-128, Code 39 and Interleaved 2 of 5 encoders against tables of
// expected values. Text turns a case's bytes into the CString an encoder takes; the encoder fills
// a SymbolValueString or an ElementPattern, which Values, Elements or DigitAt turn into something
// gtest can compare and print. An expected result with no values or 0 elements stands for a
// refusal: the encoder must return false and leave its output empty. Code 128 check characters are
// worked out a second time here, so an error in an encoder cannot confirm itself.
CString Text(const std::string& s) { return CString(s.data(), static_cast<int>(s.size())); }

std::vector<int> Values(const SymbolValueString& s)
{
    std::vector<int> v;
    for (int i = 0; i < s.Count(); ++i)
        v.push_back(s.Value(i));
    return v;
}

// The check character, recomputed from the values before it.
int Mod103(const std::vector<int>& v)
{
    // The start value counts once and the value at index i counts i times; i + 1 < size leaves out
    // the last value, the check character itself. For ABC: 104 + 1 x 33 + 2 x 34 + 3 x 35 = 310,
    // and 310 % 103 = 1. The vector must not be empty.
    long sum = v[0];
    for (size_t i = 1; i + 1 < v.size(); ++i)
        sum += static_cast<long>(v[i]) * static_cast<long>(i);
    return static_cast<int>(sum % 103);
}

typedef bool (*Code128Encoder)(const CString&, SymbolValueString&);

struct SCode128Case {
    const char* name;
    Code128Encoder encode;
    std::string text;
    std::vector<int> values;  // empty: refused
};

class CCode128Test : public ::testing::TestWithParam<SCode128Case> {};

TEST_P(CCode128Test, GivesTheSymbolValues)
{
    const SCode128Case& c = GetParam();
    SymbolValueString out;
    EXPECT_EQ(!c.values.empty(), c.encode(Text(c.text), out));
    EXPECT_EQ(c.values, Values(out));
    // Mod103 reads v[0], so a refused case must not reach it. The comparison tests the table
    // against itself, so a mistyped check value shows up apart from an encoder error.
    if (!c.values.empty()) {
        EXPECT_EQ(Mod103(c.values), c.values.back());
    }
}

// A string of its own because a hex escape swallows the hex digits after it: "\x09CD" would be one
// escape, not a tab followed by CD.
const std::string kTab = "\x09";

// The bytes 0x80 to 0x84 are function characters, so 0x84 gives 101 in set A but 100 in set B.
// Fixed set C puts the odd digit first in its run: 345 gives 3, 45. Auto goes to set C for the 12
// in AB12CD with 99 and back to B with 100, while the CD after a tab stays in set A. A lone 1 is
// drawn in set B as 17.
INSTANTIATE_TEST_SUITE_P(
    Sets, CCode128Test,
    ::testing::Values(
        SCode128Case{"SetB_ABC", EncodeCode128B, "ABC", {104, 33, 34, 35, 1}},
        SCode128Case{"SetB_lower", EncodeCode128B, "a~", {104, 65, 94, (104 + 65 + 188) % 103}},
        SCode128Case{"SetB_refusesControl", EncodeCode128B, "A" + kTab, {}},
        SCode128Case{"SetA_tab", EncodeCode128A, "A" + kTab, {103, 33, 73, (103 + 33 + 146) % 103}},
        SCode128Case{"SetA_refusesLower", EncodeCode128A, "Ab", {}},
        SCode128Case{"SetA_functions", EncodeCode128A, "\x80\x81\x82\x83\x84",
                     {103, 98, 102, 97, 96, 101, (103 + 98 + 204 + 291 + 384 + 505) % 103}},
        SCode128Case{"SetB_fnc4", EncodeCode128B, "\x84", {104, 100, (104 + 100) % 103}},
        SCode128Case{"SetA_refusesAbove132", EncodeCode128A, "A\x85", {}},
        SCode128Case{"SetB_refusesAbove132", EncodeCode128B, "\xff", {}},
        SCode128Case{"SetB_empty", EncodeCode128B, "", {104, 1}},
        SCode128Case{"SetC_1234", EncodeCode128C, "1234", {105, 12, 34, 82}},
        SCode128Case{"SetC_123", EncodeCode128C, "123", {105, 1, 23, (105 + 1 + 46) % 103}},
        SCode128Case{"SetC_fnc1Runs", EncodeCode128C, "\x81" "12\x81" "345",
                     {105, 102, 12, 102, 3, 45, (105 + 102 + 24 + 306 + 12 + 225) % 103}},
        SCode128Case{"SetC_refusesLetter", EncodeCode128C, "12A4", {}},
        SCode128Case{"SetC_refusesAbove132", EncodeCode128C, "12\x90", {}},
        SCode128Case{"Auto_AB12CD", EncodeCode128Auto, "AB12CD", {104, 33, 34, 99, 12, 100, 35, 36, 70}},
        SCode128Case{"Auto_12", EncodeCode128Auto, "12", {105, 12, (105 + 12) % 103}},
        SCode128Case{"Auto_tabStaysInA", EncodeCode128Auto, "AB" + kTab + "CD",
                     {104, 33, 34, 101, 73, 35, 36, (104 + 33 + 68 + 303 + 292 + 175 + 216) % 103}},
        SCode128Case{"Auto_controlFirst", EncodeCode128Auto, kTab + "a",
                     {103, 73, 100, 65, (103 + 73 + 200 + 195) % 103}},
        SCode128Case{"Auto_fnc1Digits", EncodeCode128Auto, "\x81" "0123",
                     {105, 102, 1, 23, (105 + 102 + 2 + 69) % 103}},
        SCode128Case{"Auto_fnc1NotBeforeDigits", EncodeCode128Auto, "12\x81" "A",
                     {105, 12, 100, 102, 33, (105 + 12 + 200 + 306 + 132) % 103}},
        SCode128Case{"Auto_oddDigit", EncodeCode128Auto, "1",
                     {104, 17, (104 + 17) % 103}},
        SCode128Case{"Auto_emptyIsSetBsEmptySymbol", EncodeCode128Auto, "", {104, 1}},
        SCode128Case{"Auto_refusesAbove132", EncodeCode128Auto, "AB\x85", {}}),
    [](const ::testing::TestParamInfo<SCode128Case>& info) { return std::string(info.param.name); });

TEST(CUccEan128Test, CheckDigits)
{
    // The weights alternate between 3 and 1, and the check digit lifts the sum to a multiple of
    // 10: the data 1 gives 3, and 3 + 7 = 10. A sum that already ends in 0 must give '0', not 10.
    const struct {
        std::string data;
        char check;
    } cases[] = {
        {"12345678901234567", '5'},  // 3 x 41 + 32 = 155, and 155 + 5 ends in 0
        {"00000000000000000", '0'},
        {"1", '7'},
        {"55", '0'},           // 15 + 5 = 20: already a multiple of 10
        {"\x81" "1", '6'},     // FNC1 counts 81: 243 + 1 = 244
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.check, CalcMod10CheckDigit(Text(c.data))) << c.data;
}

TEST(CUccEan128Test, SymbolIsFnc1DataAndCheckDigitInSetC)
{
    SymbolValueString out;
    ASSERT_TRUE(EncodeUccEan128(Text("1"), true, out));
    // FNC1, then "17" as one pair.
    EXPECT_EQ((std::vector<int>{105, 102, 17, (105 + 102 + 34) % 103}), Values(out));
    ASSERT_TRUE(EncodeUccEan128(Text("1234"), false, out));
    EXPECT_EQ((std::vector<int>{105, 102, 12, 34, (105 + 102 + 24 + 102) % 103}), Values(out));
    // out still holds the five values of the call before, so a count of 0 shows that a refusal
    // clears it.
    EXPECT_FALSE(EncodeUccEan128(Text("12A"), true, out));
    EXPECT_EQ(0, out.Count());
}

// An odd run keeps its digits: its pairs in set C, its last digit in set B
// (no leading 0 that would change the data), back to set C for the next run.
TEST(CUccEan128Test, TheLastDigitOfAnOddRunGoesInSetB)
{
    // FNC1 ends a run, so pairing starts afresh after it. In 123 FNC1 4567 the 3 is drawn in set B
    // (100, 19), the FNC1 follows while still in B (102), and 99 goes back to C for the pairs 45
    // and 67. In 1 FNC1 2 the second run has no pair, so the symbol stays in B and the 2 is 18.
    const struct {
        std::string data;
        std::vector<int> values;  // without the check character
    } cases[] = {
        {"1", {105, 102, 100, 17}},
        {"123", {105, 102, 12, 100, 19}},
        {"1\x81" "2", {105, 102, 100, 17, 102, 18}},
        {"123\x81" "4567", {105, 102, 12, 100, 19, 102, 99, 45, 67}},
        {"12\x81" "345", {105, 102, 12, 102, 34, 100, 21}},
    };
    for (const auto& c : cases) {
        SymbolValueString out;
        ASSERT_TRUE(EncodeUccEan128(Text(c.data), false, out)) << c.data;
        std::vector<int> values = Values(out);
        EXPECT_EQ(Mod103(values), values.back()) << c.data;
        // Dropped once it has been tested, so the table can list the values before it alone.
        values.pop_back();
        EXPECT_EQ(c.values, values) << c.data;
    }
    // Fixed set C keeps the lone first digit.
    SymbolValueString c;
    ASSERT_TRUE(EncodeCode128C(Text("123"), c));
    EXPECT_EQ((std::vector<int>{105, 1, 23, (105 + 1 + 46) % 103}), Values(c));
}

TEST(CCode128Test, PatternsHaveElevenModulesInThreeBarsAndThreeSpaces)
{
    // Values 103 to 105 are the start characters. The stop character, 106, is left out because its
    // pattern has 13 modules.
    for (int v = 0; v < 106; ++v) {
        const unsigned p = Code128Pattern(v);
        EXPECT_EQ(0u, p >> 11) << v;
        EXPECT_TRUE(p & 0x400) << v;   // starts with a bar
        EXPECT_FALSE(p & 1) << v;      // ends with a space
        // Counts one run, plus one for each change between neighbouring bits. Six runs that begin
        // with a bar and end with a space are three of each.
        int runs = 1;
        for (int m = 9; m >= 0; --m)
            runs += ((p >> m) & 1) != ((p >> (m + 1)) & 1);
        EXPECT_EQ(6, runs) << v;
        EXPECT_EQ(0, __builtin_popcount(p) % 2) << v;  // even bar modules
        for (int w = 0; w < v; ++w)
            EXPECT_NE(p, Code128Pattern(w)) << v << " " << w;
    }
}

// Elements of a Code 39 pattern, as wide (1) and narrow (0) digits.
std::string Elements(const ElementPattern& p, int first, int count)
{
    // The caller keeps first + count within the pattern's Count.
    std::string s;
    for (int k = first; k < first + count; ++k)
        s += p.IsWide(k) ? '1' : '0';
    return s;
}

// Even elements of a Code 39 character are bars and odd ones are spaces, so the star has one wide
// space and two wide bars.
const char* const kStar = "010010100";

// elements is 10 for each character with its gap, less the gap after the last: AB with a check
// character and two stars is 5 x 10 - 1 = 49. check is expected even where checksum is false,
// because Code39CheckValue is asked apart from the symbol; it is 0 for a refused text.
struct SCode39Case {
    const char* name;
    std::string text;
    bool fullAscii;
    bool checksum;
    int elements;  // 0: refused
    char check;
    std::vector<std::string> characters;  // between the two '*'
};

class CCode39Test : public ::testing::TestWithParam<SCode39Case> {};

TEST_P(CCode39Test, GivesTheCharacters)
{
    const SCode39Case& c = GetParam();
    ElementPattern out;
    EXPECT_EQ(c.elements != 0, EncodeCode39(Text(c.text), c.fullAscii, c.checksum, out));
    ASSERT_EQ(c.elements, out.Count());
    EXPECT_EQ(c.check, Code39CheckValue(Text(c.text), c.fullAscii));
    if (c.elements == 0)
        return;
    EXPECT_EQ(kStar, Elements(out, 0, 9));
    EXPECT_EQ(kStar, Elements(out, c.elements - 9, 9));
    // The gap is element 9 of a character's ten and must be narrow. For 39 elements the loop tests
    // 9, 19 and 29.
    for (int m = 0; m * 10 + 9 < c.elements; ++m)
        EXPECT_FALSE(out.IsWide(10 * m + 9)) << "gap after character " << m;
    // Group 0 is the opening star, so character i starts at element 10 x (i + 1).
    for (size_t i = 0; i < c.characters.size(); ++i)
        EXPECT_EQ(c.characters[i], Elements(out, 10 * static_cast<int>(i + 1), 9)) << i;
}

const std::string kA = "100001001", kB = "001001001", kL = "001000011", kPlus = "010001010", k8 = "100100100",
                  kDollar = "010101000", kD = "000011001", kSlash = "010100010";

// Check values are sums modulo 43: A and B are 10 + 11 = 21, which is L. In full ASCII the a
// becomes + and A, 41 + 10 = 51, and 51 - 43 = 8. Without full ASCII, ab is drawn as AB.
INSTANTIATE_TEST_SUITE_P(
    Modes, CCode39Test,
    ::testing::Values(
        SCode39Case{"AB_checksum", "AB", false, true, 49, 'L', {kA, kB, kL}},
        SCode39Case{"ab_likeAB", "ab", false, false, 39, 'L', {kA, kB}},
        SCode39Case{"fullAscii_a", "a", true, false, 39, '8', {kPlus, kA}},
        SCode39Case{"fullAscii_a_checksum", "a", true, true, 49, '8', {kPlus, kA, k8}},
        SCode39Case{"standardDollarIsItself", "$", false, false, 29, '$', {kDollar}},
        SCode39Case{"fullAsciiDollarIsSlashD", "$", true, false, 39, 'A', {kSlash, kD}},  // 40 + 13
        SCode39Case{"refusesByteE9", "A\xe9", false, false, 0, 0, {}},
        SCode39Case{"fullAsciiRefusesByte80", "\x80", true, true, 0, 0, {}}),
    [](const ::testing::TestParamInfo<SCode39Case>& info) { return std::string(info.param.name); });

TEST(CCode39Test, CheckValueOf39DrawsTheDollarPattern)
{
    // "Z4": 35 + 4 = 39.
    ElementPattern out;
    ASSERT_TRUE(EncodeCode39(Text("Z4"), false, true, out));
    EXPECT_EQ('$', Code39CheckValue(Text("Z4"), false));
    // Groups 0 to 2 are the star, Z and 4, so the check character starts at element 30.
    EXPECT_EQ(kDollar, Elements(out, 30, 9));
}

struct SI2of5Case {
    const char* name;
    std::string text;
    bool checksum;
    int elements;                // 0: refused
    std::vector<int> digits;     // the encoded digits, check included
};

class CI2of5Test : public ::testing::TestWithParam<SI2of5Case> {};

// A digit read back from the bars (first) or spaces (second) of a pair.
int DigitAt(const ElementPattern& p, int firstElement)
{
    // The index is the digit, and a set bit is a wide element, with the first of the five in bit
    // 4. Digit 1 is 0x11, binary 10001: its first and last elements are wide.
    static const unsigned masks[10] = {0x06, 0x11, 0x09, 0x18, 0x05, 0x14, 0x0C, 0x03, 0x12, 0x0A};
    unsigned m = 0;
    // Bars and spaces alternate, so the five elements of one digit lie two apart.
    for (int i = 0; i < 5; ++i)
        m = (m << 1) | (p.IsWide(firstElement + 2 * i) ? 1u : 0u);
    for (int d = 0; d < 10; ++d)
        if (masks[d] == m)
            return d;
    // No digit is -1, so a damaged pattern fails the comparison instead of passing for a digit.
    return -1;
}

TEST_P(CI2of5Test, GivesTheDigits)
{
    const SI2of5Case& c = GetParam();
    ElementPattern out;
    EXPECT_EQ(c.elements != 0, EncodeI2of5(Text(c.text), c.checksum, out));
    ASSERT_EQ(c.elements, out.Count());
    if (c.elements == 0)
        return;
    EXPECT_EQ("0000", Elements(out, 0, 4));
    EXPECT_EQ("100", Elements(out, c.elements - 3, 3));
    std::vector<int> digits;
    // Two digits share ten elements after the four of the start pattern: digit 3 begins at 4 + 10
    // x 1 + 1 = 15, the first space of the second pair.
    for (size_t d = 0; d < c.digits.size(); ++d)
        digits.push_back(DigitAt(out, 4 + 10 * static_cast<int>(d / 2) + static_cast<int>(d % 2)));
    EXPECT_EQ(c.digits, digits);
}

// Digits go in pairs, so an odd count gets a 0 in front, after the check digit is added: 12 with
// check 3 becomes 0123, while 123 with check 6 needs none. Two pairs take 4 + 20 + 3 = 27
// elements.
INSTANTIATE_TEST_SUITE_P(
    Digits, CI2of5Test,
    ::testing::Values(SI2of5Case{"odd_123", "123", false, 27, {0, 1, 2, 3}},
                      SI2of5Case{"even_1234", "1234", false, 27, {1, 2, 3, 4}},
                      SI2of5Case{"checksum_12", "12", true, 27, {0, 1, 2, 3}},
                      SI2of5Case{"checksum_123", "123", true, 27, {1, 2, 3, 6}},  // 3 + 2 + 9 = 14
                      SI2of5Case{"checksumZero_55", "55", true, 27, {0, 5, 5, 0}},  // 5 + 15 = 20
                      SI2of5Case{"refusesLetter", "12a4", false, 0, {}},
                      SI2of5Case{"refusesSpace", "12 4", true, 0, {}}),
    [](const ::testing::TestParamInfo<SI2of5Case>& info) { return std::string(info.param.name); });

}  // namespace
