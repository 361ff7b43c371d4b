/*
 * Implements a counted heap string. Between calls a non-null m_pData holds m_iLength bytes
 * followed by a zero, and a null m_pData goes with length 0. Operations that lengthen or rebuild
 * the text mostly fill a new block and pass it to Adopt, while plain copies go through Assign; the
 * old block is freed only after the new one is filled, so arguments may point into the string
 * itself. Removals work in place and then shrink the block. Searches give an index or -1.
 */
#include "CString.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PlatformAssert.h"

namespace {

char* AllocCopy(const char* pData, int n)
{
    // The extra byte is for the terminator, so n of 0 still yields a one-byte buffer and pData is
    // not read. Widening before the addition keeps a large n from overflowing int.
    char* p = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!p)
        return nullptr;
    if (n > 0)
        memcpy(p, pData, n);
    p[n] = 0;
    return p;
}

// The parameters are unsigned because tolower is not defined for negative char values other than
// EOF.
int LowerDiff(unsigned char a, unsigned char b) { return tolower(a) - tolower(b); }

// Length-first ordering over two counted texts, with a byte comparer.
template <typename Diff>
int CompareCounted(const char* a, int na, const char* b, int nb, Diff diff)
{
    // Length decides before any byte is read, so "b" sorts before "aa" (1 - 2 = -1). This is not
    // dictionary order. Two null texts of length 0 compare equal without being dereferenced.
    if (na != nb)
        return na - nb;
    for (int i = 0; i < na; i++) {
        int d = diff(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
        if (d != 0)
            return d;
    }
    return 0;
}

int PlainDiff(unsigned char a, unsigned char b) { return a - b; }

}  // namespace

CString::CString() : m_pData(nullptr), m_iLength(0) {}

CString::CString(const CString& other) : CMyObject(), m_pData(nullptr), m_iLength(0)
{
    // Copying an empty text leaves m_pData null even when the source holds a one-byte buffer.
    if (other.m_iLength > 0)
        Assign(other.m_pData, other.m_iLength);
}

CString::CString(const char* psz) : m_pData(nullptr), m_iLength(0)
{
    // "" keeps a one-byte buffer, unlike the assignment.
    if (psz)
        Assign(psz, static_cast<int>(strlen(psz)));
}

CString::CString(const char* pData, int n) : m_pData(nullptr), m_iLength(0)
{
    // A negative n, or a null pData with a positive n, leaves the string without a buffer.
    if (n >= 0 && (pData || n == 0))
        Assign(pData, n);
}

CString::~CString() { free(m_pData); }

void CString::AssertValid() const
{
    if (!(m_iLength >= 0))
        ReportAssert("m_iLength >= 0", "Invalid Object", "src/CString", __LINE__);
    // The terminator is looked up only when the length is not negative, since the length is the
    // index.
    if (m_pData && m_iLength >= 0 && !(m_pData[m_iLength] == 0))
        ReportAssert("m_pData[ m_iLength ] == 0", "Invalid Object", "src/CString", __LINE__);
}

void CString::Assign(const char* pData, int n)
{
    // The source may be this string's own text: copy before freeing.
    char* p = AllocCopy(pData, n);
    free(m_pData);
    m_pData = p;
    m_iLength = p ? n : 0;
}

void CString::Adopt(char* pBuffer, int n)
{
    // The buffer passed in must be a different block from m_pData, which is freed here first.
    free(m_pData);
    m_pData = pBuffer;
    m_iLength = pBuffer ? n : 0;
    if (m_pData)
        PLATFORM_ASSERT(m_pData[m_iLength] == 0, "src/CString");
}

void CString::Empty()
{
    free(m_pData);
    m_pData = nullptr;
    m_iLength = 0;
}

CString& CString::operator=(const CString& other)
{
    if (this == &other)
        return *this;
    if (other.m_iLength > 0)
        Assign(other.m_pData, other.m_iLength);
    else
        Empty();
    return *this;
}

CString& CString::operator=(char ch)
{
    if (ch == 0)
        Empty();
    else
        Assign(&ch, 1);
    return *this;
}

CString& CString::operator=(const char* psz)
{
    if (psz && *psz)
        Assign(psz, static_cast<int>(strlen(psz)));
    else
        Empty();
    return *this;
}

void CString::ConcatInPlace(int n, const char* pData)
{
    if (n <= 0 || !pData)
        return;
    long long llTotal = static_cast<long long>(m_iLength) + n;
    // The total is formed in long long and -1 marks one that is too large. INT_MAX itself is
    // refused: 2147483640 + 7 already gives -1.
    int iTotalLen = llTotal < INT_MAX ? static_cast<int>(llTotal) : -1;
    PLATFORM_ASSERT(iTotalLen >= 0, "src/CString");
    // Appending the string's own text: find it again after the move.
    bool bOwn = m_pData && pData >= m_pData && pData < m_pData + m_iLength;
    // The offset has to be taken before realloc, which may free the block pData points into. With
    // "abcd", pData at index 2 and n of 2, the offset is 2 and the result "abcdcd".
    std::ptrdiff_t iOffset = bOwn ? pData - m_pData : 0;
    char* p = static_cast<char*>(realloc(m_pData, static_cast<size_t>(iTotalLen) + 1));
    // A failed realloc leaves the old block valid, so the text stays as it was.
    if (!p)
        return;
    memcpy(p + m_iLength, bOwn ? p + iOffset : pData, n);
    p[iTotalLen] = 0;
    m_pData = p;
    m_iLength = iTotalLen;
}

CString& CString::operator+=(const CString& other)
{
    ConcatInPlace(other.m_iLength, other.m_pData);
    return *this;
}

CString& CString::operator+=(char ch)
{
    ConcatInPlace(1, &ch);
    return *this;
}

CString& CString::operator+=(const char* psz)
{
    if (psz)
        ConcatInPlace(static_cast<int>(strlen(psz)), psz);
    return *this;
}

CString CString::Join(const char* a, int na, const char* b, int nb)
{
    CString result;
    // One block takes both parts, so each operator+ builds its text with a single allocation. A
    // null part must come with length 0, and its copy is then skipped.
    char* p = static_cast<char*>(malloc(static_cast<size_t>(na) + nb + 1));
    if (!p)
        return result;
    if (na > 0)
        memcpy(p, a, na);
    if (nb > 0)
        memcpy(p + na, b, nb);
    p[na + nb] = 0;
    result.Adopt(p, na + nb);
    return result;
}

CString operator+(const CString& a, const CString& b)
{
    return CString::Join(a.m_pData, a.m_iLength, b.m_pData, b.m_iLength);
}

CString operator+(const CString& a, char ch) { return CString::Join(a.m_pData, a.m_iLength, &ch, 1); }

CString operator+(const CString& a, const char* psz)
{
    return CString::Join(a.m_pData, a.m_iLength, psz, psz ? static_cast<int>(strlen(psz)) : 0);
}

CString operator+(const char* psz, const CString& b)
{
    return CString::Join(psz, psz ? static_cast<int>(strlen(psz)) : 0, b.m_pData, b.m_iLength);
}

int CString::Compare(const CString& other) const
{
    return CompareCounted(m_pData, m_iLength, other.m_pData, other.m_iLength, PlainDiff);
}

int CString::Compare(const char* psz) const
{
    // A null psz equals only a string without a buffer; CompareNoCase instead treats null as "".
    if (!psz)
        return m_pData ? -1 : 0;
    return CompareCounted(m_pData, m_iLength, psz, static_cast<int>(strlen(psz)), PlainDiff);
}

int CString::CompareNoCase(const CString& other) const
{
    return CompareCounted(m_pData, m_iLength, other.m_pData, other.m_iLength, LowerDiff);
}

int CString::CompareNoCase(const char* psz) const
{
    return CompareCounted(m_pData, m_iLength, psz, psz ? static_cast<int>(strlen(psz)) : 0, LowerDiff);
}

void CString::MakeUpper()
{
    for (int i = 0; i < m_iLength; i++)
        m_pData[i] = static_cast<char>(toupper(static_cast<unsigned char>(m_pData[i])));
}

void CString::MakeLower()
{
    for (int i = 0; i < m_iLength; i++)
        m_pData[i] = static_cast<char>(tolower(static_cast<unsigned char>(m_pData[i])));
}

CString CString::Left(int n) const
{
    if (n >= m_iLength)
        return *this;
    return n > 0 ? CString(m_pData, n) : CString();
}

CString CString::Right(int n) const
{
    if (n >= m_iLength)
        return *this;
    // For "abcdef" and n of 2, the copy starts at index 6 - 2 = 4 and gives "ef".
    return n > 0 ? CString(m_pData + m_iLength - n, n) : CString();
}

CString CString::Mid(int nFirst, int nCount) const
{
    if (nFirst < 0)
        nFirst = 0;
    if (nCount < 1 || nFirst >= m_iLength)
        return CString();
    // Comparing with what remains avoids the overflow that nFirst + nCount could cause. For
    // "abcdef", Mid(4, 10) is cut to 2 bytes and gives "ef".
    if (nCount > m_iLength - nFirst)
        nCount = m_iLength - nFirst;
    return CString(m_pData + nFirst, nCount);
}

int CString::Find(char ch, int nStart) const
{
    if (m_iLength == 0 || nStart > m_iLength)
        return -1;
    // The terminator is searched too, so that 0 is found there.
    for (int i = nStart < 0 ? 0 : nStart; i <= m_iLength; i++)
        if (m_pData[i] == ch)
            return i;
    return -1;
}

int CString::Find(const char* psz, int nStart) const
{
    if (!psz || m_iLength == 0)
        return -1;
    if (nStart < 0)
        nStart = 0;
    int iSub = static_cast<int>(strlen(psz));
    // An empty text matches only at the terminator.
    if (iSub == 0)
        return nStart <= m_iLength ? m_iLength : -1;
    // The last start tried is m_iLength - iSub, which keeps memcmp inside the text. When psz is
    // longer than the text the bound is negative and the loop does not run.
    for (int i = nStart; i <= m_iLength - iSub; i++)
        if (m_pData[i] == psz[0] && memcmp(m_pData + i, psz, iSub) == 0)
            return i;
    return -1;
}

int CString::Find(const CString& str, int nStart) const
{
    // A string without a buffer is searched for as "", so it follows the empty-text rule above.
    return Find(str.m_pData ? str.m_pData : "", nStart);
}

int CString::ReverseFind(char ch) const { return ReverseFind(ch, m_iLength + 1); }

int CString::ReverseFind(char ch, int nStart) const
{
    if (!m_pData)
        return -1;
    // nStart is exclusive: the search begins one index below it. The one-argument form passes
    // m_iLength + 1 to begin at the terminator, and an nStart of 0 finds nothing.
    int iLast = nStart > m_iLength + 1 ? m_iLength : nStart - 1;
    for (int i = iLast; i >= 0; i--)
        if (m_pData[i] == ch)
            return i;
    return -1;
}

int CString::FindOneOf(const char* pszSet) const
{
    if (!pszSet || !*pszSet)
        return -1;
    for (int i = 0; i < m_iLength; i++)
        if (m_pData[i] != 0 && strchr(pszSet, m_pData[i]))
            return i;
    return -1;
}

int CString::ToInt() const { return m_pData ? atoi(m_pData) : 0; }

long CString::ToLong() const { return m_pData ? atol(m_pData) : 0; }

float CString::ToFloat() const { return m_pData ? static_cast<float>(atof(m_pData)) : 0.0f; }

namespace {

// True when only blanks stand from pEnd to the text's end (a NUL inside the
// text is not a blank).
bool OnlyBlanksFrom(const char* pEnd, const char* pTextEnd)
{
    while (pEnd < pTextEnd && isspace(static_cast<unsigned char>(*pEnd)))
        ++pEnd;
    return pEnd == pTextEnd;
}

}  // namespace

BOOL CString::ReadInt(int* pValue) const
{
    if (!m_pData)
        return FALSE;
    char* pEnd = nullptr;
    long long n = strtoll(m_pData, &pEnd, 10);
    // strtoll skips leading blanks itself, so only the rest needs checking; an unmoved pEnd means
    // no number was found. " 42 " is accepted, while "42x" and "" are refused.
    if (pEnd == m_pData || !OnlyBlanksFrom(pEnd, m_pData + m_iLength))
        return FALSE;
    // strtoll gives its own limit on ERANGE: beyond int either way.
    *pValue = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    return TRUE;
}

BOOL CString::ReadFloat(float* pValue) const
{
    if (!m_pData)
        return FALSE;
    char* pEnd = nullptr;
    double d = strtod(m_pData, &pEnd);
    // As in ReadInt, a text with no number or with anything but blanks after it leaves *pValue
    // untouched.
    if (pEnd == m_pData || !OnlyBlanksFrom(pEnd, m_pData + m_iLength))
        return FALSE;
    // Beyond float's range is its infinity, stated rather than left to the cast.
    if (d > FLT_MAX)
        *pValue = HUGE_VALF;
    else if (d < -FLT_MAX)
        *pValue = -HUGE_VALF;
    else
        *pValue = static_cast<float>(d);
    return TRUE;
}

int CString::Replace(const char* pszOld, const char* pszNew)
{
    if (!pszOld || !*pszOld || m_iLength == 0)
        return 0;
    int iOld = static_cast<int>(strlen(pszOld));
    int iNew = pszNew ? static_cast<int>(strlen(pszNew)) : 0;
    int iCount = 0;
    // Matches do not overlap, because each search resumes after the previous match: "aa" is
    // counted once in "aaa". The copying loop below must step in the same way, since the buffer is
    // sized from this count.
    for (int i = Find(pszOld, 0); i >= 0; i = Find(pszOld, i + iOld))
        iCount++;
    if (iCount == 0)
        return 0;
    // Replacing "-" by "--" in "a-b-c" gives 5 + 2 * (2 - 1) = 7 bytes.
    long long llLen = m_iLength + static_cast<long long>(iCount) * (iNew - iOld);
    int iTotalLen = llLen < INT_MAX ? static_cast<int>(llLen) : -1;
    PLATFORM_ASSERT(iTotalLen >= 0, "src/CString");
    if (iTotalLen == 0) {
        Empty();
        return iCount;
    }
    char* p = static_cast<char*>(malloc(static_cast<size_t>(iTotalLen) + 1));
    if (!p)
        return 0;
    char* pOut = p;
    int iFrom = 0;
    // Each round copies the text since the last match and then the replacement. iFrom is updated
    // before i because the next search starts from it: in "a-b-c" the first match is at 1 and
    // iFrom becomes 2. What follows the last match is copied after the loop.
    for (int i = Find(pszOld, 0); i >= 0; iFrom = i + iOld, i = Find(pszOld, iFrom)) {
        memcpy(pOut, m_pData + iFrom, i - iFrom);
        pOut += i - iFrom;
        if (iNew > 0)
            memcpy(pOut, pszNew, iNew);
        pOut += iNew;
    }
    memcpy(pOut, m_pData + iFrom, m_iLength - iFrom);
    p[iTotalLen] = 0;
    Adopt(p, iTotalLen);
    return iCount;
}

int CString::Replace(char chOld, char chNew)
{
    if (!m_pData)
        return 0;
    int iCount = 0;
    int iOut = 0;
    for (int i = 0; i < m_iLength; i++) {
        char ch = m_pData[i];
        if (ch == chOld) {
            iCount++;
            ch = chNew;
            // A chNew of 0 removes the character instead of storing a zero: "a-b" becomes "ab"
            // with a count of 1. Writing in place works because iOut never passes i.
            if (ch == 0)
                continue;
        }
        m_pData[iOut++] = ch;
    }
    m_pData[iOut] = 0;
    if (iOut != m_iLength) {
        char* p = static_cast<char*>(realloc(m_pData, static_cast<size_t>(iOut) + 1));
        // If shrinking fails, the larger block is still valid, so the new length is kept either
        // way. Delete and TrimLineEnds rely on the same rule.
        if (p)
            m_pData = p;
        m_iLength = iOut;
    }
    return iCount;
}

int CString::Insert(int nIndex, const char* psz)
{
    int iIns = psz ? static_cast<int>(strlen(psz)) : 0;
    if (iIns == 0)
        return m_iLength;
    // An index outside the text is moved to the nearest end: -5 inserts at the front, and one
    // beyond the length appends.
    if (nIndex < 0)
        nIndex = 0;
    if (nIndex > m_iLength)
        nIndex = m_iLength;
    int iTotalLen = m_iLength + iIns;
    // The result is built in a separate block because psz may point into this string's text.
    char* p = static_cast<char*>(malloc(static_cast<size_t>(iTotalLen) + 1));
    if (!p)
        return m_iLength;
    if (nIndex > 0)
        memcpy(p, m_pData, nIndex);
    memcpy(p + nIndex, psz, iIns);
    if (m_iLength > nIndex)
        memcpy(p + nIndex + iIns, m_pData + nIndex, m_iLength - nIndex);
    p[iTotalLen] = 0;
    Adopt(p, iTotalLen);
    return m_iLength;
}

int CString::Insert(int nIndex, char ch)
{
    char text[2] = {ch, 0};
    return Insert(nIndex, text);
}

int CString::Delete(int nIndex, int nCount)
{
    // A range that runs past the end is refused whole rather than cut: with length 5, Delete(3, 3)
    // changes nothing because 3 > 5 - 3. Subtracting avoids overflow in nIndex + nCount.
    if (nIndex < 0 || nCount <= 0 || nIndex > m_iLength - nCount)
        return m_iLength;
    int iTotalLen = m_iLength - nCount;
    if (iTotalLen == 0) {
        Empty();
        return 0;
    }
    // The extra byte moves the terminator along. Delete(1, 2) on "abcde" moves 5 - 1 - 2 + 1 = 3
    // bytes and leaves "ade".
    memmove(m_pData + nIndex, m_pData + nIndex + nCount, m_iLength - nIndex - nCount + 1);
    char* p = static_cast<char*>(realloc(m_pData, static_cast<size_t>(iTotalLen) + 1));
    if (p)
        m_pData = p;
    m_iLength = iTotalLen;
    return m_iLength;
}

int CString::TrimLineEnds()
{
    if (m_iLength == 0)
        return 0;
    int iOut = 0;
    int iSpaces = 0;  // spaces seen but not yet copied
    for (int i = 0; i < m_iLength; i++) {
        char ch = m_pData[i];
        if (ch == ' ') {
            iSpaces++;
            continue;
        }
        // Held-back spaces are written only when a character other than a line feed follows, which
        // proves them to be inside a line. "a b  \n" becomes "a b\n", going from 6 bytes to 4.
        // Tabs count as ordinary characters, so spaces before one are kept.
        if (ch != '\n')
            for (; iSpaces > 0; iSpaces--)
                m_pData[iOut++] = ' ';
        // After a line feed this discards the held-back spaces; those still pending when the loop
        // ends are never written.
        iSpaces = 0;
        m_pData[iOut++] = ch;
    }
    if (iOut == m_iLength)
        return m_iLength;
    // A text made only of spaces ends without a buffer, like any other emptied string.
    if (iOut == 0) {
        Empty();
        return 0;
    }
    m_pData[iOut] = 0;
    char* p = static_cast<char*>(realloc(m_pData, static_cast<size_t>(iOut) + 1));
    if (p)
        m_pData = p;
    m_iLength = iOut;
    return m_iLength;
}

void CString::Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    FormatV(fmt, args);
    va_end(args);
}

CString CString::Formatted(const char* fmt, ...)
{
    CString s;
    va_list args;
    va_start(args, fmt);
    s.FormatV(fmt, args);
    va_end(args);
    return s;
}

void CString::FormatV(const char* fmt, va_list args)
{
    if (!fmt) {
        Empty();
        return;
    }
    // Measure first: no width, precision or modifier can outgrow the buffer.
    va_list measure;
    // vsnprintf uses up the list it is given, so measuring works on a copy and the original serves
    // the real formatting. The caller must not read further arguments from args afterwards.
    va_copy(measure, args);
    int iNeeded = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    // A negative result reports a formatting error and is handled like a failed allocation: the
    // string ends up empty.
    char* p = iNeeded >= 0 ? static_cast<char*>(malloc(static_cast<size_t>(iNeeded) + 1)) : nullptr;
    if (!p) {
        Empty();
        return;
    }
    vsnprintf(p, static_cast<size_t>(iNeeded) + 1, fmt, args);
    // A %c of 0 ends the text early; keep the buffer exact.
    int iLen = static_cast<int>(strlen(p));
    // "a%cb" with a zero character is measured as 3 bytes but ends at length 1, so the block is
    // cut to 2 bytes.
    if (iLen < iNeeded) {
        char* pShort = static_cast<char*>(realloc(p, static_cast<size_t>(iLen) + 1));
        if (pShort)
            p = pShort;
    }
    // The arguments may be this string's own text, so the old buffer goes last.
    Adopt(p, iLen);
}

char* StrDup(const char* psz)
{
    if (!psz)
        return nullptr;
    return AllocCopy(psz, static_cast<int>(strlen(psz)));
}

char* StrAppendWithSep(char** pp, const char* psz, const char* pszSep)
{
    if (!pp)
        return nullptr;
    if (!psz)
        psz = "";
    if (!pszSep)
        pszSep = "";
    size_t iHave = *pp ? strlen(*pp) : 0;
    // The separator is used only when there is text to separate: "a" and "b" with "," need 1 + 1 +
    // 1 + 1 = 4 bytes, while an empty start gives just "b".
    size_t iSep = iHave > 0 ? strlen(pszSep) : 0;
    size_t iAdd = strlen(psz);
    // realloc on a null *pp acts as malloc, so the first call can start from nothing. psz and
    // pszSep must not point into *pp, as the block may move before they are copied.
    char* p = static_cast<char*>(realloc(*pp, iHave + iSep + iAdd + 1));
    if (!p)
        return nullptr;
    memcpy(p + iHave, pszSep, iSep);
    // The added byte copies psz's terminator, which ends the joined text.
    memcpy(p + iHave + iSep, psz, iAdd + 1);
    *pp = p;
    return p;
}
