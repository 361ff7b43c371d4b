/*
 * XORs a message buffer with one fixed mask, word by word, so a second pass over the same words
 * restores them.
 */
#include "Scrambler.h"

#include <cstdint>
#include <cstring>

#include "HostProtocol.h"

int ScrambleBuffer(void* buf, int nWords)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    for (int i = 0; i < nWords; ++i, p += 4) {
        // memcpy: message buffers need not be word-aligned.
        uint32_t word;
        memcpy(&word, p, 4);
        word ^= CHANNEL_SCRAMBLE_MASK;
        memcpy(p, &word, 4);
    }
    return 1;
}
