// FC 3 reads of the end-of-mark block parsed from a ring and answered by
// the Modbus translator in process; the answers go to a discarding callback.
#include <benchmark/benchmark.h>

#include <cstring>

#include "CCircBuffer.h"
#include "CSingleLock.h"
#include "CModbusParser.h"
#include "CModbusTranslator.h"

namespace {

int Discard(const void*, int iLength, int, int) { return iLength; }

void BM_ModbusEndOfMarkReads(benchmark::State& state)
{
    CCircBuffer ring(16384, SEMKEY_BRIDGE_EXT_RING);
    CModbusTranslator translator;
    translator.SetWriteCB(Discard);
    CModbusParser parser(&translator);
    // Requests that arrive together: 1 for a master that waits for each
    // answer, more for one that keeps requests in flight.
    const int kBurst = static_cast<int>(state.range(0));
    char burst[64 * 12];
    const char request[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 4, 0, 14};
    for (int i = 0; i < kBurst; ++i)
        memcpy(burst + 12 * i, request, sizeof(request));
    for (auto _ : state) {
        int n = 12 * kBurst;
        ring.Write(burst, &n);
        parser.Parse(&ring);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ModbusEndOfMarkReads)->Arg(1)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
