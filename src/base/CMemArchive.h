// An archive over a growing memory buffer that it owns, written out to an
// attached file with PurgeToFile (the file-store download).
#pragma once

#include "CArchive.h"

class CMemArchive : public CArchive {
public:
    explicit CMemArchive(int nMode);
    // Frees the buffer; the file given to Attach is closed by the CFile part.
    ~CMemArchive() override;

    int Read(void* pBuf, int n) override;
    int Write(const void* pBuf, int n) override;
    // Ignores both arguments: a fresh 4096-byte buffer.
    BOOL Open(const char* pszPath, int flags) override;
    // Frees the buffer and returns 0; the attached file stays open.
    BOOL Close() override;
    int Seek(int offset, int whence) override;
    int SeekToBegin() override;
    int SeekToEnd() override;
    int GetLength() override;
    int SetLength(int n) override;
    int GetPosition() override;

    // Takes over pBuf (malloc family) of nSize bytes and the file hFile.
    virtual BOOL Attach(void* pBuf, int nMode, int nSize, int hFile);
    virtual int GetBufferSize();
    // Writes the buffered bytes to the file; an unwritten rest moves to the
    // front and stays buffered. Returns the bytes written.
    virtual int PurgeToFile();

protected:
    // The capacity, in 4096-byte steps, that holds at least iNeeded bytes.
    static long long GrownCapacity(int iCapacity, long long llNeeded);

    char* m_pBuffer;
    int m_iBufferSize;
};
