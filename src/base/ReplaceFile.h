// Replaces a stored file so that a power cut or a full disk leaves either
// the old file or the new one, whole: the bytes go to a temporary file in
// the target's folder, every write checked, then the file is flushed,
// renamed over the target, and the folder flushed. Failures are the
// system's errno values; on a failure the old file stays as it was. The
// rename is the commit point: once it is done the new file is in place.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "CString.h"
#include "Types.h"

class CReplaceFile {
public:
    CReplaceFile();
    // An uncommitted temporary is removed.
    ~CReplaceFile();

    // Creates the temporary beside pszTarget. It takes the old file's owner
    // and mode; mode is for a target that does not exist yet. 0 or errno.
    int Create(const char* pszTarget, mode_t mode);
    // All n bytes or an error (a write that takes nothing is ENOSPC).
    int Write(const void* pData, size_t n);
    // Flush, rename over the target, flush the folder. 0 or errno; on an
    // error the temporary is gone and the target untouched. A folder flush
    // that fails after the rename is logged and still 0: the new file is in
    // place, and a cut can at worst bring back the old one whole.
    int Commit();
    void Discard();
    bool IsOpen() const { return m_iHandle >= 0; }
    int Descriptor() const { return m_iHandle; }
    const CString& TemporaryPath() const { return m_strTemp; }

    // The whole job for a text built in memory.
    static int Replace(const char* pszTarget, const void* pData, size_t n, mode_t mode);

private:
    CReplaceFile(const CReplaceFile&) = delete;
    CReplaceFile& operator=(const CReplaceFile&) = delete;
    int TakeOldOwner();
    void Close();

    int m_iHandle;
    CString m_strTarget;
    CString m_strTemp;
};

// TRUE for a name component (n bytes) of the temporaries' reserved form.
// Names from outside in that form are refused, and listings leave them out.
BOOL IsReplaceTemporaryName(const char* pName, size_t n);
// Removes the temporaries a cut left in pszFolder and, with bRecurse, below
// it; the number removed.
int RemoveReplaceTemporaries(const char* pszFolder, BOOL bRecurse);
