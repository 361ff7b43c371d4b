/*
 * Reads the records of the event function kinds from an archive and creates a blank function for a
 * type id. CreateEventFunction makes the object with its defaults, then Read fills it in a fixed
 * order: the target's names, the version number for the kinds that have one, then the kind's own
 * fields. Reading moves the shared archive on, so a changed order or a skipped field shifts what
 * comes after it. A Read that returns FALSE may leave the object partly filled. The two value-file
 * kinds get their path from the mark file's name, not from the record.
 */
#include "CPLN_FuncKinds.h"

#include <cstring>

#include "CArchive.h"
#include "CStdioFile.h"
#include "Entity.h"
#include "PropertyIds.h"

BOOL CPLN_DOPAUSE::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 1, "CPLN_DOPAUSE", &version))
        return FALSE;
    ar >> m_iPauseMs;
    return !ar.IsFailed();
}

// This record has no version number; reading one here would consume the start of whatever follows
// in the archive.
BOOL CPLN_DOBEEP::Read(CArchive& ar) { return ReadNames(ar); }

BOOL CPLN_MATCHDIGITAL::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 1, "CPLN_MATCHDIGITAL", &version))
        return FALSE;
    // The timeout is not tested here, because ReadIOBlock checks the archive after its own reads.
    // The I/O block carries its own version, up to 2, apart from the record's version, which may
    // not pass 1.
    ar >> m_iTimeout;
    return ReadIOBlock(ar);
}

BOOL CPLN_WAITDIGITAL::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 1, "CPLN_WAITDIGITAL", &version))
        return FALSE;
    ar >> m_iTimeout;
    return ReadIOBlock(ar);
}

BOOL CPLN_SETDIGITAL::Read(CArchive& ar)
{
    unsigned version = 0;
    return ReadNames(ar) && ReadVersion(ar, 1, "CPLN_SETDIGITAL", &version) && ReadIOBlock(ar);
}

BOOL CPLN_READYSTATUS::Read(CArchive& ar)
{
    unsigned version = 0;
    return ReadNames(ar) && ReadVersion(ar, 1, "CPLN_READYSTATUS", &version) && ReadIOBlock(ar);
}

BOOL CPLN_MARKINGHEADON::Read(CArchive& ar)
{
    unsigned version = 0;
    return ReadNames(ar) && ReadVersion(ar, 1, "CPLN_MARKINGHEADON", &version) && ReadIOBlock(ar);
}

BOOL CPLN_ASKUSERINPUT::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 1, "CPLN_ASKUSERINPUT", &version))
        return FALSE;
    ar >> m_strAskText >> m_strPresetAnswer >> m_bUsePreset;
    return !ar.IsFailed();
}

BOOL CPLN_ASSIGNDATE::Read(CArchive& ar)
{
    if (!ReadNames(ar))
        return FALSE;
    // Unlike ReadVersion, which lets 0 through, this reads a signed number and refuses 0 and
    // negative values without a log message; a version above 2 is logged.
    int version = 0;
    ar >> version;
    if (ar.IsFailed() || version <= 0)
        return FALSE;
    if (version > 2) {
        LogEntityVersionError(static_cast<unsigned>(version), 2, "CPLN_ASSIGNDATE");
        return FALSE;
    }
    // The version tells which of the two texts came from the record: version 1 stores the ident,
    // version 2 the label. The other one is not filled here.
    m_iRecordVersion = version;
    ar >> (version == 1 ? m_strDateIdent : m_strDateLabel);
    return !ar.IsFailed();
}

BOOL CPLN_INCSERIAL::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 1, "CPLN_INCSERIAL", &version))
        return FALSE;
    ar >> m_iIncrement;
    return !ar.IsFailed();
}

// The file is not opened yet and m_pInFile stays null. The target's names belong to the base
// class, so they are assigned in the body and not in the initializer list.
CPLN_READFROMFILE::CPLN_READFROMFILE(const CString& fileName, const CString& propName, const CString& objectName,
                                     int bWrap)
    : m_strInFileName(MapFileName(fileName)), m_bWrapAround(bWrap)
{
    m_strPropName = propName;
    m_strObjectName = objectName;
}

// Deleting a null pointer does nothing, so a function whose file was never opened needs no test.
// The header only forward-declares CStdioFile, and delete needs the full type included here.
CPLN_READFROMFILE::~CPLN_READFROMFILE() { delete m_pInFile; }

BOOL CPLN_READFROMFILE::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 2, "CPLN_READFROMFILE", &version))
        return FALSE;
    CString name;
    ar >> name;
    m_strInFileName = MapFileName(name);
    // A version 1 record ends after the name, so the wrap flag keeps its constructor value, which
    // is 0 for objects from CreateEventFunction.
    if (version >= 2)
        ar >> m_bWrapAround;
    return !ar.IsFailed();
}

BOOL CPLN_READFROMSERIAL::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 2, "CPLN_READFROMSERIAL", &version))
        return FALSE;
    ar >> m_strPortName >> m_iSerialParam1;
    // Version 1 has no second parameter, which then keeps its default of 0.
    if (version >= 2)
        ar >> m_iSerialParam2;
    return !ar.IsFailed();
}

namespace {

// Beside the mark file, named after it: /filestore/jobs/label.job gives
// /filestore/jobs/label.dat. A drawing loaded into memory has no folder of
// its own and keeps its values in /filestore.
CString ValueFileName(const char* pszPath)
{
    const char* p = pszPath ? pszPath : "";
    const char* slash = strrchr(p, '/');
    // The path's own folder counts only when the path is absolute and has a slash beyond its first
    // character, so /label.job, jobs/label.job and label.job all give /filestore/label.dat.
    CString folder = slash && p[0] == '/' && slash != p ? CString(p, static_cast<int>(slash - p)) : CString("/filestore");
    CString name;
    // Backslashes are dropped and do not separate folders: a\b.job becomes ab.dat.
    for (const char* c = slash ? slash + 1 : p; *c; ++c)
        if (*c != '/' && *c != '\\')
            name += *c;
    // Only the last extension goes, so a.b.job gives a.b.dat. A null path leaves the name empty
    // and gives /filestore/.dat.
    int dot = name.ReverseFind('.');
    if (dot >= 0)
        name = name.Left(dot);
    return folder + "/" + name + ".dat";
}

}  // namespace

BOOL CPLN_RESTOREPROP::Read(CArchive& ar)
{
    unsigned version = 0;
    return ReadNames(ar) && ReadVersion(ar, 1, "CPLN_RESTOREPROP", &version);
}

void CPLN_RESTOREPROP::SetFileName(const char* pszPath) { m_strValueFile = ValueFileName(pszPath); }

BOOL CPLN_SAVEPROP::Read(CArchive& ar)
{
    unsigned version = 0;
    return ReadNames(ar) && ReadVersion(ar, 1, "CPLN_SAVEPROP", &version);
}

void CPLN_SAVEPROP::SetFileName(const char* pszPath) { m_strValueFile = ValueFileName(pszPath); }

BOOL CPLN_CALLDLL::Read(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadNames(ar) || !ReadVersion(ar, 1, "CPLN_CALLDLL", &version))
        return FALSE;
    // The array's size is part of the record format: with another count, existing records would be
    // misread.
    for (CString& field : m_strCallFields)
        ar >> field;
    return !ar.IsFailed();
}

CPLN_Func* CreateEventFunction(int typeId, const char* pszMarkFilePath)
{
    switch (typeId) {
    case FUNC_DO_PAUSE: return new CPLN_DOPAUSE();
    case FUNC_DO_BEEP: return new CPLN_DOBEEP();
    case FUNC_MATCH_DIGITAL: return new CPLN_MATCHDIGITAL();
    case FUNC_WAIT_DIGITAL: return new CPLN_WAITDIGITAL();
    case FUNC_SET_DIGITAL: return new CPLN_SETDIGITAL();
    case FUNC_READY_STATUS: return new CPLN_READYSTATUS();
    case FUNC_MARKING_HEAD_ON: return new CPLN_MARKINGHEADON();
    case FUNC_ASK_USER_INPUT: return new CPLN_ASKUSERINPUT();
    case FUNC_ASSIGN_DATE: return new CPLN_ASSIGNDATE();
    case FUNC_INC_SERIAL: return new CPLN_INCSERIAL();
    case FUNC_READ_FROM_FILE: return new CPLN_READFROMFILE(CString(), CString(), CString(), 0);
    case FUNC_READ_FROM_SERIAL: return new CPLN_READFROMSERIAL();
    // The path must be set here, since Read takes only the names and the version from the record.
    case FUNC_RESTORE_PROP: {
        CPLN_RESTOREPROP* f = new CPLN_RESTOREPROP();
        f->SetFileName(pszMarkFilePath);
        return f;
    }
    case FUNC_SAVE_PROP: {
        CPLN_SAVEPROP* f = new CPLN_SAVEPROP();
        f->SetFileName(pszMarkFilePath);
        return f;
    }
    case FUNC_CALL_DLL: return new CPLN_CALLDLL();
    default: return nullptr;
    }
}
