// The file-store tree for the host's directory request: depth-first entries,
// each a 20-byte file-channel header and the entry's path (a leading
// "/filestore" removed), closed by an end entry. A wire format read by the host.
#pragma once

#include <string>

#include "CString.h"
#include "HostProtocol.h"
#include "Types.h"

// Entries carry the file channel's FILE_MAGIC_NUM (HostProtocol.h).
enum {
    FILE_DIRECTORY = 6,
    FSENTRY_HEADER_BYTES = 20,
    FSENTRY_DIRECTORY = 4,
    FSENTRY_FILE = 8,
    FSENTRY_LINK = 10,
};

class CFileSystemData {
public:
    explicit CFileSystemData(const CString& root);
    ~CFileSystemData();

    // The whole listing below the root and its length in *pLen; NULL when
    // nothing could be stored. The buffer stays owned by the object.
    const char* Build(int* pLen);
    // Entries of one directory and, at once, of each directory below it;
    // the number of entries made.
    int BuildDirTree(const char* dir);
    // Appends one entry; the end entry has no path and size -1.
    void MakeEntry(int type, const char* path, int size);
    // The length of the file, following a link; -1 when it cannot be read.
    int GetFileSize(const char* path);
    BOOL IsSkippedDir(const char* name);
    // The entries made so far, as Build returns them.
    const char* GetEntries(int* pLen) const;

private:
    CFileSystemData(const CFileSystemData&) = delete;
    CFileSystemData& operator=(const CFileSystemData&) = delete;
    // path holds the directory; names are appended to it and taken off again,
    // so paths of any length cost no allocation per entry.
    int WalkDir(std::string& path);
    bool Reserve(long long needed);

    char* m_pEntries;
    int m_iCapacity;
    int m_iUsed;
    CString m_strRoot;
};
