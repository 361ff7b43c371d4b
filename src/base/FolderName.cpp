/*
 * Refuses names with a forbidden component, then appends the rest to the folder path with a single
 * slash between the two.
 */
#include "FolderName.h"

#include <cstring>
#include <string>

#include "ReplaceFile.h"

namespace {

// ".." or the reserved form of the stored files' temporaries, which no
// name from outside may reach.
bool HasRefusedComponent(const std::string& name)
{
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        // Compares whole components: "a/../b" is refused, while "a..b" passes.
        if (name.compare(start, end - start, "..") == 0 || IsReplaceTemporaryName(name.data() + start, end - start))
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

BOOL JoinFolderName(const char* pszFolder, const char* pName, int iLength, CString* pPath)
{
    if (!pName || !pszFolder)
        return FALSE;
    const size_t length = iLength < 0 ? strlen(pName) : static_cast<size_t>(iLength);
    // The c_str() assignment below would end at such a NUL and drop the rest of the name.
    if (memchr(pName, '\0', length))
        return FALSE;
    std::string name(pName, length);
    const size_t first = name.find_first_not_of('/');
    if (first == std::string::npos || HasRefusedComponent(name))
        return FALSE;
    std::string path(pszFolder);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    path += '/';
    // Folder "/data/" and name "//x/y" give "/data/x/y"; only leading slashes of the name are
    // dropped.
    path.append(name, first, std::string::npos);
    *pPath = path.c_str();
    return TRUE;
}
