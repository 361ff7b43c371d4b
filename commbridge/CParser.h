// Base of the bridge's parsers: each takes what it can from one byte ring.
#pragma once

class CCircBuffer;

class CParser {
public:
    virtual void Parse(CCircBuffer* pRing) = 0;
    // One peer's turn among several: by default all it can take.
    virtual void ParseTurn(CCircBuffer* pRing) { Parse(pRing); }
    // A new peer is served: a parser of the peer's protocol forgets what it
    // held of the previous one.
    virtual void Reset() {}
    // Called while neither ring holds anything, for a parser's own timers.
    virtual void Idle(CCircBuffer* pRing) { (void)pRing; }

protected:
    ~CParser() = default;
};
