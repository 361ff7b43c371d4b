// The eth0 driver's two requests: the interface address and the client
// indicator. On the desk head the address is the loopback address the desk
// head binds (TALVEX_BIND), and the indicator is appended to sim/eth.log as
// "SIOCETHTOOL 17 <value>" instead of reaching a driver.
#pragma once

#include <netinet/in.h>

enum { ETH_CLIENT_INDICATOR_COMMAND = 17 };

// 0, or -1 when the request fails (the address is then left as it was).
int GetInterfaceAddress(int sock, const char* ifName, struct in_addr* pAddress);
// 0, or -1 when the request fails.
int SetInterfaceClientIndicator(int sock, const char* ifName, int value);
