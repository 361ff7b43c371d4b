/*
 * Adapts the global Ethernet-serial client to the table of plain functions that
 * SetSerialClientHook takes. The functions look up g_pSerialEthernet at the call, so one constant
 * table serves whichever client was installed last.
 */
#include "SerialClientHook.h"

#include "MarkSessionLinks.h"
#include "SerialEthernet.h"

namespace {

int HookIsConnected() { return g_pSerialEthernet && g_pSerialEthernet->IsConnected() ? 1 : 0; }

int HookDisconnect()
{
    if (g_pSerialEthernet)
        g_pSerialEthernet->Disconnect();
    return 1;
}

int HookConnect(int timeoutMs)
{
    return g_pSerialEthernet && g_pSerialEthernet->Connect(timeoutMs) ? 1 : 0;
}

int HookReadMessage(CString* pText, int timeoutMs)
{
    return g_pSerialEthernet && g_pSerialEthernet->ReadMessage(pText, timeoutMs) ? 1 : 0;
}

const SSerialClientHook kHook = {HookIsConnected, HookDisconnect, HookConnect, HookReadMessage};

}  // namespace

void InstallSerialClientHook(CSerialEthernet* pClient)
{
    // The client pointer is set before the table is handed over.
    g_pSerialEthernet = pClient;
    SetSerialClientHook(pClient ? &kHook : nullptr);
}
