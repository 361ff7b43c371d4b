/*
 * Exercises a byte ring, the semaphore lock that goes with a key, and the scrambler for message
 * buffers. The ring tests fill, wrap and drain a CCircBuffer and check that a refused call leaves
 * the held bytes as they were. The lock tests open several CSingleLock objects on one key and look
 * at one through another, across threads and across a forked process with another root. Some tests
 * read members such as m_iMask and m_semID directly, so a change to those fields reaches this code
 * too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <climits>
#include <numeric>
#include <thread>
#include <signal.h>
#include <string>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CCircBuffer.h"
#include "CSingleLock.h"
#include "Log.h"
#include "Platform.h"
#include "Scrambler.h"
#include "SysPath.h"
#include "TempRoot.h"

namespace {

const unsigned short kKey = 14941;

// The temporary root matters here: the system semaphore key depends on the root as well as on
// kKey, so a test does not meet the semaphores of a head running under another root.
class RingTest : public CTempRootTest {};

TEST_F(RingTest, FullRingRefusesTheNextByteUntilARead)
{
    CCircBuffer ring(16384, kKey);
    // A ring of 16384 holds 16383 bytes. One place stays free, since with a full ring the read and
    // write indices would otherwise be equal, as they are in an empty one.
    std::vector<char> data(16383, 'x');
    int len = static_cast<int>(data.size());
    ASSERT_TRUE(ring.Write(data.data(), &len));
    EXPECT_EQ(16383, ring.GetCount());
    int one = 1;
    EXPECT_FALSE(ring.Write("y", &one));
    char c;
    ASSERT_TRUE(ring.Read(&c, &one));
    EXPECT_TRUE(ring.Write("y", &one));
}

// Lengths are weighed against the room left, so none wraps into a pass;
// a refused write stores nothing.
TEST_F(RingTest, WriteLengthsBeyondTheRoomOrBelowZeroAreRefused)
{
    CCircBuffer ring(4096, kKey);
    int len = 96;
    std::vector<char> held(96, 'h');
    ASSERT_TRUE(ring.Write(held.data(), &len));
    std::vector<char> data(4096, 'd');
    // With 96 bytes held the room is 4095 - 96 = 3999, so 4000 fails by one and 3999 just fits.
    // INT_MAX - 50 is there because adding the 96 held bytes would overflow an int. The row that
    // fits must stay last, as the refused rows expect a count of 96.
    struct SCase {
        int len;
        bool stored;
    } cases[] = {
        {INT_MAX, false}, {INT_MAX - 50, false}, {INT_MAX - 96, false}, {4096, false}, {4000, false},
        {-1, false},      {INT_MIN, false},      {3999, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.len);
        // The ring takes the length by pointer, so it gets a copy and the table row stays
        // unchanged.
        int n = c.len;
        EXPECT_EQ(c.stored, ring.Write(data.data(), &n) != FALSE);
        EXPECT_EQ(c.stored ? 4095 : 96, ring.GetCount());
    }
    std::vector<char> out(4095);
    int all = 4095;
    ASSERT_TRUE(ring.Read(out.data(), &all));
    // The held bytes followed directly by the accepted ones show that no refused write left data
    // behind.
    EXPECT_EQ(std::string(96, 'h') + std::string(3999, 'd'), std::string(out.begin(), out.end()));
}

// A writer that must not land inside another's message stores only into an
// empty ring, and a refusal leaves the ring as it was.
TEST_F(RingTest, WriteIfEmptyStoresOnlyIntoAnEmptyRing)
{
    CCircBuffer ring(4096, kKey);
    int three = 3;
    ASSERT_TRUE(ring.WriteIfEmpty("abc", &three));
    EXPECT_FALSE(ring.WriteIfEmpty("xyz", &three));
    EXPECT_EQ(3, ring.GetCount());
    char held[3];
    ASSERT_TRUE(ring.Read(held, &three));
    EXPECT_EQ(0, memcmp(held, "abc", 3));
    // The ring is empty by now, so only the size can be the reason for the refusal: 4096 is one
    // more than it can hold.
    std::vector<char> big(4096, 'b');
    int len = static_cast<int>(big.size());
    EXPECT_FALSE(ring.WriteIfEmpty(big.data(), &len)) << "larger than the ring";
    EXPECT_EQ(0, ring.GetCount());
}

TEST_F(RingTest, SizeIsRoundedUpToAPowerOfTwo)
{
    // 5000 lies between 4096 and 8192. A power of two lets the mask, 8191, wrap an index with a
    // single AND.
    CCircBuffer ring(5000, kKey);
    EXPECT_EQ(8192, ring.m_iSize);
    EXPECT_EQ(8191, ring.m_iMask);
    EXPECT_EQ(8192 - 2001, ring.m_iHighWater);
}

TEST_F(RingTest, ShortReadAndPeekLeaveTheBytes)
{
    CCircBuffer ring(4096, kKey);
    int len = 8;
    ASSERT_TRUE(ring.Write("abcdefgh", &len));
    char buf[12];
    int want = 12;
    // Reads are all or nothing: asking for 12 when 8 are held fails and must not hand out the 8.
    EXPECT_FALSE(ring.Read(buf, &want));
    EXPECT_FALSE(ring.Peek(buf, &want));
    EXPECT_EQ(8, ring.GetCount());
    want = 8;
    ASSERT_TRUE(ring.Peek(buf, &want));
    ASSERT_TRUE(ring.Read(buf, &want));
    EXPECT_EQ(0, memcmp(buf, "abcdefgh", 8));
    // Emptied: both indices start again at 0.
    EXPECT_EQ(0, ring.m_iReadPos.load());
    EXPECT_EQ(0, ring.m_iWritePos.load());
}

TEST_F(RingTest, WrappedWriteReadsBackIntact)
{
    CCircBuffer ring(4096, kKey);
    // Writing 4000 and reading 3990 puts the write index 96 bytes before the end, so the next 1000
    // bytes split into 96 at the end and 904 at the start. The ten bytes left unread matter: a
    // ring read empty sets its indices back to 0, and nothing would wrap.
    std::vector<char> filler(4000, 'f');
    int len = 4000;
    ASSERT_TRUE(ring.Write(filler.data(), &len));
    len = 3990;
    ASSERT_TRUE(ring.Read(filler.data(), &len));
    std::vector<char> data(1000);
    std::iota(data.begin(), data.end(), 0);
    len = 1000;
    ASSERT_TRUE(ring.Write(data.data(), &len));
    std::vector<char> back(1010);
    len = 1010;
    ASSERT_TRUE(ring.Read(back.data(), &len));
    EXPECT_EQ(std::string(10, 'f'), std::string(back.data(), 10));
    EXPECT_EQ(0, memcmp(back.data() + 10, data.data(), 1000));
}

TEST_F(RingTest, CrMessageLength)
{
    // The length includes the CR itself, so "AB\rCD" gives 3. Without a CR the answer is FALSE,
    // but the length is still set to the bytes held. Only an empty ring leaves the caller's
    // variable alone.
    struct Case {
        const char* text;
        BOOL found;
        int length;
    } cases[] = {{"AB\rCD", TRUE, 3}, {"ABC", FALSE, 3}, {"\r", TRUE, 1}};
    for (const Case& c : cases) {
        CCircBuffer ring(4096, kKey);
        int len = static_cast<int>(strlen(c.text));
        ASSERT_TRUE(ring.Write(c.text, &len));
        int got = -1;
        EXPECT_EQ(c.found, ring.GetCrMessageLength(&got)) << c.text;
        EXPECT_EQ(c.length, got) << c.text;
        EXPECT_EQ(len, ring.GetCount()) << "the read index stays";
    }
    CCircBuffer empty(4096, kKey);
    int untouched = 77;
    EXPECT_FALSE(empty.GetCrMessageLength(&untouched));
    EXPECT_EQ(77, untouched);
}

TEST_F(RingTest, OneProducerOneConsumerKeepOrder)
{
    CCircBuffer ring(4096, kKey);
    const int total = 200000;
    std::vector<unsigned char> got;
    got.reserve(total);
    std::thread producer([&ring] {
        // 37 does not divide 4096, so a chunk can straddle the end of the ring at changing places.
        // The reader takes 16 at a time, so reads do not line up with writes either.
        unsigned char chunk[37];
        int sent = 0;
        while (sent < total) {
            int n = std::min(37, total - sent);
            for (int i = 0; i < n; ++i)
                chunk[i] = static_cast<unsigned char>((sent + i) & 0xFF);
            int len = n;
            // A refused write stores nothing, so sent stays and the loop builds the same chunk
            // again. Moving on regardless would leave a gap in the sequence.
            if (ring.Write(reinterpret_cast<char*>(chunk), &len))
                sent += n;
        }
    });
    unsigned char buf[16];
    while (static_cast<int>(got.size()) < total) {
        int len = std::min(16, total - static_cast<int>(got.size()));
        if (ring.Read(buf, &len))
            got.insert(got.end(), buf, buf + len);
    }
    producer.join();
    // The value expected at a position follows from the position alone, so a lost, doubled or
    // swapped byte shows at the first place where it matters.
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(i & 0xFF, got[i]) << "at " << i;
}

TEST_F(RingTest, LocksOfOneKeyShareOneSemaphore)
{
    CSingleLock a(kKey, false);
    CSingleLock b(kKey, false);
    // Separate objects, one system semaphore: b therefore sees a lock that was taken through a.
    EXPECT_EQ(a.m_semID, b.m_semID);
    ASSERT_TRUE(a.Lock());
    EXPECT_TRUE(b.IsLocked());
    ASSERT_TRUE(a.Unlock());
    EXPECT_FALSE(b.IsLocked());
}

// Two threads, each through its own lock of one key, change a plain
// counter: the semaphore orders them (the thread sanitizer is told so).
TEST_F(RingTest, LocksOfOneKeyExcludeEachOtherAcrossThreads)
{
    CSingleLock a(kKey, false);
    CSingleLock b(kKey, false);
    long counter = 0;
    const int rounds = 2000;
    const auto add = [&](CSingleLock* pLock) {
        for (int i = 0; i < rounds; ++i) {
            ASSERT_TRUE(pLock->Lock());
            // The increment is split into a read and a write, with a yield between them every 64
            // rounds. Without the lock the other thread could slip in there and one of the two
            // increments would be lost, leaving less than 4000.
            const long seen = counter;
            if (i % 64 == 0)
                std::this_thread::yield();
            counter = seen + 1;
            ASSERT_TRUE(pLock->Unlock());
        }
    };
    std::thread other(add, &b);
    add(&a);
    other.join();
    EXPECT_EQ(2L * rounds, counter);
}

TEST_F(RingTest, InitiallyLockedResetsAnOldSemaphore)
{
    CSingleLock first(kKey, false);
    // Asking for an initially locked semaphore must take effect even though first has already
    // created it unlocked; first then sees it as held.
    CSingleLock second(kKey, true);
    EXPECT_TRUE(first.IsLocked());
}

// Two desk heads on one PC: a lock held under one root must not block the
// same role under another.
TEST_F(RingTest, DifferentRootsDoNotShareASemaphore)
{
    // The child reports through this pipe once it holds the lock. Without that, the parent could
    // test before there was anything to be blocked by.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    CTempRoot other;  // switches TALVEX_ROOT for what follows
    // Worked out while the other root is still in force. It is needed after the switch back, to
    // compare the keys and to find the child's semaphore.
    key_t otherKey = SemKey(kKey);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child inherits the other root, takes its lock and sleeps with it. It leaves through
    // _exit, so it does not run the parent's remaining tests or cleanup.
    if (child == 0) {
        CSingleLock held(kKey, true);
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    setenv("TALVEX_ROOT", m_Root.Path().c_str(), 1);
    // Setting the variable is not enough: the settings have to be read again before SemKey follows
    // the fixture's root.
    ReloadPlatformSettings();
    EXPECT_NE(otherKey, SemKey(kKey));
    {
        CSingleLock mine(kKey, false);
        EXPECT_FALSE(mine.IsLocked());
        EXPECT_TRUE(mine.Lock());
        EXPECT_TRUE(mine.Unlock());
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    // The signal ends the child without running its destructors, and a System V semaphore outlives
    // its process, so it is removed by hand. With flags of 0, semget only looks the key up and
    // creates nothing.
    int leftover = semget(otherKey, 1, 0);
    if (leftover >= 0)
        semctl(leftover, 0, IPC_RMID);
    close(ready[0]);
    close(ready[1]);
}

TEST(ScramblerTest, TwiceRestoresAndAFiveByteMessageIsTwoWords)
{
    unsigned char buf[8] = {1, 2, 3, 4, 5, 0xAA, 0xBB, 0xCC};
    unsigned char orig[8];
    memcpy(orig, buf, 8);
    // Scrambling works on whole 4-byte words, so 5 bytes round up to 2 words and bytes 5 to 7
    // change too. A caller's buffer must have room up to the next multiple of four.
    int words = (5 + 3) / 4;
    EXPECT_EQ(2, words);
    ScrambleBuffer(buf, words);
    EXPECT_NE(0, memcmp(buf, orig, 5));
    EXPECT_NE(0, memcmp(buf + 4, orig + 4, 4)) << "the second word is scrambled whole";
    ScrambleBuffer(buf, words);
    EXPECT_EQ(0, memcmp(buf, orig, 8));
}

TEST(ScramblerTest, UnalignedBufferWorks)
{
    unsigned char raw[13] = {0};
    // Starts one byte into the array, so the words need not lie on a 4-byte boundary and the
    // scrambler may not assume that they do.
    unsigned char* p = raw + 1;
    for (int i = 0; i < 12; ++i)
        p[i] = static_cast<unsigned char>(i * 17);
    ScrambleBuffer(p, 3);
    ScrambleBuffer(p, 3);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(static_cast<unsigned char>(i * 17), p[i]);
}

struct EtxCase {
    const char* name;
    std::string held;
    BOOL bFound;
    int len;
    unsigned char last;  // checked when a byte came before the ETX
};

TEST_F(RingTest, EtxMessageLengthCountsUpToTheFirstEtx)
{
    // The count includes the ETX, so "x" and an ETX give 2, while last is the byte before it. An
    // ETX at the very front counts as not found, with length 0. With no ETX the result is FALSE,
    // but the count and the last byte still describe what is held.
    const EtxCase cases[] = {
        {"etx first", std::string("\x03xy\x03", 4), FALSE, 0, 0},
        {"one byte", "x\x03", TRUE, 2, 'x'},
        {"longer, second etx ignored", "abc\x03z\x03", TRUE, 4, 'c'},
        {"no etx yet", "abc", FALSE, 3, 'c'},
        {"empty", "", FALSE, 0, 0},
    };
    for (const EtxCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCircBuffer ring(64, kKey);
        int len = static_cast<int>(c.held.size());
        ASSERT_TRUE(ring.Write(c.held.data(), &len));
        unsigned char last = 0;
        int count = -1;
        EXPECT_EQ(c.bFound, ring.GetEtxMessageLength(&last, &count));
        EXPECT_EQ(c.len, count);
        if (c.len > 0) {
            EXPECT_EQ(c.last, last);
        }
        EXPECT_EQ(static_cast<int>(c.held.size()), ring.GetCount()) << "nothing is consumed";
    }
}

TEST_F(RingTest, EtxSearchFollowsTheWrap)
{
    CCircBuffer ring(16, kKey);
    // Writing 12 and reading 10 leaves two bytes at places 10 and 11. The next seven fill 12 to 15
    // and then 0 to 2, so the ETX is at place 2 and the count is 2 + 7 = 9. The byte before it,
    // 'f', is also past the wrap.
    char skip[12];
    memset(skip, 'z', sizeof(skip));
    int len = 12;
    ASSERT_TRUE(ring.Write(skip, &len));
    len = 10;
    ASSERT_TRUE(ring.Read(skip, &len));
    len = 7;
    ASSERT_TRUE(ring.Write("abcdef\x03", &len));  // runs past the end of the ring
    unsigned char last = 0;
    int count = 0;
    EXPECT_TRUE(ring.GetEtxMessageLength(&last, &count));
    EXPECT_EQ(9, count);
    EXPECT_EQ('f', last);
}

TEST_F(RingTest, PeekByteIsLooksAtTheNextByteOnly)
{
    CCircBuffer ring(64, kKey);
    // Starts at 7 to show that an empty ring sets it to 0 and does not leave it as it was.
    int found = 7;
    EXPECT_FALSE(ring.PeekByteIs(0, &found, 0x02));
    EXPECT_EQ(0, found);
    int len = 2;
    ASSERT_TRUE(ring.Write("\x02q", &len));
    EXPECT_TRUE(ring.PeekByteIs(0, &found, 0x02));
    EXPECT_EQ(1, found);
    // 'q' is held, but second, so it must not be found.
    EXPECT_FALSE(ring.PeekByteIs(0, &found, 'q'));
    EXPECT_EQ(0, found);
    EXPECT_EQ(2, ring.GetCount());
}

TEST_F(RingTest, EmptyDropsEverythingAndTheRingGoesOn)
{
    CCircBuffer ring(64, kKey);
    int len = 5;
    ASSERT_TRUE(ring.Write("hello", &len));
    ring.Empty();
    EXPECT_EQ(0, ring.GetCount());
    len = 3;
    ASSERT_TRUE(ring.Write("abc", &len));
    char buf[3];
    ASSERT_TRUE(ring.Read(buf, &len));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
}

TEST_F(RingTest, RemovedLockIsGoneAndTheDestructorLeavesItAlone)
{
    // Made with new so that the test decides when the destructor runs: after Remove, and with the
    // log capture already in place.
    CSingleLock* pLock = new CSingleLock(kKey, false);
    int id = pLock->m_semID;
    EXPECT_TRUE(pLock->Remove());
    // semctl fails on an id that no longer exists, which shows that the semaphore itself is gone
    // and not just the object's hold on it.
    EXPECT_LT(semctl(id, 0, GETVAL), 0);
    CLogCapture capture;
    delete pLock;
    // An attempt to use the removed semaphore again would be expected to leave a line in the log,
    // so the capture must stay empty.
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
