// Every request builder, byte for byte, as the marking program receives it
// (before the pipe scramble), and the channel each one takes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "HostProtocol.h"
#include "RecordingTranslator.h"
#include "TempRoot.h"

namespace {

// Calls the request builders on a translator whose write callback records each message instead of
// sending it, then checks the recorded bytes, flags and return values. The record is reached
// through SentMessages() and is shared by all translators given that callback, so the fixture
// clears it at the start and loops clear it again before each case. Tests check that exactly one
// message was recorded before they index it. Multi-byte numbers are expected low byte first.
class TranslatorTest : public CTempRootTest {
protected:
    TranslatorTest() { SentMessages().clear(); m_Translator.SetWriteCB(RecordingWriteCallback); }
    ~TranslatorTest() override { m_Translator.ReleaseLock(); }
    CRecordingTranslator m_Translator;
};

// Two upper-case digits per byte, without separators. The elements are unsigned, so 0x8C prints as
// 8C with no sign extension, and two digits plus the terminator fit in buf.
std::string Hex(const std::vector<unsigned char>& v)
{
    std::string s;
    char buf[4];
    for (unsigned char c : v) {
        snprintf(buf, sizeof(buf), "%02X", c);
        s += buf;
    }
    return s;
}

struct BuilderCase {
    const char* name;
    std::function<void(CTranslator&)> build;
    // Expected channel flag: in the table, messages that begin with 7334 expect 1 and the others
    // 0.
    int bUrgent;
    const char* hex;  // the whole message
};


TEST_F(TranslatorTest, EveryBuilderSendsItsBytes)
{
    // Arguments are chosen so that each byte shows where it lands: 0x01020304 appears as 04030201,
    // and of 0xABCD only AB appears, in the last word. Messages that begin with 5334 have a
    // 20-byte header with the payload length at offset 10. A file name counts two closing zeros,
    // so "a.mkh" has length 7, but an empty name sends length 0 and no payload. That message
    // differs from the current-file request only at offset 16, which is 1 there.
    const BuilderCase cases[] = {
        {"update start", [](CTranslator& t) { t.RequestUpdateStart(0x01020304); }, 0, "8CCB64000403020100000000"},
        {"update packet", [](CTranslator& t) { const unsigned char d[3] = {1, 2, 3}; t.RequestPacketDownLoad(d, 3); }, 0,
         "8CCB65000300000009000000010203"},
        {"update end", [](CTranslator& t) { t.RequestPacketDownLoad(nullptr, 0); }, 0, "8CCB65000000000009000000"},
        {"update commit", [](CTranslator& t) { t.RequestUpdateCommit(); }, 0, "8CCB67000000000001000000"},
        {"format", [](CTranslator& t) { t.RequestFormatFilestore(); }, 0, "533407000000000000000000D1A5726ED1A5726E"},
        {"get time", [](CTranslator& t) { t.RequestGetTime(); }, 0, "6384000000000000000000000000000000000000"},
        {"set time", [](CTranslator& t) { t.RequestSetTime(0x000107E2, 2, 3, 4); }, 0,
         "63840100E2070100020000000300000004000000"},
        {"io control", [](CTranslator& t) { t.RequestIOControl(0xABCD); }, 1, "7334180010000000AB000000"},
        {"wait digital", [](CTranslator& t) { t.RequestWaitDigital(0x12345, 3); }, 1, "733418000430000045230000"},
        {"set outputs", [](CTranslator& t) { t.RequestSetOutputs(0x81); }, 1, "733418000200000081000000"},
        {"read inputs", [](CTranslator& t) { t.RequestReadInputs(2, "1x0"); }, 1, "733418000100000000000000"},
        {"get system parameter", [](CTranslator& t) { t.RequestGetSystemParameter("Ab"); }, 1, "733423000100000003000000416200"},
        {"set system parameter", [](CTranslator& t) { t.RequestSetSystemParameter("A", "bc"); }, 1,
         "7334240001000000050000004100626300"},
        {"abort", [](CTranslator& t) { t.RequestAbortMark(); }, 1, "733415000000000000000000"},
        {"head status", [](CTranslator& t) { t.RequestHeadStatus(); }, 1, "733421000000000000000000"},
        {"temperatures", [](CTranslator& t) { t.RequestTemperatures(); }, 1, "73341A000000000000000000"},
        {"uptime", [](CTranslator& t) { t.RequestUptime(); }, 1, "733417000000000000000000"},
        {"reboot", [](CTranslator& t) { t.RequestReboot(); }, 1, "73341D000000000000000000"},
        {"comm settings", [](CTranslator& t) { t.RequestCommSettings(); }, 1, "733426000000000000000000"},
        {"get property", [](CTranslator& t) { t.RequestGetProperty("o", "p"); }, 0,
         "53340E00000000000100040000000000000000006F007000"},
        {"get property raw", [](CTranslator& t) { const unsigned char b[2] = {'o', 0}; t.RequestGetProperty(b, 2); }, 0,
         "53340E00000000000100020000000000000000006F00"},
        {"edit property", [](CTranslator& t) { t.RequestEditProperty("o", "p", "v"); }, 0,
         "53340D00000000000100060000000000000000006F0070007600"},
        {"load file", [](CTranslator& t) { t.RequestLoadFile("a.mkh", 1); }, 0,
         "5334090000000000000007000100000000000000612E6D6B680000"},
        {"load empty name", [](CTranslator& t) { t.RequestLoadFile("", 0); }, 0, "5334090000000000000000000000000000000000"},
        {"load raw", [](CTranslator& t) { const unsigned char b[3] = {'x', 0, 0}; t.RequestLoadFile(b, 3, 1); }, 0,
         "5334090000000000000003000100000000000000780000"},
        {"current file", [](CTranslator& t) { t.RequestCurrentFile(); }, 0, "5334090000000000000000000000000001000000"},
        {"start marking", [](CTranslator& t) { t.RequestStartMarking(); }, 0, "53340A0000000000000000000000000000000000"},
        {"network mount", [](CTranslator& t) { t.RequestNetworkMount(); }, 0, "5334100000000000000000000000000000000000"},
        {"upload", [](CTranslator& t) { t.RequestFileUpload("ab"); }, 0, "533402000000000000000400000000000000000061620000"},
        {"download", [](CTranslator& t) { t.RequestFileDownLoad("ab", 300); }, 0,
         "5334010000000000000004002C0100000000000061620000"},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        SentMessages().clear();
        c.build(m_Translator);
        // A fatal check, because the lines below index the first message; a failure here also ends
        // the remaining cases.
        ASSERT_EQ(1u, SentMessages().size());
        EXPECT_EQ(1, SentMessages()[0].bToMH);
        EXPECT_EQ(c.bUrgent, SentMessages()[0].bUrgent);
        EXPECT_EQ(std::string(c.hex), Hex(SentMessages()[0].bytes));
    }
}

TEST_F(TranslatorTest, LoadFileOfFiveCharactersIsTwentySevenBytes)
{
    // The return value is the payload length, 5 characters plus 2 zeros; with the 20-byte header
    // the message is 27 bytes.
    EXPECT_EQ(7, m_Translator.RequestLoadFile("abcde", 0));
    ASSERT_EQ(1u, SentMessages().size());
    const std::vector<unsigned char>& m = SentMessages()[0].bytes;
    ASSERT_EQ(27u, m.size());
    // The length field is put together from its low and high byte, independently of the decoding
    // helpers.
    EXPECT_EQ(7, m[10] | (m[11] << 8));
    EXPECT_EQ(0, m[25]);
    EXPECT_EQ(0, m[26]);
    // Loading also records the name in the translator, without the extra zeros.
    EXPECT_EQ(0, m_Translator.m_strCurrentFile.Compare("abcde"));
}

TEST_F(TranslatorTest, WaitDigitalWords)
{
    m_Translator.RequestWaitDigital(0x12345, 3);
    ASSERT_EQ(1u, SentMessages().size());
    const SDataHeader h = DecodeDataHeader(SentMessages()[0].bytes.data());
    // 12292 is 0x3004: the second argument, 3, sits from bit 12 up, and the low bits hold 4.
    EXPECT_EQ(12292u, h.word1);
    // Only the low 16 bits of 0x12345 are sent; the leading 1 is dropped.
    EXPECT_EQ(0x2345u, h.word2);
}

struct ChunkCase {
    uint32_t total;
    // index counts from 1, so the last chunk is the one where index equals count.
    int index, count, chunk;
    int expected;
};

TEST_F(TranslatorTest, LastChunkCarriesWhatIsLeftOfTheFile)
{
    // The last chunk holds total - (count - 1) * chunk bytes: 300 - 256 = 44. A total of 512
    // divides evenly, so its last chunk must be a full 256 and not 0. An earlier chunk is full
    // whatever the total, and a single chunk holds the whole 100.
    const ChunkCase cases[] = {
        {300, 2, 2, 256, 44},
        {512, 2, 2, 256, 256},
        {300, 1, 2, 256, 256},
        {100, 1, 1, 256, 100},
    };
    // As large as the biggest chunk in the table; the contents are not checked, only the sizes and
    // header fields.
    std::vector<unsigned char> data(256, 0x5A);
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " chunk " + std::to_string(c.index));
        SentMessages().clear();
        EXPECT_EQ(c.expected, m_Translator.RequestPacketDownLoad(data.data(), c.index, c.count, c.chunk, c.total));
        ASSERT_EQ(1u, SentMessages().size());
        const std::vector<unsigned char>& m = SentMessages()[0].bytes;
        ASSERT_EQ(static_cast<size_t>(FILE_HEADER_SIZE + c.expected), m.size());
        const SFileHeader h = DecodeFileHeader(m.data());
        EXPECT_EQ(FILE_SUBTYPE_DOWNLOAD, h.subtype);
        EXPECT_EQ(c.index, h.chunkIndex);
        EXPECT_EQ(c.count, h.chunkCount);
        EXPECT_EQ(c.expected, h.dataLength);
        // The size of the whole file travels in the result field, while dataLength covers this
        // chunk alone.
        EXPECT_EQ(c.total, h.result);
        EXPECT_EQ(0u, h.info);
    }
}

TEST_F(TranslatorTest, SetTimeZoneTextIsCutAtFiftyNineCharacters)
{
    // 80 characters are more than the text field takes, so this reaches the cut.
    m_Translator.RequestSetTimeZone(std::string(80, 'Z').c_str());
    ASSERT_EQ(1u, SentMessages().size());
    const std::vector<unsigned char>& m = SentMessages()[0].bytes;
    ASSERT_EQ(static_cast<size_t>(TIME_ZONE_SIZE), m.size());
    // The time zone pair uses 0x8000 to get and 0x8001 to set, where the plain time requests in
    // the table use 0 and 1.
    EXPECT_EQ(0x8001u, GetU16(m.data() + 2));
    // The text starts at offset 8, so the 59th and last character kept is at 66 and the zero at
    // 67.
    EXPECT_EQ('Z', m[8 + 58]);
    EXPECT_EQ(0, m[8 + 59]) << "the terminator stays";
    SentMessages().clear();
    m_Translator.RequestGetTimeZone();
    ASSERT_EQ(1u, SentMessages().size());
    // Ten digits are the first five bytes; the rest of the message is left unchecked here.
    EXPECT_EQ(std::string("6384008000"), Hex(SentMessages()[0].bytes).substr(0, 10));
}

TEST_F(TranslatorTest, RequestsKeepTheirState)
{
    // Neither the 2 nor the text appears in the message, as the "read inputs" case of the table
    // shows, so the translator has to remember them.
    m_Translator.RequestReadInputs(2, "10x");
    EXPECT_EQ(2, m_Translator.m_nIORequest);
    EXPECT_EQ(0, m_Translator.m_strIORequest.Compare("10x"));
    m_Translator.RequestReadInputs(1, "ignored");
    EXPECT_EQ(1, m_Translator.m_nIORequest);
    // A request of kind 1 replaces the number but leaves the text of the earlier request in place.
    EXPECT_EQ(0, m_Translator.m_strIORequest.Compare("10x"));
    // Reading inputs leaves this flag at 1; starting a mark is what clears it.
    EXPECT_EQ(1, m_Translator.m_bMarkDone);
    m_Translator.RequestStartMarking();
    EXPECT_EQ(0, m_Translator.m_bMarkDone);
    m_Translator.RequestFileUpload("up.mkh");
    EXPECT_EQ(0, m_Translator.m_strCurrentFile.Compare("up.mkh"));
}

TEST_F(TranslatorTest, WithoutCallbackNothingIsSent)
{
    CRecordingTranslator bare;
    // A null callback is reported as false, and Send then returns 0. Builders called in that state
    // must return without recording anything.
    EXPECT_FALSE(bare.SetWriteCB(nullptr));
    EXPECT_EQ(0, bare.Send("abcd", 4, 0, 0));
    bare.RequestAbortMark();
    bare.RequestLoadFile("x", 0);
    EXPECT_TRUE(SentMessages().empty());
}

TEST_F(TranslatorTest, TranslatorsShareOneWriteLock)
{
    CRecordingTranslator second;
    second.SetWriteCB(RecordingWriteCallback);
    // The two translators send in turn, so the second send succeeds only if the first gave the
    // shared lock back. Both use the same callback, hence two messages in one record.
    second.RequestUptime();
    m_Translator.RequestUptime();
    EXPECT_EQ(2u, SentMessages().size()) << "neither send waits on a lock the other left held";
}

}  // namespace
