// The USB server in this process against the USB stand-in: what reaches the
// driver when it stops, and that a reply leaves the caller's buffer alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CCircBuffer.h"
#include "HostLink.h"
#include "ProgramFlags.h"
#include "SysPath.h"
#include "TempRoot.h"
#include "USBServer.h"
#include "UsbHostClient.h"
#include "WaitUntil.h"

namespace {

class USBServerTest : public CTempRootTest {
protected:
    void TearDown() override { ClearProgramFlags(PROGFLAG_SERVO_FATAL); }
    std::string UsbLog() const { return ReadHostFile(m_Root.SimFile("usb.log")); }

    CCircBuffer m_Ring{HOST_RING_BYTES, SEMKEY_ARBITER_RING};
};

TEST_F(USBServerTest, StoppingAfterAFatalServoErrorTellsTheDriver)
{
    for (bool fatal : {false, true}) {
        SCOPED_TRACE(fatal ? "fatal" : "healthy");
        SysRemove("/sim/usb.log");
        if (fatal)
            SetProgramFlags(PROGFLAG_SERVO_FATAL);
        CUSBServer usb;
        usb.m_pVecBuffer = &m_Ring;
        ASSERT_TRUE(usb.StartServer());
        usb.StopServer();
        EXPECT_EQ(fatal ? "0xAE21 -1\n" : "", UsbLog());
        EXPECT_FALSE(usb.CloseDevices()) << "both nodes were closed";
    }
}

TEST_F(USBServerTest, RepliesWaitForTheHostAndLeaveTheCallersBufferAsItWas)
{
    CUSBServer usb;
    usb.m_pVecBuffer = &m_Ring;
    ASSERT_TRUE(usb.StartServer());
    CUsbHostClient host;
    ASSERT_TRUE(host.Connect(m_Root, kWaitMs));
    unsigned char reply[64];
    for (int i = 0; i < 64; ++i)
        reply[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(0, usb.Write(reply, 64, 0)) << "the link is down until the host sends";

    ASSERT_TRUE(host.SendMain(Bytes(8, 0)));
    // The link is up from the first byte read, just before it is stored.
    ASSERT_TRUE(WaitUntil([&] { return usb.IsLinkUp() && m_Ring.GetCount() >= 8; }));
    EXPECT_EQ(8, m_Ring.GetCount()) << "the host's bytes are in the ring";
    for (int length : {64, 63}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(length == 64 ? 72 : 63, usb.Write(reply, length, 0));
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(i, reply[i]);
        Bytes packet;
        ASSERT_TRUE(host.ReceiveMain(&packet, kWaitMs));
        const Bytes plain = Unscrambled(packet);
        EXPECT_EQ(Bytes(reply, reply + length), Bytes(plain.begin(), plain.begin() + length));
    }
}

}  // namespace
