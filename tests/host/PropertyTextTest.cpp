// Numbers that arrive as texts, through the real talvexmarker on the target
// path over loopback: a property or setting whose text is not wholly a
// number is refused where it is set, keeps its value and is named in the
// mark log, whichever way it comes (the host's set, a mark-file pair, a
// value file, a line read by an event function, a setting); a whole number
// beyond int is limited to int before the laser's field limits.
#include "HostSessionTest.h"

#include <algorithm>
#include <cmath>

#include "TextRecords.h"

namespace {

const char kStandalone[] = "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n";
// The 127 mm field of kStandalone.
const double kCountsPerInch = 65535.0 / 5.0;

const std::vector<SRecordPoint> kInchLine = {{0, 0}, {1, 0}};
const std::vector<SRecordPoint> kCorner = {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}};

Bytes Texts(const std::vector<std::string>& texts)
{
    Bytes b;
    for (const std::string& t : texts) {
        const Bytes one = Text(t);
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

// A one-pixel 1-bit BMP file, little-endian as the format is.
Bytes OnePixelBmp()
{
    Bytes b;
    auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    b = {'B', 'M'};
    put(66, 4);
    put(0, 4);
    put(62, 4);
    for (uint32_t v : {40u, 1u, 1u})
        put(v, 4);
    put(1, 2);
    put(1, 2);
    for (uint32_t v : {0u, 4u, 0u, 0u, 2u, 0u, 0u, 0xFFFFFFu, 0x80u})
        put(v, 4);
    return b;
}

int TimeOf(const SServoPacket& p) { return p.abBytes[2] + 256 * (p.abBytes[3] & 0xF); }

// Inches per second of the lit moves from packet `from` on: their length
// over their step times, stretched by the time scale in force.
double LitSpeed(const std::vector<SServoPacket>& packets, size_t from)
{
    double inches = 0, us = 0;
    int scale = 0;
    bool placed = false;
    int x = 0, y = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const SServoPacket& p = packets[i];
        if (p.Command() == 0x40)
            scale = p.abBytes[0] & 0xF;
        if (!p.IsVector())
            continue;
        if (i >= from && placed && (p.X() != x || p.Y() != y) && Power(p) != 0) {
            inches += std::hypot(p.X() - x, p.Y() - y) / kCountsPerInch;
            us += static_cast<double>(TimeOf(p)) * (scale + 1);
        }
        placed = true;
        x = p.X();
        y = p.Y();
    }
    return us > 0 ? inches / (us * 1e-6) : 0;
}

// The lit dwells (vectors that do not move) from packet `from` on, as
// (x, y, time).
std::vector<std::vector<int>> LitDwells(const std::vector<SServoPacket>& packets, size_t from)
{
    std::vector<std::vector<int>> dwells;
    int x = 0, y = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const SServoPacket& p = packets[i];
        if (!p.IsVector())
            continue;
        if (i >= from && p.X() == x && p.Y() == y && Power(p) != 0)
            dwells.push_back({x, y, TimeOf(p)});
        x = p.X();
        y = p.Y();
    }
    return dwells;
}

class PropertyTextTest : public CHostSessionTest {
protected:
    // The program in standalone mode with the drawing open as /job.mrk.
    void StartWith(const Bytes& drawing)
    {
        m_Root.MakeDir("/filestore");
        m_Root.WriteFile("/filestore/job.mrk", AsText(drawing));
        StartMarker(kStandalone);
        ASSERT_EQ(1u, ReadU32(AskMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/job.mrk"))), 12));
    }
    // The info word of the set's reply; its result word is 2 (a drawing is loaded).
    uint32_t Set(const std::string& object, const std::string& prop, const std::string& value)
    {
        const Bytes reply = AskMain(FileMessage(FILE_SUBTYPE_SET_PROPERTY, 0, 0, 0, 0, Texts({object, prop, value})));
        EXPECT_EQ(2u, ReadU32(reply, 12));
        return ReadU32(reply, 16);
    }
    std::string Get(const std::string& object, const std::string& prop)
    {
        const Bytes reply = AskMain(FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0, Texts({object, prop})));
        if (reply.size() <= FILE_HEADER_SIZE)
            return std::string();
        return std::string(reinterpret_cast<const char*>(&reply[FILE_HEADER_SIZE]));
    }
    // Marks one session; the index of its first packet.
    size_t Mark()
    {
        const size_t from = ReadServoPackets(m_Root.Path()).size();
        EXPECT_TRUE(MarkToTheEnd());
        return from;
    }
    double MarkedSpeed()
    {
        const size_t from = Mark();
        return LitSpeed(ReadServoPackets(m_Root.Path()), from);
    }
    size_t LinesWith(const std::string& text)
    {
        Logged(text);
        return static_cast<size_t>(std::count_if(m_LogLines.begin(), m_LogLines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    static std::string Refused(const std::string& object, const std::string& prop, const std::string& text)
    {
        return object + "." + prop + ": \"" + text + "\" is not a number, value kept";
    }
};

// The host's set: info 0 for a text that is not wholly a number, and the
// line keeps marking at the speed it had; blanks around a number are fine.
TEST_F(PropertyTextTest, AHostSetThatIsNoNumberKeepsTheSpeed)
{
    StartWith(JobDrawing({PolylineRecord(kInchLine, MarkedPairs("L"))}));
    for (const char* text : {"abc", "", "4O", "1,5", "%s%n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(0u, Set("L", "Velocity", text));
        EXPECT_EQ("40.000000", Get("L", "Velocity"));
        EXPECT_EQ(1u, LinesWith(Refused("L", "Velocity", text)));
    }
    EXPECT_NEAR(40.0, MarkedSpeed(), 40.0 * 0.03);
    EXPECT_EQ(1u, Set("L", "Velocity", " 20 "));
    EXPECT_EQ("20.000000", Get("L", "Velocity"));
    EXPECT_NEAR(20.0, MarkedSpeed(), 20.0 * 0.03);
}

// A pair of the mark file that is no number leaves the entity's value and
// the drawing's; the file loads and marks.
TEST_F(PropertyTextTest, AMarkFilePairThatIsNoNumberLeavesTheValue)
{
    StartWith(JobDrawing({PolylineRecord(kInchLine, MarkedPairs("L", {{"Velocity", "abc"}}))}, {{"BannerInterval", "x"}}));
    EXPECT_EQ("40.000000", Get("L", "Velocity"));
    EXPECT_EQ("0.000000", Get("Drawing", "BannerInterval"));
    EXPECT_EQ(1u, LinesWith(Refused("L", "Velocity", "abc")));
    EXPECT_EQ(1u, LinesWith(Refused("Drawing", "BannerInterval", "x")));
    EXPECT_NEAR(40.0, MarkedSpeed(), 40.0 * 0.03);
}

// Event functions that set from texts (a value file's RestoreProperty, a
// line of ReadLineFromFile) go on with the value kept: the piece marks.
TEST_F(PropertyTextTest, EventFunctionsThatReadNoNumberGoOnWithTheValue)
{
    const Bytes restore = CMarkWriter().Raw(FuncRecord("RestoreProperty", "L", "Velocity")).U32(1).m_Bytes;
    const Bytes readLine =
        CMarkWriter().Raw(FuncRecord("ReadLineFromFile", "M", "Velocity")).U32(2).Str("speeds.txt").I32(1).m_Bytes;
    m_Root.MakeDir("/filestore");
    m_Root.WriteFile("/filestore/job.dat", "L\x1EVelocity\x1E" "abc\r\n");
    m_Root.WriteFile("/filestore/speeds.txt", "4O\n");
    StartWith(JobDrawing({PolylineRecord(kInchLine, MarkedPairs("L")), PolylineRecord({{0, 1}, {1, 1}}, MarkedPairs("M"))},
                        {{"OnBeforeMarkSession", ToLetters(FuncList({restore}))},
                         {"OnBeforeMarkPiece", ToLetters(FuncList({readLine}))}}));
    EXPECT_NEAR(40.0, MarkedSpeed(), 40.0 * 0.03);
    EXPECT_EQ(1u, LinesWith(Refused("L", "Velocity", "abc")));
    EXPECT_EQ(1u, LinesWith(Refused("M", "Velocity", "4O")));
    EXPECT_EQ("40.000000", Get("L", "Velocity"));
    EXPECT_EQ("40.000000", Get("M", "Velocity"));
}

// Every kind's own numbers and the drawing's: a text that is no number is
// refused with its line and the value stays; a number is taken.
TEST_F(PropertyTextTest, EveryKindRefusesItsOwnNumbersThatAreNone)
{
    CMarkWriter symbol;
    symbol.Str("2D BarCodeEntity").U32(0x3118ACDE).U32(2).I32(4);
    for (float v : {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f})
        symbol.F32(v);
    symbol.I32(0).I32(0).I32(0).U32(1).Pairs({{"ObjectName", "Q"}, {"2DBarcodeText", "A1"}});
    SBitmapEntityParts bitmap;
    bitmap.bmp = OnePixelBmp();
    bitmap.pairs = {{"ObjectName", "I"}};
    bitmap.right = bitmap.bottom = 0.01f;
    StartWith(JobDrawing({
        PolylineRecord(kInchLine, {{"ObjectName", "P"}}),
        ArcRecord(2, {{0, 0}, {0.5f, 0.5f}, {1, 1}}, {{"ObjectName", "A"}}),
        SpotRecord(2, {{0, 0}}, {{"ObjectName", "S"}}),
        VectorImportRecord({{0, 0, 0}, {1, 0, 1}}, {{"ObjectName", "V"}}),
        GroupRecord({PolylineRecord(kInchLine, {{"ObjectName", "GP"}})}, {{"ObjectName", "G"}}),
        TextRecord({{"ObjectName", "T"}, {"TextCaption", "AB"}}),
        BarcodeRecord({{"ObjectName", "B"}, {"BarcodeNumber", "123"}}),
        symbol.m_Bytes,
        BitmapEntityRecord(bitmap),
    }));
    const struct {
        const char* object;
        const char* prop;
        const char* number;
    } cases[] = {
        {"P", "PlineClosed", "1"},          {"P", "PlineStartDelay", "100"},     {"A", "ArcRadius", "0.25"},
        {"A", "ArcStart", "90"},            {"A", "ArcFilled", "1"},             {"S", "SpotLaseDuration", "3"},
        {"V", "Filled", "0"},               {"G", "UseGroupProps", "1"},         {"T", "TextHeight", "0.3"},
        {"T", "TextBold", "1"},             {"T", "FontResolution", "300"},      {"T", "SerialNumberDelta", "2"},
        {"T", "SnMonth", "3"},              {"B", "BarcodeHeight", "0.5"},       {"B", "BarcodeStyle", "1"},
        {"B", "BarcodeShowText", "1"},      {"Q", "2DBarcodeCellSize", "0.02"},  {"Q", "2DBCRotation", "90"},
        {"I", "ScanType", "1"},             {"I", "PowerThreshold", "50"},       {"I", "BitmapTimeout", "5"},
        {"T", "Velocity", "30"},            {"Q", "Power", "30"},                {"B", "MarkPasses", "2"},
        {"Drawing", "MarkCount", "3"},      {"Drawing", "NoCross", "1"},         {"Drawing", "BannerInterval", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + "." + c.prop);
        const std::string before = Get(c.object, c.prop);
        EXPECT_EQ(0u, Set(c.object, c.prop, "x1"));
        EXPECT_EQ(before, Get(c.object, c.prop));
        EXPECT_EQ(1u, LinesWith(Refused(c.object, c.prop, "x1")));
        EXPECT_EQ(1u, Set(c.object, c.prop, c.number));
    }
}

// A whole number beyond int is int's limit before the field's: the start
// delay is the longest laser-on delay with no start spot, and a corner
// delay far below int is no corner dwell.
TEST_F(PropertyTextTest, WholeNumbersBeyondIntAreLimitedToInt)
{
    StartWith(JobDrawing({PolylineRecord(kCorner, MarkedPairs("L"))}));
    for (const char* text : {"2147483648", "4294934528"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(1u, Set("L", "PlineStartDelay", text));
        EXPECT_EQ("2147483647", Get("L", "PlineStartDelay"));
        const size_t from = Mark();
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        int delay = 0, spotUs = 0;  // a new engine's laser-on delay is 0
        int x = 0, y = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const SServoPacket& p = packets[i];
            if (p.Command() == 0x40)
                delay = TimeOf(p);
            if (!p.IsVector())
                continue;
            const bool moved = p.X() != x || p.Y() != y;
            x = p.X();
            y = p.Y();
            if (i < from)
                continue;
            if (Power(p) != 0 && moved)
                break;  // the line itself: the delay in force and the spot before it count
            if (Power(p) != 0)
                spotUs += TimeOf(p);
        }
        EXPECT_EQ(4095, delay);
        EXPECT_EQ(0, spotUs);
    }
    ASSERT_EQ(1u, Set("L", "PlineStartDelay", "0"));
    ASSERT_EQ(1u, Set("L", "IntersegDelay", "0"));
    const size_t plain = Mark();
    const auto without = LitDwells(ReadServoPackets(m_Root.Path()), plain);
    EXPECT_EQ(1u, Set("L", "IntersegDelay", "-4294967000"));
    EXPECT_EQ("-2147483648", Get("L", "IntersegDelay"));
    const size_t far = Mark();
    EXPECT_EQ(without, LitDwells(ReadServoPackets(m_Root.Path()), far)) << "no corner dwell";
}

// Settings by code 36: a text that is not wholly a number is answered 0
// and nothing is stored; a whole number beyond int is int's limit.
TEST_F(PropertyTextTest, SettingsThatAreNoNumberAreAnsweredZero)
{
    StartMarker(std::string(kStandalone) + "\tTalPowerAdjust=1.0\n\tTalMarkLogLevel=2\n\tClearingMarkInterval=0\n");
    const struct {
        const char* key;
        const char* text;
        uint32_t answer;
        const char* stored;
    } cases[] = {
        {"TalPowerAdjust", "abc", 0, "1.0000"},  {"TalMarkLogLevel", "x", 0, "2"},
        {"ClearingMarkInterval", "12x", 0, "0"}, {"TalPowerAdjust", "", 0, "1.0000"},
        {"TalPowerAdjust", " 0.5 ", 1, "0.5000"}, {"ClearingMarkInterval", "4294967296", 1, "2147483647"},
        {"ClearingMarkInterval", "12", 1, "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        ASSERT_TRUE(m_Host.SendUrgent(SetParam(c.key, c.text)));
        Bytes reply;
        ASSERT_TRUE(UrgentReplyOf(DATA_CODE_SET_SYSTEM_PARAM, &reply));
        EXPECT_EQ(c.answer, ReadU32(reply, 4));
        std::string value;
        ASSERT_TRUE(AskSystemParam(c.key, &value));
        EXPECT_EQ(c.stored, value);
    }
}

}  // namespace
