// Turns the marking program's byte stream (/home/com_in, unscrambled) back
// into host messages and hands each to one reply slot of the translator.
#pragma once

#include "CParser.h"
#include "HostProtocol.h"
#include "Types.h"

class CTranslator;

class CMHParser : public CParser {
public:
    explicit CMHParser(CTranslator* pTranslator);
    virtual ~CMHParser() = default;

    void Parse(CCircBuffer* pRing) override;
    // Handles at most one message: the bytes consumed, 0 when nothing (more)
    // can be done now.
    int ParseMessage(CCircBuffer* pRing);

private:
    int ParseData(CCircBuffer* pRing, int iSize);
    int ParseSaeom(CCircBuffer* pRing, int iSize);
    int ParseFile(CCircBuffer* pRing, int iSize);
    int ParseTime(CCircBuffer* pRing, int iSize);
    int ParseUpdate(CCircBuffer* pRing, int iSize);
    void DispatchData(const SDataHeader& h);
    void DispatchFile(CCircBuffer* pRing, const SFileHeader& h);
    void Drop(CCircBuffer* pRing);
    BOOL TakeWhole(CCircBuffer* pRing, int iSize);
    // Logs that a message waits for its rest, once per waiting message.
    BOOL IsNewWait(int iSize);

    CTranslator* m_pTranslator;
    int m_iWaitingSize;  // size of the message last reported incomplete, 0 when none
    // The largest message the marking program sends.
    unsigned char m_Work[FILE_MESSAGE_MAX];
};
