/*
 * Prepares font files for TrueType tests and gives them a reference bitmap to compare with. The
 * font makers first create the target's folder, then copy a DejaVu file, run the Python font tool
 * or add a hard link; they take paths below the test root and turn them into host paths for the
 * outside calls. RenderedByFreeType goes through FreeType alone. The fixture shares its mark log
 * through a global pointer, and TakeMarkLog hands it out piece by piece.
 */
#include "TrueTypeTestTools.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include FT_OUTLINE_H

#include "FontLoading.h"
#include "RunCapture.h"
#include "TextLayoutParams.h"
#include "TrueTypeCache.h"
#include "general.h"

const char FILESTORE_FONT_DIR[] = "/filestore/Talvex Fonts/";
const char NETWORK_FONT_DIR[] = "/network/Talvex Fonts/";

namespace {

void MakeParent(const CTempRoot& root, const std::string& sysPath)
{
    // "/a/b/c.ttf" gives "/a/b"; the path must hold a slash, or the whole of it becomes the
    // folder's name.
    root.MakeDir(sysPath.substr(0, sysPath.rfind('/')));
}

void RunFontTool(const CTempRoot& root, const std::vector<std::string>& args)
{
    std::vector<std::string> line = {TALVEX_PYTHON3, TALVEX_MAKE_TEST_FONT};
    line.insert(line.end(), args.begin(), args.end());
    std::string said;
    // A failed assertion leaves just this helper, so its caller runs on. The failure text reads
    // two entries, so args needs at least two.
    ASSERT_EQ(0, RunCapture(line, root.HostPath("/font_tool.out"), said)) << args[0] << " " << args[1];
}

}  // namespace

void CopyDejaVu(const CTempRoot& root, const char* file, const std::string& sysPath)
{
    MakeParent(root, sysPath);
    std::filesystem::copy_file(std::string(TALVEX_DEJAVU_DIR) + "/" + file, root.HostPath(sysPath),
                               std::filesystem::copy_options::overwrite_existing);
}

void MakeRenamedFont(const CTempRoot& root, const char* file, const std::string& sysPath, const char* family,
                     const char* style, int bits)
{
    MakeParent(root, sysPath);
    RunFontTool(root, {"rename", std::string(TALVEX_DEJAVU_DIR) + "/" + file, root.HostPath(sysPath), family, style,
                       std::to_string(bits)});
}

void MakeOutlineFont(const CTempRoot& root, const std::string& sysPath, const char* family, const char* style)
{
    MakeParent(root, sysPath);
    RunFontTool(root, {"outlines", root.HostPath(sysPath), family, style});
}

void LinkFont(const CTempRoot& root, const std::string& fromSysPath, const std::string& toSysPath)
{
    MakeParent(root, toSysPath);
    // A hard link needs both names on one file system, and it fails if toSysPath already exists.
    ASSERT_EQ(0, link(root.HostPath(fromSysPath).c_str(), root.HostPath(toSysPath).c_str()));
}

SRendered RenderedByFreeType(FT_Face face, FT_ULong code, const STextLayoutParams& p, FT_Vector pen)
{
    const int R = p.iFontResolution;
    FT_Set_Char_Size(face, p.nTrueTypePointSize * 64, p.nTrueTypePointSize * 64, R, R);
    // FreeType's matrix is 16.16 fixed point: a scale factor of 0.5 with a text width of 1.0 gives
    // 32768.
    FT_Matrix m = {static_cast<FT_Fixed>(p.fTrueTypeScaleFactor * p.fTextWidth * 65536), 0, 0,
                   static_cast<FT_Fixed>(p.fTextHeight * 65536)};
    EXPECT_EQ(0, FT_Load_Glyph(face, FT_Get_Char_Index(face, code), 0));
    // The outline must be changed between loading and rendering, since rendering replaces it with
    // a bitmap.
    FT_Outline_Transform(&face->glyph->outline, &m);
    FT_Outline_Translate(&face->glyph->outline, pen.x, pen.y);
    EXPECT_EQ(0, FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO));
    const FT_Bitmap& b = face->glyph->bitmap;
    SRendered r = {face->glyph->bitmap_left, face->glyph->bitmap_top, static_cast<int>(b.width), static_cast<int>(b.rows),
                   b.pitch, {}};
    // The next glyph loaded into the face overwrites this buffer, so the pixels are copied out.
    r.pixels.assign(b.buffer, b.buffer + b.pitch * b.rows);
    return r;
}

void CTrueTypeTest::SetUp()
{
    ClearFontTables();
    ASSERT_EQ(0, FT_Init_FreeType(&g_ftLibrary));
    g_pMarkLog = &m_MarkLog;
}

void CTrueTypeTest::TearDown()
{
    // The log is a member of the fixture, so the global pointer must not outlive it.
    g_pMarkLog = nullptr;
    ClearFontTables();
}

std::string CTrueTypeTest::TakeMarkLog()
{
    int size = 0;
    char* text = m_MarkLog.GetLogText(&size);
    std::string log = text ? std::string(text, size) : "";
    free(text);
    // The log comes back whole each time. With 100 characters taken and 130 there now, the last 30
    // are new.
    std::string fresh = log.size() > m_nTaken ? log.substr(m_nTaken) : "";
    m_nTaken = log.size();
    return fresh;
}
