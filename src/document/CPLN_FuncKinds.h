// The fifteen kinds of event function with their fields, records and
// actions.
#pragma once

#include "CPLN_Funcs.h"

class CStdioFile;
class CTextFeatureEntity;

// The sleep of DoPause, in nanoseconds; tests install their own. NULL
// puts nanosleep back.
typedef void (*PauseSleepFn)(long long nanoseconds);
void SetPauseSleeper(PauseSleepFn fn);

class CPLN_DOPAUSE : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    int m_iPauseMs = 1000;
};

class CPLN_DOBEEP : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
};

class CPLN_MATCHDIGITAL : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    int m_iTimeout = -1;
};

class CPLN_WAITDIGITAL : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    int m_iTimeout = -1;
};

// The three kinds that only carry the I/O block.
class CPLN_SETDIGITAL : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
};

class CPLN_READYSTATUS : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
};

class CPLN_MARKINGHEADON : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
};

class CPLN_ASKUSERINPUT : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    CString m_strAskText;
    int m_bUsePreset = 0;
    CString m_strPresetAnswer;
};

class CPLN_ASSIGNDATE : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    // Resolves the label from the ident (version 1) or the ident from the label.
    BOOL DoMarkStart() override;
    CString m_strDateLabel;
    CString m_strDateIdent;
    int m_iRecordVersion = 0;
};

class CPLN_INCSERIAL : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    int m_iIncrement = 1;
};

class CPLN_READFROMFILE : public CPLN_Func {
public:
    CPLN_READFROMFILE(const CString& fileName, const CString& propName, const CString& objectName, int bWrap);
    // Closes the file it reads.
    ~CPLN_READFROMFILE() override;
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    // Opens the file at its first line (remounting the network share when
    // it is mounted); FALSE when it cannot be opened.
    BOOL DoMarkStart() override;
    BOOL DoMarkEnd() override;
    // Execute with the entity itself as the target; 0 after a line, 2 to stop.
    int ExecuteOnEntity(CTextFeatureEntity* pEntity);
    // The name's numbered form ("batch.0.txt" gives "batch.%d.txt"); m_bRotate.
    BOOL MakeRotateFormat(const CString& name);
    // \a\b becomes /filestore/a/b; a name under /network stays.
    static CString MapFileName(const CString& name);
    CString m_strInFileName;
    CString m_strRotateFormat;
    CStdioFile* m_pInFile = nullptr;
    int m_bWrapAround;
    int m_bRotate = 0;
    int m_iRotateIndex = 0;

private:
    // Steps 2 to 4 of a run: the next line into *pLine; 2 to stop.
    int NextLine(CString* pLine);
    // The next numbered file that opens and holds data; FALSE after all ten.
    BOOL OpenNextNumbered();
    void CloseFile();
};

class CPLN_READFROMSERIAL : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    CString m_strPortName;
    int m_iSerialParam1 = 1000;
    int m_iSerialParam2 = 0;
};

// The two kinds of the property value file, which lives beside the mark
// file (in /filestore for a drawing loaded into memory) and is named after
// it with ".dat" for its extension. Neither kind creates the file.
class CPLN_RESTOREPROP : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    // Takes the archive's whole path.
    void SetFileName(const char* pszPath);
    CString m_strValueFile;
};

class CPLN_SAVEPROP : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    void SetFileName(const char* pszPath);
    CString m_strValueFile;

private:
    // The mark-log line of a value that did not reach its value file.
    void ReportNotSaved(int error) const;
};

class CPLN_CALLDLL : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    eCPLNType Execute(CDrawing* pDrawing) override;
    CString m_strCallFields[5];
};

// A new function of a type id 1400..1414, with its defaults; NULL for
// another id. The value-file kinds get the file name of the mark file.
CPLN_Func* CreateEventFunction(int typeId, const char* pszMarkFilePath);
