/*
 * Builds the frames of the user function in the shared buffer m_Reply and sends them. Replies take
 * their header from m_Request, so code that answers an older request, such as AnswerWaitTimedOut,
 * swaps that request in first. Unsolicited frames take theirs from each peer's stored newest
 * request instead.
 */
#include "CModbusTranslator.h"

#include <cstring>

#include "BridgeGlobals.h"
#include "ModbusTranslatorCodes.h"

// ---------------------------------------------------------------------------
// Frames of the user function.

int CModbusTranslator::BeginUserFrame(int iFunction, int iSubCommand, int iStatus)
{
    // Bytes 4 and 5, the length field, are left unset here because the payload size is not known
    // yet.
    memcpy(m_Reply, m_Request.header, 4);
    m_Reply[6] = m_Request.header[6];
    m_Reply[7] = static_cast<unsigned char>(iFunction);
    PutBE16(m_Reply + 8, static_cast<uint32_t>(iSubCommand));
    m_Reply[10] = static_cast<unsigned char>(iStatus);
    m_Reply[11] = m_Request.user[3];
    return MB_HEADER_SIZE + MB_USER_HEADER_SIZE;
}

void CModbusTranslator::SendUserReply(int iCode)
{
    // Without a user request to echo, the function code falls back to m_iUserFunction.
    const int function = IsUserRequest() ? m_Request.header[7] : m_iUserFunction;
    SendFrame(BeginUserFrame(function, static_cast<int>(GetBE16(m_Request.user)), iCode));
}

void CModbusTranslator::SendUserPayload(const unsigned char* pPayload, int iLength)
{
    if (iLength > MB_PAYLOAD_MAX)
        iLength = MB_PAYLOAD_MAX;
    // A negative length would turn into a huge size in memcpy; as zero it gives a frame with no
    // payload.
    if (iLength < 0)
        iLength = 0;
    const int head = BeginUserFrame(m_Request.header[7], static_cast<int>(GetBE16(m_Request.user)), 0);
    if (iLength > 0)
        memcpy(m_Reply + head, pPayload, iLength);
    SendFrame(head + iLength);
}

// Only to masters that use the user function (a register master would
// take the frame for a reply), each under its newest request's header;
// bWebOnly: not to the head's own web front end.
void CModbusTranslator::SendUnsolicited(int iSubCommand, const unsigned char* pPayload, int iLength, bool bWebOnly)
{
    if (iLength > MB_PAYLOAD_MAX)
        iLength = MB_PAYLOAD_MAX;
    if (iLength < 0)
        iLength = 0;
    const int head = MB_HEADER_SIZE + MB_USER_HEADER_SIZE;
    for (int i = 0; i < MB_PEERS_MAX; ++i) {
        const SModbusPeer& peer = m_Peers[i];
        // With bWebOnly, g_WebClient rules out every peer, while m_pIsWebCB rules out single ones.
        if (!peer.bUsedUserFunction || (bWebOnly && (g_WebClient || (m_pIsWebCB && m_pIsWebCB(i)))))
            continue;
        memcpy(m_Reply, peer.newestHeader, 4);
        m_Reply[6] = peer.newestHeader[6];
        m_Reply[7] = static_cast<unsigned char>(m_iUserFunction);
        PutBE16(m_Reply + 8, static_cast<uint32_t>(iSubCommand));
        m_Reply[10] = 0;
        m_Reply[11] = peer.newestUser[3];
        if (iLength > 0)
            memcpy(m_Reply + head, pPayload, iLength);
        // The length field counts from byte 6 on, hence the 6 taken off.
        PutBE16(m_Reply + 4, static_cast<uint32_t>(head + iLength - 6));
        // Send takes no peer index, so the peer is selected beforehand.
        if (m_pSelectCB)
            m_pSelectCB(i);
        Send(m_Reply, head + iLength, 0, 0);
    }
}
