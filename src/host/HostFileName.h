// Names the host gives the file channel: joined to their folder by the one
// helper, so "..", NUL and escapes are refused and "/x" and "x" name the
// same file.
#pragma once

#include <sys/types.h>

#include "CString.h"
#include "Types.h"

// The first NUL-terminated text of the iLength bytes at pData in *pName
// ("**MARK CANVAS**" becomes "/Canvas.mkh") and, joined to pszFolder, in
// *pPath. FALSE for an empty or refused name.
BOOL HostFileName(const char* pszFolder, const unsigned char* pData, int iLength, CString* pName, CString* pPath);
// The mode and owner the host's files get; an owner change this process
// may not make is skipped.
void SetHostFileOwner(const CString& path, mode_t mode, gid_t group);
// The mark file a standalone run names (the start-up drawing, a control
// file's entry): a name that begins with "/network" lies on the share,
// any other in the store, written with its leading "/". *pFull gets the
// joined path; FALSE when the name leaves its folder or names the folder.
BOOL StandaloneDrawingPath(const char* pszName, CString* pFull);
