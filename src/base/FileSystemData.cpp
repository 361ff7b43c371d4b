/*
 * Walks a directory tree and packs a record for each folder, file or link into one growing heap
 * buffer. Build trims the root, rewinds the buffer, lets WalkDir recurse through the folders and
 * appends the end entry. WalkDir hands each path to MakeEntry, which calls Reserve before it
 * writes. The buffer may move when it grows, so a pointer from Build or GetEntries holds only
 * until another entry is made or the object is destroyed.
 */
#include "ByteOrder.h"
#include "FileSystemData.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "CFile.h"
#include "Log.h"
#include "ReplaceFile.h"
#include "SysPath.h"

namespace {

const int GROW_BYTES = 4096;
const char FILESTORE_PREFIX[] = "/filestore";
const size_t FILESTORE_PREFIX_LEN = sizeof(FILESTORE_PREFIX) - 1;

// The entry type the directory reports; the entry's own status when the
// file system does not report one.
int DirEntryType(const std::string& path, const struct dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st;
    if (SysLstat(path.c_str(), &st) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode))
        return DT_DIR;
    if (S_ISREG(st.st_mode))
        return DT_REG;
    if (S_ISLNK(st.st_mode))
        return DT_LNK;
    // WalkDir makes no entry for this type, so a socket or fifo stays out of the listing.
    return DT_UNKNOWN;
}

}  // namespace

CFileSystemData::CFileSystemData(const CString& root)
    : m_pEntries(static_cast<char*>(malloc(GROW_BYTES))), m_iCapacity(GROW_BYTES), m_iUsed(0), m_strRoot(root)
{
    if (!m_pEntries) {
        LogError("Could not allocate %d Bytes of data in CFileSystemData Constructor!", GROW_BYTES);
        // With capacity 0 the first Reserve calls realloc on the null pointer, which allocates
        // afresh, so a later Build can still succeed.
        m_iCapacity = 0;
    }
}

CFileSystemData::~CFileSystemData() { free(m_pEntries); }

const char* CFileSystemData::Build(int* pLen)
{
    // A root of "/data//" becomes "/data", since WalkDir puts its own slash before each name.
    while (m_strRoot.m_iLength > 0 && m_strRoot.m_pData[m_strRoot.m_iLength - 1] == '/')
        m_strRoot.Delete(m_strRoot.m_iLength - 1, 1);
    // Rewinding keeps the allocation; a second Build overwrites the first listing.
    m_iUsed = 0;
    BuildDirTree(m_strRoot.m_pData ? m_strRoot.m_pData : "");
    // Added even when the root could not be opened, so that listing is a lone end entry.
    MakeEntry(FSENTRY_FILE, nullptr, -1);
    return GetEntries(pLen);
}

const char* CFileSystemData::GetEntries(int* pLen) const
{
    if (pLen)
        *pLen = m_iUsed;
    return m_iUsed > 0 ? m_pEntries : nullptr;
}

int CFileSystemData::BuildDirTree(const char* dir)
{
    std::string path(dir ? dir : "");
    return WalkDir(path);
}

int CFileSystemData::WalkDir(std::string& path)
{
    // Stays open while the folders below are walked, so open directories add up with depth.
    DIR* d = SysOpendir(path.c_str());
    if (!d) {
        LogError("Problem with BuildDirTree, could not open %s dir", path.c_str());
        return 0;
    }
    const size_t base = path.size();
    int made = 0;
    while (const struct dirent* entry = readdir(d)) {
        // Cuts off the previous name, also after a continue.
        path.resize(base);
        path += '/';
        path += entry->d_name;
        int type = DirEntryType(path, entry);
        if (type == DT_DIR) {
            // Entering "." would walk the same directory again without end.
            if (IsSkippedDir(entry->d_name))
                continue;
            MakeEntry(FSENTRY_DIRECTORY, path.c_str(), 0);
            made += 1 + WalkDir(path);
        } else if (IsReplaceTemporaryName(entry->d_name, strlen(entry->d_name))) {
            continue;  // a file being replaced is listed under its own name
        } else if (type == DT_REG || type == DT_LNK) {
            MakeEntry(type == DT_REG ? FSENTRY_FILE : FSENTRY_LINK, path.c_str(), GetFileSize(path.c_str()));
            ++made;
        } else {
            LogStdout("skipping type %d of %s\n", type, entry->d_name);
        }
    }
    path.resize(base);
    closedir(d);
    return made;
}

bool CFileSystemData::Reserve(long long needed)
{
    if (needed <= m_iCapacity)
        return true;
    // Whole steps, as many as the entry needs.
    long long steps = (needed - m_iCapacity + GROW_BYTES - 1) / GROW_BYTES;
    // With 4096 bytes held and 5000 needed, steps is (904 + 4095) / 4096 = 1 and the capacity
    // becomes 8192.
    long long capacity = m_iCapacity + steps * GROW_BYTES;
    // A failed realloc leaves the old block valid, so m_pEntries changes only on success and
    // earlier entries survive.
    char* grown = capacity <= INT_MAX ? static_cast<char*>(realloc(m_pEntries, static_cast<size_t>(capacity))) : nullptr;
    if (!grown) {
        LogError("Could not realloc data  %lld for CFileSystemData::MakeEntry", capacity);
        return false;
    }
    m_pEntries = grown;
    m_iCapacity = static_cast<int>(capacity);
    return true;
}

void CFileSystemData::MakeEntry(int type, const char* path, int size)
{
    size_t pathLen = path ? strlen(path) : 0;
    const char* sent = path;
    size_t sentLen = pathLen;
    if (path && strncmp(path, FILESTORE_PREFIX, FILESTORE_PREFIX_LEN) == 0) {
        sent += FILESTORE_PREFIX_LEN;
        sentLen -= FILESTORE_PREFIX_LEN;
    }
    // "/filestore/a" is sent as "/a" and counts 3 bytes with its NUL; the end entry counts 0.
    size_t sentBytes = path ? sentLen + 1 : 0;
    // The header's length field has 16 bits.
    if (sentBytes > 0xFFFF) {
        LogError("Path of %zu bytes does not fit a CFileSystemData entry", sentBytes);
        return;
    }
    if (!Reserve(static_cast<long long>(m_iUsed) + FSENTRY_HEADER_BYTES + static_cast<long long>(pathLen) + 1))
        return;

    int linkSize = 0;
    // A link's length travels in the second size field, with 0 in the first.
    if (type == FSENTRY_LINK) {
        linkSize = size;
        size = 0;
    }
    // An unreadable file carries -1 in both fields, an unreadable link 0 and -1.
    if (size < 0)
        linkSize = size;
    unsigned char* p = reinterpret_cast<unsigned char*>(m_pEntries + m_iUsed);
    // Memory from realloc or an earlier listing holds old bytes, and not every header byte is set
    // below.
    memset(p, 0, FSENTRY_HEADER_BYTES);
    PutU16(p, FILE_MAGIC_NUM);
    p[2] = FILE_DIRECTORY;
    PutU16(p + 4, static_cast<unsigned>(type));
    PutU16(p + 10, static_cast<unsigned>(sentBytes));
    PutU32(p + 12, static_cast<uint32_t>(size));
    PutU32(p + 16, static_cast<uint32_t>(linkSize));
    if (path)
        memcpy(p + FSENTRY_HEADER_BYTES, sent, sentBytes);
    m_iUsed += FSENTRY_HEADER_BYTES + static_cast<int>(sentBytes);
}

int CFileSystemData::GetFileSize(const char* path)
{
    CFile file;
    // Non-blocking: a link to a fifo must not hold the listing up.
    if (!file.Open(path, O_RDONLY | O_NONBLOCK))
        return -1;
    int length = file.GetLength();
    file.Close();
    return length;
}

BOOL CFileSystemData::IsSkippedDir(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "") == 0 ||
           strcmp(name, "libfloat.so.1") == 0;
}
