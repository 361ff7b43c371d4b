// The bridge's command line and the keys it reads straight from the
// configuration file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "BridgeConfig.h"
#include "Log.h"
#include "TempRoot.h"

namespace {

// Table-driven checks call the bridge's argument parser, its config address reader and its peer
// access check directly, with no bridge process running. The address tests go through a
// configuration file in a temporary root, while the access test hands its text straight to the
// parser as a string. Rows and steps reuse one file or one result object, so each read also has to
// replace what the step before it left.
struct ArgsCase {
    std::vector<const char*> words;
    int iMode;
    int bServer;
    unsigned short uPort;
    int bWeb;
};

TEST(BridgeArguments, WordsChooseModeRoleAndPort)
{
    // An unknown or missing first word counts as server, so "other smart" expects port 35938. A
    // client gets 7962 even when its second word selects no mode.
    const ArgsCase cases[] = {
        {{"server", "smart"}, BRIDGE_MODE_SMART_SERVER, 1, 35938, 0},
        {{"client", "smart"}, BRIDGE_MODE_SMART_CLIENT, 0, 7962, 0},
        {{"server", "modbus"}, BRIDGE_MODE_MODBUS, 1, 0, 0},
        {{"client", "modbus"}, BRIDGE_MODE_MODBUS, 0, 7962, 0},
        {{"server", "web"}, BRIDGE_MODE_MODBUS, 1, 0, 1},
        {{"client", "web"}, BRIDGE_MODE_MODBUS, 0, 7962, 1},
        {{"other", "smart"}, BRIDGE_MODE_SMART_SERVER, 1, 35938, 0},
        {{"server"}, BRIDGE_MODE_NONE, 1, 0, 0},
        {{"client", "serial"}, BRIDGE_MODE_NONE, 0, 7962, 0},
        {{}, BRIDGE_MODE_NONE, 1, 0, 0},
    };
    for (const ArgsCase& c : cases) {
        std::vector<const char*> argv = {"korvanecommserver"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // The vector has no closing null entry, so its size decides whether argv[1] and argv[2]
        // may be read.
        SCOPED_TRACE(argv.size() > 1 ? std::string(argv[1]) + " " + (argv.size() > 2 ? argv[2] : "") : "no words");
        SBridgeArgs args;
        ParseBridgeArguments(static_cast<int>(argv.size()), argv.data(), &args);
        EXPECT_EQ(c.iMode, args.iMode);
        EXPECT_EQ(c.bServer, args.bServer);
        EXPECT_EQ(c.uPort, args.uPort);
        EXPECT_EQ(c.bWeb, args.bWeb);
    }
}

class BridgeConfigTest : public CTempRootTest {};

struct ConfigCase {
    const char* name;
    std::string file;
    int which;
    BOOL bFound;
    std::string value;
};

TEST_F(BridgeConfigTest, AddressIsTheRawValueAfterTheKey)
{
    // The value starts after the first equals sign that follows the key, not right after the key:
    // "CRC TalIpAddress x=1" gives "1". Only a line feed or the end of the file ends it, so a
    // carriage return stays.
    const ConfigCase cases[] = {
        {"plain", "X=1\n\tSmartSerialClient=10.1.2.3\nY=2\n", CONFIG_SMART_CLIENT, TRUE, "10.1.2.3"},
        {"carriage return kept", "\tSmartSerialClient=10.1.2.3\r\nY=2\r\n", CONFIG_SMART_CLIENT, TRUE, "10.1.2.3\r"},
        {"last line without line feed", "A=1\nTalIpAddress=192.168.0.7", CONFIG_OWN_ADDRESS, TRUE, "192.168.0.7"},
        {"first occurrence anywhere", "#TalIpAddress=old\nTalIpAddress=new\n", CONFIG_OWN_ADDRESS, TRUE, "old"},
        {"inside the crc line too", "CRC TalIpAddress x=1\n", CONFIG_OWN_ADDRESS, TRUE, "1"},
        {"empty value", "TalIpAddress=\nA=1\n", CONFIG_OWN_ADDRESS, TRUE, ""},
        {"missing", "A=1\n", CONFIG_SMART_CLIENT, FALSE, "kept"},
        {"key without equals", "SmartSerialClient", CONFIG_SMART_CLIENT, FALSE, "kept"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Root.WriteFile("/home/talvex.config", c.file);
        // The seed text shows whether a failed read left the target alone.
        CString value("kept");
        EXPECT_EQ(c.bFound, ReadConfigAddress(&value, c.which));
        // Building the string with its length compares every byte, and the null check matters
        // because std::string must not be built from a null pointer.
        EXPECT_EQ(c.value, std::string(value.m_pData ? value.m_pData : "", value.m_iLength));
    }
}

TEST_F(BridgeConfigTest, MissingOrEmptyFileSaysSoAndLeavesTheTarget)
{
    CLogCapture capture;
    CString value("kept");
    EXPECT_FALSE(ReadConfigAddress(&value, CONFIG_OWN_ADDRESS));
    EXPECT_TRUE(capture.Contains(
        "KorComm Could not open /home/talvex.config to read system parameters, using defaults\n", LOGTO_STDOUT));
    m_Root.WriteFile("/home/talvex.config", "");
    EXPECT_FALSE(ReadConfigAddress(&value, CONFIG_OWN_ADDRESS));
    EXPECT_TRUE(capture.Contains("KorComm: /home/talvex.config is empty!, using defaults\n", LOGTO_STDOUT));
    // One comparison at the end covers both failed reads.
    EXPECT_EQ(0, value.Compare("kept"));
}

// The result is in network byte order, and the text must be a valid dotted address.
unsigned Ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST_F(BridgeConfigTest, AccessFollowsSecurityRangesAndTheOwnAddress)
{
    const std::string file =
        "\tTalIpAddress=192.168.1.99\r\n\tTalUseSecurity=1\r\n\tTalIpRange0=192.168.1.10/192.168.1.20\r\n"
        "\tTalIpRange1=10.0.0.1/10.0.0.9\r\n";
    SBridgeAccess access;
    ReadBridgeAccess(CString(file.c_str()), &access);
    EXPECT_TRUE(access.bUseSecurity);
    EXPECT_EQ(2, access.nRanges);
    EXPECT_TRUE(IsAllowedPeer(access, Ip("192.168.1.15")));
    EXPECT_TRUE(IsAllowedPeer(access, Ip("10.0.0.9")));
    EXPECT_FALSE(IsAllowedPeer(access, Ip("192.168.1.21")));
    // This address lies in neither range and passes only as TalIpAddress.
    EXPECT_TRUE(IsAllowedPeer(access, Ip("192.168.1.99"))) << "the head itself";

    ReadBridgeAccess(CString("TalUseSecurity=1\nTalIpRange1=10.0.0.1/10.0.0.9\n"), &access);
    EXPECT_EQ(0, access.nRanges) << "reading stops at the first missing range";
    EXPECT_FALSE(IsAllowedPeer(access, Ip("10.0.0.2")));

    // With security off, having no ranges admits the peer instead of refusing it.
    ReadBridgeAccess(CString("TalUseSecurity=0\n"), &access);
    EXPECT_TRUE(IsAllowedPeer(access, Ip("172.16.0.1")));
}

}  // namespace
