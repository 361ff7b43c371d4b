// The stroke fonts a head ships, as the build makes them: they load, hold
// every printable ASCII character, stand on the baseline and are as high as
// TextHeight in their capitals.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "CKVFFont.h"
#include "CString.h"
#include "StrokeFontTable.h"
#include "TempRoot.h"

namespace {

// The text height of 0.25 matters here: a line starts with y 0 at the top of its capitals, so its
// baseline lies at y 0.25.
const STextLayoutParams kParams = {0.25f, 0.2f, 1.0f, 0.0f, 0.3f, 300, 96};

class BuiltInStrokeFontTest : public CTempRootTest {
protected:
    void SetUp() override { ClearStrokeFontTable(); }
    void TearDown() override { ClearStrokeFontTable(); }

    // Copies the built font from the host into the temporary root, because the loader is given a
    // device path. A failed load is only an EXPECT, since ASSERT cannot be used in a function that
    // returns a value; callers must check that the row is not negative before using it.
    int Load(const std::string& name)
    {
        const std::string path = "/home/fonts/" + name + ".kvf";
        m_Root.WriteFile(path, ReadHostFile(std::string(TALVEX_STROKE_FONT_DIR "/") + name + ".kvf"));
        EXPECT_TRUE(AddStrokeFontFile(CString(path.c_str()), STROKE_LOCATION_HOME)) << name;
        return FindStrokeFont(CString(name.c_str()));
    }
};

// The least and greatest y of a line's nodes, y downwards from the top of
// the line's design box.
struct SSpan {
    float fTop, fBottom;
};

// Measures the end points of the nodes only, so the bulge of an arc between two ends is not
// counted. If the layout fails or gives no nodes, the span stays inverted at 1e9 and -1e9.
SSpan Span(int row, const char* text)
{
    std::string s = text;
    TEXTBLOCK block;
    memset(&block, 0, sizeof(block));
    block.pszText = &s[0];
    block.nLineNumber = 1;
    CKVFFont font(row);
    SSpan span = {1e9f, -1e9f};
    if (font.GetNodesAndCenters(&block, kParams))
        for (int i = 0; i < block.nNodes; ++i) {
            span.fTop = std::min(span.fTop, block.pTextNodes[i].fY);
            span.fBottom = std::max(span.fBottom, block.pTextNodes[i].fY);
        }
    FreeTextNodes(&block);
    return span;
}

TEST_F(BuiltInStrokeFontTest, BothFontsHoldThePrintableAsciiCharacters)
{
    for (const char* name : {"Simplex", "Simple"}) {
        SCOPED_TRACE(name);
        const int row = Load(name);
        ASSERT_GE(row, 0);
        const unsigned char* presence = GetStrokeFontEntry(row)->pImage + KVF_PRESENCE_OFFSET;
        // Goes through all 256 codes, so a character too many fails as well: 0x1F and 0x7F must be
        // absent just as 0x20 and 0x7E must be present.
        for (int c = 0; c < 256; ++c)
            EXPECT_EQ(c >= 0x20 && c <= 0x7E, presence[c] != 0) << c;
    }
}

TEST_F(BuiltInStrokeFontTest, CapitalsStandOnTheBaselineAndReachTextHeight)
{
    const float tol = 1e-4f;
    for (const char* name : {"Simplex", "Simple"}) {
        SCOPED_TRACE(name);
        const int row = Load(name);
        ASSERT_GE(row, 0);
        const SSpan capitals = Span(row, "EHTZ");
        EXPECT_NEAR(0.0f, capitals.fTop, tol);
        EXPECT_NEAR(kParams.fTextHeight, capitals.fBottom, tol);
        // With y growing downwards a descender has the larger y, here beyond 0.28.
        EXPECT_GT(Span(row, "gp").fBottom, kParams.fTextHeight + 0.03f) << "descenders go below the baseline";
        EXPECT_GT(Span(row, "x").fTop, 0.05f) << "lower case stays below the capitals";
    }
}

TEST_F(BuiltInStrokeFontTest, TheDataAcknowledgementLiesBesideTheFonts)
{
    const std::string text = ReadHostFile(TALVEX_STROKE_FONT_DIR "/HersheyFonts.txt");
    EXPECT_NE(std::string::npos, text.find("Dr. A. V. Hershey")) << text;
    EXPECT_NE(std::string::npos, text.find("James Hurt")) << text;
}

}  // namespace
