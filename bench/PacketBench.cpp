// Packet generation: the benchmark drawing marked into the packet buffer
// with an output that drops what it is handed, reported in packets per
// second. A servo link of 100 000 points per second is the rate to beat
// many times over.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

#include "BenchDrawing.h"
#include "BenchRoot.h"
#include "Device.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "SysPath.h"

namespace {

void BM_PacketGeneration(benchmark::State& state)
{
    CBenchRoot root;
    g_Platform = 0;
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    {
        CMarkEngine engine;
        engine.SetFieldParams(nullptr);
        engine.m_pfnOutput = DiscardPackets;
        int64_t packets = 0;
        for (auto _ : state) {
            engine.m_MarkBuffer.m_iPacketCount = 0;
            MarkBenchDrawing(engine);
            DiscardPackets(engine, 1, 0);
            packets += engine.m_MarkBuffer.m_iPacketCount;
        }
        state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
        state.counters["per_drawing"] =
            benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
    }
    DevClose(fdXil);
    fdXil = -1;
}

}  // namespace

BENCHMARK(BM_PacketGeneration)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
