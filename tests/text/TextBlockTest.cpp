#include <cstdlib>
#include <cstring>
#include <ft2build.h>
#include FT_GLYPH_H
#include <gtest/gtest.h>

#include "TextBlock.h"

namespace {

// A list of two lines whose glyph nodes hold pixels and a glyph handle, the
// way the TrueType layout leaves them before it renders. The sanitizer build
// reports anything the list does not free.
TEST(TextBlockTest, FreeingAListReleasesEverythingItOwns)
{
    FT_Library library = nullptr;
    ASSERT_EQ(0, FT_Init_FreeType(&library));
    char* text = strdup("AB\0C");
    TEXTBLOCK* first = NewTextBlock(text, 1);
    ASSERT_NE(nullptr, first);
    first->pNext = NewTextBlock(text + 3, 2);
    ASSERT_NE(nullptr, first->pNext);
    ASSERT_TRUE(AllocTextNodes(first, 2));
    EXPECT_EQ(2, first->nNodes);
    for (int i = 0; i < 2; ++i) {
        first->pTextNodes[i].nKind = TEXTNODE_GLYPH;
        first->pTextNodes[i].pPixels = static_cast<unsigned char*>(malloc(16));
    }
    FT_Glyph glyph = nullptr;
    ASSERT_EQ(0, FT_New_Glyph(library, FT_GLYPH_FORMAT_OUTLINE, &glyph));
    first->pTextNodes[1].pGlyph = glyph;
    ASSERT_TRUE(AllocTextNodes(first->pNext, 1));
    first->pNext->pTextNodes[0].nKind = TEXTNODE_LINE;
    FreeTextBlockList(first);
    FreeTextBlockList(nullptr);
    FT_Done_FreeType(library);
}

TEST(TextBlockTest, NodeArraysAreReplacedAndZeroed)
{
    TEXTBLOCK* block = NewTextBlock(strdup("x"), 1);
    ASSERT_TRUE(AllocTextNodes(block, 3));
    block->pTextNodes[2].fX = 5;
    ASSERT_TRUE(AllocTextNodes(block, 4));
    EXPECT_EQ(4, block->nNodes);
    EXPECT_EQ(0.0f, block->pTextNodes[2].fX);
    EXPECT_EQ(nullptr, block->pTextNodes[3].pPixels);
    EXPECT_TRUE(AllocTextNodes(block, 0));
    EXPECT_EQ(nullptr, block->pTextNodes);
    EXPECT_EQ(0, block->nNodes);
    EXPECT_FALSE(AllocTextNodes(block, -1));
    FreeTextBlockList(block);
}

}  // namespace
