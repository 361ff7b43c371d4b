// The mark-file stream: little-endian numbers and length-prefixed strings,
// read and written through the virtual Read and Write, so the same
// operators serve files and the memory archives.
//
// A read that delivers fewer bytes than a field or a string needs sets a
// sticky failure flag: numbers then read as 0, strings end at the bytes that
// arrived. Record readers stop on IsFailed(). A record that ends exactly at
// the end of the data is complete.
#pragma once

#include "CStdioFile.h"

// A block of memory that the host protocol owns (malloc family).
struct tagBUFDESC {
    void* pData;
    int iSize;  // bytes in the block
    int iPos;   // kept up to date by CMemBufArchive only
};

class CArchive : public CStdioFile {
public:
    explicit CArchive(int nMode);

    BOOL Open(const char* pszPath, int flags) override;
    BOOL Close() override;
    // Archive strings, not lines.
    char* ReadString(char* pBuf, int nMax) override;
    BOOL ReadString(CString& s) override;
    void WriteString(const char* pszText) override;
    virtual int SetBuffer(tagBUFDESC* pDesc);

    CArchive& operator>>(unsigned short& v);
    CArchive& operator>>(int& v);
    CArchive& operator>>(unsigned int& v);
    CArchive& operator>>(unsigned long& v);
    CArchive& operator>>(float& v);
    CArchive& operator>>(CString& s);

    CArchive& operator<<(unsigned short v);
    CArchive& operator<<(int v);
    CArchive& operator<<(unsigned int v);
    CArchive& operator<<(unsigned long v);
    CArchive& operator<<(float v);
    CArchive& operator<<(const CString& s);
    CArchive& operator<<(const char* psz);

    BOOL IsFailed() const { return m_bFailed; }
    void ClearFailed() { m_bFailed = FALSE; }
    // What record readers check counts from the data against: the bytes
    // between the position and the end, -1 when the length is unknown.
    int BytesLeft() const { return GetBytesLeft(); }

protected:
    // Bytes between the kept position and the kept length; -1 when unknown.
    int GetBytesLeft() const;
    // For the memory archives, whose data is a block of the kept length.
    // The kept position stays within [0, kept length]; -1 for a bad whence
    // or a closed archive.
    int SeekInBlock(int offset, int whence);
    // Copies from the kept position, up to iEnd, and advances it.
    int ReadFromBlock(const void* pBlock, int iEnd, void* pBuf, int n);
    // Copies at the kept position and advances it; overwriting after a seek
    // back does not add to the kept length.
    void WriteToBlock(void* pBlock, const void* pBuf, int n);
    // Grows the descriptor's block to llNeeded bytes; when memory is short,
    // the count that still fits at the position (0: nothing fits).
    int FitToDescriptor(tagBUFDESC* pDesc, long long llNeeded, int n);

    int m_nMode;
    BOOL m_bFailed;

private:
    // Reads until n bytes arrived or the source has no more; returns the count.
    int ReadFully(void* pBuf, int n);
    void WriteFully(const void* pBuf, int n);
    unsigned int ReadWord(int nBytes);
    void WriteWord(unsigned int v, int nBytes);
    // The length prefix; sets bWide for the FF FE form.
    int ReadStringLength(BOOL& bWide);
    void ReadNarrowText(CString& s, int iLen);
    void ReadWideText(CString& s, int iLen);
    void WriteText(const char* pData, int iLen);
};
