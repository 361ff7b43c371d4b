// Changes to the store and the text forms of its values.
#include "SysParams.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "Log.h"
#include "MarkLogFile.h"

namespace {

// A key or text that could break the file's line format is refused: it
// would come back as another key, a comment or nothing after a restart.
bool IsSafeKey(std::string_view key)
{
    if (key.empty())
        return false;
    for (char c : key)
        if (c == '=' || c == '$' || c == '\t' || c == '\n' || c == '\r' || c == '\0')
            return false;
    return true;
}

bool IsSafeText(const char* psz) { return strpbrk(psz, "\n\r") == nullptr; }

unsigned FloatBits(float f)
{
    unsigned u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

float BitsFloat(unsigned u)
{
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

void AppendDotted(CString& line, unsigned uHostOrder)
{
    CString dotted;
    dotted.Format("%u.%u.%u.%u", (uHostOrder >> 24) & 0xFF, (uHostOrder >> 16) & 0xFF, (uHostOrder >> 8) & 0xFF,
                  uHostOrder & 0xFF);
    line += dotted;
}

// The words of a range as they lie in memory (network order).
CString RangeText(unsigned uAddress, unsigned uMask)
{
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&uAddress);
    const unsigned char* m = reinterpret_cast<const unsigned char*>(&uMask);
    CString text;
    text.Format("%u.%u.%u.%u/%u.%u.%u.%u", a[0], a[1], a[2], a[3], m[0], m[1], m[2], m[3]);
    return text;
}

// Nothing is stored for a number that is not one, nor for an address that
// does not resolve: the asker is told.
int RefuseNumber(CParamKey name, const char* pszText, const char* pszKind = "a number")
{
    LogError("SetValue refused %.*s: \"%s\" is not %s", static_cast<int>(name.m_View.size()), name.m_View.data(),
             pszText, pszKind);
    return 0;
}

// The serial clients' peers: the programs take these texts as a dotted
// address only (inet_addr, inet_pton) and look up no names. The share
// server, a host key too, is a name the mount resolves.
bool IsClientAddressKey(std::string_view key) { return key == "SmartSerialClient" || key == "EthernetSerialClient"; }

bool ReadDotted(const char* psz, unsigned* pNetworkOrder)
{
    struct in_addr address;
    if (inet_pton(AF_INET, psz, &address) != 1)
        return false;
    *pNetworkOrder = address.s_addr;
    return true;
}

bool IsDottedAddress(const char* psz)
{
    unsigned address = 0;
    return ReadDotted(psz, &address);
}

// A user's range: two plain dotted addresses, the first not above the last.
// The loader's wider reading (inet_aton's forms, names) would store another
// range than the one given.
bool ReadUserRange(const char* psz, unsigned words[2])
{
    const char* pSlash = strchr(psz, '/');
    if (!pSlash)
        return false;
    const std::string first(psz, static_cast<size_t>(pSlash - psz));
    return ReadDotted(first.c_str(), &words[0]) && ReadDotted(pSlash + 1, &words[1]) &&
           ntohl(words[0]) <= ntohl(words[1]);
}

}  // namespace

CString CSysParams::FormatLine(std::string_view key, int type, const SEntry& value)
{
    CString line(key.data(), static_cast<int>(key.size()));
    line += '=';
    CString text;
    if (IsSysParamIntType(type))
        text.Format("%d", static_cast<int>(value.uValue));
    else if (IsSysParamFloatType(type))
        text.Format("%.4f", BitsFloat(value.uValue));
    else if (type == SPT_IPRANGE)
        text = RangeText(value.uValue, value.uValue2);
    else if (type == SPT_IPV4)
        AppendDotted(text, value.uValue);
    else
        text = value.strText;
    line += text;
    return line;
}

int CSysParams::SetValue(CParamKey name, int type, const void* pValue)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    std::string_view key = name.m_View;
    if (!pValue || type <= SPT_NONE)
        return 0;
    if (!IsSafeKey(key)) {
        LogError("SetValue refused a key with a forbidden character");
        return 0;
    }
    SEntry value;
    if (IsSysParamIntType(type) || type == SPT_IPV4) {
        value.uValue = static_cast<unsigned>(*static_cast<const int*>(pValue));
    } else if (IsSysParamFloatType(type)) {
        value.uValue = FloatBits(*static_cast<const float*>(pValue));
    } else if (type == SPT_IPRANGE) {
        value.uValue = static_cast<const unsigned*>(pValue)[0];
        value.uValue2 = static_cast<const unsigned*>(pValue)[1];
    } else {
        const char* psz = static_cast<const char*>(pValue);
        if (!IsSafeText(psz)) {
            LogError("SetValue refused a text with a line break for %.*s", static_cast<int>(key.size()), key.data());
            return 0;
        }
        if (IsClientAddressKey(key) && !IsDottedAddress(psz))
            return RefuseNumber(name, psz, "an address");
        value.strText = psz;
    }
    auto it = m_Values.find(key);
    bool bKnown = it != m_Values.end() && it->second.iType != SPT_NONE;
    // A secret read back masked and written again keeps the secret.
    if (IsSecretKey(key) && IsSysParamTextType(type) && value.strText == SYSPARAM_SECRET_MASK)
        return bKnown ? 1 : 0;
    if (bKnown)
        return ChangeValue(it->first, it->second, type, value);
    return AddValue(key, type, value);
}

int CSysParams::ChangeValue(std::string_view key, SEntry& entry, int type, const SEntry& value)
{
    int keyLen = static_cast<int>(key.size());
    if (entry.iType != type) {
        LogError("SetValue types do not match for %.*s, type:%d != Val.type:%d", keyLen, key.data(), type,
                 entry.iType);
        return 0;
    }
    if (entry.iLine == -1)
        return 0;
    if (entry.iLine < 0 || entry.iLine >= static_cast<int>(m_Lines.size())) {
        LogError("SetValue on %.*s says its there, but is not in file list!", keyLen, key.data());
        return 0;
    }
    bool bChanged;
    if (IsSysParamIntType(type) || type == SPT_IPV4) {
        bChanged = value.uValue != entry.uValue;
    } else if (IsSysParamFloatType(type)) {
        float f = BitsFloat(value.uValue);
        float s = BitsFloat(entry.uValue);
        bChanged = !(f - 0.0001f < s && s < f + 0.0001f);
    } else if (type == SPT_IPRANGE) {
        bChanged = value.uValue != entry.uValue || value.uValue2 != entry.uValue2;
        if (bChanged)
            LogSyslog(LOG_INFO, "Setting IP Range:  %s", RangeText(value.uValue, value.uValue2).m_pData);
    } else {
        bChanged = value.strText != entry.strText;
    }
    if (!bChanged)
        return 1;
    entry.uValue = value.uValue;
    entry.uValue2 = value.uValue2;
    entry.strText = value.strText;
    m_Lines[entry.iLine] = FormatLine(key, type, entry);
    if (key == "TalMarkLogLevel" && g_pMarkLog)
        g_pMarkLog->SetLogLevel(static_cast<int>(entry.uValue));
    ArmSave();
    return 1;
}

int CSysParams::AddValue(std::string_view key, int type, const SEntry& value)
{
    CString line = FormatLine(key, type, value);
    if (type == SPT_IPRANGE)
        LogSyslog(LOG_INFO, "Setting New IP Range:  %s\n", RangeText(value.uValue, value.uValue2).m_pData);
    int found = -1;
    for (int i = static_cast<int>(m_Lines.size()) - 1; i >= 0 && found < 0; --i) {
        const CString& old = m_Lines[i];
        if (old.m_iLength > static_cast<int>(key.size()) && memcmp(old.m_pData, key.data(), key.size()) == 0 &&
            old.m_pData[key.size()] == '=')
            found = i;
    }
    if (found >= 0) {
        // The old line takes the new text, so the file says what the table holds.
        LogStdout("duplicate of %.*s found on line:%d, NOT adding\n", static_cast<int>(key.size()), key.data(), found);
        CString old = m_Lines[found];
        m_Lines[found] = line;
        if (!ParseLine(line, found, type)) {
            m_Lines[found] = old;
            return 0;
        }
    } else {
        m_Lines.push_back(line);
        if (!ParseLine(line, static_cast<int>(m_Lines.size()) - 1, type)) {
            // A refused key leaves nothing behind in the text.
            m_Lines.pop_back();
            return 0;
        }
    }
    ArmSave();
    return 1;
}

int CSysParams::SetValueFromText(CParamKey name, const CString& text)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const SEntry* p = Find(name.m_View);
    int type = p ? p->iType : SPT_NONE;
    // A range slot the file leaves out is added, as a PARAM table adds it.
    if (!p && (!LookupType(name.m_View, &type) || type != SPT_IPRANGE))
        return SYSPARAM_NOT_FOUND;
    const char* psz = text.m_pData ? text.m_pData : "";
    if (strlen(psz) != static_cast<size_t>(text.m_iLength)) {
        LogError("SetValue refused a text with a NUL for %.*s", static_cast<int>(name.m_View.size()),
                 name.m_View.data());
        return 0;
    }
    if (IsSysParamIntType(type)) {
        int i = 0;
        // A bool takes its file words too.
        if (type == SPT_BOOL && (strcasecmp(psz, "true") == 0 || strcasecmp(psz, "false") == 0))
            i = strcasecmp(psz, "true") == 0;
        else if (!text.ReadInt(&i))
            return RefuseNumber(name, psz);
        return SetValue(name, type, &i);
    }
    if (type == SPT_IPV4) {
        // A plain dotted address only, 0.0.0.0 among them; no name is
        // looked up.
        unsigned address = 0;
        if (!ReadDotted(psz, &address))
            return RefuseNumber(name, psz, "an address");
        int i = static_cast<int>(ntohl(address));
        return SetValue(name, type, &i);
    }
    if (IsSysParamFloatType(type)) {
        float f = 0;
        if (!text.ReadFloat(&f))
            return RefuseNumber(name, psz);
        return SetValue(name, type, &f);
    }
    if (type == SPT_IPRANGE) {
        // The file's own first/last form.
        unsigned words[2] = {0, 0};
        if (!ReadUserRange(psz, words))
            return RefuseNumber(name, psz, "a range of two addresses");
        return SetValue(name, type, words);
    }
    if (type == SPT_STRING || type == SPT_HOST)
        return SetValue(name, type, psz);
    return SYSPARAM_NOT_FOUND;
}

int CSysParams::GetValueAsText(CParamKey name, CString& out) { return FormatValueText(name, out, true); }

int CSysParams::GetValueAsFileText(CParamKey name, CString& out) { return FormatValueText(name, out, false); }

int CSysParams::FormatValueText(CParamKey name, CString& out, bool bMaskSecrets)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const SEntry* p = Find(name.m_View);
    if (!p)
        return SYSPARAM_NOT_FOUND;
    int type = p->iType;
    if (IsSysParamIntType(type)) {
        out.Format("%d", static_cast<int>(p->uValue));
    } else if (type == SPT_STRING || type == SPT_HOST) {
        if (bMaskSecrets && IsSecretKey(name.m_View))
            out = SYSPARAM_SECRET_MASK;
        else
            GetValue(name, out);
    } else if (IsSysParamFloatType(type)) {
        out.Format("%.4f", BitsFloat(p->uValue));
    } else if (type == SPT_IPRANGE) {
        out = RangeText(p->uValue, p->uValue2);
    } else if (type == SPT_IPV4) {
        unsigned u = p->uValue;
        out.Format("%d.%d.%d.%d", static_cast<int>((u >> 24) & 0xFF), static_cast<int>((u >> 16) & 0xFF),
                   static_cast<int>((u >> 8) & 0xFF), static_cast<int>(u & 0xFF));
    }
    return SYSPARAM_OK;
}
