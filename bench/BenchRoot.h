// A desk head on a fresh temporary root, for as long as a benchmark runs.
#pragma once

#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

#include "SysPath.h"

// nftw calls this for each entry; a nonzero result from remove ends the walk and leaves the
// remaining entries on disk.
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class CBenchRoot {
public:
    CBenchRoot()
    {
        std::string pattern = "/tmp/talvex-bench-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            abort();
        m_strPath = pattern;
        for (const char* dir : {"/home", "/etc", "/tmp", "/var", "/var/run", "/var/log"})
            mkdir((m_strPath + dir).c_str(), 0755);
        setenv("TALVEX_ROOT", m_strPath.c_str(), 1);
        ReloadPlatformSettings();
    }
    ~CBenchRoot()
    {
        // FTW_DEPTH hands over a folder after its contents, so remove finds it empty; FTW_PHYS
        // keeps the walk from following symbolic links.
        nftw(m_strPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        unsetenv("TALVEX_ROOT");
        ReloadPlatformSettings();
    }

private:
    std::string m_strPath;
};

