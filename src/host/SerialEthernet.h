// The Ethernet-serial client's place in the program: it holds the ring its
// lines would go to and never connects yet.
#pragma once

#include "CCircBuffer.h"

class CSerialEthernet {
public:
    void SetRing(CCircBuffer* pRing) { m_pRing = pRing; }
    bool IsConnected() const { return false; }
    CCircBuffer* m_pRing = nullptr;
};

// Published for the auto-text features.
extern CSerialEthernet* g_pSerialEthernet;
