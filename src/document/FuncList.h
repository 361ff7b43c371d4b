// The event functions a drawing runs at one of its events, built from the
// event property's text: the list's record with every byte written as two
// letters 'A' + high nibble, 'A' + low nibble.
#pragma once

#include "CMyObject.h"
#include "CPLN_Funcs.h"
#include "Types.h"

class CArchive;
class CDrawing;
class CString;

enum : unsigned { FUNCLIST_MAGIC = 0x0681245A };

class CPLN_FUNCLIST : public CMyObject {
public:
    CPLN_FUNCLIST();
    ~CPLN_FUNCLIST() override;
    CPLN_FUNCLIST(const CPLN_FUNCLIST&) = delete;
    CPLN_FUNCLIST& operator=(const CPLN_FUNCLIST&) = delete;
    void AssertValid() const override;

    // ar is the drawing's archive, whose file name the value-file kinds take.
    BOOL ReadCPLNFunc(CArchive& ar, const CString& value);
    // The letter pairs as bytes into mem, which this opens.
    static BOOL DecodeFuncString(const CString& value, CArchive& mem);
    CPLN_Func::eCPLNType ExecCPLNFunc(CDrawing* pDrawing);
    BOOL DoMarkStartCPLNFunc();
    BOOL DoMarkEndCPLNFunc();
    void RestoreProperties(CDrawing* pDwg);

    int m_bStarted;
    int m_nFuncs;
    CPLN_Func** m_pCPLNFunc;

private:
    BOOL ReadFunctions(CArchive& mem, const char* pszMarkFilePath);
    // The function's magic checked (assertion line otherwise) and its AssertValid.
    static bool CheckFunction(const CPLN_Func* pFunc, int line);
};
