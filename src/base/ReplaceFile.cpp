#include "ReplaceFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Device.h"
#include "Log.h"
#include "SysPath.h"

namespace {

// No extension of any kind follows, so no file search by extension (fonts,
// drawings) ever takes a temporary for a stored file.
const char kReservedPrefix[] = ".~tmp";
const size_t kReservedPrefixLength = sizeof(kReservedPrefix) - 1;
const int kCreateTries = 8;

std::atomic<unsigned> g_uTemporaryCount(0);

std::string FolderOf(const char* pszPath)
{
    const char* slash = strrchr(pszPath, '/');
    if (!slash)
        return ".";
    return slash == pszPath ? std::string("/") : std::string(pszPath, static_cast<size_t>(slash - pszPath));
}

std::string TemporaryName(const std::string& folder)
{
    std::string name = folder == "/" ? std::string() : folder;
    name += '/';
    name += kReservedPrefix;
    name += std::to_string(static_cast<long>(getpid()));
    name += '.';
    name += std::to_string(g_uTemporaryCount.fetch_add(1));
    return name;
}

// A folder on a share or a read-only mount cannot be flushed; its rename
// is as durable as that file system makes it.
bool CannotFlush(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == EROFS || error == EACCES ||
           error == EPERM || error == EBADF;
}

int FlushFolder(const std::string& folder)
{
    int fd = DevOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return CannotFlush(errno) ? 0 : errno;
    int rc = fsync(fd) == 0 || CannotFlush(errno) ? 0 : errno;
    DevClose(fd);
    return rc;
}

bool IsSubfolder(const struct dirent* entry, const struct stat& st)
{
    return S_ISDIR(st.st_mode) && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
}

}  // namespace

CReplaceFile::CReplaceFile() : m_iHandle(-1) {}

CReplaceFile::~CReplaceFile() { Discard(); }

int CReplaceFile::Create(const char* pszTarget, mode_t mode)
{
    Discard();
    if (!pszTarget || !*pszTarget)
        return EINVAL;
    const std::string folder = FolderOf(pszTarget);
    int error = EEXIST;
    for (int i = 0; i < kCreateTries && error == EEXIST; ++i) {
        const std::string temp = TemporaryName(folder);
        // A file of this process's name is one a cut left (the process id
        // came round again): it goes, and the open makes a file of its own,
        // never following a link put in its place.
        for (int attempt = 0; attempt < 2 && error == EEXIST; ++attempt) {
            if (attempt > 0)
                SysUnlink(temp.c_str());
            m_iHandle = DevOpen(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            error = m_iHandle < 0 ? errno : 0;
        }
        if (error == 0)
            m_strTemp = temp.c_str();
    }
    if (error != 0)
        return error;
    m_strTarget = pszTarget;
    error = TakeOldOwner();
    if (error != 0)
        Discard();
    return error;
}

// A new target keeps the mode the open gave it (the process's umask applies).
int CReplaceFile::TakeOldOwner()
{
    struct stat old;
    if (SysStat(m_strTarget.m_pData, &old) != 0 || !S_ISREG(old.st_mode))
        return 0;
    // A process that may not give files away keeps them, as on the desk.
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(m_iHandle, old.st_uid, old.st_gid) != 0 &&
        errno != EPERM)
        return errno;
    return fchmod(m_iHandle, old.st_mode & 07777) == 0 ? 0 : errno;
}

int CReplaceFile::Write(const void* pData, size_t n)
{
    if (m_iHandle < 0)
        return EBADF;
    const char* p = static_cast<const char*>(pData);
    while (n > 0) {
        ssize_t w = DevWrite(m_iHandle, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        if (w == 0)
            return ENOSPC;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int CReplaceFile::Commit()
{
    if (m_iHandle < 0)
        return EBADF;
    int error = !DevIsStandIn(m_iHandle) && fsync(m_iHandle) != 0 ? errno : 0;
    // A network file system may report a lost write only at the close.
    if (DevClose(m_iHandle) != 0 && error == 0)
        error = errno;
    m_iHandle = -1;
    if (error == 0 && SysRename(m_strTemp.m_pData, m_strTarget.m_pData) != 0)
        error = errno;
    if (error != 0) {
        Discard();
        return error;
    }
    m_strTemp.Empty();
    // The rename is the commit point: the new file is in place and is the
    // one in use. An unflushed folder can at worst bring the old file back,
    // whole, after a cut, so the caller goes on as for any success.
    const std::string folder = FolderOf(m_strTarget.m_pData);
    const int flushError = FlushFolder(folder);
    if (flushError != 0)
        LogError("Could not flush the folder %s after replacing %s: %s", folder.c_str(), m_strTarget.m_pData,
                 strerror(flushError));
    return 0;
}

void CReplaceFile::Close()
{
    if (m_iHandle >= 0)
        DevClose(m_iHandle);
    m_iHandle = -1;
}

void CReplaceFile::Discard()
{
    Close();
    if (m_strTemp.m_iLength > 0)
        SysUnlink(m_strTemp.m_pData);
    m_strTemp.Empty();
}

int CReplaceFile::Replace(const char* pszTarget, const void* pData, size_t n, mode_t mode)
{
    CReplaceFile file;
    int error = file.Create(pszTarget, mode);
    if (error == 0)
        error = file.Write(pData, n);
    if (error == 0)
        error = file.Commit();
    return error;
}

BOOL IsReplaceTemporaryName(const char* pName, size_t n)
{
    return pName && n >= kReservedPrefixLength && memcmp(pName, kReservedPrefix, kReservedPrefixLength) == 0;
}

int RemoveReplaceTemporaries(const char* pszFolder, BOOL bRecurse)
{
    DIR* d = SysOpendir(pszFolder);
    if (!d)
        return 0;
    std::string folder = pszFolder;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    int removed = 0;
    while (const struct dirent* entry = readdir(d)) {
        const std::string path = folder + entry->d_name;
        struct stat st;
        if (SysLstat(path.c_str(), &st) != 0)
            continue;
        if (bRecurse && IsSubfolder(entry, st))
            removed += RemoveReplaceTemporaries(path.c_str(), bRecurse);
        else if (S_ISREG(st.st_mode) && IsReplaceTemporaryName(entry->d_name, strlen(entry->d_name)) &&
                 SysUnlink(path.c_str()) == 0)
            ++removed;
    }
    closedir(d);
    return removed;
}
