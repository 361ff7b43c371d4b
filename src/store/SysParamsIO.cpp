// What the store keeps in step with the hardware: the FPGA I/O word, the
// FPGA's flags and the network share.
#include "SysParams.h"

#include <cerrno>

#include "Device.h"
#include "FpgaCodes.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "general.h"

namespace {

enum : unsigned long {
};

enum {
    IO_FASI_ENABLE = 0x01,
    IO_PWM_GATE = 0x02,
    IO_TICKLE_DISABLE = 0x04,
    IO_KEYBOARD_LOCK = 0x08,
    IO_TEMP_SENSOR = 0x20,
    IO_ABORT_INPUT = 0x40,
};

// The I/O word, or -1 when the handle is closed or the request fails: a
// failed answer is not a word to keep or write back.
int ReadIoWord()
{
    if (fdXil < 0)
        return -1;
    return DevIoctl(fdXil, FPGA_READ_IO_CONFIG, 0);
}

// Sets or clears bit in *pWord to follow bOn; true when it changed.
bool FollowSetting(int* pWord, int bit, int bOn)
{
    if ((bOn != 0) == ((*pWord & bit) != 0))
        return false;
    *pWord = bOn ? (*pWord | bit) : (*pWord & ~bit);
    return true;
}

}  // namespace

int CSysParams::ReadHardwareFlags()
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    int word = ReadIoWord();
    if (word < 0)
        return 0;
    SetRuntimeValue("TalFasiEnable", SPT_BOOL, (word & IO_FASI_ENABLE) ? 1 : 0);
    SetRuntimeValue("TalPwmGate", SPT_BOOL, (word & IO_PWM_GATE) ? 1 : 0);
    SetRuntimeValue("TalTickleDisable", SPT_BOOL, (word & IO_TICKLE_DISABLE) ? 1 : 0);
    return 1;
}

int CSysParams::ApplyIOSettings(bool bSwitchOnHeadReady)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    int word = ReadIoWord();
    if (word < 0) {
        // Before /dev/Xilinx is open there is nothing to apply yet.
        if (fdXil >= 0)
            LogError("Could not read the FPGA I/O settings, err:%d", errno);
        return 0;
    }
    int changed = 0;
    int value = 0;
    if (GetValue("EnableAbortInput", &value) != SYSPARAM_OK) {
        LogError("Error Getting AbortInputEnabled value!");
    } else if (FollowSetting(&word, IO_ABORT_INPUT, value)) {
        LogStdout("%s the Abort Input\n", value ? "Enabling" : "Disabling");
        changed = 1;
    }
    if (GetValue("KeyboardLocked", &value) != SYSPARAM_OK) {
        LogError("Error Getting KeyboardLocked value!");
        return 0;
    }
    if (FollowSetting(&word, IO_KEYBOARD_LOCK, value)) {
        LogStdout("%s the keyboard\n", value ? "Locking" : "Unlocking");
        changed = 1;
    }
    int tempSensor = 0;
    if (GetValue("TalTempSensor", &tempSensor) != SYSPARAM_OK) {
        LogError("Error Getting TalTempSensor value!");
        return 0;
    }
    int headReady = 0;
    if (GetValue("EnableHeadReadyOutput", &headReady) != SYSPARAM_OK) {
        if (g_bHeadReadyOutput) {
            SetHeadReadyOutput(fdXil, 0);
            g_bHeadReadyOutput = 0;
        }
        return 0;
    }
    headReady = headReady ? 1 : 0;
    if (headReady != g_bHeadReadyOutput) {
        // Off at once; on only when the caller is ready for it.
        if (g_bHeadReadyOutput || bSwitchOnHeadReady)
            SetHeadReadyOutput(fdXil, headReady);
        g_bHeadReadyOutput = headReady;
    }
    if (FollowSetting(&word, IO_TEMP_SENSOR, tempSensor)) {
        LogStdout("%s the temp sensor output\n", tempSensor ? "Setting" : "Clearing");
        changed = 1;
    }
    DevIoctl(fdXil, FPGA_WRITE_IO_CONFIG, word);
    return changed;
}

void CSysParams::ApplyNetworkShare(bool bForce)
{
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    CString server, share, password, user, domain;
    // A missing key, or the text "(null)", reads as no setting.
    GetValue("TalShareServer", server);
    GetValue("TalShareName", share);
    GetValue("TalSharePassword", password);
    GetValue("TalShareUser", user);
    GetValue("TalShareDomain", domain);
    int readOnly = 0;
    GetValue("TalShareReadOnly", &readOnly);
    if (bForce || !m_NetworkMount.IsSameShare(domain, share, server, user, password, readOnly)) {
        m_NetworkMount.SetShare(domain, share, server, user, password, readOnly);
        m_NetworkMount.Mount();
    }
    SetRuntimeValue("TalShareMounted", SPT_BOOL, m_NetworkMount.m_bMounted ? 1 : 0);
}
