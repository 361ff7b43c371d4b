/*
 * Checks whether a peer's address falls into one of the configured ranges.
 */
#include "ClientAccess.h"

#include <arpa/inet.h>

BOOL IsValidClient(const SIpRange* pRanges, int nCount, unsigned uAddress)
{
    const unsigned address = ntohl(uAddress);
    for (int i = 0; i < nCount && i < CLIENT_RANGE_COUNT; ++i) {
        if (pRanges[i].uFirst == 0 || pRanges[i].uLast == 0)
            continue;
        if (ntohl(pRanges[i].uFirst) <= address && address <= ntohl(pRanges[i].uLast))
            return TRUE;
    }
    return FALSE;
}
