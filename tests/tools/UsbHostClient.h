// The host's end of the USB stand-in: connects to sim/usb_main.sock and
// sim/usb_urgent.sock of a running program and exchanges packets with it.
// One packet the program receives is one read of at most 2000 bytes, so
// longer messages are sent in pieces; each packet from the program is one
// write of the program and comes back as it was sent (scrambled).
#pragma once

#include <string>

#include "HostClient.h"
#include "TempRoot.h"

class CUsbHostClient {
public:
    CUsbHostClient() = default;
    ~CUsbHostClient();

    // Both nodes; retries until the program has them open or the time is up.
    bool Connect(const CTempRoot& root, int timeoutMs);
    void Close();

    bool SendMain(const Bytes& message) { return Send(m_iMain, CHostClient::Scrambled(message)); }
    bool SendUrgent(const Bytes& message) { return Send(m_iUrgent, CHostClient::Scrambled(message)); }
    // Already scrambled bytes, e.g. part of a message.
    bool SendMainRaw(const Bytes& bytes) { return Send(m_iMain, bytes); }
    // One packet of at most 2000 bytes, without waiting: false when the
    // program's node takes no more now.
    bool SendUrgentNow(const Bytes& message);
    // The next packet of the node, as the program wrote it; false on time-out.
    bool ReceiveMain(Bytes* pPacket, int timeoutMs) { return Receive(m_iMain, pPacket, timeoutMs); }
    bool ReceiveUrgent(Bytes* pPacket, int timeoutMs) { return Receive(m_iUrgent, pPacket, timeoutMs); }

private:
    CUsbHostClient(const CUsbHostClient&) = delete;
    CUsbHostClient& operator=(const CUsbHostClient&) = delete;
    bool Send(int fd, const Bytes& bytes);
    bool Receive(int fd, Bytes* pPacket, int timeoutMs);

    int m_iMain = -1;
    int m_iUrgent = -1;
};

// The bytes of a head packet unscrambled (the channel mask works both ways).
inline Bytes Unscrambled(const Bytes& packet) { return CHostClient::Scrambled(packet); }
