// The auto-text base through a small text kind of the tests' own: property
// rules, array marking and its object hooks, UID templates with their abort
// on the engine and FPGA stand-ins, old date idents, anchors, file lines and
// the Ethernet-serial converter over a loopback TCP stand-in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "AutoTextTools.h"
#include "DateCodes.h"
#include "EngineTestTools.h"
#include "MarkSessionLinks.h"
#include "general.h"

namespace {

// The text kinds' own text property, registered as the text entity does.
const SPropertyName s_CaptionName[] = {{"TextCaption", 2000}};
// The registration runs as the initialiser of this constant, so the caption's name is known before
// the first test body creates a probe.
const int s_nCaptionName = RegisterPropertyNames(s_CaptionName, 1);

// One mark log per test, so a message asserted in one test cannot come from another. The abort
// flag and the serial client hook live outside the fixture and are therefore reset by hand.
class CAutoTextTest : public CEngineTest {
protected:
    void SetUp() override
    {
        // With UTC in force, the times built by Local() have no daylight-saving shifts that could
        // move a date.
        SetTimeZone("UTC");
        SetAbortFlag(0);
        InitDateCodes();
    }
    void TearDown() override
    {
        // Both settings outlive the entities. A left-over abort flag would reach the next test,
        // and a left-over hook would give the test without a converter a client.
        SetAbortFlag(0);
        SetSerialClientHook(nullptr);
    }
    // Joins stored and sent lines for checks where either place will do. The prefix does not
    // disturb Contains(), which looks for substrings; tests that care where a line went ask m_Log
    // directly.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> all = m_Log.StoredLines();
        for (const std::string& s : m_Log.SentTexts())
            all.push_back("sent: " + s);
        return all;
    }
    CDocumentLog m_Log;
};

TEST_F(CAutoTextTest, NewEntityDefaultsAndPropertyRules)
{
    CAutoTextProbe e("T");
    EXPECT_EQ("0", e.Prop("AutoTextType"));
    EXPECT_EQ("1", e.Prop("AutoTextWithinArray"));
    EXPECT_EQ("1", e.Prop("SerialNumberDelta"));
    EXPECT_EQ("1", e.Prop("SerialPieceStep"));
    EXPECT_EQ("0", e.Prop("FixedToPosition"));
    EXPECT_EQ("0", e.Prop("SaveLastSerial"));

    // The 5 is accepted but reads back as 1 below, once the type has gone through 2 to 1.
    EXPECT_TRUE(e.SetProperty("HexadecimalCount", "5"));
    EXPECT_TRUE(e.SetProperty("AutoTextType", "2"));
    EXPECT_TRUE(e.SetProperty("AutoTextType", "1"));
    EXPECT_EQ("1", e.Prop("AutoTextType"));
    EXPECT_EQ("1", e.Prop("HexadecimalCount"));
    EXPECT_EQ("1", e.Prop("AutoTextWithinArray"));
    // Clearing the array switch must not touch the type, which stays 1.
    EXPECT_TRUE(e.SetProperty("AutoTextWithinArray", "0"));
    EXPECT_EQ("0", e.Prop("AutoTextWithinArray"));
    EXPECT_EQ("1", e.Prop("AutoTextType"));

    // A name that is not taken makes SetProperty fail and reads back as an empty string.
    EXPECT_FALSE(e.SetProperty("TextFromComPort", "1"));
    EXPECT_EQ("", e.Prop("TextFromComPort"));

    // 65550 is 65536 + 14, so only 14 is left in the low 16 bits. The call still succeeds.
    EXPECT_TRUE(e.SetProperty("SnHour", "65550"));
    EXPECT_EQ("14", e.Prop("SnHour")) << "the low 16 bits";
    // A refused value leaves the former one in place, here the default 1.
    EXPECT_FALSE(e.SetProperty("SerialNumberDelta", "x")) << "not a number";
    EXPECT_EQ("1", e.Prop("SerialNumberDelta"));
    EXPECT_TRUE(e.SetProperty("TimeOffset:Days", "-2"));
    EXPECT_EQ("-2", e.Prop("TimeOffset:Days"));
    EXPECT_TRUE(e.SetProperty("SaveSerialName", "Lot"));
    EXPECT_EQ("Lot", e.Prop("SaveSerialName"));
}

TEST_F(CAutoTextTest, UnknownPropertyIsLoggedOnceWithTheClassWord)
{
    // The two probes differ in the word returned by GetPropertyWord(), which must open the logged
    // line.
    CAutoTextProbe text("T");
    CAutoTextProbe barcode("B", "Barcode");
    EXPECT_FALSE(text.SetProperty("NoSuchThing", "1"));
    EXPECT_FALSE(barcode.SetProperty("NoSuchThing", "1"));
    std::vector<std::string> lines = m_Log.StoredLines();
    EXPECT_EQ(1, Count(lines, "Text Entity - Property NoSuchThing is not supported by this version of firmware"));
    EXPECT_EQ(1, Count(lines, "Barcode Entity - Property NoSuchThing is not supported by this version of firmware"));
    EXPECT_TRUE(m_Log.SentTexts().empty()) << "the line is not sent";
}

TEST_F(CAutoTextTest, ArrayAdvancesPerCopyOrOncePerPiece)
{
    // Two columns by three rows make six copies. With the switch on, the text steps before each
    // copy, 001 to 006; with it off, it steps once before the first copy and all six show 001.
    for (int within : {1, 0}) {
        CAutoTextProbe e("S");
        e.m_strText = "000";
        e.SetProperty("AutoTextType", "1");
        e.SetProperty("AutoTextWithinArray", within ? "1" : "0");
        e.SetProperty("MarkArray", "1");
        e.SetProperty("ArrayColumns", "2");
        e.SetProperty("ArrayRows", "3");
        // The session start comes before the first draw, as in a real mark run.
        e.OnBeforeMarkSession();
        EXPECT_EQ(0, e.DrawArray());
        ASSERT_EQ(6u, e.m_Draws.size());
        if (within) {
            EXPECT_EQ("001", e.m_Draws.front());
            EXPECT_EQ("006", e.m_Draws.back());
        } else {
            EXPECT_EQ(std::vector<std::string>(6, "001"), e.m_Draws);
        }
    }
}

TEST_F(CAutoTextTest, AutotextWithoutMarkingAdvancesWithoutDrawing)
{
    // MarkObject 0 keeps DrawTranslated() from being reached, yet each DrawArray() still steps the
    // serial number by the default delta of 1: 7, 8, 9.
    CAutoTextProbe e("S");
    e.m_strText = "7";
    e.SetProperty("AutoTextType", "1");
    e.SetProperty("MarkObject", "0");
    e.SetProperty("AutotextWithoutMarking", "1");
    e.OnBeforeMarkSession();
    e.DrawArray();
    e.DrawArray();
    EXPECT_TRUE(e.m_Draws.empty());
    EXPECT_EQ("9", e.Text());
    EXPECT_TRUE(Contains(Lines(), "Inc Ser# [9]"));
}

TEST_F(CAutoTextTest, ExecuteAfterObjectMarksFirstThenSteps)
{
    // With ExecuteAutoTextWhen at 1 the order is turned round: the draw records the old text 1,
    // and the step to 2 follows it.
    CAutoTextProbe e("S");
    e.m_strText = "1";
    e.SetProperty("AutoTextType", "1");
    e.SetProperty("ExecuteAutoTextWhen", "1");
    e.DrawArray();
    EXPECT_EQ(std::vector<std::string>{"1"}, e.m_Draws);
    EXPECT_EQ("2", e.Text());
}

// A UID entity whose template is a custom code of this label.
struct SUidCase {
    // The three probes are members because the list below holds their addresses. The object must
    // stay where it was built, since a copy would still point at the first one's members.
    CAutoTextProbe a{"A"}, b{"B"}, uid{"U"};
    std::vector<CEntity*> list;
    SUidCase(const char* label, const char* format, bool withB = true)
    {
        // The template is stored under the label, and AssignUIDFormat names that label, not the
        // template itself.
        SetCustomDateCode(label, format);
        a.m_strText = "1";
        b.m_strText = "2";
        uid.m_strText = "before";
        uid.SetProperty("AutoTextType", "8");
        uid.SetProperty("AssignUIDFormat", label);
        // The UID entity is in its own list, so a template can link to U itself. Leaving B out
        // makes its link unresolvable although the probe exists.
        list = {&a, &uid};
        if (withB)
            list.push_back(&b);
        // The entity gets a bare pointer into the vector, so the list must be complete here; a
        // later push_back could move its storage.
        uid.m_ppUIDEntities = list.data();
        uid.m_nUIDEntities = static_cast<int>(list.size());
        // The session is started here, so the tests can go straight to OnBeforeMarkObject().
        uid.OnBeforeMarkSession();
    }
};

TEST_F(CAutoTextTest, UidTemplateTakesTheLinkedTexts)
{
    // Each %L<name> gives way to the text of the entity with that name, and the letters between
    // stay: X, 1, Y, 2, Z.
    SUidCase c("UID test XY", "X%L<A>Y%L<B>Z");
    EXPECT_EQ(1, c.uid.OnBeforeMarkObject());
    EXPECT_EQ("X1Y2Z", c.uid.Text());
    EXPECT_TRUE(Contains(Lines(), "Assigned [X1Y2Z] to U"));

    // The second link has no closing bracket. The first is still replaced by 1, the rest is kept
    // literally, and the call counts as a success.
    SUidCase open("UID test open", "%L<A>%L<B");
    EXPECT_EQ(1, open.uid.OnBeforeMarkObject());
    EXPECT_EQ("1%L<B", open.uid.Text()) << "an unfinished link stays as it stands";
}

TEST_F(CAutoTextTest, MissingUidLinkAbortsTheMarkAndKeepsTheText)
{
    // An engine is needed before the call, so that the abort has something to act on and leaves
    // its trace in the FPGA log.
    MakeEngine(SERVO_PATH);
    SUidCase c("UID test missing", "X%L<A>Y%L<B>Z", false);
    // A was found, but the half-built text is dropped: the entity keeps "before" instead of "X1Y".
    EXPECT_EQ(-1, c.uid.OnBeforeMarkObject());
    EXPECT_EQ("before", c.uid.Text());
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "One or more entities linked to U cannot be found"));
    EXPECT_TRUE(Contains(FpgaLog(), "0xAF59")) << "the engine's abort disarms tracking";
    // A return of 0 does not mean that something was marked; only the empty draw list shows the
    // skip.
    EXPECT_EQ(0, c.uid.DrawArray()) << "the object is skipped";
    EXPECT_TRUE(c.uid.m_Draws.empty());
}

TEST_F(CAutoTextTest, SelfLinkingUidTextStopsAndFails)
{
    // The text of U holds two links to U, so each replacement takes one link away and brings two.
    // The work would grow without end, so the entity has to give up, return -1 and leave its text
    // alone.
    SUidCase c("UID test self", "a%L<U>");
    c.uid.m_strText = "%L<U>%L<U>";
    EXPECT_EQ(-1, c.uid.OnBeforeMarkObject());
    EXPECT_EQ("%L<U>%L<U>", c.uid.Text());
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "One or more entities linked to U cannot be found"));
}

TEST_F(CAutoTextTest, LinkedTextAndItsSessionChecks)
{
    CAutoTextProbe source("Src"), user("User");
    source.m_strText = "abc";
    user.SetProperty("AutoTextType", "7");
    user.SetProperty("FromEntity", "Src");
    // The test sets the linked entity by hand; FromEntity supplies the name that the session
    // checks and messages use.
    user.m_pLinkedEntity = &source;
    EXPECT_TRUE(user.OnBeforeMarkSession());
    EXPECT_EQ(1, user.OnBeforeMarkObject());
    EXPECT_EQ("abc", user.Text());
    EXPECT_TRUE(Contains(Lines(), "Assigned [abc] from Src"));

    // A source that counts over an array has no single text to hand on, so the session check
    // refuses it. Two columns are enough to make it an array.
    source.SetProperty("AutoTextType", "1");
    source.SetProperty("MarkArray", "1");
    source.SetProperty("ArrayColumns", "2");
    EXPECT_FALSE(user.OnBeforeMarkSession());
    EXPECT_TRUE(Contains(m_Log.SentTexts(),
                         "The entity User cannot be linked to entity Src which is an array with automatic text."));

    // Src is still a counting array at this point, but the name now equals the entity's own and
    // the message about itself must appear.
    user.SetProperty("FromEntity", "User");
    EXPECT_FALSE(user.OnBeforeMarkSession());
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "An entity [User] cannot assign text from itself."));

    // Type 9 is outside the known kinds and must fail the session start.
    user.SetProperty("AutoTextType", "9");
    EXPECT_FALSE(user.OnBeforeMarkSession());
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "Invalid Auto Text."));
}

TEST_F(CAutoTextTest, DateTextFromTheLabelAndOffsets)
{
    // The clock stands at 5 March 2024, and the offset of one day makes the text 06.03.24.
    SetClock(Local(2024, 3, 5, 14, 7, 9));
    CAutoTextProbe e("D");
    e.SetProperty("AutoTextType", "2");
    e.SetProperty("AssignDateFormat", "European Standard (DD.MM.YY)");
    e.SetProperty("TimeOffset:Days", "1");
    e.OnBeforeMarkSession();
    e.DrawArray();
    EXPECT_EQ(std::vector<std::string>{"06.03.24"}, e.m_Draws);
    EXPECT_TRUE(Contains(Lines(), "Set Date [06.03.24]"));

    // An unknown label does not stop the mark; the text becomes the word "undefined".
    e.SetProperty("AssignDateFormat", "No such label");
    e.OnBeforeMarkSession();
    e.DrawArray();
    EXPECT_EQ("undefined", e.Text());
}

TEST_F(CAutoTextTest, OldDateIdentsBecomeLabels)
{
    // The digits after _USER give the number: none counts as 0, and reading stops at the first
    // other character, so 7x gives 7. A text that is no old ident passes unchanged.
    struct {
        const char* stored;
        const char* label;
    } cases[] = {
        {"_USER3", "Custom Format 3"},
        {"_USER12", "Custom Format 12"},
        {"_USER", "Custom Format 0"},
        {"_USER7x", "Custom Format 7"},
        {"AMERICAN", "American Standard (MM/DD/YY)"},
        {"Some label", "Some label"},
    };
    for (const auto& c : cases) {
        CAutoTextProbe e("D");
        e.SetProperty("AssignDateFormat", c.stored);
        e.ConvertDateFormat();
        EXPECT_EQ(c.label, e.Prop("AssignDateFormat")) << c.stored;
    }
}

TEST_F(CAutoTextTest, AnchorsOfNodesAndOfTheBox)
{
    // A box 0..4 by 0..2, y growing downwards, as four node points and as extents.
    const tagFPOINT nodes[4] = {{0, 0}, {4, 0}, {4, 2}, {0, 2}};
    // Positions 0 to 7 run clockwise from the top left corner, alternating corners and edge
    // middles: 3 is the middle of the right edge, (4, 1). Position 8 is the centre, and values
    // outside 0 to 8 fall back to it.
    struct {
        int position;
        float x, y;
    } cases[] = {
        {0, 0, 0}, {1, 2, 0}, {2, 4, 0}, {3, 4, 1}, {4, 4, 2}, {5, 2, 2},
        {6, 0, 2}, {7, 0, 1}, {8, 2, 1}, {9, 2, 1}, {-1, 2, 1},
    };
    // The probe with four nodes keeps an all-zero box, so a result wrongly taken from the box
    // would show. Three nodes must give the same anchors as the box alone.
    CAutoTextProbe withNodes("N"), boxOnly("B"), threeNodes("3");
    withNodes.SetNodes(nodes, 4);
    threeNodes.SetNodes(nodes, 3);
    threeNodes.m_Box = boxOnly.m_Box = tagFBOX{0, 0, 4, 2};
    for (const auto& c : cases) {
        for (CAutoTextProbe* e : {&withNodes, &boxOnly, &threeNodes}) {
            e->m_nFixedToPosition = c.position;
            tagFPOINT p = e->GetEntityAnchor(e);
            EXPECT_FLOAT_EQ(c.x, p.fX) << c.position << " " << e->m_strObjectName.m_pData;
            EXPECT_FLOAT_EQ(c.y, p.fY) << c.position << " " << e->m_strObjectName.m_pData;
        }
        // This call has no position argument; it relies on the one the inner loop has just set on
        // withNodes.
        tagFPOINT q = withNodes.GetExtentsAnchor(0, 0, 4, 2);
        EXPECT_FLOAT_EQ(c.x, q.fX);
        EXPECT_FLOAT_EQ(c.y, q.fY);
    }
}

TEST_F(CAutoTextTest, FileLinesWrapOrEnd)
{
    // The lines end in CR LF, and neither character may reach the drawn text.
    m_Root.WriteFile("/filestore/lines.txt", "one\r\ntwo\r\n");
    for (int wrap : {1, 0}) {
        CAutoTextProbe e("F");
        e.SetProperty("AutoTextType", "3");
        e.SetProperty("TextSourceFilename", "lines.txt");
        e.SetProperty("AutoTextFileWrap", wrap ? "1" : "0");
        e.OnBeforeMarkSession();
        // The third draw goes past the two lines. With wrapping it starts again at "one"; without,
        // nothing is drawn and the end of file is sent to the host.
        for (int i = 0; i < 3; ++i)
            e.DrawArray();
        // The reader stays open between objects and is released only at the end of the session.
        e.OnAfterMarkSession();
        EXPECT_EQ(nullptr, e.m_pReadFromFile);
        if (wrap) {
            EXPECT_EQ((std::vector<std::string>{"one", "two", "one"}), e.m_Draws);
        } else {
            EXPECT_EQ((std::vector<std::string>{"one", "two"}), e.m_Draws);
            EXPECT_TRUE(Contains(m_Log.SentTexts(), "End of File reached on ["));
        }
        // An abort flag set in one pass must not carry over into the next.
        SetAbortFlag(0);
    }
}

TEST_F(CAutoTextTest, FileNameOutsideTheStoreIsRefused)
{
    // The file really exists at the place the relative name leads to, so the failure comes from
    // the path and not from a missing file.
    m_Root.WriteFile("/home/secret.txt", "hidden\n");
    CAutoTextProbe e("F");
    e.SetProperty("AutoTextType", "3");
    e.SetProperty("TextSourceFilename", "../home/secret.txt");
    e.OnBeforeMarkSession();
    EXPECT_EQ(0, e.DrawArray());
    EXPECT_TRUE(e.m_Draws.empty());
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "Failed to open file"));
    e.OnAfterMarkSession();
}

// The converter: a loopback TCP server that sends its text to the one
// client it accepts.
class CConverterStandIn {
public:
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept() has not been reached.
    explicit CConverterStandIn(std::string text) : m_strText(std::move(text))
    {
        m_iListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        // The port is left at 0, which lets the system pick a free one; getsockname() then tells
        // which.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_iListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_iListen, reinterpret_cast<sockaddr*>(&a), &len);
        m_iPort = ntohs(a.sin_port);
        listen(m_iListen, 1);
        m_Thread = std::thread([this] {
            int fd = accept(m_iListen, nullptr, nullptr);
            if (fd < 0)
                return;
            send(fd, m_strText.data(), m_strText.size(), 0);
            char c;
            // Waiting for the client to close keeps the connection open, so a read after the last
            // line runs into its time limit.
            while (recv(fd, &c, 1, 0) > 0) {
            }
            close(fd);
        });
    }
    ~CConverterStandIn()
    {
        // On Linux the shutdown wakes an accept() that is still waiting, so the join ends even if
        // no client came. A client that did connect must have closed its side, or the join waits
        // for it.
        shutdown(m_iListen, SHUT_RDWR);
        close(m_iListen);
        m_Thread.join();
    }
    int m_iPort = 0;

private:
    std::string m_strText;
    int m_iListen = -1;
    std::thread m_Thread;
};

// A line client of the converter registered through the document library's hook.
struct SLineClient {
    // The hook takes plain functions without an object, so the connection lives in static members.
    // The port must be set before Connect() is called.
    static int s_iPort;
    static int s_iFd;
    static int s_iDisconnects;
    static std::string s_strPending;

    static int IsConnected() { return s_iFd >= 0; }
    static int Connect(int /*timeoutMs*/)
    {
        s_iFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(s_iPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect puts the descriptor back to -1, the value that IsConnected() reads as
        // closed.
        if (connect(s_iFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(s_iFd);
            s_iFd = -1;
        }
        return s_iFd >= 0;
    }
    static int Disconnect()
    {
        // The count rises even when nothing is open. Pending bytes are dropped so that the rest of
        // an old connection cannot turn up as a line of the next.
        ++s_iDisconnects;
        if (s_iFd >= 0)
            close(s_iFd);
        s_iFd = -1;
        s_strPending.clear();
        return 0;
    }
    // Returns one line without its CR. "L1\rL2\r" may arrive in one piece: the first call gives L1
    // and keeps "L2\r", and the second gives L2 without touching the socket.
    static int ReadMessage(CString* pText, int timeoutMs)
    {
        for (;;) {
            size_t cr = s_strPending.find('\r');
            if (cr != std::string::npos) {
                *pText = CString(s_strPending.c_str(), static_cast<int>(cr));
                s_strPending.erase(0, cr + 1);
                return 1;
            }
            // The time limit holds for each wait, not for the whole line. A timeout, an error and
            // a closed connection all return 0, and an unfinished line stays pending.
            pollfd p = {s_iFd, POLLIN, 0};
            char buf[256];
            if (poll(&p, 1, timeoutMs) <= 0)
                return 0;
            ssize_t n = recv(s_iFd, buf, sizeof(buf), 0);
            if (n <= 0)
                return 0;
            s_strPending.append(buf, static_cast<size_t>(n));
        }
    }
};
int SLineClient::s_iPort = 0;
int SLineClient::s_iFd = -1;
int SLineClient::s_iDisconnects = 0;
std::string SLineClient::s_strPending;

TEST_F(CAutoTextTest, ConverterLinePerObjectAndTimeout)
{
    CConverterStandIn converter("L1\rL2\r");
    SLineClient::s_iPort = converter.m_iPort;
    // The counter is static, so it has to start from zero for the check below.
    SLineClient::s_iDisconnects = 0;
    // Static, so its address stays valid after the test body has ended, until TearDown() clears
    // the hook.
    static const SSerialClientHook hook = {SLineClient::IsConnected, SLineClient::Disconnect, SLineClient::Connect,
                                           SLineClient::ReadMessage};
    SetSerialClientHook(&hook);
    CAutoTextProbe e("C");
    e.SetProperty("AutoTextType", "4");
    e.SetProperty("ComPortTimeout", "200");
    e.OnBeforeMarkSession();
    // Two lines serve two objects. The third waits 200 ms in vain, draws nothing and reports the
    // timeout.
    for (int i = 0; i < 3; ++i)
        e.DrawArray();
    EXPECT_EQ((std::vector<std::string>{"L1", "L2"}), e.m_Draws);
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "Ethernet-Serial Timeout"));
    EXPECT_EQ(1, SLineClient::s_iDisconnects);
    EXPECT_FALSE(SLineClient::IsConnected());
}

TEST_F(CAutoTextTest, ConverterThatCannotBeReached)
{
    // TearDown() leaves no client behind, so without a hook of its own this entity has nothing to
    // connect through and must skip the object.
    CAutoTextProbe e("C");
    e.SetProperty("AutoTextType", "4");
    EXPECT_EQ(0, e.DrawArray()) << "no client registered";
    EXPECT_TRUE(e.m_Draws.empty());
    EXPECT_TRUE(Contains(m_Log.SentTexts(), "Failed to connect to Ethernet-Serial server"));
}

}  // namespace
