/*
 * Maps driver node paths to their simulated devices and passes opens, resets and signal-time
 * records on to the matching class. StandInName gives the short name from which the offline check
 * builds its marker file, while CreateBuiltinStandIn compares the paths itself, so a new node has
 * to be entered in both.
 */
#include "StandIns.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "../SysPath.h"

#include "FpgaSim.h"
#include "I2cSim.h"
#include "MtdSim.h"
#include "RtcSim.h"
#include "ServoSim.h"
#include "UsbSim.h"

const char* StandInName(const char* path)
{
    static const struct {
        const char* path;
        const char* name;
    } kNodes[] = {
        {"/dev/Xilinx", "Xilinx"}, {"/dev/servo", "servo"},      {"/dev/rtc", "rtc"},        {"/dev/mtd0", "mtd0"},
        {"/dev/i2c/0", "i2c"},     {"/dev/usb_main", "usb"},     {"/dev/usb_urgent", "usb"},
    };
    for (const auto& node : kNodes)
        if (strcmp(path, node.path) == 0)
            return node.name;
    return nullptr;
}

bool IsStandInOffline(const char* path)
{
    const char* name = StandInName(path);
    if (!name)
        return false;
    // Only the existence of the marker counts, not its content, and it is looked up afresh on each
    // call.
    struct stat st;
    return stat(SimPath((std::string(name) + ".offline").c_str()).c_str(), &st) == 0;
}

std::unique_ptr<CDeviceStandIn> CreateBuiltinStandIn(const char* path, int flags)
{
    if (strcmp(path, "/dev/Xilinx") == 0)
        return CFpgaSim::Open();
    if (strcmp(path, "/dev/servo") == 0)
        return CServoSim::Open();
    if (strcmp(path, "/dev/mtd0") == 0)
        return CMtdSim::Open(flags);
    if (strcmp(path, "/dev/i2c/0") == 0)
        return CI2cSim::Open();
    if (strcmp(path, "/dev/rtc") == 0)
        return CRtcSim::Open();
    if (strcmp(path, "/dev/usb_main") == 0 || strcmp(path, "/dev/usb_urgent") == 0)
        return CUsbSim::Open(path, flags);
    return nullptr;
}

// USB has no entry here: its nodes are released when their handles are detached.
void ResetBuiltinStandIns()
{
    CFpgaSim::Reset();
    CServoSim::Reset();
    CMtdSim::Reset();
    CI2cSim::Reset();
    CRtcSim::Reset();
}

int RecordFpgaRequestFromSignal(unsigned long request, intptr_t arg) { return CFpgaSim::RecordFromSignal(request, arg); }

int RecordServoRequestFromSignal(unsigned long request, intptr_t arg) { return CServoSim::RecordFromSignal(request, arg); }
