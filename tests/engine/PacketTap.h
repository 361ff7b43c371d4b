// A tap on the servo link's packet hand-over: every block the link gives the
// driver is also kept here, in order, and the stand-in still takes it. An
// optional hook runs before each block (to note what the FPGA saw by then).
#pragma once

#include <cstdint>
#include <vector>

#include "Device.h"
#include "MarkBuffer.h"
#include "ServoPacket.h"

class CPacketTap {
public:
    // Installed after the engine is built (the link sets the call when it opens).
    explicit CPacketTap(void (*pfnBeforeBlock)() = nullptr)
    {
        Packets().clear();
        BeforeBlock() = pfnBeforeBlock;
        g_pfnServoPackets = Take;
    }
    ~CPacketTap() { g_pfnServoPackets = DevRead; }

    static std::vector<tagSERVOPACKET>& Packets()
    {
        static std::vector<tagSERVOPACKET> packets;
        return packets;
    }

private:
    CPacketTap(const CPacketTap&) = delete;
    CPacketTap& operator=(const CPacketTap&) = delete;

    static void (*&BeforeBlock())()
    {
        static void (*hook)() = nullptr;
        return hook;
    }
    static ssize_t Take(int fd, void* buf, size_t n)
    {
        if (BeforeBlock())
            BeforeBlock()();
        const tagSERVOPACKET* p = static_cast<const tagSERVOPACKET*>(buf);
        Packets().insert(Packets().end(), p, p + n / sizeof(tagSERVOPACKET));
        return DevRead(fd, buf, n);
    }
};

// A marked stretch in counts: from the beam's position before a powered
// vector to where it ends.
struct SMarkedSegment {
    int iX0, iY0, iX1, iY1;
};

// The powered moves among packets [first, end) of the tap, starting from the
// beam at (x, y); powered dwells (no movement) are left out.
inline std::vector<SMarkedSegment> MarkedSegments(size_t first, int x, int y)
{
    std::vector<SMarkedSegment> marked;
    const std::vector<tagSERVOPACKET>& packets = CPacketTap::Packets();
    for (size_t i = first; i < packets.size(); ++i) {
        const tagSERVOPACKET& p = packets[i];
        if (!IsVectorPacket(p))
            continue;
        int nx = PacketX(p);
        int ny = PacketY(p);
        if (PacketPower(p) != 0 && (nx != x || ny != y))
            marked.push_back(SMarkedSegment{x, y, nx, ny});
        x = nx;
        y = ny;
    }
    return marked;
}
