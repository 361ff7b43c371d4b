/*
 * Checks the string class and the plain C string helpers through fixed inputs and their expected
 * results. Tests read the public buffer pointer and length directly: Text turns a string into a
 * std::string by its counted length, and ExpectSound checks the terminator and length after an
 * operation that changes the buffer. Larger groups of cases sit in tables that one loop walks. Log
 * output is caught in a capture object that must exist before the call under test.
 */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "CString.h"
#include "Log.h"

namespace {

// Copies by m_iLength rather than up to the first NUL, so text with a NUL inside compares in full.
// A null buffer reads as an empty literal, which fits only a length of 0.
std::string Text(const CString& s) { return std::string(s.m_pData ? s.m_pData : "", s.m_iLength); }

// The invariants every operation must leave behind.
void ExpectSound(const CString& s)
{
    // A negative length ends this helper before it can be used as an index below. The calling test
    // still goes on.
    ASSERT_GE(s.m_iLength, 0);
    if (s.m_pData)
        EXPECT_EQ(0, s.m_pData[s.m_iLength]);
    else
        EXPECT_EQ(0, s.m_iLength);
}

TEST(CStringTest, EmptyFormsAreValidAndSilent)
{
    CLogCapture capture;
    CString none;
    CString fromNull(static_cast<const char*>(nullptr));
    CString fromEmpty("");
    // No text and a null pointer both leave the buffer null, while "" allocates one that holds
    // just the terminator. All three have length 0 and must pass AssertValid without logging.
    EXPECT_EQ(nullptr, none.m_pData);
    EXPECT_EQ(nullptr, fromNull.m_pData);
    EXPECT_EQ(0, fromNull.m_iLength);
    ASSERT_NE(nullptr, fromEmpty.m_pData);
    EXPECT_EQ(0, fromEmpty.m_iLength);
    none.AssertValid();
    fromNull.AssertValid();
    fromEmpty.AssertValid();
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(0x12345678, none.m_iMagicNumber);
}

TEST(CStringTest, AssertValidLogsEachBrokenInvariant)
{
    CLogCapture capture;
    CString s("abc");
    // Index 3 is m_iLength for "abc", so this overwrites the terminator and leaves the length
    // alone. It is put back after the check, so that the second half trips over the length only.
    s.m_pData[3] = 'x';
    s.AssertValid();
    s.m_pData[3] = 0;
    EXPECT_TRUE(capture.Contains(
        "Assert Fired m_pData[ m_iLength ] == 0, with Message:Invalid Object, in File:src/CString,Line:", LOGTO_SYSLOG));
    // Without this, lines from the first failure would still be there when the second one is
    // looked up.
    capture.Clear();
    int iKept = s.m_iLength;
    // The true length is restored before the string is used or destroyed again.
    s.m_iLength = -1;
    s.AssertValid();
    s.m_iLength = iKept;
    EXPECT_TRUE(capture.Contains("Assert Fired m_iLength >= 0, with Message:Invalid Object, in File:src/CString,Line:"));
}

TEST(CStringTest, CharacterZeroAssignsEmptyButAppendsCounted)
{
    CString a;
    // Assigning a NUL character gives the empty string with a null buffer. Appending one counts it
    // as a character, so "ab" grows to length 3 with its terminator behind the added NUL.
    a = '\0';
    EXPECT_EQ(nullptr, a.m_pData);
    CString b("ab");
    b += '\0';
    EXPECT_EQ(3, b.m_iLength);
    ExpectSound(b);
    CString counted("a\0b", 3);
    EXPECT_EQ(std::string("a\0b", 3), Text(counted));
}

TEST(CStringTest, OwnTextAsArgument)
{
    // Each argument below points into the buffer the call is about to change, so the operation
    // must read it before freeing or overwriting it. The steps build on each other; a changed line
    // shifts the offsets after it.
    CString s("abc");
    s = s;
    EXPECT_EQ("abc", Text(s));
    s += s;
    EXPECT_EQ("abcabc", Text(s));
    // The text is "abcabc", so offset 3 names its last "abc".
    s += s.m_pData + 3;
    EXPECT_EQ("abcabcabc", Text(s));
    s = s.m_pData + 6;
    EXPECT_EQ("abc", Text(s));
    // Puts the whole "abc" between the "a" and the "bc" of the same string: a + abc + bc gives
    // "aabcbc".
    s.Insert(1, s.m_pData);
    EXPECT_EQ("aabcbc", Text(s));
    // Offset 4 of "aabcbc" is "bc", and the replacement is the entire text. Both matches give way
    // to it: aa + aabcbc + aabcbc. Old and new text both alias the buffer here.
    s.Replace(s.m_pData + 4, s.m_pData);
    EXPECT_EQ("aaaabcbcaabcbc", Text(s));
    ExpectSound(s);
}

TEST(CStringTest, Concatenation)
{
    CString a("ab");
    EXPECT_EQ("abcd", Text(a + CString("cd")));
    EXPECT_EQ("abc", Text(a + 'c'));
    EXPECT_EQ("abxy", Text(a + "xy"));
    EXPECT_EQ("xyab", Text("xy" + a));
    // The operators build a new string, so the left operand still holds its two characters.
    EXPECT_EQ("ab", Text(a));
    CString e = CString() + CString();
    EXPECT_EQ(0, e.m_iLength);
    ExpectSound(e);
}

// A shorter string sorts before a longer one whatever its letters, so "b" comes before "ab". Equal
// lengths are decided by bytes taken as unsigned, which puts 0xFF above 'a'. Code that sorts or
// searches with Compare depends on this order, which is not the one strcmp gives.
TEST(CStringTest, CompareOrdersByLengthFirst)
{
    struct SCase {
        const char* a;
        const char* b;
        int iSign;
    } cases[] = {
        {"abc", "abd", -1}, {"b", "ab", -1}, {"ab", "b", 1}, {"abc", "abc", 0}, {"\xff", "a", 1}, {"", "", 0},
    };
    for (const SCase& c : cases) {
        int r = CString(c.a).Compare(CString(c.b));
        // Reduces the result to -1, 0 or 1, as the table fixes only the sign.
        EXPECT_EQ(c.iSign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
        int r2 = CString(c.a).Compare(c.b);
        EXPECT_EQ(c.iSign, (r2 > 0) - (r2 < 0)) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(-1, CString("b").Compare("ab"));
    // A null argument is not treated as a shorter string: "x" still gives -1 against it, and only
    // the empty string equals it.
    EXPECT_EQ(-1, CString("x").Compare(static_cast<const char*>(nullptr)));
    EXPECT_EQ(0, CString().Compare(static_cast<const char*>(nullptr)));
    EXPECT_EQ(0, CString("ABc").CompareNoCase("abC"));
    EXPECT_NE(0, CString("ABc").CompareNoCase(CString("abd")));
    EXPECT_TRUE(CString("abc") == "abc");
    EXPECT_TRUE(CString("abc") != CString("Abc"));
}

// An empty search text is found at the end of the text, so "abc" gives 3, but in an empty text it
// gives -1. Starting at 2 in "abcbc" skips the match at 1 and finds the one at 3. A start at or
// past the end finds nothing.
TEST(CStringTest, Find)
{
    struct SCase {
        const char* text;
        const char* sub;
        int iStart;
        int iExpected;
    } cases[] = {
        {"abc", "", 0, 3}, {"", "", 0, -1}, {"abcbc", "bc", 0, 1}, {"abcbc", "bc", 2, 3},
        {"abc", "abcd", 0, -1}, {"abc", "c", 3, -1}, {"abc", "a", 5, -1},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.iExpected, CString(c.text).Find(c.sub, c.iStart)) << c.text << " / " << c.sub << " @" << c.iStart;
    // The terminator takes part in the character search, so looking for NUL returns the length.
    EXPECT_EQ(3, CString("abc").Find('\0', 0));
    EXPECT_EQ(-1, CString().Find('a', 0));
    EXPECT_EQ(-1, CString("abc").Find('a', 4));
    EXPECT_EQ(2, CString("abc").Find('c', 1));
    EXPECT_EQ(-1, CString("abc").Find(static_cast<const char*>(nullptr), 0));
    EXPECT_EQ(1, CString("abc").Find(CString("bc")));
    EXPECT_EQ(4, CString("abcabc").ReverseFind('b'));
    // The second argument is an exclusive upper bound: with 4, the 'b' at index 4 is left out and
    // the one at 1 is found. A bound of 0 leaves nothing to search.
    EXPECT_EQ(1, CString("abcabc").ReverseFind('b', 4));
    EXPECT_EQ(-1, CString("abcabc").ReverseFind('b', 0));
    // The earliest position in the text wins, not the first character of the set: ',' at 2 comes
    // before ';' at 4.
    EXPECT_EQ(2, CString("ab,c;").FindOneOf(";,"));
    EXPECT_EQ(-1, CString("abc").FindOneOf(""));
}

TEST(CStringTest, Extraction)
{
    CString s("abc");
    // Counts beyond the text are cut to what is there, and a start past the end gives an empty
    // result.
    EXPECT_EQ("abc", Text(s.Left(10)));
    EXPECT_EQ("ab", Text(s.Left(2)));
    EXPECT_EQ("abc", Text(s.Right(10)));
    EXPECT_EQ("bc", Text(s.Right(2)));
    EXPECT_EQ("bc", Text(s.Mid(1, 10)));
    EXPECT_EQ("b", Text(s.Mid(1, 1)));
    EXPECT_EQ("", Text(s.Mid(5, 1)));
    EXPECT_EQ("", Text(s.Mid(1, 0)));
}

// Matches are taken from left to right without overlap, so "aaa" with "aa" to "b" gives "ba" and a
// count of 1. A null new text removes the matches; an empty old text matches nothing.
TEST(CStringTest, ReplaceText)
{
    struct SCase {
        const char* text;
        const char* oldText;
        const char* newText;
        const char* expected;
        int iCount;
    } cases[] = {
        {"aab", "ab", "xyz", "axyz", 1}, {"aaa", "aa", "b", "ba", 1}, {"aa", "a", nullptr, "", 2},
        {"a.b.c", ".", "::", "a::b::c", 2}, {"abc", "", "x", "abc", 0}, {"abc", "z", "x", "abc", 0},
        {"", "a", "b", "", 0},
    };
    for (const SCase& c : cases) {
        CString s(c.text);
        EXPECT_EQ(c.iCount, s.Replace(c.oldText, c.newText)) << c.text;
        EXPECT_EQ(c.expected, Text(s)) << c.text;
        ExpectSound(s);
    }
    // Removing all the text leaves a null buffer, not an allocated empty one.
    CString gone("aa");
    gone.Replace("a", nullptr);
    EXPECT_EQ(nullptr, gone.m_pData);
}

TEST(CStringTest, ReplaceCharacter)
{
    CString s("banana");
    // Replacing with NUL deletes the character instead of storing it: "banana" shrinks to "bnn".
    EXPECT_EQ(3, s.Replace('a', '\0'));
    EXPECT_EQ("bnn", Text(s));
    ExpectSound(s);
    CString t("banana");
    EXPECT_EQ(3, t.Replace('a', 'o'));
    EXPECT_EQ("bonono", Text(t));
}

// Both calls return the new length. Insert takes an index past the end as an append, but Delete
// ignores a range that runs past the end instead of clipping it: 5 characters from index 1 of
// "abc" leaves the text alone.
TEST(CStringTest, InsertAndDelete)
{
    struct SInsert {
        const char* text;
        int iIndex;
        const char* ins;
        const char* expected;
    } inserts[] = {
        {"ab", 0, "x", "xab"}, {"ab", 5, "x", "abx"}, {"ab", 1, "yz", "ayzb"}, {"", 0, "x", "x"}, {"ab", 1, "", "ab"},
    };
    for (const SInsert& c : inserts) {
        CString s(c.text);
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), s.Insert(c.iIndex, c.ins));
        EXPECT_EQ(c.expected, Text(s));
        ExpectSound(s);
    }
    CString ch("ab");
    EXPECT_EQ(3, ch.Insert(1, 'c'));
    EXPECT_EQ("acb", Text(ch));

    struct SDelete {
        const char* text;
        int iIndex;
        int iCount;
        const char* expected;
    } deletes[] = {
        {"abc", 1, 5, "abc"}, {"abc", 0, 3, ""}, {"abc", 1, 1, "ac"}, {"abc", 2, 1, "ab"}, {"abc", 3, 1, "abc"},
    };
    for (const SDelete& c : deletes) {
        CString s(c.text);
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), s.Delete(c.iIndex, c.iCount));
        EXPECT_EQ(c.expected, Text(s));
        ExpectSound(s);
    }
}

// Only spaces before a newline or the end of the text go. Empty lines stay, and so does a tab, as
// "a\t \n" shows.
TEST(CStringTest, TrimLineEnds)
{
    struct SCase {
        const char* text;
        const char* expected;
    } cases[] = {
        {"ab  \ncd  ", "ab\ncd"}, {"a \n\nb", "a\n\nb"}, {"a b", "a b"}, {"   ", ""}, {"", ""}, {"a\t \n", "a\t\n"},
    };
    for (const SCase& c : cases) {
        CString s(c.text);
        s.TrimLineEnds();
        EXPECT_EQ(c.expected, Text(s)) << c.text;
        ExpectSound(s);
    }
}

TEST(CStringTest, Conversions)
{
    EXPECT_EQ(0, CString().ToInt());
    EXPECT_EQ(0, CString().ToLong());
    EXPECT_EQ(0.0f, CString().ToFloat());
    // Conversion stops at the first character that does not belong to the number. The checked
    // readers below refuse such text.
    EXPECT_EQ(-42, CString("-42x").ToInt());
    EXPECT_EQ(2.5f, CString("2.5").ToFloat());
    CString s("aBc");
    s.MakeUpper();
    EXPECT_EQ("ABC", Text(s));
    s.MakeLower();
    EXPECT_EQ("abc", Text(s));
}

// Numbers from outside: the whole text must be the number, and a refusal
// leaves the caller's value as it was.
TEST(CStringTest, CheckedReadersTakeWholeNumbersOnly)
{
    // Whole numbers beyond the int range are accepted and held at INT_MAX or INT_MIN, while a
    // fraction or an exponent is refused as an int. Floats out of range become infinity.
    struct SCase {
        const char* text;
        BOOL bInt;
        int iValue;
        BOOL bFloat;
        float fValue;
    } cases[] = {
        {"20", TRUE, 20, TRUE, 20.0f},
        {" 20 ", TRUE, 20, TRUE, 20.0f},
        {"\t-7\n", TRUE, -7, TRUE, -7.0f},
        {"+3", TRUE, 3, TRUE, 3.0f},
        {"abc", FALSE, 0, FALSE, 0},
        {"", FALSE, 0, FALSE, 0},
        {"   ", FALSE, 0, FALSE, 0},
        {"4O", FALSE, 0, FALSE, 0},
        {"1,5", FALSE, 0, FALSE, 0},
        {"12x", FALSE, 0, FALSE, 0},
        {"- 4", FALSE, 0, FALSE, 0},
        {"2.5", FALSE, 0, TRUE, 2.5f},
        {"1e3", FALSE, 0, TRUE, 1000.0f},
        {"2147483647", TRUE, INT_MAX, TRUE, 2147483647.0f},
        {"2147483648", TRUE, INT_MAX, TRUE, 2147483648.0f},
        {"4294934528", TRUE, INT_MAX, TRUE, 4294934528.0f},
        {"-4294967000", TRUE, INT_MIN, TRUE, -4294967000.0f},
        {"99999999999999999999999", TRUE, INT_MAX, TRUE, 1e23f},
        {"-99999999999999999999999", TRUE, INT_MIN, TRUE, -1e23f},
        {"1e300", FALSE, 0, TRUE, HUGE_VALF},
        {"-1e300", FALSE, 0, TRUE, -HUGE_VALF},
        {"inf", FALSE, 0, TRUE, HUGE_VALF},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // 99 is no expected value in the table, so a refused read that writes to its argument
        // shows up.
        int i = 99;
        float f = 99.0f;
        EXPECT_EQ(c.bInt, CString(c.text).ReadInt(&i));
        EXPECT_EQ(c.bInt ? c.iValue : 99, i);
        EXPECT_EQ(c.bFloat, CString(c.text).ReadFloat(&f));
        EXPECT_EQ(c.bFloat ? c.fValue : 99.0f, f);
    }
    float f = 0;
    // Tested apart from the table because NaN is not equal to itself.
    EXPECT_TRUE(CString("nan").ReadFloat(&f));
    EXPECT_TRUE(std::isnan(f));
    // A NUL inside the text is not a blank: the text is more than the number.
    int i = 99;
    // The literal is split so that the 7 does not become part of the octal escape before it.
    EXPECT_FALSE(CString("5\0" "7", 3).ReadInt(&i));
    EXPECT_FALSE(CString("5\0", 2).ReadFloat(&f));
    EXPECT_FALSE(CString().ReadInt(&i));
    EXPECT_EQ(99, i);
}

// The results are longer than a fixed buffer would suggest: width 100000 gives 99999 spaces and
// the digit. In the %-40E case the number takes 12 characters, so 28 spaces fill the field.
TEST(CStringTest, FormatSizesAnyConversion)
{
    struct SCase {
        const char* name;
        std::string (*format)();
        std::string expected;
    } cases[] = {
        {"huge width", [] { CString s; s.Format("%*d", 100000, 7); return Text(s); }, std::string(99999, ' ') + "7"},
        {"huge precision", [] { CString s; s.Format("%.*d", 70000, 1); return Text(s); }, std::string(69999, '0') + "1"},
        {"string width", [] { CString s; s.Format("%5000s|", "x"); return Text(s); }, std::string(4999, ' ') + "x|"},
        {"long long", [] { CString s; s.Format("%lld", LLONG_MIN); return Text(s); }, "-9223372036854775808"},
        {"no estimate for E", [] { CString s; s.Format("%-40E|", 1.5); return Text(s); }, "1.500000E+00" + std::string(28, ' ') + "|"},
        {"float", [] { CString s; s.Format("%08.3f", 3.14159); return Text(s); }, "0003.142"},
        {"null text", [] { const char* volatile p = nullptr; CString s; s.Format("%s", p); return Text(s); }, "(null)"},
        {"percent", [] { CString s; s.Format("100%%"); return Text(s); }, "100%"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.expected, c.format()) << c.name;

    // -1e300 prints as a sign, 301 digits, a point and 6 decimals, 309 characters, so 400 bytes
    // hold it with its terminator.
    char reference[400];
    snprintf(reference, sizeof(reference), "%f", -1e300);
    CString big;
    big.Format("%f", -1e300);
    EXPECT_EQ(reference, Text(big));
}

TEST(CStringTest, FormatOwnTextGivesExactBuffer)
{
    CString s("abc");
    // Both arguments point into the buffer that receives the result, so the old text must survive
    // until formatting is done.
    s.Format("%s-%s", s.m_pData, s.m_pData);
    EXPECT_EQ("abc-abc", Text(s));
    ExpectSound(s);
    // The %c writes a NUL after the x. The length ends there, so the y is not counted.
    s.Format("x%cy", 0);
    EXPECT_EQ("x", Text(s));
    ExpectSound(s);
}

TEST(CStringTest, PlainStringHelpers)
{
    char* p = StrDup("");
    ASSERT_NE(nullptr, p);
    // The result is taken first: the call may move the block that p names.
    char* appended = StrAppendWithSep(&p, "a", ",");
    EXPECT_EQ(p, appended);
    EXPECT_STREQ("a", p);
    // The separator goes in only when there is text before it, so the first append above gave "a"
    // without a comma.
    StrAppendWithSep(&p, "b", ", ");
    EXPECT_STREQ("a, b", p);
    // The caller owns the block and releases it with free.
    free(p);
    EXPECT_EQ(nullptr, StrDup(nullptr));
}

}  // namespace
