// QRmain through the shared library's exported interface: result codes,
// the header, structured append, manual segments, version choice at the capacity
// boundaries, and the mended faults (reads within length, no cdata overflow, strict
// manual segments, mask digits, empty automatic data). Every text is passed in a heap
// buffer of exactly its length, so AddressSanitizer catches any read beyond it.
#include "McTestUtil.h"
#include "matrixcode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace mctest;

namespace {

// One row of a RunCases table: the text goes to QRmain under the given model and the return code
// must equal result. The side counts only in rows that expect success. MaskDigits relies on this,
// since its refused rows carry a side of 21 or 11 too.
struct Case {
    const char* name;
    int model;
    std::string text;
    int result;
    int side;  // expected Csize after success, 0: not checked
};

// Repeats a string of more than one byte, which the std::string fill constructor cannot do, so
// that a run of Kanji stays made of whole pairs.
std::string Rep(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Gives the same n digits on each call. Because 7 and 10 share no factor, the sequence 3, 0, 7, 4,
// 1, 8, 5, 2, 9, 6 holds each digit once before it repeats.
std::string Digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + (i * 7 + 3) % 10));
    return s;
}

// One character but two bytes: 0x93 is a lead byte and 0xFA a trail byte. Lengths in qdata count
// bytes, so two of these give a length of 4.
const std::string kKanji = "\x93\xfa";  // a Shift JIS pair

// Uses EXPECT rather than ASSERT, so one wrong row is reported by name and the rows after it still
// run.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        int r = Encode(c.model, c.text);
        EXPECT_EQ(r, c.result) << c.name;
        if (r == 0 && c.side) {
            EXPECT_EQ(Csize, c.side) << c.name;
        }
        // A refused call must leave Csize at 0. The encoder's results are globals that outlive the
        // call, so without this check the 21 of an earlier good row could pass for the size of a
        // symbol that was never built.
        if (r != 0) {
            EXPECT_EQ(Csize, 0) << c.name;
        }
    }
}

}  // namespace

// The results and edge cases of the interface.
TEST(QrInterface, ResultCodesAndEdgeCases) {
    // Micro QR has Q only in M4, so five digits that fit M1 at L need side 17 at Q, and H fits no
    // Micro version. The rows with more than 7366 characters also exceed the 7089 digits of
    // version 40 at L, so their -1 does not tell which limit refused them.
    RunCases({
        {"LM,HELLO model 2 -> version 1", MC_MODEL_QR2, "LM,HELLO", 0, 21},
        {"Micro LA,12345 -> M1", MC_MODEL_MICRO, "LA,12345", 0, 11},
        {"Micro QA,12345 -> M4", MC_MODEL_MICRO, "QA,12345", 0, 17},
        {"Micro HA,12345 -> no version", MC_MODEL_MICRO, "HA,12345", -1, 0},
        {"A,123 level missing", MC_MODEL_QR2, "A,123", 0, 21},
        {"L3A mask 3", MC_MODEL_QR2, "L3A,123", 0, 21},
        {"model 1 text", MC_MODEL_QR1, "LA,HELLO", 0, 21},
        {"more than 7366 manual characters", MC_MODEL_QR2, "LM,N" + Digits(7367), -1, 0},
        {"more than 7366 automatic characters", MC_MODEL_QR2, "LA," + Digits(8000), -1, 0},
        {"manual 8-bit segment, 4 characters left", MC_MODEL_QR2, "LM,B0005", -1, 0},
        {"manual 8-bit segment, 3 characters left", MC_MODEL_QR2, "LM,B000", -1, 0},
        {"model argument 3", 3, "LA,1", -1, 0},
        {"model argument -1", -1, "LA,1", -1, 0},
    });
    // The parsed header is read back from the globals, hence ASSERT on the call: after a failure
    // the checks below would look at unrelated state. Without a level the default is M (1),
    // input_mode 1 is automatic, and Selmsk -1 means that no mask was asked for.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "A,123"), 0);
    EXPECT_EQ(Clvl, 1);
    EXPECT_EQ(input_mode, 1);
    EXPECT_EQ(Selmsk, -1);
    ASSERT_EQ(Encode(MC_MODEL_QR2, "L3A,123"), 0);
    EXPECT_EQ(Clvl, 0);
    EXPECT_EQ(Selmsk, 3);
    // An M behind the level letter selects manual input, seen as input_mode 0. The same letter in
    // first place is a level, as in MA or MM.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "HM,1"), 0);
    EXPECT_EQ(Clvl, 3);
    EXPECT_EQ(input_mode, 0);
    ASSERT_EQ(Encode(MC_MODEL_QR2, "qa,1"), 0);  // letters compared in upper case
    EXPECT_EQ(Clvl, 2);
    EXPECT_EQ(input_mode, 1);
}

TEST(QrInterface, StructuredAppend) {
    // The head is D, position, total, two hex digits and one separator character, and the usual
    // header follows. The position must lie in 1 to total and the total in 2 to 16; anything else
    // is -3, as is any head on Micro QR. D2303 reads as position 2, total 3, parity 03. A leading
    // 1 still needs its units digit, so D1 is refused.
    RunCases({
        {"2 of 3", MC_MODEL_QR2, "D0203A5,LA,HELLO", 0, 21},
        {"2 of 3 Micro", MC_MODEL_MICRO, "D0203A5,LA,HELLO", -3, 0},
        {"3 of 3", MC_MODEL_QR2, "D0303A5,LA,HELLO", 0, 21},
        {"4 of 3", MC_MODEL_QR2, "D0403A5,LA,HELLO", -3, 0},
        {"1 of 1", MC_MODEL_QR2, "D0101A5,LA,HELLO", -3, 0},
        {"0 of 3", MC_MODEL_QR2, "D0003A5,LA,HELLO", -3, 0},
        {"16 of 16", MC_MODEL_QR2, "D1616ff,LA,HELLO", 0, 21},
        {"1 of 17", MC_MODEL_QR2, "D0117ff,LA,HELLO", -3, 0},
        {"single digits 2 of 3", MC_MODEL_QR2, "D2303,LA,HELLO", 0, 21},
        {"parity not hex", MC_MODEL_QR2, "D0203G5,LA,HELLO", -3, 0},
        {"parity lower case", MC_MODEL_QR2, "D0203a5,LA,HELLO", 0, 21},
        {"position not a digit", MC_MODEL_QR2, "DX203A5,LA,HELLO", -3, 0},
        {"units digit missing", MC_MODEL_QR2, "D1", -3, 0},
        {"model 1 structured append", MC_MODEL_QR1, "D0203A5,LA,HELLO", 0, 21},
        {"no separator behind the parity", MC_MODEL_QR2, "D0203A5LA,HELLO", 0, 21},
    });
    ASSERT_EQ(Encode(MC_MODEL_QR2, "D0203A5,LA,HELLO"), 0);
    EXPECT_EQ(Jmode, 3);
    // Position and total are each stored less one, in the high and the low four bits: 2 of 3 gives
    // 1 and 2, so 0x12. Storing them less one lets 16 fit in four bits.
    EXPECT_EQ(joint_data, 0x12);
    EXPECT_EQ(parity, 0xA5);
    EXPECT_EQ(Clvl, 0);
    ASSERT_EQ(Encode(MC_MODEL_QR2, "D1116ff,LA,X"), 0);
    // 11 of 16 becomes 10 and 15, so 0xAF. The lower-case ff is read as hex like FF.
    EXPECT_EQ(joint_data, 0xAF);
    EXPECT_EQ(parity, 0xFF);
    // The 'L' is taken as the separator, the level becomes M.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "D0203A5LA,HELLO"), 0);
    EXPECT_EQ(Clvl, 1);
    // The count is asserted before qdata[0] is read, because an entry beyond Blksu may be left
    // over from an earlier call.
    ASSERT_EQ(Blksu, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(qdata[0].data), static_cast<size_t>(qdata[0].length)), "HELLO");
    ASSERT_EQ(Encode(MC_MODEL_QR2, "LA,HELLO"), 0);
    // A plain symbol must clear the mode that the structured append call before it set, or it
    // would carry a head nobody asked for.
    EXPECT_EQ(Jmode, 0);
}

// Checks how manual text is cut up, through Blksu and qdata and not through the finished symbol. A
// segment is a mode letter and data up to a comma, CR or CRLF, except that a byte segment takes
// its length from a 4-digit count and may therefore contain those characters.
TEST(QrInterface, ManualSegments) {
    // An expected segment. The modes are 0 numeric, 1 alphanumeric, 2 byte and 3 Kanji.
    struct Seg {
        int mode;
        std::string data;
    };
    struct ManualCase {
        const char* name;
        std::string text;
        std::vector<Seg> segs;
    };
    // Text that does not begin with a mode letter is one alphanumeric segment, so HELLO and a lone
    // 7 both get mode 1. A mode letter with nothing behind it at the end of the text adds no
    // segment, but an empty segment followed by a separator is kept with length 0. In the CR and
    // CRLF case, B0002 takes the final two bytes as data, not as an end mark.
    const std::vector<ManualCase> cases = {
        {"HELLO: H is data", "LM,HELLO", {{1, "HELLO"}}},
        {"byte segment with commas, then numeric", "LM,B0005a,b,c,N123", {{2, "a,b,c"}, {0, "123"}}},
        {"last segment one character", "LM,7", {{1, "7"}}},
        {"ends after a mode letter", "LM,N", {}},
        {"two segments, then a mode letter", "LM,N12,A34,K", {{0, "12"}, {1, "34"}}},
        {"CR and CRLF end segments", "LM,N12\rA34\r\nB0002\r\n", {{0, "12"}, {1, "34"}, {2, "\r\n"}}},
        {"byte count cut to what is left", "LM,B0009abc", {{2, "abc"}}},
        {"bytes behind the count skipped to the comma", "LM,B0002abcd,N5", {{2, "ab"}, {0, "5"}}},
        {"Kanji segment", "LM,K" + kKanji + kKanji, {{3, kKanji + kKanji}}},
        {"lower-case alphanumeric kept, encoded upper case", "LM,Aabc", {{1, "abc"}}},
        {"a lower-case mode letter", "LM,n42", {{0, "42"}}},
        {"empty numeric segment", "LM,N,N1", {{0, ""}, {0, "1"}}},
        {"empty data", "LM,", {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Encode(MC_MODEL_QR2, c.text), 0) << c.name;
        // This has to hold before the loop, which indexes qdata by the expected number of
        // segments.
        ASSERT_EQ(Blksu, static_cast<int>(c.segs.size())) << c.name;
        for (size_t i = 0; i < c.segs.size(); ++i) {
            EXPECT_EQ(qdata[i].mode, c.segs[i].mode) << c.name << " segment " << i;
            // The string is built from pointer and length because the data may contain CR and LF
            // and nothing here promises a terminator. For lower-case alphanumeric input qdata
            // still holds abc; the upper-casing happens later, when the bits are written.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(qdata[i].data), static_cast<size_t>(qdata[i].length)),
                      c.segs[i].data)
                << c.name << " segment " << i;
        }
    }
}

// Mended: strict manual segments (the original left unchecked characters to the
// implementer; silent dropping of segments beyond 200 is refused).
TEST(QrInterface, ManualSegmentFaults) {
    // Builds N0,N1,N2 and so on, one digit per segment, so that the limit on segments is reached
    // long before a limit on characters or on symbol size.
    std::string seg200, seg201;
    for (int i = 0; i < 200; ++i) seg200 += (i ? ",N" : "N") + std::to_string(i % 10);
    seg201 = seg200 + ",N7";
    // The trailing 7 counts as segment 201, since a single last character is a segment of its own,
    // and gives -2 like a written-out one. Bad content gives -1. The accepted row has side 0
    // because its version is not the point here.
    RunCases({
        {"200 segments", MC_MODEL_QR2, "LM," + seg200, 0, 0},
        {"201 segments", MC_MODEL_QR2, "LM," + seg201, -2, 0},
        {"200 segments and a trailing character", MC_MODEL_QR2, "LM," + seg200 + ",7", -2, 0},
        {"odd Kanji segment", MC_MODEL_QR2, "LM,K" + kKanji + "\x96", -1, 0},
        {"Kanji segment not Shift JIS", MC_MODEL_QR2, "LM,KAB", -1, 0},
        {"letter in a numeric segment", MC_MODEL_QR2, "LM,N12a", -1, 0},
        {"non-alphanumeric in an alphanumeric segment", MC_MODEL_QR2, "LM,AAB#", -1, 0},
        {"non-digit in a byte count", MC_MODEL_QR2, "LM,B00x5abcdef", -1, 0},
        {"Micro: non-digit", MC_MODEL_MICRO, "LM,N1x", -1, 0},
    });
    // Encoded again because the globals now describe the last row of the table, which was refused.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "LM," + seg200), 0);
    EXPECT_EQ(Blksu, 200);
}

// Mended: cdata (7366 bytes) never overflows; the room is checked before each segment.
TEST(QrInterface, CharacterBufferNeverOverflows) {
    // The sums behind the rows: 3000 three times is 9000, and 7000 + 999 is 7999, both beyond
    // 7366. Twice 3683 is exactly 7366 and fits the buffer, but not version 40 with its 7089
    // digits. Since each row ends in -1, the result alone does not show whether the room or the
    // capacity stopped it.
    RunCases({
        {"three numeric segments of 3000", MC_MODEL_QR2,
         "LM,N" + Digits(3000) + ",N" + Digits(3000) + ",N" + Digits(3000), -1, 0},
        {"numeric then a byte segment beyond the room", MC_MODEL_QR2,
         "LM,N" + Digits(7000) + ",B0999" + std::string(999, 'x'), -1, 0},
        {"exactly 7366 manual characters", MC_MODEL_QR2, "LM,N" + Digits(3683) + ",N" + Digits(3683), -1, 0},
        {"7366 bytes of Kanji pairs, automatic", MC_MODEL_QR2, "LA," + Rep(kKanji, 3683), -1, 0},
        {"7367 bytes of Kanji pairs and one, automatic", MC_MODEL_QR2, "LA," + Rep(kKanji, 3683) + "x", -1, 0},
        {"8000 Kanji pairs, automatic", MC_MODEL_QR2, "LA," + Rep(kKanji, 8000), -1, 0},
        {"Micro, 8000 characters", MC_MODEL_MICRO, "LA," + Digits(8000), -1, 0},
    });
}

// Mended: the header is read within length.
TEST(QrInterface, CutShortHeader) {
    // Only the separator completes a header. A lone comma is valid and gives an empty version 1
    // symbol with default settings, while LA without a comma is -1. A cut inside the structured
    // append head is -3; once that head and its separator have been read, a missing ordinary
    // header is -1 again.
    RunCases({
        {"empty text", MC_MODEL_QR2, "", -1, 0},
        {"level only", MC_MODEL_QR2, "L", -1, 0},
        {"level and mask", MC_MODEL_QR2, "L3", -1, 0},
        {"no separator", MC_MODEL_QR2, "LA", -1, 0},
        {"manual, no separator", MC_MODEL_QR2, "LM", -1, 0},
        {"separator only", MC_MODEL_QR2, ",", 0, 21},
        {"level and separator", MC_MODEL_QR2, "L,", 0, 21},
        {"D alone", MC_MODEL_QR2, "D", -3, 0},
        {"D and position", MC_MODEL_QR2, "D02", -3, 0},
        {"D, position and total", MC_MODEL_QR2, "D0203", -3, 0},
        {"one parity digit", MC_MODEL_QR2, "D0203A", -3, 0},
        {"no separator behind the parity", MC_MODEL_QR2, "D0203A5", -3, 0},
        {"structured append, then nothing", MC_MODEL_QR2, "D0203A5,", -1, 0},
        {"structured append, level, nothing", MC_MODEL_QR2, "D0203A5,L", -1, 0},
        {"D on Micro, cut short", MC_MODEL_MICRO, "D", -3, 0},
    });
}

// Mended: mask digits beyond the model's patterns are refused.
TEST(QrInterface, MaskDigits) {
    std::vector<Case> cases;
    // Runs two digits past the last QR mask. QR takes 0 to 7 in both models and Micro QR takes 0
    // to 3, so digit 4 is accepted for one and refused for the other.
    for (int m = 0; m <= 9; ++m) {
        cases.push_back({"QR mask", MC_MODEL_QR2, "L" + std::to_string(m) + "A,1", m <= 7 ? 0 : -1, 21});
        cases.push_back({"QR model 1 mask", MC_MODEL_QR1, "L" + std::to_string(m) + "A,1", m <= 7 ? 0 : -1, 21});
        cases.push_back({"Micro mask", MC_MODEL_MICRO, "L" + std::to_string(m) + "A,1", m <= 3 ? 0 : -1, 11});
    }
    RunCases(cases);
}

// Mended: empty automatic data is a symbol without segments (not a NUL byte).
TEST(QrInterface, EmptyAutomaticData) {
    ASSERT_EQ(Encode(MC_MODEL_QR2, "LA,"), 0);
    EXPECT_EQ(Blksu, 0);
    EXPECT_EQ(Csize, 21);
    // The stream is only the 4-bit terminator filled up to a byte, then the pad codewords. Had the
    // empty text been encoded as one NUL byte, the byte mode indicator 0100 would make this first
    // codeword 0x40.
    EXPECT_EQ(Ccode[0], 0x00);  // terminator and zero fill
    EXPECT_EQ(Ccode[1], 0xEC);
    EXPECT_EQ(Ccode[2], 0x11);
    ASSERT_EQ(Encode(MC_MODEL_MICRO, "LA,"), 0);
    EXPECT_EQ(Blksu, 0);
    EXPECT_EQ(Csize, 11);
    ASSERT_EQ(Encode(MC_MODEL_QR1, "LA,"), 0);
    EXPECT_EQ(Blksu, 0);
}

// Automatic segmentation reads no byte beyond the data: a Kanji lead byte at the end is
// an 8-bit byte (the exact-size buffer lets AddressSanitizer check the reads).
TEST(QrInterface, AutomaticSegmentationStaysInsideTheData) {
    // A lead byte without its trail byte cannot form a pair, so it has to fall back to byte mode
    // with length 1.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "LA,\x93"), 0);
    ASSERT_EQ(Blksu, 1);
    EXPECT_EQ(qdata[0].mode, 2);
    EXPECT_EQ(qdata[0].length, 1);
    ASSERT_EQ(Encode(MC_MODEL_QR2, "LA,AB\x93"), 0);
    ASSERT_EQ(Blksu, 1);
    // AB and the lone byte merge: apart they cost 24 + 20 = 44 bits, as one byte segment 4 + 8 +
    // 24 = 36.
    EXPECT_EQ(qdata[0].mode, 2);
    EXPECT_EQ(qdata[0].length, 3);
}

// Automatic segmentation examples, seen through qdata.
TEST(QrInterface, AutomaticSegmentationExamples) {
    struct AutoCase {
        const char* name;
        std::string data;
        int mode;
        int length;
    };
    // In version 1, ABC and 123 cost 30 + 24 = 54 bits apart and 46 merged. For abc and 123 both
    // ways cost 60, and the tie goes to merging. The lone Kanji pair between ab and cd costs 28 +
    // 25 + 28 = 81 apart and 60 as bytes, so it loses its own mode.
    const std::vector<AutoCase> cases = {
        {"0123456789", "0123456789", 0, 10},
        {"ABC123 merged into alphanumeric", "ABC123", 1, 6},
        {"abc123 tie merges into byte", "abc123", 2, 6},
        {"ab, Kanji, cd is one byte segment", "ab" + kKanji + "cd", 2, 6},
        {"Kanji only", kKanji + kKanji, 3, 4},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Encode(MC_MODEL_QR2, "LA," + c.data), 0) << c.name;
        ASSERT_EQ(Blksu, 1) << c.name;
        EXPECT_EQ(qdata[0].mode, c.mode) << c.name;
        EXPECT_EQ(qdata[0].length, c.length) << c.name;
        // Cver counts from 0, so 0 stands for version 1.
        EXPECT_EQ(Cver, 0) << c.name;
    }
    // Runs that stay apart: digits and lower-case letters in long runs.
    ASSERT_EQ(Encode(MC_MODEL_QR2, "LA," + Digits(30) + std::string(30, 'x')), 0);
    // Apart, the two runs cost 114 + 252 = 366 bits; as 60 bytes they would cost 492, so the split
    // must survive.
    ASSERT_EQ(Blksu, 2);
    EXPECT_EQ(qdata[0].mode, 0);
    EXPECT_EQ(qdata[1].mode, 2);
    // More than 200 runs that do not merge: -2.
    std::string many;
    // Each round adds two runs, 402 in total. Twenty digits take 67 bits in numeric mode but 160
    // as bytes, far more than the extra segment heads cost, so they do not merge. The text has
    // 5226 bytes and stays below the character limit, which leaves the number of segments as the
    // cause of -2.
    for (int i = 0; i < 201; ++i) many += Digits(20) + "abcdef";
    EXPECT_EQ(Encode(MC_MODEL_QR2, "LA," + many), -2);
    // Micro data that needs M4: automatic segmentation ends there.
    ASSERT_EQ(Encode(MC_MODEL_MICRO, "LA,MICRO QR CODE 4"), 0);
    // The text has 15 alphanumeric characters and M3 at L holds 14, so M4 is needed; as an index
    // that is 3.
    EXPECT_EQ(Cver, 3);
}

// Version choice at the capacity boundaries.
TEST(QrInterface, VersionBoundaries) {
    // Most limits come as a pair, the last length that fits and the first that does not. For
    // version 1 at L with 152 data bits, 41 digits take 4 + 10 + 137 = 151 bits and 42 take 154.
    // The 20 bits of structured append lower that limit to 35 digits: 20 + 4 + 10 + 117 = 151. At
    // version 9, 552 digits take 1854 of 1856 bits. In model 1, 40 digits with the 4 leading bits
    // use exactly 152.
    RunCases({
        {"41 digits L: 21 x 21", MC_MODEL_QR2, "LA," + Digits(41), 0, 21},
        {"42 digits L: 25 x 25", MC_MODEL_QR2, "LA," + Digits(42), 0, 25},
        {"34 digits M: version 1", MC_MODEL_QR2, "MA," + Digits(34), 0, 21},
        {"35 digits M: version 2", MC_MODEL_QR2, "MA," + Digits(35), 0, 25},
        {"17 digits H: version 1", MC_MODEL_QR2, "HA," + Digits(17), 0, 21},
        {"18 digits H: version 2", MC_MODEL_QR2, "HA," + Digits(18), 0, 25},
        {"25 alphanumeric L: version 1", MC_MODEL_QR2, "LA," + std::string(25, 'Q'), 0, 21},
        {"26 alphanumeric L: version 2", MC_MODEL_QR2, "LA," + std::string(26, 'Q'), 0, 21 + 4},
        {"17 bytes L: version 1", MC_MODEL_QR2, "LA," + std::string(17, 'q'), 0, 21},
        {"18 bytes L: version 2", MC_MODEL_QR2, "LA," + std::string(18, 'q'), 0, 25},
        {"10 Kanji L: version 1", MC_MODEL_QR2, "LA," + Rep(kKanji, 10), 0, 21},
        {"11 Kanji L: version 2", MC_MODEL_QR2, "LA," + Rep(kKanji, 11), 0, 25},
        {"7089 digits L: version 40", MC_MODEL_QR2, "LA," + Digits(7089), 0, 177},
        {"7090 digits L: none", MC_MODEL_QR2, "LA," + Digits(7090), -1, 0},
        {"4296 alphanumeric L: version 40", MC_MODEL_QR2, "LA," + std::string(4296, 'Z'), 0, 177},
        {"4297 alphanumeric L: none", MC_MODEL_QR2, "LA," + std::string(4297, 'Z'), -1, 0},
        {"2953 bytes L: version 40", MC_MODEL_QR2, "LA," + std::string(2953, 'z'), 0, 177},
        {"2954 bytes L: none", MC_MODEL_QR2, "LA," + std::string(2954, 'z'), -1, 0},
        {"1817 Kanji L: version 40", MC_MODEL_QR2, "LA," + Rep(kKanji, 1817), 0, 177},
        {"1818 Kanji L: none", MC_MODEL_QR2, "LA," + Rep(kKanji, 1818), -1, 0},
        {"3057 digits H: version 40", MC_MODEL_QR2, "HA," + Digits(3057), 0, 177},
        {"3058 digits H: none", MC_MODEL_QR2, "HA," + Digits(3058), -1, 0},
        {"manual 7089 digits L", MC_MODEL_QR2, "LM,N" + Digits(7089), 0, 177},
        {"manual 7090 digits L", MC_MODEL_QR2, "LM,N" + Digits(7090), -1, 0},
        // Version 9/10 boundary with the count-indicator change: 552 digits fit version
        // 9 at L (232 codewords), 553 need version 10 and its 12-bit count.
        {"552 digits L: version 9", MC_MODEL_QR2, "LA," + Digits(552), 0, 53},
        {"553 digits L: version 10", MC_MODEL_QR2, "LA," + Digits(553), 0, 57},
        {"structured append takes 20 bits", MC_MODEL_QR2, "D0102AA,LA," + Digits(35), 0, 21},
        {"structured append, one digit more", MC_MODEL_QR2, "D0102AA,LA," + Digits(36), 0, 25},
        // Micro QR
        {"Micro 5 digits L: M1", MC_MODEL_MICRO, "LA," + Digits(5), 0, 11},
        {"Micro 6 digits L: M2", MC_MODEL_MICRO, "LA," + Digits(6), 0, 13},
        {"Micro 10 digits L: M2", MC_MODEL_MICRO, "LA," + Digits(10), 0, 13},
        {"Micro 11 digits L: M3", MC_MODEL_MICRO, "LA," + Digits(11), 0, 15},
        {"Micro 23 digits L: M3", MC_MODEL_MICRO, "LA," + Digits(23), 0, 15},
        {"Micro 24 digits L: M4", MC_MODEL_MICRO, "LA," + Digits(24), 0, 17},
        {"Micro 35 digits L: M4", MC_MODEL_MICRO, "LA," + Digits(35), 0, 17},
        {"Micro 36 digits L: none", MC_MODEL_MICRO, "LA," + Digits(36), -1, 0},
        {"Micro 21 digits Q: M4", MC_MODEL_MICRO, "QA," + Digits(21), 0, 17},
        {"Micro 22 digits Q: none", MC_MODEL_MICRO, "QA," + Digits(22), -1, 0},
        {"Micro 1 digit M: M2 (M1 has L only)", MC_MODEL_MICRO, "MA,1", 0, 13},
        {"Micro one letter L: M2 (M1 numeric only)", MC_MODEL_MICRO, "LA,A", 0, 13},
        {"Micro one byte L: M3 (M2 has no byte mode)", MC_MODEL_MICRO, "LA,a", 0, 15},
        {"Micro 15 bytes L: M4", MC_MODEL_MICRO, "LA," + std::string(15, 'a'), 0, 17},
        {"Micro 16 bytes L: none", MC_MODEL_MICRO, "LA," + std::string(16, 'a'), -1, 0},
        {"Micro 9 Kanji L: M4", MC_MODEL_MICRO, "LA," + Rep(kKanji, 9), 0, 17},
        {"Micro 10 Kanji L: none", MC_MODEL_MICRO, "LA," + Rep(kKanji, 10), -1, 0},
        // QR model 1: version 1 L holds 19 data codewords, 4 bits of which start the stream.
        {"model 1: 40 digits L: version 1", MC_MODEL_QR1, "LA," + Digits(40), 0, 21},
        {"model 1: 41 digits L: version 2", MC_MODEL_QR1, "LA," + Digits(41), 0, 25},
        {"model 1: 1167 digits L: version 14", MC_MODEL_QR1, "LA," + Digits(1167), 0, 73},
        {"model 1: 1168 digits L: none", MC_MODEL_QR1, "LA," + Digits(1168), -1, 0},
    });
}
