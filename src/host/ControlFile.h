// The control file /filestore/master.ctl: it maps the digital inputs to mark
// files and describes a handshake on the outputs, so a standalone head can
// choose what to mark by itself. Draw runs the selection loop until an
// abort or a file that cannot be loaded.
#pragma once

#include <map>

#include "CStdioFile.h"
#include "CString.h"
#include "MarkSessionLinks.h"

class CDataParser;

class CControlFile : public CStdioFile, public CSessionControlFile {
public:
    explicit CControlFile(CDataParser* pParser);
    ~CControlFile() override;

    BOOL Load(const char* pszPath);
    int Draw();

    int GetType() const override { return m_iType; }
    int GetStrobeBeforeMark() const override { return m_iStrobeBeforeMark; }
    int IsSingleType(int nDefault) override;
    BOOL IsStrobeActive() override;

    // The selection loop's parts.
    CString SelectFile(int* pAbort);
    int ReadInputs(int mask);
    void SetOutputs(int mask, int value);
    // 1 when the wait ran out, 0 when an abort cut it short.
    int Delay(int ms);
    int ParseValue(const char* pszLine, int* pValue, int* pMask);
    int ParseDelay(const char* pszLine, int* pDelay);
    int AddFile(const char* pszLine);
    static BOOL IsCommentLine(const char* pszLine);

    struct SPattern {
        int iValue = 0;
        int iMask = 0;
    };

    int m_iBitCount;
    int m_iType;
    SPattern m_Init, m_Match, m_NoMatch, m_16Bit, m_Strobe, m_Error;
    int m_iInitialDelay;
    int m_i16BitDelay;
    int m_iNullFileDelay;
    int m_iFileMask;
    std::map<int, CString> m_Files;
    int m_bValid;
    int m_iStrobeBeforeMark;
    CDataParser* m_pParser;

private:
    CControlFile(const CControlFile&) = delete;
    CControlFile& operator=(const CControlFile&) = delete;

    // The key's bits toward validity.
    int ParseLine(const CString& line);
    int ParsePatternLine(const char* pszLine, SPattern* pPattern, const char* pszMessage);
    void ParseDelayLine(const char* pszLine, int* pDelay, const char* pszMessage);
    // The store path of a selected name; FALSE when it leaves its folder.
    static BOOL FullName(const CString& name, CString* pFull);
    // 1 on to the next selection, 0 when the run ends.
    int MarkSelected(const CString& name);
};
