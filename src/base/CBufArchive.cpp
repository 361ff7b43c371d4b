/*
 * Serves reads, writes and seeks from a memory block that a caller-supplied descriptor points to.
 * SetBuffer has to come before Open, which takes the length from the descriptor and sets the
 * position to 0. The state checks are made here, and the block helpers do the transfer.
 */
#include "CBufArchive.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Log.h"

CBufArchive::CBufArchive(int nMode) : CArchive(nMode), m_bOpen(0), m_pBufDesc(nullptr) {}

CBufArchive::~CBufArchive()
{
    m_iFileLength = -1;
    m_iFilePos = -1;
}

int CBufArchive::SetBuffer(tagBUFDESC* pDesc)
{
    m_pBufDesc = pDesc;
    return 0;
}

BOOL CBufArchive::Open(const char* pszName, int)
{
    SetFilePath(pszName);
    if (!m_pBufDesc || !m_pBufDesc->pData || m_pBufDesc->iSize <= 0)
        return FALSE;
    m_iFilePos = 0;
    m_iFileLength = m_pBufDesc->iSize;
    m_bOpen = 1;
    ClearFailed();
    return TRUE;
}

BOOL CBufArchive::Close()
{
    // The archive stays "open" but empty: later reads return 0.
    m_iFileLength = -1;
    m_iFilePos = -1;
    return 1;
}

int CBufArchive::Read(void* pBuf, int n)
{
    if (!m_bOpen || !m_pBufDesc)
        return 0;
    return ReadFromBlock(m_pBufDesc->pData, m_iFileLength, pBuf, n);
}

int CBufArchive::Write(const void* pBuf, int n)
{
    // Close leaves m_bOpen at 1, so the test for a negative position is what refuses a write after
    // it.
    if (!m_bOpen || !m_pBufDesc || n <= 0 || m_iFilePos < 0)
        return 0;
    // Added in 64 bits, as the sum can pass INT_MAX. One spare byte is included: 10 bytes at
    // position 0 ask for 11.
    long long llNeeded = static_cast<long long>(m_iFilePos) + n + 1;
    n = FitToDescriptor(m_pBufDesc, llNeeded, n);
    if (n == 0)
        return 0;
    WriteToBlock(m_pBufDesc->pData, pBuf, n);
    return n;
}

int CBufArchive::Seek(int offset, int whence)
{
    if (whence < SEEK_SET || whence > SEEK_END) {
        LogStdout("Bad Seek");
        return -1;
    }
    if (!m_bOpen)
        return -1;
    return SeekInBlock(offset, whence);
}

int CBufArchive::SeekToBegin() { return Seek(0, SEEK_SET); }

int CBufArchive::SeekToEnd() { return Seek(0, SEEK_END); }
