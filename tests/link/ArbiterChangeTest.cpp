// What the arbiter concludes each second from the cached configuration
// against its copies: stop, start or restart the bridge, or send it a new
// user function.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <utility>
#include <vector>

#include "HostLink.h"
#include "HostProtocol.h"
#include "ProgramFlags.h"
#include "ServerArbiter.h"
#include "SysParams.h"
#include "TempRoot.h"
#include "WaitUntil.h"

namespace {

// Each test builds an arbiter that has no link, writes its cached copies by hand, sets the
// program's globals or the parameter store to something newer, and calls CheckExtCommChange. The
// return code, the copies afterwards and the calls made to the parser callback show what the check
// decided. The first test covers standalone mode, bridge type and user function, the second the
// access ranges. The globals and the store belong to the whole process, so their values must be
// set before a check relies on them.
struct SSettingsSent {
    int nCalls = 0;
    int bLastStart = -1;
};

// The arbiter hands back the pointer that the test put in link.pParser, so the cast holds only
// while that pointer is an SSettingsSent.
void RecordStart(void* pParser, int bStart)
{
    SSettingsSent* p = static_cast<SSettingsSent*>(pParser);
    ++p->nCalls;
    p->bLastStart = bStart;
}

struct SState {
    int standalone;
    int commType;
    int function;
};

struct ChangeCase {
    const char* name;
    SState copies;  // the arbiter's
    SState now;     // the program's
    int code;
    // Differs from `now` where the check leaves a change unadopted: copies {1, 1} against {0, 3}
    // end as {0, 1}, with the old type kept.
    SState after;  // the copies afterwards
    int nSettingsSent;
};

class ArbiterChangeTest : public CTempRootTest {
protected:
    void SetUp() override
    {
        // The target's link detection with no driver file: no link, so the
        // arbiter sets nothing up and needs no transports.
        g_Platform = 1;
        // Earlier tests in the same process may have left other values in these globals.
        g_StandaloneMode = 0;
        g_ExternalCommType = 0;
        g_ModbusUserFunction = DEFAULT_MODBUS_USER_FUNCTION;
    }
    void TearDown() override { g_Platform = 0; }
};

TEST_F(ArbiterChangeTest, CodesFollowTheCopies)
{
    const int fn = DEFAULT_MODBUS_USER_FUNCTION;
    // Order decides when several values differ. In "user function with the type" the new type 2
    // gives a restart and the function copy stays at the default; 70 is taken up only by the
    // following check. The rows with 70 need a default other than 70, or there would be no change
    // to see.
    const ChangeCase cases[] = {
        {"nothing changed", {0, 0, fn}, {0, 0, fn}, EXTCOMM_NO_CHANGE, {0, 0, fn}, 0},
        {"standalone on with a bridge type", {0, 1, fn}, {1, 1, fn}, EXTCOMM_START, {1, 1, fn}, 0},
        {"standalone off with a bridge type", {1, 2, fn}, {0, 2, fn}, EXTCOMM_STOP, {0, 2, fn}, 0},
        {"standalone off wins over a new type", {1, 1, fn}, {0, 3, fn}, EXTCOMM_STOP, {0, 1, fn}, 0},
        {"standalone on without a type goes on", {0, 0, fn}, {1, 0, fn}, EXTCOMM_NO_CHANGE, {1, 0, fn}, 0},
        {"standalone on and a new type", {0, 0, fn}, {1, 3, fn}, EXTCOMM_RESTART, {1, 3, fn}, 0},
        {"type cleared", {1, 1, fn}, {1, 0, fn}, EXTCOMM_STOP, {1, 0, fn}, 0},
        {"type changed", {1, 2, fn}, {1, 1, fn}, EXTCOMM_RESTART, {1, 1, fn}, 0},
        {"type changed outside standalone", {0, 0, fn}, {0, 1, fn}, EXTCOMM_NO_CHANGE, {0, 0, fn}, 0},
        {"user function, Modbus", {1, 1, fn}, {1, 1, 70}, EXTCOMM_NO_CHANGE, {1, 1, 70}, 1},
        {"user function, Modbus RTU", {1, 2, fn}, {1, 2, 70}, EXTCOMM_NO_CHANGE, {1, 2, 70}, 1},
        {"user function, text protocol", {1, 3, fn}, {1, 3, 70}, EXTCOMM_NO_CHANGE, {1, 3, 70}, 0},
        {"user function with the type", {1, 1, fn}, {1, 2, 70}, EXTCOMM_RESTART, {1, 2, fn}, 0},
        {"user function outside standalone", {0, 1, fn}, {0, 1, 70}, EXTCOMM_NO_CHANGE, {0, 1, fn}, 0},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SSettingsSent sent;
        // Zeroed first, so callbacks the test does not set are null.
        SParserLink link = {};
        link.pParser = &sent;
        link.pfnStartCommServer = RecordStart;
        CServerArbiter arbiter(link, nullptr, nullptr, nullptr);
        // The null transports passed above are acceptable only without a link, so a row must not
        // go on otherwise.
        ASSERT_EQ(LINK_NONE, arbiter.m_iLinkType);
        // Set after construction, so the row's starting point does not depend on what the
        // constructor stored.
        arbiter.m_bStandaloneCopy = c.copies.standalone;
        arbiter.m_iExtCommCopy = c.copies.commType;
        arbiter.m_iUserFunctionCopy = c.copies.function;
        g_StandaloneMode = c.now.standalone;
        g_ExternalCommType = c.now.commType;
        g_ModbusUserFunction = c.now.function;
        EXPECT_EQ(c.code, arbiter.CheckExtCommChange());
        EXPECT_EQ(c.after.standalone, arbiter.m_bStandaloneCopy);
        EXPECT_EQ(c.after.commType, arbiter.m_iExtCommCopy);
        EXPECT_EQ(c.after.function, arbiter.m_iUserFunctionCopy);
        EXPECT_EQ(c.nSettingsSent, sent.nCalls);
        // Without a call bLastStart is still -1, so it is compared only when something was sent.
        if (sent.nCalls) {
            EXPECT_EQ(0, sent.bLastStart) << "only the settings, no launch";
        }
        // A change is reported once; a user function left behind a type
        // change is sent on the next check.
        EXPECT_EQ(EXTCOMM_NO_CHANGE, arbiter.CheckExtCommChange());
        // Taken after the second check, which may still send a postponed user function; the third
        // check must add nothing to it.
        const int sentSoFar = sent.nCalls;
        EXPECT_EQ(EXTCOMM_NO_CHANGE, arbiter.CheckExtCommChange());
        EXPECT_EQ(sentSoFar, sent.nCalls);
    }
}

// The access check in the store, and the words the arbiter keeps of it.
struct SAccess {
    int security;
    std::vector<std::pair<const char*, const char*>> ranges;  // TalIpRange0, 1, ...
};

// Writes the access settings to the store and the same values to pWords, laid out as the arbiter's
// copy: word 0 is the security switch, then two words for each range, so range 1 fills words 3 and
// 4. pWords must have room for 1 + 2 * CLIENT_RANGE_COUNT words. The addresses are in network byte
// order, as inet_addr returns them.
void StoreAccess(const SAccess& a, unsigned* pWords)
{
    CSysParams* params = GetSysParams();
    params->SetValue("TalUseSecurity", PARAM_TYPE_BOOL, &a.security);
    pWords[0] = static_cast<unsigned>(a.security);
    for (int i = 0; i < CLIENT_RANGE_COUNT; ++i) {
        // Ranges the case does not name are written as zeros, so none from an earlier call stays
        // in the store.
        const bool bSet = i < static_cast<int>(a.ranges.size());
        unsigned range[2] = {bSet ? inet_addr(a.ranges[i].first) : 0u, bSet ? inet_addr(a.ranges[i].second) : 0u};
        params->SetValue(("TalIpRange" + std::to_string(i)).c_str(), PARAM_TYPE_IP_RANGE, range);
        pWords[1 + 2 * i] = range[0];
        pWords[2 + 2 * i] = range[1];
    }
}

// While a standalone mark runs, an access change that lets every master in
// that was let in waits until the mark has ended a while; one that shuts
// one out is a relaunch at once.
TEST_F(ArbiterChangeTest, AnAccessChangeDuringAMarkWaitsUnlessItShutsAMasterOut)
{
    const SAccess inside = {1, {{"10.0.0.1", "10.0.0.9"}}};
    const struct {
        const char* name;
        SAccess before, after;
        bool bAtOnce;
    } cases[] = {
        {"security turned on", {0, {{"10.0.0.1", "10.0.0.9"}}}, inside, true},
        {"security turned off", inside, {0, {{"10.0.0.1", "10.0.0.9"}}}, false},
        {"a range widened", inside, {1, {{"10.0.0.1", "10.0.0.20"}}}, false},
        {"a range split over two", inside, {1, {{"10.0.0.6", "10.0.0.9"}, {"10.0.0.1", "10.0.0.5"}}}, false},
        {"a range narrowed", inside, {1, {{"10.0.0.1", "10.0.0.5"}}}, true},
        {"a range moved", inside, {1, {{"10.0.0.20", "10.0.0.30"}}}, true},
        {"a range split with a gap", inside, {1, {{"10.0.0.1", "10.0.0.4"}, {"10.0.0.6", "10.0.0.9"}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SParserLink link = {};
        CServerArbiter arbiter(link, nullptr, nullptr, nullptr);
        // Globals and copies agree on mode and type, which leaves the access settings as the
        // difference under test.
        g_StandaloneMode = 1;
        g_ExternalCommType = 1;
        arbiter.m_bStandaloneCopy = 1;
        arbiter.m_iExtCommCopy = 1;
        arbiter.m_bBridgeRunning = 1;
        // The old settings go into the arbiter's copy; the next call overwrites the store with the
        // new ones, and its words in `after` are not used.
        StoreAccess(c.before, arbiter.m_AccessCopy);
        unsigned after[CServerArbiter::ACCESS_WORDS];
        StoreAccess(c.after, after);
        SetProgramFlags(PROGFLAG_STANDALONE_RUN);
        EXPECT_EQ(c.bAtOnce ? EXTCOMM_RESTART : EXTCOMM_NO_CHANGE, arbiter.CheckExtCommChange());
        ClearProgramFlags(PROGFLAG_STANDALONE_RUN);
        if (!c.bAtOnce) {
            // Polls the check itself, because the restart is due only some time after the flag is
            // cleared.
            EXPECT_TRUE(WaitUntil([&] { return arbiter.CheckExtCommChange() == EXTCOMM_RESTART; }))
                << "once the mark has ended";
        }
        // The flag was set by hand, so it is cleared before the arbiter is destroyed.
        arbiter.m_bBridgeRunning = 0;
    }
    g_StandaloneMode = 0;
    g_ExternalCommType = 0;
}

}  // namespace
