/*
 * Checks a log that keeps lines as text in a ring of buffers and passes those within a level
 * threshold to a send callback. The fixture installs Capture, which records the messages in the
 * global g_Sent, while LogText reads the stored text back, so a test can compare what was sent
 * with what was kept. The threaded test uses its own log and an atomic counter instead, because
 * g_Sent has no lock. The last test reaches a log through the global pointer g_pMarkLog.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CString.h"
#include "MarkLogFile.h"
#include "general.h"

namespace {

struct SSent {
    std::vector<unsigned char> bytes;
    int urgent;
    int toBridge;
};
std::vector<SSent> g_Sent;

// Copies the bytes, so that a test can look at a message after WriteToLog has returned.
int Capture(const void* buf, int len, int urgent, int toBridge)
{
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    g_Sent.push_back(SSent{std::vector<unsigned char>(p, p + len), urgent, toBridge});
    return len;
}

// GetLogText hands over a block that the caller must free. The string is built from the reported
// size, not from a terminator.
std::string LogText(CMarkLogFile& log)
{
    int size = -1;
    char* text = log.GetLogText(&size);
    std::string s(text, size);
    free(text);
    return s;
}

class MarkLogTest : public ::testing::Test {
protected:
    // g_Sent is global and outlives a test, so it is cleared before the new log can send.
    void SetUp() override { g_Sent.clear(); m_Log.SetSendCallback(Capture); }
    CMarkLogFile m_Log{8, 8};
};

TEST_F(MarkLogTest, LevelDecidesWhatGoesToTheHost)
{
    // The starting threshold is 2 and includes its own level: 0 and 2 go out, 3 and 4 do not, and
    // a send argument of 0 holds back even level 0. WriteToLog returns 1 for a line sent, not the
    // length the callback returned.
    struct Case {
        int level;
        int send;
        size_t messages;
    } cases[] = {{0, 1, 1}, {2, 1, 1}, {3, 1, 0}, {4, 1, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        g_Sent.clear();
        EXPECT_EQ(c.messages == 1 ? 1 : 0, m_Log.WriteToLog(c.level, CString("X"), c.send));
        EXPECT_EQ(c.messages, g_Sent.size()) << "level " << c.level << " send " << c.send;
    }
    EXPECT_EQ("X\nX\nX\nX\nX\n", LogText(m_Log)) << "every line is stored";
}

TEST_F(MarkLogTest, HostLineBytes)
{
    m_Log.WriteToLog(1, CString("X"), 1);
    ASSERT_EQ(1u, g_Sent.size());
    // A 20-byte file header and then the text. The length at offset 10 is 2 because the closing
    // zero after 'X' is counted, which makes 22 bytes in all.
    const std::vector<unsigned char> expected = {'S', '4', 12, 0, 0, 0, 0, 0, 1, 0, 2, 0,
                                                 1,   0,   0,  0, 0, 0, 0, 0, 'X', 0};
    EXPECT_EQ(expected, g_Sent[0].bytes);
    EXPECT_EQ(0, g_Sent[0].urgent);
    EXPECT_EQ(1, g_Sent[0].toBridge);
}

TEST_F(MarkLogTest, SetLogLevelReturnsTheOldOne)
{
    EXPECT_EQ(2, m_Log.SetLogLevel(4));
    m_Log.WriteToLog(4, CString("now sent"), 1);
    EXPECT_EQ(1u, g_Sent.size());
}

TEST_F(MarkLogTest, FreshLogIsEmptyAndLinesPackWithNewlines)
{
    // Starts at -1 so that the 0 below must come from GetLogText. Even an empty log gives a block
    // to free.
    int size = -1;
    char* text = m_Log.GetLogText(&size);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0, size);
    free(text);
    m_Log.WriteToLog(9, CString("a"), 0);
    m_Log.WriteToLog(9, CString("bc"), 0);
    EXPECT_EQ("a\nbc\n", LogText(m_Log));
}

TEST_F(MarkLogTest, RingDropsTheOldestBuffer)
{
    // Each line fills most of a buffer, so every line starts the next one.
    std::string big(5000, 'a');
    // A line takes 5001 bytes with its newline, and two would need 10002 of a buffer's 8192. Nine
    // lines therefore want nine buffers, and the ninth takes over the first of the eight.
    for (int i = 0; i < 9; ++i) {
        big[0] = static_cast<char>('0' + i);
        m_Log.WriteToLog(9, CString(big.c_str()), 0);
    }
    std::string text = LogText(m_Log);
    EXPECT_EQ(8u * 5001u, text.size());
    EXPECT_EQ('1', text[0]) << "line 0 was in the buffer that came round again";
    EXPECT_EQ('8', text[7 * 5001]);
}

TEST_F(MarkLogTest, ALineLongerThanABufferIsCutNotOverrun)
{
    // Two buffers of 1024 bytes: the long line keeps 1023 characters, which leaves one byte for
    // its newline, and "next" goes into the other buffer.
    CMarkLogFile small(1, 2);
    std::string huge(3000, 'z');
    small.WriteToLog(9, CString(huge.c_str()), 0);
    small.WriteToLog(9, CString("next"), 0);
    std::string text = LogText(small);
    EXPECT_EQ(std::string(1023, 'z') + "\nnext\n", text);
}

std::atomic<int> g_SentLines(0);

int CountSent(const void*, int, int, int)
{
    g_SentLines.fetch_add(1);
    return 0;
}

// The line a writer makes: who and which, padded to 100-150 characters.
std::string WriterLine(int writer, int seq)
{
    std::string line = "w" + std::to_string(writer) + "-" + std::to_string(seq) + "-";
    // The length and the fill letter follow from the two numbers in the prefix, so the check at
    // the end can rebuild a line from its prefix and notice any foreign or missing byte.
    line.resize(100 + static_cast<size_t>(seq % 51), static_cast<char>('a' + writer));
    return line;
}

// The host parser and the marking thread write at once while the log sender
// reads: every stored line stays whole and nothing is written past the ring.
TEST(MarkLogThreadsTest, TwoWritersAndAReaderKeepEveryLineWhole)
{
    CMarkLogFile log(8, 8);
    g_SentLines = 0;
    log.SetSendCallback(CountSent);
    const int kLines = 20000;
    std::atomic<bool> bWriting(true);
    auto writer = [&log](int id) {
        // Odd lines ask to be sent and have level 1 or 3. Level 1 passes each threshold the reader
        // sets, which run from 1 to 3.
        for (int seq = 0; seq < kLines; ++seq)
            log.WriteToLog(seq % 4, CString(WriterLine(id, seq).c_str()), seq % 2);
    };
    std::thread reader([&] {
        while (bWriting) {
            int size = 0;
            free(log.GetLogText(&size));
            log.SetLogLevel(1 + size % 3);  // never 0: some lines must be sent
        }
    });
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();
    // The reader runs until both writers are done and is joined before the final read, so the text
    // checked below no longer changes.
    bWriting = false;
    reader.join();

    std::string text = LogText(log);
    EXPECT_LE(text.size(), 8u * 8192u);
    // A buffer may close with almost a line's room unused, and the newest may have just been
    // started, hence seven buffers less eight lines: 57344 - 1200 = 56144 bytes. At 151 bytes a
    // line at most, that is still more than 300 lines.
    EXPECT_GT(text.size(), 7u * 8192u - 8u * 150u) << "the ring is full after so many lines";
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        int writerId = -1, seq = -1;
        ASSERT_EQ(2, sscanf(line.c_str(), "w%d-%d-", &writerId, &seq)) << line;
        ASSERT_EQ(WriterLine(writerId, seq), line);
    }
    EXPECT_GT(lines, 300);
    EXPECT_GT(g_SentLines.load(), 0);
}

TEST(WriteMarkLogTest, GoesThroughTheProgramsLog)
{
    CMarkLogFile log(8, 8);
    WriteMarkLog(0, FALSE, "before");  // no log yet: nothing happens
    g_pMarkLog = &log;
    WriteMarkLog(3, FALSE, "Field out of bounds");
    // Cleared before log goes out of scope, so the global does not point at a dead object.
    g_pMarkLog = nullptr;
    EXPECT_EQ("Field out of bounds\n", LogText(log));
}

}  // namespace
