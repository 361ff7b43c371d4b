// Which peers a server may serve while IP security (TalUseSecurity) is on:
// those inside one of the configured ranges TalIpRange0 to TalIpRange9.
#pragma once

#include "Types.h"

enum { CLIENT_RANGE_COUNT = 10 };

// First and last allowed address, network byte order, as the configuration
// keeps them; an entry with either end 0.0.0.0 allows nobody.
struct SIpRange {
    unsigned uFirst;
    unsigned uLast;
};

// Whether the address (network byte order) lies inside one of the first
// nCount ranges, compared as host-order numbers.
BOOL IsValidClient(const SIpRange* pRanges, int nCount, unsigned uAddress);
