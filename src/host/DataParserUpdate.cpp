// The parser's side of log requests and of the firmware update: begin, data
// chunks, end, and confirm or cancel.
#include "DataParser.h"

#include <cstring>

#include "Log.h"
#include "LogSender.h"
#include "Scrambler.h"
#include "Updater.h"
#include "general.h"

namespace {

// The most package bytes one data message may carry: it must fit the buffer.
const uint32_t UPDATE_CHUNK_MAX = CDataParser::WORK_BUFFER - UPDATE_HEADER_SIZE;

}  // namespace

// A nonzero word at offset 4 starts a new log of the given type; zero goes on with the sender kept
// from an earlier request.
void CDataParser::HandleLog(const unsigned char* p, const SGates& gates)
{
    const int type = static_cast<int>(GetU16(p + 2));
    const uint32_t restart = GetU32(p + 4);
    if (restart != 0) {
        delete m_pLogSender;
        m_pLogSender = new CLogSender(m_pWriteCB ? ReplyCallback : nullptr, type);
    }
    if (!m_pLogSender) {
        // Nothing to continue: the host still gets its answer, an empty log.
        CLogSender(m_pWriteCB ? ReplyCallback : nullptr, type).SendEmptyPacket();
        return;
    }
    // The sender is kept while a standalone run holds the log back, so a later request can still
    // go on with it.
    if (gates.bStandaloneRun)
        m_pLogSender->SendEmptyPacket();
    else
        m_pLogSender->Send(static_cast<int>(restart));
}

// Replies are the request's header sent back, with the verdict in word2.
void CDataParser::SendUpdate(const SUpdateHeader& h)
{
    unsigned char reply[UPDATE_HEADER_SIZE];
    EncodeUpdateHeader(reply, h);
    Send(reply, UPDATE_HEADER_SIZE, 0, 1);
}

// Drops the rest of a refused message piece by piece as it arrives. With 5000 bytes to skip and
// 3000 held, and a buffer large enough, one call drops 3000 and leaves 2000 for the next. The
// count is kept per ring, so one channel's skip does not eat the other's bytes.
int CDataParser::DrainUpdateSkip(CCircBuffer* pRing)
{
    int held = HeldForMessage(pRing);
    const uint32_t most = WORK_BUFFER;
    int n = static_cast<int>(m_anUpdateSkip[m_iRing] < most ? m_anUpdateSkip[m_iRing] : most);
    if (n > held)
        n = held;
    if (n <= 0 || !pRing->Read(m_pUpdateData, &n))
        return 0;
    m_anUpdateSkip[m_iRing] -= static_cast<uint32_t>(n);
    return n;
}

// With the flag down, data messages that still arrive are skipped until a new begin is accepted.
void CDataParser::UpdateEnd()
{
    m_bUpdating = 0;
    m_pUpdater->End();
}

// Returns the bytes taken from the ring, or 0 when nothing was. The header is only peeked at
// first, because a data message must stay in the ring until all of it is there.
int CDataParser::ProcessUpdate(CCircBuffer* pRing, const SGates& gates)
{
    unsigned char head[UPDATE_HEADER_SIZE];
    int n = UPDATE_HEADER_SIZE;
    if (!pRing->Peek(head, &n))
        return 0;
    ScrambleBuffer(head, ScrambleWordsOf(UPDATE_HEADER_SIZE));
    SUpdateHeader h = DecodeUpdateHeader(head);
    // A data message without bytes is not a chunk but the end of the package, and is handled in
    // the switch.
    if (h.subtype == UPDATE_SUBTYPE_DATA && h.word1 != 0)
        return UpdateData(pRing, h);
    if (!ReadMessage(pRing, UPDATE_HEADER_SIZE, head))
        return 0;
    switch (h.subtype) {
    case UPDATE_SUBTYPE_BEGIN:
        m_iUpdateSize = static_cast<int>(h.word1);
        if (gates.bStandaloneRun) {
            h.word2 = 0;
        } else if (h.word1 > UPDATE_PACKAGE_MAX) {
            h.word2 = 0;
            LogError("DataSize too large, got %d > %d ", static_cast<int>(h.word1), UPDATE_PACKAGE_MAX);
        } else {
            // Chunks are accepted only if the updater exists and has begun; the host reads the
            // same 1 or 0 in word2.
            h.word2 = m_pUpdater && m_pUpdater->Begin(static_cast<int>(h.word1)) ? 1 : 0;
            m_bUpdating = h.word2;
        }
        SendUpdate(h);
        break;
    case UPDATE_SUBTYPE_DATA: {
        if (!m_bUpdating || !m_pUpdater) {
            LogError("Skipping Data Packet due to download cancellation");
            break;
        }
        m_bUpdating = 0;
        int size = m_pUpdater->End();
        // The package counts as complete only at the announced size: 990 bytes of an announced
        // 1000 give 0, and nothing is unpacked.
        h.word2 = size == m_iUpdateSize ? 1 : 0;
        SendUpdate(h);
        // Unpacking does not install: the host is sent both firmware versions, and its own confirm
        // message then leads to Commit or Unmount.
        if (h.word2 == 1 && m_pUpdater->Unpack(m_pWriteCB ? ReplyCallback : nullptr))
            SendUpdate(SUpdateHeader{UPDATE_SUBTYPE_CONFIRM, static_cast<uint32_t>(GetFirmwareVersion("/mnt")),
                                     static_cast<uint32_t>(GetFirmwareVersion("/tmp"))});
        break;
    }
    case UPDATE_SUBTYPE_CONFIRM:
        if (!m_pUpdater)
            break;
        if (h.word2 != 0) {
            m_pUpdater->Commit(m_pWriteCB ? ReplyCallback : nullptr);
        } else {
            m_pUpdater->Unmount(m_pWriteCB ? ReplyCallback : nullptr);
            LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Update cancellation on confirmation\n");
        }
        break;
    // Accepted without an answer, which keeps them out of the warning below.
    case UPDATE_SUBTYPE_102:
    case UPDATE_SUBTYPE_INSTALLED:
    case UPDATE_SUBTYPE_110:
    case UPDATE_SUBTYPE_111: break;
    default:
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Unrecognized type in Update Data Handler, type:%d\n",
                 h.subtype);
        break;
    }
    return UPDATE_HEADER_SIZE;
}

// A data message: 12 bytes of header, then word1 package bytes.
int CDataParser::UpdateData(CCircBuffer* pRing, const SUpdateHeader& header)
{
    SUpdateHeader h = header;
    // Checked before the header's size is added, as a huge word1 would wrap the sum: 12 +
    // 0xFFFFFFFF gives 11.
    if (h.word1 > UPDATE_PACKAGE_MAX) {
        FlushRing(pRing, "Bad message size for magic number 0x%x,flushing the buffers.", UPDATE_MAGIC_NUM);
        return 0;
    }
    const uint32_t size = UPDATE_HEADER_SIZE + h.word1;
    if (!m_bUpdating || !m_pUpdater || h.word1 > UPDATE_CHUNK_MAX) {
        if (!m_bUpdating || !m_pUpdater) {
            LogError("Skipping Data Packet due to download cancellation");
        } else {
            // Too big for the buffer: dropped unread, and the update ends.
            LogError("Update data of %u bytes exceeds %u, update ended", h.word1, UPDATE_CHUNK_MAX);
            UpdateEnd();
            h.word2 = 0;
            SendUpdate(h);
        }
        m_abUpdatePartialAnswered[m_iRing] = 0;
        // The header was only peeked at and is still in the ring, so it is skipped along with the
        // package bytes.
        m_anUpdateSkip[m_iRing] = size;
        return DrainUpdateSkip(pRing);
    }
    if (HeldForMessage(pRing) < static_cast<int>(size)) {
        // An incomplete message that asks for an acknowledgement is answered with word2 0, once:
        // the flag stops a repeat each time this is called before the rest arrives.
        if (h.word2 == UPDATE_ACK_REQUEST && !m_abUpdatePartialAnswered[m_iRing]) {
            m_abUpdatePartialAnswered[m_iRing] = 1;
            h.word2 = 0;
            SendUpdate(h);
        }
        return 0;
    }
    m_abUpdatePartialAnswered[m_iRing] = 0;
    int n = static_cast<int>(size);
    if (!pRing->Read(m_pUpdateData, &n))
        return 0;
    // The whole message is unscrambled as read, like every host message, and
    // the updater unscrambles the package bytes once more: a host sends the
    // header scrambled and the package bytes as they are.
    ScrambleBuffer(m_pUpdateData, ScrambleWordsOf(size));
    // The chunk has left the ring by now, so a failed write cannot be tried again and the whole
    // update ends.
    if (!m_pUpdater->Write(m_pUpdateData + UPDATE_HEADER_SIZE, static_cast<int>(h.word1))) {
        UpdateEnd();
        h.word2 = 0;
        SendUpdate(h);
    } else if (h.word2 == UPDATE_ACK_REQUEST) {
        // word2 still holds the request's value here, which tells a written chunk from the 0 of a
        // partial or failed one.
        SendUpdate(h);
    }
    return static_cast<int>(size);
}
