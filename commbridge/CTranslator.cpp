/*
 * Builds the binary requests for the marking program and passes them, like the replies to the
 * terminal, through Send to a single write callback. Until SetWriteCB has installed that callback,
 * nothing is written. DATA requests are sent as urgent, while file, time and update requests take
 * the main pipe. One lock shared by the translators of the process keeps their writes apart. Some
 * requests also leave a note in a member, such as the file name or the kind of I/O read, which the
 * reply slots use when the answer arrives.
 */
#include "CTranslator.h"

#include <cstring>
#include <mutex>
#include <new>

#include "Log.h"

namespace {

// All translators of the process share one lock; its semaphore lives while
// any translator does (or until ReleaseLock removes it).
std::shared_ptr<CSingleLock> SharedWriteLock()
{
    // The mutex keeps two translators created at the same time from each making a lock. The weak
    // pointer does not keep the lock alive, so it goes with the last translator and the next one
    // makes a new lock.
    static std::mutex s_Guard;
    static std::weak_ptr<CSingleLock> s_Lock;
    std::lock_guard<std::mutex> guard(s_Guard);
    std::shared_ptr<CSingleLock> pLock = s_Lock.lock();
    if (!pLock) {
        pLock = std::make_shared<CSingleLock>(SEMKEY_BRIDGE_TRANSLATOR, false);
        s_Lock = pLock;
    }
    return pLock;
}

// Returns a zeroed buffer that the caller must delete[], or null after logging. Callers then give
// up, so a request that finds no memory is not sent. pszWhat serves only the log line.
unsigned char* NewMessage(int size, const char* pszWhat)
{
    unsigned char* p = new (std::nothrow) unsigned char[size];
    if (!p) {
        LogError("Could not allocate memory for CTranslator %s", pszWhat);
        return nullptr;
    }
    memset(p, 0, size);
    return p;
}

// Each text with its terminator, one after the other.
std::string Texts(std::initializer_list<const char*> texts)
{
    std::string block;
    for (const char* psz : texts) {
        // A null text still adds its terminator, so the number of fields stays right: "a" and null
        // give 'a', 0, 0.
        block += psz ? psz : "";
        block += '\0';
    }
    return block;
}

// The pointer reaches into the string's own storage, so the string must outlive its use and stay
// unchanged meanwhile.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

CTranslator::CTranslator()
    : m_bDownloadActive(0), m_bUploadActive(0), m_bLastBlock(0), m_nTransferState(0), m_tvTransferTime{0, 0},
      m_iUnused(0), m_nIORequest(0), m_bMarkDone(1), m_Spare{0, 0, 0, 0}, m_pWriteCB(nullptr),
      m_pWriteLock(SharedWriteLock())
{
    memset(m_TransferBlock, 0, sizeof(m_TransferBlock));
}

CTranslator::~CTranslator() = default;

// Forgets only the transfer with the peer. The callback, the lock, the current file name, the I/O
// request and the marking flag stay.
void CTranslator::ResetPeerState()
{
    m_bDownloadActive = 0;
    m_bUploadActive = 0;
    m_bLastBlock = 0;
    m_nTransferState = 0;
    m_tvTransferTime = timeval{0, 0};
    memset(m_TransferBlock, 0, sizeof(m_TransferBlock));
}

// Passing null takes the callback away again and returns false; Send then writes nothing and
// returns 0.
BOOL CTranslator::SetWriteCB(BridgeWriteCallback pCallback)
{
    m_pWriteCB = pCallback;
    return m_pWriteCB != nullptr;
}

// Single way out for both directions; bToMH picks the marking program over the terminal. Returns
// what the callback wrote, or 0 without a callback.
int CTranslator::Send(const void* pBuffer, int iLength, int bToMH, int bUrgent)
{
    if (!m_pWriteCB)
        return 0;
    // A held request returns its full length, so the caller cannot tell it from one that was
    // written. Replies to the terminal are never held.
    if (bToMH && HoldRequest(pBuffer, iLength, bUrgent))
        return iLength;
    // This hook runs before the write, so a write that comes back short has to be reported
    // afterwards through OnRequestDropped. Both hooks run outside the lock.
    if (bToMH)
        OnRequestSent(pBuffer, iLength, bUrgent);
    m_pWriteLock->Lock();
    const int written = m_pWriteCB(pBuffer, iLength, bToMH, bUrgent);
    m_pWriteLock->Unlock();
    if (bToMH && written != iLength)
        OnRequestDropped();
    return written;
}

// The lock is shared, so unlocking and removing it here affects the other translators of the
// process too.
void CTranslator::ReleaseLock()
{
    if (m_pWriteLock->IsLocked())
        m_pWriteLock->Unlock();
    m_pWriteLock->Remove();
}

// ---------------------------------------------------------------------------
// DATA requests go on the urgent pipe.

void CTranslator::SendData(uint16_t uCode, uint32_t uWord1, uint32_t uWord2)
{
    unsigned char msg[DATA_HEADER_SIZE];
    EncodeDataHeader(msg, SDataHeader{uCode, uWord1, uWord2});
    Send(msg, sizeof(msg), 1, 1);
}

void CTranslator::SendDataWithText(uint16_t uCode, const std::string& text, const char* pszWhat)
{
    const int size = DATA_HEADER_SIZE + static_cast<int>(text.size());
    // Messages over 65,535 bytes, header included, are dropped without a log line or a result for
    // the caller.
    if (size > 0xFFFF)
        return;
    unsigned char* msg = NewMessage(size, pszWhat);
    if (!msg)
        return;
    // The second word carries the length of the text with its terminators: the texts "ab" and "c"
    // count as 5.
    EncodeDataHeader(msg, SDataHeader{uCode, 1, static_cast<uint32_t>(text.size())});
    memcpy(msg + DATA_HEADER_SIZE, text.data(), text.size());
    Send(msg, size, 1, 1);
    // The buffer is gone once Send returns, so anything that holds a request back for later needs
    // its own copy of the bytes.
    delete[] msg;
}

// Only bits 8 to 15 of the value are sent, moved down to the low byte: 0x1234 goes out as 0x12.
// RequestSetOutputs sends its word unchanged.
void CTranslator::RequestIOControl(uint32_t uValue) { SendData(DATA_CODE_IO_ACCESS, IO_ACCESS_WRITE_IOWORD, (uValue >> 8) & 0xFF); }

// Larger values are cut to IO_WAIT_TIMEOUT_MAX, which keeps the shifted time-out in
// RequestWaitDigital from reaching the top bit.
uint32_t CTranslator::LimitWaitTimeout(uint32_t uTimeoutMs)
{
    return uTimeoutMs < IO_WAIT_TIMEOUT_MAX ? uTimeoutMs : static_cast<uint32_t>(IO_WAIT_TIMEOUT_MAX);
}

// Word1 carries the time-out above its flags; with the top bit set the
// marking program would wait for ever.
void CTranslator::RequestWaitDigital(uint32_t uPattern, uint32_t uTimeout)
{
    SendData(DATA_CODE_IO_ACCESS, (LimitWaitTimeout(uTimeout) << IO_ACCESS_TIMEOUT_SHIFT) + IO_ACCESS_WAIT,
             uPattern & 0xFFFF);
}

void CTranslator::RequestSetOutputs(uint32_t uBits) { SendData(DATA_CODE_IO_ACCESS, IO_ACCESS_WRITE, uBits); }

void CTranslator::RequestReadInputs(int iKind, const char* pszPattern)
{
    // The answer does not say why the inputs were read, so the kind is noted before sending. A
    // second read before the first answer replaces the note.
    m_nIORequest = iKind;
    // The pattern is stored for kind 2 alone, where the answer is changed by it and written back
    // as outputs.
    if (iKind == 2)
        m_strIORequest = pszPattern;
    SendData(DATA_CODE_IO_ACCESS, IO_ACCESS_READ, 0);
}

void CTranslator::RequestGetSystemParameter(const char* pszName)
{
    SendDataWithText(DATA_CODE_GET_SYSTEM_PARAM, Texts({pszName}), "RequestGetSystemParameter");
}

void CTranslator::RequestSetSystemParameter(const char* pszName, const char* pszValue)
{
    SendDataWithText(DATA_CODE_SET_SYSTEM_PARAM, Texts({pszName, pszValue}), "RequestEditProperty");
}

void CTranslator::RequestAbortMark() { SendData(DATA_CODE_ABORT_MARK, 0, 0); }
void CTranslator::RequestHeadStatus() { SendData(DATA_CODE_GET_HEAD_STATUS, 0, 0); }
void CTranslator::RequestTemperatures() { SendData(DATA_CODE_GET_TEMPERATURES, 0, 0); }
void CTranslator::RequestUptime() { SendData(DATA_CODE_GET_UPTIME, 0, 0); }
void CTranslator::RequestReboot() { SendData(DATA_CODE_REBOOT, 0, 0); }
void CTranslator::RequestCommSettings() { SendData(DATA_CODE_COMM_SETTINGS, 0, 0); }

// ---------------------------------------------------------------------------
// Everything else goes on the main pipe.

void CTranslator::RequestUpdateStart(uint32_t uTotalSize)
{
    // Opens an update by announcing its total size; the packets and the commit follow as separate
    // messages.
    unsigned char msg[UPDATE_HEADER_SIZE];
    EncodeUpdateHeader(msg, SUpdateHeader{UPDATE_SUBTYPE_BEGIN, uTotalSize, 0});
    Send(msg, sizeof(msg), 1, 0);
}

// Sends one packet of an update, not of a file; the overload with chunk numbers serves files.
// Lengths below zero or too large for a 65,535-byte message are dropped silently, and a length of
// 0 sends the header alone.
void CTranslator::RequestPacketDownLoad(const unsigned char* pData, int iLength)
{
    if (iLength < 0 || iLength > 0xFFFF - UPDATE_HEADER_SIZE)
        return;
    unsigned char* msg = NewMessage(UPDATE_HEADER_SIZE + iLength, "RequestPacketDownLoad");
    if (!msg)
        return;
    EncodeUpdateHeader(msg, SUpdateHeader{UPDATE_SUBTYPE_DATA, static_cast<uint32_t>(iLength), UPDATE_ACK_REQUEST});
    if (iLength > 0)
        memcpy(msg + UPDATE_HEADER_SIZE, pData, iLength);
    Send(msg, UPDATE_HEADER_SIZE + iLength, 1, 0);
    delete[] msg;
}

void CTranslator::RequestUpdateCommit()
{
    unsigned char msg[UPDATE_HEADER_SIZE];
    EncodeUpdateHeader(msg, SUpdateHeader{UPDATE_SUBTYPE_CONFIRM, 0, 1});
    Send(msg, sizeof(msg), 1, 0);
}

// Common path of the FILE requests. The header's dataLength is always set from iLength, so callers
// leave it 0, and the limit ensures that the cast to 16 bits loses nothing.
void CTranslator::SendFile(const SFileHeader& header, const unsigned char* pData, int iLength, const char* pszWhat)
{
    if (iLength < 0 || iLength > 0xFFFF - FILE_HEADER_SIZE)
        return;
    unsigned char* msg = NewMessage(FILE_HEADER_SIZE + iLength, pszWhat);
    if (!msg)
        return;
    SFileHeader h = header;
    h.dataLength = static_cast<uint16_t>(iLength);
    EncodeFileHeader(msg, h);
    if (iLength > 0)
        memcpy(msg + FILE_HEADER_SIZE, pData, iLength);
    Send(msg, FILE_HEADER_SIZE + iLength, 1, 0);
    delete[] msg;
}

// A name followed by two zero bytes; an empty name sends no data.
int CTranslator::SendFileName(uint16_t uSubtype, const char* pszName, uint32_t uResult, const char* pszWhat)
{
    // The name "a.dat" makes 7 bytes, five characters and two zeros. A null or empty name gives a
    // bare header.
    std::string block = (pszName && *pszName) ? Texts({pszName}) + '\0' : std::string();
    SendFile(SFileHeader{uSubtype, 0, 0, 0, uResult, 0}, Bytes(block), static_cast<int>(block.size()), pszWhat);
    // This is the size of the name data, not a sign of success: it is the same when the message
    // could not be built or written.
    return static_cast<int>(block.size());
}

void CTranslator::RequestFormatFilestore()
{
    // The guard value goes into both 32-bit words of the header, and no data follows.
    SendFile(SFileHeader{FILE_SUBTYPE_FORMAT, 0, 0, 0, FILE_FORMAT_GUARD, FILE_FORMAT_GUARD}, nullptr, 0, "RequestFormatFilestore");
}

void CTranslator::RequestGetTimeZone()
{
    unsigned char msg[TIME_ZONE_SIZE] = {0};
    PutU16(msg, TIME_MAGIC_NUM);
    PutU16(msg + 2, TIME_CODE_ZONE);
    Send(msg, sizeof(msg), 1, 0);
}

void CTranslator::RequestSetTimeZone(const char* pszZone)
{
    unsigned char msg[TIME_ZONE_SIZE] = {0};
    PutU16(msg, TIME_MAGIC_NUM);
    PutU16(msg + 2, TIME_CODE_ZONE | TIME_CODE_SET);
    // The text starts at byte 8 and is cut at TIME_ZONE_TEXT_MAX. The buffer was zeroed, so
    // whatever the name does not fill stays 0, and a null zone sends no text at all.
    if (pszZone)
        memcpy(msg + 8, pszZone, strnlen(pszZone, TIME_ZONE_TEXT_MAX));
    Send(msg, sizeof(msg), 1, 0);
}

void CTranslator::RequestGetTime()
{
    unsigned char msg[TIME_HEADER_SIZE] = {0};
    // Bytes 2 and 3 stay 0, which makes this a query; RequestSetTime puts TIME_CODE_SET there.
    PutU16(msg, TIME_MAGIC_NUM);
    Send(msg, sizeof(msg), 1, 0);
}

// The parameters are named after the byte offsets at which they are placed in the message.
void CTranslator::RequestSetTime(uint32_t uWord4, uint32_t uWord8, uint32_t uWord12, uint32_t uWord16)
{
    unsigned char msg[TIME_HEADER_SIZE] = {0};
    PutU16(msg, TIME_MAGIC_NUM);
    PutU16(msg + 2, TIME_CODE_SET);
    PutU32(msg + 4, uWord4);
    PutU32(msg + 8, uWord8);
    PutU32(msg + 12, uWord12);
    PutU32(msg + 16, uWord16);
    Send(msg, sizeof(msg), 1, 0);
}

void CTranslator::RequestGetProperty(const char* pszObject, const char* pszProperty)
{
    // Object and property go as two terminated texts, one behind the other; RequestEditProperty
    // adds the value as a third.
    std::string block = Texts({pszObject, pszProperty});
    SendFile(SFileHeader{FILE_SUBTYPE_GET_PROPERTY, 0, 1, 0, 0, 0}, Bytes(block), static_cast<int>(block.size()),
             "RequestEditProperty");
}

// Takes a block that already has this layout and sends it as it is. Blocks over PROPERTY_BLOCK_MAX
// are dropped silently, and a negative length is stopped in SendFile.
void CTranslator::RequestGetProperty(const unsigned char* pBlock, int iLength)
{
    if (iLength > PROPERTY_BLOCK_MAX)
        return;
    SendFile(SFileHeader{FILE_SUBTYPE_GET_PROPERTY, 0, 1, 0, 0, 0}, pBlock, iLength, "RequestEditProperty");
}

void CTranslator::RequestEditProperty(const char* pszObject, const char* pszProperty, const char* pszValue)
{
    std::string block = Texts({pszObject, pszProperty, pszValue});
    SendFile(SFileHeader{FILE_SUBTYPE_SET_PROPERTY, 0, 1, 0, 0, 0}, Bytes(block), static_cast<int>(block.size()),
             "RequestEditProperty");
}

void CTranslator::RequestEditProperty(const unsigned char* pBlock, int iLength)
{
    if (iLength > PROPERTY_BLOCK_MAX)
        return;
    SendFile(SFileHeader{FILE_SUBTYPE_SET_PROPERTY, 0, 1, 0, 0, 0}, pBlock, iLength, "RequestEditProperty");
}

// The name is remembered because the answer to a load is reported with m_strCurrentFile. uFlag
// travels in the header's result field.
int CTranslator::RequestLoadFile(const char* pszName, uint32_t uFlag)
{
    m_strCurrentFile = pszName;
    return SendFileName(FILE_SUBTYPE_OPEN, pszName, uFlag, "RequestLoadFile");
}

int CTranslator::RequestLoadFile(const unsigned char* pName, int iLength, uint32_t uFlag)
{
    SendFile(SFileHeader{FILE_SUBTYPE_OPEN, 0, 0, 0, uFlag, 0}, pName, iLength, "RequestLoadFile");
    return iLength;
}

void CTranslator::RequestCurrentFile()
{
    // An open request without a name; the 1 in the last word marks it as a question about the
    // loaded file.
    SendFile(SFileHeader{FILE_SUBTYPE_OPEN, 0, 0, 0, 0, 1}, nullptr, 0, "RequestLoadFile");
}

void CTranslator::RequestStartMarking()
{
    // Both flags change before the request is sent, and they stay so even if the write fails here.
    m_bMarkDone = 0;
    m_bStartAsked = 1;
    SendFile(SFileHeader{FILE_SUBTYPE_MARK, 0, 0, 0, 0, 0}, nullptr, 0, "RequestStartMarking");
}

void CTranslator::RequestNetworkMount()
{
    SendFile(SFileHeader{FILE_SUBTYPE_NETWORK_MOUNT, 0, 0, 0, 0, 0}, nullptr, 0, "RequestNetworkMount");
}

int CTranslator::RequestFileUpload(const char* pszName)
{
    // Shares m_strCurrentFile with RequestLoadFile, so an upload request replaces the name noted
    // by the last load.
    m_strCurrentFile = pszName;
    return SendFileName(FILE_SUBTYPE_UPLOAD, pszName, 0, "RequestFileUpload");
}

int CTranslator::RequestFileDownLoad(const char* pszName, uint32_t uTotalSize)
{
    // Announces the file as chunk 0, with its total size in the result field; the data follows
    // through RequestPacketDownLoad.
    return SendFileName(FILE_SUBTYPE_DOWNLOAD, pszName, uTotalSize, "RequestFileDownLoad");
}

int CTranslator::RequestPacketDownLoad(const unsigned char* pData, int iChunkIndex, int iChunkCount, int iChunkLength,
                                       uint32_t uTotalSize)
{
    int length = iChunkLength;
    // The last chunk's length comes from the total size, and iChunkLength is ignored for it. A
    // file of two full chunks and 10 bytes ends with a chunk of 10; one of exactly two chunks has
    // remainder 0 and ends with a full chunk. pData must hold that many bytes.
    if (iChunkIndex == iChunkCount)
        length = (uTotalSize % PACKET_CHUNK_SIZE) ? static_cast<int>(uTotalSize % PACKET_CHUNK_SIZE) : PACKET_CHUNK_SIZE;
    SendFile(SFileHeader{FILE_SUBTYPE_DOWNLOAD, static_cast<uint16_t>(iChunkIndex), static_cast<uint16_t>(iChunkCount),
                         0, uTotalSize, 0},
             pData, length, "RequestPacketDownLoad");
    return length;
}
