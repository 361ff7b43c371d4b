// FC 3 reads of the end-of-mark block parsed from a ring and answered by
// the Modbus translator in process; the answers go to a discarding callback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "CCircBuffer.h"
#include "CSingleLock.h"
#include "CModbusParser.h"
#include "CModbusTranslator.h"

namespace {

int Discard(const void*, int iLength, int, int) { return iLength; }

const char kRequest[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 4, 0, 14};

struct SBridge {
    SBridge() : ring(16384, SEMKEY_BRIDGE_EXT_RING), parser(&translator) { translator.SetWriteCB(Discard); }
    CCircBuffer ring;
    CModbusTranslator translator;
    CModbusParser parser;
};

// Requests that arrive together: 1 for a master that waits for each
// answer, more for one that keeps requests in flight. Only the parse and
// the answer are timed: filling the ring is the peer thread's work.
void BM_ModbusEndOfMarkReads(benchmark::State& state)
{
    SBridge bridge;
    const int kBurst = static_cast<int>(state.range(0));
    char burst[64 * 12];
    for (int i = 0; i < kBurst; ++i)
        memcpy(burst + 12 * i, kRequest, sizeof(kRequest));
    for (auto _ : state) {
        int n = 12 * kBurst;
        bridge.ring.Write(burst, &n);
        const auto start = std::chrono::steady_clock::now();
        bridge.parser.Parse(&bridge.ring);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ModbusEndOfMarkReads)->Arg(1)->Arg(64)->UseManualTime();

// The same with the peer thread's ring write timed too, one request at a time.
void BM_ModbusEndOfMarkReadsWithRingWrite(benchmark::State& state)
{
    SBridge bridge;
    for (auto _ : state) {
        int n = sizeof(kRequest);
        bridge.ring.Write(kRequest, &n);
        bridge.parser.Parse(&bridge.ring);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModbusEndOfMarkReadsWithRingWrite);

}  // namespace

BENCHMARK_MAIN();
