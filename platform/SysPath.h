// The one place where a system path meets the operating system.
// On the head a path is used as it stands; on the desk head every absolute
// path lives below the folder named by TALVEX_ROOT.
#pragma once

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

bool IsDeskHead();
// Folder that stands for "/" on the desk head; empty on the head.
const std::string& GetDeskRoot();
// Re-reads TALVEX_ROOT, TALVEX_PLATFORM and TALVEX_BIND (tests switch roots).
void ReloadPlatformSettings();

std::string MapPath(const char* path);
inline std::string MapPath(const std::string& path) { return MapPath(path.c_str()); }
// Path of a stand-in's file below "$TALVEX_ROOT/sim/" (the folder is created).
std::string SimPath(const char* name);

int SysStat(const char* path, struct stat* st);
int SysLstat(const char* path, struct stat* st);
int SysStatfs(const char* path, struct statfs* st);
int SysRename(const char* from, const char* to);
int SysRemove(const char* path);
int SysUnlink(const char* path);
int SysMkdir(const char* path, mode_t mode);
int SysRmdir(const char* path);
int SysAccess(const char* path, int mode);
int SysChmod(const char* path, mode_t mode);
// On the desk head a process that is not root owns what it makes: the
// owner change is left out there and reported as done.
int SysChown(const char* path, uid_t owner, gid_t group);
DIR* SysOpendir(const char* path);
