/*
 * Builds a .kvf font image in memory, byte by byte, and can write it below a test root. Add() and
 * the setters only collect state and return the writer, so calls chain; Image() lays out the bytes
 * anew at each call and changes nothing. Values set to be wrong go into the image unchecked, which
 * lets a test produce a damaged font. The functions at the end return ready-filled writers that a
 * test can still alter.
 */
#include "KvfWriter.h"

#include <algorithm>

namespace {

// Low byte first: 1000 (0x03E8) is stored as E8 03. Bits above the low 16 are dropped.
void Put16(std::string& s, size_t at, int v)
{
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void Append16(std::string& s, int v)
{
    s.append(2, '\0');
    Put16(s, s.size() - 2, v);
}

}  // namespace

CKvfWriter::CKvfWriter(const std::string& name, int boxWidth, int boxHeight)
    : m_strName(name), m_strMagic("KVFFONT_"), m_iBoxWidth(boxWidth), m_iBoxHeight(boxHeight), m_iGlyphCount(0), m_bGlyphCountSet(false)
{
}

CKvfWriter& CKvfWriter::Add(const SKvfGlyph& glyph)
{
    m_Glyphs.push_back(glyph);
    // The stable sort keeps glyphs with the same code in the order they were added, and both get a
    // record.
    std::stable_sort(m_Glyphs.begin(), m_Glyphs.end(), [](const SKvfGlyph& a, const SKvfGlyph& b) { return a.iCode < b.iCode; });
    return *this;
}

CKvfWriter& CKvfWriter::SetGlyphCount(int count)
{
    m_iGlyphCount = count;
    m_bGlyphCountSet = true;
    return *this;
}

CKvfWriter& CKvfWriter::SetMagic(const std::string& magic)
{
    m_strMagic = magic;
    return *this;
}

std::string CKvfWriter::Image() const
{
    std::string s(308, '\0');
    // Each replace swaps out as many bytes as it puts in, so the header stays 308 bytes long. A
    // shorter string leaves zeros behind it, a longer one is cut.
    s.replace(0, std::min<size_t>(8, m_strMagic.size()), m_strMagic.substr(0, 8));
    s.replace(12, std::min<size_t>(32, m_strName.size()), m_strName.substr(0, 32));
    int count = m_bGlyphCountSet ? m_iGlyphCount : static_cast<int>(m_Glyphs.size());
    for (int i = 0; i < 4; ++i)
        s[44 + i] = static_cast<char>((static_cast<unsigned>(count) >> (8 * i)) & 0xFF);
    // One presence byte per code, from 48 to 303: 'A' (65) sets byte 113. It follows iCode even
    // when iStoredCode puts another code in the record.
    for (const SKvfGlyph& g : m_Glyphs)
        s[48 + (g.iCode & 0xFF)] = 1;
    Put16(s, 304, m_iBoxWidth);
    Put16(s, 306, m_iBoxHeight);
    for (const SKvfGlyph& g : m_Glyphs) {
        s += static_cast<char>(g.iStoredCode.value_or(g.iCode));
        s += '\0';
        Append16(s, g.iHeadLength);
        Append16(s, g.iAdvance);
        Append16(s, 0);
        Append16(s, g.iStrokeCount.value_or(static_cast<int>(g.strokes.size())));
        for (const SKvfStroke& st : g.strokes) {
            Append16(s, st.iKind);
            Append16(s, st.iX);
            Append16(s, st.iY);
            Append16(s, st.iCentreX);
            Append16(s, st.iCentreY);
        }
        // A head length of 14 adds four zero bytes here; with 10 or less nothing is added.
        if (g.bPadHead && g.iHeadLength > 10)
            s.append(static_cast<size_t>(g.iHeadLength - 10), '\0');
    }
    return s;
}

void CKvfWriter::WriteTo(const CTempRoot& root, const std::string& sysPath) const { root.WriteFile(sysPath, Image()); }

SKvfGlyph TestGlyphA()
{
    return SKvfGlyph{'A', 1000, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_LINE, 500, 1000, 0, 0}, {KVF_LINE, 1000, 0, 0, 0}, {KVF_MOVE, 250, 500, 0, 0}, {KVF_LINE, 750, 500, 0, 0}}};
}

CKvfWriter TestStrokeFont(const std::string& name)
{
    CKvfWriter font(name);
    font.Add(TestGlyphA()).Add(SKvfGlyph{' ', 500, {{KVF_MOVE, 0, 0, 0, 0}}});
    return font;
}

CKvfWriter SimpleStrokeFont()
{
    // An 'A' without its bar.
    CKvfWriter font("Simple");
    font.Add(SKvfGlyph{'A', 1000, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_LINE, 500, 1000, 0, 0}, {KVF_LINE, 1000, 0, 0, 0}}});
    return font;
}

CKvfWriter SimplexStrokeFont()
{
    // An 'A' as a round arch: an arc over the top from (0,0) to (1000,0).
    CKvfWriter font("Simplex");
    font.Add(SKvfGlyph{'A', 1000, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_ARC, 1000, 0, 500, 0}}});
    return font;
}

CKvfWriter DigitStrokeFont()
{
    CKvfWriter font("Digits");
    font.Add(SKvfGlyph{'.', 500, {{KVF_MOVE, 200, 0, 0, 0}, {KVF_LINE, 300, 100, 0, 0}}});
    font.Add(SKvfGlyph{'/', 500, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_LINE, 500, 1000, 0, 0}}});
    // The digit sets how far the top of the stroke leans: 3 ends at (300,1000), 0 goes straight
    // up.
    for (int d = 0; d <= 9; ++d)
        font.Add(SKvfGlyph{'0' + d, 1000, {{KVF_MOVE, 0, 0, 0, 0}, {KVF_LINE, 100 * d, 1000, 0, 0}}});
    return font;
}
