// The Ethernet host server against hosts that misbehave, through the real
// talvexmarker over loopback: a host that stops reading, and one that leaves
// while the head is busy with an earlier message.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include "FileMessages.h"
#include "HostSessionTest.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// A write the host takes nothing of is given up after this.
const int kGiveUpMs = 5000;

class HostServerFaultsTest : public CHostSessionTest {
protected:
    void StartMarker() { Launch(false); }
};

// Every message up to the head's close is whole: none is cut and followed by
// the next, so the host's framing holds to the end.
TEST_F(HostServerFaultsTest, AHostThatStopsReadingIsClosedWithOnlyWholeMessagesSent)
{
    m_Root.WriteFile("/filestore/big.bin", std::string(200 * 1024, 'b'));
    m_Host.SetMainReceiveBuffer(4096);
    StartMarker();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_UPLOAD, 0, 0, 0, 0, Text("/big.bin"))));
    ASSERT_TRUE(WaitUntil([&] { return m_pMarker->Stderr().find("CEthernetServer::Write sent:") != std::string::npos; }))
        << "the uploads fill the host's buffer and a write is given up";

    // The give-up is over: the main channel no longer holds the write lock.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(AskSystemParam("ModbusUserFunction")) << "urgent request " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGiveUpMs))
        << "three urgent round trips wait for no further give-up";

    Bytes raw;
    ASSERT_TRUE(m_Host.ReceiveMainUntilClosed(&raw, kWaitMs)) << "the head closes the link it gave up";
    size_t at = 0;
    int messages = 0;
    while (at < raw.size()) {
        const Bytes rest(raw.begin() + static_cast<long>(at), raw.end());
        const Bytes header = CHostClient::Scrambled(Bytes(rest.begin(), rest.begin() + std::min<size_t>(12, rest.size())));
        ASSERT_GE(header.size(), 12u) << "a cut header at byte " << at;
        ASSERT_EQ(FILE_MAGIC_NUM, ReadU16(header, 0)) << "message " << messages << " at byte " << at;
        const uint32_t subtype = ReadU16(header, 2);
        ASSERT_TRUE(subtype == FILE_SUBTYPE_UPLOAD || subtype == FILE_SUBTYPE_MARKLOG_LINE) << subtype;
        const size_t length = CHostClient::HeadMessageLength(header);
        ASSERT_LE(length, rest.size()) << "message " << messages << " is cut";
        at += length;
        ++messages;
    }
    EXPECT_GT(messages, 0);
    EXPECT_TRUE(AskSystemParam("ModbusUserFunction")) << "the head serves on";
}

// The host leaves right after asking: a long listing keeps the parser busy,
// and the whole request behind it is still carried out.
TEST_F(HostServerFaultsTest, WholeMessagesOfADepartedHostAreParsedHoweverBusyTheHeadIs)
{
    m_Root.MakeDir("/filestore/many");
    for (int i = 0; i < 30000; ++i)
        std::ofstream(m_Root.HostPath("/filestore/many/f" + std::to_string(i)));
    StartMarker();
    Bytes both = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_DIRECTORY, 0, 0, 0, 0, Text("/many")));
    const Bytes mkdir = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/made")));
    both.insert(both.end(), mkdir.begin(), mkdir.end());
    // And the start of one more that never ends: it alone is dropped.
    const Bytes unfinished = CHostClient::Scrambled(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/never")));
    both.insert(both.end(), unfinished.begin(), unfinished.begin() + 24);
    ASSERT_TRUE(m_Host.SendMainRaw(both));
    m_Host.Close();
    EXPECT_TRUE(WaitUntil([&] { return m_Root.Exists("/filestore/made"); })) << m_pMarker->Stdout();
    EXPECT_TRUE(WaitUntil([&] {
        return m_pMarker->Stdout().find("Dropped 24 bytes of an incomplete host message") != std::string::npos;
    })) << m_pMarker->Stdout();

    // The next host is framed afresh.
    CHostClient next;
    ASSERT_TRUE(next.Connect(m_pMarker->Address(), kWaitMs));
    ASSERT_TRUE(next.SendMain(FileMessage(FILE_SUBTYPE_MKDIR, 0, 0, 0, 0, Text("/after"))));
    EXPECT_TRUE(WaitUntil([&] { return m_Root.Exists("/filestore/after"); }));
    EXPECT_FALSE(m_Root.Exists("/filestore/never"));
}

}  // namespace
