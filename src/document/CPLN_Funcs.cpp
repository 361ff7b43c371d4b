/*
 * Holds the shared part of the event functions: reading the first fields of a record, and keeping
 * the target property's first value so that it can be put back. SaveTarget fetches that value and
 * sets m_bValueSaved; RestoreProperty writes it back and clears the flag, which readies the object
 * for the next session. The digital-I/O base adds a block with a version number of its own.
 */
#include "CPLN_Funcs.h"

#include <cstring>
#include <initializer_list>

#include "CArchive.h"
#include "Drawing.h"
#include "Entity.h"
#include "PropertyIds.h"

namespace {

const SPropertyName s_FuncNames[] = {{"pFuncClosed", PROP_PFUNC_CLOSED}, {"pFuncFilled", PROP_PFUNC_FILLED}};
// Initializing this constant is what runs the registration of the two names.
const int s_nFuncNames = RegisterPropertyNames(s_FuncNames, 2);

}  // namespace

CPLN_Func::CPLN_Func() : m_bValueSaved(0) {}

CPLN_Func::~CPLN_Func() = default;

void CPLN_Func::AssertValid() const
{
    for (const CString* s : {&m_strObjectName, &m_strPropName, &m_strOriginalValue})
        if (s->m_iMagicNumber != MYOBJECT_MAGIC)
            ReportAssert("m_iMagicNumber == 0x12345678", "Invalid Object", "src/CPLN_Funcs", 0);
}

BOOL CPLN_Func::Write(CArchive&) const { return FALSE; }

CPLN_Func::eCPLNType CPLN_Func::Execute(CDrawing*) { return CPLN_GO_ON; }

BOOL CPLN_Func::SaveTarget(CDrawing* pDrawing, BOOL bRefuseEmpty)
{
    // A later call must not fetch again: by then the property may hold a value the function itself
    // wrote, and the restore would put that back.
    if (m_bValueSaved)
        return TRUE;
    m_strOriginalValue = pDrawing->GetRawProperty(m_strObjectName, m_strPropName);
    if (bRefuseEmpty && m_strOriginalValue.m_iLength == 0)
        return FALSE;
    m_bValueSaved = 1;
    return TRUE;
}

void CPLN_Func::RestoreProperty(CDrawing* pDrawing)
{
    if (!m_bValueSaved)
        return;
    pDrawing->SetRawProperty(m_strObjectName, m_strPropName, m_strOriginalValue);
    m_bValueSaved = 0;
}

BOOL CPLN_Func::ReadNames(CArchive& ar)
{
    ar >> m_strObjectName >> m_strPropName;
    return !ar.IsFailed();
}

BOOL CPLN_Func::ReadVersion(CArchive& ar, unsigned maxVersion, const char* pszClass, unsigned* pVersion)
{
    unsigned version = 0;
    ar >> version;
    if (ar.IsFailed())
        return FALSE;
    // Version 0 passes this test. An archive failure has already returned above, without a
    // message.
    if (version > maxVersion) {
        LogEntityVersionError(version, maxVersion, pszClass);
        return FALSE;
    }
    *pVersion = version;
    return TRUE;
}

CPLN_Dadio::CPLN_Dadio() : m_iAuxValue(0), m_iBoardAddress(816) { strcpy(m_szPattern, "--------"); }

BOOL CPLN_Dadio::ReadIOBlock(CArchive& ar)
{
    unsigned version = 0;
    if (!ReadVersion(ar, 2, "CPLN_Dadio", &version))
        return FALSE;
    ar >> m_iBoardAddress;
    // In a version 1 block the pattern follows the board address directly, and the auxiliary value
    // stays 0.
    if (version >= 2)
        ar >> m_iAuxValue;
    for (int i = 0; i < 8; ++i) {
        int code = 0;
        ar >> code;
        // Codes other than 0 and 1 mean don't care: 1, 0, 2, 2, 2, 2, 2, 2 gives "10------".
        m_szPattern[i] = code == 0 ? '0' : code == 1 ? '1' : '-';
    }
    m_szPattern[8] = 0;
    return !ar.IsFailed();
}
