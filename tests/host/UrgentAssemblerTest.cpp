// Reassembly of one urgent source: messages split anywhere, several in one
// read, refused table sizes, and the end of a read after an abort.
#include <gtest/gtest.h>

#include <vector>

#include "HostClient.h"
#include "HostProtocol.h"
#include "UrgentAssembler.h"

namespace {

// Passed to Feed as the context pointer, so one SSeen gathers what several Feed calls deliver.
struct SSeen {
    std::vector<Bytes> messages;
    int stopAfter = -1;  // the handler drops the rest of the read here
};

bool Collect(void* pContext, unsigned char* p, int n)
{
    SSeen* seen = static_cast<SSeen*>(pContext);
    seen->messages.emplace_back(p, p + n);
    // The cast keeps the comparison signed: with the default -1 no count is equal, so the handler
    // goes on through every message.
    return static_cast<int>(seen->messages.size()) != seen->stopAfter;
}

// The tail's length is not written for the caller: a test that adds a name passes its length as
// word2 itself.
Bytes Data(uint16_t code, uint32_t word1, uint32_t word2, const std::string& tail = "")
{
    Bytes m;
    AppendU16(&m, DATA_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU32(&m, word1);
    AppendU32(&m, word2);
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
}

// The declared total and the real size are separate so that a case can make them disagree, as
// Table(4, 8) does. Keep bytes at 8 or more, or resize cuts into the header.
Bytes Table(uint16_t total, size_t bytes)
{
    Bytes t;
    AppendU16(&t, PARAM_MAGIC_NUM);
    AppendU16(&t, PARAM_CODE_GET);
    AppendU16(&t, 0);
    AppendU16(&t, total);
    t.resize(bytes, 0x41);
    return t;
}

// Each part is scrambled by itself, because the assembler unscrambles each message from its own
// first byte; scrambling the joined bytes in one go would not match that.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) {
        Bytes s = CHostClient::Scrambled(p);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// The last piece is whatever remains. A piece of 0 would never advance the loop.
void FeedInPieces(CUrgentAssembler* pAssembler, const Bytes& stream, size_t piece, SSeen* pSeen)
{
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        pAssembler->Feed(stream.data() + at, static_cast<int>(n), Collect, pSeen);
    }
}

TEST(UrgentAssemblerTest, MessagesSplitAnywhereAreWholeAndInOrder)
{
    // The explicit length 7 keeps the zero byte and "abc" after it; a plain literal would end at
    // "Tal".
    const Bytes name = Data(DATA_CODE_GET_SYSTEM_PARAM, 0, 7, std::string("Tal\0abc", 7));
    const Bytes table = Table(30, 30);
    const Bytes stream = Join({Data(DATA_CODE_GET_UPTIME, 0, 0), name, table, Data(DATA_CODE_GET_HEAD_STATUS, 1, 2)});
    // The stream is 12 + 19 + 30 + 12 = 73 bytes: 1 splits every field, 12 ends exactly on the
    // first message, 13 takes one byte of the next, and 1000 delivers all in one read.
    for (size_t piece : {1, 3, 5, 12, 13, 20, 1000}) {
        SCOPED_TRACE(piece);
        CUrgentAssembler assembler;
        SSeen seen;
        FeedInPieces(&assembler, stream, piece, &seen);
        ASSERT_EQ(4u, seen.messages.size());
        EXPECT_EQ(Data(DATA_CODE_GET_UPTIME, 0, 0), seen.messages[0]);
        EXPECT_EQ(name, seen.messages[1]) << "a name is bounded by its message";
        EXPECT_EQ(table, seen.messages[2]) << "each message unscrambled from its own first byte";
        EXPECT_EQ(Data(DATA_CODE_GET_HEAD_STATUS, 1, 2), seen.messages[3]);
        EXPECT_EQ(0, assembler.Held());
    }
}

TEST(UrgentAssemblerTest, RefusedFormsResetAndTheStreamGoesOn)
{
    const struct {
        const char* name;
        Bytes stream;
        size_t delivered;  // whole messages handed on
    } cases[] = {
        {"a table above 8192 is read through", Join({Table(9000, 9000), Data(DATA_CODE_GET_UPTIME, 0, 0)}), 1},
        {"a table below 8 ends the read", Join({Table(4, 8), Data(DATA_CODE_GET_UPTIME, 0, 0)}), 0},
        {"a wrong magic skips 12 bytes", Join({Bytes(12, 0x55), Data(DATA_CODE_GET_UPTIME, 0, 0)}), 1},
        {"a name longer than a message is skipped",
         Join({Data(DATA_CODE_GET_SYSTEM_PARAM, 0, 9000, std::string(9000, 'n')), Data(DATA_CODE_GET_UPTIME, 0, 0)}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CUrgentAssembler assembler;
        SSeen seen;
        // At 2000 bytes a read, the 9000-byte table spans five reads, the last holding its final
        // 1000 bytes and the 12-byte request. The short table's 20 bytes fit one read, so its
        // request is lost with it.
        FeedInPieces(&assembler, c.stream, 2000, &seen);
        EXPECT_EQ(c.delivered, seen.messages.size());
        EXPECT_EQ(0, assembler.Held());
        SSeen after;
        const Bytes next = Join({Data(DATA_CODE_GET_HEAD_STATUS, 0, 0)});
        assembler.Feed(next.data(), static_cast<int>(next.size()), Collect, &after);
        EXPECT_EQ(1u, after.messages.size()) << "the next read is framed from its first byte";
    }
}

TEST(UrgentAssemblerTest, AHandlerThatStopsDropsTheRestOfItsRead)
{
    const Bytes stream = Join({Data(DATA_CODE_ABORT_MARK, 0, 0), Data(DATA_CODE_GET_UPTIME, 0, 0)});
    CUrgentAssembler assembler;
    SSeen seen;
    // Collect returns false on the first message, so the second request of the same 24-byte read
    // is neither delivered nor held.
    seen.stopAfter = 1;
    assembler.Feed(stream.data(), static_cast<int>(stream.size()), Collect, &seen);
    EXPECT_EQ(1u, seen.messages.size());
    EXPECT_EQ(0, assembler.Held());
}

}  // namespace
