// A name that stays inside its folder by its text must also stay inside with
// the links on its way followed, on a desk root as on the head.
#include <gtest/gtest.h>

#include <unistd.h>

#include "OutsideName.h"
#include "TempRoot.h"

namespace {

class ResolvedNameTest : public CTempRootTest {};

TEST_F(ResolvedNameTest, LinksOnTheWayMustNotLeaveTheFolder)
{
    m_Root.MakeDir("/filestore/sub");
    m_Root.MakeDir("/home/outside");
    ASSERT_EQ(0, symlink("../home/outside", m_Root.HostPath("/filestore/lnk").c_str()));
    ASSERT_EQ(0, symlink("sub", m_Root.HostPath("/filestore/in").c_str()));
    ASSERT_EQ(0, symlink(m_Root.HostPath("/home").c_str(), m_Root.HostPath("/filestore/abs").c_str()));
    const struct {
        const char* path;
        bool inside;
    } cases[] = {
        {"/filestore/a.mkh", true},
        {"/filestore/sub/a.mkh", true},
        {"/filestore/lnk", true},  // the link itself, as a delete removes it
        {"/filestore/lnk/a.mkh", false},
        {"/filestore/lnk/../sub/a.mkh", true},  // ".." goes as text first: callers use that form
        {"/filestore/in/a.mkh", true},          // a link that stays inside
        {"/filestore/abs/outside/a.mkh", false},
        {"/filestore/missing/a.mkh", false},
        {"/filestore", false},
        {"/home/outside/a.mkh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.inside, IsResolvedInside(c.path, "/filestore") != FALSE);
    }
}

}  // namespace
