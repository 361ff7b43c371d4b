/*
 * Decides whether a path stays inside a folder, first by its text and then on the file system.
 * NormaliseSystemPath rebuilds a path from its components, IsPathInside compares two such results,
 * and IsResolvedInside passes that check before it resolves links.
 */
#include "OutsideName.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SysPath.h"

namespace {

// The mapped path with every link followed; empty when it does not exist.
std::string Resolved(const std::string& sysPath)
{
    char resolved[PATH_MAX];
    return realpath(MapPath(sysPath).c_str(), resolved) ? std::string(resolved) : std::string();
}

bool IsBelowOrSame(const std::string& path, const std::string& folder)
{
    // An absolute path is always below "/"; the test below would look for a second '/' at index 1
    // and refuse "/usr".
    if (folder == "/")
        return true;
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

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
            // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as
            // control characters.
            if (static_cast<unsigned char>(*end) < 0x20 || *end == 0x7F)
                return FALSE;
            ++end;
        }
        std::string part(p, static_cast<size_t>(end - p));
        p = end;
        if (part.empty() || part == ".")
            continue;
        // "/a/./b/../c" keeps a, pushes b, takes it away again here and ends as "/a/c".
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
    // A normalised folder has no trailing slash except "/" itself, so length 1 means the root.
    size_t n = static_cast<size_t>(folder.m_iLength);
    if (n == 1)
        return TRUE;
    if (strncmp(normalised.m_pData, folder.m_pData, n) != 0)
        return FALSE;
    return normalised.m_pData[n] == '\0' || normalised.m_pData[n] == '/';
}

BOOL IsResolvedInside(const char* pszPath, const char* pszFolder)
{
    CString normalised;
    if (!IsPathInside(pszPath, pszFolder, normalised))
        return FALSE;
    const std::string path(normalised.m_pData);
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    // Both sides are resolved, so a folder that is itself reached through a link still matches.
    const std::string folder = Resolved(pszFolder);
    const std::string resolved = Resolved(parent);
    return !folder.empty() && !resolved.empty() && IsBelowOrSame(resolved, folder) ? TRUE : FALSE;
}
