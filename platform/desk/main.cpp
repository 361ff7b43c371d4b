// talvexdesksettings: writes the settings in TALVEX_SETTINGS into the
// configuration file of the desk root TALVEX_ROOT names, as the store
// writes it, so that the program's first start takes them. The run command's
// root steps call it on a root they just laid out.
#include <cstdlib>

#include "DeskSettings.h"
#include "Log.h"
#include "SysParams.h"

int main()
{
    const char* settings = getenv("TALVEX_SETTINGS");
    if (!settings || !*settings)
        return 0;
    CDeskSettings desk(*GetSysParams());
    if (!desk.Apply(settings) || !desk.Save())
        return 1;
    LogWrite(LOGTO_STDERR, LOG_INFO, "Settings of the new root: %s", desk.Summary().c_str());
    return 0;
}
