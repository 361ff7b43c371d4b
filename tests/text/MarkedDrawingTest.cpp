// Drawings of text, barcodes and 2D symbols marked by the real talvexmarker
// over loopback on a desk root laid out as the run command lays it: the
// strokes the servo stand-in took, rasterised and read by ZXingReader, and
// the lines the host got.
#include <gtest/gtest.h>

#include <algorithm>

#include "MarkFileWriter.h"
#include "MarkerSession.h"
#include "SymbolTestTools.h"
#include "TextRecords.h"

namespace {

const float kPixel = 1.0f / 300.0f;  // one raster line of the default resolution

// Where the entities of the drawings lie (inches, y downwards).
const SBox kBarBox = {-1.5f, -1.5f, 1.0f, -1.05f};
const float kBarBottom = kBarBox.minY + kBarH;
const SBox kLeftSymbol = {-1.5f, 0.0f, -0.5f, 1.0f};
const SBox kRightSymbol = {0.5f, 0.0f, 1.5f, 1.0f};

Bytes DrawingOf(const std::vector<Bytes>& entities)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}});
    parts.entities = EntityList(entities);
    return Drawing(parts);
}

Pairs Named(const std::string& name, Pairs pairs)
{
    pairs.insert(pairs.begin(), {{"ObjectName", name}, {"MarkObject", "1"}, {"Power", "50"}});
    return pairs;
}

Bytes Barcode(const std::string& name, const Pairs& pairs) { return BarcodeRecord(Named(name, pairs), 0, 0, 0, 2, kBarBox); }

// A 2D symbol in raster mode: outlines of the full pitch do not read.
Bytes Symbol(const std::string& name, SBox box, const Pairs& pairs)
{
    Pairs p = {{"2DBarcodeBitmap", "1"}};
    p.insert(p.end(), pairs.begin(), pairs.end());
    return SymbolRecord(BoxNodes(box.minX, box.minY, box.maxX, box.maxY), 0, Named(name, p));
}

Bytes Qr(const std::string& name, SBox box, const std::string& text)
{
    return Symbol(name, box, {{"2DBarcodeStyle", "1"}, {"QRDataInputMode", "1"}, {"2DBarcodeText", text}});
}

const SBox kTextBox2 = {-1.5f, -2.2f, 0.0f, -1.75f};

Bytes Text(const std::string& name, const Pairs& pairs)
{
    const SBox b = kTextBox2;
    return TextRecord(Named(name, pairs), 1, {{b.minX, b.minY}, {b.maxX, b.minY}, {b.maxX, b.maxY}, {b.minX, b.maxY}});
}

bool SameStrokes(const std::vector<Chain>& a, const std::vector<Chain>& b)
{
    const auto same = [](const Chain& x, const Chain& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](const SPointF& p, const SPointF& q) { return p.fX == q.fX && p.fY == q.fY; });
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

Bytes DejaVuSans()
{
    const std::string s = ReadHostFile(std::string(TALVEX_DEJAVU_DIR) + "/DejaVuSans.ttf");
    return Bytes(s.begin(), s.end());
}

class MarkedDrawingTest : public CTempRootTest {
protected:
    // A program of its own; bFonts false: the root has no stroke fonts.
    bool Start(bool bFonts)
    {
        m_pSession.reset();
        m_pSession.reset(new CMarkerSession(m_Root));
        return m_pSession->Start(bFonts);
    }
    bool MarkDrawing(const Bytes& drawing)
    {
        m_Root.WriteFile("/filestore/job.mrk", std::string(drawing.begin(), drawing.end()));
        m_nFrom = m_pSession->PacketCount();
        m_pSession->m_LogLines.clear();
        return m_pSession->Open("/job.mrk") && m_pSession->Mark();
    }
    std::vector<std::string> Lines(const std::string& text) const { return m_pSession->LinesWith(text); }
    std::vector<Chain> Strokes(SBox b) const
    {
        return StrokesIn(m_pSession->StrokesSince(m_nFrom), b.minX - 0.05f, b.minY - 0.05f, b.maxX + 0.05f, b.maxY + 0.05f);
    }
    // What ZXingReader reads in the strokes within the box.
    std::string Read(SBox b, const std::string& format)
    {
        CPacketImage image(b.minX, b.minY, b.maxX, b.maxY, kPixel);
        image.Draw(Strokes(b), false);
        return ReadSymbol(image.Write(m_Root.Path() + "/read" + std::to_string(m_nImages++) + ".pgm"), format);
    }
    // The strokes of the box that are not bars: the human-readable text.
    std::vector<Chain> TextStrokes()
    {
        std::vector<Chain> text;
        for (const Chain& c : Strokes(kBarBox))
            if (std::any_of(c.begin(), c.end(), [](const SPointF& p) { return p.fY > kBarBottom + 0.005f; }))
                text.push_back(c);
        return text;
    }
    // Every text stroke lies under the bars, within the symbol's length.
    ::testing::AssertionResult TextUnderTheBars()
    {
        const std::vector<Chain> text = TextStrokes();
        if (text.empty())
            return ::testing::AssertionFailure() << "no text";
        for (const Chain& c : text)
            for (const SPointF& p : c)
                if (p.fY < kBarBottom || p.fY > kBarBox.maxY + 0.01f || p.fX < kBarBox.minX - 0.01f || p.fX > kBarBox.maxX + 0.01f)
                    return ::testing::AssertionFailure() << "text at (" << p.fX << ", " << p.fY << ")";
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<CMarkerSession> m_pSession;
    size_t m_nFrom = 0;
    int m_nImages = 0;
    bool m_bFonts = true;
};

// A barcode's text names no face: it falls back to the built-in Simplex,
// and the 2D symbols after it are marked too.
TEST_F(MarkedDrawingTest, TheDeskFontsMarkABarcodeWithItsTextAndTheSymbolsAfterIt)
{
    ASSERT_TRUE(Start(true));
    ASSERT_TRUE(MarkDrawing(DrawingOf({Barcode("Code128", {{"BarcodeStyle", "7"}, {"BarcodeNumber", "AB12"}}),
                                       Qr("QR", kLeftSymbol, "QR CODE"),
                                       Symbol("DM", kRightSymbol, {{"2DBarcodeText", "DataMatrix"}})})));
    EXPECT_EQ("AB12", Read(kBarBox, "Code128"));
    EXPECT_TRUE(TextUnderTheBars());
    EXPECT_EQ("QR CODE", Read(kLeftSymbol, "QRCode"));
    EXPECT_EQ("DataMatrix", Read(kRightSymbol, "DataMatrix"));
    EXPECT_TRUE(Lines("Marking stopped").empty()) << ::testing::PrintToString(m_pSession->m_LogLines);
}

// A round that ends on an error: one line names the entity and the cause,
// the symbol before it reads whole, the one after it is not marked, and
// the host gets its FILE_MARK_DONE as for every mark.
TEST_F(MarkedDrawingTest, AnErrorEndsTheRoundWithALineAndKeepsWhatWasDrawn)
{
    const struct {
        const char* name;
        bool bFonts;
        Bytes failing;
        const char* cause;
        bool bBarsRead;  // the failing barcode's bars were drawn before its text failed
    } cases[] = {
        {"barcode text, no font", false, Barcode("Failing", {{"BarcodeStyle", "7"}, {"BarcodeNumber", "AB12"}}),
         "no font for the text", true},
        {"stroke text, no font", false, Text("Failing", {{"TextCaption", "A"}, {"FontType", "1"}, {"StrokeFont", "None"}}),
         "no font for the text", false},
        {"Code 39 byte 0xE9", true, Barcode("Failing", {{"BarcodeStyle", "4"}, {"BarcodeNumber", "A\xE9"}}),
         "the data cannot be encoded in BC style 4", false},
        {"Data Matrix too long", true, Symbol("Failing", {-0.5f, -2.0f, 0.5f, -1.0f}, {{"2DBarcodeText", std::string(1001, 'A')}}),
         "the text is too long for the symbol", false},
        {"QR too long", true, Qr("Failing", {-0.5f, -2.0f, 0.5f, -1.0f}, std::string(7090, '1')),
         "the text is too long for the symbol", false},
        {"text starting with a line feed", true,
         Text("Failing", {{"TextCaption", "\nA"}, {"FontType", "1"}, {"StrokeFont", "Simplex"}}),
         "a line of the text lays out no strokes", false},
        // Reported once, by the group's own list, naming the entity inside.
        {"the same inside a group", true,
         GroupRecord({Text("Failing", {{"TextCaption", "\nA"}, {"FontType", "1"}, {"StrokeFont", "Simplex"}})},
                     {{"ObjectName", "Group"}, {"MarkObject", "1"}}),
         "a line of the text lays out no strokes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!m_pSession || c.bFonts != m_bFonts) {
            m_bFonts = c.bFonts;
            ASSERT_TRUE(Start(m_bFonts));
        }
        ASSERT_TRUE(MarkDrawing(DrawingOf({Qr("Before", kLeftSymbol, "BEFORE"), c.failing, Qr("After", kRightSymbol, "AFTER")})));
        EXPECT_EQ("BEFORE", Read(kLeftSymbol, "QRCode"));
        EXPECT_TRUE(Strokes(kRightSymbol).empty()) << "the round ended before the last symbol";
        EXPECT_EQ((std::vector<std::string>{std::string("Marking stopped at Failing: ") + c.cause}),
                  Lines("Marking stopped"))
            << ::testing::PrintToString(m_pSession->m_LogLines);
        if (c.bBarsRead) {
            EXPECT_EQ("AB12", Read(kBarBox, "Code128"));
        }
    }
}

// A face the host downloads into the font folder of the file store is
// loaded at once and used by the next mark, by a text and by a barcode's
// human-readable text alike; before it, both fall back to the stroke font.
TEST_F(MarkedDrawingTest, ATrueTypeFontDownloadedOverTheFileChannelMarksTextsAndBarcodeTexts)
{
    ASSERT_TRUE(Start(true));
    const Bytes drawing =
        DrawingOf({Text("Caption", {{"TextCaption", "Dg"}, {"FontType", "0"}, {"TrueTypeFont", "DejaVu Sans Book"},
                                    {"TextFilled", "1"}, {"TextHeight", "0.3"}}),
                   Barcode("Code128", {{"BarcodeStyle", "7"}, {"BarcodeNumber", "AB12"},
                                       {"BarcodeTextFont", "DejaVu Sans Book"}})});
    ASSERT_TRUE(MarkDrawing(drawing));
    EXPECT_EQ(2u, Lines("Unable to find font DejaVu Sans Book.").size()) << ::testing::PrintToString(m_pSession->m_LogLines);
    const std::vector<Chain> fallbackText = Strokes(kTextBox2), fallbackBarText = TextStrokes();

    m_Root.MakeDir("/filestore/Talvex Fonts");  // the file store's font folder, as a head has it
    ASSERT_EQ(1u, m_pSession->Download("/Talvex Fonts/DejaVuSans.ttf", DejaVuSans()));
    ASSERT_TRUE(MarkDrawing(drawing));
    EXPECT_TRUE(Lines("Unable to find font").empty()) << ::testing::PrintToString(m_pSession->m_LogLines);
    EXPECT_TRUE(Lines("Marking stopped").empty()) << ::testing::PrintToString(m_pSession->m_LogLines);
    const std::vector<Chain> text = Strokes(kTextBox2);
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(SameStrokes(fallbackText, text)) << "the face, not the stroke font";
    EXPECT_EQ("AB12", Read(kBarBox, "Code128"));
    EXPECT_TRUE(TextUnderTheBars());
    EXPECT_FALSE(SameStrokes(fallbackBarText, TextStrokes())) << "the barcode's text in the face";
}

}  // namespace
