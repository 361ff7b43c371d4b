// Writes stroke-font (.kvf) images for tests, from the record layout: a
// 308-byte header, then one glyph record per present character in code
// order. Fields a test wants wrong can be set on their own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TempRoot.h"

enum { KVF_MOVE = 1, KVF_LINE = 2, KVF_ARC = 3, KVF_ARC_OTHER = 4 };

struct SKvfStroke {
    int iKind;
    int iX, iY;              // target point, font units, y upwards
    int iCentreX, iCentreY;  // arcs only
};

struct SKvfGlyph {
    SKvfGlyph(int code, int advance, std::vector<SKvfStroke> items) : iCode(code), iAdvance(advance), strokes(std::move(items)) {}

    int iCode;
    int iAdvance;
    std::vector<SKvfStroke> strokes;
    // Written as they are when set. A head longer than 10 bytes is padded
    // after the strokes, which follow the first 10 bytes, unless bPadHead is
    // cleared.
    std::optional<int> iStoredCode;
    int iHeadLength = 10;
    bool bPadHead = true;
    std::optional<int> iStrokeCount;
};

class CKvfWriter {
public:
    explicit CKvfWriter(const std::string& name, int boxWidth = 1000, int boxHeight = 1000);

    CKvfWriter& Add(const SKvfGlyph& glyph);
    // The header's glyph count; by default the number of glyphs.
    CKvfWriter& SetGlyphCount(int count);
    CKvfWriter& SetMagic(const std::string& magic);

    std::string Image() const;
    // Writes the image at a system path below the test root.
    void WriteTo(const CTempRoot& root, const std::string& sysPath) const;

private:
    std::string m_strName;
    std::string m_strMagic;
    int m_iBoxWidth;
    int m_iBoxHeight;
    int m_iGlyphCount;
    bool m_bGlyphCountSet;
    std::vector<SKvfGlyph> m_Glyphs;
};

// 'A' of advance 1000 in a 1000 x 1000 box: move (0,0), line (500,1000),
// line (1000,0), move (250,500), line (750,500).
SKvfGlyph TestGlyphA();
// The font of the text tests: 'A' above, a space of advance 500 (one move).
CKvfWriter TestStrokeFont(const std::string& name = "TestFont");
// The two fallback fonts; their 'A' differ from the test font's and from
// each other so a test can tell which font marked.
CKvfWriter SimpleStrokeFont();
CKvfWriter SimplexStrokeFont();
// "Digits": each digit a stroke of its own slant, and '.' and '/', so two
// texts of it mark the same lines only when they are the same text.
CKvfWriter DigitStrokeFont();
