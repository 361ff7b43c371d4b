// Code 128 symbol table and the four code-set encoders.
#include "BarCode128.h"

namespace {

// NOT_ENCODABLE lies outside the symbol values 0-105, so it cannot be mistaken for one.
enum {
    SYMBOL_COUNT = 106,
    VALUE_FNC3 = 96,
    VALUE_FNC2 = 97,
    VALUE_SHIFT = 98,
    VALUE_CODE_C = 99,
    VALUE_CODE_B = 100,
    VALUE_CODE_A = 101,
    VALUE_FNC1 = 102,
    CHECK_MODULUS = 103,
    NOT_ENCODABLE = 255,
};

// Bar and space widths in modules of the 106 symbol characters, bar first.
const char* const kWidths[SYMBOL_COUNT] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232",
};

// Expands each width string into bits, bars as 1 and spaces as 0. The widths of a character add up
// to 11, so "212222" becomes 11011001100, or 0x6CC.
struct SPatternTable {
    uint16_t awPattern[SYMBOL_COUNT];
    SPatternTable()
    {
        for (int v = 0; v < SYMBOL_COUNT; ++v) {
            unsigned bits = 0;
            for (int e = 0; e < 6; ++e)
                for (int m = 0; m < kWidths[v][e] - '0'; ++m)
                    bits = (bits << 1) | ((e % 2 == 0) ? 1u : 0u);
            awPattern[v] = static_cast<uint16_t>(bits);
        }
    }
};

const SPatternTable& Patterns()
{
    // Built on the first call, which also makes it usable while other static objects are being
    // constructed.
    static const SPatternTable table;
    return table;
}

enum ECodeSet { SET_NONE, SET_A, SET_B, SET_C };

// The value of a byte in set A or B, NOT_ENCODABLE where the set has none.
int ValueIn(ECodeSet set, unsigned byte)
{
    switch (byte) {
    case 0x80:
        return VALUE_SHIFT;
    case 0x81:
        return VALUE_FNC1;
    case 0x82:
        return VALUE_FNC2;
    case 0x83:
        return VALUE_FNC3;
    // FNC4 has no value of its own: it is the change code of the set already in force, 101 in A
    // and 100 in B.
    case 0x84:
        return set == SET_A ? VALUE_CODE_A : VALUE_CODE_B;
    default:
        break;
    }
    // Control bytes exist in set A only, above the shared range: byte 13 gives 77.
    if (byte < 32)
        return set == SET_A ? static_cast<int>(byte) + 64 : NOT_ENCODABLE;
    // Sets A and B agree here, so 'A' (65) is 33 in both.
    if (byte < 96)
        return static_cast<int>(byte) - 32;
    if (byte < 128)
        return set == SET_B ? static_cast<int>(byte) - 32 : NOT_ENCODABLE;
    return NOT_ENCODABLE;
}

bool IsDigit(unsigned byte) { return byte >= '0' && byte <= '9'; }

// The cast keeps bytes from 0x80 up positive where char is signed; without it the function bytes
// would not match their case labels.
unsigned ByteAt(const CString& text, int i) { return static_cast<unsigned char>(text.m_pData[i]); }

// Start character, running weighted sum and the position of the next
// character after it.
class CSymbolWriter {
public:
    explicit CSymbolWriter(SymbolValueString& out) : m_Out(out) { m_Out.Clear(); }
    // Call once, before any Put: it sets the sum instead of adding to it and leaves the next
    // position at 1.
    void Start(int value)
    {
        m_Out.Append(value);
        m_lSum = value;
    }
    // Set changes and function characters go through here too, since they carry a weight like
    // data.
    void Put(int value)
    {
        m_Out.Append(value);
        m_lSum += static_cast<long>(value) * m_lPosition++;
    }
    // With a start value of 104 followed by 33 and 34, the sum is 104 + 33*1 + 34*2 = 205, and the
    // check value is 205 % 103 = 102.
    void PutCheck() { m_Out.Append(static_cast<int>(m_lSum % CHECK_MODULUS)); }
    // Drops the values written so far; the false result lets an encoder return this call directly.
    bool Refuse()
    {
        m_Out.Clear();
        return false;
    }

private:
    SymbolValueString& m_Out;
    long m_lSum = 0;
    long m_lPosition = 1;
};

bool EncodeFixedSet(const CString& text, ECodeSet set, SymbolValueString& out)
{
    CSymbolWriter writer(out);
    // One value per byte, plus the start and check characters.
    out.Reserve(text.m_iLength + 2);
    writer.Start(set == SET_A ? SymbolValueString::START_A : SymbolValueString::START_B);
    for (int i = 0; i < text.m_iLength; ++i) {
        int value = ValueIn(set, ByteAt(text, i));
        if (value == NOT_ENCODABLE)
            return writer.Refuse();
        writer.Put(value);
    }
    writer.PutCheck();
    return true;
}

// The automatic encoder's current set and the characters that change it.
class CAutoEncoder {
public:
    explicit CAutoEncoder(SymbolValueString& out) : m_Writer(out) {}
    void EnterC() { Enter(SET_C, VALUE_CODE_C, SymbolValueString::START_C); }
    // Appends byte as a single character; false when no set holds it.
    bool PutSingle(unsigned byte)
    {
        // Staying in set A while it holds the byte saves a change character; the loop below would
        // prefer B for a byte both sets hold.
        if (m_Set == SET_A && ValueIn(SET_A, byte) != NOT_ENCODABLE) {
            m_Writer.Put(ValueIn(SET_A, byte));
            return true;
        }
        for (ECodeSet set : {SET_B, SET_A}) {
            int value = ValueIn(set, byte);
            if (value == NOT_ENCODABLE)
                continue;
            if (set == SET_B)
                Enter(SET_B, VALUE_CODE_B, SymbolValueString::START_B);
            else
                Enter(SET_A, VALUE_CODE_A, SymbolValueString::START_A);
            m_Writer.Put(value);
            return true;
        }
        return false;
    }
    void Put(int value) { m_Writer.Put(value); }
    bool Refuse() { return m_Writer.Refuse(); }
    void Finish()
    {
        // An empty text still makes a readable symbol: set B's empty one.
        if (m_Set == SET_NONE)
            m_Writer.Start(SymbolValueString::START_B);
        m_Writer.PutCheck();
    }

private:
    // The first set entered is named by the start character, a later one by a change character.
    // Entering the current set writes nothing, so callers need not test for it.
    void Enter(ECodeSet set, int change, int start)
    {
        if (m_Set == set)
            return;
        if (m_Set == SET_NONE)
            m_Writer.Start(start);
        else
            m_Writer.Put(change);
        m_Set = set;
    }

    CSymbolWriter m_Writer;
    ECodeSet m_Set = SET_NONE;
};

// Set C over digit runs cut at each FNC1 byte. A run of odd length either
// starts with its first digit alone (as if led by a 0) or, with bLastInB,
// ends with its last digit in set B, so the data reads back unchanged.
bool EncodeDigitRuns(const CString& text, bool bLastInB, SymbolValueString& out)
{
    CSymbolWriter writer(out);
    out.Reserve(text.m_iLength + 4);
    writer.Start(SymbolValueString::START_C);
    ECodeSet set = SET_C;
    int runStart = 0;
    // Runs one step past the end so that the last digit run is written by the same code as a run
    // closed by FNC1.
    for (int i = 0; i <= text.m_iLength; ++i) {
        const bool atEnd = i == text.m_iLength;
        const unsigned byte = atEnd ? 0 : ByteAt(text, i);
        if (!atEnd && IsDigit(byte))
            continue;
        if (!atEnd && byte != CODE128_FNC1_BYTE)
            return writer.Refuse();
        // For "123", the leading form writes 1, 23; with bLastInB it writes 12, the change to B,
        // then 19 for '3'.
        const bool odd = (i - runStart) % 2 == 1;
        int d = runStart;
        if (odd && !bLastInB)
            writer.Put(static_cast<int>(ByteAt(text, d++) - '0'));
        const int pairsEnd = odd && bLastInB ? i - 1 : i;
        // Goes back to C only when a pair follows; a lone digit after an FNC1 stays in B. FNC1
        // itself needs no change, having the same value in every set.
        if (set == SET_B && d < pairsEnd) {
            writer.Put(VALUE_CODE_C);
            set = SET_C;
        }
        for (; d < pairsEnd; d += 2)
            writer.Put(static_cast<int>(10 * (ByteAt(text, d) - '0') + (ByteAt(text, d + 1) - '0')));
        // A digit is left over only with bLastInB and an odd run.
        if (d < i) {
            if (set == SET_C)
                writer.Put(VALUE_CODE_B);
            set = SET_B;
            writer.Put(ValueIn(SET_B, ByteAt(text, d)));
        }
        if (!atEnd)
            writer.Put(VALUE_FNC1);
        runStart = i + 1;
    }
    writer.PutCheck();
    return true;
}

}  // namespace

// The value is not range-checked and must be 0-105. The stop character is not in this table, as
// its 13 modules do not fit the 11-module form.
uint16_t Code128Pattern(int value) { return Patterns().awPattern[value]; }

uint16_t SymbolValueString::Pattern(int i) const { return Code128Pattern(Value(i)); }

bool EncodeCode128A(const CString& text, SymbolValueString& out) { return EncodeFixedSet(text, SET_A, out); }

bool EncodeCode128B(const CString& text, SymbolValueString& out) { return EncodeFixedSet(text, SET_B, out); }

bool EncodeCode128C(const CString& text, SymbolValueString& out) { return EncodeDigitRuns(text, false, out); }

bool EncodeCode128Auto(const CString& text, SymbolValueString& out)
{
    CAutoEncoder encoder(out);
    // The longest case is a set change and a value for every byte, plus start and check.
    out.Reserve(2 * text.m_iLength + 2);
    const int n = text.m_iLength;
    int i = 0;
    while (i < n) {
        const unsigned byte = ByteAt(text, i);
        // An FNC1 ahead of two digits is written in set C, so the pair needs no change after it.
        // At the start of the text this gives start C, FNC1, then the pairs.
        if (byte == CODE128_FNC1_BYTE && i + 2 < n && IsDigit(ByteAt(text, i + 1)) && IsDigit(ByteAt(text, i + 2))) {
            encoder.EnterC();
            encoder.Put(VALUE_FNC1);
            ++i;
        } else if (i + 1 < n && IsDigit(byte) && IsDigit(ByteAt(text, i + 1))) {
            // Pairs are taken from the left as they come: "A123" becomes start B, 33, 99, 12, 100,
            // 19.
            encoder.EnterC();
            encoder.Put(static_cast<int>(10 * (byte - '0') + (ByteAt(text, i + 1) - '0')));
            i += 2;
        } else {
            if (byte > CODE128_LAST_BYTE || !encoder.PutSingle(byte))
                return encoder.Refuse();
            ++i;
        }
    }
    encoder.Finish();
    return true;
}

char CalcMod10CheckDigit(const CString& text)
{
    // Weights alternate 3, 1 from the left. "1234" sums to 3 + 2 + 9 + 4 = 18 and gives '2'; the
    // outer % 10 turns a result of 10 into 0.
    long sum = 0;
    for (int i = 0; i < text.m_iLength; ++i)
        sum += (static_cast<long>(ByteAt(text, i)) - '0') * (i % 2 == 0 ? 3 : 1);
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

bool EncodeUccEan128(const CString& text, bool bChecksum, SymbolValueString& out)
{
    for (int i = 0; i < text.m_iLength; ++i) {
        const unsigned byte = ByteAt(text, i);
        if (!IsDigit(byte) && byte != CODE128_FNC1_BYTE) {
            out.Clear();
            return false;
        }
    }
    // The leading FNC1 marks the symbol as UCC/EAN-128. The check digit is taken from text, not
    // data, so this byte shifts no weights: "123" gets '6' and is written as FNC1, 12, 36.
    CString data(reinterpret_cast<const char*>("\x81"), 1);
    data += text;
    if (bChecksum)
        data += CalcMod10CheckDigit(text);
    return EncodeDigitRuns(data, true, out);
}
