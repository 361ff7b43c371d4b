// The channel scrambler: the same call scrambles before sending and
// unscrambles after receiving.
#pragma once

// XORs nWords 32-bit words of buf in place with the channel mask; returns 1.
// The buffer must have room up to the next multiple of 4 bytes.
int ScrambleBuffer(void* buf, int nWords);
