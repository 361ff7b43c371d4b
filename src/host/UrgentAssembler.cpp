/*
 * Cuts a stream of scrambled bytes into whole messages, whatever the read boundaries. Feed
 * collects bytes through Take until FrameHeld can tell the length from the header, then completes
 * the message, unscrambles it in place and hands it to the callback. The held bytes, wanted length
 * and skip count survive between reads, so one object must serve one stream only.
 */
#include "UrgentAssembler.h"

#include <cstring>

#include "Log.h"
#include "Scrambler.h"

void CUrgentAssembler::Reset()
{
    m_iHeld = 0;
    m_iWant = 0;
    m_uSkip = 0;
}

// want is the total to be held, not the number to add: with 3 held and want 8, at most 5 bytes are
// copied. The caller's pointer and length move on by the same amount.
int CUrgentAssembler::Take(const unsigned char** ppData, int* pLength, int want)
{
    int n = want - m_iHeld;
    if (n > *pLength)
        n = *pLength;
    if (n <= 0)
        return 0;
    memcpy(m_acHeld + m_iHeld, *ppData, static_cast<size_t>(n));
    m_iHeld += n;
    *ppData += n;
    *pLength -= n;
    return n;
}

// Decides the whole length once enough of the header is held.
CUrgentAssembler::EFrame CUrgentAssembler::FrameHeld()
{
    if (m_iHeld < PARAM_HEADER_SIZE)
        return FRAME_WAIT;
    unsigned char head[DATA_HEADER_SIZE] = {};
    // Only a copy is unscrambled here; the held bytes stay scrambled until Feed unscrambles the
    // whole message once.
    memcpy(head, m_acHeld, static_cast<size_t>(m_iHeld < DATA_HEADER_SIZE ? m_iHeld : DATA_HEADER_SIZE));
    ScrambleBuffer(head, ScrambleWordsOf(DATA_HEADER_SIZE));
    const unsigned magic = GetU16(head);
    unsigned long long size = DATA_HEADER_SIZE;
    if (magic == PARAM_MAGIC_NUM) {
        size = GetU16(head + 6);
        if (size < PARAM_HEADER_SIZE) {
            LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Bad urgent parameter table size %u, dropping the rest\n",
                     static_cast<unsigned>(size));
            return FRAME_END_READ;
        }
    } else if (m_iHeld < DATA_HEADER_SIZE) {
        return FRAME_WAIT;
    } else if (magic != DATA_MAGIC_NUM) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Bad Magic Number on Urgent Data, got 0x%x != 0x%x (expected)\n",
                 magic, DATA_MAGIC_NUM);
        m_iWant = DATA_HEADER_SIZE;
        return FRAME_SKIP;
    } else {
        // For these two codes word2 counts the bytes after the header: 100 gives a message of 112.
        const SDataHeader h = DecodeDataHeader(head);
        if (h.code == DATA_CODE_GET_SYSTEM_PARAM || h.code == DATA_CODE_SET_SYSTEM_PARAM)
            size += h.word2;
    }
    if (size > MAX_MESSAGE) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING,
                 "Urgent message of %llu bytes does not fit in %d, skipping it\n", size, MAX_MESSAGE);
        m_iWant = 0;
        // The held bytes are already consumed: a table of 9000 bytes with 8 held leaves 8992 to
        // skip.
        m_uSkip = static_cast<unsigned>(size - static_cast<unsigned long long>(m_iHeld));
        m_iHeld = 0;
        return FRAME_SKIP;
    }
    m_iWant = static_cast<int>(size);
    return FRAME_OK;
}

void CUrgentAssembler::Feed(const unsigned char* pData, int iLength, MessageFn pfnMessage, void* pContext)
{
    while (iLength > 0) {
        if (m_uSkip > 0) {
            const unsigned n = m_uSkip < static_cast<unsigned>(iLength) ? m_uSkip : static_cast<unsigned>(iLength);
            m_uSkip -= n;
            pData += n;
            iLength -= static_cast<int>(n);
            continue;
        }
        if (m_iWant == 0) {
            // A table's header is 8 bytes: never take more before its size is known.
            Take(&pData, &iLength, m_iHeld < PARAM_HEADER_SIZE ? PARAM_HEADER_SIZE : DATA_HEADER_SIZE);
            const EFrame frame = FrameHeld();
            if (frame == FRAME_END_READ) {
                Reset();
                return;
            }
            if (frame == FRAME_WAIT || frame == FRAME_SKIP) {
                // An oversized message also gives FRAME_SKIP, but with m_iWant 0 and its skip
                // count already set.
                if (frame == FRAME_SKIP && m_iWant > 0) {
                    // A wrong magic: its 12 bytes go.
                    m_uSkip = static_cast<unsigned>(m_iWant - m_iHeld);
                    m_iHeld = 0;
                    m_iWant = 0;
                }
                continue;
            }
        }
        Take(&pData, &iLength, m_iWant);
        if (m_iHeld < m_iWant)
            return;
        const int length = m_iWant;
        m_iHeld = 0;
        m_iWant = 0;
        ScrambleBuffer(m_acHeld, ScrambleWordsOf(static_cast<uint32_t>(length)));
        // The message lies in the shared buffer, which the next one overwrites, so the pointer is
        // good only during the call.
        if (!pfnMessage(pContext, m_acHeld, length)) {
            Reset();
            return;
        }
    }
}
