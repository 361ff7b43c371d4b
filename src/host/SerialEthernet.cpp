/*
 * Defines the shared client pointer, null until InstallSerialClientHook sets it.
 */
#include "SerialEthernet.h"

CSerialEthernet* g_pSerialEthernet = nullptr;
