/*
 * Turns numbers and strings into the byte stream and back, on top of the virtual Read and Write.
 * Numbers pass through ReadWord and WriteWord, strings through a length prefix followed by their
 * bytes, and ReadFully and WriteFully below them set the failure flag when bytes are missing. The
 * flag stays set until ClearFailed, so a caller can read a whole record and check once. The block
 * helpers serve archives held in memory and share the kept position and length with the stream
 * code, which uses them to cut string lengths the data cannot hold.
 */
#include "CArchive.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"

namespace {

// Prefix values of the stream strings.
const unsigned int LONG_LENGTH = 0xFF;
const unsigned int WIDE_MARK = 0xFFFE;
// Longest text a 16-bit length holds; 65534 itself is the wide marker.
const int MAX_TEXT = 0xFFFF;

// The text ends at its first NUL; the string takes over the buffer, shrunk
// to that length. The string must be empty.
void AdoptText(CString& s, char* p, int iRead)
{
    // The buffer must have room for iRead + 1 bytes.
    p[iRead] = 0;
    int iLen = static_cast<int>(strlen(p));
    if (iLen == 0) {
        free(p);
        return;
    }
    // "AB", a NUL and "CD" arrive as 5 bytes; the string keeps 2 and the block shrinks to 3. If
    // realloc fails, the old block is still valid and is kept.
    if (iLen < iRead) {
        char* pShort = static_cast<char*>(realloc(p, static_cast<size_t>(iLen) + 1));
        if (pShort)
            p = pShort;
    }
    s.m_pData = p;
    s.m_iLength = iLen;
}

}  // namespace

CArchive::CArchive(int nMode) : m_nMode(nMode), m_bFailed(FALSE) {}

BOOL CArchive::Open(const char* pszPath, int flags)
{
    // A failure from an earlier file must not stop the readers of this one.
    ClearFailed();
    return CStdioFile::Open(pszPath, flags);
}

BOOL CArchive::Close()
{
    CStdioFile::Close();
    return 1;
}

int CArchive::SetBuffer(tagBUFDESC*) { return 0; }

int CArchive::GetBytesLeft() const
{
    // A length of 0 may be a file that reports none (a /proc file).
    if (m_iFileLength <= 0 || m_iFilePos < 0)
        return -1;
    return m_iFilePos < m_iFileLength ? m_iFileLength - m_iFilePos : 0;
}

int CArchive::SeekInBlock(int offset, int whence)
{
    if (m_iFileLength < 0)
        return -1;
    // Computed in 64 bits so that position plus offset cannot overflow before it is clamped. With
    // length 100 and position 90, an offset of 20 gives 110 and ends at 100.
    long long llPos;
    switch (whence) {
    case SEEK_SET: llPos = offset; break;
    case SEEK_CUR: llPos = static_cast<long long>(m_iFilePos) + offset; break;
    case SEEK_END: llPos = static_cast<long long>(m_iFileLength) + offset; break;
    default: return -1;
    }
    if (llPos > m_iFileLength)
        llPos = m_iFileLength;
    if (llPos < 0)
        llPos = 0;
    m_iFilePos = static_cast<int>(llPos);
    return m_iFilePos;
}

int CArchive::ReadFromBlock(const void* pBlock, int iEnd, void* pBuf, int n)
{
    if (!pBlock || n <= 0 || m_iFilePos < 0 || m_iFilePos >= iEnd)
        return 0;
    // Near the end only the rest is copied: at position 90 with iEnd 100, a request for 20 gives
    // 10.
    int iCount = n < iEnd - m_iFilePos ? n : iEnd - m_iFilePos;
    memcpy(pBuf, static_cast<const char*>(pBlock) + m_iFilePos, iCount);
    m_iFilePos += iCount;
    return iCount;
}

void CArchive::WriteToBlock(void* pBlock, const void* pBuf, int n)
{
    memcpy(static_cast<char*>(pBlock) + m_iFilePos, pBuf, n);
    m_iFilePos += n;
    if (m_iFilePos > m_iFileLength)
        m_iFileLength = m_iFilePos;
}

int CArchive::FitToDescriptor(tagBUFDESC* pDesc, long long llNeeded, int n)
{
    if (pDesc->iSize >= llNeeded)
        return n;
    // The block may move, so the descriptor is updated at once; when realloc fails it still owns
    // the old block.
    void* p = llNeeded <= INT_MAX ? realloc(pDesc->pData, llNeeded) : nullptr;
    if (p) {
        pDesc->pData = p;
        pDesc->iSize = static_cast<int>(llNeeded);
        return n;
    }
    // Memory is short: write what fits, nothing when nothing does.
    n = pDesc->iSize - m_iFilePos - 1;
    return n > 0 ? n : 0;
}

int CArchive::ReadFully(void* pBuf, int n)
{
    char* p = static_cast<char*>(pBuf);
    int iGot = 0;
    // Read may deliver less than asked without being at the end, so only a result of 0 or less
    // stops the loop.
    while (iGot < n) {
        int iRead = Read(p + iGot, n - iGot);
        if (iRead <= 0)
            break;
        iGot += iRead;
    }
    if (iGot < n)
        m_bFailed = TRUE;
    return iGot;
}

void CArchive::WriteFully(const void* pBuf, int n)
{
    if (n > 0 && Write(pBuf, n) != n)
        m_bFailed = TRUE;
}

// Assembles up to 4 bytes from the last to the first: 34 12 in the stream gives 0x1234. A short
// read gives 0, not a partial value.
unsigned int CArchive::ReadWord(int nBytes)
{
    unsigned char b[4];
    if (ReadFully(b, nBytes) < nBytes)
        return 0;
    unsigned int v = 0;
    for (int i = nBytes - 1; i >= 0; i--)
        v = (v << 8) | b[i];
    return v;
}

void CArchive::WriteWord(unsigned int v, int nBytes)
{
    unsigned char b[4];
    for (int i = 0; i < nBytes; i++, v >>= 8)
        b[i] = static_cast<unsigned char>(v);
    WriteFully(b, nBytes);
}

CArchive& CArchive::operator>>(unsigned short& v)
{
    v = static_cast<unsigned short>(ReadWord(2));
    return *this;
}

CArchive& CArchive::operator>>(int& v)
{
    v = static_cast<int>(ReadWord(4));
    return *this;
}

CArchive& CArchive::operator>>(unsigned int& v)
{
    v = ReadWord(4);
    return *this;
}

// Four bytes in the stream whatever the size of unsigned long, so the layout does not depend on
// the platform; writing drops higher bits.
CArchive& CArchive::operator>>(unsigned long& v)
{
    v = ReadWord(4);
    return *this;
}

CArchive& CArchive::operator>>(float& v)
{
    unsigned int u = ReadWord(4);
    // The bit pattern is copied, not converted, so the float comes back exactly as written.
    memcpy(&v, &u, sizeof(v));
    return *this;
}

CArchive& CArchive::operator<<(unsigned short v)
{
    WriteWord(v, 2);
    return *this;
}

CArchive& CArchive::operator<<(int v)
{
    WriteWord(static_cast<unsigned int>(v), 4);
    return *this;
}

CArchive& CArchive::operator<<(unsigned int v)
{
    WriteWord(v, 4);
    return *this;
}

CArchive& CArchive::operator<<(unsigned long v)
{
    WriteWord(static_cast<unsigned int>(v), 4);
    return *this;
}

CArchive& CArchive::operator<<(float v)
{
    unsigned int u;
    memcpy(&u, &v, sizeof(u));
    WriteWord(u, 4);
    return *this;
}

// Lengths below 255 take one byte. FF announces a 16-bit length, so FF 2C 01 means 300. FF FE FF
// announces wide text, and its count of units follows in the same short or long form: FF FE FF 03
// means 3 units. A failed read gives length 0, hence an empty string.
int CArchive::ReadStringLength(BOOL& bWide)
{
    bWide = FALSE;
    unsigned int iLen = ReadWord(1);
    if (iLen < LONG_LENGTH)
        return static_cast<int>(iLen);
    iLen = ReadWord(2);
    if (iLen != WIDE_MARK)
        return static_cast<int>(iLen);
    bWide = TRUE;
    iLen = ReadWord(1);
    if (iLen < LONG_LENGTH)
        return static_cast<int>(iLen);
    return static_cast<int>(ReadWord(2));
}

void CArchive::ReadNarrowText(CString& s, int iLen)
{
    // A length beyond the data is cut to what is there before anything is allocated.
    int iLeft = GetBytesLeft();
    if (iLeft >= 0 && iLen > iLeft) {
        iLen = iLeft;
        m_bFailed = TRUE;
    }
    char* p = static_cast<char*>(malloc(static_cast<size_t>(iLen) + 1));
    if (!p) {
        LogError("Out of Memory!");
        m_bFailed = TRUE;
        return;
    }
    AdoptText(s, p, ReadFully(p, iLen));
}

void CArchive::ReadWideText(CString& s, int iUnits)
{
    int iLeft = GetBytesLeft();
    // The count is in units of two bytes: with 10 bytes left, a claim of 8 units is cut to 5.
    // Dividing the bytes avoids doubling the count.
    if (iLeft >= 0 && iUnits > iLeft / 2) {
        iUnits = iLeft / 2;
        m_bFailed = TRUE;
    }
    char* p = static_cast<char*>(malloc(static_cast<size_t>(iUnits) + 1));
    if (!p) {
        LogError("Out of Memory!");
        m_bFailed = TRUE;
        return;
    }
    // Little-endian UTF-16 units: the low byte is kept, the high byte dropped.
    unsigned char chunk[256];
    int iDone = 0;
    while (iDone < iUnits) {
        int iAsk = iUnits - iDone < 128 ? iUnits - iDone : 128;
        // Halving drops an odd last byte, so only complete units are used.
        int iGot = ReadFully(chunk, 2 * iAsk) / 2;
        for (int i = 0; i < iGot; i++)
            p[iDone++] = static_cast<char>(chunk[2 * i]);
        if (iGot < iAsk)
            break;
    }
    AdoptText(s, p, iDone);
}

CArchive& CArchive::operator>>(CString& s)
{
    BOOL bWide;
    int iLen = ReadStringLength(bWide);
    // AdoptText overwrites the data pointer without freeing it, so the old text has to go first.
    s.Empty();
    if (iLen <= 0)
        return *this;
    if (bWide)
        ReadWideText(s, iLen);
    else
        ReadNarrowText(s, iLen);
    return *this;
}

void CArchive::WriteText(const char* pData, int iLen)
{
    // Longer texts cannot be given a length; what is written reads back as
    // their beginning.
    if (iLen > MAX_TEXT)
        iLen = MAX_TEXT;
    // A 16-bit length of 65534 would be read back as the wide marker, so such a text is written
    // with 65533 characters.
    if (iLen == static_cast<int>(WIDE_MARK))
        iLen--;
    if (iLen < static_cast<int>(LONG_LENGTH)) {
        WriteWord(static_cast<unsigned int>(iLen), 1);
    } else {
        WriteWord(LONG_LENGTH, 1);
        WriteWord(static_cast<unsigned int>(iLen), 2);
    }
    WriteFully(pData, iLen);
}

CArchive& CArchive::operator<<(const CString& s)
{
    WriteText(s.m_pData, s.m_iLength);
    return *this;
}

CArchive& CArchive::operator<<(const char* psz)
{
    // A null pointer is written like an empty string: a single length byte of 0.
    WriteText(psz, psz ? static_cast<int>(strlen(psz)) : 0);
    return *this;
}

char* CArchive::ReadString(char* pBuf, int nMax)
{
    CString s;
    *this >> s;
    // An empty string also returns null, although its length prefix has been consumed.
    if (s.m_iLength == 0 || !pBuf)
        return nullptr;
    if (s.m_iLength < nMax)
        memcpy(pBuf, s.m_pData, static_cast<size_t>(s.m_iLength) + 1);
    else if (nMax > 0)
        memcpy(pBuf, s.m_pData, static_cast<size_t>(nMax));
    return pBuf;
}

BOOL CArchive::ReadString(CString& s)
{
    *this >> s;
    // Does not report a failed read; IsFailed does.
    return TRUE;
}

void CArchive::WriteString(const char* pszText) { *this << pszText; }
