// Receiver of the host's test-mark chunks. It keeps nothing yet: chunks are
// consumed and dropped.
#pragma once

#include "Types.h"

class CTestMarkReceiver {
public:
    int ReceiveChunk(HostSendCallback, const unsigned char*, int) { return 0; }
};
