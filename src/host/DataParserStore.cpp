// The file channel's care of the file store: space, delete, copy and move,
// listing and folders.
#include <cerrno>
#include <cstring>

#include "CFile.h"
#include "DataParser.h"
#include "FileSystemData.h"
#include "FontLoading.h"
#include "HostFileName.h"
#include "SysPath.h"

namespace {

const char* const STORE_ROOT = "/filestore";
const uint32_t NO_LISTING = static_cast<uint32_t>(-1);

// The fallback serves a call that failed without setting errno, so that a failure does not go out
// with error 0. Callers clear errno first where an old value could be left in it.
uint32_t ErrnoOr(int fallback) { return static_cast<uint32_t>(errno ? errno : fallback); }

// Space as the 32-bit reply field holds it: 0 for a failed query.
uint32_t ClampToField(long long llBytes)
{
    if (llBytes <= 0)
        return 0;
    // Larger amounts stop at the field's maximum instead of wrapping: 5 GiB goes out as
    // 0xFFFFFFFF, not as 1 GiB.
    return llBytes > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(llBytes);
}

}  // namespace

// True means the refusal has already been sent and the caller must only return. A request without
// a name gets that error even while a drawing is marking.
bool CDataParser::RefuseUnnamedFile(const SFileHeader& h, const SGates& gates)
{
    if (h.dataLength != 0 && !gates.bStandaloneRun)
        return false;
    SendFile(FileReply(h.subtype, 0, h.dataLength == 0 ? FILE_ERROR_NO_NAME : FILE_ERROR_MARKING), 0, 0);
    return true;
}

// On false the host has its answer already, so callers return without sending another. On true
// both strings are filled.
bool CDataParser::StoreFileTarget(const unsigned char* p, const SFileHeader& h, const SGates& gates, CString* pName,
                                  CString* pPath)
{
    if (RefuseUnnamedFile(h, gates))
        return false;
    if (!HostFileName(STORE_ROOT, p + FILE_HEADER_SIZE, h.dataLength, pName, pPath)) {
        SendFile(FileReply(h.subtype, 0, ENOENT), 0, 0);
        return false;
    }
    return true;
}

void CDataParser::FileSpace(const SGates& gates)
{
    // Runs before the gate, so a request during a standalone run reloads the fonts too, though it
    // is answered with zeros.
    ReloadNetworkFonts();
    uint32_t freeBytes = 0;
    uint32_t usedBytes = 0;
    if (!gates.bStandaloneRun && CFile::IsFilestoreMounted()) {
        freeBytes = ClampToField(CFile::GetFreeBytes(2));
        usedBytes = ClampToField(CFile::GetUsedBytes(2));
    }
    SendFile(FileReply(FILE_SUBTYPE_SPACE, freeBytes, usedBytes), 0, 0);
}

void CDataParser::FileDelete(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    CString name;
    CString path;
    if (!StoreFileTarget(p, h, gates, &name, &path))
        return;
    g_strLastFilePath = name;
    // Cleared so that ErrnoOr cannot report an error left by an earlier call.
    errno = 0;
    const BOOL removed = CFile::Remove(path.m_pData);
    SendFile(FileReply(h.subtype, removed ? 1 : 0, removed ? 0 : ErrnoOr(EIO)), 0, 0);
    // Comes after the reply, so the host does not wait for the font update.
    if (g_strLastFilePath.Find("/Talvex Fonts") >= 0)
        UpdateFontFile(g_strLastFilePath, FONT_FILE_DELETED);
}

void CDataParser::FileCopy(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    if (RefuseUnnamedFile(h, gates))
        return;
    const unsigned char* data = p + FILE_HEADER_SIZE;
    // The two names lie one behind the other, parted by a NUL: with "a.txt" first, strnlen gives 5
    // and the second name starts at 6.
    const int first = static_cast<int>(strnlen(reinterpret_cast<const char*>(data), h.dataLength)) + 1;
    CString name;
    CString source;
    CString destination;
    if (!HostFileName(STORE_ROOT, data, h.dataLength, &name, &source) ||
        !HostFileName(STORE_ROOT, data + first, h.dataLength - first, &name, &destination)) {
        SendFile(FileReply(h.subtype, 0, ENOENT), 0, 0);
        return;
    }
    errno = 0;
    int result;
    // The request's result field selects the operation: 0 moves the file, anything else copies it.
    if (h.result == 0)
        result = CFile::Rename(source.m_pData, destination.m_pData) ? 1 : 0;
    else
        result = CFile::Copy(source.m_pData, destination.m_pData);
    if (result != 0)
        SetHostFileOwner(destination, 0770, 0);
    SendFile(FileReply(h.subtype, static_cast<uint32_t>(result), result == 0 ? static_cast<uint32_t>(errno) : 0), 0,
             0);
}

void CDataParser::FileDirectory(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    // Listing is the one request here that takes an empty name: it then shows the whole store.
    CString root(STORE_ROOT);
    CString name;
    bool bNamed = true;
    if (h.dataLength != 0)
        bNamed = HostFileName(STORE_ROOT, p + FILE_HEADER_SIZE, h.dataLength, &name, &root) != FALSE;
    if (bNamed && !gates.bStandaloneRun) {
        CFileSystemData listing(root);
        int length = 0;
        const char* entries = listing.Build(&length);
        if (entries && length > 0) {
            Send(entries, length, 0, 0);
            return;
        }
    }
    // A bad name, a standalone run and an empty listing all end here, and the host cannot tell
    // them apart.
    SendFile(FileReply(h.subtype, NO_LISTING, NO_LISTING), 0, 0);
}

void CDataParser::FileMkdir(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    CString name;
    CString path;
    if (!StoreFileTarget(p, h, gates, &name, &path))
        return;
    // A folder that already exists fails here as well, so its ownership and mode stay untouched.
    if (SysMkdir(path.m_pData, 0770) != 0) {
        SendFile(FileReply(h.subtype, 0, ErrnoOr(EIO)), 0, 0);
        return;
    }
    SetHostFileOwner(path, 0777, 0);
    SendFile(FileReply(h.subtype, 1, 0), 0, 0);
}
