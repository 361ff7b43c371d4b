// The parser of a peer protocol that is not built in yet: what the peer
// sends is taken from the ring and dropped.
#pragma once

#include "CParser.h"

class CDiscardParser : public CParser {
public:
    virtual ~CDiscardParser() = default;
    void Parse(CCircBuffer* pRing) override;
};
