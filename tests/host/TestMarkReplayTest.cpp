// The test-mark key on the target path of the real talvexmarker: the stored
// test mark is replayed as host bytes, the host hears nothing while it runs
// and is served again once it has run, whatever the stored messages were.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "FileMessages.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "MarkFileWriter.h"
#include "MarkerProcess.h"
#include "ServoPackets.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

Bytes StreamLine(float x0, float y0, float x1, float y1)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, ENTITY_LINE);
    AppendU32(&m, ENTITY_LINE_PAYLOAD);
    unsigned char block[ENTITY_PARAMS_SIZE];
    EncodeEntityParams(block, SEntityParams{20000, 20000, 0, 0, 450, 250, 350, 0, ENTITY_MODE_LASER_ON, 2000, 0,
                                            20000, 0});
    m.insert(m.end(), block, block + ENTITY_PARAMS_SIZE);
    for (float v : {x0, y0, x1, y1})
        AppendF32(&m, v);
    return m;
}

Bytes StreamMarker(uint16_t type)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    AppendU32(&m, 0);
    return m;
}

class TestMarkReplayTest : public CTempRootTest {
protected:
    void StartMarker(const std::string& config = "")
    {
        if (!config.empty())
            m_Root.WriteFile("/home/talvex.config", ConfigFileText(config));
        m_pMarker.reset(new CMarkerProcess(m_Root, true));
        ASSERT_TRUE(m_pMarker->Start());
        ASSERT_TRUE(m_Host.Connect(m_pMarker->Address(), kWaitMs)) << m_pMarker->Stderr();
        Bytes frame;
        ASSERT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs));
    }
    void TearDown() override
    {
        m_Host.Close();
        if (m_pMarker) {
            EXPECT_EQ(0, m_pMarker->Stop(SIGINT, kWaitMs));
        }
    }
    void StoreTestMark(const std::vector<Bytes>& messages)
    {
        std::string stored;
        for (const Bytes& m : messages) {
            const Bytes scrambled = CHostClient::Scrambled(m);
            stored.append(scrambled.begin(), scrambled.end());
        }
        m_Root.WriteFile("/home/testmark.dat", stored);
    }
    void PressKey()
    {
        m_Root.WriteFile("/sim/testkey", "1\n");
        kill(m_pMarker->Pid(), SIGUSR1);
    }
    bool SystemParamAnswered(int timeoutMs)
    {
        const std::string name = "ModbusUserFunction";
        Bytes request = DataMessage(DATA_CODE_GET_SYSTEM_PARAM, 0, static_cast<uint32_t>(name.size() + 1));
        const Bytes text = Text(name);
        request.insert(request.end(), text.begin(), text.end());
        Bytes reply;
        return m_Host.SendUrgent(request) && m_Host.ReceiveUrgentReply(&reply, timeoutMs) &&
               ReadU16(reply, 2) == DATA_CODE_GET_SYSTEM_PARAM;
    }
    // Status frames that were on their way before now.
    void DrainUrgent()
    {
        Bytes frame;
        while (m_Host.ReceiveUrgent(&frame, 100)) {
        }
    }
    std::string FpgaLog() const { return ReadHostFile(m_Root.SimFile("fpga.log")); }

    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
};

// Without an end of piece no piece ends the replay: its end is that the
// stored bytes are all parsed.
TEST_F(TestMarkReplayTest, AReplayWithoutAnEndOfPieceGivesTheHostItsLinkBack)
{
    StartMarker();
    StoreTestMark({StreamLine(-0.5f, 0, 0.5f, 0), StreamMarker(ENTITY_END_MARK)});
    m_Root.WriteFile("/sim/fpga.log", "");
    PressKey();
    ASSERT_TRUE(WaitUntil([&] { return FpgaLog().find("0xAF39 0\n0xAF25 0\n") != std::string::npos; })) << FpgaLog();
    DrainUrgent();
    Bytes frame;
    EXPECT_TRUE(m_Host.ReceiveUrgent(&frame, kWaitMs)) << "status frames again";
    EXPECT_EQ(DATA_CODE_HEAD_STATUS, ReadU16(frame, 2));
    EXPECT_TRUE(SystemParamAnswered(kWaitMs)) << "urgent requests answered again";
    const std::string err = m_pMarker->Stderr();
    EXPECT_EQ(std::string::npos, err.find("aborting testmark")) << err;
    EXPECT_EQ(std::string::npos, err.find("Could not open testmark.dat")) << err;
}

// Host bytes still waiting in the ring are the host's mark: the key leaves
// them alone and replays nothing.
TEST_F(TestMarkReplayTest, TheKeyWhileHostBytesAreHeldAbortsTheTestMark)
{
    StartMarker();
    StoreTestMark({StreamMarker(ENTITY_END_MARK)});
    Bytes half = CHostClient::Scrambled(StreamLine(0, 0, 0.1f, 0));
    half.resize(20);
    ASSERT_TRUE(m_Host.SendMainRaw(half));
    // The host's bytes reach the ring on the reader's time, which the test
    // cannot see: a key pressed before they are there replays the stored end
    // of mark, and the key is pressed again.
    bool aborted = false;
    for (int press = 0; press < 30 && !aborted; ++press) {
        PressKey();
        aborted = m_pMarker->WaitForOutput("Test Mark key pressed while marking, aborting testmark", 1000);
    }
    EXPECT_TRUE(aborted) << m_pMarker->Stderr();
    EXPECT_TRUE(SystemParamAnswered(kWaitMs)) << "no test mark runs";
}

// A closed square, marked markCount times.
Bytes SquareDrawing(int markCount)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", std::to_string(markCount)}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{"MarkObject", "1"}, {"Power", "50"},
                                                                                 {"PlineClosed", "1"}})});
    return Drawing(parts);
}

// A standalone mark is the head's own job: the key neither replays the test
// mark into it nor stops it.
TEST_F(TestMarkReplayTest, TheKeyDuringAStandaloneMarkAbortsTheTestMark)
{
    m_Root.WriteFile("/sim/servo.rate", "3000\n");
    StartMarker("\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n");
    StoreTestMark({StreamMarker(ENTITY_END_MARK)});
    const Bytes job = SquareDrawing(10000);
    m_Root.WriteFile("/filestore/long.mrk", std::string(job.begin(), job.end()));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/long.mrk"))));
    ASSERT_TRUE(m_Host.SendMain(FileMessage(FILE_SUBTYPE_MARK, 0, 0, 0, 0)));
    ASSERT_TRUE(WaitUntil([&] { return !ReadServoPackets(m_Root.Path()).empty(); })) << "the mark is under way";

    PressKey();
    EXPECT_TRUE(m_pMarker->WaitForOutput("Test Mark key pressed while standalone marking, aborting testmark", kWaitMs))
        << m_pMarker->Stderr();
    const size_t before = ReadServoPackets(m_Root.Path()).size();
    EXPECT_TRUE(WaitUntil([&] { return ReadServoPackets(m_Root.Path()).size() > before; })) << "the mark goes on";
    ASSERT_TRUE(m_Host.SendUrgent(DataMessage(DATA_CODE_ABORT_MARK, 0, 0)));
}

}  // namespace
