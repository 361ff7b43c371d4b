/*
 * Adds a tracked position and length to CFile and builds line reading and writing on them. Read
 * and Write advance the position by the bytes actually moved, and IsEOF compares it with the
 * length taken at opening. Both ReadString forms take their bytes one at a time from ReadLineByte,
 * which consults IsEOF before each read.
 */
#include "CStdioFile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int ClampPosition(long long v)
{
    if (v > INT_MAX)
        return INT_MAX;
    return v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

CStdioFile::CStdioFile() : m_iFileLength(-1), m_iFilePos(-1) {}

CStdioFile::CStdioFile(const CString& path, int flags) : CFile(path, flags), m_iFileLength(-1), m_iFilePos(0)
{
    m_iFileLength = CFile::GetLength();
}

int CStdioFile::Read(void* pBuf, int n)
{
    int iRead = CFile::Read(pBuf, n);
    if (iRead > 0)
        m_iFilePos += iRead;
    return iRead;
}

int CStdioFile::Write(const void* pBuf, int n)
{
    int iWritten = CFile::Write(pBuf, n);
    if (iWritten > 0)
        m_iFilePos += iWritten;
    return iWritten;
}

BOOL CStdioFile::Open(const char* pszPath, int flags)
{
    BOOL bOpen = CFile::Open(pszPath, flags);
    m_iFilePos = 0;
    m_iFileLength = CFile::GetLength();
    return bOpen;
}

BOOL CStdioFile::Close()
{
    m_iFileLength = -1;
    m_iFilePos = -1;
    return CFile::Close();
}

int CStdioFile::Seek(int offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        m_iFilePos = offset;
        break;
    // The subtraction is done in long long so that it cannot overflow before clamping.
    case SEEK_END:
        m_iFilePos = ClampPosition(static_cast<long long>(m_iFileLength) - llabs(offset));
        break;
    default:
        m_iFilePos = ClampPosition(static_cast<long long>(m_iFilePos) + offset);
        break;
    }
    return CFile::Seek(offset, whence);
}

int CStdioFile::SeekToBegin()
{
    m_iFilePos = 0;
    return Seek(0, SEEK_SET);
}

int CStdioFile::SeekToEnd()
{
    m_iFilePos = m_iFileLength;
    return Seek(0, SEEK_END);
}

BOOL CStdioFile::IsEOF(int bPastEnd)
{
    // An empty file counts as ended in both modes, and so does a closed one, whose values are -1.
    if (m_iFileLength <= 0 || m_iFilePos < 0)
        return TRUE;
    // With length 10 and position 10, IsEOF(FALSE) is true and IsEOF(TRUE) is false.
    return bPastEnd ? m_iFilePos > m_iFileLength : m_iFilePos >= m_iFileLength;
}

int CStdioFile::ReadLineByte(char* pCh)
{
    // A read that brings nothing ends the line too, or a file that shrank
    // under its kept length would never reach its end.
    if (IsEOF(FALSE) || Read(pCh, 1) != 1)
        return 0;
    // A zero byte ends a line just as a line feed does. The ending byte is consumed, so the next
    // call starts after it.
    return *pCh != 0 && *pCh != '\n';
}

char* CStdioFile::ReadString(char* pBuf, int nMax)
{
    if (!IsOpen())
        return nullptr;
    if (!pBuf || nMax <= 0)
        return pBuf;
    memset(pBuf, 0, nMax);
    int n = 0;
    char ch;
    while (n < nMax && ReadLineByte(&ch))
        pBuf[n++] = ch;
    if (n > 0 && pBuf[n - 1] == '\r')
        pBuf[n - 1] = 0;
    return pBuf;
}

BOOL CStdioFile::ReadString(CString& line)
{
    if (!IsOpen())
        return FALSE;
    line.Empty();
    // Collected in chunks, so a long line costs few reallocations.
    char chunk[128];
    int n = 0;
    char ch;
    while (ReadLineByte(&ch)) {
        chunk[n++] = ch;
        // A line of 300 bytes is appended as 128, 128 and finally 44 bytes.
        if (n == static_cast<int>(sizeof(chunk))) {
            line.ConcatInPlace(n, chunk);
            n = 0;
        }
    }
    line.ConcatInPlace(n, chunk);
    if (line.m_iLength == 0)
        return FALSE;
    if (line.m_pData[line.m_iLength - 1] == '\r')
        line.Delete(line.m_iLength - 1, 1);
    return TRUE;
}

void CStdioFile::WriteString(const char* pszText)
{
    if (!pszText || !*pszText || !IsOpen())
        return;
    size_t iLen = strlen(pszText);
    // The length plus the two line-end bytes must still fit the int count that Write takes.
    if (iLen > INT_MAX - 2)
        return;
    char small[256];
    // Texts of up to 254 bytes fit the stack buffer with their line end; longer ones need the
    // heap.
    char* p = iLen + 2 <= sizeof(small) ? small : static_cast<char*>(malloc(iLen + 2));
    if (!p)
        return;
    memcpy(p, pszText, iLen);
    p[iLen] = '\r';
    p[iLen + 1] = '\n';
    Write(p, static_cast<int>(iLen + 2));
    if (p != small)
        free(p);
}
