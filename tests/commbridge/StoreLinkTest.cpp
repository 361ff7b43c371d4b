// A symbolic link inside /filestore that leads outside it: the file
// operations a peer asks the bridge for refuse names through it, and a
// delete of the link itself still removes the link.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ModbusFixture.h"
#include "WaitUntil.h"

namespace {

// Builds a directory tree with a link out of the store, starts the bridge on it, and sends file
// requests over two protocols, Modbus and a text protocol framed by 0x02 and 0x03. Both fixtures
// lay the tree out before the bridge runs. Each test first tries names that pass through the link,
// then deletes the link itself, since the earlier steps need it in place. Replies are compared
// whole, and the disk is read afterwards because a refusal code alone would not show that nothing
// was touched.
void LayOutLink(const CTempRoot& root)
{
    root.MakeDir("/filestore");
    root.WriteFile("/filestore/a.mkh", "inside");
    root.WriteFile("/home/outside/victim", "outside");
    ASSERT_EQ(0, symlink("../home/outside", root.HostPath("/filestore/lnk").c_str()));
}

// Ends each name with a zero byte, the last one included: "lnk/victim" and "copied" give 11 + 7 =
// 18 bytes.
std::string Names(std::initializer_list<const char*> names)
{
    std::string data;
    for (const char* n : names)
        data += std::string(n) + '\0';
    return data;
}

class StoreLinkTest : public ModbusProgramTest {
protected:
    void BeforeStart() override { LayOutLink(m_Root); }
    bool IsLink(const std::string& path) const
    {
        // lstat looks at the link and not at its target, so a dangling link still counts; a
        // missing path gives false.
        struct stat st;
        return lstat(m_Root.HostPath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
};

TEST_F(StoreLinkTest, ModbusFileOperationsThroughTheLinkAreRefused)
{
    // Sub-functions 8 and 9 take two names, so each is tried with the link in the first name and
    // again in the second.
    struct SCase {
        int sub;
        std::string data;
        int code;
    } cases[] = {
        {2, Names({"lnk/victim"}), 40},
        {10, Names({"lnk/made"}), 42},
        {8, Names({"lnk/victim", "copied"}), 41},
        {8, Names({"a.mkh", "lnk/planted"}), 41},
        {9, Names({"lnk/victim", "moved"}), 41},
        {9, Names({"a.mkh", "lnk/planted"}), 41},
    };
    CModbusPeer peer(m_Address);
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.sub) + " " + c.data);
        // Byte 3 repeats the sub-function and byte 4 holds the error code, so sub-function 8 with
        // code 41 expects 01 43 00 08 29 00.
        Bytes want = Hex("01 43 0000 00 00");
        want[3] = static_cast<unsigned char>(c.sub);
        want[4] = static_cast<unsigned char>(c.code);
        EXPECT_EQ(want, Ask(peer, UserRequest(1, 67, static_cast<uint16_t>(c.sub), 0, Bytes(c.data.begin(), c.data.end()))));
    }
    EXPECT_EQ("outside", m_Root.ReadFile("/home/outside/victim"));
    EXPECT_FALSE(m_Root.Exists("/home/outside/made"));
    EXPECT_FALSE(m_Root.Exists("/home/outside/planted"));
    EXPECT_FALSE(m_Root.Exists("/filestore/copied"));
    EXPECT_FALSE(m_Root.Exists("/filestore/moved"));
    // Sub-function 9 named this file as its source, so it must survive the refused request.
    EXPECT_EQ("inside", m_Root.ReadFile("/filestore/a.mkh"));

    const std::string link = Names({"lnk"});
    // The same sub-function 2 that gave code 40 for lnk/victim now answers 0.
    EXPECT_EQ(Hex("01 43 0002 00 00"), Ask(peer, UserRequest(2, 67, 2, 0, Bytes(link.begin(), link.end()))));
    EXPECT_FALSE(IsLink("/filestore/lnk")) << "the link itself is removed";
    EXPECT_EQ("outside", m_Root.ReadFile("/home/outside/victim"));
}

class StoreLinkTextTest : public CTempRootTest {
protected:
    StoreLinkTextTest()
    {
        // The link and the marker come before the bridge process; m_Address is already set by its
        // member initializer.
        LayOutLink(m_Root);
        m_pMarker.reset(new CFakeMarker(m_Root));
        m_pBridge.reset(new CBridgeProcess(m_Root, m_Address, {"server", "smart"}));
    }
    // The frames the bridge sends back for one delete.
    std::string Delete(int sock, const std::string& name)
    {
        // Two frames go out in one send: for "lnk" that is 02 "-17" 03 and 02 "lnk" 03, 10 bytes.
        const std::string request = "\x02-17\x03\x02" + name + "\x03";
        EXPECT_EQ(static_cast<ssize_t>(request.size()), send(sock, request.data(), request.size(), MSG_NOSIGNAL));
        std::string got;
        // A reply may arrive in pieces, so bytes gather in got until the last one is 0x03. If that
        // never comes, the partial text is returned and the caller's comparison fails.
        WaitUntil([&] {
            char buf[64];
            const ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            return !got.empty() && got.back() == '\x03';
        });
        return got;
    }
    std::string m_Address = UniqueLoopbackAddress();
    std::unique_ptr<CFakeMarker> m_pMarker;
    // Declared after the marker, so it is destroyed first and the bridge goes before the marker
    // does.
    std::unique_ptr<CBridgeProcess> m_pBridge;
};

TEST_F(StoreLinkTextTest, ADeleteThroughTheLinkIsRefusedAndOfTheLinkRemovesIt)
{
    ASSERT_TRUE(m_pMarker->WaitForComIn(kWaitMs)) << m_pBridge->Stderr();
    const int sock = ConnectTo(m_Address, 35938, nullptr, kWaitMs);
    ASSERT_GE(sock, 0);
    EXPECT_EQ("\x02LFAIL\x03", Delete(sock, "lnk/victim"));
    EXPECT_EQ("outside", m_Root.ReadFile("/home/outside/victim"));
    // Sent on the same socket, so the refusal must also leave the connection usable.
    EXPECT_EQ("\x02LOK\x03", Delete(sock, "lnk"));
    EXPECT_FALSE(m_Root.Exists("/filestore/lnk"));
    EXPECT_EQ("outside", m_Root.ReadFile("/home/outside/victim"));
    close(sock);
}

}  // namespace
