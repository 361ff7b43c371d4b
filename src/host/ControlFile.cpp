/*
 * Load reads the control file's key=value lines into masks, values, delays and a table from input
 * value to file name, and sets m_bValid from the keys it found. Draw then alternates two steps:
 * SelectFile polls the inputs until the masked value has a table entry, and MarkSelected loads
 * that drawing through the parser and runs its session with this object as the control file. Both
 * I/O directions share one FPGA word, read with inputs in the low byte and outputs in the byte
 * above. Load must succeed before Draw, which refuses to run otherwise.
 */
#include "FpgaCodes.h"
#include "ControlFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "DataParser.h"
#include "Device.h"
#include "Drawing.h"
#include "HostFileName.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "general.h"

namespace {

enum {
    MAX_DELAY_MS = 10000,
    DELAY_SLICE_MS = 255,
    NULLFILE_LOG_SPAN_MS = 2000,
    FILE_TABLE_SIZE = 256,
    LOAD_STATUS_BIT = 16,
    // Sums of the bits ParseLine returns: 0x01 for type= or strobebeforemark=, 0x02 for file=,
    // 0x04 for filemask=, and 0x80 more for strobe=.
    VALID_SINGLE = 0x07,
    VALID_STROBE = 0x87,
};

// FindKey returns an index into kKeys as one of these, so both lists must keep the same order.
// KEY_NONE stays last because it is also the number of keys.
enum { KEY_TYPE, KEY_SBM, KEY_FILE, KEY_INIT, KEY_MATCH, KEY_NOMATCH, KEY_INITDELAY, KEY_STROBE, KEY_BITCOUNT,
       KEY_16BIT, KEY_DELAY16, KEY_NULLFILE, KEY_ERROR, KEY_FILEMASK, KEY_NONE };

// In the order they are tried: "strobe=" must not take "strobebeforemark=".
const char* const kKeys[] = {"type=",        "strobebeforemark=", "file=",   "setdigitalinit=", "setdigitalmatch=",
                             "setdigitalnomatch=", "initialdelay=", "strobe=", "bitcount=",       "setdigital16=",
                             "delay16=",     "nullfile=",         "error=",  "filemask="};

void LogLine(int level, const char* pszText) { WriteMarkLog(level, TRUE, pszText); }

// A "0x" number is hexadecimal, any other decimal; *ppEnd after it.
int ParseNumber(const char* p, const char** ppEnd)
{
    char* end = nullptr;
    long v = strncmp(p, "0x", 2) == 0 ? strtol(p + 2, &end, 16) : strtol(p, &end, 10);
    // With no hex digit behind the prefix, the end goes back to the start, as strtol itself
    // reports when it converts nothing. The value is then 0.
    if (strncmp(p, "0x", 2) == 0 && end == p + 2)
        end = const_cast<char*>(p);
    if (ppEnd)
        *ppEnd = end;
    return static_cast<int>(v);
}

// Without an equals sign the result is the terminating zero, so callers parse an empty text as 0
// and need no null check.
const char* AfterEquals(const char* pszLine)
{
    const char* eq = strchr(pszLine, '=');
    return eq ? eq + 1 : pszLine + strlen(pszLine);
}

const char* SkipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Expects a lowercased line. The key must start in the first column with its equals sign directly
// behind it, since the whole key text is compared.
int FindKey(const char* pszLower)
{
    for (int k = 0; k < KEY_NONE; ++k)
        if (strncmp(pszLower, kKeys[k], strlen(kKeys[k])) == 0)
            return k;
    return KEY_NONE;
}

}  // namespace

CControlFile::CControlFile(CDataParser* pParser)
    : m_iBitCount(8), m_iType(TYPE_NONE), m_iInitialDelay(0), m_i16BitDelay(0), m_iNullFileDelay(0), m_iFileMask(0),
      m_bValid(0), m_iStrobeBeforeMark(0), m_pParser(pParser)
{
}

CControlFile::~CControlFile()
{
    if (IsOpen())
        Close();
}

BOOL CControlFile::IsCommentLine(const char* pszLine)
{
    return !pszLine || pszLine[0] == 0 || pszLine[0] == '#' || pszLine[0] == '\n';
}

// The mask comes first, then the value: "setdigitalmatch=0x0f 5" gives mask 15 and value 5. A
// missing value reads as 0. The mask is returned because callers take 0 as "not set".
int CControlFile::ParseValue(const char* pszLine, int* pValue, int* pMask)
{
    const char* end = nullptr;
    const int mask = ParseNumber(AfterEquals(pszLine), &end);
    if (pMask)
        *pMask = mask;
    if (pValue)
        *pValue = ParseNumber(SkipBlanks(end), nullptr);
    return mask;
}

// Kept within 0..MAX_DELAY_MS: a negative wait would be one endless sleep.
int CControlFile::ParseDelay(const char* pszLine, int* pDelay)
{
    // Decimal only. Text without digits gives 0, and strtol saturates on overflow, so the clamp
    // handles huge figures too: 15000 becomes 10000.
    const long ms = strtol(AfterEquals(pszLine), nullptr, 10);
    *pDelay = static_cast<int>(std::min<long>(std::max<long>(ms, 0), MAX_DELAY_MS));
    return *pDelay;
}

// The first entry for an input value wins; a later one is logged and dropped. The input value is
// returned in both cases.
int CControlFile::AddFile(const char* pszLine)
{
    const char* end = nullptr;
    const int input = ParseNumber(AfterEquals(pszLine), &end);
    const char* name = SkipBlanks(end);
    CString text;
    auto it = m_Files.find(input);
    if (it != m_Files.end()) {
        text.Format("[ControlFile] Could not add %s for input value 0x%x ,as there is already an entry \t\t\t\tfor %s "
                    "for that input value.",
                    name, input, it->second.m_pData ? it->second.m_pData : "");
        LogLine(0, text.m_pData);
        return input;
    }
    m_Files[input] = CString(name);
    text.Format("[ControlFile] Adding %s for input value 0x%x", name, input);
    LogLine(3, text.m_pData);
    return input;
}

// A null message suppresses the log line, for strobe=, which logs for itself once it has looked at
// the type.
int CControlFile::ParsePatternLine(const char* pszLine, SPattern* pPattern, const char* pszMessage)
{
    ParseValue(pszLine, &pPattern->iValue, &pPattern->iMask);
    if (pPattern->iMask != 0 && pszMessage) {
        CString text;
        text.Format("%s%d", pszMessage, pPattern->iValue);
        LogLine(3, text.m_pData);
    }
    return pPattern->iMask;
}

void CControlFile::ParseDelayLine(const char* pszLine, int* pDelay, const char* pszMessage)
{
    if (ParseDelay(pszLine, pDelay) != 0) {
        CString text;
        text.Format("%s%d", pszMessage, *pDelay);
        LogLine(3, text.m_pData);
    }
}

int CControlFile::ParseLine(const CString& line)
{
    CString lower(line);
    lower.MakeLower();
    const char* l = lower.m_pData;
    const int key = FindKey(l);
    const char* value = key == KEY_NONE ? "" : l + strlen(kKeys[key]);
    CString text;
    switch (key) {
    case KEY_TYPE:
        // Only an empty value counts as unreadable; text that is not a number passes through atoi
        // as 0 and still earns the bit.
        if (!*value) {
            m_iType = TYPE_SINGLE;
            LogLine(3, "Couldn't Read Type, Setting Type to Default: 0 (Single)");
            return 0;
        }
        m_iType = atoi(value);
        text.Format("Set Type to: %d (%s)", m_iType, m_iType == 0 ? "Single" : "Strobe");
        LogLine(3, text.m_pData);
        return 0x01;
    case KEY_SBM:
        if (!*value) {
            m_iStrobeBeforeMark = 0;
            LogLine(3, "Couldn't Read StrobeBeforeMark, Setting Type to Default: 0 ");
            return 0;
        }
        m_iStrobeBeforeMark = atoi(value);
        text.Format("Set StrobeBeforeMark to: %d", m_iStrobeBeforeMark);
        LogLine(3, text.m_pData);
        return 0x01;
    // Takes the original line, not the lowered copy, because file names are case-sensitive. An
    // entry for input 0 is stored but earns no bit.
    case KEY_FILE: return AddFile(line.m_pData) != 0 ? 0x02 : 0;
    case KEY_INIT: ParsePatternLine(l, &m_Init, "Set SetDigital to: "); return 0;
    case KEY_MATCH: ParsePatternLine(l, &m_Match, "Set SetDigitalMatch to: "); return 0;
    case KEY_NOMATCH: ParsePatternLine(l, &m_NoMatch, "Set SetDigitalNoMatch to: "); return 0;
    case KEY_16BIT: ParsePatternLine(l, &m_16Bit, "Set SetDigital16 to: "); return 0;
    case KEY_ERROR: ParsePatternLine(l, &m_Error, "Set Error to: "); return 0;
    case KEY_INITDELAY: ParseDelayLine(l, &m_iInitialDelay, "Set InitialDelay to: "); return 0;
    case KEY_DELAY16: ParseDelayLine(l, &m_i16BitDelay, "Set Delay16 to: "); return 0;
    case KEY_NULLFILE: ParseDelayLine(l, &m_iNullFileDelay, "Set NullFile delay to: "); return 0;
    case KEY_STROBE:
        // A single-type file may carry a strobe line: withholding the bit keeps its sum at 0x07,
        // where 0x87 would fail Load's test. The type is the one read so far, so type= belongs
        // before strobe=.
        if (ParsePatternLine(l, &m_Strobe, nullptr) == 0 || m_iType == 0)
            return 0;
        text.Format("Set strobe to: %d", m_Strobe.iValue);
        LogLine(3, text.m_pData);
        return 0x80;
    case KEY_BITCOUNT:
        m_iBitCount = atoi(value) == 16 ? 16 : 8;
        text.Format("Set BitCount to: %d", m_iBitCount);
        LogLine(3, text.m_pData);
        return 0;
    case KEY_FILEMASK:
        if (ParseValue(l, nullptr, &m_iFileMask) == 0) {
            LogLine(3, "Could not read FileMask Line");
            return 0;
        }
        text.Format("Set FileMask to: %d", m_iFileMask);
        LogLine(3, text.m_pData);
        return 0x04;
    default:
        text.Format("Could not parse line in control file: %s", line.m_pData ? line.m_pData : "");
        LogLine(3, text.m_pData);
        return 0;
    }
}

// Nothing is reset here: entries and patterns of an earlier Load on the same object would remain,
// so use a new object for each file.
BOOL CControlFile::Load(const char* pszPath)
{
    if (!pszPath || !Open(pszPath, O_RDONLY)) {
        CString shown(pszPath ? pszPath : "");
        shown.Replace("/filestore", "/");
        CString text;
        text.Format("The control file: %s could not be found", shown.m_pData ? shown.m_pData : "");
        LogLine(0, text.m_pData);
        return FALSE;
    }
    int flags = 0;
    CString line;
    // The position ends the loop, not ReadString's result, which is also false for an empty line
    // in the middle of the file.
    while (m_iFilePos < m_iFileLength) {
        if (!ReadString(line))
            continue;  // an empty line
        if (!IsCommentLine(line.m_pData))
            flags |= ParseLine(line);
    }
    Close();
    // The sums must match exactly. A nonzero type without a usable strobe line reaches only 0x07
    // and is refused.
    m_bValid = (flags == VALID_STROBE && m_iType != 0) || (flags == VALID_SINGLE && m_iType == 0);
    return m_bValid;
}

int CControlFile::IsSingleType(int nDefault)
{
    if (!m_bValid)
        return nDefault;
    return m_iType == 0 ? 1 : 0;
}

// The value is compared whole, so it must lie within the mask. With mask and value 0x80, inputs
// 0x83 reduce to 0x80 and count as active.
BOOL CControlFile::IsStrobeActive()
{
    return (ReadInputs(m_Strobe.iMask) & 0xFF) == (m_Strobe.iValue & 0xFF);
}

int CControlFile::ReadInputs(int mask) { return DevIoctl(fdXil, FPGA_READ_IO, 0) & mask & 0xFF; }

// Reads the current outputs back so that those outside the mask keep their state. Outputs 0x0C
// with mask 0x05 and value 0x01 become 0x08 | 0x01 = 0x09, written as 0x0900.
void CControlFile::SetOutputs(int mask, int value)
{
    const int current = (DevIoctl(fdXil, FPGA_READ_IO, 0) >> 8) & 0xFF;
    const int outputs = ((current & ~mask) | (mask & value)) & 0xFF;
    int word = outputs << 8;
    AddHeadReadyBit(&word, g_bHeadReadyOutput);
    DevIoctl(fdXil, FPGA_WRITE_OUTPUTS, word);
}

// Each slice also serves the host link: a run that waits here stays
// visible to a host plugged in meanwhile.
int CControlFile::Delay(int ms)
{
    // 1000 ms runs as 1000 / 256 = 3 slices of 255 ms and a rest of 232 ms. An abort is noticed
    // between slices, after the poll that may have brought it.
    for (int i = 0; i < ms / (DELAY_SLICE_MS + 1); ++i) {
        usleep(DELAY_SLICE_MS * 1000);
        PollHostLink();
        if (GetAbortFlag() || g_Quit)
            return 0;
    }
    usleep(static_cast<useconds_t>(ms % (DELAY_SLICE_MS + 1)) * 1000);
    PollHostLink();
    return 1;
}

// Writes *pAbort only when it ends on an abort or a quit, so the caller must set it to 0 first.
CString CControlFile::SelectFile(int* pAbort)
{
    if (!m_bValid || m_iFileMask == 0)
        return CString();
    int loop = 0;
    // At least every round, and never a division by a zero delay.
    const int interval = m_iNullFileDelay > 0 && m_iNullFileDelay <= NULLFILE_LOG_SPAN_MS
                             ? NULLFILE_LOG_SPAN_MS / m_iNullFileDelay
                             : 1;
    for (;;) {
        // A termination ends the selection as an abort does, so the program
        // can shut down while the head waits for a matching input.
        PollHostLink();
        const int abort = g_Quit ? 1 : GetAbortFlag();
        if (abort) {
            *pAbort = abort;
            return CString();
        }
        // Repeated every round, since the outputs may still hold the match or no-match pattern of
        // the round before.
        if (m_Init.iMask)
            SetOutputs(m_Init.iMask, m_Init.iValue);
        if (m_iInitialDelay)
            Delay(m_iInitialDelay);
        int input = ReadInputs(0xFF);
        // The same eight inputs are read twice, with the setdigital16 pattern and its delay in
        // between. First 0x34, then 0x12 gives 0x1234.
        if (m_iBitCount == 16) {
            if (m_16Bit.iMask)
                SetOutputs(m_16Bit.iMask, m_16Bit.iValue);
            if (m_i16BitDelay)
                Delay(m_i16BitDelay);
            input |= ReadInputs(0xFF) << 8;
        }
        // Table keys are compared with the masked input: filemask 0x0f turns 0x35 into 5. An entry
        // with bits outside the mask is never found.
        input &= m_iFileMask;
        auto it = m_Files.find(input);
        if (it != m_Files.end()) {
            if (m_Match.iMask)
                SetOutputs(m_Match.iMask, m_Match.iValue);
            return it->second;
        }
        if (m_NoMatch.iMask)
            SetOutputs(m_NoMatch.iMask, m_NoMatch.iValue);
        if (m_iNullFileDelay) {
            CString text;
            text.Format("[ControlFile] Initiating NullFile Delay (loop:%d) input: 0x%x", loop, input);
            Delay(m_iNullFileDelay);
            // With a delay of 500 ms the interval is 2000 / 500 = 4, so rounds 0, 4, 8 are logged
            // instead of each one.
            if (loop % interval == 0)
                LogLine(3, text.m_pData);
            ++loop;
        }
    }
}

BOOL CControlFile::FullName(const CString& name, CString* pFull)
{
    return StandaloneDrawingPath(name.m_pData, pFull);
}

int CControlFile::MarkSelected(const CString& name)
{
    CString text;
    text.Format("[ControlFile] Selected File: %s", name.m_pData ? name.m_pData : "");
    LogLine(3, text.m_pData);
    CString full;
    const BOOL inside = FullName(name, &full);
    CDrawing* current = m_pParser->m_pDrawing;
    // A drawing that is already loaded under the same path is marked again without a reload.
    if (!inside || !current || current->m_strPathName != full) {
        DevIoctl(fdXil, FPGA_STATUS_SET, LOAD_STATUS_BIT);
        // A name outside its folder never reaches LoadDrawing. On this failure path the load
        // status bit stays set.
        if (!inside || !m_pParser->LoadDrawing(full.m_pData, 0)) {
            text.Format("[ControlFile] Executing Error, could not open: %s", full.m_pData);
            LogLine(0, text.m_pData);
            if (m_Error.iValue)
                SetOutputs(m_Error.iMask, m_Error.iValue);
            return 0;
        }
        DevIoctl(fdXil, FPGA_STATUS_CLEAR, LOAD_STATUS_BIT);
    }
    if (m_pParser->m_pDrawing)
        m_pParser->m_pDrawing->MarkSession(this);
    // An abort during the session ends the run here; a quit is picked up at the start of the next
    // SelectFile.
    if (GetAbortFlag()) {
        SetOutputs(0xFF, 0);
        return 0;
    }
    return 1;
}

int CControlFile::Draw()
{
    if (!m_pParser) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDERR, LOG_ERR, "m_pParser is NULL in CControlFile::Draw");
        return 0;
    }
    if (!m_bValid) {
        LogLine(0, "[ControlFile] Trying to Draw an invalid control file!");
        return 0;
    }
    SetOutputs(0xFF, 0);
    for (;;) {
        int abort = 0;
        CString name = SelectFile(&abort);
        if (abort) {
            SetOutputs(0xFF, 0);
            return 0;
        }
        // The outputs are left alone here: after a failed load they may carry the error pattern,
        // and after an abort MarkSelected has already cleared them.
        if (!MarkSelected(name))
            return 0;
    }
}
