// Names from outside stay inside their folder.
#include <gtest/gtest.h>

#include "FolderName.h"

namespace {

struct SNameCase {
    const char* name;
    int length;  // -1: up to the NUL
    const char* joined;  // nullptr: refused
};

TEST(FolderNameTest, JoinsNamesInsideTheFolderAndRefusesTheRest)
{
    const SNameCase cases[] = {
        {"x.mkh", -1, "/filestore/x.mkh"},
        {"/x.mkh", -1, "/filestore/x.mkh"},          // names from the file list
        {"//dir/a.mkh", -1, "/filestore/dir/a.mkh"},  // a directory entry of the list
        {"sub/..x.mkh", -1, "/filestore/sub/..x.mkh"},
        {"a.mkh\0b", 5, "/filestore/a.mkh"},
        {"", -1, nullptr},
        {"/", -1, nullptr},
        {"..", -1, nullptr},
        {"../home/talvex.config", -1, nullptr},
        {"sub/../../x", -1, nullptr},
        {"sub/..", -1, nullptr},
        {"a.mkh\0b", 7, nullptr},  // a NUL inside the name
        {".~tmp12.0", -1, nullptr},  // a stored file's temporary
        {"/Talvex Fonts/.~tmp7.3", -1, nullptr},
        {".~tmp/x.mkh", -1, nullptr},
        {"a.download", -1, "/filestore/a.download"},
        {"x.~tmp1", -1, "/filestore/x.~tmp1"},
    };
    for (const SNameCase& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.length < 0 ? strlen(c.name) : c.length));
        CString path("untouched");
        const BOOL ok = JoinFolderName("/filestore/", c.name, c.length, &path);
        EXPECT_EQ(c.joined != nullptr, ok != FALSE);
        EXPECT_STREQ(c.joined ? c.joined : "untouched", path.m_pData);
    }
}

}  // namespace
