// The Modbus TCP side of the bridge: takes whole requests (MBAP header,
// function code, data) from the peer ring and hands them to the Modbus
// translator, the register functions to its image and the user function's
// sub-commands to the request builders, local file operations or slots.
#pragma once

#include <chrono>

#include "CParser.h"

class CModbusTranslator;

enum {
    MB_ADU_MAX = 260,           // 6 + the largest length accepted
    MB_UPDATE_BUFFER_SIZE = 744,  // three packets of 248 bytes
    MB_BATCH_SIZE = 4096,
};

class CModbusParser : public CParser {
public:
    // pClosePeer closes the served peer when its framing is broken (null:
    // the ring is only emptied).
    explicit CModbusParser(CModbusTranslator* pTranslator, void (*pClosePeer)(void*) = nullptr,
                           void* pCloseContext = nullptr);
    virtual ~CModbusParser();
    // pHasRoom (with the close context): whether a connection's socket can
    // take a reply now. Its next request waits in its ring until then, so
    // TCP holds back a master that reads nothing.
    void SetRoomCheck(bool (*pHasRoom)(void*, int)) { m_pHasRoom = pHasRoom; }

    void Parse(CCircBuffer* pRing) override;
    // One request at most: the connections take turns.
    void ParseTurn(CCircBuffer* pRing) override;
    // Handles one whole request; the bytes it took, 0 when none is complete.
    int ParseMessage(CCircBuffer* pRing);
    // A new peer: an update in progress ends.
    void Reset() override;
    // The bound of the request in flight runs out here too.
    void Idle(CCircBuffer* pRing) override;

private:
    CModbusParser(const CModbusParser&) = delete;
    CModbusParser& operator=(const CModbusParser&) = delete;

    int RequestLength(const unsigned char* pHeld, int iHeld) const;
    // Takes and handles the request at the front; false when none was taken.
    bool TakeRequest(CCircBuffer* pRing);
    // Whether the whole request at the front is one the bridge answers itself.
    bool IsLocalAtFront(CCircBuffer* pRing);
    void DispatchRequest(const unsigned char* pRequest);
    void DropPeer(CCircBuffer* pRing, int iLength);
    struct SBatchMeasure {
        CModbusParser* pParser;
        int iBadLength;  // the length field of a bad request, -1 for none
    };
    static int MeasureBatch(const void* pHeld, int iHeld, void* pContext);
    void Dispatch(int iFunction, const unsigned char* pData, int iDataLength);
    void UserFunction(const unsigned char* pData, int iDataLength);
    // Sub-commands in groups; each returns false for a sub-command it does not know.
    bool FileCommand(int iSub, const unsigned char* pData, int iLength);
    bool MarkCommand(int iSub, const unsigned char* pData, int iLength);
    bool TimeCommand(int iSub, const unsigned char* pData, int iLength);
    bool HeadCommand(int iSub, const unsigned char* pData, int iLength);
    void LoadFile(const unsigned char* pData, int iLength, int iNetwork);
    void UpdateStart(const unsigned char* pData, int iLength);
    void UpdatePacket(const unsigned char* pData, int iLength);
    void SendUpdateBuffer();
    // bAnswers: the marking program's answer to the end packet answers the master.
    void EndUpdate(bool bAnswers);
    // The empty download goes once the end's timer has run out and no
    // other request waits for the marking program.
    void SendUpdateEndWhenDue();
    // The marking program refused the start: the update is over here too.
    void EndUpdateRefused();
    void FreeUpdate();

    CModbusTranslator* m_pTranslator;
    unsigned char* m_pUpdateBuffer;
    int m_nUpdateFill;
    int m_iUpdatePeer;  // the connection whose update it is
    // The end packet came: the empty download goes at m_tUpdateEnd, and the
    // connection's next request waits for it; with m_bUpdateEndAnswers its
    // answer is the end packet's reply.
    bool m_bUpdateEndDue = false;
    bool m_bUpdateEndAnswers = false;
    std::chrono::steady_clock::time_point m_tUpdateEnd;
    void (*m_pClosePeer)(void*);
    void* m_pCloseContext;
    bool (*m_pHasRoom)(void*, int) = nullptr;
    unsigned char m_Work[MB_ADU_MAX];
    unsigned char m_Batch[MB_BATCH_SIZE];
};
