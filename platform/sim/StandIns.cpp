#include "StandIns.h"

#include <cstring>

#include "FpgaSim.h"
#include "I2cSim.h"
#include "MtdSim.h"
#include "RtcSim.h"
#include "ServoSim.h"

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
    return nullptr;
}

void ResetBuiltinStandIns()
{
    CFpgaSim::Reset();
    CServoSim::Reset();
    CMtdSim::Reset();
    CI2cSim::Reset();
    CRtcSim::Reset();
}
