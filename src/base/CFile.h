// One file descriptor behind virtual operations, and the static file
// utilities of the host protocol. Every call reaches the system through the
// device seam, so system paths are mapped below it.
#pragma once

#include <sys/stat.h>

#include "CMyObject.h"
#include "CString.h"
#include "Types.h"

class CFile : public CMyObject {
public:
    CFile();
    CFile(const CString& path, int flags);
    ~CFile() override;

    // Calls inside the classes go through these, so subclasses that replace
    // Read, Write or Seek change the derived operations too.
    void AssertValid() const override;
    virtual int Read(void* pBuf, int n);
    virtual int Write(const void* pBuf, int n);
    virtual BOOL IsOpen() const;
    virtual BOOL Open(const char* pszPath, int flags);
    virtual BOOL SetFilePath(const char* pszPath);
    virtual BOOL Close();
    virtual int Seek(int offset, int whence);
    virtual int SeekToBegin();
    virtual int SeekToEnd();
    virtual int GetLength();
    virtual int SetLength(int n);
    virtual int GetPosition();
    virtual int GetStatus(struct stat* pStat);
    virtual int SetReportErrors(int bOn);
    virtual const char* GetFilePath() const;
    virtual const char* GetFileName() const;
    virtual int GetLastError() const;

    static BOOL Rename(const char* pszFrom, const char* pszTo);
    static BOOL Remove(const char* pszPath);
    // Bytes copied; 0 on failure (and for an empty source), errno then
    // saying why (0 for an empty source). The destination is replaced whole
    // or left as it was: the copy needs room for itself beside it.
    static int Copy(const char* pszSrc, const char* pszDst);
    // Volume 1 is "/", 2 is "/filestore"; -1 for another volume or a failure.
    // Clamped to INT_MAX.
    static int GetUsedSpace(int iVolume);
    static int GetFreeSpace(int iVolume);
    // The same in 64 bits, for fields wider than an int.
    static long long GetUsedBytes(int iVolume);
    static long long GetFreeBytes(int iVolume);
    static BOOL IsFilestoreMounted();

protected:
    int m_iHandle;
    int m_iLastError;
    CString m_strFileName;
    CString m_strFilePath;
    int m_bReportErrors;

private:
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
};
