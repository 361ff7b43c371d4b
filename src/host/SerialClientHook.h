// The document library reaches the Ethernet-serial client through its hook.
#pragma once

class CSerialEthernet;

// Installs pClient as g_pSerialEthernet and as the serial-client hook of the
// auto text; null removes both.
void InstallSerialClientHook(CSerialEthernet* pClient);
