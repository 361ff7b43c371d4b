// The real korvanecommserver "server modbus" on a temporary root, the fake
// marking program on its pipes, and the request builders the Modbus tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "BridgeProcess.h"
#include "FakeMarker.h"
#include "HostProtocol.h"
#include "ModbusPeer.h"
#include "WaitUntil.h"

// The marking program's answer to an update packet that carried nothing.
constexpr char kEmptyPacket[] = "8C CB 65 00 00000000 09000000";

class ModbusProgramTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        m_Root.MakeDir("/filestore");
        BeforeStart();
        m_pMarker.reset(new CFakeMarker(m_Root));
        m_pBridge.reset(new CBridgeProcess(m_Root, m_Address, {"server", "modbus"}));
        ASSERT_TRUE(m_pMarker->WaitForUrgent(2, kWaitMs)) << m_pBridge->Stderr();
        ASSERT_TRUE(m_pMarker->WaitForComIn(kWaitMs));
        m_nUrgent = 2;
    }
    // What a case lays out under the root before the bridge starts.
    virtual void BeforeStart() {}
    void TearDown() override
    {
        m_pMarker->Send(DataMessage(DATA_CODE_BRIDGE_QUIT, 0, 0));
        EXPECT_EQ(0, m_pBridge->WaitExit(kWaitMs)) << m_pBridge->Stderr();
        m_pBridge.reset();
        m_pMarker.reset();
    }
    // The next message on the urgent (or main) pipe, or empty.
    Bytes NextUrgent(int iMillis = kWaitMs)
    {
        if (!m_pMarker->WaitForUrgent(m_nUrgent + 1, iMillis))
            return {};
        return m_pMarker->Urgent()[m_nUrgent++];
    }
    Bytes NextMain(int iMillis = kWaitMs)
    {
        if (!m_pMarker->WaitForMain(m_nMain + 1, iMillis))
            return {};
        return m_pMarker->Main()[m_nMain++];
    }
    bool NothingSent(int iMillis = 200)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(iMillis));
        return m_pMarker->Urgent().size() == m_nUrgent && m_pMarker->Main().size() == m_nMain;
    }
    // The next message on either pipe, or empty.
    Bytes NextMessage(int iMillis = kWaitMs)
    {
        Bytes next;
        WaitUntil(
            [&] {
                if (m_pMarker->Urgent().size() > m_nUrgent)
                    next = m_pMarker->Urgent()[m_nUrgent++];
                else if (m_pMarker->Main().size() > m_nMain)
                    next = m_pMarker->Main()[m_nMain++];
                else
                    return false;
                return true;
            },
            std::chrono::milliseconds(iMillis));
        return next;
    }
    // Sub-command 17 with the total size, answered by the marking program.
    void StartUpdate(CModbusPeer& peer)
    {
        ASSERT_TRUE(peer.Send(UserRequest(1, 67, 17, 0, {0x00, 0x10, 0x00, 0x00})));
        ASSERT_EQ(Hex("8C CB 64 00 00100000 00000000"), NextMain());
        ASSERT_TRUE(m_pMarker->Send(Hex("8C CB 64 00 00100000 01000000")));
        ASSERT_EQ(Hex("0001 0000 0006 01 43 0011 00 00"), peer.Receive());
    }
    // Sends the request and returns the reply's bytes after the MBAP header.
    Bytes Ask(CModbusPeer& peer, const Bytes& request)
    {
        EXPECT_TRUE(peer.Send(request));
        Bytes reply = peer.Receive();
        EXPECT_GE(reply.size(), 7u) << "no reply to " << ToHex(request);
        if (reply.size() < 7)
            return {};
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), Bytes(reply.begin(), reply.begin() + 4));
        return Bytes(reply.begin() + 6, reply.end());
    }

    std::string m_Address = UniqueLoopbackAddress();
    std::unique_ptr<CFakeMarker> m_pMarker;
    std::unique_ptr<CBridgeProcess> m_pBridge;
    size_t m_nUrgent = 0;
    size_t m_nMain = 0;
};

inline Bytes Data(uint16_t code, uint32_t word1, uint32_t word2)
{
    Bytes m(DATA_HEADER_SIZE);
    EncodeDataHeader(m.data(), SDataHeader{code, word1, word2});
    return m;
}

inline Bytes ReadRequest(uint16_t transaction, int address, int count)
{
    return Request(transaction, 3, {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                                    static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)});
}

inline Bytes WriteRequest(uint16_t transaction, int address, int value)
{
    return Request(transaction, 6, {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                                    static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)});
}

inline Bytes WriteTextRequest(uint16_t transaction, int address, const std::string& text)
{
    Bytes values(text.begin(), text.end());
    const int count = static_cast<int>((values.size() + 1) / 2);
    values.resize(2 * count, 0);
    Bytes data = {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address), 0,
                  static_cast<unsigned char>(count), static_cast<unsigned char>(2 * count)};
    // Grown then filled: GCC 12 warns falsely on an insert into a 5-byte vector.
    data.resize(5 + values.size());
    std::copy(values.begin(), values.end(), data.begin() + 5);
    return Request(transaction, 16, data);
}

inline std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    return out;
}
