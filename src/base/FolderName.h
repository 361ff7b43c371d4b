// Joins a name that came from outside (host, terminal, PLC, mark file) to
// the folder it is meant for. A name may start with "/" (names from a
// file-store listing do); it may not leave the folder.
#pragma once

#include "CString.h"
#include "Types.h"

// The path "<folder>/<name>" in *pPath; FALSE for an empty name, a NUL
// inside the given length, a ".." component or one in the reserved form of
// the stored files' temporaries (ReplaceFile.h), and *pPath is left.
// iLength -1: the name is NUL-terminated.
BOOL JoinFolderName(const char* pszFolder, const char* pName, int iLength, CString* pPath);
