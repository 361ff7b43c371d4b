#include "MountSeam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "SysPath.h"

namespace {

void Record(const std::string& line)
{
    FILE* f = fopen(SimPath("commands.log").c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

std::string Text(const char* p) { return p ? p : ""; }

}  // namespace

int SysMount(const char* source, const char* target, const char* fstype, unsigned long flags, const char* pData,
             const char* pszShownData)
{
    if (IsDeskHead()) {
        std::string line = "mount -t " + Text(fstype);
        if (flags & MS_RDONLY)
            line += " -r";
        const char* shown = pszShownData ? pszShownData : pData;
        if (shown && *shown)
            line += " -o " + Text(shown);
        Record(line + " " + Text(source) + " " + Text(target));
        return 0;
    }
    return mount(source, MapPath(target).c_str(), fstype, flags, pData);
}

int SysUmount2(const char* target, int flags)
{
    if (IsDeskHead()) {
        Record("umount2 " + Text(target) + ((flags & MNT_FORCE) ? " force" : ""));
        return 0;
    }
    return umount2(MapPath(target).c_str(), flags);
}

int SysMknod(const char* path, mode_t mode, dev_t dev)
{
    if (IsDeskHead()) {
        char line[200];
        snprintf(line, sizeof(line), "mknod %s %c %u %u", Text(path).c_str(), S_ISBLK(mode) ? 'b' : 'c',
                 major(dev), minor(dev));
        Record(line);
        return 0;
    }
    return mknod(MapPath(path).c_str(), mode, dev);
}

long SysStatfsMagic(const char* path)
{
    if (IsDeskHead()) {
        FILE* f = fopen(SimPath("statfs.magic").c_str(), "r");
        if (f) {
            unsigned long magic = 0;
            int n = fscanf(f, "%lx", &magic);
            fclose(f);
            if (n == 1)
                return static_cast<long>(magic);
        }
    }
    struct statfs st;
    if (SysStatfs(path, &st) != 0)
        return -1;
    return static_cast<long>(st.f_type);
}
