// The configuration file: loading, parsing, the check line and the save.
#include "SysParams.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <unistd.h>

#include "CFile.h"
#include "Device.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "ReplaceFile.h"
#include "SysParamsDefaults.h"
#include "SysPath.h"
#include "WakeEvent.h"
#include "general.h"

namespace {

const char* const CONFIG_PATH = "/home/talvex.config";
const int INITIAL_LINES = 100;
const int CRC_START = 12;  // the check line's "#0x%08x#" is not covered
const int SAVE_EMPTY_OR_SHORT = -52;
const int SAVE_NO_MEMORY = -12;

std::atomic<int> g_bSaveAlarm(0);

int RoundUp4(int n) { return (n + 3) & ~3; }

// The file's CRC: from byte 12 over whole 4-byte words, bytes past the end
// counting as zero.
unsigned FileCRC(const char* data, int length)
{
    int count = (length - 9) & ~3;
    if (count <= 0)
        return CalcCRC32(0, data, 0);
    int present = length - CRC_START;
    unsigned crc = CalcCRC32(0, data + CRC_START, present);
    static const char kZeros[4] = {0, 0, 0, 0};
    return CalcCRC32(crc, kZeros, count - present);
}

// The check line as Load reads it: '#', a hexadecimal number as strtoul
// base 16 reads it ("0x" optional), '#'. *pStored takes the number and
// *pClose the offset of the closing '#'.
bool ReadCheckLine(const char* data, int length, unsigned* pStored, int* pClose)
{
    if (!data || length < 3 || data[0] != '#')
        return false;
    // strtoul reads a terminated copy, never past the data.
    char head[40];
    const int n = length - 1 < static_cast<int>(sizeof(head)) - 1 ? length - 1 : static_cast<int>(sizeof(head)) - 1;
    memcpy(head, data + 1, static_cast<size_t>(n));
    head[n] = '\0';
    char* end = nullptr;
    const unsigned long value = strtoul(head, &end, 16);
    if (end == head || *end != '#' || memchr(head, '\n', static_cast<size_t>(end - head)))
        return false;
    *pStored = static_cast<unsigned>(value);
    *pClose = 1 + static_cast<int>(end - head);
    return true;
}

// The 12-byte layout WriteCRC stamps: "#0x" + 8 hex digits + "#".
bool IsCanonicalCheckLine(const CString& line)
{
    const char* data = line.m_pData;
    if (line.m_iLength < CRC_START || data[0] != '#' || data[1] != '0' || (data[2] != 'x' && data[2] != 'X') ||
        data[CRC_START - 1] != '#')
        return false;
    for (int i = 3; i < CRC_START - 1; ++i)
        if (!isxdigit(static_cast<unsigned char>(data[i])))
            return false;
    return true;
}

// A dotted address or a host name, in network order; false, and 0, when it
// cannot be resolved (0.0.0.0 itself resolves).
bool ResolveAddress(const char* pszText, unsigned* pAddress)
{
    *pAddress = 0;
    struct in_addr addr;
    if (inet_pton(AF_INET, pszText, &addr) == 1) {
        *pAddress = addr.s_addr;
        return true;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    struct addrinfo* pResult = nullptr;
    if (getaddrinfo(pszText, nullptr, &hints, &pResult) != 0 || !pResult)
        return false;
    *pAddress = reinterpret_cast<struct sockaddr_in*>(pResult->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(pResult);
    return true;
}

bool OnlyBlanks(const char* psz)
{
    for (; *psz; ++psz)
        if (!isspace(static_cast<unsigned char>(*psz)))
            return false;
    return true;
}

// The store stays dirty, so the next change tries the save again; the
// host hears of it through the mark log.
void ReportSaveFailure(int error)
{
    LogError("Could not save %s, err:%d (%s)", CONFIG_PATH, error, strerror(error));
    CString line;
    line.Format("Configuration not saved: %s (errno %d)", strerror(error), error);
    WriteMarkLog(0, TRUE, line.m_pData);
}

void InstallAlarmHandler()
{
    struct sigaction action = {};
    action.sa_handler = SysParamsAlarmHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        LogSyslog(LOG_WARNING, "SIGALRM sigaction failure");
        LogStdout("SIGALRM sigaction failure\n");
    }
}

}  // namespace

void SysParamsAlarmHandler(int)
{
    g_bSaveAlarm.store(1);
    g_MainLoopWake.Signal();
}

int CSysParams::FileGood(const char* data, int length)
{
    unsigned stored = 0;
    int close = 0;
    // A file in which nothing ends the check line would keep no setting.
    if (length < 9 || !ReadCheckLine(data, length, &stored, &close) || !memchr(data, '\n', static_cast<size_t>(length)))
        return 0;
    unsigned computed = FileCRC(data, length);
    if (stored == computed)
        return 1;
    LogError("Config FileGood failed CRC=0x%08x, calculated=0x%08x", stored, computed);
    return 0;
}

void CSysParams::WriteCRC(char* data, int length)
{
    // The ten characters go over bytes 1 to 10; a shorter image has no room.
    if (!data || length < 11 || data[0] != '#')
        return;
    char text[11];
    snprintf(text, sizeof(text), "0x%08x", FileCRC(data, length));
    memcpy(data + 1, text, 10);
}

BOOL CSysParams::UseDefaultText(char** ppBuffer, int* pLength)
{
    const std::string& text = DefaultSysParamsText();
    int length = static_cast<int>(text.size());
    char* p = static_cast<char*>(realloc(*ppBuffer, static_cast<size_t>(RoundUp4(length))));
    if (!p)
        return FALSE;
    memset(p, 0, static_cast<size_t>(RoundUp4(length)));
    memcpy(p, text.data(), static_cast<size_t>(length));
    *ppBuffer = p;
    *pLength = length;
    return TRUE;
}

BOOL CSysParams::Load()
{
    InstallAlarmHandler();
    char* pBuffer = nullptr;
    int length = 0;
    bool bDefaults = true;
    CFile file;
    file.SetReportErrors(0);
    if (!file.Open(CONFIG_PATH, O_RDONLY)) {
        LogError("Could not open %s to read system parameters, using defaults", CONFIG_PATH);
    } else {
        length = file.SeekToEnd();
        file.SeekToBegin();
        if (length <= 0) {
            LogError("%s is empty!, using defaults", CONFIG_PATH);
        } else {
            pBuffer = static_cast<char*>(calloc(1, static_cast<size_t>(RoundUp4(length))));
            if (!pBuffer)
                return FALSE;
            for (int done = 0, n; done < length && (n = file.Read(pBuffer + done, length - done)) > 0;)
                done += n;
            if (FileGood(pBuffer, length))
                bDefaults = false;
            else
                LogError("%s seems to be corrupt, using defaults", CONFIG_PATH);
        }
        file.Close();
    }
    if (bDefaults && !UseDefaultText(&pBuffer, &length)) {
        free(pBuffer);
        return FALSE;
    }
    SplitLines(pBuffer, length);
    free(pBuffer);
    return TRUE;
}

void CSysParams::SplitLines(const char* pText, int length)
{
    m_Lines.reserve(INITIAL_LINES);
    int start = 0;
    for (int i = 0; i < length; ++i) {
        if (pText[i] != '\n')
            continue;
        m_Lines.emplace_back(pText + start, i - start);
        start = i + 1;
    }
}

void CSysParams::ParseAllLines()
{
    // A repeated declaration removes a line at or after i: the line that
    // takes its place is parsed next, so every line is parsed once.
    for (size_t i = 0; i < m_Lines.size();) {
        int removed = -1;
        if (m_Lines[i].m_iLength > 0)
            ParseLine(m_Lines[i], static_cast<int>(i), SPT_NONE, &removed);
        if (removed != static_cast<int>(i))
            ++i;
    }
}

bool CSysParams::LookupType(std::string_view key, int* pType) const
{
    auto it = m_Types.find(key);
    if (it == m_Types.end()) {
        size_t digit = key.find_first_of("0123456789");
        if (digit == std::string_view::npos || digit == 0)
            return false;
        std::string wildcard(key.substr(0, digit));
        wildcard += ":ALL";
        it = m_Types.find(wildcard);
        if (it == m_Types.end())
            return false;
    }
    // A declared code 0 would mean "no such key".
    if (it->second <= SPT_NONE)
        return false;
    *pType = it->second;
    return true;
}

bool CSysParams::ConvertText(int type, const char* pszText, SEntry* pEntry)
{
    pEntry->uValue = 0;
    pEntry->uValue2 = 0;
    pEntry->strText.Empty();
    bool bRead = true;
    if (type == SPT_BOOL && strcasecmp(pszText, "true") == 0) {
        pEntry->uValue = 1;
    } else if (type == SPT_BOOL && strcasecmp(pszText, "false") == 0) {
        pEntry->uValue = 0;
    } else if (IsSysParamIntType(type)) {
        int i = 0;
        bRead = CString(pszText).ReadInt(&i);
        pEntry->uValue = bRead ? static_cast<unsigned>(i) : 0;
    } else if (IsSysParamFloatType(type)) {
        float f = 0;
        bRead = CString(pszText).ReadFloat(&f);
        if (!bRead)
            f = 0;
        memcpy(&pEntry->uValue, &f, sizeof(f));
    } else if (type == SPT_IPRANGE) {
        // A range without its mask, or one that does not resolve, is an
        // empty slot (and no range to a set).
        const char* pSlash = strchr(pszText, '/');
        bRead = false;
        if (pSlash && pSlash > pszText) {
            std::string address(pszText, static_cast<size_t>(pSlash - pszText));
            const bool bFirst = ResolveAddress(address.c_str(), &pEntry->uValue);
            bRead = ResolveAddress(pSlash + 1, &pEntry->uValue2) && bFirst;
        }
    } else if (type == SPT_IPV4) {
        unsigned address = 0;
        bRead = ResolveAddress(pszText, &address);
        pEntry->uValue = ntohl(address);
    } else {
        pEntry->strText = pszText;
    }
    return bRead;
}

// A number key whose text is not wholly a number: an int or float key takes
// its default text's value as a missing key does (a key without one is left
// out), a bool keeps 0, since its default could switch on what the text
// meant off. Empty text counts as missing, without a line. False when the
// key is left out.
bool CSysParams::TakeRefusedNumber(std::string_view key, int type, int index, const char* pszText, SEntry* pEntry)
{
    const bool bEmpty = OnlyBlanks(pszText);
    std::string fallback;
    const bool bDefault = (type != SPT_BOOL || bEmpty) && DefaultValueText(key, &fallback);
    if (bDefault)
        ConvertText(type, fallback.c_str(), pEntry);
    if (!bEmpty) {
        CString kept;
        if (bDefault)
            kept.Format("the default %s is used", fallback.c_str());
        else
            kept = type == SPT_BOOL ? "0 is used" : "the key is left out";
        LogError("%s line %d: %.*s takes no \"%s\", %s", CONFIG_PATH, index + 1, static_cast<int>(key.size()),
                 key.data(), pszText, kept.m_pData);
    }
    return bDefault || (type == SPT_BOOL && !bEmpty);
}

bool CSysParams::ParseLine(CString line, int index, int declaredType, int* pRemovedLine)
{
    if (line.m_iLength == 0)
        return false;
    char first = line.m_pData[0];
    if (first == ';' || first == '#' || first == '\n')
        return false;
    int eq = line.Find('=');
    if (eq <= 0) {
        int dollar = line.Find('$');
        if (dollar > 0)
            return ParseDeclaration(line, dollar, pRemovedLine);
        return true;
    }
    int start = 0;
    while (start < eq && line.m_pData[start] == '\t')
        ++start;
    std::string_view key(line.m_pData + start, static_cast<size_t>(eq - start));
    int type = SPT_NONE;
    bool bKnown = LookupType(key, &type);
    if (bKnown && declaredType != SPT_NONE && declaredType != type)
        return false;
    key = Intern(key);
    if (!bKnown && declaredType != SPT_NONE) {
        type = declaredType;
        if (index == static_cast<int>(m_Lines.size()) - 1) {
            CString declaration;
            declaration.Format("%.*s$%d", static_cast<int>(key.size()), key.data(), declaredType);
            m_Lines.insert(m_Lines.begin() + index, declaration);
            ++index;
            m_Types[key] = declaredType;
        }
    } else if (!bKnown) {
        type = SPT_STRING;
        LogError("Could not find correct type for %.*s in configuration, defaulting to string",
                 static_cast<int>(key.size()), key.data());
    }
    SEntry& entry = m_Values[key];
    const char* pszText = line.m_pData + eq + 1;
    // Address lines read as they always have: 0 for a text that does not resolve.
    if (!ConvertText(type, pszText, &entry) && (IsSysParamIntType(type) || IsSysParamFloatType(type)) &&
        !TakeRefusedNumber(key, type, index, pszText, &entry)) {
        m_Values.erase(key);
        return true;
    }
    entry.iType = type;
    entry.iLine = index;
    return true;
}

bool CSysParams::ParseDeclaration(const CString& line, int dollar, int* pRemovedLine)
{
    std::string_view key(line.m_pData, static_cast<size_t>(dollar));
    if (m_Types.find(key) != m_Types.end()) {
        // A repeated declaration: the last copy leaves the text at the next save.
        for (int i = static_cast<int>(m_Lines.size()) - 1; i >= 0; --i) {
            if (m_Lines[i].CompareNoCase(line) != 0)
                continue;
            m_Lines.erase(m_Lines.begin() + i);
            if (pRemovedLine)
                *pRemovedLine = i;
            break;
        }
        return false;
    }
    m_Types[Intern(key)] = atoi(line.m_pData + dollar + 1);
    return true;
}

int CSysParams::GetFileText(char* pBuffer)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    int total = 0;
    for (const CString& line : m_Lines) {
        if (pBuffer) {
            if (line.m_iLength > 0)
                memcpy(pBuffer + total, line.m_pData, static_cast<size_t>(line.m_iLength));
            pBuffer[total + line.m_iLength] = '\n';
        }
        total += line.m_iLength + 1;
    }
    return total;
}

void CSysParams::ArmSave()
{
    m_bDirty = 1;
    if (!m_bSaveInhibited)
        alarm(1);
}

void CSysParams::EnsureCheckLine()
{
    unsigned stored = 0;
    int close = 0;
    if (!m_Lines.empty() && IsCanonicalCheckLine(m_Lines[0]))
        return;
    if (!m_Lines.empty() && ReadCheckLine(m_Lines[0].m_pData, m_Lines[0].m_iLength, &stored, &close)) {
        // WriteCRC stamps only the 12-byte layout: the line takes it and
        // keeps its comment text.
        CString line("#0x00000000#");
        m_Lines[0] = line + m_Lines[0].Mid(close + 1, m_Lines[0].m_iLength - close - 1);
        return;
    }
    // Without its own check line the file would be rejected at the next
    // start and every setting lost: the default one goes in front.
    const std::string& text = DefaultSysParamsText();
    m_Lines.emplace(m_Lines.begin(), text.data(), static_cast<int>(text.find('\n')));
    for (auto& value : m_Values)
        if (value.second.iLine >= 0)
            ++value.second.iLine;
}

int CSysParams::Save()
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (!m_bDirty)
        return 0;
    EnsureCheckLine();
    int n = GetFileText(nullptr);
    if (n == 0)
        return SAVE_EMPTY_OR_SHORT;
    char* pBuffer = static_cast<char*>(calloc(1, static_cast<size_t>(RoundUp4(n))));
    if (!pBuffer) {
        LogError("Could not save %s, err:%d", CONFIG_PATH, SAVE_NO_MEMORY);
        return SAVE_NO_MEMORY;
    }
    GetFileText(pBuffer);
    WriteCRC(pBuffer, n);
    int error = CReplaceFile::Replace(CONFIG_PATH, pBuffer, static_cast<size_t>(n), 0600);
    free(pBuffer);
    if (error != 0) {
        ReportSaveFailure(error);
        return -error;
    }
    ApplyIOSettings(true);
    m_bDirty = 0;
    return n;
}

int CSysParams::InhibitSave(bool bInhibit, bool bUseAlarm)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    int bWas = m_bSaveInhibited;
    if (m_bSaveInhibited && !bInhibit && m_bDirty) {
        if (!bUseAlarm) {
            // Not the main loop: it arms the save when it sees the bit.
            SetProgramFlags(PROGFLAG_SAVE_PENDING);
            g_MainLoopWake.Signal();
            return bWas;
        }
        alarm(1);
    }
    m_bSaveInhibited = bInhibit ? 1 : 0;
    return bWas;
}

int CSysParams::ProcessPendingSave()
{
    if (TestProgramFlags(PROGFLAG_SAVE_PENDING) && (ClearProgramFlags(PROGFLAG_SAVE_PENDING) & PROGFLAG_SAVE_PENDING))
        InhibitSave(false, true);
    if (!g_bSaveAlarm.exchange(0))
        return 0;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // A batch in progress is saved whole: its release arms the alarm again.
    if (m_bSaveInhibited)
        return 0;
    return Save();
}
