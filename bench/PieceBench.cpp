// One whole piece of a tracking line, as the mark session marks it: a
// drawing loaded from mark-file records holding a serial-number text, a
// date-code text, and a QR symbol (level M) and a Data Matrix symbol that
// both carry the serial's 30 bytes. Every piece advances the auto text and
// encodes both symbols anew through the real entities and the drawing's
// entity list; the packets go to an output that drops them. At 50 pieces a
// second the budget is 1 ms of one core per piece.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <memory>

#include "BenchDrawing.h"
#include "C2DBarcodeEntity.h"
#include "Device.h"
#include "DocumentLoader.h"
#include "EntityFactory.h"
#include "FontLoading.h"
#include "KvfWriter.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "PropertyIds.h"
#include "StrokeFontTable.h"
#include "TempRoot.h"
#include "TextRecords.h"

namespace {

// 30 bytes: the serial steps from its last digit.
const char kSerialStart[] = "TLV-LOT4711-SN0000000000000001";

// A stroke font of every printable character, each glyph a move and eight
// lines (about what a plain stroke letter takes), its shape from its code.
CKvfWriter BenchStrokeFont()
{
    CKvfWriter font("Bench");
    for (int code = ' '; code <= '~'; ++code) {
        std::vector<SKvfStroke> strokes = {{KVF_MOVE, 100, 0, 0, 0}};
        for (int i = 1; i <= 8; ++i)
            strokes.push_back({KVF_LINE, 100 + (code * 37 * i) % 800, (i * 125 + code * 11) % 1000, 0, 0});
        font.Add(SKvfGlyph{code, 1000, strokes});
    }
    return font;
}

Pairs Marked(Pairs more)
{
    Pairs p = {{"MarkObject", "1"}, {"Power", "50"}};
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

Pairs DigitText(const char* name, const char* caption, Pairs more)
{
    Pairs p = {{"ObjectName", name},   {"StrokeFont", "Bench"},  {"FontType", "1"},
               {"TextHeight", "0.1"},  {"TextWidth", "0.08"},     {"FixedToPosition", "0"},
               {"TextCaption", caption}};
    p.insert(p.end(), more.begin(), more.end());
    return Marked(p);
}

// A "2D BarCodeEntity" record in a half-inch box, its text the serial's.
Bytes SymbolRecord(int style, float left)
{
    const Pairs pairs = Marked({{"2DBarcodeStyle", std::to_string(style)},
                                {"QRErrorCorrectionLevel", "1"},
                                {"2DBarcodeText", kSerialStart},
                                {"AutoTextType", "7"},
                                {"FromEntity", "Serial"}});
    CMarkWriter w;
    w.Str("2D BarCodeEntity").U32(BARCODE2D_RECORD_MAGIC).U32(2).I32(4);
    w.F32(left).F32(-0.5f).F32(left + 0.5f).F32(-0.5f).F32(left + 0.5f).F32(0.0f).F32(left).F32(0.0f);
    w.I32(0).I32(0).I32(0).U32(1).Pairs(pairs);
    return w.m_Bytes;
}

Bytes PieceDrawing()
{
    const std::vector<SRecordPoint> serialBox = {{-1, 0.2f}, {1, 0.2f}, {1, 0.3f}, {-1, 0.3f}};
    const std::vector<SRecordPoint> dateBox = {{-1, 0.05f}, {0, 0.05f}, {0, 0.15f}, {-1, 0.15f}};
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Piece"}, {"MarkCount", "0"}});
    parts.entities = EntityList(
        {TextRecord(DigitText("Serial", kSerialStart, {{"AutoTextType", "1"}}), 1, serialBox),
         TextRecord(DigitText("Date", "x", {{"AutoTextType", "2"}, {"AssignDateFormat", "European Standard (DD.MM.YY)"}}),
                    1, dateBox),
         SymbolRecord(BARCODE2D_QR, -1.0f), SymbolRecord(BARCODE2D_DATA_MATRIX, 0.0f)});
    return Drawing(parts);
}

// What a piece must have marked: the serial's 30 bytes in both symbols.
bool PieceIsWhole(CDrawing& d, const CString& serial)
{
    int symbols = 0;
    for (int i = 0; i < d.m_EntityList.m_nEntities; ++i) {
        auto* e = dynamic_cast<C2DBarcodeEntity*>(d.m_EntityList.m_arrayEntity[i]);
        if (e && e->m_strText.m_iLength == 30 && strcmp(e->m_strText.m_pData, serial.m_pData) == 0)
            ++symbols;
    }
    return symbols == 2;
}

void BM_WholePiece(benchmark::State& state)
{
    CTempRoot root;
    g_Platform = 0;
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    RegisterTextEntityClass();
    Register2DBarcodeEntity();
    ClearFontTables();
    BenchStrokeFont().WriteTo(root, "/home/fonts/Bench.kvf");
    AddStrokeFontFile(CString("/home/fonts/Bench.kvf"), STROKE_LOCATION_HOME);
    {
        CMarkEngine engine;
        engine.SetFieldParams(nullptr);
        engine.m_pfnOutput = DiscardPackets;
        CDocumentLog log;
        SLoadResult r = LoadDrawing(log, PieceDrawing());
        CDrawing* d = r.pDrawing.get();
        if (r.iResult != 1 || !d || d->OnBeforeMarkSession() != 0) {
            state.SkipWithError("the drawing did not load");
        } else {
            engine.SetTracking(1);
            d->m_TrackingWindow.m_ptCorner1 = {-10, -10};
            d->m_TrackingWindow.m_ptCorner2 = {10, 10};
            const long before = engine.m_MarkBuffer.m_iPacketCount;
            CString serial;
            for (auto _ : state) {
                d->OnBeforeMarkPiece();
                if (d->m_EntityList.Mark(0, nullptr) != 0 || d->OnAfterMarkPiece() != 0)
                    state.SkipWithError("the piece was not marked");
                DiscardPackets(engine, 1, 0);
            }
            auto* text = AsTextFeature(d->m_EntityList.FindEntity(CString("Serial")));
            if (!text || !text->m_strText.m_pData || strcmp(text->m_strText.m_pData, kSerialStart) == 0 ||
                !PieceIsWhole(*d, text->m_strText))
                state.SkipWithError("the symbols do not carry the serial");
            state.counters["packets"] = benchmark::Counter(
                static_cast<double>(engine.m_MarkBuffer.m_iPacketCount - before), benchmark::Counter::kAvgIterations);
            for (int i = 0; i < d->m_EntityList.m_nEntities; ++i)
                if (auto* e = dynamic_cast<C2DBarcodeEntity*>(d->m_EntityList.m_arrayEntity[i]))
                    state.counters[e->m_i2DStyle == BARCODE2D_QR ? "qr_rows" : "dm_rows"] = e->m_nSymbolRows;
            engine.SetTracking(0);
            d->OnAfterMarkSession();
        }
    }
    ClearFontTables();
    RegisterEntityClass(ENTITY_CLASS_TEXT, nullptr);
    DevClose(fdXil);
    fdXil = -1;
}

}  // namespace

BENCHMARK(BM_WholePiece)->Unit(benchmark::kMicrosecond);
