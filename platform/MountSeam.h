// The one seam to mount, umount2 and mknod. On the head these are the
// system calls on mapped paths; the desk head appends each call to
// sim/commands.log and never performs it (reported as done).
#pragma once

#include <sys/types.h>

// 0 on success, else -1 with errno set, as the system calls answer.
// The mount data (it may hold a password) is never recorded.
int SysMount(const char* source, const char* target, const char* type, unsigned long flags, const char* data);
int SysUmount2(const char* target, int flags);
int SysMknod(const char* path, mode_t mode, dev_t dev);
