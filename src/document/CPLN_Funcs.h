// The event functions' common base and the digital-I/O base. A function
// has a target (an object of the drawing and one of its properties), reads
// its record from an event list, and saves and puts back the target's
// value around a session.
#pragma once

#include "CMyObject.h"
#include "CString.h"
#include "Types.h"

class CArchive;
class CDrawing;

class CPLN_Func : public CMyObject {
public:
    // The result of Execute: 0 and 1 go on with the next function, 2 stops
    // the list and the session.
    enum eCPLNType { CPLN_GO_ON = 0, CPLN_NEXT = 1, CPLN_STOP = 2 };

    CPLN_Func();
    ~CPLN_Func() override;
    void AssertValid() const override;
    // The record after its type name.
    virtual BOOL Read(CArchive& ar) = 0;
    // Mark files are only read: no record is written.
    virtual BOOL Write(CArchive& ar) const;
    // A kind overrides it with its action; one without an action goes on.
    virtual eCPLNType Execute(CDrawing* pDrawing);
    virtual int Reserved() { return 1; }
    virtual BOOL DoMarkStart() { return TRUE; }
    virtual BOOL DoMarkEnd() { return TRUE; }

    // The first time: the target's value as stored, kept for the restore.
    // FALSE when there was nothing to fetch (an empty value).
    // Keeps the target's first value for the restore. An empty value is a
    // value like any other, except for the kinds that refuse it (bRefuseEmpty):
    // they stop and fetch again on their next run.
    BOOL SaveTarget(CDrawing* pDrawing, BOOL bRefuseEmpty = FALSE);
    // Puts a saved value back exactly as it was and forgets it.
    void RestoreProperty(CDrawing* pDrawing);

    CString m_strObjectName;
    CString m_strPropName;
    CString m_strOriginalValue;
    int m_bValueSaved;

protected:
    BOOL ReadNames(CArchive& ar);
    // FALSE, with the version message naming pszClass, above maxVersion.
    static BOOL ReadVersion(CArchive& ar, unsigned maxVersion, const char* pszClass, unsigned* pVersion);
};

// The digital-I/O kinds: a pattern of eight lines, '1' on, '0' off, '-'
// don't care, the first character for line 0.
class CPLN_Dadio : public CPLN_Func {
public:
    CPLN_Dadio();

    char m_szPattern[9];
    int m_iAuxValue;      // kept, not used on the head
    int m_iBoardAddress;  // kept, not used on the head

protected:
    BOOL ReadIOBlock(CArchive& ar);
};
