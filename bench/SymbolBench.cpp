// The 2D symbols of one piece on a tracking line: a QR symbol (level M) and
// a Data Matrix symbol of the same 30 bytes from the serial number, encoded
// anew and drawn for every piece, packets to an output that drops them. At
// 50 pieces a second a piece has 20 ms; the budget for its symbols is 1 ms
// of one core. The Data Matrix kit's own encoding is measured alone too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>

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

}  // namespace

BENCHMARK(BM_SymbolsPerPiece)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataMatrixKitEncoding)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
