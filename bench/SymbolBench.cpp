// The 2D symbols of one piece on a tracking line: a QR symbol (level M) and
// a Data Matrix symbol of the same 30 bytes from the serial number, encoded
// anew and drawn for every piece, packets to an output that drops them. At
// 50 pieces a second a piece has 20 ms; the budget for its symbols is 1 ms
// of one core. The Data Matrix kit's own encoding is measured alone too, and
// side by side with zint's own encoder on the same texts.
#include <benchmark/benchmark.h>
#include <zint.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "BenchDrawing.h"
#include "BenchRoot.h"
#include "C2DBarcodeEntity.h"
#include "Device.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "matrixcode.h"

namespace {

// The piece's data: 30 bytes carrying the serial number.
void PieceData(long serial, char (&text)[31])
{
    // The serial's last 16 digits: the text stays 30 bytes.
    snprintf(text, sizeof(text), "TLV-LOT4711-SN%016lu", static_cast<unsigned long>(serial) % 10000000000000000UL);
}

void Place(C2DBarcodeEntity& e, int style, float left)
{
    e.m_i2DStyle = style;
    e.m_iECCLevel = 1;  // M
    e.m_fMinX = left;
    e.m_fMinY = 0;
    e.m_fMaxX = left + 0.5f;
    e.m_fMaxY = 0.5f;
    e.m_MarkProps.iMarkPasses = 1;
}

void BM_SymbolsPerPiece(benchmark::State& state)
{
    CBenchRoot root;
    g_Platform = 0;
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    {
        CMarkEngine engine;
        engine.SetFieldParams(nullptr);
        engine.m_pfnOutput = DiscardPackets;
        C2DBarcodeEntity qr, dm;
        Place(qr, BARCODE2D_QR, -1.0f);
        Place(dm, BARCODE2D_DATA_MATRIX, 0.0f);
        long serial = 1;
        char text[31];
        for (auto _ : state) {
            PieceData(serial++, text);
            qr.m_strText = text;
            dm.m_strText = text;
            if (qr.DrawTranslated() != 0 || dm.DrawTranslated() != 0)
                state.SkipWithError("a symbol was not drawn");
            DiscardPackets(engine, 1, 0);
        }
        state.counters["dm_rows"] = dm.m_nSymbolRows;
    }
    DevClose(fdXil);
    fdXil = -1;
}

void BM_DataMatrixKitEncoding(benchmark::State& state)
{
    IDM_Data_Matrix* rec = static_cast<IDM_Data_Matrix*>(calloc(1, sizeof(IDM_Data_Matrix)));
    rec->modules = static_cast<unsigned char*>(calloc(1, 2738));
    long serial = 1;
    char text[31];
    for (auto _ : state) {
        PieceData(serial++, text);
        if (IDM_self_test() != 0 ||
            IDM_enc_complete(0, 26, 0, 0, 0, 0, reinterpret_cast<const unsigned char*>(text), 30, rec) != 0)
            state.SkipWithError("not encoded");
    }
    state.counters["rows"] = rec->rows;
    free(rec->modules);
    free(rec);
}

enum { kDigitText, kCapitalText, kSerialText };

// Texts of one length and kind that differ from piece to piece (the serial's
// digits, as letters for capitals), made before the timed loop.
std::vector<std::string> SideBySideTexts(int len, int kind)
{
    std::vector<std::string> texts;
    for (long serial = 1; serial <= 64; ++serial) {
        char piece[31];
        PieceData(serial * 7919, piece);
        std::string one = piece;
        if (kind != kSerialText) {
            one = one.substr(14);  // the 16 digits
            if (kind == kCapitalText)
                for (char& c : one)
                    c = static_cast<char>('A' + (c - '0'));
        }
        std::string text;
        while (static_cast<int>(text.size()) < len)
            text += one;
        text.resize(static_cast<size_t>(len));
        texts.push_back(text);
    }
    return texts;
}

void BM_DataMatrixKitSideBySide(benchmark::State& state, int len, int kind)
{
    const std::vector<std::string> texts = SideBySideTexts(len, kind);
    std::vector<unsigned char> modules(MC_DM_MODULE_BYTES);
    IDM_Data_Matrix rec{0, 0, modules.data()};
    size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        if (IDM_self_test() != 0 || IDM_enc_complete(1, MC_DM_ECC200, 0, 0, 0, 1,
                                                     reinterpret_cast<const unsigned char*>(text.data()),
                                                     static_cast<int>(text.size()), &rec) != 0)
            state.SkipWithError("not encoded");
    }
    state.counters["rows"] = rec.rows;
}

// zint as its own callers use it: one symbol cleared for each text.
void BM_DataMatrixZintSideBySide(benchmark::State& state, int len, int kind)
{
    const std::vector<std::string> texts = SideBySideTexts(len, kind);
    zint_symbol* symbol = ZBarcode_Create();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        ZBarcode_Clear(symbol);
        symbol->symbology = BARCODE_DATAMATRIX;
        symbol->input_mode = DATA_MODE;
        symbol->option_3 = DM_SQUARE;
        if (ZBarcode_Encode(symbol, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) >=
            ZINT_ERROR)
            state.SkipWithError("not encoded");
    }
    state.counters["rows"] = symbol->rows;
    ZBarcode_Delete(symbol);
}

// Each text's kit case and zint case run one after the other, so that both
// see the same load of the machine.
const bool s_SideBySideRegistered = [] {
    const char* const kinds[] = {"digits", "capitals", "serial"};
    for (int len : {30, 200, 1000})
        for (int kind : {kDigitText, kCapitalText, kSerialText}) {
            const std::string name = "BM_DataMatrixSideBySide/" + std::to_string(len) + "/" + kinds[kind];
            benchmark::RegisterBenchmark((name + "/kit").c_str(), BM_DataMatrixKitSideBySide, len, kind)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((name + "/zint").c_str(), BM_DataMatrixZintSideBySide, len, kind)
                ->Unit(benchmark::kMicrosecond);
        }
    return true;
}();

}  // namespace

BENCHMARK(BM_SymbolsPerPiece)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataMatrixKitEncoding)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
