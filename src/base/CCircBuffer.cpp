/*
 * Keeps a first-in, first-out byte stream in a fixed ring whose positions wrap by masking. Store
 * and Fill add bytes at the write position; Read and Take copy them out and let Consume move the
 * read position. Equal positions mean empty, so one slot stays unused and a ring of 8 holds at
 * most 7 bytes. Positions and totals change only under m_Lock, and a registered wake event is
 * signalled after the lock is released.
 */
#include "CCircBuffer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "WakeEvent.h"

namespace {

int RoundUpToPowerOfTwo(int size)
{
    // A request of 5000 gives 8192, and anything up to 4 gives 4. Stopping at 1 << 30 keeps the
    // shift within int.
    int n = 4;
    while (n < size && n < (1 << 30))
        n <<= 1;
    return n;
}

}  // namespace

CCircBuffer::CCircBuffer(int size, unsigned short key)
    : m_pRing(nullptr), m_iReadPos(0), m_iWritePos(0), m_Lock(key, false), m_pWriteWake(nullptr)
{
    m_iSize = RoundUpToPowerOfTwo(size);
    m_iHighWater = m_iSize - 2001;
    m_iMask = m_iSize - 1;
    m_pRing = new char[m_iSize];
}

CCircBuffer::~CCircBuffer() { delete[] m_pRing; }

int CCircBuffer::HeldBytes() const
{
    // The mask also corrects a negative difference: with size 8, read position 6 and write
    // position 2, -4 & 7 gives 4 held bytes.
    return (m_iWritePos.load(std::memory_order_acquire) - m_iReadPos.load(std::memory_order_acquire)) & m_iMask;
}

int CCircBuffer::GetCount() const { return HeldBytes(); }

BOOL CCircBuffer::Write(const char* src, int* pLen) { return Store(src, *pLen, false); }

BOOL CCircBuffer::WriteIfEmpty(const char* src, int* pLen, std::atomic<long long>* pEnd)
{
    return Store(src, *pLen, true, pEnd);
}

BOOL CCircBuffer::Store(const char* src, int len, bool bOnlyIfEmpty, std::atomic<long long>* pEnd)
{
    if (len < 0)
        return FALSE;
    m_Lock.Lock();
    // Against the room left: held + len would wrap for a length near INT_MAX.
    const int held = HeldBytes();
    // With size 8 and 5 bytes held the room is 2, so a write of 3 is refused whole.
    if ((bOnlyIfEmpty && held > 0) || len > m_iSize - 1 - held) {
        m_Lock.Unlock();
        return FALSE;
    }
    if (pEnd)
        pEnd->store(m_llStored + len);
    int pos = m_iWritePos.load(std::memory_order_relaxed);
    // A block that reaches the end continues at the front. With size 8, position 6 and length 5, 2
    // bytes go to slots 6 and 7, 3 go to slots 0 to 2, and the new position is 3.
    int first = len < m_iSize - pos ? len : m_iSize - pos;
    memcpy(m_pRing + pos, src, first);
    memcpy(m_pRing, src + first, len - first);
    // Stored after the copies, so that GetCount, which takes no lock, does not count bytes that
    // are not yet in place.
    m_iWritePos.store((pos + len) & m_iMask, std::memory_order_release);
    m_llStored += len;
    m_Lock.Unlock();
    CWakeEvent* wake = m_pWriteWake.load();
    if (wake && len > 0)
        wake->Signal();
    return TRUE;
}

ssize_t CCircBuffer::Fill(ssize_t (*pfnFill)(void*, iovec*, int), void* pContext)
{
    m_Lock.Lock();
    const int room = m_iSize - 1 - HeldBytes();
    if (room <= 0) {
        m_Lock.Unlock();
        return 0;
    }
    const int pos = m_iWritePos.load(std::memory_order_relaxed);
    const int first = room < m_iSize - pos ? room : m_iSize - pos;
    // With size 8, read position 4 and write position 6, the room is 5: a piece of 2 at the end
    // and one of 3 at the front.
    iovec pieces[2] = {{m_pRing + pos, static_cast<size_t>(first)},
                       {m_pRing, static_cast<size_t>(room - first)}};
    // Runs with the lock held, so readers and other writers wait until the callback returns.
    ssize_t n = pfnFill(pContext, pieces, room > first ? 2 : 1);
    const int error = errno;  // the caller reads the fill's errno
    // A larger count would carry the write position past the read position. A negative result goes
    // back to the caller and changes nothing in the ring.
    if (n > room)
        n = room;
    if (n > 0) {
        m_iWritePos.store((pos + static_cast<int>(n)) & m_iMask, std::memory_order_release);
        m_llStored += n;
    }
    m_Lock.Unlock();
    CWakeEvent* wake = m_pWriteWake.load();
    if (wake && n > 0)
        wake->Signal();
    errno = error;
    return n;
}

// The caller holds the lock and has checked that len bytes are held. The read position does not
// move.
void CCircBuffer::CopyOut(void* dst, int from, int len) const
{
    int first = len < m_iSize - from ? len : m_iSize - from;
    memcpy(dst, m_pRing + from, first);
    memcpy(static_cast<char*>(dst) + first, m_pRing, len - first);
}

BOOL CCircBuffer::Read(void* dst, int* pLen)
{
    int len = *pLen;
    m_Lock.Lock();
    int held = HeldBytes();
    if (held == 0 || held < len || len < 0) {
        // Released before the pause, so that a writer can store what the reader is waiting for.
        m_Lock.Unlock();
        // Lets a parser poll in a loop without spinning hard.
        usleep(20);
        return FALSE;
    }
    CopyOut(dst, m_iReadPos.load(std::memory_order_relaxed), len);
    Consume(len);
    m_Lock.Unlock();
    return TRUE;
}

void CCircBuffer::Consume(int len)
{
    m_llTaken += len;
    int next = (m_iReadPos.load(std::memory_order_relaxed) + len) & m_iMask;
    // Resetting the write position from the reading side is possible only because writers take the
    // same lock.
    if (next == m_iWritePos.load(std::memory_order_relaxed)) {
        // Empty: start again at 0 so the next data is word-aligned.
        m_iWritePos.store(0, std::memory_order_release);
        next = 0;
    }
    m_iReadPos.store(next, std::memory_order_release);
}

BOOL CCircBuffer::Take(void* dst, int* pLen, int (*pfnMeasure)(const void*, int, void*), void* pContext)
{
    int len = *pLen;
    *pLen = 0;
    if (len <= 0)
        return FALSE;
    m_Lock.Lock();
    int held = HeldBytes();
    // Unlike Read, a shorter supply is no failure: the measuring function gets what there is.
    if (held < len)
        len = held;
    int used = 0;
    if (len > 0) {
        CopyOut(dst, m_iReadPos.load(std::memory_order_relaxed), len);
        // It sees one continuous copy even when the bytes wrap in the ring, and returns 0 to leave
        // them all held.
        used = pfnMeasure(dst, len, pContext);
        if (used < 0 || used > len)
            used = 0;
        if (used > 0)
            Consume(used);
    }
    m_Lock.Unlock();
    *pLen = used;
    return used > 0;
}

BOOL CCircBuffer::Peek(void* dst, int* pLen)
{
    int len = *pLen;
    m_Lock.Lock();
    int held = HeldBytes();
    if (held == 0 || held < len || len < 0) {
        m_Lock.Unlock();
        return FALSE;
    }
    CopyOut(dst, m_iReadPos.load(std::memory_order_relaxed), len);
    m_Lock.Unlock();
    return TRUE;
}

BOOL CCircBuffer::GetCrMessageLength(int* pLen)
{
    // A ring found empty here leaves *pLen untouched. When bytes are held but none is a CR, *pLen
    // ends as the number scanned.
    if (HeldBytes() == 0)
        return FALSE;
    *pLen = 0;
    m_Lock.Lock();
    int held = HeldBytes();
    int pos = m_iReadPos.load(std::memory_order_relaxed);
    for (int i = 0; i < held; ++i) {
        ++*pLen;
        if (m_pRing[(pos + i) & m_iMask] == 13) {
            m_Lock.Unlock();
            return TRUE;
        }
    }
    m_Lock.Unlock();
    return FALSE;
}

BOOL CCircBuffer::GetEtxMessageLength(unsigned char* pLastByte, int* pLen)
{
    *pLen = 0;
    m_Lock.Lock();
    int held = HeldBytes();
    int pos = m_iReadPos.load(std::memory_order_relaxed);
    // For A, B, ETX the last byte is B and the length is 3.
    for (int i = 0; i < held; ++i) {
        unsigned char c = static_cast<unsigned char>(m_pRing[(pos + i) & m_iMask]);
        if (c == 0x03) {
            m_Lock.Unlock();
            if (*pLen == 0)
                return FALSE;
            ++*pLen;
            return TRUE;
        }
        *pLastByte = c;
        ++*pLen;
    }
    m_Lock.Unlock();
    return FALSE;
}

BOOL CCircBuffer::PeekByteIs(int, int* pFound, unsigned char value)
{
    *pFound = 0;
    m_Lock.Lock();
    // The count is tested first because the slot at the read position holds no current byte when
    // the ring is empty.
    BOOL bIs = HeldBytes() > 0 &&
               static_cast<unsigned char>(m_pRing[m_iReadPos.load(std::memory_order_relaxed)]) == value;
    m_Lock.Unlock();
    if (bIs)
        *pFound = 1;
    return bIs;
}

void CCircBuffer::Empty()
{
    m_Lock.Lock();
    // Dropped bytes count as taken, so the taken total still reaches a stored count noted earlier.
    // This has to precede the resets, after which HeldBytes gives 0.
    m_llTaken += HeldBytes();
    m_iReadPos.store(0, std::memory_order_release);
    m_iWritePos.store(0, std::memory_order_release);
    m_Lock.Unlock();
}
