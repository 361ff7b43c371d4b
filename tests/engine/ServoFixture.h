// What the servo-link tests share: a head on a fresh root with the FPGA
// open, configuration files with a valid check line, and the FPGA log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <vector>

#include "Device.h"
#include "Platform.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "SysPath.h"
#include "TempRoot.h"

// Writes /home/talvex.config from key lines ("Key=Value\n" ...) under a check line.
inline void WriteConfig(const CTempRoot& root, const std::string& keyLines)
{
    std::string text = "#0x00000000#Config file for talvex, with CRC check\n" + keyLines;
    CSysParams::WriteCRC(&text[0], static_cast<int>(text.size()));
    root.WriteFile("/home/talvex.config", text);
}

inline std::vector<std::string> ReadLines(const std::string& hostPath)
{
    std::stringstream text(ReadHostFile(hostPath));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(text, line))
        lines.push_back(line);
    return lines;
}

// A head on its own root; bArm takes the target paths against the stand-ins.
class CServoHeadTest : public CTempRootTest {
protected:
    void StartHead(bool bArm)
    {
        if (bArm)
            setenv("TALVEX_PLATFORM", "arm", 1);
        else
            unsetenv("TALVEX_PLATFORM");
        ReloadPlatformSettings();
        g_Platform = PlatformFromMachineName(GetMachineName().c_str());
        fdXil = DevOpen("/dev/Xilinx", O_RDWR);
        ASSERT_GE(fdXil, 0);
    }
    void TearDown() override
    {
        if (fdXil >= 0)
            DevClose(fdXil);
        fdXil = -1;
        unsetenv("TALVEX_PLATFORM");
        g_Platform = 0;
        g_Quit = 0;
        g_ProgramFlags = 0;
        ResetSysParams();
    }
    std::vector<std::string> FpgaLog() const { return ReadLines(m_Root.SimFile("fpga.log")); }
};
