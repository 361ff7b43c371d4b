/*
 * Answers two interface requests by ioctl on the caller's socket, or on a desk head from the bind
 * setting and a log file, where the socket and the interface name are not used.
 */
#include "NetInterface.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>

#include "Platform.h"
#include "SysPath.h"

#ifdef TALVEX_HEAD
#include <linux/sockios.h>
#endif

int GetInterfaceAddress(int sock, const char* ifName, struct in_addr* pAddress)
{
    if (IsDeskHead())
        return inet_pton(AF_INET, GetBindAddress().c_str(), pAddress) == 1 ? 0 : -1;
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated; a longer name is
    // cut.
    strncpy(req.ifr_name, ifName, IFNAMSIZ - 1);
    req.ifr_addr.sa_family = AF_INET;
    if (ioctl(sock, SIOCGIFADDR, &req) != 0)
        return -1;
    *pAddress = reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr)->sin_addr;
    return 0;
}

int SetInterfaceClientIndicator(int sock, const char* ifName, int value)
{
    if (IsDeskHead()) {
        FILE* f = fopen(SimPath("eth.log").c_str(), "a");
        if (!f)
            return -1;
        fprintf(f, "SIOCETHTOOL %d %d\n", ETH_CLIENT_INDICATOR_COMMAND, value);
        fclose(f);
        return 0;
    }
#ifdef TALVEX_HEAD
    // The driver reaches this block through the pointer in ifr_data: command first, then value, so
    // {17, 1} for value 1.
    unsigned block[2] = {ETH_CLIENT_INDICATOR_COMMAND, static_cast<unsigned>(value)};
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, ifName, IFNAMSIZ - 1);
    req.ifr_data = reinterpret_cast<char*>(block);
    return ioctl(sock, SIOCETHTOOL, &req) == 0 ? 0 : -1;
#else
    (void)sock;
    (void)ifName;
    return -1;
#endif
}
