#include "CFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "Device.h"
#include "Log.h"
#include "PlatformAssert.h"
#include "ReplaceFile.h"
#include "SysPath.h"

namespace {

// Files that Open creates: the usual permissions, narrowed by the umask.
const mode_t CREATE_MODE = 0666;
const int COPY_CHUNK = 4096;

int ClampToInt(long long v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Bytes of the blocks, saturated where the product leaves 64 bits.
long long SpaceBytes(unsigned long long llBlocks, unsigned long long llBlockSize)
{
    unsigned long long llBytes = llBlocks * llBlockSize;
    if (llBlockSize != 0 && llBytes / llBlockSize != llBlocks)
        return LLONG_MAX;
    return llBytes > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(llBytes);
}

const char* VolumePath(int iVolume)
{
    switch (iVolume) {
    case 1: return "/";
    case 2: return "/filestore";
    default: return nullptr;
    }
}

// -1 when the volume is unknown or statfs fails (logged).
int StatVolume(int iVolume, struct statfs* pStat)
{
    const char* pszPath = VolumePath(iVolume);
    if (!pszPath)
        return -1;
    if (SysStatfs(pszPath, pStat) != 0) {
        LogError("Could not retrieve filesystem stats for %s , err:%d\n", pszPath, errno);
        return -1;
    }
    return 0;
}

// The destination names the source when it exists with the source's device
// and inode. It is only looked up: a destination that does not exist is not
// the source, and must not be made before the copy is whole. A source whose
// status cannot be read is refused rather than risked.
bool IsSameFile(CFile& src, const char* pszDst)
{
    struct stat stSrc;
    struct stat stDst;
    if (src.GetStatus(&stSrc) != 0)
        return true;
    return SysStat(pszDst, &stDst) == 0 && stSrc.st_dev == stDst.st_dev && stSrc.st_ino == stDst.st_ino;
}

// 0, with the failure's reason in errno for the caller's reply (the log
// line before it may have changed errno).
int Failed(int error)
{
    errno = error;
    return 0;
}

// Copy's work with its buffer; bytes copied, 0 on failure (logged, the reason
// in errno). The copy goes to a temporary beside the destination and
// replaces it only when whole, so a cut or a full disk leaves the old
// destination as it was.
int CopyThrough(const char* pszSrc, const char* pszDst, char* pBuf)
{
    CFile src;
    if (!src.Open(pszSrc, O_RDONLY)) {
        LogError("Could not open %s CFile::Copy!", pszSrc);
        return Failed(src.GetLastError());
    }
    if (IsSameFile(src, pszDst)) {
        LogError("Could not copy %s onto itself CFile::Copy!", pszSrc);
        return 0;
    }
    CReplaceFile dst;
    int error = dst.Create(pszDst, CREATE_MODE);
    if (error != 0) {
        LogError("Could not open %s CFile::Copy!", pszDst);
        return Failed(error);
    }
    long long llTotal = 0;
    int iRead;
    while ((iRead = src.Read(pBuf, COPY_CHUNK)) != 0) {
        // A failed read is an error like a failed write.
        error = iRead < 0 ? errno : dst.Write(pBuf, static_cast<size_t>(iRead));
        if (error != 0)
            break;
        llTotal += iRead;
    }
    if (error == 0)
        error = dst.Commit();
    if (error != 0) {
        LogError("I/O error CFile::Copy!");
        return Failed(error);
    }
    // An empty copy answers 0 too; its errno says it is no failure.
    errno = 0;
    return ClampToInt(llTotal);
}

}  // namespace

CFile::CFile() : m_iHandle(-1), m_iLastError(0), m_bReportErrors(1) {}

CFile::CFile(const CString& path, int flags) : CFile()
{
    Open(path.m_pData, flags);
}

CFile::~CFile() { Close(); }

void CFile::AssertValid() const { PLATFORM_ASSERT(m_iHandle >= 0, "src/CFile"); }

int CFile::Read(void* pBuf, int n)
{
    if (m_iHandle < 0 || n <= 0)
        return 0;
    return static_cast<int>(DevRead(m_iHandle, pBuf, static_cast<size_t>(n)));
}

int CFile::Write(const void* pBuf, int n)
{
    if (m_iHandle < 0 || n <= 0)
        return 0;
    return static_cast<int>(DevWrite(m_iHandle, pBuf, static_cast<size_t>(n)));
}

BOOL CFile::IsOpen() const { return m_iHandle >= 0; }

BOOL CFile::Open(const char* pszPath, int flags)
{
    // A second Open must not leak the first descriptor.
    CFile::Close();
    m_iHandle = DevOpen(pszPath, flags, CREATE_MODE);
    if (m_iHandle < 0) {
        m_iLastError = errno;
        if (m_bReportErrors)
            LogError("Could not open file %s, flags:%d, err:%d\n", pszPath ? pszPath : "", flags, m_iLastError);
        return FALSE;
    }
    CFile::SetFilePath(pszPath);
    return TRUE;
}

BOOL CFile::SetFilePath(const char* pszPath)
{
    // pszPath may be our own path text: take the name from the new copy.
    m_strFilePath = pszPath;
    const char* pszNew = m_strFilePath.m_pData;
    const char* pszSlash = pszNew ? strrchr(pszNew, '/') : nullptr;
    m_strFileName = pszSlash ? pszSlash + 1 : pszNew;
    return 1;
}

BOOL CFile::Close()
{
    if (m_iHandle < 0)
        return 0;
    DevClose(m_iHandle);
    m_iHandle = -1;
    return 1;
}

int CFile::Seek(int offset, int whence)
{
    if (m_iHandle < 0 || whence < SEEK_SET || whence > SEEK_END)
        return -1;
    return ClampToInt(DevLseek(m_iHandle, offset, whence));
}

int CFile::SeekToBegin() { return Seek(0, SEEK_SET); }

int CFile::SeekToEnd() { return Seek(0, SEEK_END); }

int CFile::GetLength()
{
    struct stat st;
    if (GetStatus(&st) != 0)
        return -1;
    return ClampToInt(st.st_size);
}

int CFile::SetLength(int n)
{
    if (m_iHandle < 0 || n < 0 || DevFtruncate(m_iHandle, n) != 0)
        return -1;
    return n;
}

int CFile::GetPosition()
{
    if (m_iHandle < 0)
        return -1;
    return ClampToInt(DevLseek(m_iHandle, 0, SEEK_CUR));
}

int CFile::GetStatus(struct stat* pStat)
{
    if (m_iHandle < 0 || !pStat)
        return -1;
    if (DevFstat(m_iHandle, pStat) != 0) {
        m_iLastError = errno;
        if (m_bReportErrors)
            LogError("Could not retrieve file %s length, err:%d\n",
                     m_strFileName.m_pData ? m_strFileName.m_pData : "", m_iLastError);
        return -1;
    }
    return 0;
}

int CFile::SetReportErrors(int bOn)
{
    int bOld = m_bReportErrors;
    m_bReportErrors = bOn;
    return bOld;
}

const char* CFile::GetFilePath() const { return m_strFilePath.m_iLength > 0 ? m_strFilePath.m_pData : nullptr; }

const char* CFile::GetFileName() const { return m_strFileName.m_iLength > 0 ? m_strFileName.m_pData : nullptr; }

int CFile::GetLastError() const { return m_iLastError; }

BOOL CFile::Rename(const char* pszFrom, const char* pszTo) { return SysRename(pszFrom, pszTo) == 0; }

BOOL CFile::Remove(const char* pszPath) { return SysRemove(pszPath) == 0; }

int CFile::Copy(const char* pszSrc, const char* pszDst)
{
    char* pBuf = static_cast<char*>(malloc(COPY_CHUNK));
    if (!pBuf) {
        LogError("Could not Allocate %d bytes for CFile::Copy!", COPY_CHUNK);
        return 0;
    }
    int iCopied = CopyThrough(pszSrc, pszDst, pBuf);
    free(pBuf);
    return iCopied;
}

long long CFile::GetUsedBytes(int iVolume)
{
    struct statfs st;
    if (StatVolume(iVolume, &st) != 0)
        return -1;
    return SpaceBytes(st.f_blocks - st.f_bfree, st.f_bsize);
}

long long CFile::GetFreeBytes(int iVolume)
{
    struct statfs st;
    if (StatVolume(iVolume, &st) != 0)
        return -1;
    return SpaceBytes(st.f_bfree, st.f_bsize);
}

int CFile::GetUsedSpace(int iVolume) { return ClampToInt(GetUsedBytes(iVolume)); }

int CFile::GetFreeSpace(int iVolume) { return ClampToInt(GetFreeBytes(iVolume)); }

BOOL CFile::IsFilestoreMounted()
{
    struct stat stStore;
    struct stat stRoot;
    if (SysLstat("/filestore", &stStore) != 0 || SysLstat("/", &stRoot) != 0)
        return FALSE;
    if (stStore.st_dev != stRoot.st_dev)
        return TRUE;
    // A desk root is one folder of one disk: its marker stands for the mount.
    return IsDeskHead() && access(SimPath("filestore.mounted").c_str(), F_OK) == 0;
}
