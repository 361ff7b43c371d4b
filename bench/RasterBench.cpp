// Raster rows of 2000 pixels at 300 dpi and 100 inches per second through
// the dot and run workers into the packet buffer, the output dropping what
// it is handed, reported in pixels per second. The servo takes at most one
// dot per 5 microseconds (200 000 pixels per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BenchDrawing.h"
#include "BenchRoot.h"
#include "Device.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "RasterMarker.h"
#include "SysPath.h"

namespace {

enum { PIXELS = 2000, DPI = 300, SPEED_WORD = 10000 };

void MarkRows(benchmark::State& state, uint16_t mode)
{
    CBenchRoot root;
    g_Platform = 0;
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    {
        CMarkEngine engine;
        // A 6.7-inch row fits the field at 35 percent.
        tagFIELDPARAMS field = DefaultFieldParams();
        field.wFlags = FIELDFLAG_FINE_SCALE;
        field.wScaleX = field.wScaleY = 3500;
        engine.SetFieldParams(&field);
        engine.m_pfnOutput = DiscardPackets;
        tagSERVOPARAMS params = {};
        params.wVelocity = SPEED_WORD;
        params.wJumpVelocity = SPEED_WORD;
        params.wMode = mode;
        params.wPower = 3000;
        // A grey ramp; as 1-bit rows, alternating runs of a few pixels.
        std::vector<unsigned char> row(PIXELS);
        for (int i = 0; i < PIXELS; ++i)
            row[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7);
        CRasterMarker marker(&engine, params, DPI, 2000, 0, 0, nullptr);
        int64_t pixels = 0, line = 0;
        engine.m_MarkBuffer.m_iPacketCount = 0;
        for (auto _ : state) {
            float y = -0.5f + static_cast<float>(line++ % 300) / DPI;
            benchmark::DoNotOptimize(marker.MarkRow(-3.3f, y, row.data(), PIXELS));
            pixels += PIXELS;
        }
        DiscardPackets(engine, 1, 0);
        state.counters["packets_per_row"] = benchmark::Counter(
            static_cast<double>(engine.m_MarkBuffer.m_iPacketCount) / static_cast<double>(state.iterations()));
        state.counters["pixels"] = benchmark::Counter(static_cast<double>(pixels), benchmark::Counter::kIsRate);
    }
    DevClose(fdXil);
    fdXil = -1;
}

void BM_RowDotsGrey(benchmark::State& state) { MarkRows(state, RASTER_DOTS | RASTER_GREY); }
void BM_RowDots(benchmark::State& state) { MarkRows(state, RASTER_DOTS); }
void BM_RowPlain(benchmark::State& state) { MarkRows(state, 0); }

}  // namespace

BENCHMARK(BM_RowDotsGrey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowDots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowPlain)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
