// The one seam for mount, umount2 and mknod. On the head these are the system
// calls; the desk head appends each call to sim/commands.log and never
// performs it, so nothing of the real machine is mounted or made.
#pragma once

#include <sys/types.h>

// 0 on success, else -1 with errno set. pszShownData is what the record
// shows of the option text (a password stays masked there); null shows pData.
int SysMount(const char* source, const char* target, const char* fstype, unsigned long flags, const char* pData,
             const char* pszShownData = nullptr);
int SysUmount2(const char* target, int flags);
int SysMknod(const char* path, mode_t mode, dev_t dev);
// The file-system magic of the file system holding path (statfs); -1 on
// failure. The desk head answers the hex value in sim/statfs.magic when a
// test placed one there.
long SysStatfsMagic(const char* path);
