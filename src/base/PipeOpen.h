// Opens one of the named pipes between the marking program and the bridge.
// The path must name a FIFO itself: a link is not followed and any other
// kind of file is refused, so nobody can point a pipe at a file to fill.
// The FIFO must belong to the program's user or to root; write permission
// for group or others is taken away (and logged).
#pragma once

// A descriptor, or -1 with errno set (ENXIO for a path that is no FIFO).
// O_NOFOLLOW and O_CLOEXEC are added to the flags.
int OpenPipe(const char* sysPath, int flags);
