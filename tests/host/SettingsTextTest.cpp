// Settings that arrive as texts, through the real programs on a temporary
// root: the configuration file's numbers are read with the checked readers
// when talvexmarker starts (a text that is not wholly a number is named in
// one error line and the key takes its default), and an address text that
// is no plain dotted address (or a range whose first address is above its
// last) is refused by code 36 and by talvexdesksettings, the value before
// kept.
#include "CommandRunner.h"
#include "HostSessionTest.h"

#include <algorithm>

#include "RunCapture.h"

#ifndef TALVEX_DESK_SETTINGS_PATH
#define TALVEX_DESK_SETTINGS_PATH "talvexdesksettings"
#endif

namespace {

// The user field without its width, and keys that must load as written.
const char kBase[] = "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldHeight=127.0\n\tTalMarkLogLevel=3\n"
                     "\tBannerAngle=5\r\n\tObjectName=Row\n";
const int kBaseLines = 7;  // the check line and kBase's
const char kWidth[] = "\tUserFieldWidth=127.0\n";

const char* const kAddressKeys[] = {"TalIpAddress", "TalIpGateway", "TalIpMask",
                                    "TalIpBroadcast", "TalIpDns1", "TalIpDns2"};
// Texts the C library refuses without asking a name server.
const char* const kNoAddress[] = {"", "1.2.3.4.5", "10.0.0.300"};

std::string AddressLines()
{
    std::string lines;
    for (const char* key : kAddressKeys)
        lines += std::string("\t") + key + "=10.1.2.3\n";
    return lines;
}

int Occurrences(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class SettingsTextTest : public CHostSessionTest {
protected:
    // The desk's settings tool on the root with this settings line.
    std::string RunSettings(const std::string& settings, int* pStatus)
    {
        return RunTool("TALVEX_ROOT=" + ShellWord(m_Root.Path()) + " TALVEX_SETTINGS=" + ShellWord(settings) + " " +
                           ShellWord(TALVEX_DESK_SETTINGS_PATH),
                       pStatus);
    }
};

// Rows of the file: the value read back, what a 0.5-inch line at Power 50
// marks (power, extent in counts), and one error line for a refused text.
// An empty text is a missing key, without a line; a bool that is neither a
// number nor true/false keeps 0.
TEST_F(SettingsTextTest, TheFilesNumbersAreReadCheckedOrTakeTheirDefault)
{
    SDrawingParts parts;
    parts.properties = DrawingProperties({{"ObjectName", "Job"}, {"MarkCount", "1"}});
    parts.entities = EntityList({PolylineRecord({{0, 0}, {0.5f, 0}}, {{"MarkObject", "1"}, {"Power", "50"}})});
    const Bytes line = Drawing(parts);
    const int field127 = 6553, field134 = 6211;  // 0.5 in on fields of 127 and 134 mm
    const struct {
        const char* lines;
        const char* key;
        const char* readBack;
        const char* refusal;  // the error line's end; null when none
        int power, extent;
    } cases[] = {
        {"\tTalPowerAdjust=abc\n", "TalPowerAdjust", "1.0000",
         "TalPowerAdjust takes no \"abc\", the default 1.0000 is used", 2048, field127},
        {"\tTalPowerAdjust=0,5\n", "TalPowerAdjust", "1.0000",
         "TalPowerAdjust takes no \"0,5\", the default 1.0000 is used", 2048, field127},
        {"\tTalPowerAdjust=0.5\r\n", "TalPowerAdjust", "0.5000", nullptr, 1024, field127},
        {"\tTalPowerAdjust=\n", "TalPowerAdjust", "1.0000", nullptr, 2048, field127},
        {"\tUserFieldWidth=12O\n", "UserFieldWidth", "134.0000",
         "UserFieldWidth takes no \"12O\", the default 134.0000 is used", 2048, field134},
        {"\tUserFieldWidth=127\n", "UserFieldWidth", "127.0000", nullptr, 2048, field127},
        {"\tClearingMarkSessionStart=on\n", "ClearingMarkSessionStart", "0",
         "ClearingMarkSessionStart takes no \"on\", 0 is used", 2048, field127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const bool width = std::string(c.key) == "UserFieldWidth";
        m_Root.WriteFile("/filestore/job.mrk", AsText(line));
        StartMarker(std::string(kBase) + (width ? "" : kWidth) + c.lines);
        std::string value;
        ASSERT_TRUE(AskSystemParam(c.key, &value));
        EXPECT_EQ(c.readBack, value);
        for (const auto& kept : {std::make_pair("TalMarkLogLevel", "3"), std::make_pair("BannerAngle", "5"),
                                 std::make_pair("ObjectName", "Row"), std::make_pair("UserFieldHeight", "127.0000")}) {
            ASSERT_TRUE(AskSystemParam(kept.first, &value));
            EXPECT_EQ(kept.second, value) << kept.first;
        }
        ASSERT_EQ(1u, ReadU32(AskMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/job.mrk"))), 12));
        const size_t from = ReadServoPackets(m_Root.Path()).size();
        ASSERT_TRUE(MarkToTheEnd());
        const std::vector<SServoPacket> all = ReadServoPackets(m_Root.Path());
        // A lit move runs from the point before it.
        int lo = 1 << 20, hi = -(1 << 20), x = 0;
        for (size_t i = from; i < all.size(); ++i) {
            if (!all[i].IsVector())
                continue;
            if (Power(all[i]) != 0) {
                EXPECT_EQ(c.power, Power(all[i]));
                lo = std::min({lo, x, all[i].X()});
                hi = std::max({hi, x, all[i].X()});
            }
            x = all[i].X();
        }
        EXPECT_NEAR(c.extent, hi - lo, 2);
        const std::string err = m_pMarker->Stderr();
        StopMarker();
        const int lineNumber = kBaseLines + (width ? 0 : 1) + 1;
        if (c.refusal) {
            EXPECT_EQ(1, Occurrences(err, std::string(c.key) + " takes no")) << err;
            EXPECT_NE(std::string::npos,
                      err.find("/home/talvex.config line " + std::to_string(lineNumber) + ": " + c.refusal + "\n"))
                << err;
        } else {
            EXPECT_EQ(0, Occurrences(err, " takes no ")) << err;
        }
    }
}

// Code 36 with an address text that does not resolve answers 0 and keeps
// the address before; a dotted address, 0.0.0.0 among them, is taken.
TEST_F(SettingsTextTest, Code36RefusesAnAddressThatDoesNotResolve)
{
    StartMarker(std::string(kBase) + kWidth + AddressLines());
    const auto set = [&](const std::string& key, const std::string& text) {
        EXPECT_TRUE(m_Host.SendUrgent(SetParam(key, text)));
        Bytes reply;
        EXPECT_TRUE(UrgentReplyOf(DATA_CODE_SET_SYSTEM_PARAM, &reply));
        return reply.size() >= 8 ? ReadU32(reply, 4) : 99u;
    };
    const auto value = [&](const std::string& key) {
        std::string v;
        EXPECT_TRUE(AskSystemParam(key, &v));
        return v;
    };
    for (const char* key : kAddressKeys) {
        for (const char* text : kNoAddress) {
            SCOPED_TRACE(std::string(key) + " \"" + text + "\"");
            EXPECT_EQ(0u, set(key, text));
            EXPECT_EQ("10.1.2.3", value(key));
        }
        SCOPED_TRACE(key);
        EXPECT_EQ(1u, set(key, "10.9.8.7"));
        EXPECT_EQ("10.9.8.7", value(key));
        EXPECT_EQ(1u, set(key, "0.0.0.0"));
        EXPECT_EQ("0.0.0.0", value(key));
    }
}

// talvexdesksettings names the key of an address text that does not
// resolve and exits 1, the file as it was; a dotted address is written.
TEST_F(SettingsTextTest, TheDeskToolRefusesAnAddressThatDoesNotResolve)
{
    const std::string before = ConfigFileText(AddressLines());
    const auto run = [&](const std::string& key, const std::string& text, int* pStatus) {
        return RunSettings(key + "=" + text, pStatus);
    };
    for (const char* key : kAddressKeys) {
        m_Root.WriteFile("/home/talvex.config", before);
        for (const char* text : kNoAddress) {
            SCOPED_TRACE(std::string(key) + " \"" + text + "\"");
            int status = -1;
            const std::string out = run(key, text, &status);
            EXPECT_EQ(1, status) << out;
            EXPECT_NE(std::string::npos,
                      out.find(std::string("TALVEX_SETTINGS: ") + key + " does not take \"" + text + "\"\n"))
                << out;
            EXPECT_EQ(before, m_Root.ReadFile("/home/talvex.config"));
        }
        SCOPED_TRACE(key);
        for (const char* dotted : {"10.9.8.7", "0.0.0.0"}) {
            int status = -1;
            const std::string out = run(key, dotted, &status);
            EXPECT_EQ(0, status) << out;
            EXPECT_NE(std::string::npos,
                      m_Root.ReadFile("/home/talvex.config").find(std::string("\n") + key + "=" + dotted + "\n"));
        }
    }
}

// The range keys, one of each kind, in the file's first/last form, and
// texts that are no range (each refused without asking a name server).
const char* const kRangeKeys[] = {"TalIpRange3", "TalIpAllow0", "TalIpDeny0"};
const char kRange[] = "10.1.0.1/10.1.0.9";
const char* const kNoRange[] = {"", "10.1.0.1", "10.1.0.1/", "/10.1.0.9", "10.1.0.300/10.1.0.9", "10.1.0.1/1.2.3.4.5"};
// Host keys: texts the programs cannot use as an address.
const char* const kHostKeys[] = {"SmartSerialClient", "EthernetSerialClient"};
const char* const kNoHost[] = {"nohost.invalid", "999.1.1.1", "not_an_address!", "10.0.0.300", "1.2.3.4.5"};

std::string HostLines()
{
    std::string lines;
    for (const char* key : kHostKeys)
        lines += std::string("\t") + key + "=10.1.2.3\n";
    return lines;
}

class SettingsLineTest : public SettingsTextTest {
protected:
    // The word refused by the settings line, naming its key, and the file
    // left as it was.
    void ExpectRefusedOnTheLine(const char* key, const char* text, const std::string& file)
    {
        int status = -1;
        const std::string out = RunSettings(std::string(key) + "=" + text, &status);
        EXPECT_EQ(1, status) << out;
        EXPECT_NE(std::string::npos, out.find(std::string("TALVEX_SETTINGS: ") + key + " does not take \"" + text + "\"\n"))
            << out;
        EXPECT_EQ(file, m_Root.ReadFile("/home/talvex.config"));
    }
    // Code 36's answer: 1 taken, 0 refused.
    uint32_t SetByCode36(const std::string& key, const std::string& text)
    {
        EXPECT_TRUE(m_Host.SendUrgent(SetParam(key, text)));
        Bytes reply;
        EXPECT_TRUE(UrgentReplyOf(DATA_CODE_SET_SYSTEM_PARAM, &reply));
        return reply.size() >= 8 ? ReadU32(reply, 4) : 99u;
    }
    std::string Value(const std::string& key)
    {
        std::string v;
        EXPECT_TRUE(AskSystemParam(key, &v));
        return v;
    }
    // The type a PARAM set table echoes for one text entry.
    uint16_t SetByTable(const std::string& key, uint16_t type, const std::string& text)
    {
        Bytes value(text.begin(), text.end());
        value.push_back(0);
        const Bytes reply = AskMain(ParamTable(PARAM_CODE_SET, {{type, key, value}}));
        const std::vector<ParamEntry> entries = ParamEntries(reply);
        return entries.size() == 1 ? entries[0].type : 0xFFFF;
    }
};

// The settings line takes a range in the file's first/last form and stores
// it as given; a text that is no range is refused naming the key, and the
// file stays as it was.
TEST_F(SettingsLineTest, TheSettingsLineTakesRangesInTheFilesFormOnly)
{
    const std::string before = ConfigFileText(AddressLines());
    for (const char* key : kRangeKeys) {
        for (const char* text : kNoRange) {
            SCOPED_TRACE(std::string(key) + " \"" + text + "\"");
            m_Root.WriteFile("/home/talvex.config", before);
            ExpectRefusedOnTheLine(key, text, before);
        }
    }
    std::string words, summary;
    for (const char* key : kRangeKeys) {
        words += std::string(words.empty() ? "" : " ") + key + "=" + kRange;
        summary += std::string(summary.empty() ? "" : " ") + key + "=" + kRange;
    }
    int status = -1;
    const std::string out = RunSettings(words, &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Settings of the new root: " + summary + "\n")) << out;
    const std::string config = m_Root.ReadFile("/home/talvex.config");
    for (const char* key : kRangeKeys)
        EXPECT_NE(std::string::npos, config.find(std::string("\n") + key + "=" + kRange + "\n")) << config;
    Launch();
    for (const char* key : kRangeKeys)
        EXPECT_EQ(kRange, Value(key)) << key;
}

// Code 36 of a range takes it as the settings line does, or answers 0 and
// keeps the range before.
TEST_F(SettingsLineTest, Code36TakesARangeAsTheSettingsLineDoes)
{
    std::string lines;
    for (const char* key : kRangeKeys)
        lines += std::string("\t") + key + "=10.7.0.1/10.7.0.2\n";
    StartMarker(std::string(kBase) + kWidth + lines);
    for (const char* key : kRangeKeys) {
        for (const char* text : kNoRange) {
            SCOPED_TRACE(std::string(key) + " \"" + text + "\"");
            EXPECT_EQ(0u, SetByCode36(key, text));
            EXPECT_EQ("10.7.0.1/10.7.0.2", Value(key));
        }
        SCOPED_TRACE(key);
        EXPECT_EQ(1u, SetByCode36(key, kRange));
        EXPECT_EQ(kRange, Value(key));
    }
}

// A host key refuses a text the programs cannot use as an address on each
// path (the settings line names the key and exits 1, code 36 answers 0, a
// PARAM table echoes type 0), keeping the address before; a dotted address
// is taken.
TEST_F(SettingsLineTest, HostKeysRefuseTextsThatAreNoAddress)
{
    const std::string before = ConfigFileText(HostLines());
    for (const char* key : kHostKeys) {
        m_Root.WriteFile("/home/talvex.config", before);
        for (const char* text : kNoHost) {
            SCOPED_TRACE(std::string(key) + " \"" + text + "\" on the settings line");
            ExpectRefusedOnTheLine(key, text, before);
        }
        int status = -1;
        const std::string out = RunSettings(std::string(key) + "=10.9.8.7", &status);
        EXPECT_EQ(0, status) << out;
        const std::string taken = m_Root.ReadFile("/home/talvex.config");
        EXPECT_NE(std::string::npos, taken.find(std::string("\n") + key + "=10.9.8.7\n")) << taken;
    }
    StartMarker(std::string(kBase) + kWidth + HostLines());
    for (const char* key : kHostKeys) {
        for (const char* text : kNoHost) {
            SCOPED_TRACE(std::string(key) + " \"" + text + "\"");
            EXPECT_EQ(0u, SetByCode36(key, text));
            EXPECT_EQ("10.1.2.3", Value(key));
            EXPECT_EQ(PARAM_TYPE_NONE, SetByTable(key, PARAM_TYPE_TEXT2, text));
            EXPECT_EQ("10.1.2.3", Value(key));
        }
        SCOPED_TRACE(key);
        EXPECT_EQ(1u, SetByCode36(key, "10.9.8.7"));
        EXPECT_EQ("10.9.8.7", Value(key));
        EXPECT_EQ(PARAM_TYPE_TEXT2, SetByTable(key, PARAM_TYPE_TEXT2, "10.9.8.6"));
        EXPECT_EQ("10.9.8.6", Value(key));
    }
}

// Texts the C library's wider readers take for another address (octal
// octets, a short or hexadecimal form, a name, a prefix length read as the
// last address) and a range whose first address is above its last: each is
// refused naming the key on the settings line and by code 36, the value
// before kept. Plain dotted forms are taken and read back as given.
struct SAddressText {
    const char* pszText;
    bool bTaken;
};
const SAddressText kRangeTexts[] = {
    {"127.000.026.040/127.0.26.41", false}, {"127.0.26.40/127.000.026.041", false},
    {"127.0.26.0/24", false},               {"127.26/127.0.26.41", false},
    {"0x7f.0.26.40/127.0.26.41", false},    {"localhost/127.0.26.41", false},
    {"127.0.26.41/127.0.26.40", false},     {"127.0.26.40/127.0.26.41", true},
    {"127.0.26.40/127.0.26.40", true},
};
const SAddressText kDottedTexts[] = {
    {"010.000.000.001", false}, {"127.1", false},      {"127.0.26", false},
    {"0x7f.0.0.1", false},      {"localhost", false}, {"127.0.26.7", true},
};
const char kRangeBefore[] = "10.7.0.1/10.7.0.2";
const char kDottedBefore[] = "10.1.2.3";

struct SAddressRow {
    std::string key, text, before;
    bool bTaken;
};

std::vector<SAddressRow> AddressRows()
{
    std::vector<SAddressRow> rows;
    for (const char* key : kRangeKeys)
        for (const SAddressText& t : kRangeTexts)
            rows.push_back({key, t.pszText, kRangeBefore, t.bTaken});
    for (const char* key : kAddressKeys)
        for (const SAddressText& t : kDottedTexts)
            rows.push_back({key, t.pszText, kDottedBefore, t.bTaken});
    return rows;
}

std::string AddressAndRangeLines()
{
    std::string lines = AddressLines();
    for (const char* key : kRangeKeys)
        lines += std::string("\t") + key + "=" + kRangeBefore + "\n";
    return lines;
}

TEST_F(SettingsLineTest, AnAddressIsTakenOnlyAsAPlainDottedQuad)
{
    const std::vector<SAddressRow> rows = AddressRows();
    const std::string before = ConfigFileText(AddressAndRangeLines());
    for (const SAddressRow& row : rows) {
        SCOPED_TRACE(row.key + " \"" + row.text + "\" on the settings line");
        m_Root.WriteFile("/home/talvex.config", before);
        if (!row.bTaken) {
            ExpectRefusedOnTheLine(row.key.c_str(), row.text.c_str(), before);
            continue;
        }
        int status = -1;
        const std::string out = RunSettings(row.key + "=" + row.text, &status);
        EXPECT_EQ(0, status) << out;
        const std::string taken = m_Root.ReadFile("/home/talvex.config");
        EXPECT_NE(std::string::npos, taken.find("\n" + row.key + "=" + row.text + "\n")) << taken;
    }
    StartMarker(std::string(kBase) + kWidth + AddressAndRangeLines());
    for (const SAddressRow& row : rows) {
        SCOPED_TRACE(row.key + " \"" + row.text + "\" by code 36");
        EXPECT_EQ(row.bTaken ? 1u : 0u, SetByCode36(row.key, row.text));
        EXPECT_EQ(row.bTaken ? row.text : row.before, Value(row.key));
        if (row.bTaken) {
            EXPECT_EQ(1u, SetByCode36(row.key, row.before));
        }
    }
}

}  // namespace
