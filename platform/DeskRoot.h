// The start-up checks that keep one desk root to one program: the root must
// exist, and only one of the programs that take the marking program's place
// (the marking and the tuning program, which share the pid file and the
// semaphore keys) may run on it at a time. Nothing to do on the head.
#pragma once

// False, after one line naming the root, when TALVEX_ROOT names no folder.
bool CheckDeskRootExists();
// Takes /var/run/talvexmarker.lock below the root for the life of the
// process. False, after one line naming the root and the holder's pid, when
// another program holds it; the kernel drops the lock however its holder
// ends, so a stale pid file never blocks.
bool HoldDeskRoot();
