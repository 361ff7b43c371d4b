// Stand-in of the USB device driver's two nodes, /dev/usb_main and
// /dev/usb_urgent. While a node is open it listens for the host on a
// SOCK_SEQPACKET socket, sim/usb_main.sock or sim/usb_urgent.sock, one host
// at a time. The program's descriptor is real, so select works on it: the
// host's connection while a host is there, otherwise an idle end on which
// reads give nothing and writes fail. One write of the program is one packet
// at the host and one host packet is one read (at most the read's size).
// Request 0xAE21: 0 and -1 answer 0, 1 answers the number in sim/usb.probe
// (0 when missing); every request is appended to sim/usb.log.
#pragma once

#include <memory>

#include "../Device.h"

class CUsbSim {
public:
    // nullptr when the node cannot listen (the open then fails).
    static std::unique_ptr<CDeviceStandIn> Open(const char* path, int flags);
};
