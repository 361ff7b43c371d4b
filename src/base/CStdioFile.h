// A file with a length taken at opening and a kept position, and line
// oriented text reading and writing. IsEOF works on the kept values only, so
// the memory archives, which keep them too, share it.
#pragma once

#include "CFile.h"

class CStdioFile : public CFile {
public:
    CStdioFile();
    CStdioFile(const CString& path, int flags);

    int Read(void* pBuf, int n) override;
    int Write(const void* pBuf, int n) override;
    BOOL Open(const char* pszPath, int flags) override;
    BOOL Close() override;
    // SEEK_END counts back from the kept length whatever the offset's sign.
    int Seek(int offset, int whence) override;
    int SeekToBegin() override;
    int SeekToEnd() override;

    virtual BOOL IsEOF(int bPastEnd);
    // One line of at most nMax bytes; a line that fills buf has no terminator
    // and its rest comes with the next call. NULL when the file is not open.
    virtual char* ReadString(char* pBuf, int nMax);
    // FALSE at the end of the data and for an empty line.
    virtual BOOL ReadString(CString& line);
    // The text and "\r\n" in one write; an empty text writes nothing.
    virtual void WriteString(const char* pszText);

protected:
    int m_iFileLength;
    int m_iFilePos;

private:
    // Next byte of the line: 1 stored in *pCh, 0 at the line's end or the data's end.
    int ReadLineByte(char* pCh);
};
