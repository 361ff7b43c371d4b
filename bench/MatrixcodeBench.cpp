// libmatrixcode against Debian's libqrencode: the same fixed texts of 30, 200 and 1000
// bytes, QR model 2, level M, automatic segmentation and automatic mask choice.
#include "matrixcode.h"

#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A fixed, mixed text of n bytes: words, digits, upper-case codes, punctuation.
std::string FixedText(size_t n) {
    static const char kBase[] =
        "Talvex marking head, lot 2024-118 / SN 00471193 / PART K7-ABX-552 ; "
        "https://example.invalid/trace?id=8837261&line=4 ; operator shift B, "
        "batch QC PASSED 99.7% ; ";
    std::string s;
    while (s.size() < n) s += kBase;
    s.resize(n);
    return s;
}

struct Input {
    std::string text;                // NUL-terminated for libqrencode
    std::vector<unsigned char> call; // header "MA," and the text, for QRmain
};

const Input& GetInput(size_t n) {
    static Input inputs[3];
    const int i = n == 30 ? 0 : n == 200 ? 1 : 2;
    if (inputs[i].text.empty()) {
        inputs[i].text = FixedText(n);
        std::string h = "MA," + inputs[i].text;
        inputs[i].call.assign(h.begin(), h.end());
    }
    return inputs[i];
}

void BM_matrixcode(benchmark::State& state) {
    const Input& in = GetInput(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> buf = in.call;
    for (auto _ : state) {
        int r = QRmain(MC_MODEL_QR2, buf.data(), static_cast<int>(buf.size()));
        if (r != 0) {
            state.SkipWithError("QRmain failed");
            break;
        }
        benchmark::DoNotOptimize(Csize);
        benchmark::DoNotOptimize(mcell[0]);
        benchmark::ClobberMemory();
    }
    state.counters["side"] = Csize;
}

void BM_qrencode(benchmark::State& state) {
    const Input& in = GetInput(static_cast<size_t>(state.range(0)));
    int width = 0;
    for (auto _ : state) {
        QRcode* q = QRcode_encodeString(in.text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
        if (!q) {
            state.SkipWithError("QRcode_encodeString failed");
            break;
        }
        width = q->width;
        benchmark::DoNotOptimize(q->data[0]);
        QRcode_free(q);
    }
    state.counters["side"] = width;
}

}  // namespace

BENCHMARK(BM_matrixcode)->Arg(30)->Arg(200)->Arg(1000);
BENCHMARK(BM_qrencode)->Arg(30)->Arg(200)->Arg(1000);

BENCHMARK_MAIN();
