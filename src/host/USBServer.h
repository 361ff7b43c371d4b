// The USB transport's place in the link choice. It has no transport yet: it
// never finds a host and starts nothing.
#pragma once

#include "HostLink.h"

class CUSBServer {
public:
    bool IsHostConnected() const { return false; }
    bool SetUrgentCallback(UrgentDataCallbackFn callback);
    int StopServer() { return 1; }
    CCircBuffer* m_pVecBuffer = nullptr;

private:
    UrgentDataCallbackFn m_pfnUrgent = nullptr;
};
