/*
 * Works on the block of an external descriptor instead of the inherited buffer. SetBuffer supplies
 * the descriptor, Attach gives it a block and a file handle, and Write can enlarge that block.
 * Successful reads, writes and seeks copy the archive's position to the descriptor's iPos, so its
 * owner can follow the progress.
 */
#include "CMemBufArchive.h"

#include <climits>
#include <cstdlib>

CMemBufArchive::CMemBufArchive() : CMemArchive(1), m_pBufDesc(nullptr), m_iAttachedSize(0) {}

CMemBufArchive::~CMemBufArchive()
{
    m_iFileLength = -1;
    m_iFilePos = -1;
}

int CMemBufArchive::SetBuffer(tagBUFDESC* pDesc)
{
    m_pBufDesc = pDesc;
    return 0;
}

BOOL CMemBufArchive::Attach(void* pBuf, int, int nSize, int hFile)
{
    // Refused before anything changes, so the block and the handle stay with the caller.
    if (!m_pBufDesc)
        return FALSE;
    // Passing the current block again keeps it; only a different one is freed.
    if (m_pBufDesc->pData && m_pBufDesc->pData != pBuf)
        free(m_pBufDesc->pData);
    m_pBufDesc->pData = pBuf;
    // Without a block there is nothing to write into until Write grows it.
    m_pBufDesc->iSize = pBuf && nSize > 0 ? nSize : 0;
    m_pBufDesc->iPos = 0;
    // Kept as given, even when iSize was set to 0, and not updated when Write grows the block.
    m_iAttachedSize = nSize;
    if (m_iHandle != hFile)
        CFile::Close();
    m_iHandle = hFile;
    m_iFileLength = 0;
    m_iFilePos = 0;
    ClearFailed();
    return TRUE;
}

int CMemBufArchive::Read(void* pBuf, int n)
{
    if (!m_pBufDesc)
        return 0;
    // The descriptor's size limits the read as well: with a length of 500 and an iSize of 300,
    // reading ends at 300.
    int iEnd = m_iFileLength < m_pBufDesc->iSize ? m_iFileLength : m_pBufDesc->iSize;
    int iCount = ReadFromBlock(m_pBufDesc->pData, iEnd, pBuf, n);
    if (iCount > 0)
        m_pBufDesc->iPos = m_iFilePos;
    return iCount;
}

int CMemBufArchive::Write(const void* pBuf, int n)
{
    if (!m_pBufDesc || n <= 0 || m_iFilePos < 0)
        return 0;
    // Grown against the block's real size, so a write after a seek back
    // never shrinks the block under the data behind it.
    long long llNeeded = static_cast<long long>(m_iFilePos) + n;
    // No spare byte is requested here: 10 bytes at position 0 need exactly 10.
    n = FitToDescriptor(m_pBufDesc, llNeeded, n);
    if (n == 0)
        return 0;
    WriteToBlock(m_pBufDesc->pData, pBuf, n);
    m_pBufDesc->iPos = m_iFilePos;
    return n;
}

int CMemBufArchive::Seek(int offset, int whence)
{
    int iPos = CMemArchive::Seek(offset, whence);
    // A failed seek leaves the descriptor's position as it was.
    if (iPos >= 0 && m_pBufDesc)
        m_pBufDesc->iPos = iPos;
    return iPos;
}

int CMemBufArchive::GetBufferSize() { return m_iAttachedSize; }

int CMemBufArchive::PurgeToFile()
{
    if (!m_pBufDesc)
        return 0;
    // With iSize 8192 and iPos 5000, the length and the result become 3192.
    int iRest = m_pBufDesc->iSize - m_pBufDesc->iPos;
    if (iRest < 0)
        iRest = 0;
    m_iFileLength = iRest;
    m_iFilePos = iRest;
    return iRest;
}

BOOL CMemBufArchive::Close()
{
    // pData is kept, so a later Attach can still free the block.
    if (m_pBufDesc) {
        m_pBufDesc->iPos = 0;
        m_pBufDesc->iSize = 0;
    }
    m_iFileLength = -1;
    m_iFilePos = -1;
    return TRUE;
}
