/*
 * Turns the marking program's answers into STX/ETX text frames for the terminal; each reply slot
 * formats its text and passes it through SendFrame to the base class's Send. An upload is first
 * collected whole in m_Upload, then cut into 260-byte blocks that are sent one at a time as the
 * transfer moves on. ExpectUpload must come first, because chunks that arrive while nothing waits
 * for them are ignored. Mark times, head status and the texts of the last property request are
 * kept in members, since later frames are built from them. Listing and deleting files happen here
 * without asking the marking program.
 */
#include "CSmartTranslator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "CFile.h"
#include "FileSystemData.h"
#include "HostProtocol.h"
#include "OutsideName.h"

namespace {

const char kStoreFolder[] = "/filestore";
const int kReplyPause = 300;  // microseconds

// The text of a field that may lack its terminator.
std::string Text(const unsigned char* p, int iLength)
{
    // A null pointer or a length of zero or less gives an empty string, so callers can pass a
    // reply's fields on unchecked.
    if (!p || iLength <= 0)
        return std::string();
    const char* s = reinterpret_cast<const char*>(p);
    return std::string(s, strnlen(s, static_cast<size_t>(iLength)));
}

// Brings a 64-bit value into int range by saturating instead of wrapping: 250,000,000 ticks times
// 10 is 2,500,000,000 and comes out as 2,147,483,647.
int Clamp(long long v)
{
    if (v > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    if (v < -0x7FFFFFFFLL - 1)
        return -0x7FFFFFFF - 1;
    return static_cast<int>(v);
}

}  // namespace

CSmartTranslator::CSmartTranslator()
    : m_nMarkStatus(0), m_nMarkCount(0), m_nTotalTicks(0), m_nPiece(0), m_nMinTicks(0), m_nMaxTicks(0),
      m_dwHeadStatus(0), m_bUploadWaiting(0), m_nUploadOffset(0), m_nUploadBlock(0)
{
}

// Clears the base class's transfer state and then the upload kept here. With m_bUploadWaiting at
// 0, chunks still arriving for the previous peer are dropped by OnFileUpload. Head status and mark
// times are left as they are.
void CSmartTranslator::ResetPeerState()
{
    CTranslator::ResetPeerState();
    m_bUploadWaiting = 0;
    m_Upload.clear();
    m_nUploadOffset = 0;
    m_nUploadBlock = 0;
}

void CSmartTranslator::SendFrame(const char* pszFormat, ...)
{
    char text[512];
    va_list args;
    va_start(args, pszFormat);
    // The text starts at index 1 to leave room for STX. The limit of 510 includes the terminator,
    // so up to 509 characters fit here; the ETX then overwrites the terminator and the frame ends
    // at index 510 at the latest.
    const int n = vsnprintf(text + 1, sizeof(text) - 2, pszFormat, args);
    va_end(args);
    if (n < 0)
        return;
    if (n < static_cast<int>(sizeof(text)) - 2) {
        text[0] = 0x02;
        text[n + 1] = 0x03;
        Send(text, n + 2, 0, 0);
        return;
    }
    // Long texts (file lists, property values) get a buffer of their own.
    std::string frame(static_cast<size_t>(n) + 2, '\x03');
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(args, pszFormat);
    // The limit n + 1 lets the terminator land on the last byte of the frame, where the ETX
    // replaces it below.
    vsnprintf(&frame[1], static_cast<size_t>(n) + 1, pszFormat, args);
    va_end(args);
    frame[0] = 0x02;
    frame[static_cast<size_t>(n) + 1] = 0x03;
    Send(frame.data(), static_cast<int>(frame.size()), 0, 0);
}

void CSmartTranslator::SendByte(unsigned char c) { Send(&c, 1, 0, 0); }

// ---------------------------------------------------------------------------
// Reply slots.

void CSmartTranslator::OnTemperatures(float fVersion, float, float, int, int)
{
    SendFrame("LVer:%.2f", static_cast<double>(fVersion));
    SendFrame("LServo Ver: 4");
}

void CSmartTranslator::OnLoadFile(uint32_t uResult, int iNameLength, const unsigned char* pName, uint32_t uInfo)
{
    // RequestCurrentFile sends 1 in the last header word, and that mark tells its answer from the
    // answer to a load.
    if (uInfo == 1) {
        // The answer to RequestCurrentFile: the loaded drawing's name.
        if (iNameLength <= 0)
            SendFrame("FNone");
        else
            SendFrame("F%s", Text(pName, iNameLength).c_str());
        return;
    }
    if (uResult == 0) {
        SendFrame("LFAIL");
        return;
    }
    SendFrame("LOK");
    // The name shown is the one RequestLoadFile stored when it asked, not the name carried in this
    // answer.
    SendFrame("F%s", m_strCurrentFile.m_pData ? m_strCurrentFile.m_pData : "");
}

void CSmartTranslator::ClearMarkTimes()
{
    m_nMarkStatus = m_nMarkCount = m_nTotalTicks = m_nPiece = m_nMinTicks = m_nMaxTicks = 0;
}

// The times are cleared even when the start was refused, so the totals of an earlier run never mix
// with the next. A refused start (result 0) sends no frame.
void CSmartTranslator::OnStartMarking(uint32_t uResult, uint32_t uInfo)
{
    ClearMarkTimes();
    if (uResult == 0)
        return;
    SendFrame("P0\x1e%d", static_cast<int>(uInfo));
    SendFrame("S%x", ShownStatus());
}

void CSmartTranslator::OnMarkComplete(uint32_t, uint32_t)
{
    // Ticks are shown as milliseconds, ten to a tick. The factor is 10LL so that the product is
    // formed in 64 bits before Clamp cuts it to int.
    SendFrame("LMarking time Total %d ms Min %d ms Max %d ms", Clamp(10LL * m_nTotalTicks), Clamp(10LL * m_nMinTicks),
              Clamp(10LL * m_nMaxTicks));
    SendFrame("S%x", ShownStatus());
}

void CSmartTranslator::OnLogMessage(const unsigned char* pText, uint32_t, int iLength)
{
    const std::string text = Text(pText, iLength);
    if (!text.empty())
        SendFrame("L%s", text.c_str());
}

void CSmartTranslator::OnFileSpace(long long llUsed, long long llFree)
{
    // Free space goes first and used space second, the reverse of the parameter order. Both
    // saturate at 2,147,483,647, so larger stores show that figure.
    SendFrame("L%d\x1e%d", Clamp(llFree), Clamp(llUsed));
}

// Moves the terminal's download on by the marking program's answers. Each accepted chunk raises
// m_nTransferState by one; a refusal sends NAK and ends the download. Answers that come while no
// download is active are ignored.
void CSmartTranslator::OnFileDownLoad(uint32_t uResult, int iChunkIndex, uint32_t)
{
    if (!m_bDownloadActive)
        return;
    if (uResult == 1) {
        // Index 0 answers RequestFileDownLoad, which only announces the file. The NAK frame after
        // the ACK is part of this first step alone, and the time is noted with it.
        if (iChunkIndex == 0) {
            SendFrame("ACK");
            SendFrame("NAK");
            gettimeofday(&m_tvTransferTime, nullptr);
        } else {
            SendFrame("ACK");
        }
        ++m_nTransferState;
        return;
    }
    // The marking program wrote its buffer out before taking the chunk.
    if (uResult == static_cast<uint32_t>(-1))
        return;
    SendFrame("NAK");
    m_nTransferState = 0;
    m_bDownloadActive = 0;
}

void CSmartTranslator::OnAbortMark(uint32_t uWord1) { SendFrame("LMark Aborted: %x", uWord1); }

void CSmartTranslator::OnIOState(uint32_t uWord1, uint32_t uWord2)
{
    if (uWord1 == 1 && m_nIORequest == 1) {
        SendFrame("L%x", uWord2);
    } else if (uWord1 == 1 && m_nIORequest == 2) {
        // Second half of a read-modify-write begun by RequestReadInputs with kind 2. Character i
        // of the pattern rules bit i + 8: '0' clears it, '1' sets it, anything else keeps what was
        // read. With 0x0300 read and the pattern "0x1", bit 8 is cleared, bit 9 stays and bit 10
        // is set, so 0x0600 is written.
        uint32_t word = uWord2;
        const char* pattern = m_strIORequest.m_pData ? m_strIORequest.m_pData : "";
        // The limit of 24 characters keeps the shift at 31 or less, within the 32-bit word.
        for (int i = 0; pattern[i] && i < 24; ++i) {
            if (pattern[i] == '0')
                word &= ~(1u << (i + 8));
            else if (pattern[i] == '1')
                word |= 1u << (i + 8);
        }
        RequestSetOutputs(word);
    } else if (uWord1 == 2) {
        SendFrame("LOK");
    }
}

// Called with at least seven words, of which the first is not read. The total is summed over the
// marks since ClearMarkTimes and saturates; count, piece, minimum and maximum are simply replaced
// by the newest values.
void CSmartTranslator::OnEndOfMark(const uint32_t* pWords)
{
    m_nMarkStatus = static_cast<int>(pWords[1]);
    m_nMarkCount = static_cast<int>(pWords[2]);
    m_nTotalTicks = Clamp(static_cast<long long>(m_nTotalTicks) + static_cast<int>(pWords[3]));
    m_nPiece = static_cast<int>(pWords[4]);
    m_nMinTicks = static_cast<int>(pWords[5]);
    m_nMaxTicks = static_cast<int>(pWords[6]);
    SendFrame("P%d\x1e%d", static_cast<int>(pWords[2]), static_cast<int>(pWords[4]));
}

// The meaning of uInfo depends on uResult: an error code for 0, a found-or-not flag for 2. Any
// other result leaves the text empty, and the terminal still gets a bare "L" frame.
void CSmartTranslator::PropertyReply(uint32_t uResult, uint32_t uInfo, const char* pszSetText)
{
    const char* text = "";
    if (uResult == 1)
        text = "No Marking File is Loaded";
    else if (uResult == 0)
        text = static_cast<int>(uInfo) == FILE_ERROR_STANDALONE_MARKING ? "Marking Head in Use"
                                                                        : "Marking Head Not in Standalone Mode";
    else if (uResult == 2)
        text = uInfo == 0 ? "Invalid File Property" : pszSetText;
    SendFrame("L%s", text);
}

void CSmartTranslator::OnEditProperty(uint32_t uResult, uint32_t uInfo)
{
    // The answer does not repeat what was set, so the text comes from the three m_strSet members,
    // which must still hold the request's values.
    CString set;
    set.Format("Setting %s.%s to %s", m_strSetObject.m_pData ? m_strSetObject.m_pData : "",
               m_strSetProperty.m_pData ? m_strSetProperty.m_pData : "", m_strSetValue.m_pData ? m_strSetValue.m_pData : "");
    PropertyReply(uResult, uInfo, set.m_pData ? set.m_pData : "");
}

void CSmartTranslator::OnGetProperty(uint32_t uResult, uint32_t uInfo, int iLength, const unsigned char* pValue)
{
    PropertyReply(uResult, uInfo, Text(pValue, iLength).c_str());
}

void CSmartTranslator::OnHeadStatus(uint32_t uState, uint32_t)
{
    // This frame shows the full status word, while the frames around marking go through
    // ShownStatus, which masks bit 0: 0x13 appears here as S13 and there as S12.
    m_dwHeadStatus = uState;
    SendFrame("S%x", m_dwHeadStatus);
}

void CSmartTranslator::OnFormatFilestore(uint32_t uResult, uint32_t)
{
    if (uResult == static_cast<uint32_t>(-1))
        SendFrame("L%s", "Unable to Erase: Marking in Progress");
    else if (uResult == 101)
        SendFrame("L%s", "Erase Complete");
    else
        SendFrame("L%s", "*");
}

// ---------------------------------------------------------------------------
// Uploads to the terminal.

void CSmartTranslator::ExpectUpload(const char* pszName)
{
    m_Upload.clear();
    // Set before the request goes out, because OnFileUpload discards chunks while this flag is 0.
    m_bUploadWaiting = 1;
    RequestFileUpload(pszName);
}

void CSmartTranslator::OnFileUpload(const unsigned char* pHeader, const unsigned char* pData)
{
    // Chunks of uploads the host asked for reach the bridge too.
    if (!m_bUploadWaiting)
        return;
    const SFileHeader h = DecodeFileHeader(pHeader);
    if (h.result != 1) {
        SendFrame("LFile Upload Failed");
        usleep(kReplyPause);
        EndUpload();
        return;
    }
    QueueChunk(pHeader, pData);
    // Chunks count from 1 and the last has index equal to the count. Until then they are only
    // collected.
    if (h.chunkIndex < h.chunkCount)
        return;
    m_bUploadWaiting = 0;
    m_bUploadActive = 1;
    m_nTransferState = 1;
    SendFrame("LUpload: %s, %d", m_strCurrentFile.m_pData ? m_strCurrentFile.m_pData : "", static_cast<int>(m_Upload.size()));
    usleep(kReplyPause);
    m_nUploadOffset = 0;
    m_nUploadBlock = 0;
    // Block 0 is only prepared here; SendTransferBlock sends it later, and SendNextBlock goes on
    // from there.
    BuildBlock();
}

void CSmartTranslator::QueueChunk(const unsigned char* pHeader, const unsigned char* pData)
{
    const SFileHeader h = DecodeFileHeader(pHeader);
    // A first chunk starts the file afresh, so a repeated upload does not append to the old bytes.
    if (h.chunkIndex <= 1)
        m_Upload.clear();
    m_Upload.insert(m_Upload.end(), pData, pData + h.dataLength);
}

void CSmartTranslator::BuildBlock()
{
    // The offset must not exceed the file size, or this subtraction wraps. SendNextBlock keeps to
    // that by advancing only when the current block is not the last.
    const size_t left = m_Upload.size() - m_nUploadOffset;
    const size_t n = left < static_cast<size_t>(SMART_BLOCK_DATA) ? left : static_cast<size_t>(SMART_BLOCK_DATA);
    m_TransferBlock[0] = 0x03;
    m_TransferBlock[1] = static_cast<unsigned char>(m_nUploadBlock);
    // The number is sent with its complement, both cut to one byte: block 5 gives 05 FA, and block
    // 256 starts again at 00 FF.
    m_TransferBlock[2] = static_cast<unsigned char>(~m_nUploadBlock);
    if (n > 0)
        memcpy(m_TransferBlock + 3, m_Upload.data() + m_nUploadOffset, n);
    memset(m_TransferBlock + 3 + n, SMART_BLOCK_PAD, SMART_BLOCK_DATA - n);
    unsigned sum = 0;
    for (int i = 3; i < 3 + SMART_BLOCK_DATA; ++i)
        sum += m_TransferBlock[i];
    // The check byte is the low byte of the sum over the 256 data bytes, padding included, without
    // the three leading bytes.
    m_TransferBlock[TRANSFER_BLOCK_SIZE - 1] = static_cast<unsigned char>(sum);
    // A 600-byte file takes blocks at 0, 256 and 512, the last with 88 bytes and 168 of padding. A
    // 512-byte file ends with its second block, and an empty file is one block of padding.
    m_bLastBlock = m_nUploadOffset + SMART_BLOCK_DATA >= m_Upload.size();
}

void CSmartTranslator::SendTransferBlock() { Send(m_TransferBlock, TRANSFER_BLOCK_SIZE, 0, 0); }

void CSmartTranslator::SendNextBlock()
{
    if (m_bLastBlock)
        return;
    m_nUploadOffset += SMART_BLOCK_DATA;
    ++m_nUploadBlock;
    BuildBlock();
    SendTransferBlock();
}

// Used for failed uploads as well as finished ones. shrink_to_fit asks for the memory back, as the
// whole file was held here.
void CSmartTranslator::EndUpload()
{
    m_bUploadActive = 0;
    m_bUploadWaiting = 0;
    m_bLastBlock = 0;
    m_nTransferState = 0;
    m_Upload.clear();
    m_Upload.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// File-store operations done on the bridge.

void CSmartTranslator::SendFileList()
{
    CFileSystemData listing(kStoreFolder);
    int size = 0;
    const char* p = listing.Build(&size);
    m_strFileList.Empty();
    int used = 0;
    // Entries are a fixed part followed by a path whose length stands at offset 10. The loop needs
    // more than a fixed part left, and stops at an empty path or one that would run past the end.
    while (p && used < size - DIRECTORY_ENTRY_SIZE) {
        const unsigned char* entry = reinterpret_cast<const unsigned char*>(p + used);
        const int pathLength = static_cast<int>(GetU16(entry + 10));
        const int whole = DIRECTORY_ENTRY_SIZE + pathLength;
        if (pathLength == 0 || used + whole > size)
            break;
        // Folders get a leading slash and each name ends with the 0x1E separator, so folder "a"
        // and file "b" give "/a", 0x1E, "b", 0x1E.
        if (entry[4] == DIRECTORY_TYPE_FOLDER)
            m_strFileList += "/";
        m_strFileList += CString(p + used + DIRECTORY_ENTRY_SIZE, static_cast<int>(strnlen(p + used + DIRECTORY_ENTRY_SIZE, pathLength)));
        m_strFileList += '\x1e';
        used += whole;
    }
    SendFrame("L%s", m_strFileList.m_pData ? m_strFileList.m_pData : "");
    m_strFileList.Empty();
}

void CSmartTranslator::DeleteFile(const char* pszName)
{
    // "/x" and "x" both name /filestore/x; nothing outside it is reached.
    CString path(kStoreFolder);
    if (!pszName || pszName[0] != '/')
        path += "/";
    path += pszName ? pszName : "";
    CString inside;
    // The store folder itself is refused too, which is what an empty or null name leads to. The
    // removal uses the path that IsPathInside gave back, not the text received.
    if (!IsPathInside(path.m_pData, kStoreFolder, inside) || inside.Compare(kStoreFolder) == 0 ||
        !IsResolvedInside(inside.m_pData, kStoreFolder)) {
        SendFrame("LFAIL");
        return;
    }
    SendFrame("%s", CFile::Remove(inside.m_pData) ? "LOK" : "LFAIL");
}
