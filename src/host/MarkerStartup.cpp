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
#include "HostLink.h"
#include "Log.h"
#include "OvertempMonitor.h"
#include "ProgramFlags.h"
#include "SerialEthernet.h"
#include "ServerArbiter.h"
#include "SysParams.h"
#include "general.h"

namespace {

enum { FPGA_PASSES = 3, TEMP_LIMIT_ATTEMPTS = 3 };

const char* const kBitstreams[] = {"/home/talvex_top.bin", "/home/talvex_top_XC3S200A.bin"};

// The address the serial servers default to: the installation's converter.
const char* const kSerialServerAddress = DEFAULT_ETHERNET_SERIAL_CLIENT;

bool ReadWholeFile(int fd, char** ppData, long* pLength)
{
    off_t length = DevLseek(fd, 0, SEEK_END);
    if (length < 0 || DevLseek(fd, 0, SEEK_SET) != 0)
        return false;
    char* data = static_cast<char*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    if (!data)
        return false;
    long got = 0;
    while (got < length) {
        ssize_t n = DevRead(fd, data + got, static_cast<size_t>(length - got));
        if (n <= 0)
            break;
        got += n;
    }
    *ppData = data;
    *pLength = got;
    return true;
}

}  // namespace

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

bool WritePidFile(const char* pszProgram)
{
    char path[128];
    snprintf(path, sizeof(path), "/var/run/%s.pid", pszProgram);
    int fd = DevOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char text[32];
    int n = snprintf(text, sizeof(text), "%d", static_cast<int>(getpid()));
    bool ok = DevWrite(fd, text, static_cast<size_t>(n)) == n;
    DevClose(fd);
    return ok;
}

bool ConfigureXilinx(const char* pszPath)
{
    if (fdXil < 0) {
        LogError("Could not open Xilinx to check for programming");
        exit(1);
    }
    if (TestProgramFlags(PROGFLAG_SERVO_DEBUG)) {
        unsigned char alive = 0;
        if (DevRead(fdXil, &alive, 1) == 1 && alive) {
            LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_INFO, "Xilinx Configure skipped due to Servo Debugging\n");
            return true;
        }
    }
    int fd = DevOpen(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogError("Could not open %s", pszPath);
        return false;
    }
    char* data = nullptr;
    long length = 0;
    if (!ReadWholeFile(fd, &data, &length)) {
        LogError("Could not allocate memory for Xilinx file transfer");
        DevClose(fd);
        return false;
    }
    DevClose(fd);
    ssize_t written = DevWrite(fdXil, data, static_cast<size_t>(length));
    free(data);
    unsigned char alive = 0;
    if (DevRead(fdXil, &alive, 1) != 1)
        alive = 0;
    LogStdout("Xilinx wrote:%d,expected:%d,alive:%s\n", static_cast<int>(written), static_cast<int>(length),
              alive ? "yes" : "no");
    if (written != length || !alive)
        return false;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_INFO, "Xilinx Configured Successfully\n");
    DevIoctl(fdXil, FPGA_CONFIGURED, 1);
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, 0);
    return true;
}

bool ConfigureFpga()
{
    for (int pass = 0; pass < FPGA_PASSES; ++pass) {
        for (const char* path : kBitstreams) {
            if (ConfigureXilinx(path))
                return true;
            LogError("pass:%d Xilinx Configure %s failed", pass, path);
        }
    }
    return false;
}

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
        {"SmartSerialClient", SPT_HOST, kSerialServerAddress},
        {"EthernetSerialClient", SPT_HOST, kSerialServerAddress},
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
    const bool high = DevIoctl(fdXil, FPGA_READ_SWITCH, 2) > 0;
    const float limit = high ? 70.0f : 65.0f;
    const float hysteresis = high ? 65.0f : 60.0f;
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
    CString path = drawing;
    if (strncmp(drawing.m_pData, "/network", 8) != 0) {
        path = "/filestore";
        path += drawing;
    }
    if (!pParser->LoadDrawing(path.m_pData, 0))
        return;
    pArbiter->CheckLink();
    if (g_bHeadReadyOutput)
        SetHeadReadyOutput(fdXil, 1);
    pParser->StartMarking();
}

