#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CString.h"
#include "Device.h"
#include "Log.h"
#include "MarkLogFile.h"
#include "ProgramFlags.h"
#include "ReplaceFile.h"
#include "SysParams.h"
#include "SysParamsDefaults.h"
#include "SysPath.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "TuneParams.h"
#include "general.h"

namespace {

const char* const CONFIG = "/home/talvex.config";
const int TALLENS_LINE = 33;  // index of the TalLens line in the default text

// A line feed at the very end adds no empty last element: "a\nb" and "a\nb\n" both give two lines.
// Tests that care about the final line feed must look at the raw text instead.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A null data pointer reads as the empty string. The length is used rather than the terminator, so
// a null byte inside the text would show up in a comparison.
std::string Text(const CString& s) { return s.m_pData ? std::string(s.m_pData, s.m_iLength) : std::string(); }

// The default text with some key lines replaced, as a file the store accepts.
std::string DefaultText() { return DefaultSysParamsText(); }

// Works on its own copy. The text must already begin with a full-width check line such as
// "#0x00000000#", because the CRC is written over those digits in place and nothing is inserted.
std::string Stamped(std::string text)
{
    CSysParams::WriteCRC(&text[0], static_cast<int>(text.size()));
    return text;
}

// A check line "#" + 8 hex digits + "#" without the "0x", carrying the CRC
// that its bytes from 12 on really have; rest is what follows the second '#'.
std::string WithoutHexPrefix(const std::string& rest)
{
    // The placeholder is 12 bytes long but the short check line only 10, so in the finished text
    // the first two characters of rest sit at bytes 10 and 11, before the range the CRC covers.
    // With rest "comment\n" the CRC starts at "mment". That is why two characters are cut here,
    // and why rest must hold at least two.
    std::string scratch = "#0x00000000#" + rest.substr(2);
    CSysParams::WriteCRC(&scratch[0], static_cast<int>(scratch.size()));
    // Bytes 3 to 10 of the stamped scratch text are the eight digits without their "0x".
    return "#" + scratch.substr(3, 8) + "#" + rest;
}

class SysParamsTest : public CTempRootTest {
protected:
    // These globals outlive a test. A handle or a pending-save flag left by the previous test
    // would otherwise make the next store talk to a device or save when the test expects nothing.
    void SetUp() override
    {
        fdXil = -1;
        g_bHeadReadyOutput = 0;
        g_ProgramFlags = 0;
    }
    void TearDown() override
    {
        // The store goes first because its destructor still acts, for example by unmounting the
        // share, and it should find the device handle and the temporary root as the test left
        // them.
        m_pStore.reset();
        if (fdXil >= 0)
            DevClose(fdXil);
        fdXil = -1;
    }

    // Plays a restart: the config file is read afresh. A reference returned by an earlier call
    // dangles afterwards.
    CSysParams& Build()
    {
        // Without this reset the new store would be constructed while the old one still lives, and
        // the old destructor would run after the new constructor, so its unmounting could land in
        // the middle of the new store's work.
        m_pStore.reset();
        m_pStore = std::make_unique<CSysParams>();
        return *m_pStore;
    }
    std::string Config() const { return m_Root.ReadFile(CONFIG); }
    void WriteConfig(const std::string& text) const { m_Root.WriteFile(CONFIG, text); }
    int Int(const char* key)
    {
        // An unlikely start value, so a getter that fails or writes nothing also spoils the
        // caller's comparison instead of passing by chance.
        int v = -12345;
        EXPECT_EQ(SYSPARAM_OK, m_pStore->GetValue(key, &v)) << key;
        return v;
    }
    std::string Str(const char* key)
    {
        CString s;
        EXPECT_EQ(SYSPARAM_OK, m_pStore->GetValue(key, s)) << key;
        return Text(s);
    }
    // With a null destination the call gives just the length of the text held in memory, which is
    // how tests notice that a line was added without saving.
    int FileLength() { return m_pStore->GetFileText(nullptr); }

    // Declared before the store, so the capture is in place when the store is built and outlives
    // it.
    CLogCapture m_Log;
    std::unique_ptr<CSysParams> m_pStore;
};

// ---- Loading -------------------------------------------------------------

TEST_F(SysParamsTest, MissingFileGivesTheDefaultsAndWritesNothing)
{
    CSysParams& store = Build();
    EXPECT_TRUE(m_Log.Contains("Could not open /home/talvex.config to read system parameters, using defaults"));
    EXPECT_TRUE(m_Log.Contains("Problem with getting tuning parameters from flash"));
    EXPECT_EQ(2, Int("TalLens"));
    EXPECT_EQ(67, Int("ModbusUserFunction"));
    float wd = 0;
    EXPECT_EQ(SYSPARAM_OK, store.GetValue("WorkingDistance", &wd));
    EXPECT_FLOAT_EQ(7.874f, wd);
    EXPECT_EQ("Talvex%d", Str("ObjectName"));
    // A key that is absent from the default text reports not found and leaves the caller's
    // variable alone, hence the 99.
    int v = 99;
    EXPECT_EQ(SYSPARAM_NOT_FOUND, store.GetValue("UseFixedPartPitch", &v));
    EXPECT_EQ(99, v);
    unsigned range[2] = {1, 1};
    EXPECT_EQ(SYSPARAM_OK, store.GetIPRange("TalIpRange7", range));
    EXPECT_EQ(0u, range[0]);
    EXPECT_EQ(0u, range[1]);
    unsigned long ip = 0;
    EXPECT_EQ(SYSPARAM_OK, store.GetIPValue("TalIpAddress", &ip));
    // The first octet is in the highest byte (0xC0 is 192), which is host byte order. Ranges are
    // different: they keep the octets in memory order.
    EXPECT_EQ(0xC0A86464ul, ip);

    EXPECT_EQ(0, store.Save()) << "nothing changed, nothing to save";
    EXPECT_FALSE(m_Root.Exists(CONFIG));
}

TEST_F(SysParamsTest, BrokenFilesFallBackToTheWholeDefaultText)
{
    // Swaps ten characters for ten, so the length stays the same and one digit differs. A reading
    // of 5 then proves the file was used, and 2 proves the defaults were.
    std::string withLens5 = DefaultText();
    withLens5.replace(withLens5.find("\tTalLens=2"), 10, "\tTalLens=5");
    std::string goodCrc = Stamped(withLens5);
    std::string badCrc = goodCrc;
    // Overwrites "0x" and the eight digits after the first '#', leaving the body as it was. The
    // log must then name both this CRC and the one calculated from the body.
    badCrc.replace(1, 10, "0x12345678");
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> messages;
    } cases[] = {
        {"empty", "", {"/home/talvex.config is empty!, using defaults"}},
        {"wrong CRC", badCrc,
         {"Config FileGood failed CRC=0x12345678, calculated=0x" + goodCrc.substr(3, 8),
          "/home/talvex.config seems to be corrupt, using defaults"}},
        {"no check line", "TalLens=5\n", {"/home/talvex.config seems to be corrupt, using defaults"}},
        {"check line without its closing #", "#0x1234\nTalLens=5\n",
         {"/home/talvex.config seems to be corrupt, using defaults"}},
        // Nothing ends the check line, so not a single line would be kept.
        {"no line feed after the check line", Stamped("#0x00000000#\tTalLens=5"),
         {"/home/talvex.config seems to be corrupt, using defaults"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(c.content);
        m_Log.Clear();
        Build();
        for (const std::string& message : c.messages)
            EXPECT_TRUE(m_Log.Contains(message)) << message;
        EXPECT_EQ(2, Int("TalLens")) << "nothing of a broken file is kept";
        // The text in memory must be the whole default text, not the broken file with the defaults
        // merged into it.
        EXPECT_EQ(static_cast<int>(DefaultText().size()), FileLength());
        EXPECT_EQ(c.content, Config()) << "the file stays untouched until a save";
    }
    // The same text with its right check line is taken as it stands.
    WriteConfig(goodCrc);
    // The counterpart to the broken cases: the same body with its true CRC loads, so the fallback
    // above came from the check line and not from the changed setting.
    Build();
    EXPECT_EQ(5, Int("TalLens"));
}

TEST_F(SysParamsTest, CheckLinesWithoutTheHexPrefixLoadAndSaveInTheStampedLayout)
{
    // Drops the default check line, since both cases bring their own in the shorter layout.
    std::string keys = DefaultText();
    keys = keys.substr(keys.find('\n') + 1);
    keys.replace(keys.find("\tTalLens=2"), 10, "\tTalLens=5");
    const struct Case {
        const char* name;
        std::string content;
        const char* comment;
    } cases[] = {
        {"comment after the check line", WithoutHexPrefix("comment\n" + keys), "comment"},
        {"line feed right after the check line", WithoutHexPrefix("\n" + keys), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(c.content);
        m_Log.Clear();
        CSysParams& store = Build();
        EXPECT_FALSE(m_Log.Contains("seems to be corrupt"));
        EXPECT_EQ(5, Int("TalLens")) << "every setting of the file is kept";
        int lens = 6;
        // The file holds 5, so 6 is a real difference. Setting 5 again would leave the store clean
        // and Save would write nothing.
        store.SetValue("TalLens", SPT_INT5, &lens);
        ASSERT_GT(store.Save(), 0);
        const std::vector<std::string> lines = SplitLines(Config());
        ASSERT_GE(lines.size(), 2u);
        // The stamped check line is 12 characters, "#0x", eight digits and "#", so the comment
        // starts at index 12. In the second case the line ends there and the comment is empty.
        EXPECT_EQ(std::string(c.comment), lines[0].substr(12));
        EXPECT_EQ("#0x", lines[0].substr(0, 3));
        EXPECT_EQ('#', lines[0][11]);
        // The first setting must directly follow the check line. If the store had put a new check
        // line in front and kept the old one, the old one would be found here.
        EXPECT_EQ(keys.substr(0, keys.find('\n')), lines[1]) << "one check line, none stacked in front";
        Build();
        EXPECT_EQ(6, Int("TalLens")) << "the saved file loads";
    }
}

TEST_F(SysParamsTest, LinesOfTheFileAndWhatTheyMean)
{
    // Each line is one kind the loader must cope with: indented keys, comments, KEY$TYPE
    // declarations, a declaration of a built-in key, an unknown key, numbered wildcard keys, a
    // stored "(null)", text without a separator and an unfinished last line. The number after '$'
    // is the type, 5 being the integer type.
    WriteConfig(Stamped("#0x00000000#test\n"
                        "\t\tTalLens=6\n"
                        "; a comment\n"
                        "Counter$5\n"
                        "Counter=41\n"
                        "TalLens$5\n"
                        "Mystery=abc\n"
                        "TalIpRange3=10.1.0.0/255.255.0.0\n"
                        "CustomDateCode12=XY\n"
                        "TalShareName=(null)\n"
                        "just text\n"
                        "Trailing=kept\n"
                        "NoLineFeed=dropped"));
    CSysParams& store = Build();
    EXPECT_EQ(6, Int("TalLens")) << "leading TABs are not part of the key";
    EXPECT_EQ(41, Int("Counter")) << "a declaration types a key the table does not know";
    EXPECT_EQ("abc", Str("Mystery"));
    EXPECT_TRUE(m_Log.Contains("Could not find correct type for Mystery in configuration, defaulting to string"));
    unsigned range[2] = {0, 0};
    ASSERT_EQ(SYSPARAM_OK, store.GetIPRange("TalIpRange3", range)) << "the wildcard key gives the type";
    const unsigned char* b = reinterpret_cast<const unsigned char*>(range);
    EXPECT_EQ(10, b[0]);
    EXPECT_EQ(1, b[1]);
    EXPECT_EQ(255, b[5]);
    EXPECT_EQ(0, b[6]);
    EXPECT_EQ("XY", Str("CustomDateCode12"));
    EXPECT_EQ("", Str("TalShareName")) << "a stored (null) reads as empty";
    EXPECT_EQ("kept", Str("Trailing"));
    CString s;
    EXPECT_EQ(SYSPARAM_NOT_FOUND, store.GetValue("NoLineFeed", s)) << "text after the last line feed is dropped";

    // The repeated declaration of a built-in key leaves the text; a change
    // rewrites the indented line without its TABs.
    int lens = 3;
    EXPECT_EQ(1, store.SetValue("TalLens", SPT_INT5, &lens));
    ASSERT_GT(store.Save(), 0);
    std::vector<std::string> lines = SplitLines(Config());
    // Thirteen lines went in. "NoLineFeed=dropped" is lost for want of a line feed and "TalLens$5"
    // because it declares a built-in key, which leaves eleven. "Mystery" therefore moves from
    // index 6 to 5.
    ASSERT_EQ(11u, lines.size());
    EXPECT_EQ("TalLens=3", lines[1]);
    EXPECT_EQ("Mystery=abc", lines[5]);
}

// ---- Getters and the type contract --------------------------------------

TEST_F(SysParamsTest, GettersServeOnlyTheirTypes)
{
    CSysParams& store = Build();
    // The variables start with recognisable values, because a getter that refuses must not touch
    // its output. The exact float comparison further down is sound, as nothing may have written to
    // f.
    int i = 77;
    float f = 7.7f;
    CString s("untouched");
    unsigned long ip = 7;
    unsigned range[2] = {7, 7};
    EXPECT_EQ(SYSPARAM_WRONG_TYPE, store.GetValue("WorkingDistance", &i));
    EXPECT_EQ(SYSPARAM_WRONG_TYPE, store.GetValue("TalLens", &f));
    EXPECT_EQ(SYSPARAM_WRONG_TYPE, store.GetValue("TalLens", s));
    EXPECT_EQ(SYSPARAM_WRONG_TYPE, store.GetIPValue("ObjectName", &ip));
    EXPECT_EQ(SYSPARAM_WRONG_TYPE, store.GetIPRange("TalIpAddress", range));
    EXPECT_EQ(SYSPARAM_NOT_FOUND, store.GetValue("NoSuchKey", &i));
    EXPECT_EQ(SYSPARAM_NOT_FOUND, store.GetValue("tallens", &i)) << "keys are case-sensitive";
    EXPECT_EQ(77, i);
    EXPECT_EQ(7.7f, f);
    EXPECT_EQ("untouched", Text(s));
    EXPECT_EQ(7ul, ip);
    EXPECT_EQ(7u, range[0]);
    EXPECT_EQ(SPT_INT5, store.GetRawValue("TalLens").iType);
    // A missing key gives a value of type SPT_NONE, not an error code, so callers of GetRawValue
    // have to look at the type.
    EXPECT_EQ(SPT_NONE, store.GetRawValue("NoSuchKey").iType);

    // The setter checks the given type against the stored one and does not convert, even though
    // "5" would make a valid integer. Conversion from text belongs to SetValueFromText.
    EXPECT_EQ(0, store.SetValue("TalLens", SPT_STRING, "5"));
    EXPECT_TRUE(m_Log.Contains("SetValue types do not match for TalLens, type:2 != Val.type:5"));
    EXPECT_EQ(2, Int("TalLens"));
}

TEST_F(SysParamsTest, TextFormsFollowTheStoredType)
{
    CSysParams& store = Build();
    // The rows run in order on one store, so a refused row reads back what an earlier row stored:
    // "12x" still gives the 6 set just before it. Integers beyond 32 bits are clamped rather than
    // refused, so 4294967296 becomes 2147483647. A null readBack means the stored value is not
    // checked.
    struct Case {
        const char* key;
        const char* text;
        int result;
        const char* readBack;
    } cases[] = {
        {"TalLens", "6", 1, "6"},
        // A number's text must be wholly the number; a refused one keeps the value.
        {"TalLens", "12x", 0, "6"},
        {"TalLens", "", 0, "6"},
        {"TalLens", " 7 ", 1, "7"},
        {"TalLens", "4294967296", 1, "2147483647"},
        {"TalLens", "-9999999999", 1, "-2147483648"},
        {"TalLens", "6", 1, "6"},
        {"TalUseDHCP", "1", 1, "1"},
        {"TalUseDHCP", "False", 1, "0"},
        {"TalUseDHCP", "true", 1, "1"},
        {"TalUseDHCP", "yes", 0, "1"},
        {"WorkingDistance", "5.5", 1, "5.5000"},
        {"WorkingDistance", "5,5", 0, "5.5000"},
        {"WorkingDistance", "abc", 0, "5.5000"},
        {"TalAdjustPercent", "99.5", 1, "99.5000"},
        {"TalIpGateway", "10.1.2.3", 1, "10.1.2.3"},
        {"TalShareServer", "files.local", 1, "files.local"},
        {"ObjectName", "Line 4", 1, "Line 4"},
        {"TalIpRange0", "10.0.0.0/255.0.0.0", 1, "10.0.0.0/255.0.0.0"},
        // A range is the file's first/last form, or nothing is stored.
        {"TalIpRange0", "10.0.0.1", 0, "10.0.0.0/255.0.0.0"},
        {"TalIpRange0", "10.0.0.1/10.0.0.300", 0, "10.0.0.0/255.0.0.0"},
        // The serial clients' peers are dotted addresses; the share server may be a name.
        {"SmartSerialClient", "10.1.2.3", 1, "10.1.2.3"},
        {"SmartSerialClient", "nohost.invalid", 0, "10.1.2.3"},
        {"EthernetSerialClient", "999.1.1.1", 0, nullptr},
        {"NoSuchKey", "1", SYSPARAM_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        // The result is 1 for accepted, 0 for refused text and SYSPARAM_NOT_FOUND for an unknown
        // key, so a caller that tests for mere non-zero may mistake a missing key for success.
        EXPECT_EQ(c.result, store.SetValueFromText(c.key, CString(c.text))) << c.key;
        CString out("untouched");
        int rc = store.GetValueAsText(c.key, out);
        if (c.readBack) {
            EXPECT_EQ(SYSPARAM_OK, rc);
            EXPECT_EQ(c.readBack, Text(out)) << c.key;
        }
    }
    unsigned long ip = 0;
    store.GetIPValue("TalIpGateway", &ip);
    EXPECT_EQ(0x0A010203ul, ip) << "addresses are kept in host byte order";

    ASSERT_GT(store.Save(), 0);
    // A second store shows that the text written for a number, a host name and an address leads
    // back to the same values.
    CSysParams& reloaded = Build();
    EXPECT_EQ(6, Int("TalLens"));
    EXPECT_EQ("files.local", Str("TalShareServer"));
    reloaded.GetIPValue("TalIpGateway", &ip);
    EXPECT_EQ(0x0A010203ul, ip);
}

// ---- Changes ---------------------------------------------------------------

TEST_F(SysParamsTest, OnlyARealDifferenceIsAChange)
{
    CSysParams& store = Build();
    // Half of the fourth decimal away from the default. The setter accepts it with 1 but treats it
    // as equal, so the store stays clean; a return of 1 means the value was valid, not that it
    // changed.
    float wd = 7.874f - 0.00005f;
    int lens = 2;
    EXPECT_EQ(1, store.SetValue("WorkingDistance", SPT_FLOAT6, &wd));
    EXPECT_EQ(1, store.SetValue("TalLens", SPT_INT5, &lens));
    EXPECT_EQ(1, store.SetValue("TalShareUser", SPT_STRING, "guest"));
    EXPECT_EQ(0, store.Save()) << "nothing differed";

    // Texts compare exactly: a change of letter case is a change.
    EXPECT_EQ(1, store.SetValue("TalShareUser", SPT_STRING, "GUEST"));
    EXPECT_GT(store.Save(), 0);
    Build();
    EXPECT_EQ("GUEST", Str("TalShareUser"));
}

TEST_F(SysParamsTest, NewKeysFollowTheDefaultText)
{
    CSysParams& store = Build();
    int seven = 7;
    EXPECT_EQ(1, store.SetValue("PartCounter", SPT_INT5, &seven));
    // On a little-endian machine 0x0000000A is stored as the bytes 10, 0, 0, 0, so the first
    // address is 10.0.0.0. Written in host order like a single address, the value would come out
    // reversed.
    unsigned range[2] = {0x0000000A, 0x000000FF};  // 10.0.0.0/255.0.0.0 in memory order
    EXPECT_EQ(1, store.SetValue("TalIpRange", SPT_IPRANGE, range)) << "TalIpRange0..9 are other keys";
    EXPECT_TRUE(m_Log.Contains("Setting New IP Range:  10.0.0.0/255.0.0.0"));
    ASSERT_GT(store.Save(), 0);
    std::vector<std::string> lines = SplitLines(Config());
    // The default text has 91 lines, and both new keys add a declaration and a value line: 91 + 2
    // + 2 = 95. Index 90 is therefore still the last default line.
    ASSERT_EQ(95u, lines.size());
    EXPECT_EQ("#under the different commented sections.  It is appended to the End of File", lines[90]);
    EXPECT_EQ("PartCounter$5", lines[91]);
    EXPECT_EQ("PartCounter=7", lines[92]);
    EXPECT_EQ("TalIpRange$32", lines[93]);
    EXPECT_EQ("TalIpRange=10.0.0.0/255.0.0.0", lines[94]);

    // Neither key is in the default text, so their types can come back only through the saved "$5"
    // and "$32" lines.
    Build();
    EXPECT_EQ(7, Int("PartCounter")) << "the declaration types the key after a restart";
    unsigned back[2] = {0, 0};
    EXPECT_EQ(SYSPARAM_OK, m_pStore->GetIPRange("TalIpRange", back));
    EXPECT_EQ(range[0], back[0]);
    EXPECT_EQ(range[1], back[1]);
}

TEST_F(SysParamsTest, ARefusedNewKeyLeavesNoLine)
{
    std::string text = DefaultText();
    // Eleven characters are the TAB, "TalLens=2" and the line feed, so the whole line goes and no
    // blank one stays. The key now has no line in the file, but its type is still known to the
    // store.
    text.erase(text.find("\tTalLens=2\n"), 11);
    WriteConfig(Stamped(text));
    CSysParams& store = Build();
    int before = FileLength();
    EXPECT_EQ(0, store.SetValue("TalLens", SPT_STRING, "abc")) << "the table says TalLens is an integer";
    // The type has to be checked before a line is appended. Otherwise the refused value would stay
    // in the text in memory and reach the file with the next save.
    EXPECT_EQ(before, FileLength());
    EXPECT_EQ(0, store.Save());

    int lens = 4;
    EXPECT_EQ(1, store.SetValue("TalLens", SPT_INT5, &lens));
    ASSERT_GT(store.Save(), 0);
    std::vector<std::string> lines = SplitLines(Config());
    EXPECT_EQ("TalLens=4", lines.back());
    EXPECT_EQ(std::string::npos, Config().find("TalLens=abc"));
    Build();
    EXPECT_EQ(4, Int("TalLens"));
}

TEST_F(SysParamsTest, KeysAndTextsThatWouldBreakTheFileAreRefused)
{
    CSysParams& store = Build();
    int one = 1;
    // Such a key would not read back as itself: '=' and '$' separate key from value or type,
    // leading TABs are stripped, a line feed splits the line, and '#' or ';' at the start makes it
    // a comment. The refusal must not depend on the type, so both an integer and a string are
    // tried.
    for (const char* key : {"A=B", "A$5", "\tLead", "Two\nLines", "Cr\rKey", "", "#Comment", ";Comment"}) {
        EXPECT_EQ(0, store.SetValue(key, SPT_INT5, &one)) << key;
        EXPECT_EQ(0, store.SetValue(key, SPT_STRING, "x")) << key;
    }
    for (const char* text : {"two\nlines", "carriage\rreturn"}) {
        EXPECT_EQ(0, store.SetValue("TalShareName", SPT_STRING, text)) << text;
        EXPECT_EQ(0, store.SetValue("NewText", SPT_STRING, text)) << text;
    }
    // The explicit length of 5 carries the null byte and "cd" into the CString. Without it the
    // text would end at "ab" and be perfectly valid.
    EXPECT_EQ(0, store.SetValueFromText("TalShareName", CString("ab\0cd", 5)));
    EXPECT_EQ(0, store.SetValue("TalShareName", SPT_STRING, nullptr));
    EXPECT_EQ(static_cast<int>(DefaultText().size()), FileLength()) << "no line was added or changed";
    EXPECT_EQ("", Str("TalShareName"));
    EXPECT_EQ(0, store.Save());
}

TEST_F(SysParamsTest, RunTimeValuesNeverReachTheFile)
{
    CSysParams& store = Build();
    // The general setter refuses this key; its value is changed through SetStandaloneFile alone.
    EXPECT_EQ(0, store.SetValue("StandaloneFile", SPT_STRING, "/x.mkh"));
    // Returns true when the path differs from the stored one. The value read back has lost its
    // "/filestore" prefix, yet repeating the full path below still counts as no change.
    EXPECT_TRUE(store.SetStandaloneFile(CString("/filestore/a.mkh")));
    EXPECT_EQ("/a.mkh", Str("StandaloneFile"));
    EXPECT_FALSE(store.SetStandaloneFile(CString("/filestore/a.mkh")));
    EXPECT_TRUE(store.SetStandaloneFile(CString("/filestore/A.mkh"))) << "paths compare exactly";
    // A line number of -1 marks a value that has no line in the text, which is what keeps it out
    // of a save.
    EXPECT_EQ(-1, store.GetRawValue("StandaloneFile").iLine);
    EXPECT_EQ(0, store.Save());
    EXPECT_EQ(0, Int("TalShareMounted"));
    EXPECT_NE("", Str("TalKernelVersion"));
    EXPECT_EQ("Unknown/Corrupt", Str("TalVersion")) << "no start-up scripts on this root";
}

TEST_F(SysParamsTest, MarkLogLevelGoesToTheMarkLogAtOnce)
{
    CMarkLogFile log(8, 8);
    g_pMarkLog = &log;
    CSysParams& store = Build();
    int level = 4;
    EXPECT_EQ(1, store.SetValue("TalMarkLogLevel", SPT_INT5, &level));
    EXPECT_EQ(4, log.m_iLogLevel);
    // The log is a local object, and the store outlives it until TearDown. The global pointer must
    // be cleared before the log goes out of scope, or later code would use a dead object.
    g_pMarkLog = nullptr;
}

// ---- Secrets -------------------------------------------------------------

TEST_F(SysParamsTest, SecretsReadBackMaskedAndAMaskedWriteKeepsThem)
{
    CSysParams& store = Build();
    for (const char* key : {"TalSecurityPW", "TalSharePassword"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(1, store.SetValueFromText(key, CString("s3cret!")));
        CString wire, local;
        EXPECT_EQ(SYSPARAM_OK, store.GetValueAsText(key, wire));
        EXPECT_EQ("********", Text(wire)) << "masked unless the clear text is asked for";
        EXPECT_EQ(SYSPARAM_OK, store.GetValueAsFileText(key, local));
        EXPECT_EQ("s3cret!", Text(local));
        // A caller may read the masked value and send it back unchanged. The mask is taken as
        // "keep what is stored", so the real password must not be replaced by eight asterisks.
        EXPECT_EQ(1, store.SetValueFromText(key, wire)) << "the mask written back";
        EXPECT_EQ("s3cret!", Str(key));
    }
    CString other;
    store.GetValueAsText("TalShareUser", other);
    EXPECT_EQ("guest", Text(other)) << "only secrets are masked";
    ASSERT_GT(store.Save(), 0);
    struct stat st;
    ASSERT_EQ(0, stat(m_Root.HostPath(CONFIG).c_str(), &st));
    // The file holds the passwords in clear text, so its permissions must give nothing to group
    // and others.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // Searches the whole captured log, because setting, reading and saving a secret could all
    // leave it in a message.
    for (const SLogLine& line : m_Log.Lines())
        EXPECT_EQ(std::string::npos, line.strText.find("s3cret")) << line.strText;
}

// ---- Saving --------------------------------------------------------------

TEST_F(SysParamsTest, FirstChangeWritesTheDefaultTextWithItsCheckLine)
{
    CSysParams& store = Build();
    int lens = 5;
    ASSERT_EQ(1, store.SetValue("TalLens", SPT_INT5, &lens));
    // A successful save returns the number of bytes written. Zero means there was nothing to save,
    // and a negative result is an error.
    int written = store.Save();
    std::string file = Config();
    EXPECT_EQ(static_cast<int>(file.size()), written);
    std::vector<std::string> lines = SplitLines(file);
    std::vector<std::string> defaults = SplitLines(DefaultText());
    ASSERT_EQ(91u, lines.size());
    for (size_t i = 1; i < lines.size(); ++i) {
        if (i != TALLENS_LINE) {
            EXPECT_EQ(defaults[i], lines[i]) << "line " << i;
        }
    }
    EXPECT_EQ("TalLens=5", lines[TALLENS_LINE]);
    // Index 11 is the closing '#' of the check line, so this compares that mark together with the
    // comment after it.
    EXPECT_EQ("#Config file for talvex, with CRC check", lines[0].substr(11));
    EXPECT_NE("#0x00000000#", lines[0].substr(0, 12)) << "the save stamps the real CRC";
    EXPECT_EQ(1, CSysParams::FileGood(file.data(), static_cast<int>(file.size())));
    EXPECT_EQ(0, store.Save()) << "clean after the save";
}

TEST_F(SysParamsTest, ASaveAfterARejectedCheckLineIsKeptAtTheNextStart)
{
    WriteConfig(WithoutHexPrefix("comment\n\tTalLens=5\n"));
    CSysParams& store = Build();
    // 7 differs from the 5 in the file and from the default 2, so this is a real change whichever
    // text the store took, and the save has to write.
    int lens = 7;
    ASSERT_EQ(1, store.SetValue("TalLens", SPT_INT5, &lens));
    ASSERT_GT(store.Save(), 0);
    std::string file = Config();
    EXPECT_EQ("#0x", file.substr(0, 3));
    EXPECT_EQ('#', file[11]);
    EXPECT_EQ(1, CSysParams::FileGood(file.data(), static_cast<int>(file.size())));
    m_Log.Clear();
    Build();
    EXPECT_FALSE(m_Log.Contains("seems to be corrupt"));
    EXPECT_EQ(7, Int("TalLens")) << "the change survives the restart";
}

std::string g_LinkTarget;
int g_iTempOpenFlags = 0;

// Puts a link where the temporary file is about to be created, as another
// process could between the removal of a stale file and the open.
std::unique_ptr<CDeviceStandIn> PlantLinkAtOpen(const char* path, int flags)
{
    g_iTempOpenFlags = flags;
    if (!g_LinkTarget.empty())
        symlink(g_LinkTarget.c_str(), MapPath(path).c_str());
    return nullptr;
}


// The name the next temporary beside target takes: the probe's own, with
// the count after it.
std::string NextTemporary(const char* target)
{
    // Creating and discarding a probe uses up one number, and the next temporary takes the one
    // after it: a probe ending in ".7" gives a name ending in ".8". The answer holds only until
    // something else creates a temporary, so call this right before the save it is meant for.
    CReplaceFile probe;
    EXPECT_EQ(0, probe.Create(target, 0600));
    std::string used = probe.TemporaryPath().m_pData;
    probe.Discard();
    const size_t dot = used.rfind('.');
    return used.substr(0, dot + 1) + std::to_string(std::stoul(used.substr(dot + 1)) + 1);
}

TEST_F(SysParamsTest, TheTemporaryFileIsAlwaysANewFileOfItsOwn)
{
    CSysParams& store = Build();
    // A stale temporary file from a power cut does not stop the save.
    std::string temp = NextTemporary(CONFIG);
    // Sits under exactly the name the next save will try first. The save has to succeed all the
    // same, and the leftover must be gone afterwards.
    m_Root.WriteFile(temp, "half a file");
    int lens = 5;
    store.SetValue("TalLens", SPT_INT5, &lens);
    ASSERT_GT(store.Save(), 0);
    EXPECT_EQ("TalLens=5", SplitLines(Config())[TALLENS_LINE]);
    EXPECT_FALSE(m_Root.Exists(temp));

    // A link that appears at the last moment is never written through.
    m_Root.WriteFile("/etc/victim", "keep");
    // The link is made on the host file system, so its target must be the host path, not the path
    // the program sees below the temporary root.
    g_LinkTarget = m_Root.HostPath("/etc/victim");
    // Worked out again, because the save above has already used the earlier name.
    temp = NextTemporary(CONFIG);
    SetStandInFactory(temp.c_str(), PlantLinkAtOpen);
    lens = 6;
    store.SetValue("TalLens", SPT_INT5, &lens);
    EXPECT_GT(store.Save(), 0) << "the save takes another name";
    SetStandInFactory(temp.c_str(), nullptr);
    g_LinkTarget.clear();
    // O_EXCL makes the open fail if the name exists, even as a link, and O_NOFOLLOW refuses a link
    // as the last part of the path. Both flags must be there; the untouched victim file then shows
    // that nothing was written through the link.
    EXPECT_EQ(O_EXCL | O_NOFOLLOW, g_iTempOpenFlags & (O_EXCL | O_NOFOLLOW));
    EXPECT_EQ("keep", m_Root.ReadFile("/etc/victim"));
    EXPECT_EQ("TalLens=6", SplitLines(Config())[TALLENS_LINE]);
}

TEST_F(SysParamsTest, FiveChangesInQuickSuccessionGiveOneWriteASecondAfterTheLast)
{
    using Clock = std::chrono::steady_clock;
    CSysParams& store = Build();
    std::vector<Clock::time_point> writes;
    // Stands in for the main loop: offers the store a chance to save about every 5 ms and notes
    // the time of each write.
    auto poll = [&](Clock::duration d) {
        Clock::time_point end = Clock::now() + d;
        while (Clock::now() < end) {
            if (store.ProcessPendingSave() > 0)
                writes.push_back(Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    Clock::time_point last;
    for (int i = 0; i < 5; ++i) {
        int lens = 10 + i;
        last = Clock::now();  // before the change arms its alarm: "not before" holds from here
        ASSERT_EQ(1, store.SetValue("TalLens", SPT_INT5, &lens));
        // The pause of 200 ms is shorter than the one-second delay, so each following change
        // arrives while the save is still waiting and must push it back.
        poll(std::chrono::milliseconds(200));
    }
    WaitUntil([&] {
        if (store.ProcessPendingSave() > 0)
            writes.push_back(Clock::now());
        return !writes.empty();
    });
    // Longer than the delay, so a second save armed by one of the earlier changes would show up
    // here.
    poll(std::chrono::milliseconds(1200));  // and no second write
    ASSERT_EQ(1u, writes.size());
    double after = std::chrono::duration<double>(writes[0] - last).count();
    // The changes start at about 0, 0.2, 0.4, 0.6 and 0.8 s. Had the first alarm been left
    // standing, the write would come at 1.0 s, just 0.2 s after the last change; more than 0.9 s
    // proves that the delay was restarted.
    EXPECT_GT(after, 0.9);
    EXPECT_LT(after, 10 * 1.0) << "ten times what an idle machine needs";
    EXPECT_EQ("TalLens=14", SplitLines(Config())[TALLENS_LINE]);
}

TEST_F(SysParamsTest, ABatchIsSavedWholeAfterItsRelease)
{
    CSysParams& store = Build();
    // Counts the saves within a period. The periods of 1.3 s used below exceed the one-second
    // delay, so a count of 0 means that no save was due and not that the test looked too early.
    auto pollFor = [&](double seconds) {
        int total = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int n = store.ProcessPendingSave();
            total += n > 0 ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return total;
    };
    // Saves until the first one, and any in a while after it.
    auto saves = [&] {
        int total = 0;
        WaitUntil([&] {
            total += store.ProcessPendingSave() > 0 ? 1 : 0;
            return total > 0;
        });
        return total + pollFor(0.5);
    };
    // Released from another thread: the main loop arms the save.
    store.InhibitSave(true, true);
    int lens = 5;
    store.SetValue("TalLens", SPT_INT5, &lens);
    EXPECT_EQ(0, pollFor(1.3)) << "inhibited changes arm nothing";
    // The release from a second thread passes false as its second argument and leaves
    // PROGFLAG_SAVE_PENDING set. The save itself happens later, in ProcessPendingSave on the
    // polling thread, which clears the flag.
    std::thread urgent([&] { store.InhibitSave(false, false); });
    urgent.join();
    EXPECT_TRUE(TestProgramFlags(PROGFLAG_SAVE_PENDING));
    EXPECT_EQ(1, saves());
    EXPECT_FALSE(TestProgramFlags(PROGFLAG_SAVE_PENDING));
    EXPECT_EQ("TalLens=5", SplitLines(Config())[TALLENS_LINE]);

    // An alarm that fires inside a batch does not save half of it.
    lens = 6;
    // This change is made outside the batch and arms the alarm. The batch opens before the alarm
    // fires, and the 1.3 s wait lets it fire inside.
    store.SetValue("TalLens", SPT_INT5, &lens);
    store.InhibitSave(true, true);
    int other = 1;
    store.SetValue("MarkOnStart", SPT_BOOL, &other);
    EXPECT_EQ(0, pollFor(1.3));
    store.InhibitSave(false, true);
    EXPECT_EQ(1, saves());
    std::string file = Config();
    // The line feeds on both sides make this match a whole line. Both settings must be in the file
    // after the single save, the one from before the batch and the one from inside it.
    EXPECT_NE(std::string::npos, file.find("\nTalLens=6\n"));
    EXPECT_NE(std::string::npos, file.find("\nMarkOnStart=1\n"));
}

TEST_F(SysParamsTest, AFailedSaveKeepsTheOldFileAndStaysDirty)
{
    CSysParams& store = Build();
    int lens = 5;
    store.SetValue("TalLens", SPT_INT5, &lens);
    ASSERT_GT(store.Save(), 0);
    std::string before = Config();

    // A write that the system refuses part way (here a file size limit).
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which is the error the store is meant to report.
    signal(SIGXFSZ, SIG_IGN);
    // A limit of 100 bytes is far below the size of the config text. The hard limit is kept as it
    // was, so that the process may raise the soft one again afterwards.
    struct rlimit small = {100, old.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    lens = 6;
    store.SetValue("TalLens", SPT_INT5, &lens);
    const int rc = store.Save();
    // The limit holds for the whole process, including files that the test run itself writes, so
    // it is lifted before the result is checked.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(-EFBIG, rc);
    EXPECT_TRUE(m_Log.Contains("Could not save /home/talvex.config, err:27 (File too large)"));
    EXPECT_EQ(before, Config());
    EXPECT_EQ(0, m_Root.CountTemporaries("/home")) << "no temporary is left behind";

    // The failed save must not have marked the store clean; otherwise this call would return 0 and
    // the change would be lost.
    EXPECT_GT(store.Save(), 0) << "still dirty";
    EXPECT_EQ("TalLens=6", SplitLines(Config())[TALLENS_LINE]);
}

// ---- Flash values ----------------------------------------------------------

// An environment block as the boot loader keeps it, at its offset in flash.
void WriteFlash(const CTempRoot& root, const std::vector<std::string>& pairs)
{
    // The block is four bytes of CRC followed by "name=value" texts, each closed by a null byte.
    // Filling it with zeros first supplies those null bytes and the empty text that ends the list.
    // The pairs must fit into the block.
    std::string block(ENV_BLOCK_SIZE, '\0');
    size_t at = 4;
    for (const std::string& pair : pairs) {
        block.replace(at, pair.size(), pair);
        at += pair.size() + 1;
    }
    // The CRC covers the full data area, zeros included, not just the pairs, and is stored in the
    // machine's own byte order.
    unsigned crc = CalcCRC32(0, block.data() + 4, ENV_DATA_SIZE);
    memcpy(&block[0], &crc, 4);
    // Erased flash reads as 0xFF, so the space before the block is filled with that.
    std::string image(ENV_FLASH_OFFSET, '\xFF');
    root.WriteFile("/sim/mtd0", image + block);
}

std::vector<std::string> FlashPairs(const char* serial)
{
    std::vector<std::string> pairs = {"bootdelay=3", "bootcmd=bootm", "bootargs=console=ttyS0",
                                      "ethaddr=00:11:22:33:44:55", std::string("serialnum=") + serial,
                                      "ver=Boot 1.1.4"};
    const float* p = CTuneParams::DefaultParams();
    for (int n = 0; n < TUNE_PARAM_COUNT; ++n) {
        // The numbers in the flash names do not follow the order of the default array: 0 to 9
        // stay, 10 to 19 map to 14 to 23, 20 to 23 map to 10 to 13, and from 24 on they agree
        // again. So "10zz" takes element 14 and "20zz" element 10, and no element is used twice.
        int index = n < 10 ? n : n < 20 ? n + 4 : n < 24 ? n - 10 : n;
        char text[64];
        snprintf(text, sizeof(text), "%dzz=%.6f", n, p[index]);
        pairs.push_back(text);
    }
    return pairs;
}

TEST_F(SysParamsTest, FlashGivesVersionsSerialNumberAndTheNumberedName)
{
    WriteFlash(m_Root, FlashPairs("12345678"));
    Build();
    EXPECT_FALSE(m_Log.Contains("Problem with getting tuning parameters from flash"));
    EXPECT_EQ("12345678", Str("TalSerialNumber"));
    EXPECT_EQ("00:11:22:33:44:55", Str("TalMacAddress"));
    EXPECT_EQ("Boot 1.1.4", Str("TalUbootVersion"));
    // The last six digits of the serial number replace "%d", so 12345678 gives 345678. A shorter
    // number such as 777 is taken whole.
    EXPECT_EQ("Talvex345678", Str("ObjectName"));
    EXPECT_EQ(0, m_pStore->SetValue("TalSerialNumber", SPT_STRING, "1")) << "a run-time value";
    EXPECT_GT(m_pStore->Save(), 0) << "the numbered name is saved like any change";

    std::string text = DefaultText();
    // The replacement is two characters shorter, so the text has to be stamped after this step,
    // not before.
    text.replace(text.find("Talvex%d"), 8, "Marker");
    WriteConfig(Stamped(text));
    Build();
    EXPECT_EQ("Marker", Str("ObjectName")) << "a chosen name is left alone";
}

TEST_F(SysParamsTest, RejectedTuningStillGivesTheOtherFlashValues)
{
    std::vector<std::string> pairs = FlashPairs("777");
    // The other tuning values are complete and valid, so this surplus one is the reason for the
    // rejection. The serial number and address come from the same block and must survive it.
    pairs.push_back("30zz=1.0");  // no such tuning parameter
    WriteFlash(m_Root, pairs);
    Build();
    EXPECT_TRUE(m_Log.Contains("Problem with getting tuning parameters from flash"));
    EXPECT_EQ("777", Str("TalSerialNumber"));
    EXPECT_EQ("00:11:22:33:44:55", Str("TalMacAddress"));
    EXPECT_EQ("Talvex777", Str("ObjectName"));
}

// ---- FPGA ------------------------------------------------------------------

enum : unsigned long { READ_IO = 0xAF38, WRITE_IO = 0xAF58 };

TEST_F(SysParamsTest, IOSettingsFollowTheKeys)
{
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    ASSERT_GE(fdXil, 0);
    DevIoctl(fdXil, WRITE_IO, 0x05);  // FPGA flags the store does not own
    CSysParams& store = Build();
    int on = 1;
    store.SetValue("EnableAbortInput", SPT_BOOL, &on);
    store.SetValue("KeyboardLocked", SPT_BOOL, &on);
    store.SetValue("TalTempSensor", SPT_BOOL, &on);
    // Drops the messages from building and setting, so the ones found below come from
    // ApplyIOSettings.
    m_Log.Clear();
    EXPECT_EQ(1, store.ApplyIOSettings(false));
    // 0x6D is the old 0x05 plus 0x68, the three bits 0x40, 0x20 and 0x08 for the three keys. The
    // call must read the word and add its bits to it, or the foreign 0x05 would be lost.
    EXPECT_EQ(0x6D, DevIoctl(fdXil, READ_IO, 0));
    EXPECT_TRUE(m_Log.Contains("Enabling the Abort Input\n", LOGTO_STDOUT));
    EXPECT_TRUE(m_Log.Contains("Locking the keyboard\n", LOGTO_STDOUT));
    EXPECT_TRUE(m_Log.Contains("Setting the temp sensor output\n", LOGTO_STDOUT));
    EXPECT_EQ(0, store.ApplyIOSettings(false)) << "nothing left to change";
    EXPECT_EQ(0x6D, DevIoctl(fdXil, READ_IO, 0));

    // The save applies them too.
    int off = 0;
    store.SetValue("KeyboardLocked", SPT_BOOL, &off);
    ASSERT_GT(store.Save(), 0);
    // Compared with 0x6D just the 0x08 bit is gone, so 0x08 belongs to KeyboardLocked and the
    // other settings stay in force.
    EXPECT_EQ(0x65, DevIoctl(fdXil, READ_IO, 0));
}

TEST_F(SysParamsTest, HeadReadyOutputGoesOffAtOnceAndOnOnlyWhenAsked)
{
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    ASSERT_GE(fdXil, 0);
    CSysParams& store = Build();
    int on = 1, off = 0;
    store.SetValue("EnableHeadReadyOutput", SPT_BOOL, &on);
    store.ApplyIOSettings(false);
    EXPECT_EQ(1, g_bHeadReadyOutput.load());
    // The global flag follows the key straight away, but the output bit stays off as long as the
    // argument is false.
    EXPECT_EQ(0, DevIoctl(fdXil, FPGA_READ_IO, 0) & HEAD_READY_BIT) << "start-up does not switch it on";

    // The key goes off and on again, so that the call with true finds a change from off to on.
    // Switching off further down needs no such permission and works with false.
    store.SetValue("EnableHeadReadyOutput", SPT_BOOL, &off);
    store.ApplyIOSettings(false);
    store.SetValue("EnableHeadReadyOutput", SPT_BOOL, &on);
    store.ApplyIOSettings(true);
    EXPECT_NE(0, DevIoctl(fdXil, FPGA_READ_IO, 0) & HEAD_READY_BIT);
    store.SetValue("EnableHeadReadyOutput", SPT_BOOL, &off);
    store.ApplyIOSettings(false);
    EXPECT_EQ(0, DevIoctl(fdXil, FPGA_READ_IO, 0) & HEAD_READY_BIT);
    EXPECT_EQ(0, g_bHeadReadyOutput.load());
}

// An FPGA whose I/O requests can be made to fail.
struct SFakeFpga {
    // Static, because the factory creates the device object and the test never holds it. The
    // values also survive from one run to the next, so a test must set all three before relying on
    // them.
    static int s_iWord;
    static bool s_bFail;
    static int s_nWrites;
};
int SFakeFpga::s_iWord = 0;
bool SFakeFpga::s_bFail = false;
int SFakeFpga::s_nWrites = 0;

class CFakeFpga : public CDeviceStandIn {
public:
    int Ioctl(unsigned long request, intptr_t arg) override
    {
        if (request == READ_IO) {
            if (SFakeFpga::s_bFail) {
                // Fails the way a system call does, with -1 and errno. A caller that took the -1
                // for a flag word would see all bits set.
                errno = EIO;
                return -1;
            }
            return SFakeFpga::s_iWord;
        }
        // Writes are accepted and counted even while reads fail, so a word written back after a
        // failed read shows up in s_nWrites.
        if (request == WRITE_IO) {
            SFakeFpga::s_iWord = static_cast<int>(arg);
            ++SFakeFpga::s_nWrites;
        }
        return 0;
    }
};

std::unique_ptr<CDeviceStandIn> MakeFakeFpga(const char*, int) { return std::make_unique<CFakeFpga>(); }

TEST_F(SysParamsTest, FpgaFlagsComeOnlyFromAnAnsweredRequest)
{
    // Built before /dev/Xilinx is open, as at start-up.
    CSysParams& store = Build();
    int v = 42;
    // No flag word has been read yet, so the key does not exist at all; a default of 0 would be a
    // made-up hardware state.
    EXPECT_EQ(SYSPARAM_NOT_FOUND, store.GetValue("TalFasiEnable", &v));
    EXPECT_EQ(0, store.ReadHardwareFlags());
    EXPECT_EQ(0, store.ApplyIOSettings(false));
    EXPECT_FALSE(m_Root.Exists("/sim/fpga.log")) << "no request on a closed handle";

    SetStandInFactory("/dev/Xilinx", MakeFakeFpga);
    fdXil = DevOpen("/dev/Xilinx", O_RDWR);
    // A fresh FPGA, whatever an earlier run of this case left in it.
    SFakeFpga::s_bFail = false;
    SFakeFpga::s_nWrites = 0;
    SFakeFpga::s_iWord = 0x05;
    // The store was built while the handle was closed, so this value can only come from a read
    // made when the key is asked for. The word 0x05 has two bits set, matching the two keys that
    // read 1.
    EXPECT_EQ(1, Int("TalFasiEnable"));
    EXPECT_EQ(0, Int("TalPwmGate"));
    EXPECT_EQ(1, Int("TalTickleDisable"));

    SFakeFpga::s_bFail = true;
    SFakeFpga::s_nWrites = 0;
    EXPECT_EQ(1, Int("TalFasiEnable")) << "a failed request keeps what was read before";
    EXPECT_EQ(0, store.ApplyIOSettings(false));
    // Applying settings means reading the word, changing bits and writing it back. After a failed
    // read there is no word to start from, and writing would wipe flags that the store does not
    // own.
    EXPECT_EQ(0, SFakeFpga::s_nWrites) << "a failed read is never written back";
    SetStandInFactory("/dev/Xilinx", nullptr);
}

// ---- Network share ------------------------------------------------------

class NetworkShareTest : public SysParamsTest {
protected:
    std::vector<std::string> Commands() const { return SplitLines(m_Root.ReadFile("/sim/commands.log")); }
    // Sets no user, so the default "guest" appears in the expected commands. The changes are not
    // saved; ApplyNetworkShare works on the values in memory.
    void SetShare(CSysParams& store, const char* server, const char* share)
    {
        store.SetValue("TalShareServer", SPT_HOST, server);
        store.SetValue("TalShareName", SPT_STRING, share);
        store.SetValue("TalSharePassword", SPT_STRING, "s3cret!");
    }
};

TEST_F(NetworkShareTest, MountIsRecordedWithTheSecretMasked)
{
    m_Root.WriteFile("/proc/driver/talvex", "ethernet\n");
    CSysParams& store = Build();
    SetShare(store, "files", "data");
    store.ApplyNetworkShare(false);
    std::vector<std::string> expected = {
        "ping files",
        "mount -t cifs -o user=guest,pass=******** //files/data /network",
    };
    EXPECT_EQ(expected, Commands());
    EXPECT_EQ(1, Int("TalShareMounted"));

    store.ApplyNetworkShare(false);
    // The store compares the settings with those of the mounted share, so a repeated call without
    // a change must not disturb a mount in use.
    EXPECT_EQ(2u, Commands().size()) << "the same share is not mounted again";

    int ro = 1;
    store.SetValue("TalShareReadOnly", SPT_BOOL, &ro);
    store.SetValue("TalShareDomain", SPT_STRING, "works");
    store.ApplyNetworkShare(false);
    // A changed option cannot be applied to the existing mount, so the sequence is unmount, ping,
    // mount. The read-only setting shows as "-r" and the domain as a further option at the end.
    expected.insert(expected.end(), {
        "umount -l /network",
        "umount2 /network force",
        "ping files",
        "mount -t cifs -r -o user=guest,pass=********,domain=works //files/data /network",
    });
    EXPECT_EQ(expected, Commands());

    // Destroying the store must unmount by itself, without a call from the owner.
    m_pStore.reset();
    expected.insert(expected.end(), {"umount -l /network", "umount2 /network force"});
    EXPECT_EQ(expected, Commands()) << "the share is unmounted when the store goes";
    for (const SLogLine& line : m_Log.Lines())
        EXPECT_EQ(std::string::npos, line.strText.find("s3cret")) << line.strText;
}

TEST_F(NetworkShareTest, NothingIsMountedWithoutTheLinkOrTheSettings)
{
    // The first two rows have full settings but no network link, the last two a link but an empty
    // server or share name. Either lack must stop the mount.
    struct Case {
        const char* link;
        const char* server;
        const char* share;
    } cases[] = {{"none\n", "files", "data"}, {"usb\n", "files", "data"}, {"both\n", "", "data"},
                 {"both\n", "files", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        m_Root.WriteFile("/proc/driver/talvex", c.link);
        CSysParams& store = Build();
        SetShare(store, c.server, c.share);
        store.ApplyNetworkShare(true);
        EXPECT_EQ(0, Int("TalShareMounted"));
        // The log file is created by the first command, so its absence shows that not even the
        // ping was sent.
        EXPECT_FALSE(m_Root.Exists("/sim/commands.log"));
    }
}

// The settings reach the mount call as they stand: no shell ever reads them.
TEST_F(NetworkShareTest, SettingsFromTheHostStayOneWordEach)
{
    m_Root.WriteFile("/proc/driver/talvex", "both\n");
    CSysParams& store = Build();
    // A ';' would end a command in a shell and a lone quote would open a string. Both must arrive
    // unchanged inside the one mount call.
    SetShare(store, "files;reboot", "it's");
    store.ApplyNetworkShare(false);
    std::vector<std::string> expected = {
        "ping files;reboot",
        "mount -t cifs -o user=guest,pass=******** //files;reboot/it's /network",
    };
    EXPECT_EQ(expected, Commands());
}

// A ',' in user or domain would start an option of its own; in the password
// it is doubled, as the option syntax reads it.
TEST_F(NetworkShareTest, CommasCannotAddMountOptions)
{
    m_Root.WriteFile("/proc/driver/talvex", "ethernet\n");
    struct SCase {
        const char* key;
        const char* value;
    } cases[] = {{"TalShareUser", "guest,uid=0,file_mode=0777"}, {"TalShareDomain", "works,uid=0"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.key);
        // The command log is appended to, so lines from the previous case have to go before this
        // one is judged.
        remove(m_Root.SimFile("commands.log").c_str());
        m_Log.Clear();
        CSysParams& store = Build();
        SetShare(store, "files", "data");
        // Comes after SetShare, so everything but the user or the domain is valid and the refusal
        // can only be due to the comma.
        store.SetValue(c.key, SPT_STRING, c.value);
        store.ApplyNetworkShare(true);
        EXPECT_EQ(0, Int("TalShareMounted"));
        for (const std::string& line : Commands())
            EXPECT_EQ(std::string::npos, line.find("mount -t")) << line;
        EXPECT_TRUE(m_Log.Contains("mount refused on /network: the share's user or domain holds a ','"));
    }

    CNetworkMount mount;
    mount.SetShare(CString("works"), CString("data"), CString("files"), CString("guest"), CString("a,b,,c"), 0);
    // A comma becomes two and a pair becomes four, so "a,b,,c" turns into "a,,b,,,,c". The comma
    // before "domain" stays single because it really separates two options.
    EXPECT_EQ("user=guest,pass=a,,b,,,,c,domain=works", mount.MountOptions("a,b,,c"));
}

TEST(NetworkMountTest, SameShareComparesAllSix)
{
    CNetworkMount mount;
    mount.SetShare(CString("dom"), CString("share"), CString("srv"), CString("user"), CString("pw"), 1);
    // The arguments run domain, share, server, user, password and a flag, the same order as in
    // SetShare. All of them being strings but the last, a swapped pair would compile without
    // complaint.
    EXPECT_TRUE(mount.IsSameShare(CString("dom"), CString("share"), CString("srv"), CString("user"), CString("pw"), 1));
    EXPECT_FALSE(mount.IsSameShare(CString("dom"), CString("share"), CString("srv"), CString("user"), CString("pw"), 0));
    // Passwords compare with their letter case, so a corrected capital leads to a new mount.
    EXPECT_FALSE(mount.IsSameShare(CString("dom"), CString("share"), CString("srv"), CString("user"), CString("PW"), 1));
    EXPECT_FALSE(mount.IsSameShare(CString(""), CString("share"), CString("srv"), CString("user"), CString("pw"), 1));
    // SetShare merely records the settings; it does not mark the share as mounted.
    EXPECT_EQ(0, mount.m_bMounted);
}

TEST(SysParamsSingleton, OneStoreForTheProgram)
{
    // Must stand before the first GetSysParams, so that a store built by that call looks for its
    // config file below the temporary root.
    CTempRoot root;
    CSysParams* p = GetSysParams();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, GetSysParams());
}

}  // namespace
