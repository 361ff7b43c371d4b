// The Data Matrix kit's choice of square against libdmtx's best-scheme search (what the
// kit used for every size before): over many random texts of the entity's lengths the
// kit's symbol is at most one size larger, and almost always no larger.
#include "dm_internal.h"
#include "matrixcode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kSquares[] = {10, 12, 14, 16, 18, 20, 22, 24, 26, 32, 36, 40, 44, 48, 52, 64, 72, 80, 88, 96, 104, 120, 132, 144};

int SquareIndex(int side) {
    const int* end = std::end(kSquares);
    const int* at = std::find(std::begin(kSquares), end, side);
    return at == end ? -1 : static_cast<int>(at - std::begin(kSquares));
}

enum Kind { kDigitText, kCapitalText, kHighByteText, kLowerText, kMixedText, kKinds };
const char* const kKindNames[kKinds] = {"digits", "capitals", "bytes above 0x7F", "lower case", "mixed runs"};

char RandomChar(std::mt19937& rng, int kind) {
    switch (kind) {
    case kDigitText: return static_cast<char>('0' + rng() % 10);
    case kCapitalText: return static_cast<char>('A' + rng() % 26);
    case kHighByteText: return static_cast<char>(0x80 + rng() % 128);
    default: return static_cast<char>('a' + rng() % 26);
    }
}

// Lengths spread evenly on a log scale from 1 to the entity's 1000 bytes, so that short
// texts, where one codeword decides the size, are well represented. Mixed texts are runs
// of 1 to 12 characters of the four kinds.
std::string RandomText(std::mt19937& rng, int kind) {
    std::uniform_real_distribution<double> logLength(0.0, std::log(1000.0));
    const int len = std::max(1, static_cast<int>(std::exp(logLength(rng))));
    std::string s;
    while (static_cast<int>(s.size()) < len) {
        const int runKind = kind == kMixedText ? static_cast<int>(rng() % 4) : kind;
        const int run = kind == kMixedText ? 1 + static_cast<int>(rng() % 12) : len;
        for (int i = 0; i < run && static_cast<int>(s.size()) < len; ++i) s.push_back(RandomChar(rng, runKind));
    }
    return s;
}

// Side of libdmtx's best-scheme square; 0 when it fits none.
int LibdmtxSide(const std::string& text) {
    std::vector<uint8_t> modules(MC_DM_MODULE_BYTES);
    int request = 0, rows = 0, cols = 0;
    if (!mc::dm_size_request(0, 0, request)) return 0;
    if (mc::dm_encode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), request,
                      mc::DmScheme::Best, rows, cols, modules.data()) != 0)
        return 0;
    return rows;
}

// The search is slow (some ms for a long text); it runs on a few threads.
std::vector<int> LibdmtxSides(const std::vector<std::string>& texts) {
    std::vector<int> sides(texts.size());
    const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (size_t i = w; i < texts.size(); i += workers) sides[i] = LibdmtxSide(texts[i]);
        });
    for (std::thread& t : threads) t.join();
    return sides;
}

int KitSide(const std::string& text) {
    std::vector<uint8_t> modules(MC_DM_MODULE_BYTES);
    IDM_Data_Matrix rec{0, 0, modules.data()};
    if (IDM_enc_complete(1, MC_DM_ECC200, 0, 0, 0, 1, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()), &rec) != 0)
        return 0;
    return rec.rows == rec.cols ? rec.rows : -1;
}

}  // namespace

TEST(DmKitSize, NoLargerThanTheBestSchemeSearch) {
    constexpr int kTexts = 10000;
    std::mt19937 rng(37);
    std::vector<std::string> texts;
    std::vector<int> kinds;
    for (int i = 0; i < kTexts; ++i) {
        kinds.push_back(i % kKinds);
        texts.push_back(RandomText(rng, kinds.back()));
    }
    const std::vector<int> reference = LibdmtxSides(texts);

    int same[kKinds] = {}, smaller[kKinds] = {}, oneLarger[kKinds] = {};
    for (int i = 0; i < kTexts; ++i) {
        const std::string label = kKindNames[kinds[i]] + std::string(", ") + std::to_string(texts[i].size()) + " bytes";
        ASSERT_GT(reference[i], 0) << label << ": libdmtx fits none";
        const int side = KitSide(texts[i]);
        ASSERT_GT(side, 0) << label << ": not encoded as a square";
        const int steps = SquareIndex(side) - SquareIndex(reference[i]);
        ASSERT_LE(steps, 1) << label << ": " << side << " against " << reference[i];
        (steps == 0 ? same : steps < 0 ? smaller : oneLarger)[kinds[i]]++;
    }
    int noLarger = 0;
    for (int k = 0; k < kKinds; ++k) {
        noLarger += same[k] + smaller[k];
        std::printf("%-17s same %4d, smaller %4d, one size larger %4d\n", kKindNames[k], same[k], smaller[k],
                    oneLarger[k]);
    }
    EXPECT_GE(noLarger, kTexts * 99 / 100);
}
