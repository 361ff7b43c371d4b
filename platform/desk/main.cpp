// talvexdesksettings: writes the settings in TALVEX_SETTINGS into the
// configuration file of the desk root TALVEX_ROOT names, as the store
// writes it, so that the program's first start takes them. The run command's
// root steps call it on a root they just laid out.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "DeskSettings.h"
#include "Log.h"
#include "SysParams.h"

namespace {

// The store, built with standard error silenced: on a new root it has no
// configuration file yet, and its line that it starts from the defaults
// says nothing to the user of the run command.
CSysParams* QuietStore()
{
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && quiet >= 0)
        dup2(quiet, STDERR_FILENO);
    CSysParams* store = GetSysParams();
    fflush(stderr);
    if (saved >= 0 && quiet >= 0)
        dup2(saved, STDERR_FILENO);
    if (quiet >= 0)
        close(quiet);
    if (saved >= 0)
        close(saved);
    return store;
}

}  // namespace

int main()
{
    const char* settings = getenv("TALVEX_SETTINGS");
    if (!settings || !*settings)
        return 0;
    CDeskSettings desk(*QuietStore());
    if (!desk.Apply(settings) || !desk.Save())
        return 1;
    LogWrite(LOGTO_STDERR, LOG_INFO, "Settings of the new root: %s", desk.Summary().c_str());
    return 0;
}
