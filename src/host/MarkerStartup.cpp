/*
 * Carries out separate steps of the program's start: it reads the command-line word, clears
 * leftover temporary files, stores settings that are still missing, sets the temperature limits
 * and, if the settings ask for it, starts marking a stored drawing. The steps meet in the system
 * parameters and in global values. WriteConfigDefaults can fill the g_bHeadReadyOutput cache that
 * MarkOnStart reads, so it has to run before it.
 */
#include "FpgaCodes.h"
#include "MarkerStartup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "CString.h"
#include "DataParser.h"
#include "Device.h"
#include "HostFileName.h"
#include "HostLink.h"
#include "Log.h"
#include "OvertempMonitor.h"
#include "ProgramFlags.h"
#include "ReplaceFile.h"
#include "SerialEthernet.h"
#include "ServerArbiter.h"
#include "SysParams.h"
#include "SysParamsDefaults.h"
#include "general.h"

namespace {

enum { TEMP_LIMIT_ATTEMPTS = 3 };

}  // namespace

// Only the first argument counts, and it must match exactly. The two servo words set a program
// flag and still return MARKER_OPTION_NONE; an unknown word is ignored.
int ParseCommandLine(int argc, char** argv)
{
    if (argc < 2 || !argv[1])
        return MARKER_OPTION_NONE;
    if (strcmp(argv[1], "servdbg") == 0)
        SetProgramFlags(PROGFLAG_SERVO_DEBUG);
    else if (strcmp(argv[1], "servoreset") == 0)
        SetProgramFlags(PROGFLAG_SERVO_RESET);
    else if (strcmp(argv[1], "preload") == 0)
        return MARKER_OPTION_PRELOAD;
    return MARKER_OPTION_NONE;
}

void RemoveCutTemporaries()
{
    // /etc holds the time zone; only that folder, not what lies below it.
    const int removed = RemoveReplaceTemporaries("/home", FALSE) + RemoveReplaceTemporaries("/etc", FALSE) +
                        RemoveReplaceTemporaries("/filestore", TRUE);
    if (removed > 0)
        LogStdout("Removed %d temporary files left by an interrupted write\n", removed);
}

// A default is written only when GetValue does not return SYSPARAM_OK, so settings that can be
// read survive a restart of the program.
void WriteConfigDefaults()
{
    CSysParams* params = GetSysParams();
    struct SIntDefault {
        const char* key;
        int type;
        int value;
        std::atomic<int>* cache;
    };
    struct SFloatDefault {
        const char* key;
        int type;
        float value;
    };
    struct STextDefault {
        const char* key;
        int type;
        const char* value;
    };
    const STextDefault texts[] = {
        {"TalSecurityPW", SPT_STRING, "murl"},
        {"SmartSerialClient", SPT_HOST, SerialServerAddress()},
        {"EthernetSerialClient", SPT_HOST, SerialServerAddress()},
    };
    const SFloatDefault floats[] = {
        {"TalAdjustPercent", SPT_FLOAT19, 100.0f},
        {"TalPowerAdjust", SPT_FLOAT4, 1.0f},
        {"BannerAngleAdjust", SPT_FLOAT4, 0.0f},
        {"WorkingDistance", SPT_FLOAT6, 7.874f},
    };
    const SIntDefault ints[] = {
        {"ExternalCommType", SPT_INT5, 0, &g_ExternalCommType},
        {"ModbusUserFunction", SPT_INT5, DEFAULT_MODBUS_USER_FUNCTION, &g_ModbusUserFunction},
        {"BannerAngle", SPT_INT5, 3, nullptr},
        {"EnableAbortInput", SPT_BOOL, 0, nullptr},
        {"EnableHeadReadyOutput", SPT_BOOL, 0, &g_bHeadReadyOutput},
    };
    for (const STextDefault& d : texts) {
        CString value;
        if (params->GetValue(d.key, value) != SYSPARAM_OK)
            params->SetValue(d.key, d.type, d.value);
    }
    for (const SFloatDefault& d : floats) {
        float value;
        if (params->GetValue(d.key, &value) != SYSPARAM_OK)
            params->SetValue(d.key, d.type, &d.value);
    }
    for (const SIntDefault& d : ints) {
        // With ExternalCommType stored as 2, found is true and the cache becomes 2; with the key
        // missing, 0 is both stored and cached. BannerAngle has no cache, so its 3 is only stored.
        int value = d.value;
        const bool found = params->GetValue(d.key, &value) == SYSPARAM_OK;
        if (!found)
            params->SetValue(d.key, d.type, &d.value);
        // The head-ready output keeps its cache only for a value that was read.
        if (d.cache && (found || d.cache != &g_bHeadReadyOutput))
            *d.cache = found ? value : d.value;
    }
}

void SetTemperatureLimits(COvertempMonitor* pMonitor)
{
    // Only a positive result picks 70 and 65; zero or a negative one falls to the lower pair, 65
    // and 60.
    const bool high = DevIoctl(fdXil, FPGA_READ_SWITCH, 2) > 0;
    const float limit = high ? 70.0f : 65.0f;
    const float hysteresis = high ? 65.0f : 60.0f;
    // The first success ends the tries. After the third failure the error is only logged, and the
    // caller is not told.
    for (int attempt = 0; attempt < TEMP_LIMIT_ATTEMPTS; ++attempt)
        if (pMonitor->SetTempLimits(limit, hysteresis))
            return;
    LogError("Failed to Set temp sensors during %d passes.", TEMP_LIMIT_ATTEMPTS);
}

void MarkOnStart(CDataParser* pParser, CServerArbiter* pArbiter)
{
    CSysParams* params = GetSysParams();
    int markOnStart = 0;
    if (params->GetValue("MarkOnStart", &markOnStart) != SYSPARAM_OK || markOnStart == 0)
        return;
    CString drawing;
    if (params->GetValue("StartUpDrawing", drawing) != SYSPARAM_OK || drawing.m_iLength == 0)
        return;
    // Hosts and the bridge set the name: it may not leave its folder.
    CString path;
    // The path must be built first, since LoadDrawing reads it. A refused name or a failed load
    // returns before the head-ready output or the marking is touched.
    if (!StandaloneDrawingPath(drawing.m_pData, &path) || !pParser->LoadDrawing(path.m_pData, 0))
        return;
    // The drawing is loaded by now, so head-ready is never raised for a drawing that failed to
    // load; it goes on before marking starts.
    pArbiter->CheckLink();
    if (g_bHeadReadyOutput)
        SetHeadReadyOutput(fdXil, 1);
    pParser->StartMarking();
}

