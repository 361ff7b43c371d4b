// The one check of names that come from outside (host, terminal, PLC, mark
// files) before they reach the path mapper: a name is resolved lexically
// and must stay inside the folder it is meant for.
#pragma once

#include "CString.h"
#include "Types.h"

// The absolute path with "." and empty components dropped and ".."
// taking the previous component away; FALSE for a relative path, a ".."
// above "/", or a path holding a control character.
BOOL NormaliseSystemPath(const char* pszPath, CString& normalised);
// TRUE when path, normalised, is pszFolder itself or lies below it,
// component by component ("/filestorex" is not below "/filestore").
// normalised receives the resolved path.
BOOL IsPathInside(const char* pszPath, const char* pszFolder, CString& normalised);
// TRUE when path lies inside pszFolder also with its links followed: the
// folder that holds it, every link in it resolved (below the path mapper,
// so a desk root counts as "/"), is pszFolder's own resolved folder or lies
// below it. The last component is not followed: a link inside the folder is
// itself inside. FALSE when that folder does not exist.
BOOL IsResolvedInside(const char* pszPath, const char* pszFolder);
