// What the marking program's answers become: the translator slot each one
// reaches, with its arguments, and what stays in the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BridgeGlobals.h"
#include "CCircBuffer.h"
#include "CMHParser.h"
#include "CSingleLock.h"
#include "FakeMarker.h"
#include "HostProtocol.h"
#include "Log.h"
#include "RecordingTranslator.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// The wanted code is written over bytes 2 and 3 after encoding. With code 30 the first word reads
// 0x001E3474, the 1979508 that the end-of-mark case expects.
Bytes Saeom(uint16_t code)
{
    Bytes m(SAEOM_RECORD_SIZE);
    EncodeSaeomRecord(m.data(), SSaeomRecord{7, 8, 9, 10, 11, 12});
    PutU16(m.data() + 2, code);
    return m;
}

// The header's data length follows from the string, so callers give an explicit length where NULs
// count: std::string("hi\0", 3) makes it 3.
Bytes File(uint16_t subtype, uint16_t index, uint32_t result, uint32_t info, const std::string& data = "")
{
    Bytes m(FILE_HEADER_SIZE);
    EncodeFileHeader(m.data(), SFileHeader{subtype, index, 1, static_cast<uint16_t>(data.size()), result, info});
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// The zone bit of the code chooses the layout: text from byte 8 in one form, otherwise four words
// from byte 4 holding 1 to 4. Bytes not written stay zero, which ends the zone text.
Bytes Time(uint16_t code)
{
    Bytes m((code & TIME_CODE_ZONE) ? TIME_ZONE_SIZE : TIME_HEADER_SIZE);
    PutU16(m.data(), TIME_MAGIC_NUM);
    PutU16(m.data() + 2, code);
    if (code & TIME_CODE_ZONE) {
        memcpy(m.data() + 8, "CET-1", 5);
    } else {
        for (int i = 0; i < 4; ++i)
            PutU32(m.data() + 4 + 4 * i, static_cast<uint32_t>(i + 1));
    }
    return m;
}

Bytes Update(uint16_t subtype, uint32_t word1, uint32_t word2)
{
    Bytes m(UPDATE_HEADER_SIZE);
    EncodeUpdateHeader(m.data(), SUpdateHeader{subtype, word1, word2});
    return m;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Adds the value only. The header's second word must already give its length, as DataMessage(35,
// 1, 4) does for "abc" and its NUL.
Bytes WithValue(Bytes header, const std::string& value)
{
    header.insert(header.end(), value.begin(), value.end());
    return header;
}

// Each test feeds raw bytes to the ring, runs Parse by hand and compares the calls that the
// translator recorded as text.
class MHParserTest : public CTempRootTest {
protected:
    MHParserTest() : m_Ring(16384, SEMKEY_BRIDGE_MH_RING), m_Parser(&m_Translator)
    {
        // SentMessages and g_Quit are not members of the fixture, so what an earlier test left in
        // them is cleared first.
        SentMessages().clear();
        m_Translator.SetWriteCB(RecordingWriteCallback);
        g_Quit = 0;
    }
    ~MHParserTest() override
    {
        m_Translator.ReleaseLock();
        g_Quit = 0;
    }

    void Feed(const Bytes& bytes)
    {
        int len = static_cast<int>(bytes.size());
        ASSERT_TRUE(m_Ring.Write(reinterpret_cast<const char*>(bytes.data()), &len));
    }

    CCircBuffer m_Ring;
    CRecordingTranslator m_Translator;
    CMHParser m_Parser;
};

struct DispatchCase {
    const char* name;
    Bytes message;
    // Expected text of the recorded calls, in order: the slot name, then its arguments. A NUL in
    // the data shows as |.
    std::vector<std::string> calls;
};

TEST_F(MHParserTest, EachAnswerReachesItsSlot)
{
    // In the temperature rows 0x1A00 / 256 is 26 and 0x1903 / 256 is 25.01171875. The high half of
    // the second word is 450, 900 or 1800 while the low half is 0, 1 or 2, and all three must give
    // 4.5. Rows for skipped messages end with an uptime answer: its arrival shows that the parser
    // stepped over exactly the skipped bytes.
    const DispatchCase cases[] = {
        {"abort", DataMessage(21, 5, 0), {"AbortMark 5"}},
        {"uptime", DataMessage(23, 77, 0), {"Uptime 77"}},
        {"io state", DataMessage(24, 3, 4), {"IOState 3 4"}},
        {"head status", DataMessage(25, 2, 6275), {"HeadStatus 2 6275"}},
        {"get head status", DataMessage(33, 4, 6275), {"HeadStatus 4 6275"}},
        {"temperatures", DataMessage(26, 0x1A001903, 0x01C20000), {"Temperatures 4.5 26 25.01171875 0 0"}},
        {"cpu hot", DataMessage(26, 0x1A001903, 0x03840001), {"Temperatures 4.5 26 25.01171875 0 1"}},
        {"amplifiers hot", DataMessage(26, 0x1A001903, 0x07080002), {"Temperatures 4.5 26 25.01171875 1 0"}},
        {"reboot", DataMessage(29, 29, 0), {"Reboot"}},
        {"io change", DataMessage(32, 0x81, 0), {"IOChange 129 0"}},
        {"get parameter", WithValue(DataMessage(35, 1, 4), std::string("abc\0", 4)), {"GetSystemParameter 1 4 [abc|]"}},
        {"set parameter", DataMessage(36, 1, 7), {"SetSystemParameter 1 7"}},
        {"comm settings", DataMessage(38, 67, 2), {"CommSettings 67 2"}},
        {"ignored codes", Join({DataMessage(20, 1, 0), DataMessage(22, 0, 0), DataMessage(27, 1, 0), DataMessage(37, 0, 0),
                                DataMessage(40, 0, 0), DataMessage(23, 1, 0)}),
         {"Uptime 1"}},
        {"end of mark", Saeom(30), {"EndOfMark 1979508 7 8 0"}},
        {"other saeom", Join({Saeom(31), DataMessage(23, 2, 0)}), {"Uptime 2"}},
        {"download", File(1, 3, 1, 4096), {"FileDownLoad 1 3 4096"}},
        {"upload", File(2, 1, 1, 0, "xyz"), {"FileUpload 3 [xyz]"}},
        {"format", File(7, 0, 101, 0), {"FormatFilestore 101 0"}},
        {"open", File(9, 0, 2, 0, std::string("a.mkh\0\0", 7)), {"LoadFile 2 7 0 [a.mkh||]"}},
        {"mark", File(10, 0, 2, 5), {"StartMarking 2 5"}},
        {"mark done", File(11, 0, 0, 0), {"MarkComplete 0 0"}},
        {"log line", File(12, 0, 3, 0, std::string("hi\0", 3)), {"LogMessage 3 3 [hi|]"}},
        {"set property", File(13, 0, 2, 1), {"EditProperty 2 1"}},
        {"get property", File(14, 0, 2, 1, std::string("v\0", 2)), {"GetProperty 2 1 2 [v|]"}},
        {"network mount", File(16, 0, 2, 0), {"NetworkMount 2 0"}},
        {"unknown subtype", Join({File(15, 0, 0, 0), DataMessage(23, 3, 0)}), {"Uptime 3"}},
        {"set zone", Time(0x8003), {"SetTimeZone 32771"}},
        {"get zone", Time(0x8002), {"GetTimeZone 32770 [CET-1]"}},
        {"set time", Time(0x0003), {"SetTime 3"}},
        {"get time", Time(0x0002), {"GetTime 2 1 2 3 4"}},
        {"update start", Update(100, 0, 1), {"UpdateStart 1"}},
        {"update packet", Update(101, 0, 9), {"UpdatePacket 9"}},
        {"update other", Join({Update(104, 1, 0), DataMessage(23, 4, 0)}), {"Uptime 4"}},
    };
    // The cases share one ring and parser, so a byte left over from one would spoil the next;
    // hence the check for an empty ring.
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Translator.m_Calls.clear();
        Feed(c.message);
        m_Parser.Parse(&m_Ring);
        EXPECT_EQ(c.calls, m_Translator.m_Calls);
        EXPECT_EQ(0, m_Ring.GetCount());
    }
    EXPECT_TRUE(SentMessages().empty());
}

TEST_F(MHParserTest, UpdateConfirmationIsAnsweredAtOnce)
{
    Feed(Update(103, 450, 451));
    m_Parser.Parse(&m_Ring);
    ASSERT_EQ(1u, SentMessages().size());
    // The answer keeps subtype 103 (0x67) but carries the words 0 and 1, low byte first, not the
    // 450 and 451 received.
    const Bytes expected = {0x8C, 0xCB, 0x67, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(expected, SentMessages()[0].bytes);
    EXPECT_EQ(1, SentMessages()[0].bToMH);
    EXPECT_EQ(0, SentMessages()[0].bUrgent);
}

TEST_F(MHParserTest, IncompleteMessagesWaitForTheirRest)
{
    struct Case {
        const char* name;
        Bytes message;
        size_t held;
    };
    const Case cases[] = {
        {"8 bytes of data", DataMessage(23, 9, 0), 8},
        {"parameter header without value", WithValue(DataMessage(35, 1, 4), std::string("abc\0", 4)), 12},
        {"half a value", WithValue(DataMessage(35, 1, 4), std::string("abc\0", 4)), 14},
        {"file header", File(12, 0, 3, 0, "line"), 20},
        {"time", Time(0x0002), 19},
        {"zone", Time(0x8002), 40},
        {"saeom", Saeom(30), 31},
        {"update", Update(100, 0, 1), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Translator.m_Calls.clear();
        Feed(Bytes(c.message.begin(), c.message.begin() + c.held));
        // The second pass meets the same bytes again and shows that waiting neither consumes them
        // nor leads to a call.
        m_Parser.Parse(&m_Ring);
        m_Parser.Parse(&m_Ring);
        EXPECT_TRUE(m_Translator.m_Calls.empty());
        EXPECT_EQ(static_cast<int>(c.held), m_Ring.GetCount()) << "nothing consumed";
        Feed(Bytes(c.message.begin() + c.held, c.message.end()));
        m_Parser.Parse(&m_Ring);
        EXPECT_EQ(1u, m_Translator.m_Calls.size());
        EXPECT_EQ(0, m_Ring.GetCount());
    }
}

TEST_F(MHParserTest, WaitingMessageIsReportedOnce)
{
    CLogCapture capture;
    const Bytes saeom = Saeom(30);
    // Half of the 32-byte record: all five passes find it incomplete, yet just one line may be
    // logged.
    Feed(Bytes(saeom.begin(), saeom.begin() + 16));
    for (int i = 0; i < 5; ++i)
        m_Parser.Parse(&m_Ring);
    int reports = 0;
    for (const SLogLine& line : capture.Lines())
        reports += line.iTarget == LOGTO_STDERR && line.strText == "MH Parser - SAEOM_MAGIC_NUM Could not retrieve data 32";
    EXPECT_EQ(1, reports);
}

struct FlushCase {
    const char* name;
    Bytes first;
    std::vector<std::string> calls;
    // Text to look for in the log; nullptr skips the check.
    const char* logged;
};

// What follows the flushing message in the same turn is dropped with it.
TEST_F(MHParserTest, FlushingAnswersDropWhatWaits)
{
    // The logged numbers come from the bytes: a run of 0xEE reads as 0xEEEE (61166) and as the
    // signed 32-bit value -286331154. A DATA header is 12 bytes, so a value of 9000 makes a
    // message of 9012.
    const FlushCase cases[] = {
        {"file space", File(3, 0, 1000, 10), {}, nullptr},
        {"delete", File(4, 0, 1, 0), {}, nullptr},
        {"copy", File(5, 0, 1, 0), {}, nullptr},
        {"directory", File(6, 0, 0xFFFFFFFF, 0xFFFFFFFF), {}, nullptr},
        {"mkdir", File(8, 0, 1, 0), {}, nullptr},
        {"parameter table", Join({{0x68, 0x32, 0, 0, 1, 0, 8, 0}}), {}, "MH Parser - Received PARAM_MAGIC_NUM PURGE"},
        {"unknown magic", Join({{0x34, 0x12, 7, 0, 9, 0, 0, 0}}), {}, "KorCom Unknown Magic Num: 1234 - 7  - 9\n"},
        {"garbage", Bytes(8, 0xEE), {}, "KorCom Unknown Magic Num: eeee - 61166  - -286331154\n"},
        {"data value too large", DataMessage(35, 1, 9000), {}, "MH Parser - message of 9012 bytes dropped"},
    };
    for (const FlushCase& c : cases) {
        SCOPED_TRACE(c.name);
        CLogCapture capture;
        m_Translator.m_Calls.clear();
        Feed(Join({c.first, DataMessage(23, 1, 0), DataMessage(24, 1, 2)}));
        m_Parser.Parse(&m_Ring);
        EXPECT_EQ(c.calls, m_Translator.m_Calls);
        EXPECT_EQ(0, m_Ring.GetCount());
        if (c.logged) {
            EXPECT_TRUE(capture.Contains(c.logged, LOGTO_STDERR));
        }
        // The stream goes on with the next message that arrives.
        m_Translator.m_Calls.clear();
        Feed(DataMessage(23, 5, 0));
        m_Parser.Parse(&m_Ring);
        EXPECT_EQ(std::vector<std::string>{"Uptime 5"}, m_Translator.m_Calls);
    }
}

// The settings and the answers that follow them in one read each reach
// the translator: a master's head status asked for meanwhile is not lost.
TEST_F(MHParserTest, AnswersAfterTheSettingsAreKept)
{
    // Unlike the flushing answers above, the settings must leave the rest of the ring alone.
    // 0x1883 is the 6275 in the recorded text.
    Feed(Join({DataMessage(38, 67, 1), DataMessage(25, 2, 0x1883), DataMessage(23, 1, 0)}));
    m_Parser.Parse(&m_Ring);
    EXPECT_EQ((std::vector<std::string>{"CommSettings 67 1", "HeadStatus 2 6275", "Uptime 1"}), m_Translator.m_Calls);
    EXPECT_EQ(0, m_Ring.GetCount());
}

TEST_F(MHParserTest, FileLongerThanAnyMessageIsDroppedNotWaitedFor)
{
    CLogCapture capture;
    Bytes header = File(2, 1, 1, 0);
    // Overwrites the data length at byte 10, giving 20 + 9000 = 9020 bytes. The ring of 16384
    // could hold that, so the drop comes from a limit on message size. No data follows, so a
    // parser that waited would stall here.
    PutU16(header.data() + 10, 9000);
    Feed(header);
    m_Parser.Parse(&m_Ring);
    EXPECT_TRUE(capture.Contains("MH Parser - message of 9020 bytes dropped", LOGTO_STDERR));
    EXPECT_EQ(0, m_Ring.GetCount());
    EXPECT_TRUE(m_Translator.m_Calls.empty());
}

TEST_F(MHParserTest, WholeUploadChunkIsDelivered)
{
    // A whole chunk is 4076 bytes; with the 20-byte header the message is 4096 bytes long and must
    // not be dropped as oversized.
    const std::string chunk(FILE_UPLOAD_CHUNK, 'k');
    Feed(File(2, 1, 1, 0, chunk));
    m_Parser.Parse(&m_Ring);
    ASSERT_EQ(1u, m_Translator.m_Calls.size());
    EXPECT_EQ("FileUpload 4076 [" + chunk + "]", m_Translator.m_Calls[0]);
}

TEST_F(MHParserTest, QuitMessageSetsTheFlagAndTheTurnGoesOn)
{
    Feed(Join({DataMessage(39, 0, 0), DataMessage(23, 6, 0)}));
    m_Parser.Parse(&m_Ring);
    // The quit message only raises the flag; Parse does not stop, so the uptime answer behind it
    // is still delivered.
    EXPECT_EQ(1, g_Quit.load());
    EXPECT_EQ(std::vector<std::string>{"Uptime 6"}, m_Translator.m_Calls);
}

// The marking program's answers arrive in pieces while the parser works: a
// piece too short to size its message is never taken for the whole of it.
TEST_F(MHParserTest, AnswersArrivingInPiecesAreTakenWhole)
{
    const Bytes answer = File(14, 0, 0, static_cast<uint32_t>(-16));
    Feed(answer);
    m_Parser.Parse(&m_Ring);
    ASSERT_EQ(1u, m_Translator.m_Calls.size());
    // One undisturbed pass gives the reference text for the comparison at the end.
    const std::string whole = m_Translator.m_Calls[0];
    m_Translator.m_Calls.clear();
    const size_t kAnswers = 3000;
    std::atomic<bool> bStop{false};
    std::atomic<unsigned> passes{0};
    // Each answer in two writes; the second lands once the parser has begun
    // a pass over the first, so it often arrives while the parser works.
    std::thread writer([&] {
        // The first nine bytes end before the data length at bytes 10 and 11, so the 20-byte
        // message cannot be sized from them.
        const Bytes first(answer.begin(), answer.begin() + 9), rest(answer.begin() + 9, answer.end());
        for (size_t i = 0; i < kAnswers && !bStop; ++i) {
            for (const Bytes* piece : {&first, &rest}) {
                int len = static_cast<int>(piece->size());
                m_Ring.Write(reinterpret_cast<const char*>(piece->data()), &len);
                if (piece == &first) {
                    // Read after the first piece is written, so the wait looks for a pass counted
                    // later than that. bStop also ends it, once the main loop has given up.
                    const unsigned seen = passes;
                    WaitUntil([&] { return bStop || passes > seen; });
                }
            }
        }
    });
    CLogCapture capture;
    // A misread piece shows up in the log as an unknown magic number, which ends the loop early
    // instead of waiting for answers that were flushed.
    while (m_Translator.m_Calls.size() < kAnswers && !capture.Contains("Unknown Magic", LOGTO_STDERR)) {
        // Gives up when no bytes come, so lost answers fail the count below.
        if (!WaitUntil([&] { return m_Ring.GetCount() > 0; }))
            break;
        // Counted before Parse, so the writer is released while the pass runs and its second piece
        // can land in the middle.
        ++passes;
        m_Parser.Parse(&m_Ring);
    }
    bStop = true;
    writer.join();
    EXPECT_FALSE(capture.Contains("Unknown Magic", LOGTO_STDERR));
    EXPECT_EQ(kAnswers, m_Translator.m_Calls.size());
    // The number of calls alone would miss a damaged answer, so every recorded call must equal the
    // reference.
    EXPECT_EQ(m_Translator.m_Calls.size(), static_cast<size_t>(std::count(m_Translator.m_Calls.begin(), m_Translator.m_Calls.end(), whole)));
}

}  // namespace
