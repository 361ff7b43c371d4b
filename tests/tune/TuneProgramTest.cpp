// The real talvextune on a temporary desk root, driven over loopback as the
// service application does: its replies on the urgent port, the servo's
// writes at the stand-in, the potentiometer, and the boot environment as
// the boot loader's own tools make and read it.
#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "BootEnvironment.h"
#include "FullDisk.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkerProcess.h"
#include "RunCapture.h"
#include "SyscallCut.h"
#include "TempRoot.h"
#include "UsbHostClient.h"
#include "WaitUntil.h"

#ifndef TALVEX_TUNE_PATH
#define TALVEX_TUNE_PATH "talvextune"
#endif

namespace {

Bytes Reply12(uint16_t code, uint32_t result, uint32_t extra)
{
    Bytes m;
    AppendU16(&m, DATA_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU32(&m, result);
    AppendU32(&m, extra);
    return m;
}

std::vector<Bytes> ServoWrites(const std::string& log)
{
    std::vector<Bytes> writes;
    size_t pos = 0;
    while ((pos = log.find("write ", pos)) != std::string::npos) {
        size_t space = log.find(' ', pos + 6);
        size_t end = log.find('\n', space);
        std::string hex = log.substr(space + 1, end - space - 1);
        Bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        writes.push_back(b);
        pos = end;
    }
    return writes;
}

// A request of a host and the answer it must get.
struct SAsk {
    const char* name;
    Bytes request;
    Bytes answer;
};

class TuneProgramTest : public CTempRootTest {
protected:
    TuneProgramTest() : m_Tune(m_Root, true)
    {
        m_Tune.SetProgram(TALVEX_TUNE_PATH);
        m_Root.WriteFile("/home/TalvexTune.ldr", std::string(3000, '\x5A'));
        for (const char* script : {"/home/startup", "/etc/init.d/rcS", "/etc/netstart"}) {
            m_Root.MakeDir(std::string(script).substr(0, std::string(script).rfind('/')));
            m_Root.WriteFile(script, "#!/bin/sh\n# Version: 3.90\n");
        }
    }

    void SetUp() override
    {
        if (!HaveTool("mkenvimage") || !HaveTool("fw_printenv"))
            GTEST_SKIP() << "u-boot-tools and libubootenv-tool are installed by scripts/dev/setup.sh";
    }

    void TearDown() override
    {
        m_Client.Close();
        m_Tune.Stop(SIGKILL, kWaitMs);
    }

    // The block as the boot loader's own image maker builds it.
    void WriteEnvironment(const std::vector<std::string>& pairs) const
    {
        const std::string why = WriteBootEnvironment(m_Root, pairs);
        ASSERT_EQ("", why);
    }

    // Tuning values, and the keys a serial write replaces.
    void WriteSerialEnvironment() const
    {
        std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
        pairs.push_back("serialnum=OLD");
        pairs.push_back("ethaddr=00:11:22:33:44:55");
        WriteEnvironment(pairs);
    }

    std::string Image() const { return m_Root.ReadFile("/sim/mtd0"); }

    std::vector<std::string> StoredPairs() const
    {
        std::string block = Image().substr(kEnvOffset + 4, kBlock - 4);
        std::vector<std::string> pairs;
        for (size_t pos = 0; pos < block.size() && block[pos];) {
            size_t end = block.find('\0', pos);
            pairs.push_back(block.substr(pos, end - pos));
            pos = end + 1;
        }
        return pairs;
    }

    std::string PrintEnv(int* pStatus) const { return PrintBootEnvironment(m_Root, pStatus); }

    void StartEthernet(const std::vector<std::string>& args = {"ethernet"})
    {
        ASSERT_TRUE(m_Tune.Start(args));
        ConnectHost();
    }

    void ConnectHost()
    {
        ASSERT_TRUE(m_Client.Connect(m_Tune.Address(), kWaitMs)) << m_Tune.Stderr();
        // The first status frame shows the urgent port took us: replies
        // written before that have no one to go to.
        Bytes frame;
        ASSERT_TRUE(m_Client.ReceiveUrgent(&frame, kWaitMs)) << m_Tune.Stderr();
    }

    Bytes Ask(const Bytes& message)
    {
        Bytes reply;
        EXPECT_TRUE(m_Client.SendMain(message));
        EXPECT_TRUE(m_Client.ReceiveUrgentReply(&reply, kWaitMs)) << m_Tune.Stderr();
        return reply;
    }

    // No reply within a while, on either channel.
    void ExpectSilence(int ms)
    {
        Bytes reply;
        EXPECT_FALSE(m_Client.ReceiveUrgentReply(&reply, ms));
        EXPECT_FALSE(m_Client.ReceiveMain(&reply, 1));
    }

    std::string ServoLog() const { return m_Root.ReadFile("/sim/servo.log"); }

    void Restart()
    {
        m_Client.Close();
        m_Tune.Stop(SIGKILL, kWaitMs);
    }

    // The block's data bytes changed after its check was made.
    void TearBlock() const
    {
        std::string image = Image();
        image.replace(kEnvOffset + 300, 40, std::string(40, '\xAA'));
        m_Root.WriteFile("/sim/mtd0", image);
    }

    CMarkerProcess m_Tune;
    CHostClient m_Client;
};

TEST_F(TuneProgramTest, StatusFramesVersionAndTheBootedTuningImage)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    StartEthernet();
    const Bytes status = {0x73, 0x34, 0x19, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0};
    // Every 500 ms: from a moment the test takes itself, no more frames
    // than the period allows (one may have left just before it).
    Bytes frame;
    while (m_Client.ReceiveUrgent(&frame, 1)) {
    }
    const auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(m_Client.ReceiveUrgent(&frame, kWaitMs));
        EXPECT_EQ(status, frame);
    }
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    EXPECT_LE(4, span / 500 + 2) << span << " ms";

    EXPECT_EQ(Reply12(ENTITY_FIRMWARE_VERSION, 390, 0), Ask(Entity(ENTITY_FIRMWARE_VERSION)));
    ExpectSilence(300);

    EXPECT_NE(std::string::npos, m_Tune.Stdout().find("Talvextune-ARM Version: 3.90"));
    EXPECT_EQ(std::to_string(m_Tune.Pid()), m_Root.ReadFile("/var/run/talvexmarker.pid"));
    // The tuning image went to the DSP, which was left running it.
    EXPECT_EQ(m_Root.ReadFile("/home/TalvexTune.ldr").size(), m_Root.ReadFile("/sim/servo.dsp").size());
    EXPECT_NE(std::string::npos, ServoLog().find("image 3000"));
    EXPECT_EQ(std::string::npos, ServoLog().find("ioctl 0x8004AF08")) << "the servo was stopped on release";
}

// Without "ethernet" the tuning program serves the USB link; its status
// frames there carry its own program id.
TEST_F(TuneProgramTest, OverUsbTheStatusFramesCarryTheTuningProgramId)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    ASSERT_TRUE(m_Tune.Start({}));
    CUsbHostClient usb;
    ASSERT_TRUE(usb.Connect(m_Root, kWaitMs)) << m_Tune.Stderr();
    bool sawStatus = false;
    bool sawVersion = false;
    bool asked = false;
    // The host keeps the link up as a host does, with bytes on the urgent
    // node, which the tuning program reads and drops. The request goes once
    // a status frame has shown that the urgent node took the host: a reply
    // written before that has nowhere to go.
    auto keepAlive = std::chrono::steady_clock::now();
    WaitUntil([&] {
        if (std::chrono::steady_clock::now() >= keepAlive) {
            EXPECT_TRUE(usb.SendUrgent(Bytes(8, 0)));
            keepAlive = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        }
        if (sawStatus && !asked)
            asked = usb.SendMain(Entity(ENTITY_FIRMWARE_VERSION));
        Bytes packet;
        while (usb.ReceiveUrgent(&packet, 20)) {
            const Bytes m = Unscrambled(packet);
            if (ReadU16(m, 2) == DATA_CODE_HEAD_STATUS) {
                EXPECT_EQ(Reply12(DATA_CODE_HEAD_STATUS, 4, 8863), m);
                sawStatus = true;
            } else {
                EXPECT_EQ(Reply12(ENTITY_FIRMWARE_VERSION, 390, 0), m);
                sawVersion = true;
            }
        }
        return sawStatus && sawVersion;
    });
    EXPECT_TRUE(sawStatus);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(sawVersion) << m_Tune.Stdout() << m_Tune.Stderr();
}

TEST_F(TuneProgramTest, ScalingIsStoredSetAndReadBack)
{
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("scalingX=127");
    pairs.push_back("scalingY=127");
    WriteEnvironment(pairs);
    StartEthernet();
    EXPECT_EQ(Reply12(ENTITY_SCALE, 1, 0), Ask(Entity(ENTITY_SCALE, {0xC8, 0x55, 0x64, 0xAA})));
    EXPECT_EQ("200 100\n", m_Root.ReadFile("/sim/pot"));
    int status = -1;
    std::string env = PrintEnv(&status);
    EXPECT_EQ(0, status) << env;
    EXPECT_NE(std::string::npos, env.find("scalingX=200\n")) << env;
    EXPECT_NE(std::string::npos, env.find("scalingY=100\n")) << env;
    EXPECT_EQ(Bytes({0x73, 0x34, 0x44, 0x00, 0xC8, 0, 0, 0, 0x64, 0, 0, 0}), Ask(Entity(ENTITY_READ_SCALE)));
}

TEST_F(TuneProgramTest, ReadScalingWithoutKeysAnswersMissing)
{
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("scalingY=90");
    WriteEnvironment(pairs);
    StartEthernet();
    EXPECT_EQ(Reply12(ENTITY_READ_SCALE, 32768, 32768), Ask(Entity(ENTITY_READ_SCALE)));
    EXPECT_TRUE(m_Tune.WaitForOutput("No x scaling factor in Flash! Bad Environment", kWaitMs));
}

TEST_F(TuneProgramTest, TuneEntitiesDriveOnlyTheServo)
{
    struct SCase {
        uint16_t type;
        bool scalingInFlash;
        uint8_t gainType;
    } cases[] = {
        {ENTITY_TUNE, true, 'X'},
        {ENTITY_TUNE_WW, true, 0x5C},
        {ENTITY_TUNE, false, 'X'},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
        if (c.scalingInFlash) {
            pairs.push_back("scalingX=200");
            pairs.push_back("scalingY=100");
        }
        WriteEnvironment(pairs);
        m_Root.WriteFile("/sim/servo.log", "");
        remove(m_Root.SimFile("pot").c_str());
        const std::string image = Image();
        StartEthernet();
        std::vector<float> defaults(kDefaults, kDefaults + 28);
        EXPECT_EQ(Reply12(c.type, 1, 0), Ask(Entity(c.type, Floats(defaults))));
        std::vector<Bytes> writes = ServoWrites(ServoLog());
        ASSERT_EQ(1u, writes.size());
        ASSERT_EQ(224u, writes[0].size());
        for (int r = 0; r < 28; ++r)
            EXPECT_EQ(r < 20 ? 'P' : c.gainType, writes[0][8 * r + 1]) << "record " << r;
        EXPECT_TRUE(image == Image()) << "the flash changed";
        // The potentiometer gets the stored scaling, or nothing at all.
        EXPECT_EQ(c.scalingInFlash ? "200 100\n" : "", m_Root.ReadFile("/sim/pot"));
        m_Client.Close();
        m_Tune.Stop(SIGKILL, kWaitMs);
    }
}

TEST_F(TuneProgramTest, OneValueOutOfRangeSendsNothing)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    StartEthernet();
    std::vector<float> values(kDefaults, kDefaults + 28);
    values[14 + 12] = 1.5f;  // a Y gain above 1
    EXPECT_EQ(Reply12(ENTITY_TUNE, 0, 0), Ask(Entity(ENTITY_TUNE, Floats(values))));
    EXPECT_TRUE(ServoWrites(ServoLog()).empty());
}

TEST_F(TuneProgramTest, CommitStoresEveryTuningKeyAndKeepsTheRest)
{
    WriteEnvironment(TuningEnvironment(std::vector<float>(kDefaults, kDefaults + 28)));
    StartEthernet();
    const std::vector<float> values = DistinctValues();
    EXPECT_EQ(Reply12(ENTITY_TUNE_COMMIT, 1, 0), Ask(Entity(ENTITY_TUNE_COMMIT, Floats(values))));
    EXPECT_TRUE(m_Tune.WaitForOutput("Saving Params to Flash:Successful", kWaitMs));
    EXPECT_EQ(TuningEnvironment(values), StoredPairs());
    int status = -1;
    std::string env = PrintEnv(&status);
    EXPECT_EQ(0, status) << env;
    EXPECT_NE(std::string::npos, env.find("5zz=" + Fixed5(values[5]) + "\n"));
    EXPECT_NE(std::string::npos, env.find("12zz=" + Fixed5(values[14 + 2]) + "\n"));
    EXPECT_NE(std::string::npos, env.find("21zz=" + Fixed5(values[11]) + "\n"));
    EXPECT_NE(std::string::npos, env.find("25zz=" + Fixed5(values[14 + 11]) + "\n"));

    Bytes reply = Ask(Entity(ENTITY_READ_TUNING));
    ASSERT_EQ(124u, reply.size());
    EXPECT_EQ(112u, ReadU32(reply, 4));
    for (int i = 0; i < 28; ++i) {
        uint32_t bits = ReadU32(reply, 12 + 4 * static_cast<size_t>(i));
        float v;
        memcpy(&v, &bits, sizeof(v));
        EXPECT_EQ(Fixed5(values[i]), Fixed5(v)) << "value " << i;
    }
}

TEST_F(TuneProgramTest, SerialNumberAndMacAreStoredAndReadBack)
{
    WriteSerialEnvironment();
    StartEthernet();
    const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(Reply12(ENTITY_SERIAL_MAC, 1, 0), Ask(Entity(ENTITY_SERIAL_MAC, SerialMac("SN12345678", mac))));
    EXPECT_TRUE(m_Tune.WaitForOutput("received a serial of SN12345678 and a MAC of 00:1a:2b:3c:4d:5e", kWaitMs));
    int status = -1;
    std::string env = PrintEnv(&status);
    EXPECT_EQ(0, status) << env;
    EXPECT_NE(std::string::npos, env.find("serialnum=SN12345678\n")) << env;
    EXPECT_NE(std::string::npos, env.find("ethaddr=00:1a:2b:3c:4d:5e\n")) << env;

    Bytes expected = Reply12(ENTITY_READ_SERIAL_MAC, 16, 1);
    Bytes payload = SerialMac("SN12345678", mac);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(expected, Ask(Entity(ENTITY_READ_SERIAL_MAC)));
}

TEST_F(TuneProgramTest, ReadSerialWithoutTheKeyAnswersExtraZero)
{
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("ethaddr=00:11:22:33:44:55");
    WriteEnvironment(pairs);
    StartEthernet();
    Bytes reply = Ask(Entity(ENTITY_READ_SERIAL_MAC));
    ASSERT_EQ(28u, reply.size());
    EXPECT_EQ(0u, ReadU32(reply, 8));
    EXPECT_EQ(Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), Bytes(reply.begin() + 22, reply.end()));
}

// A block that a cut tore mid-write (its check no longer matching) is never
// taken: the copy kept before the last write comes back, and without a copy
// nothing is written over the torn block.
TEST_F(TuneProgramTest, ATornBootBlockIsReplacedByItsGoodCopy)
{
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("serialnum=OLD");
    pairs.push_back("ethaddr=00:11:22:33:44:55");
    WriteEnvironment(pairs);
    const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const auto tear = [this] {
        std::string image = Image();
        image.replace(kEnvOffset + 300, 40, std::string(40, '\xAA'));
        m_Root.WriteFile("/sim/mtd0", image);
    };

    // Without a copy the torn block stays as it is.
    tear();
    const std::string torn = Image();
    StartEthernet();
    EXPECT_EQ(Reply12(ENTITY_SERIAL_MAC, 0, 0), Ask(Entity(ENTITY_SERIAL_MAC, SerialMac("SN1", mac))));
    EXPECT_TRUE(torn == Image()) << "no fresh check over torn contents";
    EXPECT_NE(std::string::npos, m_Tune.Stderr().find("Bad CRC on the boot environment"));
    m_Client.Close();
    m_Tune.Stop(SIGKILL, 5000);

    // A write keeps the good block first; the next block torn, the copy returns.
    WriteEnvironment(pairs);
    StartEthernet();
    EXPECT_EQ(Reply12(ENTITY_SERIAL_MAC, 1, 0), Ask(Entity(ENTITY_SERIAL_MAC, SerialMac("SN12345678", mac))));
    EXPECT_TRUE(m_Tune.WaitForOutput("received a serial of SN12345678", 2000));
    m_Client.Close();
    m_Tune.Stop(SIGKILL, 5000);
    tear();
    StartEthernet();
    int status = -1;
    std::string env = PrintEnv(&status);
    EXPECT_EQ(0, status) << env;
    EXPECT_NE(std::string::npos, env.find("serialnum=OLD\n")) << env;
    EXPECT_NE(std::string::npos, env.find("ethaddr=00:11:22:33:44:55\n")) << env;
    EXPECT_EQ(pairs, StoredPairs());
}

// Without its good copy a block torn by the write would go back to an older
// one: a write whose copy cannot be kept (a full /home) writes nothing.
TEST_F(TuneProgramTest, AFlashWriteWhoseCopyCannotBeKeptWritesNothing)
{
    CFullDisk disk;
    std::string why;
    if (!disk.Mount(m_Root.HostPath("/home"), 1 << 20, &why))
        GTEST_SKIP() << why;
    // The mount hides what the fixture laid out in /home.
    m_Tune.PrepareRoot();
    m_Root.WriteFile("/home/TalvexTune.ldr", std::string(3000, '\x5A'));
    WriteSerialEnvironment();
    StartEthernet();
    EXPECT_EQ(Reply12(ENTITY_SERIAL_MAC, 1, 0), Ask(Entity(ENTITY_SERIAL_MAC, SerialMac("SN1", Bytes(6, 2)))));
    const std::string image = Image();
    const std::string copy = m_Root.ReadFile("/home/bootenv.good");
    ASSERT_EQ(static_cast<size_t>(kBlock), copy.size());

    ASSERT_TRUE(disk.Fill());
    EXPECT_EQ(Reply12(ENTITY_SERIAL_MAC, 0, 0), Ask(Entity(ENTITY_SERIAL_MAC, SerialMac("SN2", Bytes(6, 4)))));
    EXPECT_TRUE(image == Image()) << "the flash is not written";
    int status = -1;
    const std::string env = PrintEnv(&status);
    EXPECT_EQ(0, status) << env;
    EXPECT_NE(std::string::npos, env.find("serialnum=SN1\n")) << env;
    EXPECT_EQ(copy, m_Root.ReadFile("/home/bootenv.good"));
    EXPECT_EQ(0, m_Root.CountTemporaries("/home"));
    EXPECT_NE(std::string::npos,
              m_Tune.Stderr().find("Could not keep a copy of the boot environment in /home/bootenv.good: No space "
                                   "left on device"))
        << m_Tune.Stderr();
}

// Refused writes leave the flash byte for byte.
TEST_F(TuneProgramTest, RefusedWritesAnswerZeroAndKeepTheFlash)
{
    struct SCase {
        const char* what;
        bool soundEnvironment;
        uint16_t type;
        Bytes payload;
    } cases[] = {
        {"serial with a space", true, ENTITY_SERIAL_MAC, SerialMac("SN 1234", Bytes(6, 2))},
        {"serial with a ;", true, ENTITY_SERIAL_MAC, SerialMac("SN;reset", Bytes(6, 2))},
        {"serial with a $", true, ENTITY_SERIAL_MAC, SerialMac("${x}", Bytes(6, 2))},
        {"serial with a \\", true, ENTITY_SERIAL_MAC, SerialMac("a\\b", Bytes(6, 2))},
        {"serial with a quote", true, ENTITY_SERIAL_MAC, SerialMac("a\"b", Bytes(6, 2))},
        {"serial with a control byte", true, ENTITY_SERIAL_MAC, SerialMac("a\tb", Bytes(6, 2))},
        {"empty serial", true, ENTITY_SERIAL_MAC, SerialMac("", Bytes({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}))},
        {"broadcast MAC", true, ENTITY_SERIAL_MAC, SerialMac("SN1", Bytes(6, 0xFF))},
        {"multicast MAC", true, ENTITY_SERIAL_MAC, SerialMac("SN1", Bytes({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}))},
        {"serial on a torn block without a copy", false, ENTITY_SERIAL_MAC, SerialMac("SN1", Bytes(6, 2))},
        {"scaling on a torn block without a copy", false, ENTITY_SCALE, {10, 0, 20, 0}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
        pairs.push_back("serialnum=OLD");
        pairs.push_back("ethaddr=00:11:22:33:44:55");
        pairs.push_back("scalingX=127");
        pairs.push_back("scalingY=127");
        WriteEnvironment(pairs);
        if (!c.soundEnvironment)
            TearBlock();
        remove(m_Root.SimFile("pot").c_str());
        const std::string image = Image();
        StartEthernet();
        EXPECT_EQ(Reply12(c.type, 0, 0), Ask(Entity(c.type, c.payload)));
        EXPECT_TRUE(image == Image());
        EXPECT_FALSE(m_Root.Exists("/sim/pot"));
        m_Client.Close();
        m_Tune.Stop(SIGKILL, kWaitMs);
    }
}

TEST_F(TuneProgramTest, FramingFaultsAreConsumedAndTheNextMessageAnswered)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    StartEthernet();
    const Bytes version = Reply12(ENTITY_FIRMWARE_VERSION, 390, 0);

    // A wrong size, a marking vector and a type 0 to 9 without payload, then
    // a version request, all in one write.
    Bytes burst = CHostClient::Scrambled(Entity(ENTITY_SCALE, {1, 2, 3, 4, 5}));
    Bytes vector = Entity(ENTITY_LINE, Bytes(28 + 16, 7));
    vector[4] = 16;
    Bytes empty = Entity(ENTITY_LINE, Bytes(28, 7), 0);
    for (const Bytes& m : {vector, empty, Entity(ENTITY_FIRMWARE_VERSION)}) {
        Bytes s = CHostClient::Scrambled(m);
        burst.insert(burst.end(), s.begin(), s.end());
    }
    ASSERT_TRUE(m_Client.SendMainRaw(burst));
    Bytes reply;
    ASSERT_TRUE(m_Client.ReceiveUrgentReply(&reply, kWaitMs));
    EXPECT_EQ(version, reply);
    ExpectSilence(300);
    EXPECT_TRUE(m_Tune.WaitForOutput("SCALE_ENTITY is not the right size! size:5, expected:4", kWaitMs));

    // A message that can never fit the work buffer goes as it arrives.
    Bytes big = Entity(ENTITY_TUNE, Bytes(20000, 0x11));
    ASSERT_TRUE(m_Client.SendMain(big));
    EXPECT_EQ(version, Ask(Entity(ENTITY_FIRMWARE_VERSION)));
    EXPECT_TRUE(m_Tune.WaitForOutput("Tuning message of DataSize 20000 is larger than the work buffer", kWaitMs));

    // Bytes that are no message are skipped, and the link goes on.
    ASSERT_TRUE(m_Client.SendMain(Bytes(16, 0x42)));
    EXPECT_TRUE(m_Tune.WaitForOutput("bytes skipped", kWaitMs));
    EXPECT_EQ(version, Ask(Entity(ENTITY_FIRMWARE_VERSION)));

    // The urgent port is read and dropped.
    ASSERT_TRUE(m_Client.SendUrgent(Entity(ENTITY_FIRMWARE_VERSION)));
    ExpectSilence(700);
}

// What a host leaves unframed ends with it: a size no tuning message comes
// near, or a message cut short. The next host is framed from its first byte.
TEST_F(TuneProgramTest, ADepartedHostsFramingDoesNotOutliveIt)
{
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("serialnum=SN1");
    pairs.push_back("ethaddr=00:11:22:33:44:55");
    WriteEnvironment(pairs);
    const Bytes tune = CHostClient::Scrambled(Entity(ENTITY_TUNE, Floats(DistinctValues())));
    const struct {
        const char* what;
        Bytes stream;
        const char* logged;
        const char* orLogged;
    } cases[] = {
        // Framed before the leave is seen, or dropped with it.
        {"DataSize 0xFFFFFFFF", CHostClient::Scrambled(Entity(ENTITY_TUNE, Bytes(100, 0x11), 0xFFFFFFFFu)),
         "DataSize 4294967295 is larger than the work buffer", "Dropped 108 bytes of an incomplete host message"},
        {"a tune cut after 50 bytes", Bytes(tune.begin(), tune.begin() + 50), "Dropped 50 bytes of an incomplete host message",
         "Dropped 50 bytes of an incomplete host message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartEthernet();
        ASSERT_TRUE(m_Client.SendMainRaw(c.stream));
        m_Client.Close();
        EXPECT_TRUE(WaitUntil([&] {
            const std::string out = m_Tune.Stdout() + m_Tune.Stderr();
            return out.find(c.logged) != std::string::npos || out.find(c.orLogged) != std::string::npos;
        })) << m_Tune.Stdout() << m_Tune.Stderr();
        ConnectHost();
        EXPECT_EQ(Reply12(ENTITY_FIRMWARE_VERSION, 390, 0), Ask(Entity(ENTITY_FIRMWARE_VERSION)));
        Bytes expected = Reply12(ENTITY_READ_SERIAL_MAC, 16, 1);
        const Bytes payload = SerialMac("SN1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(expected, Ask(Entity(ENTITY_READ_SERIAL_MAC)));
        Restart();
    }
}

// Bytes that start no message are skipped up to the next message start;
// the message there is answered.
TEST_F(TuneProgramTest, StrayBytesCostOnlyThemselves)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    StartEthernet();
    const Bytes tune = CHostClient::Scrambled(Entity(ENTITY_TUNE, Floats(DistinctValues())));
    Bytes afterPayload = tune;
    afterPayload.insert(afterPayload.end(), {1, 2, 3, 4});
    struct SCase {
        const char* what;
        Bytes stream;  // as it goes on the wire
        std::vector<Bytes> replies;
    } cases[] = {
        {"one zero byte", {0x00}, {}},
        {"8 garbage bytes", Bytes(8, 0x42), {}},
        {"4 bytes after a tune's payload", afterPayload, {Reply12(ENTITY_TUNE, 1, 0)}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes burst = c.stream;
        const Bytes commit = CHostClient::Scrambled(Entity(ENTITY_TUNE_COMMIT, Floats(DistinctValues())));
        burst.insert(burst.end(), commit.begin(), commit.end());
        ASSERT_TRUE(m_Client.SendMainRaw(burst));
        std::vector<Bytes> expected = c.replies;
        expected.push_back(Reply12(ENTITY_TUNE_COMMIT, 1, 0));
        for (const Bytes& e : expected) {
            Bytes reply;
            ASSERT_TRUE(m_Client.ReceiveUrgentReply(&reply, kWaitMs)) << m_Tune.Stderr();
            EXPECT_EQ(e, reply);
        }
    }
    EXPECT_NE(std::string::npos, m_Tune.Stderr().find("No tuning message start, 1 bytes skipped")) << m_Tune.Stderr();
    EXPECT_NE(std::string::npos, m_Tune.Stderr().find("No tuning message start, 4 bytes skipped")) << m_Tune.Stderr();
}

// The extra word of the tuning read tells the head's own values (1) from
// the built-in defaults (0), which also get a console line.
TEST_F(TuneProgramTest, TheTuningReadTellsWhereItsValuesCameFrom)
{
    const std::vector<float> values = DistinctValues();
    struct SCase {
        const char* what;
        int change;  // 0 none, 1 27zz=1.5, 2 27zz missing, 3 torn without a copy
        uint32_t extra;
    } cases[] = {
        {"accepted", 0, 1},
        {"27zz=1.5", 1, 0},
        {"a key missing", 2, 0},
        {"torn, no copy", 3, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pairs = TuningEnvironment(values);
        if (c.change == 1)
            pairs.back() = "27zz=1.5";
        if (c.change == 2)
            pairs.pop_back();
        WriteEnvironment(pairs);
        if (c.change == 3)
            TearBlock();
        StartEthernet();
        const Bytes reply = Ask(Entity(ENTITY_READ_TUNING));
        ASSERT_EQ(124u, reply.size());
        EXPECT_EQ(112u, ReadU32(reply, 4));
        EXPECT_EQ(c.extra, ReadU32(reply, 8));
        for (int i = 0; i < 28; ++i) {
            uint32_t bits = ReadU32(reply, 12 + 4 * static_cast<size_t>(i));
            float v;
            memcpy(&v, &bits, sizeof(v));
            EXPECT_EQ(Fixed5(c.extra ? values[i] : kDefaults[i]), Fixed5(v)) << "value " << i;
        }
        const bool said = m_Tune.Stdout().find("answering the built-in defaults") != std::string::npos;
        EXPECT_EQ(c.extra == 0, said) << m_Tune.Stdout();
        Restart();
    }
}

// Serialising and scaling need a sound block, not tuning values the servo
// would take: a head with one tuning key missing can still get both.
TEST_F(TuneProgramTest, SerialAndScalingNeedOnlyASoundBlock)
{
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.erase(pairs.end() - 1);  // 27zz
    pairs.push_back("serialnum=OLD");
    pairs.push_back("ethaddr=00:11:22:33:44:55");
    pairs.push_back("scalingX=127");
    pairs.push_back("scalingY=127");
    WriteEnvironment(pairs);
    StartEthernet();
    const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(Reply12(ENTITY_SERIAL_MAC, 1, 0), Ask(Entity(ENTITY_SERIAL_MAC, SerialMac("SN12345678", mac))));
    EXPECT_EQ(Reply12(ENTITY_SCALE, 1, 0), Ask(Entity(ENTITY_SCALE, {0xC8, 0, 0x64, 0})));
    int status = -1;
    const std::string env = PrintEnv(&status);
    EXPECT_EQ(0, status) << env;
    for (const char* line : {"serialnum=SN12345678\n", "ethaddr=00:1a:2b:3c:4d:5e\n", "scalingX=200\n", "scalingY=100\n"})
        EXPECT_NE(std::string::npos, env.find(line)) << line << env;
    EXPECT_EQ(std::string::npos, env.find("27zz")) << "no key was added";
}

// Without the tuning image on the DSP neither a tune nor a commit is taken.
TEST_F(TuneProgramTest, WithoutTheTuningImageTuneAndCommitAnswerZero)
{
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("scalingX=200");
    pairs.push_back("scalingY=100");
    WriteEnvironment(pairs);
    remove(m_Root.HostPath("/home/TalvexTune.ldr").c_str());
    const std::string image = Image();
    StartEthernet();
    const Bytes values = Floats(std::vector<float>(kDefaults, kDefaults + 28));
    for (uint16_t type : {ENTITY_TUNE, ENTITY_TUNE_WW, ENTITY_TUNE_COMMIT}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Reply12(type, 0, 0), Ask(Entity(type, values)));
    }
    EXPECT_TRUE(image == Image());
    EXPECT_TRUE(ServoWrites(ServoLog()).empty()) << ServoLog();
    EXPECT_FALSE(m_Root.Exists("/sim/pot"));
    EXPECT_NE(std::string::npos, m_Tune.Stderr().find("The tuning image did not boot"));
}

// A value whose five stored places leave its range is refused before the
// servo hears of it.
TEST_F(TuneProgramTest, ACommitThatCannotBeStoredAsSentReachesNothing)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    const std::string image = Image();
    StartEthernet();
    std::vector<float> values(kDefaults, kDefaults + 28);
    values[2] = 0.999901f;
    EXPECT_EQ(Reply12(ENTITY_TUNE_COMMIT, 0, 0), Ask(Entity(ENTITY_TUNE_COMMIT, Floats(values))));
    EXPECT_TRUE(ServoWrites(ServoLog()).empty()) << ServoLog();
    EXPECT_TRUE(image == Image());
}

// A commit programs the potentiometer only with a scaling the flash holds.
TEST_F(TuneProgramTest, ACommitWritesThePotOnlyWithAStoredScaling)
{
    struct SCase {
        const char* what;
        std::vector<std::string> scaling;
        std::string pot;
    } cases[] = {
        {"both stored", {"scalingX=200", "scalingY=100"}, "200 100\n"},
        {"scalingX missing", {"scalingY=100"}, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
        pairs.insert(pairs.end(), c.scaling.begin(), c.scaling.end());
        WriteEnvironment(pairs);
        remove(m_Root.SimFile("pot").c_str());
        StartEthernet();
        EXPECT_EQ(Reply12(ENTITY_TUNE_COMMIT, 1, 0),
                  Ask(Entity(ENTITY_TUNE_COMMIT, Floats(std::vector<float>(kDefaults, kDefaults + 28)))));
        EXPECT_EQ(c.pot, m_Root.ReadFile("/sim/pot"));
        Restart();
    }
}

// One host at a time has the link: a second host's urgent channel waits
// while the first has the main one, and gets none of the first's replies.
TEST_F(TuneProgramTest, ASecondHostWaitsForTheWholeLink)
{
    WriteSerialEnvironment();
    ASSERT_TRUE(m_Tune.Start({"ethernet"}));
    m_Client.SetSourceAddress("127.0.0.21");
    ASSERT_TRUE(m_Client.ConnectMain(m_Tune.Address(), kWaitMs)) << m_Tune.Stderr();
    // The main port took C once its message is handled.
    ASSERT_TRUE(m_Client.SendMain(Entity(ENTITY_SERIAL_MAC, SerialMac("SN1", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}))));
    ASSERT_TRUE(m_Tune.WaitForOutput("received a serial of SN1", kWaitMs));

    CHostClient other;
    other.SetSourceAddress("127.0.0.22");
    ASSERT_TRUE(other.Connect(m_Tune.Address(), kWaitMs));
    ASSERT_TRUE(m_Tune.WaitForOutput("Host 127.0.0.22 waits", kWaitMs)) << m_Tune.Stdout();
    ASSERT_TRUE(m_Client.SendMain(Entity(ENTITY_READ_SERIAL_MAC)));
    ASSERT_TRUE(m_Client.SendMain(Entity(ENTITY_SERIAL_MAC, SerialMac("SN2", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}))));
    ASSERT_TRUE(m_Tune.WaitForOutput("received a serial of SN2", kWaitMs));
    Bytes message;
    EXPECT_FALSE(other.ReceiveUrgent(&message, 700)) << "the waiting host got " << message.size() << " bytes";

    // C leaves: D has both channels, its status frames and its answers.
    m_Client.Close();
    ASSERT_TRUE(other.ReceiveUrgent(&message, kWaitMs)) << m_Tune.Stderr();
    EXPECT_EQ(DATA_CODE_HEAD_STATUS, ReadU16(message, 2));
    ASSERT_TRUE(other.SendMain(Entity(ENTITY_FIRMWARE_VERSION)));
    ASSERT_TRUE(other.ReceiveUrgentReply(&message, kWaitMs)) << m_Tune.Stderr();
    EXPECT_EQ(Reply12(ENTITY_FIRMWARE_VERSION, 390, 0), message);
}

// A host waiting for the link asks on main before it is admitted: once the
// holder leaves, both its channels are admitted together, and the urgent
// answer of what it asked while it waited reaches it.
TEST_F(TuneProgramTest, AWaitingHostsRequestsAreAnsweredOnceItHasTheLink)
{
    const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const SAsk cases[] = {
        {"firmware version", Entity(ENTITY_FIRMWARE_VERSION), Reply12(ENTITY_FIRMWARE_VERSION, 390, 0)},
        {"serial and MAC", Entity(ENTITY_SERIAL_MAC, SerialMac("SN12345678", mac)), Reply12(ENTITY_SERIAL_MAC, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No tuning values: the holder's read says so, which shows that the
        // main port took it.
        WriteEnvironment({"serialnum=OLD", "ethaddr=00:11:22:33:44:55"});
        ASSERT_TRUE(m_Tune.Start({"ethernet"}));
        CHostClient holder;
        holder.SetSourceAddress("127.0.0.21");
        ASSERT_TRUE(holder.ConnectMain(m_Tune.Address(), kWaitMs)) << m_Tune.Stderr();
        ASSERT_TRUE(holder.SendMain(Entity(ENTITY_READ_TUNING)));
        ASSERT_TRUE(m_Tune.WaitForOutput("holds no accepted tuning values", kWaitMs)) << m_Tune.Stdout();

        CHostClient waiting;
        waiting.SetSourceAddress("127.0.0.22");
        ASSERT_TRUE(waiting.ConnectUrgent(m_Tune.Address(), kWaitMs));
        ASSERT_TRUE(m_Tune.WaitForOutput("Host 127.0.0.22 waits", kWaitMs)) << m_Tune.Stdout();
        ASSERT_TRUE(waiting.ConnectMain(m_Tune.Address(), kWaitMs));
        ASSERT_TRUE(waiting.SendMain(c.request));
        holder.Close();
        // The holder's tuning read had no urgent channel to go to, and
        // never goes to the next host: its first answer is its own.
        Bytes reply;
        EXPECT_TRUE(waiting.ReceiveUrgentReply(&reply, kWaitMs)) << m_Tune.Stdout() << m_Tune.Stderr();
        EXPECT_EQ(c.answer, reply);
        m_Tune.Stop(SIGKILL, kWaitMs);
    }
}

// While the served host's replies flow, other hosts' urgent connections
// come and are kept waiting or turned away: none of them gets a byte of
// those replies, however its accept falls among them.
TEST_F(TuneProgramTest, HostsWithoutTheLinkGetNoneOfItsReplies)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    ASSERT_TRUE(m_Tune.Start({"ethernet"}));
    m_Client.SetSourceAddress("127.0.0.21");
    ASSERT_TRUE(m_Client.ConnectMain(m_Tune.Address(), kWaitMs)) << m_Tune.Stderr();
    ASSERT_TRUE(m_Client.SendMain(Entity(ENTITY_SERIAL_MAC, SerialMac("SN1", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}))));
    ASSERT_TRUE(m_Tune.WaitForOutput("received a serial of SN1", kWaitMs)) << "the main link is the host's";

    // Asked on main, answered on the urgent channel the host never opened.
    std::atomic<bool> bAsking(true);
    std::thread asker([&] {
        while (bAsking && m_Client.SendMain(Entity(ENTITY_FIRMWARE_VERSION))) {
        }
    });
    CHostClient waiting;
    waiting.SetSourceAddress("127.0.0.22");
    ASSERT_TRUE(waiting.ConnectUrgent(m_Tune.Address(), kWaitMs));
    ASSERT_TRUE(m_Tune.WaitForOutput("Host 127.0.0.22 waits", kWaitMs)) << m_Tune.Stdout();
    Bytes message;
    for (int i = 0; i < 200; ++i) {
        CHostClient away;
        away.SetSourceAddress("127.0.0.23");
        ASSERT_TRUE(away.ConnectUrgent(m_Tune.Address(), kWaitMs));
        // Turned away: the end of the stream and nothing before it.
        ASSERT_FALSE(away.ReceiveUrgent(&message, kWaitMs)) << "host " << i << " got " << message.size() << " bytes";
    }
    EXPECT_FALSE(waiting.ReceiveUrgent(&message, 300)) << "the waiting host got " << message.size() << " bytes";
    bAsking = false;
    asker.join();
}

// A host that sends and leaves at once: its message is still handled, but
// its answer reaches nobody. The next host, admitted as soon as it leaves,
// gets its own answer as its first one, however close the leave came.
TEST_F(TuneProgramTest, ADepartedHostsAnswerReachesNoOtherHost)
{
    WriteSerialEnvironment();
    ASSERT_TRUE(m_Tune.Start({"ethernet"}));
    const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const SAsk asks[] = {
        {"version", Entity(ENTITY_FIRMWARE_VERSION), Reply12(ENTITY_FIRMWARE_VERSION, 390, 0)},
        {"a refused serial and MAC",
         Entity(ENTITY_SERIAL_MAC, SerialMac("SNB", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01})),
         Reply12(ENTITY_SERIAL_MAC, 0, 0)},
    };
    int round = 0;
    for (const auto& ask : asks) {
        for (int leaveAfterMs : {0, 1, 2}) {
            SCOPED_TRACE(std::string(ask.name) + ", the holder leaves after " + std::to_string(leaveAfterMs) + " ms");
            ++round;
            const std::string serial = "SNA" + std::to_string(round);
            CHostClient holder;
            holder.SetSourceAddress("127.0.0.21");
            ASSERT_TRUE(holder.Connect(m_Tune.Address(), kWaitMs)) << m_Tune.Stderr();
            Bytes frame;
            ASSERT_TRUE(holder.ReceiveUrgent(&frame, kWaitMs)) << "the holder has the urgent channel";

            // Both its channels wait in the backlog, its request with them.
            CHostClient next;
            next.SetSourceAddress("127.0.0.22");
            ASSERT_TRUE(next.Connect(m_Tune.Address(), kWaitMs));
            ASSERT_TRUE(next.SendMain(ask.request));

            ASSERT_TRUE(holder.SendMain(Entity(ENTITY_SERIAL_MAC, SerialMac(serial, mac))));
            // The case's own timing: how soon after its message the holder goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(leaveAfterMs));
            holder.Close();

            Bytes reply;
            ASSERT_TRUE(next.ReceiveUrgentReply(&reply, kWaitMs)) << m_Tune.Stderr();
            EXPECT_EQ(ask.answer, reply) << "the first answer the next host got";
            // The holder's message was handled all the same, before the next host's.
            EXPECT_TRUE(m_Tune.WaitForOutput("received a serial of " + serial + " ", kWaitMs)) << m_Tune.Stdout();
        }
    }
}

// Hosts in turn from two addresses: the one holding the link asks the
// version many times and leaves at once, while the next host has connected
// with its own request waiting. Whenever the head handles the last of the
// departed host's requests, none of its answers reaches the next host: the
// first answer the next host gets is its own.
TEST_F(TuneProgramTest, ALeaversManyAnswersReachNoWaitingHost)
{
    const int kRounds = 300;
    const int kAsks = 200;
    WriteSerialEnvironment();
    ASSERT_TRUE(m_Tune.Start({"ethernet"}));
    Bytes asks;
    const Bytes version = CHostClient::Scrambled(Entity(ENTITY_FIRMWARE_VERSION));
    for (int i = 0; i < kAsks; ++i)
        asks.insert(asks.end(), version.begin(), version.end());
    const Bytes own = Entity(ENTITY_SERIAL_MAC, SerialMac("SNB", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}));
    std::unique_ptr<CHostClient> holder(new CHostClient);
    holder->SetSourceAddress("127.0.0.23");
    ASSERT_TRUE(holder->Connect(m_Tune.Address(), kWaitMs));
    Bytes reply;
    ASSERT_TRUE(holder->ReceiveUrgent(&reply, kWaitMs)) << "the holder has the urgent channel";
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<CHostClient> next(new CHostClient);
        next->SetSourceAddress(round % 2 ? "127.0.0.23" : "127.0.0.24");
        ASSERT_TRUE(next->Connect(m_Tune.Address(), kWaitMs)) << round;
        ASSERT_TRUE(next->SendMain(own)) << round;
        ASSERT_TRUE(holder->SendMainRaw(asks)) << round;
        holder->Close();
        ASSERT_TRUE(next->ReceiveUrgentReply(&reply, kWaitMs)) << round << m_Tune.Stderr();
        ASSERT_EQ(Reply12(ENTITY_SERIAL_MAC, 0, 0), reply) << "round " << round << ": the first answer the next host got";
        holder = std::move(next);
    }
}

// Hosts in turn from one address: the one holding the link sends a serial
// and MAC of its own and leaves 1 or 2 ms later, while the next has
// connected urgent, then main, and asked at once. However the holder's
// urgent close meets the next host's request, the next host's first answer
// comes and is its own (a serial it writes is stored as it is told), and
// its second answer is the one to its second request.
TEST_F(TuneProgramTest, TheNextHostFromTheSameAddressGetsItsFirstAnswer)
{
    const int kRounds = 15;
    WriteSerialEnvironment();
    ASSERT_TRUE(m_Tune.Start({"ethernet"}));
    const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const Bytes version = Reply12(ENTITY_FIRMWARE_VERSION, 390, 0);
    struct SFirst {
        const char* name;
        bool bSerial;  // its own serial and MAC, else the version
    };
    const SFirst firsts[] = {{"the version", false}, {"its own serial and MAC", true}};
    std::unique_ptr<CHostClient> holder(new CHostClient);
    holder->SetSourceAddress("127.0.0.25");
    ASSERT_TRUE(holder->Connect(m_Tune.Address(), kWaitMs));
    Bytes reply;
    ASSERT_TRUE(holder->ReceiveUrgent(&reply, kWaitMs)) << "the holder has the urgent channel";
    int round = 0;
    for (const SFirst& first : firsts) {
        for (int leaveAfterMs : {1, 2}) {
            for (int i = 0; i < kRounds; ++i) {
                ++round;
                SCOPED_TRACE(std::string(first.name) + " first, the holder leaves after " +
                             std::to_string(leaveAfterMs) + " ms, round " + std::to_string(round));
                const std::string serial = "SNB" + std::to_string(round);
                std::unique_ptr<CHostClient> next(new CHostClient);
                next->SetSourceAddress("127.0.0.25");
                ASSERT_TRUE(next->ConnectUrgent(m_Tune.Address(), kWaitMs));
                ASSERT_TRUE(next->ConnectMain(m_Tune.Address(), kWaitMs));
                ASSERT_TRUE(next->SendMain(first.bSerial ? Entity(ENTITY_SERIAL_MAC, SerialMac(serial, mac))
                                                         : Entity(ENTITY_FIRMWARE_VERSION)));
                ASSERT_TRUE(holder->SendMain(Entity(ENTITY_SERIAL_MAC, SerialMac("SNA" + std::to_string(round), mac))));
                // The case's own timing: how soon after its message the holder goes.
                std::this_thread::sleep_for(std::chrono::milliseconds(leaveAfterMs));
                holder->Close();

                ASSERT_TRUE(next->ReceiveUrgentReply(&reply, kWaitMs)) << "the first answer came" << m_Tune.Stderr();
                EXPECT_EQ(first.bSerial ? Reply12(ENTITY_SERIAL_MAC, 1, 0) : version, reply) << "the first answer";
                if (first.bSerial) {
                    int status = -1;
                    EXPECT_NE(std::string::npos, PrintEnv(&status).find("serialnum=" + serial + "\n"))
                        << "the serial it was told of is stored";
                }
                // A holder's answer that reached it would come before this one.
                ASSERT_TRUE(next->SendMain(Entity(ENTITY_FIRMWARE_VERSION)));
                ASSERT_TRUE(next->ReceiveUrgentReply(&reply, kWaitMs)) << "the second answer came";
                ASSERT_EQ(version, reply) << "the second answer";
                holder = std::move(next);
            }
        }
    }
}

TEST_F(TuneProgramTest, InterruptFromTheConsoleEndsWithZero)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    StartEthernet();
    EXPECT_EQ(Reply12(ENTITY_FIRMWARE_VERSION, 390, 0), Ask(Entity(ENTITY_FIRMWARE_VERSION)));
    m_Client.Close();
    EXPECT_EQ(0, m_Tune.Stop(SIGINT, kWaitMs));
    EXPECT_NE(std::string::npos, m_Tune.Stdout().find("Terminating from console"));
}

// A quit that comes while a serial and MAC are written to a slow flash: the
// write is done, so its reply still reaches the host before the link
// closes, and the program ends as on any interrupt.
TEST_F(TuneProgramTest, AnInterruptDuringAFlashWriteStillSendsItsReply)
{
    if (!HaveSyscallTracer())
        GTEST_SKIP() << "strace is installed by scripts/dev/setup.sh";
    std::vector<std::string> pairs = TuningEnvironment(DistinctValues());
    pairs.push_back("serialnum=OLD");
    pairs.push_back("ethaddr=00:11:22:33:44:55");
    WriteEnvironment(pairs);
    StartEthernet();
    Bytes reply;
    bool bReplied = false;
    const int slowed = SlowFileWrites(m_Tune.Pid(), m_Root.SimFile("mtd0"), 2000, [&] {
        ASSERT_TRUE(m_Client.SendMain(Entity(ENTITY_SERIAL_MAC, SerialMac("SN12345678", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}))));
        ASSERT_TRUE(m_Tune.WaitForOutput("received a serial of SN12345678", kWaitMs));
        kill(m_Tune.Pid(), SIGINT);
        bReplied = m_Client.ReceiveUrgentReply(&reply, kWaitMs);
    });
    ASSERT_GT(slowed, 0) << "the flash write was slowed";
    ASSERT_TRUE(bReplied) << "the reply came before the link closed";
    EXPECT_EQ(0, m_Tune.Wait(kWaitMs));
    EXPECT_EQ(Reply12(ENTITY_SERIAL_MAC, 1, 0), reply) << m_Tune.Stdout() << m_Tune.Stderr();
    int status = -1;
    EXPECT_NE(std::string::npos, PrintEnv(&status).find("serialnum=SN12345678\n")) << "the write was done";
}

TEST_F(TuneProgramTest, StartFailuresEndWithOne)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    remove(m_Root.HostPath("/home/com_out").c_str());
    ASSERT_TRUE(m_Tune.Start({"ethernet"}));
    EXPECT_EQ(1, m_Tune.Wait(kWaitMs));
    EXPECT_NE(std::string::npos, m_Tune.Stderr().find("Could not start Ethernet server for talvextune!"));

    // Without "ethernet" first the link is USB, which cannot start without
    // its driver.
    m_Root.WriteFile("/sim/usb.offline", "");
    ASSERT_TRUE(m_Tune.Start({"servdbg", "ethernet"}));
    EXPECT_EQ(1, m_Tune.Wait(kWaitMs));
    EXPECT_NE(std::string::npos, m_Tune.Stderr().find("Could not start USB server for talvextune!"));
}

// Only the first argument counts: "ethernet servdbg" is Ethernet without
// servo debugging, so a DSP that runs already is booted again.
TEST_F(TuneProgramTest, OnlyTheFirstArgumentCounts)
{
    WriteEnvironment(TuningEnvironment(DistinctValues()));
    m_Root.WriteFile("/sim/servo.fault", "01000000\n");
    m_Root.WriteFile("/sim/usb.offline", "");  // the USB link cannot start: the run ends
    ASSERT_TRUE(m_Tune.Start({"servdbg"}));
    EXPECT_EQ(1, m_Tune.Wait(kWaitMs));
    EXPECT_FALSE(m_Root.Exists("/sim/servo.dsp")) << "servo debugging leaves a running DSP alone";

    StartEthernet({"ethernet", "servdbg"});
    EXPECT_EQ(Reply12(ENTITY_FIRMWARE_VERSION, 390, 0), Ask(Entity(ENTITY_FIRMWARE_VERSION)));
    EXPECT_EQ(3000u, m_Root.ReadFile("/sim/servo.dsp").size());
}

}  // namespace
