// Byte ring between one receiving thread and the thread that parses what
// arrived. Every transfer takes the ring's own lock.
#pragma once

#include <atomic>
#include <sys/types.h>
#include <sys/uio.h>

#include "CSingleLock.h"
#include "Types.h"

class CWakeEvent;

class CCircBuffer {
public:
    // The size is rounded up to a power of two: the index mask needs it.
    CCircBuffer(int size, unsigned short key);
    ~CCircBuffer();

    // Stores all *pLen bytes or none.
    BOOL Write(const char* src, int* pLen);
    // A receiver's store straight into the ring, under one lock: pfnFill
    // gets the free room (one piece, or two when it wraps) and returns the
    // bytes it put there, which are then held. The result is pfnFill's; 0
    // without calling it when the ring is full.
    ssize_t Fill(ssize_t (*pfnFill)(void* pContext, iovec* pPieces, int iPieces), void* pContext);
    // Stores all *pLen bytes only when the ring holds none, checked under
    // the same lock: bytes of its own never land between another writer's.
    // pEnd: set to the stored count that ends them, before a reader can
    // take any of them.
    BOOL WriteIfEmpty(const char* src, int* pLen, std::atomic<long long>* pEnd = nullptr);
    // Takes exactly *pLen bytes, or nothing when fewer are held.
    BOOL Read(void* dst, int* pLen);
    BOOL Peek(void* dst, int* pLen);
    // Copies up to *pLen held bytes to dst and, under the same lock,
    // consumes the first pfnMeasure(dst, copied, pContext) of them: a
    // reader that takes whole messages looks and takes in one step, and no
    // Empty between the two can make it take other bytes than it saw.
    // *pLen becomes the bytes consumed; FALSE when none were.
    BOOL Take(void* dst, int* pLen, int (*pfnMeasure)(const void* pHeld, int iHeld, void* pContext), void* pContext);
    // Length of the message up to and including the first CR.
    BOOL GetCrMessageLength(int* pLen);
    // Length of the message up to and including the first ETX (0x03); the
    // slot ends holding the last byte before it. An ETX first is no message.
    BOOL GetEtxMessageLength(unsigned char* pLastByte, int* pLen);
    // Whether the next byte is `value` (*pFound 1); consumes nothing.
    BOOL PeekByteIs(int unused, int* pFound, unsigned char value);
    // Drops every byte held.
    void Empty();
    int GetCount() const;
    // Bytes ever stored and ever taken (read or dropped): a place in the
    // stream that outlives the wrap of the indices. A reader compares its
    // own taken count with a stored count noted by a writer.
    long long StoredTotal() const { return m_llStored.load(); }
    long long TakenTotal() const { return m_llTaken.load(); }
    // Signalled after every Write that stored bytes: the reader waits on it.
    void SetWriteWake(CWakeEvent* pWake) { m_pWriteWake.store(pWake); }

    char* m_pRing;
    int m_iMask;
    std::atomic<int> m_iReadPos;
    std::atomic<int> m_iWritePos;
    int m_iSize;
    int m_iHighWater;

private:
    CCircBuffer(const CCircBuffer&) = delete;
    CCircBuffer& operator=(const CCircBuffer&) = delete;
    int HeldBytes() const;
    BOOL Store(const char* src, int len, bool bOnlyIfEmpty, std::atomic<long long>* pEnd = nullptr);
    void CopyOut(void* dst, int from, int len) const;
    // Moves the read position past len bytes; the lock is held.
    void Consume(int len);

    CSingleLock m_Lock;
    std::atomic<CWakeEvent*> m_pWriteWake;
    std::atomic<long long> m_llStored{0};
    std::atomic<long long> m_llTaken{0};
};
