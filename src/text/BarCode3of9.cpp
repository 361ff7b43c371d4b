// Code 39: the characters of the published table and the full-ASCII pairs
// that every byte 0-127 is drawn as.
#include "BarCode3of9.h"

#include <cstring>

#include "Log.h"

namespace {

// An element count of 10 is the nine of a character plus the gap after it. The start/stop pattern
// is kept apart from the value table, so no data byte can produce it.
enum { CHARACTER_COUNT = 43, ASCII_COUNT = 128, START_STOP_PATTERN = 0x094, ELEMENTS_PER_CHARACTER = 10 };

// The index in this string is the character's check value and its row in kPatterns, so the two
// must keep the same order: 'A' is 10, '%' is 42.
const char kCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

// Nine elements, the first in bit 8, 1 = wide; by value.
const uint16_t kPatterns[CHARACTER_COUNT] = {
    0x034, 0x121, 0x061, 0x160, 0x031, 0x130, 0x070, 0x025, 0x124, 0x064,  // 0-9
    0x109, 0x049, 0x148, 0x019, 0x118, 0x058, 0x00D, 0x10C, 0x04C, 0x01C,  // A-J
    0x103, 0x043, 0x142, 0x013, 0x112, 0x052, 0x007, 0x106, 0x046, 0x016,  // K-T
    0x181, 0x0C1, 0x1C0, 0x091, 0x190, 0x0D0,                              // U-Z
    0x085, 0x184, 0x0C4, 0x0A8, 0x0A2, 0x08A, 0x02A,                       // - . space $ / + %
};

// The full-ASCII pair of every byte: a shift character (or a space for
// none) and the character drawn.
const char* const kPairs[ASCII_COUNT] = {
    "%U", "$A", "$B", "$C", "$D", "$E", "$F", "$G", "$H", "$I", "$J", "$K", "$L", "$M", "$N", "$O",
    "$P", "$Q", "$R", "$S", "$T", "$U", "$V", "$W", "$X", "$Y", "$Z", "%A", "%B", "%C", "%D", "%E",
    "  ", "/A", "/B", "/C", "/D", "/E", "/F", "/G", "/H", "/I", "/J", "/K", "/L", " -", " .", "/O",
    " 0", " 1", " 2", " 3", " 4", " 5", " 6", " 7", " 8", " 9", "/Z", "%F", "%G", "%H", "%I", "%J",
    "%V", " A", " B", " C", " D", " E", " F", " G", " H", " I", " J", " K", " L", " M", " N", " O",
    " P", " Q", " R", " S", " T", " U", " V", " W", " X", " Y", " Z", "%K", "%L", "%M", "%N", "%O",
    "%W", "+A", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "+I", "+J", "+K", "+L", "+M", "+N", "+O",
    "+P", "+Q", "+R", "+S", "+T", "+U", "+V", "+W", "+X", "+Y", "+Z", "%P", "%Q", "%R", "%S", "%T",
};

// The character must be in kCharacters, as every one in kPairs is; there is no result for a
// missing one.
int ValueOf(char c) { return static_cast<int>(strchr(kCharacters, c) - kCharacters); }

bool HasShift(unsigned byte) { return kPairs[byte][0] != ' '; }

// '$', '%', '+' and '/' stand for themselves in standard mode.
bool IsOwnShiftCharacter(unsigned byte) { return byte == '$' || byte == '%' || byte == '+' || byte == '/'; }

// The values the byte is drawn as: one, or two with a shift character.
int ValuesOf(unsigned byte, bool bFullAscii, int values[2])
{
    // Must come before the table lookup: the pair of '$' is "/D", so the last step would draw it
    // as 'D'.
    if (!bFullAscii && IsOwnShiftCharacter(byte)) {
        values[0] = ValueOf(static_cast<char>(byte));
        return 1;
    }
    if (bFullAscii && HasShift(byte)) {
        values[0] = ValueOf(kPairs[byte][0]);
        values[1] = ValueOf(kPairs[byte][1]);
        return 2;
    }
    // Standard mode drops the shift, so 'a' is drawn as plain 'A', while full ASCII draws '+' and
    // 'A'.
    values[0] = ValueOf(kPairs[byte][1]);
    return 1;
}

// Guards the 128-entry pair table; ValuesOf and HasShift index it without a check. An empty text
// passes.
bool IsEncodable(const CString& text)
{
    for (int i = 0; i < text.m_iLength; ++i)
        if (static_cast<unsigned char>(text.m_pData[i]) >= ASCII_COUNT)
            return false;
    return true;
}

// Places characters one after another, with a narrow gap between them.
class CCharacterWriter {
public:
    // There is no gap after the last character, hence the minus one: 3 characters take 29
    // elements. The total must be known before the first Put.
    CCharacterWriter(ElementPattern& out, int total) : m_Out(out), m_nTotal(total) { out.Reset(10 * total - 1); }
    void Put(uint16_t pattern)
    {
        if (m_nChar >= m_nTotal) {
            LogSyslog(LOG_ERR, "Assert Fired %s, with Message:%s, in File:%s,Line:%d", "iChar <= nTotalChars",
                      "Code 39 Fail", "src/BarCode3of9", 238);
            return;
        }
        // Only wide elements are set. Index 9 of each group is the gap and is never touched, so it
        // stays as Reset left it.
        for (int e = 0; e < 9; ++e)
            if (pattern & (1u << (8 - e)))
                m_Out.SetWide(ELEMENTS_PER_CHARACTER * m_nChar + e);
        ++m_nChar;
    }

private:
    ElementPattern& m_Out;
    int m_nTotal;
    int m_nChar = 0;
};

}  // namespace

// Sums the values as drawn, shift characters included: 'a' in full ASCII is 41 + 10 = 51, and 51 %
// 43 = 8 gives '8'; in standard mode it gives 'A'. A refused text returns the zero byte, which
// differs from the check character '0'.
char Code39CheckValue(const CString& text, bool bFullAscii)
{
    if (!IsEncodable(text))
        return 0;
    int sum = 0;
    for (int i = 0; i < text.m_iLength; ++i) {
        int values[2];
        int n = ValuesOf(static_cast<unsigned char>(text.m_pData[i]), bFullAscii, values);
        for (int k = 0; k < n; ++k)
            sum += values[k];
    }
    return kCharacters[sum % CHARACTER_COUNT];
}

bool EncodeCode39(const CString& text, bool bFullAscii, bool bChecksum, ElementPattern& out)
{
    if (!IsEncodable(text)) {
        out.Reset(0);
        return false;
    }
    // Start and stop, plus the check character if wanted. The loop must count exactly what
    // ValuesOf will return, or the writer runs out of room or leaves elements unused: "Ab" in full
    // ASCII with a check makes 6.
    int total = 2 + (bChecksum ? 1 : 0);
    for (int i = 0; i < text.m_iLength; ++i)
        total += (bFullAscii && HasShift(static_cast<unsigned char>(text.m_pData[i]))) ? 2 : 1;
    CCharacterWriter writer(out, total);
    writer.Put(START_STOP_PATTERN);
    for (int i = 0; i < text.m_iLength; ++i) {
        int values[2];
        int n = ValuesOf(static_cast<unsigned char>(text.m_pData[i]), bFullAscii, values);
        for (int k = 0; k < n; ++k)
            writer.Put(kPatterns[values[k]]);
    }
    // The text has already passed IsEncodable, so the check character here is a real one and can
    // be looked up.
    if (bChecksum)
        writer.Put(kPatterns[ValueOf(Code39CheckValue(text, bFullAscii))]);
    writer.Put(START_STOP_PATTERN);
    return true;
}
