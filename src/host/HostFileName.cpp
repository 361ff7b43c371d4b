/*
 * Turns names received from the host into paths and refuses those that leave their folder.
 */
#include "HostFileName.h"

#include <cstring>

#include "FolderName.h"
#include "OutsideName.h"
#include "SysPath.h"

namespace {

const char* const CANVAS_NAME = "**MARK CANVAS**";
const char* const CANVAS_FILE = "/Canvas.mkh";
const uid_t HOST_FILE_OWNER = 501;
const char* const STORE_FOLDER = "/filestore";
const char* const NETWORK_FOLDER = "/network";

}  // namespace

BOOL HostFileName(const char* pszFolder, const unsigned char* pData, int iLength, CString* pName, CString* pPath)
{
    if (!pData || iLength <= 0)
        return FALSE;
    const char* text = reinterpret_cast<const char*>(pData);
    // Ends at the first NUL or at iLength, so the data needs no terminator.
    CString name(text, static_cast<int>(strnlen(text, static_cast<size_t>(iLength))));
    if (name == CANVAS_NAME)
        name = CANVAS_FILE;
    if (!JoinFolderName(pszFolder, name.m_pData, name.m_iLength, pPath))
        return FALSE;
    *pName = name;
    return TRUE;
}

void SetHostFileOwner(const CString& path, mode_t mode, gid_t group)
{
    // The mode goes first, as a process without privileges cannot change it on a file it no longer
    // owns.
    SysChmod(path.m_pData, mode);
    SysChown(path.m_pData, HOST_FILE_OWNER, group);
}

BOOL StandaloneDrawingPath(const char* pszName, CString* pFull)
{
    const char* name = pszName ? pszName : "";
    const bool network = strncmp(name, NETWORK_FOLDER, strlen(NETWORK_FOLDER)) == 0;
    const char* folder = network ? NETWORK_FOLDER : STORE_FOLDER;
    // "/a.mkh" becomes "/filestore/a.mkh"; "/network/a.mkh" stays as it is.
    CString full(network ? "" : STORE_FOLDER);
    full += name;
    *pFull = full;
    CString normalised;
    // The second test refuses the folder itself, which an empty name would give.
    return IsPathInside(full.m_pData, folder, normalised) && normalised != folder;
}
