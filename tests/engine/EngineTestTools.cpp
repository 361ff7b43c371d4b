/*
 * Builds and tears down the engine a test runs on, and supplies the packet, field block and
 * configuration helpers the cases share. MakeEngine sets the platform and opens the FPGA device
 * first; off the desk build it also sends the servo device an image and a tuning block before the
 * engine is constructed. The destructor releases the engine and the device and clears the global
 * flags, so nothing of one case's setup reaches the next.
 */
#include "EngineTestTools.h"

#include <fcntl.h>
#include <sstream>

#include "Device.h"
#include "ProgramFlags.h"
#include "RtcStore.h"
#include "SysParams.h"
#include "sim/ServoSim.h"

namespace {

enum { TUNING_RECORDS = 28, FILTER_RECORDS = 20 };

// A valid tuning block: 20 filter records, then gain records, each with
// its check word.
void SendTuningBlock(int fd)
{
    unsigned char block[TUNING_RECORDS * 8] = {0};
    for (int i = 0; i < TUNING_RECORDS; ++i) {
        unsigned char* r = block + 8 * i;
        r[0] = static_cast<unsigned char>(i);
        r[1] = i < FILTER_RECORDS ? 'P' : 'X';
        r[4] = static_cast<unsigned char>(i + 1);
        // The check word is the sum of the record's other three little-endian words, cut to 16
        // bits. Record 0 gives 0x5000 + 1 + 0 = 0x5001, stored as 0x01, 0x50.
        unsigned sum = (r[0] | (r[1] << 8)) + (r[4] | (r[5] << 8)) + (r[6] | (r[7] << 8));
        r[2] = static_cast<unsigned char>(sum & 0xFF);
        r[3] = static_cast<unsigned char>((sum >> 8) & 0xFF);
    }
    DevWrite(fd, block, sizeof(block));
}

void BootServoStandIn()
{
    int fd = DevOpen("/dev/servo", O_RDWR);
    ASSERT_GE(fd, 0);
    DevIoctl(fd, SERVO_IOCTL_MODE, SERVO_MODE_IMAGE);
    const unsigned char image[16] = {1, 2, 3, 4};
    DevWrite(fd, image, sizeof(image));
    DevIoctl(fd, SERVO_IOCTL_MODE, 641);
    SendTuningBlock(fd);
    DevClose(fd);
}

}  // namespace

CEngineTest::~CEngineTest()
{
    // The engine goes before fdXil is closed, so its destructor still finds the device open.
    m_pEngine.reset();
    if (fdXil >= 0)
        DevClose(fdXil);
    fdXil = -1;
    g_ProgramFlags = 0;
    g_Platform = 0;
    // The RTC link stays open on this case's root otherwise.
    RTC_Close();
}

CMarkEngine& CEngineTest::MakeEngine(int platform)
{
    g_Platform = platform;
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    if (platform != DESK_BUILD) {
        SetProgramFlags(PROGFLAG_SKIP_SERVO_BOOT);
        BootServoStandIn();
    }
    m_pEngine.reset(new CMarkEngine());
    return *m_pEngine;
}

std::vector<std::string> CEngineTest::FpgaLog() const
{
    std::stringstream text(m_Root.ReadFile("/sim/fpga.log"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(text, line))
        lines.push_back(line);
    return lines;
}

std::vector<SServoPacket> CEngineTest::Packets() const { return ReadServoPackets(m_Root.Path()); }

void SetConfigInt(const char* key, int value)
{
    GetSysParams()->InhibitSave(true, false);
    GetSysParams()->SetValue(key, SPT_INT5, &value);
}

void SetConfigFloat(const char* key, float value)
{
    GetSysParams()->InhibitSave(true, false);
    GetSysParams()->SetValue(key, SPT_FLOAT6, &value);
}

tagFIELDPARAMS FieldBlock(int flags, int rotation, int gap)
{
    tagFIELDPARAMS block = DefaultFieldParams();
    block.wFlags = static_cast<uint16_t>(flags);
    block.wRotation = static_cast<uint16_t>(rotation);
    block.wGap = static_cast<uint16_t>(gap);
    return block;
}

tagSERVOPACKET Vector(int x, int y, int power, int time)
{
    // MakeVectorPacket takes the time ahead of the position, unlike this function's own
    // parameters.
    return MakeVectorPacket(SERVO_CMD_VECTOR, time, x, y, power);
}
