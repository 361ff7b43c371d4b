// The marking program's one store of system parameters: a typed key/value
// table kept in /home/talvex.config, with run-time values that never reach
// the file. Changes are written back one second after the last one.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CString.h"
#include "NetworkMount.h"
#include "Types.h"

// Type codes; the host protocol carries the same numbers.
enum {
    SPT_NONE = 0,
    SPT_BOOL = 1,
    SPT_STRING = 2,
    SPT_INT3 = 3,
    SPT_FLOAT4 = 4,
    SPT_INT5 = 5,
    SPT_FLOAT6 = 6,
    SPT_INT8 = 8,
    SPT_FLOAT18 = 18,
    SPT_FLOAT19 = 19,
    SPT_IPRANGE = 32,
    SPT_HOST = 33,
    SPT_IPV4 = 34,
};

inline bool IsSysParamIntType(int t) { return t == SPT_BOOL || t == SPT_INT3 || t == SPT_INT5 || t == SPT_INT8; }
inline bool IsSysParamFloatType(int t)
{
    return t == SPT_FLOAT4 || t == SPT_FLOAT6 || t == SPT_FLOAT18 || t == SPT_FLOAT19;
}
// Every code that is not a number or an address is kept as text.
inline bool IsSysParamTextType(int t)
{
    return t != SPT_NONE && !IsSysParamIntType(t) && !IsSysParamFloatType(t) && t != SPT_IPRANGE && t != SPT_IPV4;
}

// Getter results.
enum { SYSPARAM_OK = 0, SYSPARAM_NOT_FOUND = -2, SYSPARAM_WRONG_TYPE = -22 };

// What secrets read back as over a wire; writing it back keeps the secret.
extern const char* const SYSPARAM_SECRET_MASK;

// A key name as callers pass it: a text or a CString, looked up without a copy.
class CParamKey {
public:
    CParamKey(const char* psz) : m_View(psz ? psz : "") {}
    CParamKey(const CString& s) : m_View(s.m_pData ? s.m_pData : "", static_cast<size_t>(s.m_iLength)) {}
    std::string_view m_View;
};

// The numeric words of one entry. Texts are not handed out as pointers:
// read them with GetValue (name, CString&).
struct SYSPARAM_VALUE {
    int iType;        // 0: no such key
    unsigned uValue;  // int, float bits, IPv4 (host order) or range address (network order)
    unsigned uValue2; // range mask (network order)
    int iLine;        // -1 for a run-time value
};

struct SCrcHash {
    size_t operator()(std::string_view key) const;
};

class CSysParams {
public:
    CSysParams();
    ~CSysParams();

    int GetValue(CParamKey name, int* pOut);
    int GetValue(CParamKey name, float* pOut);
    int GetValue(CParamKey name, CString& out);
    int GetIPValue(CParamKey name, unsigned long* pOut);
    // pRange[0] the address, pRange[1] the mask, network byte order.
    int GetIPRange(CParamKey name, unsigned* pRange);
    SYSPARAM_VALUE GetRawValue(CParamKey name);

    // pValue: int (1, 3, 5, 8, 34), float (4, 6, 18, 19), two words (32) or a
    // NUL-terminated text (every other code). 1 done (also when nothing
    // differed), 0 refused.
    int SetValue(CParamKey name, int type, const void* pValue);
    // The text read as the key's type reads it: 1 done, 0 refused, -2 no
    // such key (a range slot the file leaves out is added).
    int SetValueFromText(CParamKey name, const CString& text);
    // Secrets read as the mask: this is what goes over a wire.
    int GetValueAsText(CParamKey name, CString& out);
    // The clear text of secrets too, for the writer of the configuration
    // file only.
    int GetValueAsFileText(CParamKey name, CString& out);
    static bool IsSecretKey(std::string_view key);

    bool SetStandaloneFile(const CString& path);
    void ApplyNetworkShare(bool bForce);

    int InhibitSave(bool bInhibit, bool bUseAlarm);
    // Bytes written; 0 nothing to save; -52 empty text or short write; -12 no
    // memory; -errno when the file cannot be replaced.
    int Save();
    // The main loop's call, once per pass: hands on a save released from
    // another thread, and saves when the one-second alarm has fired.
    int ProcessPendingSave();

    int ApplyIOSettings(bool bSwitchOnHeadReady);
    int ReadHardwareFlags();

    int GetFileText(char* pBuffer);
    static int FileGood(const char* data, int length);
    static void WriteCRC(char* data, int length);

    CNetworkMount m_NetworkMount;

private:
    struct SEntry {
        int iType = SPT_NONE;
        unsigned uValue = 0;
        unsigned uValue2 = 0;
        CString strText;
        int iLine = -1;
    };
    typedef std::unordered_map<std::string_view, SEntry, SCrcHash> ValueMap;
    typedef std::unordered_map<std::string_view, int, SCrcHash> TypeMap;

    CSysParams(const CSysParams&) = delete;
    CSysParams& operator=(const CSysParams&) = delete;

    // File text and parsing (SysParamsFile.cpp).
    BOOL Load();
    BOOL UseDefaultText(char** ppBuffer, int* pLength);
    void SplitLines(const char* pText, int length);
    void ParseAllLines();
    bool ParseLine(CString line, int index, int declaredType, int* pRemovedLine = nullptr);
    bool ParseDeclaration(const CString& line, int dollar, int* pRemovedLine);
    // False when a number's text is not wholly one, an address does not
    // resolve or a range is not two addresses around '/'; the entry then
    // holds 0 (a range what of it resolved).
    bool ConvertText(int type, const char* pszText, SEntry* pEntry);
    bool TakeRefusedNumber(std::string_view key, int type, int index, const char* pszText, SEntry* pEntry);
    bool LookupType(std::string_view key, int* pType) const;
    void ArmSave();
    void EnsureCheckLine();

    // Changes (SysParamsSet.cpp).
    int ChangeValue(std::string_view key, SEntry& entry, int type, const SEntry& value);
    int AddValue(std::string_view key, int type, const SEntry& value);
    static CString FormatLine(std::string_view key, int type, const SEntry& value);
    int FormatValueText(CParamKey name, CString& out, bool bMaskSecrets);

    // Run-time values (SysParams.cpp).
    void AddRuntimeValues();
    void AddFlashValues();
    void NameFromSerialNumber();
    void SetRuntimeValue(const char* pszKey, int type, unsigned uValue, const char* pszText = nullptr);
    std::string_view Intern(std::string_view key);
    const SEntry* Find(std::string_view key) const;
    bool IsHardwareFlag(std::string_view key) const;

    std::recursive_mutex m_Lock;
    std::deque<std::string> m_OwnedKeys;  // stable storage of the maps' keys
    ValueMap m_Values;
    TypeMap m_Types;
    std::vector<CString> m_Lines;
    int m_bSaveInhibited;
    int m_bDirty;
    long m_lSerialNumber;
};

CSysParams* GetSysParams();
// Drops the store; the next GetSysParams loads it again from the current
// root. A test's fresh head starts with its own configuration this way.
void ResetSysParams();
// SIGALRM: only records that the save is due; the main loop saves.
void SysParamsAlarmHandler(int sig);
