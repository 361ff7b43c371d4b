#include "OutsideName.h"

#include <cstring>
#include <string>
#include <vector>

BOOL NormaliseSystemPath(const char* pszPath, CString& normalised)
{
    normalised.Empty();
    if (!pszPath || pszPath[0] != '/')
        return FALSE;
    std::vector<std::string> parts;
    const char* p = pszPath;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* end = p;
        while (*end && *end != '/') {
            if (static_cast<unsigned char>(*end) < 0x20 || *end == 0x7F)
                return FALSE;
            ++end;
        }
        std::string part(p, static_cast<size_t>(end - p));
        p = end;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (parts.empty())
                return FALSE;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    normalised = out.empty() ? "/" : out.c_str();
    return TRUE;
}

BOOL IsPathInside(const char* pszPath, const char* pszFolder, CString& normalised)
{
    CString folder;
    if (!NormaliseSystemPath(pszPath, normalised) || !NormaliseSystemPath(pszFolder, folder))
        return FALSE;
    size_t n = static_cast<size_t>(folder.m_iLength);
    if (n == 1)
        return TRUE;
    if (strncmp(normalised.m_pData, folder.m_pData, n) != 0)
        return FALSE;
    return normalised.m_pData[n] == '\0' || normalised.m_pData[n] == '/';
}
