/*
 * Hands three privileged calls to the kernel, or on a desk head turns each into one log line and
 * returns 0. If the log cannot be opened, the line is dropped and the call still reports success.
 */
#include "MountSeam.h"

#include <cstdio>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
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

// mount accepts null for some arguments, but a std::string must not be built from a null pointer.
std::string Text(const char* p) { return p ? p : ""; }

}  // namespace

int SysMount(const char* source, const char* target, const char* type, unsigned long flags, const char* data)
{
    if (IsDeskHead()) {
        Record("mount(2) -t " + Text(type) + " " + Text(source) + " " + Text(target) + " " + std::to_string(flags));
        return 0;
    }
    // Only the target is mapped; the source goes through as given.
    return mount(source, MapPath(target).c_str(), type, flags, data);
}

int SysUmount2(const char* target, int flags)
{
    if (IsDeskHead()) {
        Record("umount2(2) " + Text(target) + " " + std::to_string(flags));
        return 0;
    }
    return umount2(MapPath(target).c_str(), flags);
}

int SysMknod(const char* path, mode_t mode, dev_t dev)
{
    if (IsDeskHead()) {
        char numbers[64];
        // Mode S_IFCHR | 0600 with device 10, 5 gives " 020600 10:5".
        snprintf(numbers, sizeof(numbers), " 0%o %u:%u", static_cast<unsigned>(mode), major(dev), minor(dev));
        Record("mknod(2) " + Text(path) + numbers);
        return 0;
    }
    return mknod(MapPath(path).c_str(), mode, dev);
}
