// The system's text type: a plain heap string of exact size, no sharing and
// no spare capacity. Users read m_pData and m_iLength directly; a NULL
// m_pData means "no text" and stands for "".
#pragma once

#include <cstdarg>

#include "CMyObject.h"
#include "Types.h"

class CString : public CMyObject {
public:
    CString();
    CString(const CString& other);
    CString(const char* psz);
    CString(const char* pData, int n);
    ~CString() override;
    void AssertValid() const override;

    void Empty();
    CString& operator=(const CString& other);
    CString& operator=(char ch);
    CString& operator=(const char* psz);

    void ConcatInPlace(int n, const char* pData);
    CString& operator+=(const CString& other);
    CString& operator+=(char ch);
    CString& operator+=(const char* psz);

    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, char ch);
    friend CString operator+(const CString& a, const char* psz);
    friend CString operator+(const char* psz, const CString& b);

    // Ordered by length first, then by the first differing byte.
    int Compare(const CString& other) const;
    int Compare(const char* psz) const;
    int CompareNoCase(const CString& other) const;
    int CompareNoCase(const char* psz) const;
    void MakeUpper();
    void MakeLower();

    CString Left(int n) const;
    CString Right(int n) const;
    CString Mid(int nFirst, int nCount) const;

    int Find(char ch, int nStart = 0) const;
    int Find(const char* psz, int nStart = 0) const;
    int Find(const CString& str, int nStart = 0) const;
    int ReverseFind(char ch) const;
    int ReverseFind(char ch, int nStart) const;
    int FindOneOf(const char* pszSet) const;

    int ToInt() const;
    long ToLong() const;
    float ToFloat() const;
    // Checked readers for numbers that come from outside: the whole text,
    // blanks around it allowed, must be the number; otherwise FALSE and
    // *pValue is left alone. A whole decimal number beyond int is limited
    // to int; a float is what strtod reads in full (inf and nan included).
    BOOL ReadInt(int* pValue) const;
    BOOL ReadFloat(float* pValue) const;

    int Replace(const char* pszOld, const char* pszNew);
    int Replace(char chOld, char chNew);
    int Insert(int nIndex, const char* psz);
    int Insert(int nIndex, char ch);
    int Delete(int nIndex, int nCount);
    // Drops the spaces that end the text and those that stand before a line feed.
    int TrimLineEnds();

    void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* fmt, va_list args);
    // A new text from a format, for the property readers' one-line returns.
    static CString Formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    char* m_pData;
    int m_iLength;

private:
    // Replaces the text with a copy of n bytes; an allocation failure empties it.
    void Assign(const char* pData, int n);
    // Takes over a malloc'ed buffer holding n bytes and a terminator.
    void Adopt(char* pBuffer, int n);
    static CString Join(const char* a, int na, const char* b, int nb);
};

inline bool operator==(const CString& a, const CString& b) { return a.Compare(b) == 0; }
inline bool operator!=(const CString& a, const CString& b) { return a.Compare(b) != 0; }
inline bool operator==(const CString& a, const char* b) { return a.Compare(b) == 0; }
inline bool operator!=(const CString& a, const char* b) { return a.Compare(b) != 0; }

// Plain NUL-terminated helpers; the caller frees the results with free().
char* StrDup(const char* psz);
// Appends sep and psz to the heap string *pp (psz alone when *pp is empty).
// Returns the new pointer, also stored in *pp; NULL with *pp kept on failure.
char* StrAppendWithSep(char** pp, const char* psz, const char* pszSep);
