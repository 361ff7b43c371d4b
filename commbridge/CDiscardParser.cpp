/*
 * Empties the ring on each call without framing or answering.
 */
#include "CDiscardParser.h"

#include "CCircBuffer.h"

void CDiscardParser::Parse(CCircBuffer* pRing) { pRing->Empty(); }
