// The packet benchmark's drawing, counted: what the dropping output counts
// is what the servo receives, most of it marked micro-vectors, and making
// it allocates nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "BenchDrawing.h"
#include "GeneratorTestTools.h"

namespace {

std::atomic<long> g_lAllocations{0};
std::atomic<bool> g_bCountAllocations{false};

}  // namespace

// Every allocation of this test program passes here.
void* operator new(std::size_t size)
{
    if (g_bCountAllocations)
        ++g_lAllocations;
    void* p = malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// The replacement new above takes its blocks from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

class CDrawingPacketsTest : public CGeneratorTest {};

TEST_F(CDrawingPacketsTest, ServoReceivesWhatTheBenchmarkCounts)
{
    MarkBenchDrawing(*m_pEngine);
    std::vector<SPacketView> sent = Taken();
    // 221 inches of marked lines and arcs, a packet per 0.005 inch or less.
    EXPECT_GE(MarkedVectors(sent).size(), 44000u);
    EXPECT_EQ(0, m_pEngine->m_bAborting);

    m_pEngine.reset();
    DevClose(fdXil);
    fdXil = -1;
    CMarkEngine& e = MakeEngine(DESK_BUILD);
    e.SetFieldParams(nullptr);
    e.m_pfnOutput = DiscardPackets;
    e.m_MarkBuffer.m_iPacketCount = 0;
    g_lAllocations = 0;
    g_bCountAllocations = true;
    MarkBenchDrawing(e);
    DiscardPackets(e, 1, 0);
    g_bCountAllocations = false;
    EXPECT_EQ(static_cast<int>(sent.size()), e.m_MarkBuffer.m_iPacketCount);
    EXPECT_EQ(0, g_lAllocations.load());
}

}  // namespace
