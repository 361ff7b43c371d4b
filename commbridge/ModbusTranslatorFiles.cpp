/*
 * Serves the user function's requests on the file store: delete, copy, move, make a directory and
 * list. Names are cut out of the request data, joined to the store's root and checked before the
 * file system is touched, and each operation ends in one reply. The listing is built whole and
 * kept with the peer, then sent in numbered packets; it is freed after the last one, so packets
 * can be asked for only between those two moments.
 */
#include "CModbusTranslator.h"

#include <string>

#include "CFile.h"
#include "FileSystemData.h"
#include "FolderName.h"
#include "ModbusTranslatorCodes.h"
#include "OutsideName.h"
#include "SysPath.h"

// ---------------------------------------------------------------------------
// Local file operations.

namespace {

const char kFilestore[] = "/filestore";
const int kFileOwner = 501;
// Ends each name in the stored list and is turned into a NUL when a packet is sent.
const char kRecordSeparator = 0x1E;

// The first NUL-terminated text of the data, and where the next one starts.
const char* NextText(const unsigned char* pData, int iLength, int* pAt, int* pTextLength)
{
    // Missing text counts as empty, so a request with one name instead of two still gives
    // StoreName something to judge.
    if (*pAt >= iLength) {
        *pTextLength = 0;
        return "";
    }
    // The text need not end in a NUL, so callers must use the length. For the four bytes "a", NUL,
    // "bc" the first call gives length 1 and moves on to 2, the second gives length 2.
    const char* p = reinterpret_cast<const char*>(pData + *pAt);
    *pTextLength = TextLength(pData + *pAt, iLength - *pAt);
    *pAt += *pTextLength + 1;
    return p;
}

// A peer's name joined to the file store, which it must not leave, links
// followed or not.
bool StoreName(const char* pName, int iLength, CString* pPath)
{
    return JoinFolderName(kFilestore, pName, iLength, pPath) && IsResolvedInside(pPath->m_pData, kFilestore);
}

bool SetOwnerAndMode(const char* pszPath, mode_t mode)
{
    // A group of -1 leaves the group unchanged.
    return SysChmod(pszPath, mode) == 0 && SysChown(pszPath, kFileOwner, static_cast<gid_t>(-1)) == 0;
}

}  // namespace

void CModbusTranslator::DeleteFile(const unsigned char* pData, int iLength)
{
    int at = 0, n = 0;
    const char* pName = NextText(pData, iLength, &at, &n);
    CString path;
    const bool ok = StoreName(pName, n, &path) && CFile::Remove(path.m_pData);
    SendUserReply(ok ? MB_REPLY_OK : MB_REPLY_DELETE_FAILED);
}

void CModbusTranslator::CopyFile(const unsigned char* pData, int iLength, bool bMove)
{
    int at = 0, nFrom = 0, nTo = 0;
    const char* pFrom = NextText(pData, iLength, &at, &nFrom);
    const char* pTo = NextText(pData, iLength, &at, &nTo);
    CString from, to;
    bool ok = StoreName(pFrom, nFrom, &from) && StoreName(pTo, nTo, &to);
    // Rename reports success by a nonzero value, Copy only by a positive one.
    if (ok)
        ok = bMove ? CFile::Rename(from.m_pData, to.m_pData) != FALSE : CFile::Copy(from.m_pData, to.m_pData) > 0;
    // If this step fails the reply is a failure, yet the file is already at its new place.
    ok = ok && SetOwnerAndMode(to.m_pData, 0770);
    SendUserReply(ok ? MB_REPLY_OK : MB_REPLY_COPY_FAILED);
}

void CModbusTranslator::MakeDirectory(const unsigned char* pData, int iLength)
{
    int at = 0, n = 0;
    const char* pName = NextText(pData, iLength, &at, &n);
    CString path;
    // The process's umask can narrow the mode given to mkdir but not one set by chmod, so the
    // final mode is set in a second step. A directory that already exists is a failure.
    const bool ok = StoreName(pName, n, &path) && SysMkdir(path.m_pData, 0770) == 0 &&
                    SetOwnerAndMode(path.m_pData, 0777);
    SendUserReply(ok ? MB_REPLY_OK : MB_REPLY_MKDIR_FAILED);
}

void CModbusTranslator::FreeFileList()
{
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(Peer().strFileList);
    Peer().nFilePackets = 0;
    Peer().bFileListBuilt = 0;
}

void CModbusTranslator::BuildFileList()
{
    FreeFileList();
    CFileSystemData listing(kFilestore);
    int length = 0;
    const char* p = listing.Build(&length);
    // Each entry is a fixed header, with the type at byte 4 and the name length at byte 10,
    // followed by the name. The loop stops when no whole header is left.
    for (int at = 0; p && at + FSENTRY_HEADER_BYTES <= length;) {
        const unsigned char* entry = reinterpret_cast<const unsigned char*>(p + at);
        const int n = static_cast<int>(GetU16(entry + 10));
        // Entries without a name, or whose name would run past the data, are left out.
        if (n > 0 && at + FSENTRY_HEADER_BYTES + n <= length) {
            if (GetU16(entry + 4) == FSENTRY_DIRECTORY)
                Peer().strFileList += '/';
            Peer().strFileList.append(p + at + FSENTRY_HEADER_BYTES, TextLength(entry + FSENTRY_HEADER_BYTES, n));
            Peer().strFileList += kRecordSeparator;
        }
        // Moves on by at least the header, so the loop ends even on empty names.
        at += FSENTRY_HEADER_BYTES + n;
    }
    // Counts full packets only: a list two and a half packets long gives 2, and its packets are
    // numbered 0 to 2.
    Peer().nFilePackets = static_cast<int>(Peer().strFileList.size() / MB_FILE_PACKET_DATA);
    Peer().bFileListBuilt = 1;
    SendFileListPacket(0);
}

void CModbusTranslator::SendFileListPacket(int iPacket)
{
    const int size = static_cast<int>(Peer().strFileList.size());
    // An empty list is the one packet 0 with no data.
    const int packets = size == 0 ? 1 : Peer().nFilePackets + (size % MB_FILE_PACKET_DATA ? 1 : 0);
    // Also refuses a repeat of the last packet, because the list is gone once that has been sent.
    if (!Peer().bFileListBuilt || iPacket < 0 || iPacket >= packets) {
        SendUserReply(MB_REPLY_UNKNOWN);
        return;
    }
    const int from = iPacket * MB_FILE_PACKET_DATA;
    // The last packet carries just what is left.
    const int n = size - from < MB_FILE_PACKET_DATA ? size - from : MB_FILE_PACKET_DATA;
    int at = BeginUserFrame(m_Request.header[7], static_cast<int>(GetBE16(m_Request.user)), 0);
    PutBE16(m_Reply + at, static_cast<uint32_t>(iPacket));
    // This is the count of full packets, not the number of packets to fetch.
    PutBE16(m_Reply + at + 2, static_cast<uint32_t>(Peer().nFilePackets));
    at += 4;
    for (int i = 0; i < n; ++i) {
        const char c = Peer().strFileList[from + i];
        m_Reply[at + i] = c == kRecordSeparator ? 0 : static_cast<unsigned char>(c);
    }
    SendFrame(at + n);
    if (iPacket == packets - 1)
        FreeFileList();
}
