// The fifteen kinds of event function with their fields and records. What
// each kind does when it runs belongs to the mark session.
#pragma once

#include "CPLN_Funcs.h"

class CStdioFile;

class CPLN_DOPAUSE : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    int m_iPauseMs = 1000;
};

class CPLN_DOBEEP : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
};

class CPLN_MATCHDIGITAL : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
    int m_iTimeout = -1;
};

class CPLN_WAITDIGITAL : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
    int m_iTimeout = -1;
};

// The three kinds that only carry the I/O block.
class CPLN_SETDIGITAL : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
};

class CPLN_READYSTATUS : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
};

class CPLN_MARKINGHEADON : public CPLN_Dadio {
public:
    BOOL Read(CArchive& ar) override;
};

class CPLN_ASKUSERINPUT : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    CString m_strAskText;
    int m_bUsePreset = 0;
    CString m_strPresetAnswer;
};

class CPLN_ASSIGNDATE : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    CString m_strDateLabel;
    CString m_strDateIdent;
    int m_iRecordVersion = 0;
};

class CPLN_INCSERIAL : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    int m_iIncrement = 1;
};

class CPLN_READFROMFILE : public CPLN_Func {
public:
    CPLN_READFROMFILE(const CString& fileName, const CString& propName, const CString& objectName, int bWrap);
    // Closes the file it reads.
    ~CPLN_READFROMFILE() override;
    BOOL Read(CArchive& ar) override;
    CString m_strInFileName;
    CString m_strRotateFormat;
    CStdioFile* m_pInFile = nullptr;
    int m_bWrapAround;
    int m_bRotate = 0;
    int m_iRotateIndex = 0;
};

class CPLN_READFROMSERIAL : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    CString m_strPortName;
    int m_iSerialParam1 = 1000;
    int m_iSerialParam2 = 0;
};

// The two kinds of the property value file, named after the mark file.
class CPLN_RESTOREPROP : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    // Takes the archive's whole path and keeps its last component.
    void SetFileName(const char* pszPath);
    CString m_strValueFile;
};

class CPLN_SAVEPROP : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    void SetFileName(const char* pszPath);
    CString m_strValueFile;
};

class CPLN_CALLDLL : public CPLN_Func {
public:
    BOOL Read(CArchive& ar) override;
    CString m_strCallFields[5];
};

// A new function of a type id 1400..1414, with its defaults; NULL for
// another id. The value-file kinds get the file name of the mark file.
CPLN_Func* CreateEventFunction(int typeId, const char* pszMarkFilePath);
