/*
 * Builds a list of event functions from letter-coded text and runs them in order against a
 * drawing. Reading decodes the text into a memory archive, rewinds it and creates one function
 * object per record; the list owns these objects. The first execution after a read or an end call
 * also starts the functions, and the end call clears that state so the next execution starts them
 * again. Each use of a function first checks its magic number, and a bad one is reported and
 * skipped.
 */
#include "FuncList.h"

#include <cstdlib>

#include "CMemArchive.h"
#include "CPLN_FuncKinds.h"
#include "Drawing.h"
#include "Entity.h"
#include "PlatformAssert.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

const SPropertyName s_TypeNames[] = {
    {"DoPause", FUNC_DO_PAUSE},
    {"DoBeep", FUNC_DO_BEEP},
    {"MatchDigitalState", FUNC_MATCH_DIGITAL},
    {"WaitDigitalState", FUNC_WAIT_DIGITAL},
    {"SetDigitalState", FUNC_SET_DIGITAL},
    {"ReadyStatus", FUNC_READY_STATUS},
    {"MarkingHeadOn", FUNC_MARKING_HEAD_ON},
    {"AskUserInput", FUNC_ASK_USER_INPUT},
    {"AssignDate", FUNC_ASSIGN_DATE},
    {"IncSerial", FUNC_INC_SERIAL},
    {"ReadLineFromFile", FUNC_READ_FROM_FILE},
    {"ReadFromSerialPort", FUNC_READ_FROM_SERIAL},
    {"RestoreProperty", FUNC_RESTORE_PROP},
    {"SaveProperty", FUNC_SAVE_PROP},
    {"CallDllFunc", FUNC_CALL_DLL},
};

// Initialising this constant registers the names at program start, before a list is read;
// LookupPropertyId then turns a type name in a record into its FUNC_ id.
const int s_nTypeNames = RegisterPropertyNames(s_TypeNames, sizeof(s_TypeNames) / sizeof(s_TypeNames[0]));

// The smallest function record: type name, object name, property name.
enum { MIN_FUNCTION_RECORD = 3 };

}  // namespace

CPLN_FUNCLIST::CPLN_FUNCLIST() : m_bStarted(0), m_nFuncs(0), m_pCPLNFunc(nullptr) {}

CPLN_FUNCLIST::~CPLN_FUNCLIST()
{
    for (int i = 0; i < m_nFuncs; ++i) {
        PLATFORM_ASSERT((m_pCPLNFunc[i])->m_iMagicNumber == 0x12345678, "src/FuncList");
        delete m_pCPLNFunc[i];
        m_pCPLNFunc[i] = nullptr;
    }
    free(m_pCPLNFunc);
}

bool CPLN_FUNCLIST::CheckFunction(const CPLN_Func* f, int line)
{
    if (!f || f->m_iMagicNumber != MYOBJECT_MAGIC) {
        ReportAssert("(m_pCPLNFunc[i])->m_iMagicNumber == 0x12345678", "Invalid Object", "src/FuncList", line);
        return false;
    }
    f->AssertValid();
    return true;
}

void CPLN_FUNCLIST::AssertValid() const
{
    for (int i = 0; i < m_nFuncs; ++i)
        CheckFunction(m_pCPLNFunc[i], 51);
}

// Each letter gives its distance from 'A' as a nibble, high one first: "BM" is 1 and 12, so the
// byte 0x1C. When the length is odd, the last letter is paired as if a zero character followed it.
BOOL CPLN_FUNCLIST::DecodeFuncString(const CString& value, CArchive& mem)
{
    if (value.m_iLength == 0)
        return FALSE;
    if (!mem.Open(nullptr, 0))
        return FALSE;
    for (int i = 0; i < value.m_iLength; i += 2) {
        int hi = value.m_pData[i] - 'A';
        int lo = i + 1 < value.m_iLength ? value.m_pData[i + 1] - 'A' : -'A';
        unsigned char b = static_cast<unsigned char>((hi * 16 + lo) & 0xFF);
        mem.Write(&b, 1);
    }
    return TRUE;
}

// Expects a list that is still empty, since the array pointer is overwritten and m_nFuncs counts
// on from its present value. After a FALSE the functions read so far stay in the list, and the
// destructor deletes them.
BOOL CPLN_FUNCLIST::ReadFunctions(CArchive& mem, const char* pszMarkFilePath)
{
    unsigned magic = 0, version = 0;
    int count = 0;
    mem >> magic;
    if (mem.IsFailed() || magic != FUNCLIST_MAGIC)
        return FALSE;
    mem >> version >> count;
    if (mem.IsFailed() || !CountFits(mem, count, MIN_FUNCTION_RECORD))
        return FALSE;
    // At least one slot is asked for, because calloc of zero bytes may return null and an empty
    // list would then look like a failed allocation.
    m_pCPLNFunc = static_cast<CPLN_Func**>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(CPLN_Func*)));
    if (!m_pCPLNFunc)
        return FALSE;
    for (int i = 0; i < count; ++i) {
        CString typeName;
        mem >> typeName;
        if (mem.IsFailed())
            return FALSE;
        int id = 0;
        if (!LookupPropertyId(typeName, &id))
            return TRUE;  // an unknown type ends the list; what was read stays
        // Event functions share the name table with ordinary properties, so a name can be known
        // and still not be a function type.
        if (id < FUNC_FIRST || id > FUNC_LAST) {
            WriteMarkLog(2, TRUE, "Invalid Event Builder Function");
            return FALSE;
        }
        CPLN_Func* f = CreateEventFunction(id, pszMarkFilePath);
        if (!f->Read(mem)) {
            delete f;
            return FALSE;
        }
        // Counted only after a complete read, so loops over m_nFuncs never meet a half-read
        // function.
        m_pCPLNFunc[m_nFuncs++] = f;
    }
    return TRUE;
}

BOOL CPLN_FUNCLIST::ReadCPLNFunc(CArchive& ar, const CString& value)
{
    CMemArchive mem(1);
    if (!DecodeFuncString(value, mem))
        return FALSE;
    // Decoding leaves the archive positioned at its end; without the rewind the magic would be
    // read from there.
    mem.SeekToBegin();
    BOOL ok = ReadFunctions(mem, ar.GetFilePath());
    mem.Close();
    return ok;
}

CPLN_Func::eCPLNType CPLN_FUNCLIST::ExecCPLNFunc(CDrawing* pDrawing)
{
    if (!pDrawing || pDrawing->m_iMagicNumber != MYOBJECT_MAGIC) {
        ReportAssert("(pDrawing)->m_iMagicNumber == 0x12345678", "Invalid Object", "src/FuncList", 218);
        return CPLN_Func::CPLN_STOP;
    }
    pDrawing->AssertValid();
    // Starting is lazy: a list that has not been started calls DoMarkStart on its functions before
    // the first Execute, and a refusal there stops the event before any function runs.
    if (!m_bStarted && !DoMarkStartCPLNFunc())
        return CPLN_Func::CPLN_STOP;
    for (int i = 0; i < m_nFuncs; ++i) {
        if (!CheckFunction(m_pCPLNFunc[i], 227))
            continue;
        if (m_pCPLNFunc[i]->Execute(pDrawing) == CPLN_Func::CPLN_STOP)
            return CPLN_Func::CPLN_STOP;
        // An abort raised while a function ran stops the list here, even if that function returned
        // go-on.
        if (GetAbortFlag())
            return CPLN_Func::CPLN_STOP;
    }
    return CPLN_Func::CPLN_GO_ON;
}

BOOL CPLN_FUNCLIST::DoMarkStartCPLNFunc()
{
    // The result is only collected, so one failing function does not keep the later ones from
    // their start call.
    BOOL all = TRUE;
    for (int i = 0; i < m_nFuncs; ++i)
        if (CheckFunction(m_pCPLNFunc[i], 306) && !m_pCPLNFunc[i]->DoMarkStart())
            all = FALSE;
    m_bStarted = 1;
    return all;
}

BOOL CPLN_FUNCLIST::DoMarkEndCPLNFunc()
{
    BOOL all = TRUE;
    for (int i = 0; i < m_nFuncs; ++i)
        if (CheckFunction(m_pCPLNFunc[i], 322) && !m_pCPLNFunc[i]->DoMarkEnd())
            all = FALSE;
    m_bStarted = 0;
    return all;
}

void CPLN_FUNCLIST::RestoreProperties(CDrawing* pDwg)
{
    if (!pDwg || pDwg->m_iMagicNumber != MYOBJECT_MAGIC) {
        ReportAssert("(pDwg)->m_iMagicNumber == 0x12345678", "Invalid Object", "src/FuncList", 289);
        return;
    }
    pDwg->AssertValid();
    for (int i = 0; i < m_nFuncs; ++i)
        if (CheckFunction(m_pCPLNFunc[i], 292))
            m_pCPLNFunc[i]->RestoreProperty(pDwg);
}
