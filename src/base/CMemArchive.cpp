/*
 * Collects written bytes in a heap buffer that grows as needed, and hands them to a file on
 * request. Open or Attach supplies the buffer, Write extends it through GrownCapacity, and
 * PurgeToFile empties it into the attached handle. Length and position are tracked apart from the
 * capacity, and both are -1 while there is no buffer after Close or a failed Open.
 */
#include "CMemArchive.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int GROW_STEP = 4096;

}  // namespace

CMemArchive::CMemArchive(int nMode) : CArchive(nMode), m_pBuffer(nullptr), m_iBufferSize(0) {}

CMemArchive::~CMemArchive() { free(m_pBuffer); }

long long CMemArchive::GrownCapacity(int iCapacity, long long llNeeded)
{
    if (iCapacity >= llNeeded)
        return iCapacity;
    // Rounds the shortfall up to whole steps and adds them to the present capacity: 4096 with 5000
    // needed gives 8192, while 100 with 200 needed gives 4196.
    long long llSteps = (llNeeded - iCapacity + GROW_STEP - 1) / GROW_STEP;
    return iCapacity + llSteps * GROW_STEP;
}

BOOL CMemArchive::Open(const char*, int)
{
    free(m_pBuffer);
    m_pBuffer = static_cast<char*>(malloc(GROW_STEP));
    m_iBufferSize = m_pBuffer ? GROW_STEP : 0;
    m_iFileLength = m_pBuffer ? 0 : -1;
    // Becomes 0, or -1 when malloc failed, which makes Write refuse.
    m_iFilePos = m_iFileLength;
    ClearFailed();
    return m_pBuffer != nullptr;
}

BOOL CMemArchive::Attach(void* pBuf, int, int nSize, int hFile)
{
    if (!pBuf)
        return Open(nullptr, 0);
    // A block that is attached again must survive, since it is used below.
    if (m_pBuffer != pBuf)
        free(m_pBuffer);
    // The archive owns its file; a new one replaces it.
    if (m_iHandle != hFile)
        CFile::Close();
    m_iHandle = hFile;
    m_pBuffer = static_cast<char*>(pBuf);
    m_iBufferSize = nSize > 0 ? nSize : 0;
    // The size given is capacity only; what the block already contains does not count as data.
    m_iFileLength = 0;
    m_iFilePos = 0;
    ClearFailed();
    return TRUE;
}

int CMemArchive::Read(void* pBuf, int n) { return ReadFromBlock(m_pBuffer, m_iFileLength, pBuf, n); }

int CMemArchive::Write(const void* pBuf, int n)
{
    if (n <= 0 || m_iFilePos < 0)
        return 0;
    // One spare byte is kept, so a 4096-byte buffer takes 4095 bytes from position 0 before it
    // grows.
    long long llNeeded = static_cast<long long>(m_iFilePos) + n + 1;
    if (m_iBufferSize < llNeeded) {
        long long llCapacity = GrownCapacity(m_iBufferSize, llNeeded);
        // The result goes to p first, so a failed realloc does not lose the old buffer.
        char* p = llCapacity <= INT_MAX ? static_cast<char*>(realloc(m_pBuffer, llCapacity)) : nullptr;
        if (p) {
            m_pBuffer = p;
            m_iBufferSize = static_cast<int>(llCapacity);
        } else {
            // Memory is short: write what fits, nothing when nothing does.
            n = m_iBufferSize - m_iFilePos - 1;
            // For example, a 4096-byte buffer at position 4000 still takes 95 bytes.
            if (n <= 0)
                return 0;
        }
    }
    WriteToBlock(m_pBuffer, pBuf, n);
    return n;
}

int CMemArchive::Seek(int offset, int whence) { return SeekInBlock(offset, whence); }

int CMemArchive::SeekToBegin() { return Seek(0, SEEK_SET); }

int CMemArchive::SeekToEnd() { return Seek(0, SEEK_END); }

int CMemArchive::GetLength() { return m_iFileLength; }

int CMemArchive::GetPosition() { return m_iFilePos; }

int CMemArchive::SetLength(int n)
{
    if (n < 0 || m_iFileLength < 0)
        return -1;
    long long llCapacity = GrownCapacity(m_iBufferSize, n);
    // When growth fails the unchanged capacity is returned, so a caller has to compare the result
    // with n.
    if (llCapacity > INT_MAX)
        return m_iBufferSize;
    // A zero capacity skips realloc, which may free the block when asked for 0 bytes.
    char* p = llCapacity > 0 ? static_cast<char*>(realloc(m_pBuffer, llCapacity)) : m_pBuffer;
    if (llCapacity > 0 && !p)
        return m_iBufferSize;
    m_pBuffer = p;
    m_iBufferSize = static_cast<int>(llCapacity);
    m_iFileLength = n;
    if (m_iFilePos > n)
        m_iFilePos = n;
    return n;
}

int CMemArchive::GetBufferSize() { return m_iBufferSize; }

int CMemArchive::PurgeToFile()
{
    if (!m_pBuffer || m_iFileLength <= 0)
        return 0;
    // The file's own write: this class's Write fills the buffer.
    int iWritten = CFile::Write(m_pBuffer, m_iFileLength);
    // A failed write counts as nothing written, so all the data stays buffered.
    if (iWritten < 0)
        iWritten = 0;
    // If 600 of 1000 bytes were written, the other 400 move to the front and the position becomes
    // 400, where the next Write appends.
    int iRest = m_iFileLength - iWritten;
    if (iRest > 0 && iWritten > 0)
        memmove(m_pBuffer, m_pBuffer + iWritten, iRest);
    m_iFileLength = iRest;
    m_iFilePos = iRest;
    return iWritten;
}

BOOL CMemArchive::Close()
{
    free(m_pBuffer);
    // Cleared so that the destructor or a later Open does not free the block twice.
    m_pBuffer = nullptr;
    m_iBufferSize = 0;
    m_iFileLength = -1;
    m_iFilePos = -1;
    return 0;
}
