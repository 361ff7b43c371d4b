// Reassembles the urgent stream of one source (host socket, bridge pipe,
// USB node) into whole messages. A read may end inside a message; the next
// read completes it. Each message is unscrambled from its own first byte.
#pragma once

#include "HostProtocol.h"

class CUrgentAssembler {
public:
    enum { MAX_MESSAGE = 8192 };

    // Receives one whole, unscrambled message; false drops the rest of the
    // read (an abort ends the handling of its packet).
    typedef bool (*MessageFn)(void* pContext, unsigned char* pMessage, int iLength);

    CUrgentAssembler() = default;
    void Feed(const unsigned char* pData, int iLength, MessageFn pfnMessage, void* pContext);
    void Reset();
    // Bytes of an incomplete message held (for tests).
    int Held() const { return m_iHeld; }

private:
    CUrgentAssembler(const CUrgentAssembler&) = delete;
    CUrgentAssembler& operator=(const CUrgentAssembler&) = delete;

    enum EFrame { FRAME_WAIT, FRAME_OK, FRAME_SKIP, FRAME_END_READ };
    int Take(const unsigned char** ppData, int* pLength, int want);
    EFrame FrameHeld();

    unsigned char m_acHeld[MAX_MESSAGE + 4] = {};
    int m_iHeld = 0;
    int m_iWant = 0;       // whole length of the held message, 0 while unknown
    unsigned m_uSkip = 0;  // bytes still to pass over unread
};
