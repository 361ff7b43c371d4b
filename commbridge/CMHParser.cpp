/*
 * Cuts the marking program's byte stream into messages and hands each to the translator. Parse
 * repeats ParseMessage, which only peeks at the ring's head, judges magic and size, and picks the
 * handler for that kind; the handler then takes the whole message into m_Work and decodes it
 * there. An incomplete message stays in the ring and is judged afresh on a later call. m_Work is
 * shared by every step, so a payload pointer passed to the translator is good only until the next
 * peek.
 */
#include "CMHParser.h"

#include "BridgeGlobals.h"
#include "CCircBuffer.h"
#include "CTranslator.h"
#include "Log.h"

namespace {

// Enough for the magic and the two fields, at bytes 2 and 4, that the unknown-magic log prints.
enum { MH_PEEK = 8 };

// The size the header declares, for the drop message (the size rule itself
// refuses it).
uint64_t DeclaredSize(const unsigned char* p)
{
    const uint16_t magic = static_cast<uint16_t>(GetU16(p));
    if (magic == FILE_MAGIC_NUM)
        return FILE_HEADER_SIZE + GetU16(p + 10);
    // Widened before the sum: a length field of 0xFFFFFFFF plus the header would wrap to a small
    // number in 32 bits.
    return static_cast<uint64_t>(DATA_HEADER_SIZE) + GetU32(p + 8);
}

// The kinds of message the marking program sends the bridge.
bool IsMarkerReply(uint16_t magic)
{
    return magic == DATA_MAGIC_NUM || magic == SAEOM_MAGIC_NUM || magic == FILE_MAGIC_NUM || magic == TIME_MAGIC_NUM ||
           magic == UPDATE_MAGIC_NUM;
}

// One message's slot between the translator's BeginAnswer and EndAnswer.
struct SAnswer {
    SAnswer(CTranslator* pTranslator, const unsigned char* pMessage, int iLength) : m_pTranslator(pTranslator)
    {
        m_pTranslator->BeginAnswer(pMessage, iLength);
    }
    // Runs when the handler's scope ends, whichever way it is left, so no BeginAnswer stays open
    // when the next message is parsed.
    ~SAnswer() { m_pTranslator->EndAnswer(); }
    // A copy would call EndAnswer twice for one BeginAnswer.
    SAnswer(const SAnswer&) = delete;
    SAnswer& operator=(const SAnswer&) = delete;
    CTranslator* m_pTranslator;
};

}  // namespace

CMHParser::CMHParser(CTranslator* pTranslator) : m_pTranslator(pTranslator), m_iWaitingSize(0), m_Work{} {}

void CMHParser::Parse(CCircBuffer* pRing)
{
    // Ends on 0: too few bytes, or a ring just emptied. A handler returns the size it took, so
    // messages that came in one read are all served in order.
    while (ParseMessage(pRing) > 0) {
    }
}

BOOL CMHParser::IsNewWait(int iSize)
{
    // Limits the log to once per wait. A 300-byte message arriving in three pieces is logged at
    // the first try (0 becomes 300) and not at the second; TakeWhole then resets to 0, so the next
    // 300-byte message can be logged again.
    if (m_iWaitingSize == iSize)
        return FALSE;
    m_iWaitingSize = iSize;
    return TRUE;
}

void CMHParser::Drop(CCircBuffer* pRing)
{
    // Everything behind the bad message goes too: without a size that can be believed, the start
    // of the next one is unknown.
    pRing->Empty();
    m_iWaitingSize = 0;
}

// All or nothing: on FALSE the caller returns 0 and tries again later. iSize must have passed
// HostMessageSize, as nothing here compares it with the room in m_Work.
BOOL CMHParser::TakeWhole(CCircBuffer* pRing, int iSize)
{
    int len = iSize;
    if (!pRing->Read(m_Work, &len))
        return FALSE;
    m_iWaitingSize = 0;
    return TRUE;
}

int CMHParser::ParseMessage(CCircBuffer* pRing)
{
    int len = HOST_SIZE_PEEK;
    // With fewer than HOST_SIZE_PEEK bytes held, the shorter peek still lets a wrong magic be
    // dropped at once instead of waiting for more.
    if (!pRing->Peek(m_Work, &len)) {
        len = MH_PEEK;
        if (!pRing->Peek(m_Work, &len))
            return 0;
    }
    const uint16_t magic = static_cast<uint16_t>(GetU16(m_Work));
    if (magic == PARAM_MAGIC_NUM) {
        LogError("MH Parser - Received PARAM_MAGIC_NUM PURGE");
        Drop(pRing);
        return 0;
    }
    if (!IsMarkerReply(magic)) {
        LogError("KorCom Unknown Magic Num: %x - %d  - %d\n", magic, static_cast<int>(GetU16(m_Work + 2)),
                 static_cast<int>(GetU32(m_Work + 4)));
        Drop(pRing);
        return 0;
    }
    uint32_t size = 0;
    const EHostSize rule = HostMessageSize(m_Work, static_cast<uint32_t>(len), HOST_FROM_HEAD, &size);
    if (rule == HOST_SIZE_BAD) {
        // It can never fit: waiting for it would stop the stream for good.
        const uint64_t declared = DeclaredSize(m_Work);
        // Clamped for %d: a declared size above 2147483647 is logged as 2147483647.
        LogError("MH Parser - message of %d bytes dropped", declared > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(declared));
        Drop(pRing);
        return 0;
    }
    // Short of the size field: the message waits like any incomplete one. It
    // is not taken as HOST_SIZE_PEEK bytes: more may arrive before the read,
    // which would then take a piece of the message for all of it.
    if (rule != HOST_SIZE_OK)
        return 0;
    const int whole = static_cast<int>(size);
    switch (magic) {
    case DATA_MAGIC_NUM: return ParseData(pRing, whole);
    case SAEOM_MAGIC_NUM: return ParseSaeom(pRing, whole);
    case FILE_MAGIC_NUM: return ParseFile(pRing, whole);
    case TIME_MAGIC_NUM: return ParseTime(pRing, whole);
    // IsMarkerReply let five magics through and four have cases, so this is UPDATE_MAGIC_NUM. A
    // magic added there needs its own case here.
    default: return ParseUpdate(pRing, whole);
    }
}

int CMHParser::ParseData(CCircBuffer* pRing, int iSize)
{
    if (!TakeWhole(pRing, iSize)) {
        if (IsNewWait(iSize))
            LogError("MH Parser - DATA_MAGIC_NUM Could not retrieve data %d", iSize);
        return 0;
    }
    const SDataHeader h = DecodeDataHeader(m_Work);
    // The settings do not empty the ring: the answers behind them in the
    // same read (the head status a master asked for while the bridge asked
    // for its settings) are owed to their requests, and one dropped would
    // leave every later answer matched to the request before it.
    SAnswer answer(m_pTranslator, m_Work, iSize);
    DispatchData(h);
    return iSize;
}

void CMHParser::DispatchData(const SDataHeader& h)
{
    switch (h.code) {
    case DATA_CODE_ABORT_MARK: m_pTranslator->OnAbortMark(h.word1); break;
    case DATA_CODE_GET_UPTIME: m_pTranslator->OnUptime(h.word1); break;
    case DATA_CODE_IO_ACCESS: m_pTranslator->OnIOState(h.word1, h.word2); break;
    case DATA_CODE_HEAD_STATUS:
    case DATA_CODE_GET_HEAD_STATUS: m_pTranslator->OnHeadStatus(h.word1, h.word2); break;
    case DATA_CODE_GET_TEMPERATURES: {
        const STemperatures t = DecodeTemperatures(h.word1, h.word2);
        // Fixed point to float: a version of 512 becomes 5.12, a front value of 11520 becomes
        // 45.0.
        m_pTranslator->OnTemperatures(t.version / 100.0f, t.front / 256.0f, t.rear / 256.0f, t.bAmpHot ? 1 : 0,
                                      t.bCpuHot ? 1 : 0);
        break;
    }
    case DATA_CODE_REBOOT: m_pTranslator->OnReboot(); break;
    case DATA_CODE_IO_CHANGE: m_pTranslator->OnIOChange(h.word1, h.word2); break;
    case DATA_CODE_GET_SYSTEM_PARAM:
        m_pTranslator->OnGetSystemParameter(h.word1, static_cast<int>(h.word2), m_Work + DATA_HEADER_SIZE);
        break;
    case DATA_CODE_SET_SYSTEM_PARAM: m_pTranslator->OnSetSystemParameter(h.word1, h.word2); break;
    case DATA_CODE_COMM_SETTINGS: m_pTranslator->OnCommSettings(h.word1, h.word2); break;
    // Only sets the flag: EndAnswer still runs, and Parse goes on with the messages left in the
    // ring.
    case DATA_CODE_BRIDGE_QUIT: g_Quit = 1; break;
    default: break;  // consumed and ignored
    }
}

int CMHParser::ParseSaeom(CCircBuffer* pRing, int iSize)
{
    if (!TakeWhole(pRing, iSize)) {
        if (IsNewWait(iSize))
            LogError("MH Parser - SAEOM_MAGIC_NUM Could not retrieve data %d", iSize);
        return 0;
    }
    uint32_t words[8];
    // Counted from the start of the message, so words[0] holds the magic and code together and
    // words[1] starts at byte 4.
    for (int i = 0; i < 8; ++i)
        words[i] = GetU32(m_Work + 4 * i);
    const uint32_t code = GetU16(m_Work + 2);
    // Only a record opens an answer slot, since a handover would otherwise be matched to a request
    // that is still waiting. Other codes are taken and ignored.
    if (code == SAEOM_CODE_RECORD) {
        SAnswer answer(m_pTranslator, m_Work, iSize);
        m_pTranslator->OnEndOfMark(words);
    } else if (code == SAEOM_CODE_HANDOVER) {
        // Answers no request: the image takes it.
        m_pTranslator->OnMarkHandedOver(words);
    }
    return iSize;
}

int CMHParser::ParseFile(CCircBuffer* pRing, int iSize)
{
    if (!TakeWhole(pRing, iSize)) {
        if (IsNewWait(iSize))
            LogError("MH Parser - FILE_MAGIC_NUM Could not retrieve data %d:%d", iSize, iSize - FILE_HEADER_SIZE);
        return 0;
    }
    SAnswer answer(m_pTranslator, m_Work, iSize);
    DispatchFile(pRing, DecodeFileHeader(m_Work));
    // Nonzero even if DispatchFile emptied the ring; the next peek then finds what there is and
    // ends the loop if that is too little.
    return iSize;
}

void CMHParser::DispatchFile(CCircBuffer* pRing, const SFileHeader& h)
{
    const unsigned char* pData = m_Work + FILE_HEADER_SIZE;
    switch (h.subtype) {
    case FILE_SUBTYPE_DOWNLOAD: m_pTranslator->OnFileDownLoad(h.result, h.chunkIndex, h.info); break;
    // Unlike the other cases, this passes the undecoded header as well as the payload.
    case FILE_SUBTYPE_UPLOAD: m_pTranslator->OnFileUpload(m_Work, pData); break;
    case FILE_SUBTYPE_FORMAT: m_pTranslator->OnFormatFilestore(h.result, h.info); break;
    case FILE_SUBTYPE_OPEN: m_pTranslator->OnLoadFile(h.result, h.dataLength, pData, h.info); break;
    case FILE_SUBTYPE_MARK: m_pTranslator->OnStartMarking(h.result, h.info); break;
    case FILE_SUBTYPE_MARK_DONE: m_pTranslator->OnMarkComplete(h.result, h.info); break;
    case FILE_SUBTYPE_MARKLOG_LINE: m_pTranslator->OnLogMessage(pData, h.result, h.dataLength); break;
    case FILE_SUBTYPE_SET_PROPERTY: m_pTranslator->OnEditProperty(h.result, h.info); break;
    case FILE_SUBTYPE_GET_PROPERTY: m_pTranslator->OnGetProperty(h.result, h.info, h.dataLength, pData); break;
    case FILE_SUBTYPE_NETWORK_MOUNT: m_pTranslator->OnNetworkMount(h.result, h.info); break;
    case FILE_SUBTYPE_SPACE:
    case FILE_SUBTYPE_DELETE:
    case FILE_SUBTYPE_COPY:
    case FILE_SUBTYPE_DIRECTORY:
    case FILE_SUBTYPE_MKDIR: Drop(pRing); break;
    // Only this message is lost; what follows it in the ring is kept.
    default: LogStdout("Unknown FILE_MAGIC_NUM response: %d\n", h.subtype); break;
    }
}

int CMHParser::ParseTime(CCircBuffer* pRing, int iSize)
{
    if (!TakeWhole(pRing, iSize)) {
        if (IsNewWait(iSize))
            LogStdout(iSize == TIME_ZONE_SIZE ? "Could not get time format data from buffer!\n"
                                              : "Could not get time data from buffer!\n");
        return 0;
    }
    const int code = static_cast<int>(GetU16(m_Work + 2));
    SAnswer answer(m_pTranslator, m_Work, iSize);
    // One magic covers two layouts, and the size alone tells them apart: TIME_ZONE_SIZE is a zone
    // message, anything else a time message.
    if (iSize == TIME_ZONE_SIZE) {
        if (code & TIME_CODE_SET) {
            m_pTranslator->OnSetTimeZone(code);
        } else {
            const STimeZone zone = DecodeTimeZone(m_Work);
            m_pTranslator->OnGetTimeZone(code, zone.zone);
        }
    } else if (code & TIME_CODE_SET) {
        // The reply to a set passes on only its code, with the set bit still in it; the reply to a
        // get also carries values.
        m_pTranslator->OnSetTime(code);
    } else {
        m_pTranslator->OnGetTime(code, GetU32(m_Work + 4), GetU32(m_Work + 8), GetU32(m_Work + 12), GetU32(m_Work + 16));
    }
    return iSize;
}

int CMHParser::ParseUpdate(CCircBuffer* pRing, int iSize)
{
    // A short message waits here without a log line and leaves m_iWaitingSize as it was.
    if (!TakeWhole(pRing, iSize))
        return 0;
    const SUpdateHeader h = DecodeUpdateHeader(m_Work);
    SAnswer answer(m_pTranslator, m_Work, iSize);
    switch (h.subtype) {
    case UPDATE_SUBTYPE_BEGIN: m_pTranslator->OnUpdateStart(h.word2); break;
    case UPDATE_SUBTYPE_DATA:
        // The same subtype answers both packets and the end: word1 of 0 means the end, any other
        // value a packet. Both pass on word2.
        if (h.word1 == 0)
            m_pTranslator->OnUpdateEnd(h.word2);
        else
            m_pTranslator->OnUpdatePacket(h.word2);
        break;
    // Called while the answer slot is still open; EndAnswer follows once it returns.
    case UPDATE_SUBTYPE_CONFIRM: m_pTranslator->RequestUpdateCommit(); break;
    default: break;
    }
    return iSize;
}
