/*
 * Builds the process-wide parameter table on first use and answers typed look-ups in it. The
 * constructor fills the type table, loads and parses the configuration text, then lays run-time
 * values from the flash environment, the kernel, the hardware flags and the firmware version over
 * it. Both maps are keyed by string views, so every key needs storage that outlives its entry. The
 * getters here hold m_Lock, look the entry up, check its type code and copy the value out, so no
 * caller keeps a pointer into the table.
 */
#include "SysParams.h"

#include <cstdlib>
#include <mutex>
#include <sys/utsname.h>

#include "Log.h"
#include "SysParamsDefaults.h"
#include "TuneParams.h"
#include "general.h"

const char* const SYSPARAM_SECRET_MASK = "********";

namespace {

const size_t INITIAL_TYPES = 100;
const size_t INITIAL_VALUES = 200;

CSysParams* g_pSysParams = nullptr;
std::mutex g_BuildLock;

// Takes no lock itself: ResetSysParams calls it with g_BuildLock held, and the exit handler calls
// it directly. The cleared pointer makes the next GetSysParams build a new table.
void DestroySysParams()
{
    delete g_pSysParams;
    g_pSysParams = nullptr;
}

}  // namespace

// Two names with the same CRC only share a bucket; the map still compares the full text.
size_t SCrcHash::operator()(std::string_view key) const
{
    return CalcCRC32(0, key.data(), static_cast<int>(key.size()));
}

CSysParams* GetSysParams()
{
    // Registered once per process, however often ResetSysParams forces a rebuild.
    static std::once_flag s_Registered;
    std::call_once(s_Registered, [] { atexit(DestroySysParams); });
    // Held through the whole construction, and not recursive: code run by the constructor must not
    // call GetSysParams, or it would deadlock.
    std::lock_guard<std::mutex> guard(g_BuildLock);
    if (!g_pSysParams)
        g_pSysParams = new CSysParams();
    return g_pSysParams;
}

void ResetSysParams()
{
    std::lock_guard<std::mutex> guard(g_BuildLock);
    DestroySysParams();
}

CSysParams::CSysParams()
    : m_Values(INITIAL_VALUES), m_Types(INITIAL_TYPES), m_bSaveInhibited(0), m_bDirty(0), m_lSerialNumber(0)
{
    // The lock has to be recursive, since NameFromSerialNumber calls GetValue, which takes it
    // again on this thread.
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    for (int i = 0; i < g_nSysParamTypes; ++i)
        m_Types[g_SysParamTypes[i].pszName] = g_SysParamTypes[i].iType;
    // After a failed load the object stays without parsed lines or run-time values; GetSysParams
    // keeps returning it and does not retry.
    if (!Load()) {
        LogError("Could not initialize System Parameters");
        return;
    }
    ParseAllLines();
    AddRuntimeValues();
    ApplyNetworkShare(false);
    // Comes last because it needs both the parsed ObjectName and the serial number that
    // AddFlashValues stored.
    NameFromSerialNumber();
}

// The mount is the first member, so it is destroyed (and the share
// unmounted) after everything else.
CSysParams::~CSysParams() = default;

bool CSysParams::IsSecretKey(std::string_view key) { return key == "TalSecurityPW" || key == "TalSharePassword"; }

// Returns a view that is fit to be a map key. Text already owned by either map is reused;
// otherwise it is copied into the deque, whose elements do not move when more are appended, so
// earlier views stay valid.
std::string_view CSysParams::Intern(std::string_view key)
{
    auto value = m_Values.find(key);
    if (value != m_Values.end())
        return value->first;
    auto type = m_Types.find(key);
    if (type != m_Types.end())
        return type->first;
    m_OwnedKeys.emplace_back(key);
    return m_OwnedKeys.back();
}

// An entry of type SPT_NONE counts as absent. The pointer is good only while m_Lock is held.
const CSysParams::SEntry* CSysParams::Find(std::string_view key) const
{
    auto it = m_Values.find(key);
    return it == m_Values.end() || it->second.iType == SPT_NONE ? nullptr : &it->second;
}

void CSysParams::SetRuntimeValue(const char* pszKey, int type, unsigned uValue, const char* pszText)
{
    SEntry& entry = m_Values[Intern(pszKey)];
    entry.iType = type;
    entry.uValue = uValue;
    entry.uValue2 = 0;
    entry.strText = pszText ? pszText : "";
    // Line -1 marks the entry as having no line in the file, even if a parsed line had set the
    // same key.
    entry.iLine = -1;
}

void CSysParams::AddRuntimeValues()
{
    SetRuntimeValue("StandaloneFile", SPT_STRING, 0, "");
    SetRuntimeValue("TalShareMounted", SPT_BOOL, 0);
    AddFlashValues();
    struct utsname u;
    if (uname(&u) == 0) {
        CString kernel;
        kernel.Format("%s %s", u.release, u.version);
        SetRuntimeValue("TalKernelVersion", SPT_STRING, 0, kernel.m_pData);
    }
    ReadHardwareFlags();
    int v = GetFirmwareVersion("/");
    // The version number counts hundredths: 512 gives 5.12. The added 0.001 keeps float rounding
    // from showing a lower last digit.
    float fVersion = static_cast<float>(v) / 100.0f;
    LogSyslog(LOG_INFO, "\nVersion is %.2f, ver:%d\n", fVersion + 0.001, v);
    CString version;
    if (v != 0)
        version.Format("%.2f", fVersion + 0.001);
    else
        version = "Unknown/Corrupt";
    SetRuntimeValue("TalVersion", SPT_STRING, 0, version.m_pData);
}

// A rejected environment still yields its pairs; only its tuning values are
// refused, so the versions and the serial number are taken whenever present.
void CSysParams::AddFlashValues()
{
    CTuneParams tune;
    if (!tune.ReadFlash())
        LogError("Problem with getting tuning parameters from flash");
    static const struct {
        const char* pszEnvKey;
        const char* pszKey;
    } kFlashValues[] = {
        {"ver", "TalUbootVersion"},
        {"serialnum", "TalSerialNumber"},
        {"ethaddr", "TalMacAddress"},
    };
    for (const auto& item : kFlashValues) {
        CString value;
        if (!tune.GetEnvValue(CString(item.pszEnvKey), value))
            continue;
        SetRuntimeValue(item.pszKey, SPT_STRING, 0, value.m_pData);
        // Text without leading digits converts to 0, which NameFromSerialNumber treats as no
        // serial number.
        if (strcmp(item.pszEnvKey, "serialnum") == 0)
            m_lSerialNumber = value.m_pData ? strtol(value.m_pData, nullptr, 10) : 0;
    }
}

void CSysParams::NameFromSerialNumber()
{
    CString name;
    // Only a name that is still the literal pattern is replaced, so a name chosen by the user
    // survives.
    if (m_lSerialNumber <= 0 || GetValue("ObjectName", name) != SYSPARAM_OK || name != "Talvex%d")
        return;
    CString numbered;
    // Keeps the last six digits without leading zeros: 7000042 gives Talvex42.
    numbered.Format("Talvex%d", static_cast<int>(m_lSerialNumber % 1000000));
    SetValue("ObjectName", SPT_STRING, numbered.m_pData);
}

bool CSysParams::IsHardwareFlag(std::string_view key) const
{
    return key == "TalFasiEnable" || key == "TalPwmGate" || key == "TalTickleDisable";
}

int CSysParams::GetValue(CParamKey name, int* pOut)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // These flags are read afresh before the look-up, so an integer read does not return the value
    // stored at start.
    if (IsHardwareFlag(name.m_View))
        ReadHardwareFlags();
    const SEntry* p = Find(name.m_View);
    if (!p)
        return SYSPARAM_NOT_FOUND;
    if (!IsSysParamIntType(p->iType))
        return SYSPARAM_WRONG_TYPE;
    *pOut = static_cast<int>(p->uValue);
    return SYSPARAM_OK;
}

int CSysParams::GetValue(CParamKey name, float* pOut)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const SEntry* p = Find(name.m_View);
    if (!p)
        return SYSPARAM_NOT_FOUND;
    if (!IsSysParamFloatType(p->iType))
        return SYSPARAM_WRONG_TYPE;
    // uValue holds the float's bit pattern, not a converted number: 0x3F800000 reads as 1.0.
    memcpy(pOut, &p->uValue, sizeof(float));
    return SYSPARAM_OK;
}

int CSysParams::GetValue(CParamKey name, CString& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const SEntry* p = Find(name.m_View);
    if (!p)
        return SYSPARAM_NOT_FOUND;
    if (p->iType != SPT_STRING && p->iType != SPT_HOST)
        return SYSPARAM_WRONG_TYPE;
    // The stored text "(null)" stands for no text and reads back as empty, still with SYSPARAM_OK.
    if (p->strText == "(null)")
        out.Empty();
    else
        out = p->strText;
    return SYSPARAM_OK;
}

int CSysParams::GetIPValue(CParamKey name, unsigned long* pOut)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const SEntry* p = Find(name.m_View);
    if (!p)
        return SYSPARAM_NOT_FOUND;
    if (p->iType != SPT_IPV4 && p->iType != SPT_BOOL && p->iType != SPT_INT8)
        return SYSPARAM_WRONG_TYPE;
    *pOut = p->uValue;
    return SYSPARAM_OK;
}

int CSysParams::GetIPRange(CParamKey name, unsigned* pRange)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const SEntry* p = Find(name.m_View);
    if (!p)
        return SYSPARAM_NOT_FOUND;
    if (p->iType != SPT_IPRANGE)
        return SYSPARAM_WRONG_TYPE;
    pRange[0] = p->uValue;
    pRange[1] = p->uValue2;
    return SYSPARAM_OK;
}

SYSPARAM_VALUE CSysParams::GetRawValue(CParamKey name)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const SEntry* p = Find(name.m_View);
    if (!p)
        return SYSPARAM_VALUE{SPT_NONE, 0, 0, -1};
    return SYSPARAM_VALUE{p->iType, p->uValue, p->uValue2, p->iLine};
}

bool CSysParams::SetStandaloneFile(const CString& path)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const char* psz = path.m_pData ? path.m_pData : "";
    // The prefix is cut off before comparing and storing: "/filestore/a/b" is kept as "/a/b", and
    // passing either form again returns false as unchanged.
    if (strncmp(psz, "/filestore", 10) == 0)
        psz += 10;
    auto it = m_Values.find("StandaloneFile");
    if (it != m_Values.end() && it->second.strText == psz)
        return false;
    SetRuntimeValue("StandaloneFile", SPT_STRING, 0, psz);
    return true;
}
